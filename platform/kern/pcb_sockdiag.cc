// pcb_sockdiag.cc -- the socket tables of the network namespace, kept fresh.
//
// One thread keeps the tables (pcb_table.h): every binding of a socket to
// an address and port, from when it began to when it ended. Where the
// kernel's socket events can be read (pcb_events.h) it applies them as
// they come, in batches a millisecond apart, with the kernel's own times;
// the dumps of the namespace's sockets fill the tables at start and
// repair what the events missed. Without events the dumps alone say what
// holds which port, and a socket counts from the dump that first lists it
// to the last one that did. Readers never wait for the thread. A host may
// ask for dumps only while some hook looks owners up (pcb_owner_demand).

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
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "kern_private.h"
#include "pcb_events.h"
#include "pcb_table.h"

namespace kern::sockdiag {

namespace {
constexpr int NET_EPOCH = 1;        // the index of net_epoch_preempt
}  // namespace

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

// The IPv6 addresses: few, kept sorted.
struct addr6_set {
	std::vector<addr6> v;

	explicit addr6_set(std::vector<addr6> addrs) : v(std::move(addrs))
	{
		auto less = [](const addr6 &x, const addr6 &y) { return std::memcmp(x.b, y.b, 16) < 0; };
		std::sort(v.begin(), v.end(), less);
		v.erase(std::unique(v.begin(), v.end(),
		            [](const addr6 &x, const addr6 &y) { return std::memcmp(x.b, y.b, 16) == 0; }),
		    v.end());
	}
	bool has(const uint8_t *a) const
	{
		size_t lo = 0, hi = v.size();
		while (lo < hi) {
			size_t mid = (lo + hi) / 2;
			int c = std::memcmp(v[mid].b, a, 16);
			if (c == 0)
				return true;
			if (c < 0)
				lo = mid + 1;
			else
				hi = mid;
		}
		return false;
	}
};

std::atomic<addr_set *> local_addrs{nullptr};
std::atomic<addr6_set *> local_addrs6{nullptr};

// A miss asks for a refresh by raising the flag; only the reader that
// raises it writes to the provider's wake-up descriptor.
alignas(64) std::atomic<bool> miss_pending{false};
alignas(64) std::atomic<int> wake_fd{-1};

template <class T>
void replace_set(std::atomic<T *> &at, T *next)
{
	T *old = at.exchange(next, std::memory_order_acq_rel);
	if (old != nullptr) {
		kern::detail::epoch_synchronize(NET_EPOCH);
		delete old;
	}
}

}  // namespace

bool addr_is_local(uint32_t laddr)
{
	if ((ntohl(laddr) >> 24) == 127)   // the loopback net is local as a whole
		return true;
	addr_set *s = local_addrs.load(std::memory_order_acquire);
	return s == nullptr || s->has(laddr);
}

bool addr6_is_local(const uint8_t *laddr)
{
	static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	if (std::memcmp(laddr, loopback, 16) == 0)
		return true;
	addr6_set *s = local_addrs6.load(std::memory_order_acquire);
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

namespace tab = kern::pcbtab;
using clock = std::chrono::steady_clock;

// A closed binding is kept for the lookups of packets captured before the
// close: the capture hands packets over milliseconds after they crossed
// it, a loaded host later. Older ones, and the oldest beyond the count,
// go: a packet older than what is kept finds no owner (-1).
constexpr int64_t HISTORY_NS = 2000000000;
constexpr size_t MAX_CLOSED = 1 << 16;      // bindings, per protocol
constexpr size_t MAX_TOMBSTONES = 1 << 17;  // closed sockets remembered
constexpr int64_t PRUNE_GAP_NS = 20000000;
// Events are applied in batches at most this often (the ring wakes the
// provider at every record otherwise); lookups read the rest in the ring.
constexpr auto BATCH_GAP = std::chrono::milliseconds(1);

// One address and port a socket holds, and its record in the table.
struct binding {
	tab::view v;
	bool own;   // the socket's own address, not one it sent from
	uint32_t a4;
	uint8_t a6[16];
	uint16_t lport;
	tab::rec *r;
	uint64_t peer;   // tab::peer_of() the remote end of a connected socket

	bool same(const binding &o) const
	{
		return v == o.v && lport == o.lport && (v == tab::V4 ? a4 == o.a4 : std::memcmp(a6, o.a6, 16) == 0);
	}
};

struct known_socket {
	int proto;        // 0 tcp, 1 udp
	uint32_t uid;
	bool closed;
	int64_t last_ns;  // last listed or reported; closed: when it went
	std::vector<binding> held;
	// A dump is no snapshot: a socket that others around it come and go
	// may be skipped. Missing from one dump (since missed_ns) it is kept;
	// from two in a row, gone. A socket a dump ended that a later one
	// lists again is back.
	int missed = 0;
	int64_t missed_ns = 0;
	bool closed_by_dump = false;
};

struct provider {
	std::mutex mtx;   // start and stop
	std::thread thread;
	bool running = false;
	int diag_fd = -1, route_fd = -1, event_fd = -1;
	std::atomic<bool> stop{false};
	pcb_provider_options opts;
	clock::duration last_dump{};
	int last_error[3] = {};   // tcp, udp, addresses: reported on change only
	uint32_t netns = 0;
	bool events = false;
	uint64_t dropped_seen = 0, dropped_told = 0;
	clock::time_point dropped_told_at{};
	bool loss_open = false;    // a period of lost events waits for a dump
	bool first_dump = true;
	int64_t last_prune_ns = 0;

	// By socket cookie; the provider's thread alone uses it. Closed ones
	// stay until a dump begun after their close, so that no dump brings
	// them back.
	std::unordered_map<uint64_t, known_socket> socks;
	std::deque<std::pair<int64_t, uint64_t>> tombstones;   // (close time, cookie)
	std::vector<uint32_t> learn4;   // event addresses not in the local set
	std::vector<addr6> learn6;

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
			if (event_fd >= 0) {
				uint64_t one = 1;
				(void)!::write(event_fd, &one, sizeof(one));
			}
			thread.join();
		}
	}
};
provider prov;

inpcbinfo *table_of(int proto)
{
	return proto == 0 ? &vnet_entry_tcbinfo : &vnet_entry_udbinfo;
}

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

// The bindings a socket's own address gives: IPv4 at a4 (with the IPv4
// peer of a connected socket), IPv6 at a6.
int own_bindings(uint8_t takes, uint32_t a4, const uint8_t *a6, uint16_t lport, uint64_t peer4, binding out[2])
{
	int n = 0;
	if (takes & TAKES_V4) {
		out[n] = binding{tab::V4, true, a4, {}, lport, nullptr, peer4};
		n++;
	}
	if (takes & TAKES_V6) {
		out[n] = binding{tab::V6, true, 0, {}, lport, nullptr, 0};
		std::memcpy(out[n].a6, a6, 16);
		n++;
	}
	return n;
}

void hold(known_socket &k, const binding &want, int64_t opened, uint64_t cookie, bool exact = false)
{
	for (binding &b : k.held)
		if (b.same(want)) {
			if (want.own && want.peer != b.peer) {   // connected since (or no more)
				b.peer = want.peer;
				tab::set_peer(b.r, b.peer);
			}
			// A dump saw it before its event came: the event knows since
			// when, unless it is one written only after the first packets.
			if (exact)
				tab::set_opened(b.r, opened);
			return;
		}
	binding b = want;
	// Short of memory the socket has no binding: its packets get -1.
	b.r = tab::open(table_of(k.proto), b.v, b.a4, b.a6, b.lport, k.uid, opened, cookie, b.peer);
	if (b.r != nullptr)
		k.held.push_back(b);
}

void release_all(known_socket &k, int64_t t)
{
	for (const binding &b : k.held)
		tab::close(table_of(k.proto), b.r, t);
	k.held.clear();
}

// The socket's own bindings become those given (closed at t_close,
// opened at t_open); the addresses it sent from stay.
void set_own(known_socket &k, const binding *own, int n, int64_t t_close, int64_t t_open, uint64_t cookie,
    bool exact = false)
{
	for (auto it = k.held.begin(); it != k.held.end();) {
		bool keep = !it->own;
		for (int i = 0; i < n && !keep; i++)
			keep = it->same(own[i]);
		if (keep) {
			++it;
			continue;
		}
		tab::close(table_of(k.proto), it->r, t_close);
		it = k.held.erase(it);
	}
	for (int i = 0; i < n; i++)
		hold(k, own[i], t_open, cookie, exact);
}

void bury(uint64_t cookie, int64_t t)
{
	prov.tombstones.emplace_back(t, cookie);
}

// A socket's packets may be stamped a little before an event that the
// kernel writes only once they are on their way.
int64_t opened_at(const owner_event &e, int64_t t)
{
	constexpr int64_t LATE_EVENT_NS = 20000000;
	if (e.source == OWNER_SRC_SENT || (e.source == OWNER_SRC_STATE && e.connected))
		return t - LATE_EVENT_NS;
	return t;
}

void apply_event(const owner_event &e)
{
	if (e.netns != prov.netns || (e.proto != IPPROTO_TCP && e.proto != IPPROTO_UDP))
		return;
	const int proto = e.proto == IPPROTO_TCP ? 0 : 1;
	const int64_t t = int64_t(e.time_ns) - tab::tai_offset_ns;
	auto it = prov.socks.find(e.cookie);
	if (e.kind == OWNER_CLOSE) {
		if (it == prov.socks.end()) {
			prov.socks.emplace(e.cookie, known_socket{proto, e.uid, true, t, {}});
		} else {
			if (it->second.closed)
				return;
			release_all(it->second, t);
			it->second.closed = true;
			it->second.last_ns = t;
		}
		bury(e.cookie, t);
		return;
	}
	if (e.kind != OWNER_OPEN)
		return;
	if (it == prov.socks.end())
		it = prov.socks.emplace(e.cookie, known_socket{proto, e.uid, false, t, {}}).first;
	known_socket &k = it->second;
	if (k.closed)
		return;   // a late report of a socket whose close came first
	if (k.uid != e.uid) {
		release_all(k, t);
		k.uid = e.uid;
	}
	k.last_ns = std::max(k.last_ns, t);
	const int64_t opened = opened_at(e, t);
	if (e.source == OWNER_SRC_SOURCE) {
		binding b = {(e.takes & OWNER_TAKES_V6) ? tab::V6 : tab::V4, false, e.laddr, {}, e.lport, nullptr, 0};
		std::memcpy(b.a6, e.laddr6, 16);
		hold(k, b, opened, e.cookie, opened == t);
	} else {
		binding own[2];
		int n = own_bindings(e.takes, e.laddr, e.laddr6, e.lport, e.connected ? tab::peer_of(e.raddr, e.rport) : 0, own);
		set_own(k, own, n, t, opened, e.cookie, opened == t);
	}
	// An address the local set lacks (IP_FREEBIND): lookups on it must
	// look at the tables too.
	if ((e.takes & OWNER_TAKES_V4) && e.laddr != 0 && !addr_is_local(e.laddr))
		prov.learn4.push_back(e.laddr);
	if (e.takes & OWNER_TAKES_V6) {
		static const uint8_t any6[16] = {};
		if (std::memcmp(e.laddr6, any6, 16) != 0 && !addr6_is_local(e.laddr6)) {
			addr6 a;
			std::memcpy(a.b, e.laddr6, 16);
			prov.learn6.push_back(a);
		}
	}
}

void learn_addresses()
{
	if (!prov.learn4.empty()) {
		if (addr_set *cur = local_addrs.load(std::memory_order_acquire)) {
			for (uint32_t a : cur->slots)
				if (a != 0)
					prov.learn4.push_back(a);
			replace_set(local_addrs, new addr_set(prov.learn4));
		}
		prov.learn4.clear();
	}
	if (!prov.learn6.empty()) {
		if (addr6_set *cur = local_addrs6.load(std::memory_order_acquire)) {
			prov.learn6.insert(prov.learn6.end(), cur->v.begin(), cur->v.end());
			replace_set(local_addrs6, new addr6_set(prov.learn6));
		}
		prov.learn6.clear();
	}
}

// Applies the events that wait, and only then lets the ring reuse their
// room: until the tables have them, lookups find them in the ring.
long consume_events()
{
	long n = 0;
	{
		std::lock_guard<std::mutex> g(tab::writer_lock());
		const uint64_t upto = kern::events::visit(1 << 16, [&n](const owner_event &e) {
			apply_event(e);
			n++;
		});
		if (n == 0)
			return 0;
		kern::events::commit(upto);
	}
	learn_addresses();
	std::lock_guard<std::mutex> g(prov.stats_mtx);
	prov.stats.events += n;
	prov.stats.publishes++;
	return n;
}

// Forgets closed bindings and sockets older than what lookups may ask for.
void prune(int64_t now)
{
	if (now - prov.last_prune_ns < PRUNE_GAP_NS)
		return;
	prov.last_prune_ns = now;
	std::lock_guard<std::mutex> g(tab::writer_lock());
	while (!prov.tombstones.empty() &&
	    (prov.tombstones.front().first < now - HISTORY_NS || prov.tombstones.size() > MAX_TOMBSTONES)) {
		auto it = prov.socks.find(prov.tombstones.front().second);
		if (it != prov.socks.end() && it->second.closed)
			prov.socks.erase(it);
		prov.tombstones.pop_front();
	}
	for (int p = 0; p < 2; p++)
		tab::prune(table_of(p), now - HISTORY_NS, MAX_CLOSED);
}

// Says, at most every ten seconds, how many events the ring had no room
// for. From the first one lost until the next dump, lookups give no owner.
bool check_drops(clock::time_point now)
{
	const uint64_t d = kern::events::dropped();
	if (d == prov.dropped_seen)
		return false;
	prov.dropped_seen = d;
	const uint64_t first = kern::events::first_drop_take();
	if (!prov.loss_open) {
		tab::loss_begin(first != 0 ? int64_t(first) - tab::tai_offset_ns : tab::now_ns() - HISTORY_NS);
		prov.loss_open = true;
	}
	{
		std::lock_guard<std::mutex> g(prov.stats_mtx);
		prov.stats.events_dropped = long(d);
	}
	if (prov.dropped_told == 0 || now - prov.dropped_told_at >= std::chrono::seconds(10)) {
		kern::printf("kern: socket owners: %llu kernel events lost in all, the ring buffer was full; "
		             "packets of that time have no owner (-1) until the socket diagnostics repair the tables\n",
		    static_cast<unsigned long long>(d));
		prov.dropped_told = d;
		prov.dropped_told_at = now;
	}
	return true;
}

// Adds what a dump of one protocol listed, started at t0. A socket the
// dump lacks that was known before it began is gone: a polling provider
// learns every close this way, and cannot tell when between two dumps a
// socket came or went, so it is gone since it was last seen (those times
// are nobody's).
void merge_dump(int proto, const std::vector<sock_entry> &listed, int64_t t0)
{
	std::lock_guard<std::mutex> g(tab::writer_lock());
	const int64_t since = prov.first_dump ? tab::ALWAYS : t0;
	std::unordered_map<uint64_t, bool> in_dump;
	in_dump.reserve(listed.size());
	for (const sock_entry &e : listed) {
		in_dump[e.cookie] = true;
		binding own[2];
		const int n = own_bindings(e.takes, e.laddr, e.laddr6, e.lport,
		    e.connected ? tab::peer_of(e.raddr, e.rport) : 0, own);
		auto it = prov.socks.find(e.cookie);
		if (it == prov.socks.end()) {
			// An orphan's owner is not known; its last packets, if it was
			// never seen alive, have none.
			if (e.orphan)
				continue;
			it = prov.socks.emplace(e.cookie, known_socket{proto, e.uid, false, t0, {}}).first;
			set_own(it->second, own, n, t0, since, e.cookie);
			continue;
		}
		known_socket &k = it->second;
		if (k.closed && k.closed_by_dump && !e.orphan) {
			k = known_socket{proto, e.uid, false, t0, {}};
			set_own(k, own, n, t0, t0, e.cookie);
			continue;
		}
		if (k.closed)
			continue;   // its close came after the dump listed it
		k.missed = 0;
		if (e.orphan) {
			k.last_ns = std::max(k.last_ns, t0);   // still closing: keeps the owner it had
			continue;
		}
		if (k.uid != e.uid) {   // a socket may change hands
			release_all(k, k.last_ns);
			k.uid = e.uid;
		}
		set_own(k, own, n, k.last_ns, t0, e.cookie);
		k.last_ns = std::max(k.last_ns, t0);
	}
	// With every event read, the events say when a socket went; one two
	// dumps missed anyway goes from the first of them, not back then.
	const bool events_whole = prov.events && !prov.loss_open;
	for (auto &[cookie, k] : prov.socks) {
		if (k.proto != proto || k.closed || k.last_ns >= t0 || in_dump.count(cookie) != 0)
			continue;
		if (k.missed++ == 0)
			k.missed_ns = t0;
		if (k.missed < 2)
			continue;
		const int64_t gone = events_whole ? k.missed_ns : k.last_ns;
		release_all(k, gone);
		k.closed = true;
		k.closed_by_dump = true;
		bury(cookie, gone);
	}
}

// One refresh: dump, merge. A failed dump keeps that table as it was.
// Runs on the provider's thread, or on the starter's before it exists.
int refresh(bool for_miss)
{
	const clock::time_point c0 = clock::now();
	tab::tai_offset_refresh();
	const int64_t t0 = tab::now_ns();
	std::vector<sock_entry> tcp, udp;
	std::vector<uint32_t> addrs;
	std::vector<addr6> addrs6;
	int etcp = dump_sockets(prov.diag_fd, IPPROTO_TCP, &tcp);
	int eudp = dump_sockets(prov.diag_fd, IPPROTO_UDP, &udp);
	int eaddr = dump_local_addrs(prov.route_fd, &addrs);
	if (eaddr == 0)
		eaddr = dump_local_addrs6(prov.route_fd, &addrs6);
	report(0, "tcp sockets", etcp);
	report(1, "udp sockets", eudp);
	report(2, "local addresses", eaddr);

	if (etcp == 0)
		merge_dump(0, tcp, t0);
	if (eudp == 0)
		merge_dump(1, udp, t0);
	if (etcp == 0 && eudp == 0) {
		prov.first_dump = false;
		// What was lost before the dump began is repaired by it.
		if (prov.loss_open) {
			tab::loss_end(t0);
			prov.loss_open = false;
		}
		// A socket closed before the dump began cannot be listed again.
		for (const auto &[t, cookie] : prov.tombstones) {
			if (t >= t0)
				break;
			auto it = prov.socks.find(cookie);
			if (it != prov.socks.end() && it->second.closed)
				prov.socks.erase(it);
		}
	}

	// Without the addresses every miss counts; with them, the sockets'
	// own addresses count too (a socket bound with IP_FREEBIND).
	addr_set *next = nullptr;
	addr6_set *next6 = nullptr;
	if (eaddr == 0) {
		for (const auto &[cookie, k] : prov.socks)
			for (const binding &b : k.held) {
				if (b.v == tab::V4)
					addrs.push_back(b.a4);
				else {
					addr6 a;
					std::memcpy(a.b, b.a6, 16);
					addrs6.push_back(a);
				}
			}
		next = new addr_set(addrs);
		next6 = new addr6_set(std::move(addrs6));
	}
	replace_set(local_addrs, next);
	replace_set(local_addrs6, next6);

	prov.last_dump = clock::now() - c0;
	std::lock_guard<std::mutex> g(prov.stats_mtx);
	prov.stats.refreshes++;
	if (for_miss)
		prov.stats.miss_refreshes++;
	prov.stats.tcp_sockets = etcp == 0 ? static_cast<long>(tcp.size()) : prov.stats.tcp_sockets;
	prov.stats.udp_sockets = eudp == 0 ? static_cast<long>(udp.size()) : prov.stats.udp_sockets;
	prov.stats.last_dump_us = std::chrono::duration_cast<std::chrono::microseconds>(prov.last_dump).count();
	return etcp != 0 ? etcp : eudp != 0 ? eudp : eaddr;
}

void provider_run()
{
	clock::time_point last = clock::now();
	clock::time_point last_batch = last - BATCH_GAP;
	bool repair = false;   // events were lost: dump as soon as dumps are allowed
	uint64_t asked = 0;
	while (!prov.stop.load(std::memory_order_acquire)) {
		clock::time_point now = clock::now();
		if (prov.events) {
			repair |= check_drops(now);
			if (now - last_batch >= BATCH_GAP && consume_events() > 0)
				last_batch = now;
		}
		prune(tab::now_ns());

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
				// batch has passed.
				if (now - last_batch >= BATCH_GAP)
					p[1].fd = kern::events::ring_fd();
				else
					until = std::min(until, last_batch + BATCH_GAP);
			}
			// Closed bindings age out even when nothing else happens.
			until = std::min(until, now + std::chrono::milliseconds(100));
			long long wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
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
		// The events before the dump are in the tables first: a socket
		// closed meanwhile is not brought back by it.
		if (prov.events)
			consume_events();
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
	prov.tombstones.clear();
	pcb_clear(&vnet_entry_tcbinfo);
	pcb_clear(&vnet_entry_udbinfo);
	prov.first_dump = true;
	prov.loss_open = false;
	tab::loss_clear();
	tab::tai_offset_refresh();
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
	replace_set(local_addrs, static_cast<addr_set *>(nullptr));
	replace_set(local_addrs6, static_cast<addr6_set *>(nullptr));
	pcb_clear(&vnet_entry_tcbinfo);
	pcb_clear(&vnet_entry_udbinfo);
	tab::loss_clear();
	prov.socks.clear();
	prov.tombstones.clear();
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
