// data_ring_test.cc -- the ring a socket node copies its client's packets
// into: frames come out whole and in order across the ring's end, a full
// ring refuses a frame (and takes it once room is released), and no more
// than the queue's count of frames wait at once.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "socket_session.h"

namespace {

// Appends a frame of `len` bytes that carry its number; false when refused.
bool put(data_ring &r, uint32_t n, size_t len)
{
	uint8_t *p = r.append(len);
	if (p == nullptr)
		return false;
	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<uint8_t>(n + i);
	return true;
}

bool whole(const struct iovec &v, uint32_t n, size_t len)
{
	if (v.iov_len != len)
		return false;
	const uint8_t *p = static_cast<const uint8_t *>(v.iov_base);
	for (size_t i = 0; i < len; i++)
		if (p[i] != static_cast<uint8_t>(n + i))
			return false;
	return true;
}

TEST(DataRing, FramesComeOutWholeAndInOrderAcrossTheEnd)
{
	data_ring r;
	EXPECT_EQ(r.append(10), nullptr) << "a closed ring takes nothing";
	ASSERT_TRUE(r.open());
	std::mt19937 rng(7);
	std::deque<std::pair<uint32_t, size_t>> waiting;
	uint32_t next = 0;
	size_t refused = 0, taken = 0;
	for (int round = 0; round < 20000; round++) {
		// A burst of frames of any size up to a jumbo frame's, then some out.
		for (int k = int(rng() % 8); k > 0; k--) {
			size_t len = 1 + rng() % 9100;
			if (put(r, next, len))
				waiting.push_back({next, len});
			else
				refused++;
			next++;
		}
		struct iovec v[32];
		// Fewer out than in, on the whole: the ring runs full now and then.
		size_t n = r.peek(v, rng() % 6);
		ASSERT_LE(n, waiting.size());
		for (size_t i = 0; i < n; i++)
			ASSERT_TRUE(whole(v[i], waiting[i].first, waiting[i].second)) << "frame " << waiting[i].first;
		r.release(n);
		waiting.erase(waiting.begin(), waiting.begin() + long(n));
		taken += n;
	}
	EXPECT_GT(taken, 20000u);
	EXPECT_GT(refused, 0u) << "the ring never filled: the test did not reach its end often";
	r.close();
	EXPECT_EQ(r.append(10), nullptr);
}

TEST(DataRing, AFullRingRefusesUntilRoomIsReleased)
{
	data_ring r;
	ASSERT_TRUE(r.open());
	uint32_t n = 0;
	while (put(r, n, 60000))
		n++;
	ASSERT_GT(n, 10u);
	EXPECT_FALSE(put(r, n, 60000));
	struct iovec v[1];
	ASSERT_EQ(r.peek(v, 1), 1u);
	EXPECT_TRUE(whole(v[0], 0, 60000));
	r.release(1);
	EXPECT_TRUE(put(r, n, 60000)) << "the released room is taken again (at the ring's start)";
	EXPECT_FALSE(put(r, n + 1, data_ring::BYTES)) << "a frame larger than the ring";

	// Small frames: no more than QUEUE_MAX wait at once.
	data_ring s;
	ASSERT_TRUE(s.open());
	size_t k = 0;
	while (put(s, uint32_t(k), 1))
		k++;
	EXPECT_EQ(k, QUEUE_MAX);
}

}  // namespace
