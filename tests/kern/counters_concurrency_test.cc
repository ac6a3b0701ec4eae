// The kernel's in-use counters read while threads end. Each thread counts
// its own allocations and frees; when it ends, its counts move to the
// totals of ended threads. A buffer that one thread allocates and another
// frees leaves +1 in the first thread's counts and -1 in the second's, so
// a reader that catches the move half done sees a buffer too many or too
// few: a leak check that runs while a client's thread ends would fail, or
// pass, on nothing.
//
// The per-CPU counters: each thread slot gets its counters' region when it
// is first needed, and a thread that would need a new one when none can be
// made is refused its slot, as when the table is full.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "../../platform/kern/kern.h"

namespace {

// Each round, a thread allocates a buffer that this thread frees; then,
// with nothing else allocated or freed, the thread ends while a reader
// reads the count again and again: every reading must be the true one.
TEST(CountersConcurrency, InUseCountsStayExactWhileThreadsEnd)
{
	kern::quiesce();
	const long base = kern::mbuf_inuse();
	std::atomic<bool> done{false};
	std::atomic<unsigned> window{0};   // odd while a thread ends with nothing else moving
	std::atomic<long> readings{0}, wrong{0}, last_wrong{0};
	std::thread reader([&] {
		while (!done.load()) {
			unsigned w = window.load();
			long n = kern::mbuf_inuse();
			if (w % 2 == 0 || window.load() != w)
				continue;
			readings++;
			if (n != base) {
				wrong++;
				last_wrong = n;
			}
		}
	});
	for (int i = 0; i < 1000; i++) {
		struct mbuf *m = nullptr;
		std::atomic<int> step{0};
		std::thread t([&] {
			static const char bytes[64] = {};
			m = kern::m_from_bytes(bytes, sizeof bytes);
			step = 1;
			while (step.load() != 2)
				std::this_thread::yield();
		});
		while (step.load() != 1)
			std::this_thread::yield();
		ASSERT_NE(m, nullptr);
		m_freem(m);
		window++;
		step = 2;
		t.join();   // the thread's counts move as it ends
		window++;
	}
	done = true;
	reader.join();
	EXPECT_GT(readings.load(), 0);
	EXPECT_EQ(wrong.load(), 0) << "of " << readings.load() << " readings, the last wrong one "
	                           << last_wrong.load() << " where " << base << " were in use";
	kern::quiesce();
	EXPECT_EQ(kern::mbuf_inuse(), base);
}

// Threads take slots one more at a time, each counting into one counter,
// until a new slot's region fails to be made: that thread is refused
// (reserve and attach), nothing is taken, and once memory is back it gets
// its slot. The counts of every thread stay in the sum after they ended,
// and a counter handed out again reads zero in every region.
TEST(CountersConcurrency, NewSlotsGetRegionsOrAreRefused)
{
	constexpr uint64_t ADDS = 1000;
	// Alone in its process (as ctest runs it), no slot has a region yet.
	const bool alone = ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
	counter_u64_t c = counter_u64_alloc(M_WAITOK);
	ASSERT_NE(c, nullptr);
	std::atomic<bool> release{false};
	std::atomic<int> counted{0};
	std::vector<std::thread> holders;
	auto hold = [&] {
		holders.emplace_back([&] {
			kern::thread_attach_reserved();
			for (uint64_t i = 0; i < ADDS; i++)
				counter_u64_add(c, 1);
			counted++;
			release.wait(false);
		});
		while (counted.load() != int(holders.size()))
			std::this_thread::yield();
	};

	bool refused = false, full = false;
	while (!refused && !full) {
		kern::fail_nth(kern::fault::counter_region, 1);
		const int free_before = kern::threads_free();
		const long hits = kern::fault_hits(kern::fault::counter_region);
		int r = kern::thread_reserve();
		if (r == 0) {
			hold();
			continue;
		}
		EXPECT_EQ(r, EAGAIN);
		full = kern::fault_hits(kern::fault::counter_region) == hits;
		if (full)
			break;
		refused = true;
		EXPECT_EQ(kern::threads_free(), free_before);
		kern::fail_nth(kern::fault::counter_region, 1);
		int attached = -1;
		std::thread([&] { attached = kern::thread_attach(); }).join();
		EXPECT_EQ(attached, EAGAIN);
		EXPECT_EQ(kern::threads_free(), free_before);
		kern::fail_clear();
		if (kern::thread_reserve() != 0) {
			ADD_FAILURE() << "no slot once the region could be made";
			break;
		}
		hold();
	}
	kern::fail_clear();
	EXPECT_EQ(counter_u64_fetch(c), holders.size() * ADDS);

	release = true;
	release.notify_all();
	for (auto &t : holders)
		t.join();
	EXPECT_EQ(counter_u64_fetch(c), holders.size() * ADDS) << "counts of ended threads";
	counter_u64_free(c);
	counter_u64_t again = counter_u64_alloc(M_WAITOK);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(counter_u64_fetch(again), 0u);
	counter_u64_free(again);
	if (full && alone)
		ADD_FAILURE() << "no new slot needed a region in " << holders.size() << " threads";
	else if (full)
		GTEST_SKIP() << "every slot had its region already (an earlier test in this process filled the table)";
}

}  // namespace
