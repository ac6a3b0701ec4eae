// pcb_sockdiag.cc -- the socket tables of the network namespace, kept fresh.
//
// One thread dumps the namespace's TCP and UDP sockets and its local
// addresses, builds the tables from the dump and publishes them; readers
// never wait for it. A new socket is in the tables one refresh after it
// was made; a closed one leaves two intervals after its last dump.
//
// Where the kernel's socket events can be read (pcb_events.h), the same
// thread applies them as they come, and the dumps fill the tables at
// start and repair what the events missed. A host may ask for dumps only
// while some hook looks owners up (pcb_owner_demand).

#include "pcb_sockdiag.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "kern_private.h"
#include "pcb_events.h"

namespace kern::sockdiag {

namespace {

constexpr int NET_EPOCH = 1;        // the index of net_epoch_preempt
constexpr int TCP_STATE_TIME_WAIT = 6;
constexpr int TCP_STATE_NEW_SYN_RECV = 12;
constexpr size_t DUMP_BUFSIZE = 64 * 1024;

using clock = std::chrono::steady_clock;

// ---- netlink dumps ---------------------------------------------------------

int nl_open(int proto)
{
	int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, proto);
	if (fd < 0)
		return -errno;
	// A dump that never ends must not stall the refresher for good.
	struct timeval tv{2, 0};
	(void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

std::atomic<uint32_t> next_seq{1};

// Sends a dump request and hands every answer message to `each`, until
// the kernel says done. 0 or an errno.
int nl_dump(int fd, struct nlmsghdr *req, const std::function<void(const struct nlmsghdr *)> &each)
{
	const uint32_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);
	req->nlmsg_seq = seq;
	struct sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (::sendto(fd, req, req->nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
	        sizeof(kernel)) < 0)
		return errno;

	std::vector<char> buf(DUMP_BUFSIZE);
	for (;;) {
		struct sockaddr_nl from{};
		struct iovec iov{buf.data(), buf.size()};
		struct msghdr mh{};
		mh.msg_name = &from;
		mh.msg_namelen = sizeof(from);
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		ssize_t n = ::recvmsg(fd, &mh, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno == EAGAIN ? ETIMEDOUT : errno;
		}
		if (mh.msg_flags & MSG_TRUNC)
			return EMSGSIZE;
		if (from.nl_pid != 0)   // only the kernel answers dumps
			continue;
		int len = static_cast<int>(n);
		for (auto *h = reinterpret_cast<const struct nlmsghdr *>(buf.data()); NLMSG_OK(h, len);
		     h = NLMSG_NEXT(h, len)) {
			if (h->nlmsg_seq != seq)
				continue;   // a late answer to an earlier, abandoned dump
			if (h->nlmsg_type == NLMSG_DONE)
				return 0;
			if (h->nlmsg_type == NLMSG_ERROR) {
				if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
					return EPROTO;
				int error = -static_cast<const struct nlmsgerr *>(NLMSG_DATA(h))->error;
				if (error != 0)
					return error;
				continue;
			}
			each(h);
		}
	}
}

// The value of a u8 attribute after an inet_diag message, or -1.
int diag_attr_u8(const struct nlmsghdr *h, int type)
{
	int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(struct inet_diag_msg)));
	auto *a = reinterpret_cast<const struct rtattr *>(
	    static_cast<const char *>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(struct inet_diag_msg)));
	for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
		if (a->rta_type == type && RTA_PAYLOAD(a) >= 1)
			return *static_cast<const uint8_t *>(RTA_DATA(a));
	return -1;
}

// The IPv4 socket an inet_diag message describes; false when it takes no
// IPv4 traffic or has no owner.
bool diag_entry(const struct nlmsghdr *h, sock_entry *e)
{
	if ((h->nlmsg_type != SOCK_DIAG_BY_FAMILY && h->nlmsg_type != TCPDIAG_GETSOCK) ||
	    h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
		return false;
	auto *m = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(h));
	if (m->idiag_state == TCP_STATE_TIME_WAIT || m->idiag_state == TCP_STATE_NEW_SYN_RECV)
		return false;
	if (m->id.idiag_sport == 0)
		return false;
	e->lport = m->id.idiag_sport;
	e->uid = m->idiag_uid;
	e->cookie = uint64_t(m->id.idiag_cookie[0]) | uint64_t(m->id.idiag_cookie[1]) << 32;
	// A TCP socket its process has closed (FIN_WAIT, LAST_ACK) has no
	// file, and the diagnostics name root as its owner.
	e->orphan = m->idiag_inode == 0;
	e->connected = m->id.idiag_dport != 0;
	if (m->idiag_family == AF_INET) {
		e->laddr = m->id.idiag_src[0];
		return true;
	}
	if (m->idiag_family != AF_INET6)
		return false;
	const uint32_t *a = m->id.idiag_src;
	if (a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff)) {   // ::ffff:a.b.c.d
		e->laddr = a[3];
		return true;
	}
	// Bound to "::" takes IPv4 too, unless the socket is IPv6-only.
	if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && diag_attr_u8(h, INET_DIAG_SKV6ONLY) == 0) {
		e->laddr = 0;
		return true;
	}
	return false;
}

constexpr uint32_t TCP_STATES = ~((1u << TCP_STATE_TIME_WAIT) | (1u << TCP_STATE_NEW_SYN_RECV));

// A TCP dump walks the kernel's whole connection hash, whatever the
// socket count; the older request form walks it once for both address
// families, where the newer one takes a walk per family.
int dump_tcp_both(int fd, std::vector<sock_entry> *out)
{
	struct {
		struct nlmsghdr nlh;
		struct inet_diag_req r;
	} req{};
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = TCPDIAG_GETSOCK;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.r.idiag_family = AF_INET;
	req.r.idiag_states = TCP_STATES;
	return nl_dump(fd, &req.nlh, [out](const struct nlmsghdr *h) {
		sock_entry e;
		if (diag_entry(h, &e))
			out->push_back(e);
	});
}

int dump_family(int fd, int family, int proto, std::vector<sock_entry> *out)
{
	struct {
		struct nlmsghdr nlh;
		struct inet_diag_req_v2 r;
	} req{};
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.r.sdiag_family = static_cast<uint8_t>(family);
	req.r.sdiag_protocol = static_cast<uint8_t>(proto);
	req.r.idiag_states = ~0u;
	if (proto == IPPROTO_TCP)
		req.r.idiag_states = TCP_STATES;
	return nl_dump(fd, &req.nlh, [out](const struct nlmsghdr *h) {
		sock_entry e;
		if (diag_entry(h, &e))
			out->push_back(e);
	});
}

}  // namespace

int diag_open()
{
	return nl_open(NETLINK_SOCK_DIAG);
}

int route_open()
{
	return nl_open(NETLINK_ROUTE);
}

int dump_sockets(int fd, int proto, std::vector<sock_entry> *out)
{
	if (proto == IPPROTO_TCP) {
		size_t had = out->size();
		if (dump_tcp_both(fd, out) == 0)
			return 0;
		out->resize(had);
	}
	int error = dump_family(fd, AF_INET, proto, out);
	if (error != 0)
		return error;
	// A kernel without IPv6 has no dual-stack sockets to list.
	error = dump_family(fd, AF_INET6, proto, out);
	return error == ENOENT || error == EAFNOSUPPORT || error == EINVAL ? 0 : error;
}

int dump_local_addrs(int fd, std::vector<uint32_t> *out)
{
	struct {
		struct nlmsghdr nlh;
		struct ifaddrmsg ifa;
	} req{};
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = RTM_GETADDR;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.ifa.ifa_family = AF_INET;
	return nl_dump(fd, &req.nlh, [out](const struct nlmsghdr *h) {
		if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
			return;
		auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
		if (ifa->ifa_family != AF_INET)
			return;
		int len = static_cast<int>(IFA_PAYLOAD(h));
		for (auto *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len))
			if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) >= 4) {
				uint32_t addr;
				std::memcpy(&addr, RTA_DATA(a), sizeof(addr));
				out->push_back(addr);
			}
	});
}

void dedupe(std::vector<sock_entry> *entries)
{
	std::stable_sort(entries->begin(), entries->end(), [](const sock_entry &a, const sock_entry &b) {
		if (a.laddr != b.laddr)
			return a.laddr < b.laddr;
		if (a.lport != b.lport)
			return a.lport < b.lport;
		return !a.connected && b.connected;
	});
	entries->erase(std::unique(entries->begin(), entries->end(),
	                   [](const sock_entry &a, const sock_entry &b) {
		                   return a.laddr == b.laddr && a.lport == b.lport;
	                   }),
	    entries->end());
}

// ---- local addresses -------------------------------------------------------

namespace {

// An open-addressing set of the namespace's IPv4 addresses; 0 marks a
// free slot (the any-address is never a local address of a packet).
struct addr_set {
	uint32_t mask;
	std::vector<uint32_t> slots;

	static uint32_t hash(uint32_t a) { return (a * 0x9e3779b1u) >> 7; }

	explicit addr_set(const std::vector<uint32_t> &addrs)
	{
		size_t n = 8;
		while (n < addrs.size() * 2)
			n *= 2;
		mask = static_cast<uint32_t>(n - 1);
		slots.assign(n, 0);
		for (uint32_t a : addrs) {
			if (a == 0)
				continue;
			uint32_t i = hash(a) & mask;
			while (slots[i] != 0 && slots[i] != a)
				i = (i + 1) & mask;
			slots[i] = a;
		}
	}

	bool has(uint32_t a) const
	{
		for (uint32_t i = hash(a) & mask;; i = (i + 1) & mask) {
			if (slots[i] == a)
				return true;
			if (slots[i] == 0)
				return false;
		}
	}
};

std::atomic<addr_set *> local_addrs{nullptr};

// A miss asks for a refresh by raising the flag; only the reader that
// raises it writes to the provider's wake-up descriptor.
alignas(64) std::atomic<bool> miss_pending{false};
alignas(64) std::atomic<int> wake_fd{-1};

}  // namespace

bool addr_is_local(uint32_t laddr)
{
	if ((ntohl(laddr) >> 24) == 127)   // the loopback net is local as a whole
		return true;
	addr_set *s = local_addrs.load(std::memory_order_acquire);
	return s == nullptr || s->has(laddr);
}

void note_miss()
{
	if (miss_pending.load(std::memory_order_relaxed) || miss_pending.exchange(true))
		return;
	int fd = wake_fd.load(std::memory_order_acquire);
	if (fd >= 0) {
		uint64_t one = 1;
		(void)!::write(fd, &one, sizeof(one));
	}
}

// ---- the provider ----------------------------------------------------------

namespace {

// One socket as the provider knows it, from events or dumps.
struct known_socket {
	int proto;                  // 0 tcp, 1 udp
	uint32_t laddr;
	uint16_t lport;
	uint32_t uid;
	bool connected;
	bool closed;                // gone; lingers with its owner
	clock::time_point opened;   // when it took its address and port
	clock::time_point last;     // last listed or reported; closed: when it went
};

struct provider {
	std::mutex mtx;   // start and stop
	std::thread thread;
	bool running = false;
	int diag_fd = -1, route_fd = -1, event_fd = -1;
	std::atomic<bool> stop{false};
	pcb_provider_options opts;
	clock::duration last_dump{};
	clock::duration last_build{};
	int last_error[3] = {};   // tcp, udp, addresses: reported on change only
	uint32_t netns = 0;
	bool events = false;
	uint64_t dropped_seen = 0, dropped_told = 0;
	clock::time_point dropped_told_at{};

	// By socket cookie; the provider's thread alone uses it. A protocol
	// whose sockets changed since its table was built is dirty.
	std::unordered_map<uint64_t, known_socket> socks;
	bool dirty[2] = {true, true};

	// Hooks that look owners up, and dumps they wait for. `accepting`
	// while the thread runs and event_fd may be written.
	std::mutex demand_mtx;
	std::condition_variable demand_cv;
	int demand = 0;
	bool accepting = false, on_demand = false;
	uint64_t dumps_asked = 0, dumps_done = 0;

	std::mutex stats_mtx;
	pcb_provider_stats stats;

	// A host that exits without stopping the provider (err() after start)
	// must not die of a running thread.
	~provider()
	{
		if (thread.joinable()) {
			stop.store(true);
			uint64_t one = 1;
			(void)!::write(event_fd, &one, sizeof(one));
			thread.join();
		}
	}
};

provider prov;

clock::time_point event_time(uint64_t ns)
{
	return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(ns)));
}

// The shortest gap between refreshes that misses ask for; a slow dump
// (a large connection hash, very many sockets) stretches it so that
// misses cost at most a tenth of one CPU.
clock::duration miss_gap()
{
	return std::max<clock::duration>(std::chrono::milliseconds(20), 10 * prov.last_dump);
}

// Events wait in the ring (where lookups see them) until the tables are
// rebuilt: at most every millisecond, and so that rebuilding takes at
// most a tenth of one CPU.
clock::duration publish_gap()
{
	return std::max<clock::duration>(std::chrono::milliseconds(1), 10 * prov.last_build);
}

void report(int which, const char *what, int error)
{
	if (prov.last_error[which] == error)
		return;
	prov.last_error[which] = error;
	if (error != 0)
		kern::printf("kern: socket owners: %s: %s\n", what, std::strerror(error));
	else
		kern::printf("kern: socket owners: %s: working again\n", what);
}

// Builds both tables from what the provider knows. Per address and port
// a live socket before a closed one; of the live, one without a peer (a
// listener, an unconnected UDP socket) before connected ones, then the
// newest; of the closed, the last to go. A socket that is gone stays its
// owner's for two intervals: the capture hands packets over some
// milliseconds after they crossed the wire, and the last ones of a flow
// must not lose their owner because the socket closed in between.
void publish(clock::time_point now)
{
	const clock::time_point t0 = clock::now();
	std::unordered_map<uint64_t, const known_socket *> best[2];
	for (auto it = prov.socks.begin(); it != prov.socks.end();) {
		const known_socket &k = it->second;
		if (k.closed && now - k.last > 2 * prov.opts.interval) {
			prov.dirty[k.proto] = true;
			it = prov.socks.erase(it);
			continue;
		}
		const known_socket *&b = best[k.proto][(uint64_t(k.laddr) << 16) | k.lport];
		auto rank = [](const known_socket *x) {
			return std::make_tuple(!x->closed, !x->closed && !x->connected, x->closed ? x->last : x->opened);
		};
		if (b == nullptr || rank(&k) > rank(b))
			b = &k;
		++it;
	}
	inpcbinfo *tables[2] = {&vnet_entry_tcbinfo, &vnet_entry_udbinfo};
	for (int p = 0; p < 2; p++) {
		if (!prov.dirty[p])
			continue;
		prov.dirty[p] = false;
		std::vector<kern::pcb_entry> entries;
		entries.reserve(best[p].size());
		for (const auto &b : best[p])
			entries.push_back(kern::pcb_entry{b.second->laddr, b.second->lport, b.second->uid, b.second->closed});
		kern::pcb_replace(tables[p], entries);
	}
	prov.last_build = clock::now() - t0;
}

// Adds what a dump of one protocol listed, started at t0. A socket the
// dump lacks that was there before it began is gone (its close was not
// seen: a polling provider learns every close this way).
void merge_dump(int proto, const std::vector<sock_entry> &listed, clock::time_point t0)
{
	prov.dirty[proto] = true;
	std::unordered_map<uint64_t, bool> in_dump;
	in_dump.reserve(listed.size());
	for (const sock_entry &e : listed) {
		in_dump[e.cookie] = true;
		auto it = prov.socks.find(e.cookie);
		if (it == prov.socks.end()) {
			// An orphan's owner is not known; its last packets, if it was
			// never seen alive, have none.
			if (!e.orphan)
				prov.socks.emplace(e.cookie, known_socket{proto, e.laddr, e.lport, e.uid, e.connected, false, t0, t0});
			continue;
		}
		known_socket &k = it->second;
		if (k.closed)
			continue;   // its close came after the dump listed it
		if (e.orphan) {
			k.last = t0;   // still closing: keeps the owner it had
			continue;
		}
		if (k.laddr != e.laddr || k.lport != e.lport) {
			k.laddr = e.laddr;
			k.lport = e.lport;
			k.opened = t0;
		}
		k.uid = e.uid;   // a socket may change hands (fchown)
		k.connected = e.connected;
		k.last = t0;
	}
	for (auto &[cookie, k] : prov.socks)
		if (k.proto == proto && !k.closed && k.opened < t0 && in_dump.count(cookie) == 0)
			k.closed = true;   // keeps `last`: the linger runs from then
}

void apply_event(const owner_event &e)
{
	if (e.netns != prov.netns || (e.proto != IPPROTO_TCP && e.proto != IPPROTO_UDP))
		return;
	const int proto = e.proto == IPPROTO_TCP ? 0 : 1;
	const clock::time_point t = event_time(e.time_ns);
	prov.dirty[proto] = true;
	auto it = prov.socks.find(e.cookie);
	if (e.kind == OWNER_OPEN) {
		if (it == prov.socks.end()) {
			prov.socks.emplace(e.cookie, known_socket{proto, e.laddr, e.lport, e.uid, e.connected != 0, false, t, t});
			return;
		}
		known_socket &k = it->second;
		if (k.closed || k.laddr != e.laddr || k.lport != e.lport)
			k.opened = t;
		k = known_socket{proto, e.laddr, e.lport, e.uid, e.connected != 0, false, k.opened, t};
	} else if (e.kind == OWNER_CLOSE) {
		if (it == prov.socks.end()) {
			prov.socks.emplace(e.cookie, known_socket{proto, e.laddr, e.lport, e.uid, e.connected != 0, true, t, t});
			return;
		}
		it->second.closed = true;
		it->second.last = t;
	}
}

// Takes the events that wait, publishes them, and only then lets the
// ring reuse their room: until the tables have them, lookups find them
// in the ring.
long consume_events(clock::time_point now)
{
	long n = 0;
	const uint64_t upto = kern::events::visit(1 << 16, [&n](const owner_event &e) {
		apply_event(e);
		n++;
	});
	if (n == 0)
		return 0;
	publish(now);
	kern::events::commit(upto);
	std::lock_guard<std::mutex> g(prov.stats_mtx);
	prov.stats.events += n;
	prov.stats.publishes++;
	return n;
}

// Says, at most every ten seconds, how many events the ring had no room
// for; the next dump repairs the tables.
bool check_drops(clock::time_point now)
{
	const uint64_t d = kern::events::dropped();
	if (d == prov.dropped_seen)
		return false;
	prov.dropped_seen = d;
	{
		std::lock_guard<std::mutex> g(prov.stats_mtx);
		prov.stats.events_dropped = long(d);
	}
	if (prov.dropped_told == 0 || now - prov.dropped_told_at >= std::chrono::seconds(10)) {
		kern::printf("kern: socket owners: %llu kernel events lost in all, the ring buffer was full; "
		             "repairing from the socket diagnostics\n",
		    static_cast<unsigned long long>(d));
		prov.dropped_told = d;
		prov.dropped_told_at = now;
	}
	return true;
}

// One refresh: dump, merge, publish. A failed dump keeps that table as it
// was. Runs on the provider's thread, or on the starter's before it exists.
int refresh(bool for_miss)
{
	const clock::time_point t0 = clock::now();
	std::vector<sock_entry> tcp, udp;
	std::vector<uint32_t> addrs;
	int etcp = dump_sockets(prov.diag_fd, IPPROTO_TCP, &tcp);
	int eudp = dump_sockets(prov.diag_fd, IPPROTO_UDP, &udp);
	int eaddr = dump_local_addrs(prov.route_fd, &addrs);
	report(0, "tcp sockets", etcp);
	report(1, "udp sockets", eudp);
	report(2, "local addresses", eaddr);

	if (etcp == 0)
		merge_dump(0, tcp, t0);
	if (eudp == 0)
		merge_dump(1, udp, t0);
	if (etcp == 0 || eudp == 0)
		publish(t0);

	// Without the addresses every miss counts; with them, the sockets'
	// own addresses count too (a socket bound with IP_FREEBIND).
	addr_set *next = nullptr;
	if (eaddr == 0) {
		for (const auto &[cookie, k] : prov.socks)
			addrs.push_back(k.laddr);
		next = new addr_set(addrs);
	}
	addr_set *old = local_addrs.exchange(next, std::memory_order_acq_rel);
	if (old != nullptr) {
		kern::detail::epoch_synchronize(NET_EPOCH);
		delete old;
	}

	prov.last_dump = clock::now() - t0;
	std::lock_guard<std::mutex> g(prov.stats_mtx);
	prov.stats.refreshes++;
	if (for_miss)
		prov.stats.miss_refreshes++;
	prov.stats.tcp_sockets = etcp == 0 ? static_cast<long>(tcp.size()) : prov.stats.tcp_sockets;
	prov.stats.udp_sockets = eudp == 0 ? static_cast<long>(udp.size()) : prov.stats.udp_sockets;
	prov.stats.last_dump_us = std::chrono::duration_cast<std::chrono::microseconds>(prov.last_dump).count();
	return etcp != 0 ? etcp : eudp != 0 ? eudp : eaddr;
}

// An event's address that the local set lacks (a socket bound with
// IP_FREEBIND) is added, so that misses on it look at the events too.
void learn_addresses()
{
	addr_set *cur = local_addrs.load(std::memory_order_acquire);
	if (cur == nullptr)
		return;
	std::vector<uint32_t> add;
	for (const auto &[cookie, k] : prov.socks)
		if (!k.closed && k.laddr != 0 && !cur->has(k.laddr))
			add.push_back(k.laddr);
	if (add.empty())
		return;
	for (uint32_t a : cur->slots)
		if (a != 0)
			add.push_back(a);
	addr_set *old = local_addrs.exchange(new addr_set(add), std::memory_order_acq_rel);
	kern::detail::epoch_synchronize(NET_EPOCH);
	delete old;
}

void provider_run()
{
	clock::time_point last = clock::now();
	clock::time_point last_publish = last;
	bool repair = false;   // events were lost: dump as soon as dumps are allowed
	uint64_t asked = 0;
	while (!prov.stop.load(std::memory_order_acquire)) {
		clock::time_point now = clock::now();
		if (prov.events) {
			repair |= check_drops(now);
			if (now - last_publish >= publish_gap()) {
				long n = consume_events(now);
				if (n > 0) {
					last_publish = now;
					learn_addresses();
					continue;
				}
			}
		}

		bool dumps_allowed;
		{
			std::lock_guard<std::mutex> g(prov.demand_mtx);
			dumps_allowed = !prov.on_demand || prov.demand > 0;
			asked = prov.dumps_asked;
		}
		// Readings slow for the interval are spaced out, so that they take
		// at most a fifth of one CPU.
		const clock::duration period = std::max<clock::duration>(prov.opts.interval, 4 * prov.last_dump);
		clock::time_point due = clock::time_point::max();
		if (dumps_allowed) {
			due = last + period;
			if (miss_pending.load(std::memory_order_acquire) || repair)
				due = std::min(due, last + miss_gap());
		}
		bool wanted;
		{
			std::lock_guard<std::mutex> g(prov.demand_mtx);
			wanted = prov.dumps_done < prov.dumps_asked;
		}
		if (wanted)
			due = now;
		if (now < due) {
			clock::time_point until = due;
			struct pollfd p[2] = {{prov.event_fd, POLLIN, 0}, {-1, POLLIN, 0}};
			if (prov.events) {
				// Waiting records wake us once the gap since the last
				// rebuild has passed.
				if (now - last_publish >= publish_gap())
					p[1].fd = kern::events::ring_fd();
				else
					until = std::min(until, last_publish + publish_gap());
			}
			long long wait = 60000;
			if (until != clock::time_point::max())
				wait = std::min<long long>(wait, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
			(void)::poll(p, 2, static_cast<int>(std::max<long long>(wait, 0)));
			uint64_t n;
			if (p[0].revents & POLLIN)
				(void)!::read(prov.event_fd, &n, sizeof(n));
			continue;
		}
		// Lower the flag first: a miss during the dump asks again.
		bool for_miss = miss_pending.exchange(false, std::memory_order_acq_rel) && now < last + period;
		last = now;
		repair = false;
		refresh(for_miss);
		{
			std::lock_guard<std::mutex> g(prov.demand_mtx);
			prov.dumps_done = asked;
		}
		prov.demand_cv.notify_all();
	}
}

// Memory short for the provider's own books: it says so, waits a little
// and goes on; the tables stay as they were meanwhile.
void provider_loop()
{
	while (!prov.stop.load(std::memory_order_acquire)) {
		try {
			provider_run();
		} catch (const std::bad_alloc &) {
			kern::printf("kern: socket owners: out of memory; the tables stay as they are for now\n");
			struct pollfd p{prov.event_fd, POLLIN, 0};
			(void)::poll(&p, 1, 100);
		}
	}
}

void close_fds()
{
	for (int *fd : {&prov.diag_fd, &prov.route_fd, &prov.event_fd}) {
		if (*fd >= 0)
			::close(*fd);
		*fd = -1;
	}
}

uint32_t netns_inode()
{
	struct stat st;
	return ::stat("/proc/thread-self/ns/net", &st) == 0 ? uint32_t(st.st_ino) : 0;
}

}  // namespace

}  // namespace kern::sockdiag

namespace kern {

using namespace kern::sockdiag;

int pcb_provider_start(std::chrono::milliseconds interval)
{
	pcb_provider_options o;
	o.interval = interval;
	o.events = false;
	o.quiet = true;
	return pcb_provider_start(o);
}

int pcb_provider_start(const pcb_provider_options &opts)
{
	std::lock_guard<std::mutex> g(prov.mtx);
	if (prov.running)
		return EBUSY;
	if (opts.interval <= std::chrono::milliseconds(0))
		return EINVAL;
	prov.diag_fd = diag_open();
	prov.route_fd = route_open();
	prov.event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (prov.diag_fd < 0 || prov.route_fd < 0 || prov.event_fd < 0) {
		int error = prov.diag_fd < 0 ? -prov.diag_fd : prov.route_fd < 0 ? -prov.route_fd : errno;
		close_fds();
		return error;
	}
	prov.opts = opts;
	prov.stop.store(false);
	prov.socks.clear();
	prov.dirty[0] = prov.dirty[1] = true;
	prov.netns = netns_inode();
	{
		std::lock_guard<std::mutex> s(prov.stats_mtx);
		prov.stats = pcb_provider_stats{};
	}
	{
		std::lock_guard<std::mutex> d(prov.demand_mtx);
		prov.dumps_asked = prov.dumps_done = 0;
	}
	std::fill(std::begin(prov.last_error), std::end(prov.last_error), 0);

	// Events first, then the dump: a socket made in between is in one or
	// the other.
	std::string why = opts.events ? "" : "turned off (NGD_OWNER_EVENTS=off)";
	std::string attached;
	prov.events = false;
	if (opts.events && kern::events::open(prov.netns, opts.ring_bytes, &why, &attached) == 0)
		prov.events = true;
	prov.dropped_seen = prov.dropped_told = 0;

	// The tables are complete before the host serves anyone.
	// With neither table readable there is nothing to provide.
	refresh(false);
	if (prov.last_error[0] != 0 && prov.last_error[1] != 0) {
		int error = prov.last_error[0];
		if (prov.events)
			kern::events::close();
		prov.events = false;
		close_fds();
		return error;
	}
	{
		std::lock_guard<std::mutex> s(prov.stats_mtx);
		prov.stats.events_on = prov.events;
	}
	if (!opts.quiet) {
		const long ms = long(opts.interval.count());
		const char *when = opts.on_demand ? " while a hook saves uids" : "";
		if (prov.events)
			kern::printf("kern: socket owners: kernel events (%s); socket diagnostics every %ld ms%s\n",
			    attached.c_str(), ms, when);
		else
			kern::printf("kern: socket owners: socket diagnostics every %ld ms%s; no kernel events: %s\n", ms,
			    when, why.c_str());
	}
	miss_pending.store(false);
	wake_fd.store(prov.event_fd, std::memory_order_release);
	prov.thread = std::thread(provider_loop);
	prov.running = true;
	{
		std::lock_guard<std::mutex> d(prov.demand_mtx);
		prov.accepting = true;
		prov.on_demand = opts.on_demand;
	}
	return 0;
}

void pcb_provider_stop()
{
	std::lock_guard<std::mutex> g(prov.mtx);
	if (!prov.running)
		return;
	{
		std::lock_guard<std::mutex> d(prov.demand_mtx);
		prov.accepting = false;
	}
	prov.stop.store(true, std::memory_order_release);
	prov.demand_cv.notify_all();
	uint64_t one = 1;
	(void)!::write(prov.event_fd, &one, sizeof(one));
	prov.thread.join();
	// No reader may still be about to write to the descriptor.
	wake_fd.store(-1, std::memory_order_release);
	kern::detail::epoch_synchronize(NET_EPOCH);
	if (prov.events)
		kern::events::close();
	prov.events = false;
	close_fds();
	addr_set *old = local_addrs.exchange(nullptr, std::memory_order_acq_rel);
	kern::detail::epoch_synchronize(NET_EPOCH);
	delete old;
	pcb_clear(&vnet_entry_tcbinfo);
	pcb_clear(&vnet_entry_udbinfo);
	prov.socks.clear();
	prov.running = false;
}

pcb_provider_stats pcb_provider_get_stats()
{
	std::lock_guard<std::mutex> g(prov.stats_mtx);
	return prov.stats;
}

void pcb_owner_demand(int delta)
{
	std::unique_lock<std::mutex> g(prov.demand_mtx);
	const bool first = prov.demand <= 0 && prov.demand + delta > 0;
	prov.demand = std::max(0, prov.demand + delta);
	if (!first || !prov.accepting || !prov.on_demand)
		return;
	// The first hook to ask gets tables as fresh as a dump makes them:
	// they were not kept while no one asked.
	const uint64_t want = ++prov.dumps_asked;
	uint64_t one = 1;
	(void)!::write(prov.event_fd, &one, sizeof(one));
	prov.demand_cv.wait_for(g, std::chrono::seconds(3),
	    [want] { return prov.dumps_done >= want || prov.stop.load(); });
}

}  // namespace kern

void in_pcb_owner_demand(int delta)
{
	kern::pcb_owner_demand(delta);
}
