// pcb.cc -- tables of local sockets and their lookup.
//
// A table is an immutable snapshot published through one pointer. Readers
// look it up inside the network epoch without a lock; a change builds a
// new snapshot, publishes it and frees the old one after a grace period.
// The host's provider (pcb_sockdiag.cc) replaces whole snapshots with
// pcb_replace.
//
// The provider may also read the kernel's socket events (pcb_events.h).
// An event is written before the socket's first packet leaves, but the
// provider publishes it some time later; a lookup that misses on a local
// address, or finds only a closed socket lingering, reads the events not
// yet published and takes the newest for the address and port. That read
// is lock-free and writes nothing.
//
// Half the lookups of the owner test are for the far end of a flow, so a
// snapshot answers those from small arrays that stay in cache: the set of
// addresses that sockets are bound to, and the sockets on the any-address
// (a few listeners). Only a lookup for an address in use probes the big
// array of bound sockets.
#include <memory>
#include <mutex>
#include <vector>

#include "kern_private.h"
#include "pcb_events.h"
#include "pcb_sockdiag.h"

namespace {

// One local socket; the pointers point into the record itself. A free
// slot has no socket. A closed socket lingers with its owner for a while.
struct pcb_rec {
	struct inpcb pcb;
	struct socket so;
	struct kern_ucred cred;
	bool closed;
};

inline uint32_t pcb_hash(uint32_t laddr, uint16_t lport)
{
	uint64_t k = (static_cast<uint64_t>(laddr) << 16) | lport;
	return static_cast<uint32_t>((k * 0x9e3779b97f4a7c15ull) >> 32);
}

// Open addressing, at most half full, linear probes.
struct pcb_array {
	uint32_t mask = 0;
	std::unique_ptr<pcb_rec[]> slots;

	void init(size_t entries)
	{
		size_t n = 8;
		while (n < entries * 2)
			n *= 2;
		mask = static_cast<uint32_t>(n - 1);
		slots = std::make_unique<pcb_rec[]>(n);
	}
	const pcb_rec *find(uint32_t laddr, uint16_t lport) const
	{
		for (uint32_t i = pcb_hash(laddr, lport) & mask;; i = (i + 1) & mask) {
			const pcb_rec *r = &slots[i];
			if (r->pcb.inp_socket == nullptr)
				return nullptr;
			if (r->pcb.inp_laddr == laddr && r->pcb.inp_lport == lport)
				return r;
		}
	}
	// The slot for the pair: its record, or the free slot to fill.
	pcb_rec *place(uint32_t laddr, uint16_t lport)
	{
		uint32_t i = pcb_hash(laddr, lport) & mask;
		while (slots[i].pcb.inp_socket != nullptr &&
		    (slots[i].pcb.inp_laddr != laddr || slots[i].pcb.inp_lport != lport))
			i = (i + 1) & mask;
		return &slots[i];
	}
};

struct pcb_snapshot {
	pcb_array bound;   // sockets on an address of their own
	pcb_array any;     // sockets on the any-address
	uint32_t addr_mask = 0;
	std::unique_ptr<uint32_t[]> addrs;   // the addresses of `bound`; 0 is free

	bool addr_in_use(uint32_t laddr) const
	{
		for (uint32_t i = pcb_hash(laddr, 0) & addr_mask;; i = (i + 1) & addr_mask) {
			if (addrs[i] == laddr)
				return true;
			if (addrs[i] == 0)
				return false;
		}
	}
};

constexpr int NET_EPOCH = 1;

}  // namespace

struct inpcbinfo {
	const char *name;
	uint8_t proto;
	std::atomic<pcb_snapshot *> snap{nullptr};
	std::mutex mtx;             // orders writers
	std::vector<pcb_snapshot *> deferred;   // retired from inside the epoch
};

struct inpcbinfo vnet_entry_tcbinfo{"tcp", 6};
struct inpcbinfo vnet_entry_udbinfo{"udp", 17};

namespace {
struct kern_ucred thread0_cred{0};
}
struct thread thread0{&thread0_cred};

namespace {

const pcb_rec *find_exact(const pcb_snapshot *s, uint32_t laddr, uint16_t lport)
{
	if (s == nullptr)
		return nullptr;
	if (laddr == 0)
		return s->any.find(0, lport);
	return s->addr_in_use(laddr) ? s->bound.find(laddr, lport) : nullptr;
}

// Where a lookup's answer from an unpublished event lives until the
// thread's next lookup: the caller reads it before leaving the epoch.
thread_local pcb_rec event_answer[2];
thread_local unsigned event_answer_next;

struct inpcb *answer_from(const owner_event &e)
{
	pcb_rec *r = &event_answer[event_answer_next++ & 1];
	r->cred.cr_uid = e.uid;
	r->so.so_cred = &r->cred;
	r->pcb.inp_laddr = e.laddr;
	r->pcb.inp_lport = e.lport;
	r->pcb.inp_socket = &r->so;
	r->closed = e.kind == OWNER_CLOSE;
	return &r->pcb;
}

}  // namespace

// A live socket in the table answers at once. Otherwise the events not
// yet published may know a newer socket: on the pair first, then (with
// the wildcard) on the any-address; a closed socket in the table lingers
// only where they know none.
struct inpcb *in_pcblookup_local(struct inpcbinfo *pcbinfo, uint32_t laddr, uint16_t lport,
    int, int lookupflags, struct kern_ucred *)
{
	const pcb_snapshot *s = pcbinfo->snap.load(std::memory_order_acquire);
	const pcb_rec *r = find_exact(s, laddr, lport);
	if (r != nullptr && !r->closed)
		return const_cast<struct inpcb *>(&r->pcb);
	const bool local = kern::sockdiag::addr_is_local(laddr);
	const bool wildcard = laddr != 0 && (lookupflags & INPLOOKUP_WILDCARD);
	kern::events::pending_answer ev;
	if (local && kern::events::readers_may_look()) {
		kern::events::pending(pcbinfo->proto, laddr, lport, wildcard, &ev);
		if (ev.exact > 0)
			return answer_from(ev.exact_event);
		// What the provider consumed meanwhile is in a newer snapshot.
		const pcb_snapshot *now = pcbinfo->snap.load(std::memory_order_acquire);
		if (now != s) {
			s = now;
			r = find_exact(s, laddr, lport);
			if (r != nullptr && !r->closed)
				return const_cast<struct inpcb *>(&r->pcb);
		}
	}
	if (r != nullptr)
		return const_cast<struct inpcb *>(&r->pcb);
	if (wildcard) {
		r = find_exact(s, 0, lport);
		if (r != nullptr && !r->closed)
			return const_cast<struct inpcb *>(&r->pcb);
		if (ev.any > 0)
			return answer_from(ev.any_event);
		if (r != nullptr)
			return const_cast<struct inpcb *>(&r->pcb);
	}
	// Nothing on a local address: perhaps a socket newer than both.
	if (local)
		kern::sockdiag::note_miss();
	return nullptr;
}

namespace {

// Builds a snapshot of the entries; a later entry for the same address
// and port replaces an earlier one.
pcb_snapshot *pcb_build(const std::vector<kern::pcb_entry> &entries)
{
	auto *s = new pcb_snapshot;
	size_t nany = 0;
	for (const kern::pcb_entry &e : entries)
		nany += e.laddr == 0;
	s->bound.init(entries.size() - nany);
	s->any.init(nany);
	std::vector<uint32_t> used;
	for (const kern::pcb_entry &e : entries) {
		pcb_rec *r = (e.laddr == 0 ? s->any : s->bound).place(e.laddr, e.lport);
		if (e.laddr != 0 && r->pcb.inp_socket == nullptr && (used.empty() || used.back() != e.laddr))
			used.push_back(e.laddr);
		r->cred.cr_uid = e.uid;
		r->so.so_cred = &r->cred;
		r->closed = e.closed;
		r->pcb.inp_laddr = e.laddr;
		r->pcb.inp_lport = e.lport;
		r->pcb.inp_socket = &r->so;
	}
	size_t n = 8;
	while (n < used.size() * 2)
		n *= 2;
	s->addr_mask = static_cast<uint32_t>(n - 1);
	s->addrs = std::make_unique<uint32_t[]>(n);
	for (uint32_t a : used) {
		uint32_t i = pcb_hash(a, 0) & s->addr_mask;
		while (s->addrs[i] != 0 && s->addrs[i] != a)
			i = (i + 1) & s->addr_mask;
		s->addrs[i] = a;
	}
	return s;
}

// Publishes `next` (under the table's mutex) and frees the old snapshot
// once no reader can still see it.
void pcb_publish(inpcbinfo *t, pcb_snapshot *next)
{
	std::vector<pcb_snapshot *> old;
	{
		std::lock_guard<std::mutex> g(t->mtx);
		old.push_back(t->snap.exchange(next, std::memory_order_acq_rel));
		if (kern::detail::epoch_inside(NET_EPOCH))
			return void(t->deferred.insert(t->deferred.end(), old.begin(), old.end()));
		old.insert(old.end(), t->deferred.begin(), t->deferred.end());
		t->deferred.clear();
	}
	kern::detail::epoch_synchronize(NET_EPOCH);
	for (pcb_snapshot *s : old)
		delete s;
}

std::vector<kern::pcb_entry> pcb_entries(inpcbinfo *t)
{
	std::vector<kern::pcb_entry> entries;
	const pcb_snapshot *cur = t->snap.load(std::memory_order_acquire);
	if (cur == nullptr)
		return entries;
	for (const pcb_array *a : {&cur->bound, &cur->any})
		for (uint32_t i = 0; i <= a->mask; i++) {
			const pcb_rec &r = a->slots[i];
			if (r.pcb.inp_socket != nullptr)
				entries.push_back(kern::pcb_entry{r.pcb.inp_laddr, r.pcb.inp_lport, r.cred.cr_uid, r.closed});
		}
	return entries;
}

std::mutex edit_mtx;   // one read-modify-publish at a time

}  // namespace

namespace kern {

void pcb_insert(inpcbinfo *table, uint32_t laddr, uint16_t lport, uint32_t uid)
{
	std::lock_guard<std::mutex> g(edit_mtx);
	std::vector<pcb_entry> entries = pcb_entries(table);
	entries.push_back(pcb_entry{laddr, lport, uid});
	pcb_publish(table, pcb_build(entries));
}

void pcb_replace(inpcbinfo *table, const std::vector<pcb_entry> &entries)
{
	std::lock_guard<std::mutex> g(edit_mtx);
	pcb_publish(table, pcb_build(entries));
}

void pcb_clear(inpcbinfo *table)
{
	std::lock_guard<std::mutex> g(edit_mtx);
	pcb_publish(table, nullptr);
}

}  // namespace kern

// IPv6 sockets are not listed yet: no IPv6 flow has an owner.
struct inpcb *in6_pcblookup_local(struct inpcbinfo *, const uint8_t *, uint16_t, int, int,
    struct kern_ucred *)
{
	return nullptr;
}

