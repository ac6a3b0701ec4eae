// pcb.cc -- tables of local sockets and their lookup.
//
// A table keeps every binding of an address and port with the time it
// began and, once closed, the time it ended, for a while after. A lookup
// that carries the packet's time (the capture's stamp, which the framework
// holds for the packet being delivered) takes the sockets that held the
// address and port at that time: one owner, that owner; two owners at
// once (a port shared with SO_REUSEADDR, or reused across different peers)
// or a time when events were lost, an answer with no socket, so that the
// flow's uid is -1 and never another user's. A lookup without a time
// takes the sockets that hold the pair now, else the last one to close.
//
// The provider (pcb_sockdiag.cc) is the one writer; readers walk the hash
// chains inside the network epoch without a lock, and a record unlinked
// is freed after a grace period. The kernel's socket events not yet
// applied are read from their ring by the lookup itself (pcb_events.h):
// the provider applies an event, then lets the ring reuse its room, so
// every event is in the table, in the ring, or both.
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <time.h>

#include <cstring>

#include "kern_private.h"
#include "pcb_events.h"
#include "pcb_sockdiag.h"
#include "pcb_table.h"

namespace kern::pcbtab {

// What a lookup compares comes first, in one cache line.
struct rec {
	std::atomic<rec *> next{nullptr};   // in its bucket
	std::atomic<int64_t> opened_ns;
	std::atomic<int64_t> closed_ns{NEVER};
	struct inpcb pcb;
	view v;
	bool linked = false;
	struct socket so;
	struct kern_ucred cred;
	uint64_t cookie;
	std::atomic<uint64_t> peer{0};      // peer_of() a connected socket's remote end
	rec *closed_next = nullptr;         // writer: the order closed records go in
};

// closed_ns of a binding that ended at a time not known.
constexpr int64_t UNTIMED = ALWAYS + 1;

}  // namespace kern::pcbtab

using kern::pcbtab::rec;
using kern::pcbtab::view;

namespace {

constexpr int NET_EPOCH = 1;
// Chains stay short up to a hundred thousand IPv4 sockets; IPv6 ones are
// fewer on most hosts.
constexpr uint32_t BUCKETS4 = 1u << 17, BUCKETS6 = 1u << 14;

inline uint32_t hash4(uint32_t laddr, uint16_t lport)
{
	uint64_t k = (static_cast<uint64_t>(laddr) << 16) | lport;
	return static_cast<uint32_t>((k * 0x9e3779b97f4a7c15ull) >> 40) & (BUCKETS4 - 1);
}

inline uint32_t hash6(const uint8_t *a, uint16_t lport)
{
	uint64_t x, y;
	std::memcpy(&x, a, 8);
	std::memcpy(&y, a + 8, 8);
	uint64_t k = (x * 0x9e3779b97f4a7c15ull) ^ (y + lport) * 0xc2b2ae3d27d4eb4full;
	return static_cast<uint32_t>(k >> 40) & (BUCKETS6 - 1);
}

// The addresses that bindings have been made on, and the ports bound on
// the any-address: a lookup for the far end of a flow stops at one probe
// of a small array that stays in cache. Filled by the writer and never
// emptied but by a clear; when full, every address counts.
struct addr_filter {
	static constexpr uint32_t SLOTS = 4096;   // 16 KB
	std::atomic<uint32_t> a4[SLOTS] = {};
	std::atomic<uint64_t> a6hash[SLOTS] = {};   // a hash of the IPv6 address, never 0
	std::atomic<uint64_t> any_ports[2][1024] = {};   // by view, a bit per port
	std::atomic<bool> full{false};
	uint32_t used4 = 0, used6 = 0;   // writer

	static uint32_t slot(uint64_t h) { return uint32_t((h * 0x9e3779b97f4a7c15ull) >> 52) & (SLOTS - 1); }
	static uint64_t key6(const uint8_t *a)
	{
		uint64_t x, y;
		std::memcpy(&x, a, 8);
		std::memcpy(&y, a + 8, 8);
		return ((x * 0xc2b2ae3d27d4eb4full) ^ y) | 1;
	}
	template <class T>
	bool probe(const std::atomic<T> *arr, T k) const
	{
		for (uint32_t i = slot(k), n = 0; n < SLOTS; i = (i + 1) & (SLOTS - 1), n++) {
			T x = arr[i].load(std::memory_order_acquire);
			if (x == k)
				return true;
			if (x == 0)
				return false;
		}
		return true;
	}
	template <class T>
	void add(std::atomic<T> *arr, T k, uint32_t *used)
	{
		if (*used >= SLOTS / 2) {
			full.store(true, std::memory_order_release);
			return;
		}
		uint32_t i = slot(k);
		for (T x; (x = arr[i].load(std::memory_order_relaxed)) != 0; i = (i + 1) & (SLOTS - 1))
			if (x == k)
				return;
		arr[i].store(k, std::memory_order_release);
		++*used;
	}
	bool maybe(view v, uint32_t a4_, const uint8_t *a6_) const
	{
		if (full.load(std::memory_order_relaxed))
			return true;
		return v == kern::pcbtab::V4 ? probe(a4, a4_) : probe(a6hash, key6(a6_));
	}
	bool any_maybe(view v, uint16_t lport) const
	{
		const uint64_t w = any_ports[v == kern::pcbtab::V6][lport >> 6].load(std::memory_order_acquire);
		return (w >> (lport & 63)) & 1;
	}
	void note(view v, uint32_t a4_, const uint8_t *a6_, uint16_t lport, bool any)
	{
		if (any) {
			std::atomic<uint64_t> &w = any_ports[v == kern::pcbtab::V6][lport >> 6];
			w.store(w.load(std::memory_order_relaxed) | (uint64_t(1) << (lport & 63)), std::memory_order_release);
		} else if (v == kern::pcbtab::V4) {
			add(a4, a4_, &used4);
		} else {
			add(a6hash, key6(a6_), &used6);
		}
	}
	void reset()
	{
		for (auto &x : a4)
			x.store(0, std::memory_order_relaxed);
		for (auto &x : a6hash)
			x.store(0, std::memory_order_relaxed);
		for (auto &vw : any_ports)
			for (auto &x : vw)
				x.store(0, std::memory_order_relaxed);
		used4 = used6 = 0;
		full.store(false, std::memory_order_release);
	}
};

inline void mapped(uint32_t a4, uint8_t out[16])
{
	std::memset(out, 0, 10);
	out[10] = out[11] = 0xff;
	std::memcpy(out + 12, &a4, 4);
}

}  // namespace

struct inpcbinfo {
	const char *name;
	uint8_t proto;
	std::unique_ptr<std::atomic<rec *>[]> b4, b6;   // the two views' buckets
	std::unique_ptr<addr_filter> filter;
	rec *closed_head = nullptr, *closed_tail = nullptr;   // writer only
	size_t n_open = 0, n_closed = 0;
	std::vector<rec *> retired;   // unlinked, freed after a grace period

	inpcbinfo(const char *n, uint8_t p)
	    : name(n), proto(p), b4(new std::atomic<rec *>[BUCKETS4]()), b6(new std::atomic<rec *>[BUCKETS6]()),
	      filter(new addr_filter)
	{
	}
	std::atomic<rec *> &bucket(view v, uint32_t a4, const uint8_t *a6, uint16_t lport)
	{
		return v == kern::pcbtab::V4 ? b4[hash4(a4, lport)] : b6[hash6(a6, lport)];
	}
};

struct inpcbinfo vnet_entry_tcbinfo{"tcp", 6};
struct inpcbinfo vnet_entry_udbinfo{"udp", 17};

namespace {
struct kern_ucred thread0_cred{0};
}
struct thread thread0{&thread0_cred};

namespace kern::pcbtab {

int64_t tai_offset_ns = 0;

namespace {

std::mutex writer_mtx;

// Periods of lost events: [start, end), end NEVER while open. A slot is
// emptied (end below start) before it is reused.
constexpr int LOSS_SLOTS = 8;
struct loss_slot {
	std::atomic<int64_t> start{0}, end{ALWAYS};
};
loss_slot losses[LOSS_SLOTS];
std::atomic<int> loss_next{0};
std::atomic<bool> loss_any{false};

bool in_loss(int64_t t)
{
	if (!loss_any.load(std::memory_order_acquire))
		return false;
	for (const loss_slot &s : losses) {
		const int64_t a = s.start.load(std::memory_order_acquire);
		const int64_t b = s.end.load(std::memory_order_acquire);
		if (a <= t && t < b)
			return true;
	}
	return false;
}

}  // namespace

std::mutex &writer_lock()
{
	return writer_mtx;
}

int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void tai_offset_refresh()
{
	struct timespec r, t;
	clock_gettime(CLOCK_REALTIME, &r);
	clock_gettime(CLOCK_TAI, &t);
	const int64_t d = (int64_t(t.tv_sec) - r.tv_sec) * 1000000000 + (t.tv_nsec - r.tv_nsec);
	// Whole seconds: the two clocks differ by the leap seconds alone.
	__atomic_store_n(&tai_offset_ns, (d + 500000000) / 1000000000 * 1000000000, __ATOMIC_RELAXED);
}

rec *open(inpcbinfo *t, view v, uint32_t a4, const uint8_t *a6, uint16_t lport, uint32_t uid,
    int64_t opened_ns, uint64_t cookie, uint64_t peer)
{
	rec *r = new (std::nothrow) rec;
	if (r == nullptr)
		return nullptr;
	r->cred.cr_uid = uid;
	r->so.so_cred = &r->cred;
	r->pcb.inp_socket = &r->so;
	r->pcb.inp_lport = lport;
	if (v == V4) {
		r->pcb.inp_laddr = a4;
		mapped(a4, r->pcb.in6p_laddr);
	} else {
		std::memcpy(r->pcb.in6p_laddr, a6, 16);
		r->pcb.inp_laddr = 0;
		if (a6[10] == 0xff && a6[11] == 0xff)
			std::memcpy(&r->pcb.inp_laddr, a6 + 12, 4);
	}
	r->opened_ns.store(opened_ns, std::memory_order_relaxed);
	r->cookie = cookie;
	r->peer.store(peer, std::memory_order_relaxed);
	r->v = v;
	r->linked = true;
	static const uint8_t any6[16] = {};
	t->filter->note(v, a4, a6, lport, v == V4 ? a4 == 0 : std::memcmp(a6, any6, 16) == 0);
	std::atomic<rec *> &b = t->bucket(v, a4, a6, lport);
	r->next.store(b.load(std::memory_order_relaxed), std::memory_order_relaxed);
	b.store(r, std::memory_order_release);
	t->n_open++;
	return r;
}

void set_opened(rec *r, int64_t opened_ns)
{
	if (r != nullptr && opened_ns < r->opened_ns.load(std::memory_order_relaxed))
		r->opened_ns.store(opened_ns, std::memory_order_relaxed);
}

void set_peer(rec *r, uint64_t peer)
{
	if (r != nullptr)
		r->peer.store(peer, std::memory_order_relaxed);
}

namespace {

void closed_append(inpcbinfo *t, rec *r)
{
	r->closed_next = nullptr;
	if (t->closed_tail != nullptr)
		t->closed_tail->closed_next = r;
	else
		t->closed_head = r;
	t->closed_tail = r;
	t->n_open--;
	t->n_closed++;
}

void unlink(inpcbinfo *t, rec *r)
{
	std::atomic<rec *> &b = t->bucket(r->v, r->pcb.inp_laddr, r->pcb.in6p_laddr, r->pcb.inp_lport);
	std::atomic<rec *> *at = &b;
	for (rec *x = at->load(std::memory_order_relaxed); x != nullptr; x = at->load(std::memory_order_relaxed)) {
		if (x == r) {
			at->store(r->next.load(std::memory_order_relaxed), std::memory_order_release);
			break;
		}
		at = &x->next;
	}
	r->linked = false;
	t->retired.push_back(r);
}

void free_retired(inpcbinfo *t)
{
	if (t->retired.empty() || kern::detail::epoch_inside(NET_EPOCH))
		return;
	kern::detail::epoch_synchronize(NET_EPOCH);
	for (rec *r : t->retired)
		delete r;
	t->retired.clear();
}

}  // namespace

void close(inpcbinfo *t, rec *r, int64_t closed_ns)
{
	if (r == nullptr || r->closed_ns.load(std::memory_order_relaxed) != NEVER)
		return;
	r->closed_ns.store(std::max(closed_ns, r->opened_ns.load(std::memory_order_relaxed)), std::memory_order_release);
	closed_append(t, r);
}

void close_untimed(inpcbinfo *t, rec *r)
{
	if (r == nullptr || r->closed_ns.load(std::memory_order_relaxed) != NEVER)
		return;
	r->closed_ns.store(UNTIMED, std::memory_order_release);
	closed_append(t, r);
}

void prune(inpcbinfo *t, int64_t before_ns, size_t max_closed)
{
	while (t->closed_head != nullptr) {
		rec *r = t->closed_head;
		const int64_t closed = r->closed_ns.load(std::memory_order_relaxed);
		const bool old = closed != UNTIMED && closed < before_ns;
		if (!old && t->n_closed <= max_closed)
			break;
		t->closed_head = r->closed_next;
		if (t->closed_head == nullptr)
			t->closed_tail = nullptr;
		t->n_closed--;
		unlink(t, r);
	}
	free_retired(t);
}

void clear(inpcbinfo *t)
{
	for (auto *bs : {&t->b4, &t->b6})
		for (uint32_t i = 0; i < (bs == &t->b4 ? BUCKETS4 : BUCKETS6); i++) {
			rec *r = (*bs)[i].exchange(nullptr, std::memory_order_acq_rel);
			while (r != nullptr) {
				rec *n = r->next.load(std::memory_order_relaxed);
				r->linked = false;
				t->retired.push_back(r);
				r = n;
			}
		}
	t->closed_head = t->closed_tail = nullptr;
	t->n_open = t->n_closed = 0;
	t->filter->reset();
	free_retired(t);
}

counts count(inpcbinfo *t)
{
	counts c{t->n_open, t->n_closed, 0};
	c.bytes = (c.open + c.closed) * sizeof(rec) + (BUCKETS4 + BUCKETS6) * sizeof(std::atomic<rec *>) +
	    sizeof(addr_filter);
	return c;
}

void loss_begin(int64_t start_ns)
{
	loss_slot &s = losses[loss_next.fetch_add(1) % LOSS_SLOTS];
	s.end.store(ALWAYS, std::memory_order_release);
	s.start.store(start_ns, std::memory_order_release);
	s.end.store(NEVER, std::memory_order_release);
	loss_any.store(true, std::memory_order_release);
}

void loss_end(int64_t end_ns)
{
	for (loss_slot &s : losses)
		if (s.end.load(std::memory_order_acquire) == NEVER)
			s.end.store(std::max(end_ns, s.start.load(std::memory_order_relaxed)), std::memory_order_release);
}

void loss_clear()
{
	for (loss_slot &s : losses)
		s.end.store(ALWAYS, std::memory_order_release);
	loss_any.store(false, std::memory_order_release);
}

}  // namespace kern::pcbtab

namespace kern::detail {
thread_local int64_t pcb_packet_time_ns = 0;
thread_local pcb_flow pcb_packet_flow = {};
}

int64_t kern::pcbtab::packet_time()
{
	return kern::detail::pcb_packet_time_ns;
}

// ---- lookups -------------------------------------------------------------------

namespace {

using namespace kern::pcbtab;

// Events apply after the capture stamps their socket's first packets by
// at most this much: a UDP send seen only after the datagram, a TCP
// connection accepted at the handshake's last packet.
constexpr int64_t LATE_EVENT_NS = 20000000;

int64_t event_open_time(const owner_event &e)
{
	const int64_t t = int64_t(e.time_ns) - __atomic_load_n(&tai_offset_ns, __ATOMIC_RELAXED);
	if (e.source == OWNER_SRC_SENT || (e.source == OWNER_SRC_STATE && e.connected))
		return t - LATE_EVENT_NS;
	return t;
}

// The sockets that held one address and port at the packet's time.
struct holders {
	static constexpr int MAX = 8;
	struct one {
		uint64_t cookie;
		uint32_t uid;
		int64_t opened, closed;
		uint64_t peer;
		const rec *r;   // from the table, or nullptr from the ring
	} h[MAX];
	int n = 0;
	bool overflow = false;

	one *find(uint64_t cookie)
	{
		for (int i = 0; i < n; i++)
			if (h[i].cookie == cookie)
				return &h[i];
		return nullptr;
	}
	one *add(uint64_t cookie)
	{
		if (n == MAX) {
			overflow = true;
			return nullptr;
		}
		h[n] = one{};
		h[n].cookie = cookie;
		return &h[n++];
	}
	void add_rec(const rec *r, int64_t closed)
	{
		if (one *x = add(r->cookie ? r->cookie : uint64_t(uintptr_t(r)))) {
			x->uid = r->cred.cr_uid;
			x->opened = r->opened_ns.load(std::memory_order_relaxed);
			x->closed = closed;
			x->peer = r->peer.load(std::memory_order_relaxed);
			x->r = r;
		}
	}
};

bool held_at(int64_t when, int64_t opened, int64_t closed)
{
	return when != 0 ? closed != UNTIMED && opened <= when && when < closed : closed == NEVER;
}

// The packet's far end as seen from a4:lport (peer_of), or 0 when the
// packet does not say.
uint64_t packet_peer(uint8_t proto, view v, uint32_t a4, uint16_t lport)
{
	const kern::detail::pcb_flow &f = kern::detail::pcb_packet_flow;
	if (v != V4 || f.proto != proto)
		return 0;
	if (f.dst == a4 && f.dport == lport)
		return peer_of(f.src, f.sport);
	if (f.src == a4 && f.sport == lport)
		return peer_of(f.dst, f.dport);
	return 0;
}

// Of the holders at the packet's time, the one whose owner is the
// packet's: all of one owner; else those connected to the packet's peer,
// else those with no peer, if they are of one owner. nullptr: no owner
// can be told.
const holders::one *owner_of(const holders &hs, int64_t when, uint64_t peer)
{
	for (int pass = 0; pass < 3; pass++) {
		if (pass > 0 && peer == 0)
			break;
		const holders::one *first = nullptr;
		bool differ = false;
		for (int i = 0; i < hs.n; i++) {
			const holders::one &x = hs.h[i];
			if (!held_at(when, x.opened, x.closed))
				continue;
			if ((pass == 1 && x.peer != peer) || (pass == 2 && x.peer != 0))
				continue;
			if (first == nullptr)
				first = &x;
			else if (x.uid != first->uid)
				differ = true;
		}
		if (first != nullptr && !differ)
			return first;
		if (pass == 0 && first == nullptr)
			return nullptr;
	}
	return nullptr;
}

// What a lookup hands back that the table does not hold: a socket known
// from the ring, or an address held by more than one owner (no socket).
// The caller reads it before leaving the epoch.
thread_local kern::pcbtab::rec answer_slot[2];
thread_local unsigned answer_next;

struct inpcb *answer_copy(view v, uint32_t a4, const uint8_t *a6, uint16_t lport, const uint32_t *uid)
{
	rec *r = &answer_slot[answer_next++ & 1];
	r->pcb.inp_lport = lport;
	if (v == V4) {
		r->pcb.inp_laddr = a4;
		mapped(a4, r->pcb.in6p_laddr);
	} else {
		std::memcpy(r->pcb.in6p_laddr, a6, 16);
		r->pcb.inp_laddr = 0;
	}
	if (uid == nullptr) {
		r->pcb.inp_socket = nullptr;
	} else {
		r->cred.cr_uid = *uid;
		r->so.so_cred = &r->cred;
		r->pcb.inp_socket = &r->so;
	}
	return &r->pcb;
}

bool event_on(const owner_event &e, uint8_t proto, view v, uint32_t a4, const uint8_t *a6, uint16_t lport)
{
	if (e.proto != proto || e.lport != lport)
		return false;
	if (v == V4)
		return (e.takes & OWNER_TAKES_V4) && e.laddr == a4;
	return (e.takes & OWNER_TAKES_V6) && std::memcmp(e.laddr6, a6, 16) == 0;
}

// The answer for one exact address and port: 1 found (*out, perhaps with
// no socket when the owner cannot be told), 0 none held it.
int lookup_pair(inpcbinfo *t, view v, uint32_t a4, const uint8_t *a6, uint16_t lport, int64_t when,
    bool look_in_ring, struct inpcb **out)
{
	const bool timed = when != 0;
	std::atomic<rec *> &b = t->bucket(v, a4, a6, lport);
	auto same_pair = [&](const rec *r) {
		return r->pcb.inp_lport == lport && r->v == v &&
		    (v == V4 ? r->pcb.inp_laddr == a4 : std::memcmp(r->pcb.in6p_laddr, a6, 16) == 0);
	};
	holders hs;
	const rec *lingering = nullptr;   // without a time: the last to close
	if (!look_in_ring) {
		// The table alone: the first holder, and whether another owner
		// held the pair too.
		const rec *first = nullptr;
		bool differ = false;
		for (const rec *r = b.load(std::memory_order_acquire); r != nullptr; r = r->next.load(std::memory_order_acquire)) {
			if (!same_pair(r))
				continue;
			const int64_t closed = r->closed_ns.load(std::memory_order_acquire);
			if (!held_at(when, r->opened_ns.load(std::memory_order_relaxed), closed)) {
				if (!timed && lingering == nullptr)   // the newest comes first in its chain
					lingering = r;
				continue;
			}
			if (first == nullptr)
				first = r;
			else if (r->cred.cr_uid != first->cred.cr_uid)
				differ = true;
		}
		if (timed && first != nullptr && in_loss(when)) {
			*out = answer_copy(v, a4, a6, lport, nullptr);
			return 1;
		}
		if (!differ) {
			if (first == nullptr)
				first = lingering;
			if (first == nullptr)
				return 0;
			*out = const_cast<struct inpcb *>(&first->pcb);
			return 1;
		}
		// Owners differ: the packet's peer may tell them apart.
		for (const rec *r = b.load(std::memory_order_acquire); r != nullptr; r = r->next.load(std::memory_order_acquire))
			if (same_pair(r))
				hs.add_rec(r, r->closed_ns.load(std::memory_order_acquire));
		const holders::one *o = hs.overflow ? nullptr : owner_of(hs, when, packet_peer(t->proto, v, a4, lport));
		*out = o != nullptr ? const_cast<struct inpcb *>(&o->r->pcb) : answer_copy(v, a4, a6, lport, nullptr);
		return 1;
	}

	// The ring's position is read before the table: what the consumer took
	// before it is in the table by the time the table is read.
	for (const rec *r = b.load(std::memory_order_acquire); r != nullptr; r = r->next.load(std::memory_order_acquire)) {
		if (!same_pair(r))
			continue;
		const int64_t closed = r->closed_ns.load(std::memory_order_acquire);
		if (!held_at(when, r->opened_ns.load(std::memory_order_relaxed), closed)) {
			if (!timed && lingering == nullptr && closed != NEVER)
				lingering = r;
			continue;
		}
		hs.add_rec(r, closed);
		if (hs.overflow)
			break;
	}
	const int64_t tai = __atomic_load_n(&tai_offset_ns, __ATOMIC_RELAXED);
	const uint64_t until = timed ? uint64_t(when + tai) : UINT64_MAX;
	const bool whole = kern::events::pending_scan(until, [&](const owner_event &e) {
		if (e.kind == OWNER_CLOSE) {
			// A close gives up every address of the socket's port.
			if (e.proto != t->proto || e.lport != lport)
				return;
			if (holders::one *h = hs.find(e.cookie))
				h->closed = int64_t(e.time_ns) - tai;
			return;
		}
		if (e.kind != OWNER_OPEN || !event_on(e, t->proto, v, a4, a6, lport))
			return;
		holders::one *h = hs.find(e.cookie);
		if (h == nullptr) {
			h = hs.add(e.cookie);
			if (h == nullptr)
				return;
			h->opened = event_open_time(e);
			h->closed = NEVER;
		} else if (int64_t t = int64_t(e.time_ns) - tai; event_open_time(e) == t) {
			// A socket the lists found first: an event of its own time
			// knows since when.
			h->opened = std::min(h->opened, t);
		}
		h->uid = e.uid;
		if (v == V4 && e.connected)
			h->peer = peer_of(e.raddr, e.rport);
	});
	bool any = false;
	const holders::one *ring_lingering = nullptr;
	for (int i = 0; i < hs.n; i++) {
		any |= held_at(when, hs.h[i].opened, hs.h[i].closed);
		if (!timed && hs.h[i].closed != NEVER && ring_lingering == nullptr)
			ring_lingering = &hs.h[i];
	}
	if (!any && whole && !hs.overflow) {
		// Without a time, the last socket to close lingers with its owner.
		if (ring_lingering != nullptr) {
			*out = answer_copy(v, a4, a6, lport, &ring_lingering->uid);
			return 1;
		}
		if (lingering != nullptr) {
			*out = const_cast<struct inpcb *>(&lingering->pcb);
			return 1;
		}
		return 0;
	}
	const holders::one *o = nullptr;
	if (whole && !hs.overflow && !(timed && in_loss(when)))
		o = owner_of(hs, when, packet_peer(t->proto, v, a4, lport));
	if (o == nullptr)
		*out = answer_copy(v, a4, a6, lport, nullptr);
	else
		*out = o->r != nullptr ? const_cast<struct inpcb *>(&o->r->pcb) : answer_copy(v, a4, a6, lport, &o->uid);
	return 1;
}

struct inpcb *lookup(inpcbinfo *t, view v, uint32_t a4, const uint8_t *a6, uint16_t lport, int lookupflags,
    bool ring, bool local)
{
	const int64_t when = kern::detail::pcb_packet_time_ns;
	struct inpcb *inp = nullptr;
	static const uint8_t any6[16] = {};
	const bool is_any = v == V4 ? a4 == 0 : std::memcmp(a6, any6, 16) == 0;
	// Without events to read, an address or port no binding was ever made
	// on has nothing to find.
	if ((ring || (is_any ? t->filter->any_maybe(v, lport) : t->filter->maybe(v, a4, a6))) &&
	    lookup_pair(t, v, a4, a6, lport, when, ring, &inp))
		return inp;
	if (!is_any && (lookupflags & INPLOOKUP_WILDCARD) && (ring || t->filter->any_maybe(v, lport)) &&
	    lookup_pair(t, v, 0, any6, lport, when, ring, &inp))
		return inp;
	// Nothing on a local address: perhaps a socket newer than both.
	if (local && !is_any)
		kern::sockdiag::note_miss();
	return nullptr;
}

}  // namespace

// The far end of a flow is not local: it has no sockets here.
struct inpcb *in_pcblookup_local(struct inpcbinfo *pcbinfo, uint32_t laddr, uint16_t lport,
    int, int lookupflags, struct kern_ucred *)
{
	// Only a local address has sockets whose events may wait unread.
	const bool local = laddr == 0 || kern::sockdiag::addr_is_local(laddr);
	const bool ring = local && kern::events::readers_may_look();
	return lookup(pcbinfo, V4, laddr, nullptr, lport, lookupflags, ring, local);
}

struct inpcb *in6_pcblookup_local(struct inpcbinfo *pcbinfo, const uint8_t *laddr, uint16_t lport, int,
    int lookupflags, struct kern_ucred *)
{
	// A v4-mapped address is the IPv4 socket's.
	static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
	if (std::memcmp(laddr, prefix, 12) == 0) {
		uint32_t a4;
		std::memcpy(&a4, laddr + 12, 4);
		return in_pcblookup_local(pcbinfo, a4, lport, -1, lookupflags, nullptr);
	}
	const bool local = kern::sockdiag::addr6_is_local(laddr);
	const bool ring = local && kern::events::readers_may_look();
	return lookup(pcbinfo, V6, 0, laddr, lport, lookupflags, ring, local);
}

// ---- tables without times (tests, and callers outside the provider) ------------

namespace kern {

namespace {

// Ends, without a time, whatever holds the pair, and adds the entry.
void put_untimed(inpcbinfo *t, const pcb_entry &e)
{
	uint8_t a6[16];
	const view v = e.v6 ? V6 : V4;
	if (e.v6)
		std::memcpy(a6, e.laddr6, 16);
	else
		mapped(e.laddr, a6);
	std::vector<rec *> gone;
	std::atomic<rec *> &b = t->bucket(v, e.laddr, a6, e.lport);
	for (rec *r = b.load(std::memory_order_relaxed); r != nullptr; r = r->next.load(std::memory_order_relaxed))
		if (r->v == v && r->pcb.inp_lport == e.lport &&
		    (v == V4 ? r->pcb.inp_laddr == e.laddr : std::memcmp(r->pcb.in6p_laddr, a6, 16) == 0))
			gone.push_back(r);
	for (rec *r : gone) {
		if (r->closed_ns.load(std::memory_order_relaxed) == NEVER)
			t->n_open--;
		else
			t->n_closed--;
		// Out of the closed order too: rebuild it without the record.
		rec **at = &t->closed_head;
		t->closed_tail = nullptr;
		for (rec *x = *at; x != nullptr; x = *at) {
			if (x == r) {
				*at = x->closed_next;
				continue;
			}
			t->closed_tail = x;
			at = &x->closed_next;
		}
		unlink(t, r);
	}
	rec *r = pcbtab::open(t, v, e.laddr, a6, e.lport, e.uid, ALWAYS, 0);
	if (r != nullptr && e.closed)
		close_untimed(t, r);
}

}  // namespace

void pcb_insert(inpcbinfo *table, uint32_t laddr, uint16_t lport, uint32_t uid)
{
	std::lock_guard<std::mutex> g(writer_lock());
	put_untimed(table, pcb_entry{laddr, lport, uid});
	free_retired(table);
}

void pcb_replace(inpcbinfo *table, const std::vector<pcb_entry> &entries)
{
	std::lock_guard<std::mutex> g(writer_lock());
	pcbtab::clear(table);
	for (const pcb_entry &e : entries)
		put_untimed(table, e);
	free_retired(table);
}

void pcb_clear(inpcbinfo *table)
{
	std::lock_guard<std::mutex> g(writer_lock());
	pcbtab::clear(table);
}

}  // namespace kern
