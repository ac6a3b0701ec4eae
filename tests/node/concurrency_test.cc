// Many threads accounting into one hook while its threshold is crossed:
// afterwards every counter is exact and no flow has two records.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <map>
#include <thread>

#include "node_fixture.h"

#if defined(__SANITIZE_THREAD__)
constexpr int PACKETS_PER_THREAD = 100000;
#else
constexpr int PACKETS_PER_THREAD = 300000;
#endif

namespace tallix_test {
namespace {

constexpr int THREADS = 8;
constexpr int SHARED_FLOWS = 64;      // sent by every thread
constexpr int OWN_FLOWS = 1500;       // per thread, sent by that thread alone
constexpr uint32_t THRESHOLD = SHARED_FLOWS + THREADS * OWN_FLOWS / 2;

// Flow f: shared flows go to 10.0.0.0/16, thread t's own to 10.(t+1).0.0/16.
uint32_t
flow_dst(int thread, int f)
{
	return thread < 0 ? 0x0a000000u + uint32_t(f) : 0x0a000000u + (uint32_t(thread + 1) << 16) + uint32_t(f);
}

uint16_t
flow_len(uint32_t dst)
{
	return uint16_t(28 + (dst % 97));
}

bytes
frame_to(uint32_t dst)
{
	bytes b = ether(ipv4([&] {
		ip_fields s;
		s.src = "192.0.2.1";
		s.payload = udp(4000, 53, flow_len(dst) - 28);
		return s;
	}()));
	uint32_t d = htonl(dst);
	memcpy(&b[14 + 16], &d, 4);
	return b;
}

// The frames of the shared flows, and of each thread's own `own_flows`,
// prepared up front: the threads only copy them into packets.
struct flow_frames {
	std::vector<bytes> shared;
	std::vector<std::vector<bytes>> own;
};

flow_frames
make_flow_frames(int own_flows)
{
	flow_frames fr{std::vector<bytes>(SHARED_FLOWS), std::vector<std::vector<bytes>>(THREADS, std::vector<bytes>(size_t(own_flows)))};
	for (int f = 0; f < SHARED_FLOWS; f++)
		fr.shared[size_t(f)] = frame_to(flow_dst(-1, f));
	for (int t = 0; t < THREADS; t++)
		for (int f = 0; f < own_flows; f++)
			fr.own[size_t(t)][size_t(f)] = frame_to(flow_dst(t, f));
	return fr;
}

class ConcurrencyTest : public NodeTest {};

TEST_F(ConcurrencyTest, EightThreadsCrossTheThresholdOnOneHook)
{
	ASSERT_EQ(add_hook("wan_out"), 0);
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "wan_out", int32_t(THRESHOLD)), 0);
	hook_p feed = kern::hook_find(feeder_, "wan_out");

	const auto [shared, own] = make_flow_frames(OWN_FLOWS);

	// What each thread sent, per flow, and what came back refused.
	std::vector<std::map<uint32_t, uint64_t>> sent(THREADS);
	std::atomic<uint64_t> refused{0}, failed{0};
	std::barrier sync(THREADS);

	auto run = [&](int t) {
		auto put = [&](const bytes &f) {
			int r = kern::send_data(feed, kern::m_from_bytes(f.data(), f.size()));
			if (r == ENOMEM)
				refused.fetch_add(1, std::memory_order_relaxed);
			else if (r != 0)
				failed.fetch_add(1, std::memory_order_relaxed);
			uint32_t dst;
			memcpy(&dst, &f[14 + 16], 4);
			sent[size_t(t)][ntohl(dst)]++;
		};
		// Every thread first meets the shared flows, well below the
		// threshold, so that all of them race to insert the same records.
		for (int f = 0; f < SHARED_FLOWS; f++)
			put(shared[size_t((f + t * 7) % SHARED_FLOWS)]);
		sync.arrive_and_wait();
		for (int i = SHARED_FLOWS; i < PACKETS_PER_THREAD; i++) {
			if (i % 4 == 0)
				put(shared[size_t(i % SHARED_FLOWS)]);
			else
				put(own[size_t(t)][size_t((i * 13 + t) % OWN_FLOWS)]);
		}
	};
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back(run, t);
	for (auto &th : threads)
		th.join();
	ASSERT_EQ(failed.load(), 0u);

	std::map<uint32_t, uint64_t> want;
	uint64_t packets = 0, bytes_sent = 0;
	for (auto &m : sent)
		for (auto [dst, n] : m) {
			want[dst] += n;
			packets += n;
			bytes_sent += n * flow_len(dst);
		}

	hook_priv *hp = priv("wan_out");
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "wan_out"), 0);
	std::map<uint32_t, flow_record> recs;
	flow_chunk c;
	for (;;) {
		ASSERT_EQ(msg(NGM_TALLIX_SHOW, "wan_out"), 0);
		reply r = take_reply();
		memcpy(&c, r.payload.data(), sizeof(c));
		if (c.count == 0)
			break;
		for (auto &rec : chunk_records(c))
			ASSERT_TRUE(recs.emplace(ntohl(rec.key.dst), rec).second) << "duplicate record";
	}

	const db_stats &cs = hp->checkpointed_stats;
	EXPECT_EQ(hp->info.total_packets, packets);
	EXPECT_EQ(hp->info.total_bytes, bytes_sent);
	EXPECT_EQ(uint64_t(cs.packets) + cs.exceed_packets, packets);
	EXPECT_EQ(cs.bytes + cs.exceed_bytes, bytes_sent);
	EXPECT_EQ(cs.exceed_packets, refused.load());
	EXPECT_GT(refused.load(), 0u);

	// Insertions that race with each other may pass the threshold by at
	// most the number of threads.
	EXPECT_GE(recs.size(), THRESHOLD);
	EXPECT_LE(recs.size(), THRESHOLD + THREADS);

	uint64_t in_records = 0, bytes_in_records = 0;
	for (auto &[dst, rec] : recs) {
		in_records += rec.packets;
		bytes_in_records += rec.bytes;
		EXPECT_EQ(rec.bytes, uint64_t(rec.packets) * flow_len(dst));
		// A flow only one thread sends is either wholly counted or wholly
		// refused; the shared flows all got records before the threshold.
		EXPECT_EQ(rec.packets, want[dst]) << std::hex << dst;
	}
	for (int f = 0; f < SHARED_FLOWS; f++)
		EXPECT_EQ(recs.count(flow_dst(-1, f)), 1u);
	EXPECT_EQ(in_records, cs.packets);
	EXPECT_EQ(bytes_in_records, cs.bytes);
}

// Every thread meets each new flow at the same moment: all of them miss
// it under the read lock, and all but one must find the record that the
// first inserted once they hold the write lock. One record per flow, each
// packet counted once.
TEST_F(ConcurrencyTest, EightThreadsMeetEachNewFlowAtOnce)
{
	constexpr int FLOWS = 1500;
	ASSERT_EQ(add_hook("wan_out"), 0);
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "wan_out", int32_t(2 * FLOWS)), 0);
	hook_p feed = kern::hook_find(feeder_, "wan_out");
	std::vector<bytes> frames(FLOWS);
	for (int f = 0; f < FLOWS; f++)
		frames[size_t(f)] = frame_to(flow_dst(0, f));
	std::atomic<uint64_t> failed{0};
	std::barrier sync(THREADS);
	auto run = [&] {
		for (int f = 0; f < FLOWS; f++) {
			sync.arrive_and_wait();
			const bytes &b = frames[size_t(f)];
			if (kern::send_data(feed, kern::m_from_bytes(b.data(), b.size())) != 0)
				failed.fetch_add(1, std::memory_order_relaxed);
		}
	};
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back(run);
	for (auto &th : threads)
		th.join();
	ASSERT_EQ(failed.load(), 0u);

	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "wan_out"), 0);
	std::map<uint32_t, flow_record> recs;
	flow_chunk c;
	for (;;) {
		ASSERT_EQ(msg(NGM_TALLIX_SHOW, "wan_out"), 0);
		reply r = take_reply();
		memcpy(&c, r.payload.data(), sizeof(c));
		if (c.count == 0)
			break;
		for (auto &rec : chunk_records(c))
			ASSERT_TRUE(recs.emplace(ntohl(rec.key.dst), rec).second) << "duplicate record";
	}
	ASSERT_EQ(recs.size(), size_t(FLOWS));
	for (auto &[dst, rec] : recs) {
		EXPECT_EQ(rec.packets, uint64_t(THREADS)) << std::hex << dst;
		EXPECT_EQ(rec.bytes, uint64_t(THREADS) * flow_len(dst)) << std::hex << dst;
	}
	EXPECT_EQ(uint64_t(priv("wan_out")->checkpointed_stats.packets), uint64_t(THREADS) * FLOWS);
}

// Eight threads account into one hook while a control thread checkpoints,
// shows and clears it again and again, and chunk allocations now and then
// fail: every table is rebuilt from empty under the packets, its indexes
// grow and are replaced while they are read, and the replaced ones are
// freed at the next message. Each checkpoint folds the CPUs' counts into
// the records; right after it, while the threads make their counts in
// the new table, those allocations too fail now and then, and the packets
// count into the records instead. Summed over every checkpoint, each flow
// holds exactly what was sent and accepted for it, each checkpoint has
// one record per flow, and the hook's totals hold every packet once.
// The threads send frame by frame, or in chains of 1 to 32 frames, whose
// keys the node counts through the flow table's batch entry (no chunk
// fails then: which frames of a chain were refused is not told).
class ConcurrencyRaceTest : public NodeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrencyRaceTest, EightThreadsAccountWhileCheckpointsRaceThem)
{
	const bool chains = GetParam();
	constexpr int FLOWS = 3000;   // per thread, beside the shared ones
	ASSERT_EQ(add_hook("wan_out"), 0);
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "wan_out", int32_t(1) << 30), 0);
	hook_p feed = kern::hook_find(feeder_, "wan_out");
	const auto [shared, own] = make_flow_frames(FLOWS);

	std::vector<std::map<uint32_t, uint64_t>> accepted(THREADS);
	std::atomic<uint64_t> refused{0}, failed{0};
	std::atomic<int> running{THREADS};
	auto run = [&](int t) {
		auto frame = [&](int i) -> const bytes & {
			return i % 3 == 0 ? shared[size_t((i + t) % SHARED_FLOWS)] : own[size_t(t)][size_t((i * 7 + t) % FLOWS)];
		};
		auto dst_of = [](const bytes &f) {
			uint32_t dst;
			memcpy(&dst, &f[14 + 16], 4);
			return ntohl(dst);
		};
		for (int i = 0; i < PACKETS_PER_THREAD;) {
			if (chains) {
				int n = std::min(1 + (i / 7) % 32, PACKETS_PER_THREAD - i);
				struct mbuf *head = nullptr, **end = &head;
				for (int j = 0; j < n; j++) {
					const bytes &f = frame(i + j);
					*end = kern::m_from_bytes(f.data(), f.size());
					end = &(*end)->m_nextpkt;
					accepted[size_t(t)][dst_of(f)]++;
				}
				int refused_here = 0;
				if (kern::send_chain(feed, head, &refused_here) != 0 || refused_here != 0)
					failed.fetch_add(1, std::memory_order_relaxed);
				i += n;
				continue;
			}
			if (t == 0 && i % 5000 == 0)
				kern::fail_nth(kern::fault::zone_alloc, 1 + i % 7);
			const bytes &f = frame(i++);
			int r = kern::send_data(feed, kern::m_from_bytes(f.data(), f.size()));
			if (r == 0)
				accepted[size_t(t)][dst_of(f)]++;
			else if (r == ENOMEM)
				refused.fetch_add(1, std::memory_order_relaxed);
			else
				failed.fetch_add(1, std::memory_order_relaxed);
		}
		running.fetch_sub(1);
	};

	std::map<uint32_t, std::pair<uint64_t, uint64_t>> counted;  // packets, bytes
	uint64_t exceeding = 0, in_stats = 0;
	int checkpoints = 0;
	long malloc_failures = kern::fault_hits(kern::fault::malloc_netgraph);
	auto take_checkpoint = [&] {
		// The checkpoint's own table is never made to fail.
		kern::fail_nth(kern::fault::malloc_netgraph, 0);
		ASSERT_EQ(msg(NGM_TALLIX_CHECK, "wan_out"), 0);
		kern::fail_nth(kern::fault::malloc_netgraph, 1 + checkpoints % 5);
		checkpoints++;
		// Not priv(), which settles the counters: packets are running.
		const hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(ng_findhook(node_, "wan_out")));
		const db_stats &cs = hp->checkpointed_stats;
		exceeding += cs.exceed_packets;
		in_stats += cs.packets;
		std::map<uint32_t, bool> seen;
		flow_chunk c;
		for (;;) {
			ASSERT_EQ(msg(NGM_TALLIX_SHOW, "wan_out"), 0);
			reply r = take_reply();
			memcpy(&c, r.payload.data(), sizeof(c));
			if (c.count == 0)
				break;
			for (auto &rec : chunk_records(c)) {
				uint32_t dst = ntohl(rec.key.dst);
				ASSERT_TRUE(seen.emplace(dst, true).second) << "two records of a flow in one checkpoint";
				counted[dst].first += rec.packets;
				counted[dst].second += rec.bytes;
			}
		}
		ASSERT_EQ(msg(NGM_TALLIX_CLEAR, "wan_out"), 0);
	};

	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back(run, t);
	while (running.load() > 0 && !HasFatalFailure())
		take_checkpoint();
	for (auto &th : threads)
		th.join();
	ASSERT_FALSE(HasFatalFailure());
	take_checkpoint();
	kern::fail_clear();
	ASSERT_EQ(failed.load(), 0u);
	EXPECT_GT(checkpoints, 2);
	EXPECT_GT(kern::fault_hits(kern::fault::malloc_netgraph), malloc_failures);

	std::map<uint32_t, uint64_t> want;
	for (auto &m : accepted)
		for (auto [dst, n] : m)
			want[dst] += n;
	EXPECT_EQ(counted.size(), want.size());
	for (auto &[dst, n] : want) {
		EXPECT_EQ(counted[dst].first, n) << std::hex << dst;
		EXPECT_EQ(counted[dst].second, n * flow_len(dst)) << std::hex << dst;
	}
	uint64_t sent = 0;
	for (auto &[dst, n] : want)
		sent += n;
	EXPECT_EQ(in_stats, sent);
	EXPECT_EQ(exceeding, refused.load());
	EXPECT_EQ(priv("wan_out")->info.total_packets, sent + refused.load());
}

INSTANTIATE_TEST_SUITE_P(Sends, ConcurrencyRaceTest, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Chains" : "FrameByFrame"; });

}  // namespace
}  // namespace tallix_test
