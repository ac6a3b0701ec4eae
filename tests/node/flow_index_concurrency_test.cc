// Eight threads insert into one bucket and look up in it at once, while
// its index grows again and again and now and then cannot: afterwards
// every flow has exactly one record, holding exactly what was sent.
#include <atomic>
#include <barrier>
#include <map>
#include <thread>

#include "node_fixture.h"

#if defined(__SANITIZE_THREAD__)
constexpr int OWN_FLOWS = 1500;
#else
constexpr int OWN_FLOWS = 4000;
#endif

namespace tallix_test {
namespace {

constexpr int THREADS = 8;
constexpr int SHARED_FLOWS = 200;   // sent by every thread
constexpr int ROUNDS = 6;           // packets per own flow

// One upstream server to many local hosts: every flow in one bucket of an
// incoming hook. Thread t's own flows are 10.(t+1).x.y, shared 10.0.x.y.
flow_key
server_flow(int thread, int f)
{
	flow_key k{};
	k.src = htonl(0xcb007150u);
	k.dst = htonl(0x0a000000u + (uint32_t(thread + 1) << 16) + uint32_t(f));
	return k;
}

uint16_t
len_of(const flow_key &k)
{
	return uint16_t(40 + ntohl(k.dst) % 1000);
}

class FlowIndexConcurrencyTest : public NodeTest {};

TEST_F(FlowIndexConcurrencyTest, EightThreadsInsertIntoOneBucket)
{
	hook_priv hp{};
	hp.info.flags = FLAG_INCOMING;
	hp.info.threshold = 0xffffffff;
	hp.active_table = ip_hash_alloc();
	ASSERT_NE(hp.active_table, nullptr);

	std::atomic<int> refused{0};
	std::barrier start(THREADS);
	auto run = [&](int t) {
		start.arrive_and_wait();
		// Each round meets every own flow once (new in the first round),
		// with a shared flow and an older own flow in between.
		for (int round = 0; round < ROUNDS; round++)
			for (int f = 0; f < OWN_FLOWS; f++) {
				if (t == 0 && f % 500 == 0)
					kern::fail_nth(kern::fault::malloc_netgraph, 1 + f % 3);
				flow_key own = server_flow(t, (f * 7 + round) % OWN_FLOWS);
				flow_key shared = server_flow(-1, (f + t * 31) % SHARED_FLOWS);
				for (const flow_key *k : {&own, &shared})
					if (ip_hash_account(&hp, k, len_of(*k)) != 0)
						refused.fetch_add(1, std::memory_order_relaxed);
			}
	};
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back(run, t);
	for (auto &th : threads)
		th.join();
	kern::fail_clear();
	EXPECT_EQ(refused.load(), 0);

	// What was sent: each own flow ROUNDS times, and OWN_FLOWS * ROUNDS
	// shared packets per thread spread evenly over the shared flows.
	std::map<uint32_t, uint64_t> want;
	for (int t = 0; t < THREADS; t++)
		for (int round = 0; round < ROUNDS; round++)
			for (int f = 0; f < OWN_FLOWS; f++) {
				want[server_flow(t, (f * 7 + round) % OWN_FLOWS).dst]++;
				want[server_flow(-1, (f + t * 31) % SHARED_FLOWS).dst]++;
			}

	ip_hash_fold(hp.active_table);
	flow_key any = server_flow(0, 0);
	const flow_bucket &b = hp.active_table->buckets[ip_hash_index(&any, FLAG_INCOMING)];
	std::map<uint32_t, flow_record> got;
	for (const flow_chunk *c = b.head; c != nullptr; c = c->next) {
		// Chunks fill in order: only the last may have room.
		if (c->next != nullptr) {
			EXPECT_EQ(c->count, FLOW_CHUNK_RECORDS);
		}
		for (int i = 0; i < c->count; i++)
			ASSERT_TRUE(got.emplace(c->records[i].key.dst, c->records[i]).second) << "two records of a flow";
	}
	EXPECT_EQ(got.size(), want.size());
	EXPECT_EQ(hp.info.record_count, uint32_t(want.size()));
	for (auto &[dst, n] : want) {
		auto it = got.find(dst);
		ASSERT_NE(it, got.end()) << std::hex << ntohl(dst);
		EXPECT_EQ(it->second.packets, n);
		EXPECT_EQ(it->second.bytes, n * len_of(it->second.key));
	}
	ip_hash_clear(&hp.active_table);
}

}  // namespace
}  // namespace tallix_test
