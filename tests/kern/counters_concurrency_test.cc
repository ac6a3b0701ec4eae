// The kernel's in-use counters read while threads end. Each thread counts
// its own allocations and frees; when it ends, its counts move to the
// totals of ended threads. A buffer that one thread allocates and another
// frees leaves +1 in the first thread's counts and -1 in the second's, so
// a reader that catches the move half done sees a buffer too many or too
// few: a leak check that runs while a client's thread ends would fail, or
// pass, on nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
