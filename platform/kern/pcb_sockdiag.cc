// pcb_sockdiag.cc -- the socket tables of the network namespace, kept fresh.
//
// One thread dumps the namespace's TCP and UDP sockets and its local
// addresses, builds the tables from the dump and publishes them; readers
// never wait for it. A new socket is in the tables one refresh after it
// was made; a closed one leaves two intervals after its last dump.

// The C library's `struct ucred` (with _GNU_SOURCE) would clash with the
// kernel's own; it is renamed before anything includes it.
#define ucred linux_ucred
#include <sys/socket.h>
#undef ucred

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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kern_private.h"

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

struct provider {
	std::mutex mtx;   // start and stop
	std::thread thread;
	bool running = false;
	int diag_fd = -1, route_fd = -1, event_fd = -1;
	std::atomic<bool> stop{false};
	clock::duration interval{};
	clock::duration last_dump{};
	int last_error[3] = {};   // tcp, udp, addresses: reported on change only

	// The sockets of the last dumps, with when each was last listed; the
	// provider's thread alone uses them.
	struct seen_socket {
		uint32_t uid;
		clock::time_point last;
	};
	std::unordered_map<uint64_t, seen_socket> seen[2];   // tcp, udp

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

// The shortest gap between refreshes that misses ask for; a slow dump
// (a large connection hash, very many sockets) stretches it so that
// misses cost at most a tenth of one CPU.
clock::duration miss_gap()
{
	return std::max<clock::duration>(std::chrono::milliseconds(20), 10 * prov.last_dump);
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

// A socket that is gone stays its owner's for two intervals: the capture
// hands packets over some milliseconds after they crossed the wire, and
// the last ones of a flow must not lose their owner because the socket
// closed in between. A new socket on the same address and port takes
// over at once. (This also covers a socket that a dump missed while
// others came and went.)
void publish_table(inpcbinfo *table, std::unordered_map<uint64_t, provider::seen_socket> *seen,
    std::vector<sock_entry> &socks, clock::time_point now)
{
	dedupe(&socks);
	for (const sock_entry &s : socks)
		(*seen)[(uint64_t(s.laddr) << 16) | s.lport] = provider::seen_socket{s.uid, now};
	std::vector<kern::pcb_entry> entries;
	entries.reserve(seen->size());
	for (auto it = seen->begin(); it != seen->end();) {
		if (now - it->second.last > 2 * prov.interval) {
			it = seen->erase(it);
			continue;
		}
		entries.push_back(kern::pcb_entry{uint32_t(it->first >> 16), uint16_t(it->first), it->second.uid});
		++it;
	}
	kern::pcb_replace(table, entries);
}

// One refresh: dump, publish. A failed dump keeps that table as it was.
// Runs on the provider's thread, or on the starter's before it exists.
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
		publish_table(&vnet_entry_tcbinfo, &prov.seen[0], tcp, t0);
	if (eudp == 0)
		publish_table(&vnet_entry_udbinfo, &prov.seen[1], udp, t0);

	// Without the addresses every miss counts; with them, the sockets'
	// own addresses count too (a socket bound with IP_FREEBIND).
	addr_set *next = nullptr;
	if (eaddr == 0) {
		for (const auto *v : {&tcp, &udp})
			for (const sock_entry &s : *v)
				addrs.push_back(s.laddr);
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

void provider_loop()
{
	clock::time_point last = clock::now();
	while (!prov.stop.load(std::memory_order_acquire)) {
		clock::time_point now = clock::now();
		// Readings slow for the interval are spaced out, so that they take
		// at most a fifth of one CPU.
		const clock::duration period = std::max<clock::duration>(prov.interval, 4 * prov.last_dump);
		clock::time_point due = last + period;
		if (miss_pending.load(std::memory_order_acquire))
			due = std::min(due, last + miss_gap());
		if (now < due) {
			struct pollfd p{prov.event_fd, POLLIN, 0};
			auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
			(void)::poll(&p, 1, static_cast<int>(std::min<long long>(wait, 60000)));
			uint64_t n;
			(void)!::read(prov.event_fd, &n, sizeof(n));
			continue;
		}
		// Lower the flag first: a miss during the dump asks again.
		bool for_miss = miss_pending.exchange(false, std::memory_order_acq_rel) && now < last + period;
		last = now;
		// A refresh that finds no memory keeps the tables it had; the next
		// one tries again.
		try {
			refresh(for_miss);
		} catch (const std::bad_alloc &) {
			report(0, "tcp sockets", ENOMEM);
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

}  // namespace

}  // namespace kern::sockdiag

namespace kern {

using namespace kern::sockdiag;

int pcb_provider_start(std::chrono::milliseconds interval)
{
	std::lock_guard<std::mutex> g(prov.mtx);
	if (prov.running)
		return EBUSY;
	if (interval <= std::chrono::milliseconds(0))
		return EINVAL;
	prov.diag_fd = diag_open();
	prov.route_fd = route_open();
	prov.event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (prov.diag_fd < 0 || prov.route_fd < 0 || prov.event_fd < 0) {
		int error = prov.diag_fd < 0 ? -prov.diag_fd : prov.route_fd < 0 ? -prov.route_fd : errno;
		close_fds();
		return error;
	}
	prov.interval = interval;
	prov.stop.store(false);
	prov.seen[0].clear();
	prov.seen[1].clear();
	{
		std::lock_guard<std::mutex> s(prov.stats_mtx);
		prov.stats = pcb_provider_stats{};
	}
	std::fill(std::begin(prov.last_error), std::end(prov.last_error), 0);
	// The tables are complete before the host serves anyone.
	// With neither table readable there is nothing to provide.
	refresh(false);
	if (prov.last_error[0] != 0 && prov.last_error[1] != 0) {
		int error = prov.last_error[0];
		close_fds();
		return error;
	}
	miss_pending.store(false);
	wake_fd.store(prov.event_fd, std::memory_order_release);
	prov.thread = std::thread(provider_loop);
	prov.running = true;
	return 0;
}

void pcb_provider_stop()
{
	std::lock_guard<std::mutex> g(prov.mtx);
	if (!prov.running)
		return;
	prov.stop.store(true, std::memory_order_release);
	uint64_t one = 1;
	(void)!::write(prov.event_fd, &one, sizeof(one));
	prov.thread.join();
	// No reader may still be about to write to the descriptor.
	wake_fd.store(-1, std::memory_order_release);
	kern::detail::epoch_synchronize(NET_EPOCH);
	close_fds();
	addr_set *old = local_addrs.exchange(nullptr, std::memory_order_acq_rel);
	kern::detail::epoch_synchronize(NET_EPOCH);
	delete old;
	pcb_clear(&vnet_entry_tcbinfo);
	pcb_clear(&vnet_entry_udbinfo);
	prov.running = false;
}

pcb_provider_stats pcb_provider_get_stats()
{
	std::lock_guard<std::mutex> g(prov.stats_mtx);
	return prov.stats;
}

}  // namespace kern
