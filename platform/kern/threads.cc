// threads.cc -- the per-thread slot table and the epochs built on it.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kern_private.h"

namespace kern::detail {

thread_slot slots[MAX_THREADS];
std::atomic<int> slots_hwm{0};
thread_local thread_slot *tls_slot __attribute__((tls_model("initial-exec"))) = nullptr;

std::atomic<long> retired_items_alloc{0}, retired_items_freed{0};
std::atomic<long> retired_mbufs_alloc{0}, retired_mbufs_freed{0};
std::mutex retired_counts_mtx;

long inuse_sum(const std::atomic<long> &retired_alloc, const std::atomic<long> &retired_freed,
    std::atomic<long> thread_slot::*alloc, std::atomic<long> thread_slot::*freed)
{
	std::lock_guard<std::mutex> g(retired_counts_mtx);
	long n = retired_alloc.load() - retired_freed.load();
	int hwm = slots_hwm.load();
	for (int i = 0; i < hwm; i++)
		n += (slots[i].*alloc).load(std::memory_order_relaxed) - (slots[i].*freed).load(std::memory_order_relaxed);
	return n;
}

namespace {

std::mutex slot_mtx;
// Outlives static destruction: threads may still end while the process exits.
std::condition_variable &slot_cv = *new std::condition_variable;
int slots_taken = 0;      // under slot_mtx
int slots_promised = 0;   // reserved for threads about to start
int slots_with_region = 0;   // slots [0, n) have their counters' region
bool slot_wait_told = false;

bool membarrier_setup()
{
	long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
	if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
		return false;
	return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void slot_release(thread_slot *s)
{
	pending_drop(s);
	mbuf_cache_drain(s);
	item_cache_drain(s);
	{
		std::lock_guard<std::mutex> c(retired_counts_mtx);
		retired_items_alloc += s->items_alloc.exchange(0);
		retired_items_freed += s->items_freed.exchange(0);
		retired_mbufs_alloc += s->mbufs_alloc.exchange(0);
		retired_mbufs_freed += s->mbufs_freed.exchange(0);
	}
	std::lock_guard<std::mutex> g(slot_mtx);
	s->in_use.store(false, std::memory_order_release);
	slots_taken--;
	slot_cv.notify_all();
}

// Gives the slot back when its thread ends. A thread-specific key, not a
// thread_local with a destructor: registering that one allocates, and
// glibc ends the process when it cannot; a low key needs no memory.
void slot_owner_exit(void *slot)
{
	slot_release(static_cast<thread_slot *>(slot));
	tls_slot = nullptr;
	// Should the thread enter the kernel again on its way out, it counts
	// in the region of the slot it then gets.
	pcpu_counter_offset = 0;
	pcpu_cpuid = -1;
}

pthread_key_t slot_key_make()
{
	pthread_key_t k;
	if (pthread_key_create(&k, slot_owner_exit) != 0) {
		std::fprintf(stderr, "kern: no thread-specific key for the thread slots\n");
		std::abort();
	}
	return k;
}
pthread_key_t slot_key()
{
	static const pthread_key_t k = slot_key_make();
	return k;
}

}  // namespace

namespace {

// True when one more slot than those taken and promised can be handed out:
// the table has one, and its counters' region is made. Slots go out lowest
// first, so slots [0, taken + promised + 1) need a region.
// 0 when one more slot can be had; EAGAIN when all are taken or
// promised, ENOMEM when the slot would need counters there is no memory for.
int slot_free_locked()
{
	int need = slots_taken + slots_promised + 1;
	if (need > MAX_THREADS)
		return EAGAIN;
	for (; slots_with_region < need; slots_with_region++) {
		if (!counter_region_make(slots_with_region))
			return ENOMEM;
	}
	return 0;
}

thread_slot *slot_take_locked()
{
	for (int i = 0; i < slots_with_region; i++) {
		thread_slot *s = &slots[i];
		if (s->in_use.load(std::memory_order_relaxed))
			continue;
		s->in_use.store(true, std::memory_order_relaxed);
		s->rm_depth = 0;
		s->gate_depth = 0;
		s->in_call = 0;
		s->writer_depth = 0;
		for (int &n : s->epoch_nest)
			n = 0;
		if (i + 1 > slots_hwm.load(std::memory_order_relaxed))
			slots_hwm.store(i + 1, std::memory_order_seq_cst);
		slots_taken++;
		tls_slot = s;
		pcpu_cpuid = i;
		pthread_setspecific(slot_key(), s);
		return s;
	}
	return nullptr;
}

}  // namespace

// A thread that calls into the kernel without having attached (the host's
// own threads attach, and refuse their work when no slot is free) waits
// for a slot rather than end the process.
thread_slot *slot_register()
{
	std::unique_lock<std::mutex> g(slot_mtx);
	for (;;) {
		bool full = slots_taken + slots_promised >= MAX_THREADS;
		if (!full && slot_free_locked() == 0) {
			if (thread_slot *s = slot_take_locked())
				return s;
		}
		if (!slot_wait_told) {
			slot_wait_told = true;
			if (full)
				std::fprintf(stderr, "kern: all %d thread slots are taken; a thread waits for one\n",
				    MAX_THREADS);
			else
				std::fprintf(stderr, "kern: no memory for a thread slot's counters; a thread waits for one\n");
		}
		slot_cv.wait_for(g, std::chrono::milliseconds(100));
	}
}

}  // namespace kern::detail

__thread int pcpu_cpuid __attribute__((tls_model("initial-exec"))) = -1;

int pcpu_cpuid_slow()
{
	return int(kern::detail::self() - kern::detail::slots);
}

namespace kern::detail {

// ---- epochs ----------------------------------------------------------------
//
// A thread inside an epoch has an odd sequence number in its slot. A grace
// period waits until every thread seen inside has moved on.

void epoch_enter(int index)
{
	thread_slot *s = self();
	if (s->epoch_nest[index]++ == 0) {
		uint64_t v = s->epoch_seq[index].load(std::memory_order_relaxed);
		publish(s->epoch_seq[index], v + 1);
	}
}

void epoch_exit(int index)
{
	thread_slot *s = tls_slot;
	if (--s->epoch_nest[index] == 0) {
		uint64_t v = s->epoch_seq[index].load(std::memory_order_relaxed);
		s->epoch_seq[index].store(v + 1, std::memory_order_release);
	}
}

bool epoch_inside(int index)
{
	thread_slot *s = tls_slot;
	return s != nullptr && s->epoch_nest[index] > 0;
}

void epoch_synchronize(int index)
{
	thread_slot *me = tls_slot;
	heavy_barrier();
	int n = slots_hwm.load(std::memory_order_seq_cst);
	for (int i = 0; i < n; i++) {
		thread_slot *s = &slots[i];
		if (s == me)
			continue;
		uint64_t v = s->epoch_seq[index].load(std::memory_order_acquire);
		if ((v & 1) == 0)
			continue;
		for (int spin = 0; s->epoch_seq[index].load(std::memory_order_acquire) == v; spin++) {
			if (spin < 100)
				__builtin_ia32_pause();
			else
				std::this_thread::yield();
		}
	}
}

epoch_rec framework_epoch{0, "netgraph"};

const bool asym_fences = membarrier_setup();

void heavy_barrier()
{
	if (asym_fences && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
		std::fprintf(stderr, "kern: membarrier failed after it was registered\n");
		std::abort();
	}
}

}  // namespace kern::detail

using namespace kern::detail;

namespace {
epoch_rec net_epoch_rec{1, "net"};
}
epoch_t net_epoch_preempt = reinterpret_cast<epoch_t>(&net_epoch_rec);

static int epoch_index(epoch_t e)
{
	return reinterpret_cast<epoch_rec *>(e)->index;
}

void _epoch_enter_preempt(epoch_t epoch, struct epoch_tracker *et)
{
	epoch_enter(epoch_index(epoch));
	et->et_slot[0] = tls_slot;
	et->et_slot[1] = epoch;
}

void _epoch_exit_preempt(epoch_t epoch, struct epoch_tracker *et)
{
	if (et->et_slot[0] != tls_slot || et->et_slot[1] != epoch) {
		std::fprintf(stderr, "kern: epoch left with a foreign tracker\n");
		std::abort();
	}
	epoch_exit(epoch_index(epoch));
}

void epoch_wait_preempt(epoch_t epoch)
{
	epoch_synchronize(epoch_index(epoch));
}

namespace kern {

int thread_attach()
{
	if (tls_slot != nullptr)
		return 0;
	std::lock_guard<std::mutex> g(slot_mtx);
	if (int error = slot_free_locked())
		return error;
	return slot_take_locked() == nullptr ? EAGAIN : 0;
}

int thread_reserve()
{
	std::lock_guard<std::mutex> g(slot_mtx);
	if (int error = slot_free_locked())
		return error;
	slots_promised++;
	return 0;
}

void thread_unreserve()
{
	std::lock_guard<std::mutex> g(slot_mtx);
	slots_promised--;
	slot_cv.notify_all();
}

void thread_attach_reserved()
{
	tls_host_thread = true;
	std::lock_guard<std::mutex> g(slot_mtx);
	slots_promised--;
	if (tls_slot == nullptr)
		slot_take_locked();   // a promised slot is always there
}

int threads_free()
{
	std::lock_guard<std::mutex> g(slot_mtx);
	return MAX_THREADS - slots_taken - slots_promised;
}

void epoch_wait(epoch_t epoch)
{
	epoch_synchronize(epoch_index(epoch));
}

void data_begin()
{
	epoch_enter(framework_epoch.index);
}

void data_end()
{
	epoch_exit(framework_epoch.index);
}

}  // namespace kern
