// pcb.cc -- tables of local sockets and their lookup.
//
// A table is an immutable snapshot published through one pointer. Readers
// look it up inside the network epoch without a lock; a change builds a
// new snapshot, publishes it and frees the old one after a grace period.
// A background provider (for instance one fed by the host's socket list)
// replaces whole snapshots with pcb_replace.
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kern_private.h"

namespace {

struct pcb_rec {
	struct inpcb pcb;
	struct socket so;
	struct ucred cred;
};

struct pcb_snapshot {
	std::unordered_map<uint64_t, std::unique_ptr<pcb_rec>> by_addr;
};

inline uint64_t pcb_key(uint32_t laddr, uint16_t lport)
{
	return (static_cast<uint64_t>(laddr) << 16) | lport;
}

constexpr int NET_EPOCH = 1;

}  // namespace

struct inpcbinfo {
	const char *name;
	std::atomic<pcb_snapshot *> snap{nullptr};
	std::mutex mtx;             // orders writers
	std::vector<pcb_snapshot *> deferred;   // retired from inside the epoch
};

struct inpcbinfo vnet_entry_tcbinfo{"tcp"};
struct inpcbinfo vnet_entry_udbinfo{"udp"};

namespace {
struct ucred thread0_cred{0};
}
struct thread thread0{&thread0_cred};

struct inpcb *in_pcblookup_local(struct inpcbinfo *pcbinfo, uint32_t laddr, uint16_t lport,
    int, int lookupflags, struct ucred *)
{
	pcb_snapshot *s = pcbinfo->snap.load(std::memory_order_acquire);
	if (s == nullptr)
		return nullptr;
	auto it = s->by_addr.find(pcb_key(laddr, lport));
	if (it != s->by_addr.end())
		return &it->second->pcb;
	if ((lookupflags & INPLOOKUP_WILDCARD) && laddr != 0) {
		it = s->by_addr.find(pcb_key(0, lport));
		if (it != s->by_addr.end())
			return &it->second->pcb;
	}
	return nullptr;
}

namespace {

void pcb_add(pcb_snapshot *s, uint32_t laddr, uint16_t lport, uint32_t uid)
{
	auto r = std::make_unique<pcb_rec>();
	r->cred.cr_uid = uid;
	r->so.so_cred = &r->cred;
	r->pcb.inp_laddr = laddr;
	r->pcb.inp_lport = lport;
	r->pcb.inp_socket = &r->so;
	s->by_addr[pcb_key(laddr, lport)] = std::move(r);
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

pcb_snapshot *pcb_copy(inpcbinfo *t)
{
	auto *next = new pcb_snapshot;
	pcb_snapshot *cur = t->snap.load(std::memory_order_acquire);
	if (cur != nullptr)
		for (auto &[key, r] : cur->by_addr)
			pcb_add(next, r->pcb.inp_laddr, r->pcb.inp_lport, r->cred.cr_uid);
	return next;
}

std::mutex edit_mtx;   // one read-modify-publish at a time

}  // namespace

namespace kern {

void pcb_insert(inpcbinfo *table, uint32_t laddr, uint16_t lport, uint32_t uid)
{
	std::lock_guard<std::mutex> g(edit_mtx);
	pcb_snapshot *next = pcb_copy(table);
	pcb_add(next, laddr, lport, uid);
	pcb_publish(table, next);
}

void pcb_replace(inpcbinfo *table, const std::vector<pcb_entry> &entries)
{
	std::lock_guard<std::mutex> g(edit_mtx);
	auto *next = new pcb_snapshot;
	for (const pcb_entry &e : entries)
		pcb_add(next, e.laddr, e.lport, e.uid);
	pcb_publish(table, next);
}

void pcb_clear(inpcbinfo *table)
{
	std::lock_guard<std::mutex> g(edit_mtx);
	pcb_publish(table, nullptr);
}

}  // namespace kern
