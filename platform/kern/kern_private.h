// kern_private.h -- what the parts of the kernel library share inside.
//
// Every thread that touches the kernel gets one slot of the slot table.
// The slot holds what other threads must be able to see without the owner
// writing any shared line: the read-mostly locks it holds, the nodes it
// is delivering packets into, and its epoch sequence numbers. Writers and
// grace periods scan the table; readers only write their own slot.
#ifndef TALLIX_PLATFORM_KERN_KERN_PRIVATE_H
#define TALLIX_PLATFORM_KERN_KERN_PRIVATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kern.h"

namespace kern::detail {

constexpr int MAX_THREADS = MAXCPU;  // a thread slot is a CPU
constexpr int RM_DEPTH = 8;      // read-mostly locks one thread holds at once
constexpr int GATE_DEPTH = 16;   // nodes one packet passes through at once
constexpr int MAX_EPOCHS = 4;
constexpr int CACHE_MAX = 128;   // free mbufs / items kept per thread

struct cached_obj {
	cached_obj *next;
};

// Adds one to a counter of a thread's own, which only that thread writes
// (others sum it): a plain load and store is enough.
inline void own_count(std::atomic<long> &c)
{
	c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

struct alignas(64) thread_slot {
	// Scanned by rmlock writers.
	std::atomic<rmlock *> rm_held[RM_DEPTH];
	// Scanned by node-gate writers.
	alignas(64) std::atomic<ng_node *> gate_held[GATE_DEPTH];
	// Scanned by grace periods: odd while inside that epoch.
	alignas(64) std::atomic<uint64_t> epoch_seq[MAX_EPOCHS];

	// Written by the owner only; read by the counters' summing.
	alignas(64) std::atomic<long> items_alloc{0}, items_freed{0};
	std::atomic<long> mbufs_alloc{0}, mbufs_freed{0};

	// Owner only.
	alignas(64) int rm_depth = 0;
	int gate_depth = 0;
	int epoch_nest[MAX_EPOCHS] = {};
	int in_call = 0;           // nesting of framework entry points
	int writer_depth = 0;      // node writer gates held
	cached_obj *mbuf_cache = nullptr;
	int mbuf_cached = 0;
	cached_obj *ext_cache = nullptr;   // mbufs of external storage
	int ext_cached = 0;
	cached_obj *item_cache = nullptr;
	int item_cached = 0;
	void *pending = nullptr;   // deferred work (a list of items), see node_gate.cc
	void *pending_tail = nullptr;
	std::atomic<bool> in_use{false};
};

extern thread_slot slots[MAX_THREADS];
extern std::atomic<int> slots_hwm;   // slots [0, hwm) may be in use

thread_slot *slot_register();
// Makes the per-CPU counters' region of slot i, unless it has one (a region
// is kept for the life of the process); false when it cannot be made. The
// slot table calls it, under its lock, before it hands a slot out.
bool counter_region_make(int slot);
// initial-exec: the library is linked into executables, and the slot is
// read on every packet.
extern thread_local thread_slot *tls_slot __attribute__((tls_model("initial-exec")));

inline thread_slot *self()
{
	thread_slot *s = tls_slot;
	if (__builtin_expect(s == nullptr, 0))
		s = slot_register();
	return s;
}

// Readers publish their slot entries with a plain store; a writer that
// must see them first forces a barrier on every thread of the process
// (membarrier), so the per-packet side needs no fence instruction. Where
// the system lacks membarrier, readers use a sequentially consistent store.
extern const bool asym_fences;
void heavy_barrier();

template <class T>
inline void publish(std::atomic<T> &a, T v)
{
	if (__builtin_expect(asym_fences, 1)) {
		a.store(v, std::memory_order_relaxed);
		std::atomic_signal_fence(std::memory_order_seq_cst);
	} else {
		a.store(v, std::memory_order_seq_cst);
	}
}

// Counters of slots that have been given back (threads that ended). A
// slot's counts move here under retired_counts_mtx, and the in-use sums
// are read under it, so that no sum sees a move half done.
extern std::atomic<long> retired_items_alloc, retired_items_freed;
extern std::atomic<long> retired_mbufs_alloc, retired_mbufs_freed;
extern std::mutex retired_counts_mtx;
// Allocations of one kind not yet freed: the given-back slots' counts and
// every slot's own (threads.cc).
long inuse_sum(const std::atomic<long> &retired_alloc, const std::atomic<long> &retired_freed,
    std::atomic<long> thread_slot::*alloc, std::atomic<long> thread_slot::*freed);

// Called from a slot's release at thread exit.
void mbuf_cache_drain(thread_slot *s);
void item_cache_drain(thread_slot *s);
void pending_drop(thread_slot *s);

// Fault injection: true when this allocation of the kind must fail.
extern std::atomic<int> faults_armed;
bool fault_hit_slow(fault kind);
// Set on the threads the host starts for its work (thread_attach_reserved):
// where host_alloc faults apply.
extern thread_local bool tls_host_thread;
extern thread_local int tls_host_alloc_scope;

inline bool fault_hit(fault kind)
{
	if (__builtin_expect(faults_armed.load(std::memory_order_relaxed) == 0, 1))
		return false;
	return fault_hit_slow(kind);
}

// Epochs.
struct epoch_rec {
	int index;
	const char *name;
};
extern epoch_rec framework_epoch;   // guards hook and node memory
void epoch_enter(int index);
void epoch_exit(int index);
bool epoch_inside(int index);
// The capture time of the packet this thread delivers (0: none), for the
// owner lookups of the node that receives it.
extern thread_local int64_t pcb_packet_time_ns;
using pcb_flow = decltype(mbuf::m_pkthdr.rcv_flow);
extern thread_local pcb_flow pcb_packet_flow;
void epoch_synchronize(int index);

void console_init_clock();
void ticker_start();
void ticker_stop();

// Framework allocation counts, for the leak checks.
extern std::atomic<long> nodes_inuse, hooks_inuse;

}  // namespace kern::detail

#endif
