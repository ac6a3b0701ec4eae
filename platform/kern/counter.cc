// counter.cc -- per-CPU counters.
//
// One reservation holds a region per thread slot, each REGION bytes, with
// region 0 kept unwritten: a counter is an address in region 0, and the
// thread of slot i adds at the same place in region i + 1. Pages are
// committed only where a thread writes, so the reservation costs address
// space, not memory.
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

std::once_flag arena_once;
char *arena;  // (MAX_THREADS + 1) regions, or null when the reservation failed

std::mutex counters_mtx;
size_t next_unused;             // counters [0, next_unused) were handed out once
std::vector<size_t> free_list;  // of them, those given back
long in_use;

void arena_reserve()
{
	void *p = mmap(nullptr, REGION * (MAX_THREADS + 1), PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	arena = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

inline std::atomic_ref<uint64_t> copy_of(counter_u64_t c, int slot)
{
	return std::atomic_ref<uint64_t>(
	    *reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(c) + (slot + 1) * REGION));
}

}  // namespace

uintptr_t pcpu_counter_offset_slow()
{
	thread_slot *s = self();
	pcpu_counter_offset = static_cast<uintptr_t>(s - slots + 1) * REGION;
	return pcpu_counter_offset;
}

counter_u64_t counter_u64_alloc(int)
{
	std::call_once(arena_once, arena_reserve);
	if (arena == nullptr)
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
	counter_u64_t c = reinterpret_cast<uint64_t *>(arena) + index;
	// Given back counters keep what their CPUs counted.
	counter_u64_zero(c);
	return c;
}

void counter_u64_free(counter_u64_t c)
{
	if (c == nullptr)
		return;
	std::lock_guard<std::mutex> g(counters_mtx);
	free_list.push_back(static_cast<size_t>(c - reinterpret_cast<uint64_t *>(arena)));
	in_use--;
}

uint64_t counter_u64_fetch(counter_u64_t c)
{
	uint64_t sum = 0;
	int hwm = slots_hwm.load(std::memory_order_acquire);
	for (int i = 0; i < hwm; i++)
		sum += copy_of(c, i).load(std::memory_order_relaxed);
	return sum;
}

void counter_u64_zero(counter_u64_t c)
{
	int hwm = slots_hwm.load(std::memory_order_acquire);
	for (int i = 0; i < hwm; i++)
		copy_of(c, i).store(0, std::memory_order_relaxed);
}

namespace kern {

long counter_inuse()
{
	std::lock_guard<std::mutex> g(counters_mtx);
	return in_use;
}

}  // namespace kern
