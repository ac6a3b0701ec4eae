// counter.cc -- per-CPU counters.
//
// Region 0, REGION bytes that are never written, holds no counts: a counter
// is an address in it. Each thread slot has a region of its own, made when
// the slot is first handed out and kept for the life of the process, and
// the thread of a slot adds at the same place in its slot's region: its
// distance from region 0 is the thread's pcpu_counter_offset. Pages are
// committed only where a thread writes, so a slot's region costs address
// space, not memory, and only slots that have been in use have one.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kern_private.h"

using namespace kern::detail;

__thread uintptr_t pcpu_counter_offset __attribute__((tls_model("initial-exec"))) = 0;

namespace {

constexpr size_t REGION = 128 * 1024;              // bytes of counters per CPU
constexpr size_t COUNTERS = REGION / sizeof(uint64_t);

// Region 0, or 0 while it has not been made (it is tried again).
std::mutex region0_mtx;
std::atomic<uintptr_t> region0{0};

// Per slot: its region's distance from region 0 (any direction, modulo
// 2^64), or 0 while the slot has none. Stored with release once the
// region is there; the sums load it with acquire.
std::atomic<uintptr_t> region_offset[MAX_THREADS];

std::mutex counters_mtx;
size_t next_unused;             // counters [0, next_unused) were handed out once
std::vector<size_t> free_list;  // of them, those given back
long in_use;

void *region_map(int prot)
{
	void *p = mmap(nullptr, REGION, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

uintptr_t region0_get()
{
	uintptr_t r = region0.load(std::memory_order_acquire);
	if (r != 0)
		return r;
	std::lock_guard<std::mutex> g(region0_mtx);
	r = region0.load(std::memory_order_relaxed);
	if (r == 0) {
		if (void *p = region_map(PROT_NONE)) {
			r = reinterpret_cast<uintptr_t>(p);
			region0.store(r, std::memory_order_release);
		}
	}
	return r;
}

// The copy of counter c that the thread of the slot with that region
// offset adds to.
inline std::atomic_ref<uint64_t> copy_at(counter_u64_t c, uintptr_t offset)
{
	return std::atomic_ref<uint64_t>(
	    *reinterpret_cast<uint64_t *>(reinterpret_cast<uintptr_t>(c) + offset));
}

}  // namespace

namespace kern::detail {

bool counter_region_make(int slot)
{
	if (region_offset[slot].load(std::memory_order_relaxed) != 0)
		return true;
	uintptr_t base = region0_get();
	if (base == 0 || fault_hit(kern::fault::counter_region))
		return false;
	void *p = region_map(PROT_READ | PROT_WRITE);
	if (p == nullptr)
		return false;
	region_offset[slot].store(reinterpret_cast<uintptr_t>(p) - base, std::memory_order_release);
	return true;
}

}  // namespace kern::detail

uintptr_t pcpu_counter_offset_slow()
{
	thread_slot *s = self();
	// A slot is handed out only with its region made.
	pcpu_counter_offset = region_offset[s - slots].load(std::memory_order_relaxed);
	return pcpu_counter_offset;
}

counter_u64_t counter_u64_alloc(int)
{
	uintptr_t base = region0_get();
	if (base == 0)
		return nullptr;
	size_t index;
	{
		std::lock_guard<std::mutex> g(counters_mtx);
		if (!free_list.empty()) {
			index = free_list.back();
			free_list.pop_back();
		} else if (next_unused < COUNTERS) {
			index = next_unused++;
		} else {
			return nullptr;
		}
		in_use++;
	}
	counter_u64_t c = reinterpret_cast<uint64_t *>(base) + index;
	// Given back counters keep what their CPUs counted.
	counter_u64_zero(c);
	return c;
}

void counter_u64_free(counter_u64_t c)
{
	if (c == nullptr)
		return;
	std::lock_guard<std::mutex> g(counters_mtx);
	uintptr_t base = region0.load(std::memory_order_relaxed);
	free_list.push_back((reinterpret_cast<uintptr_t>(c) - base) / sizeof(uint64_t));
	in_use--;
}

uint64_t counter_u64_fetch(counter_u64_t c)
{
	uint64_t sum = 0;
	int hwm = slots_hwm.load(std::memory_order_acquire);
	for (int i = 0; i < hwm; i++) {
		uintptr_t off = region_offset[i].load(std::memory_order_acquire);
		if (off != 0)
			sum += copy_at(c, off).load(std::memory_order_relaxed);
	}
	return sum;
}

void counter_u64_zero(counter_u64_t c)
{
	int hwm = slots_hwm.load(std::memory_order_acquire);
	for (int i = 0; i < hwm; i++) {
		uintptr_t off = region_offset[i].load(std::memory_order_acquire);
		if (off != 0)
			copy_at(c, off).store(0, std::memory_order_relaxed);
	}
}

namespace kern {

long counter_inuse()
{
	std::lock_guard<std::mutex> g(counters_mtx);
	return in_use;
}

}  // namespace kern
