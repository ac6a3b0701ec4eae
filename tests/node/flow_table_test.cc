// The flow table: hash, lookup and insert, chunks, threshold, walks.
#include <algorithm>
#include <cerrno>
#include <set>

#include "node_fixture.h"

namespace tallix_test {
namespace {

flow_key
key(const char *src, const char *dst, uint8_t proto = 0, uint16_t sport = 0,
    uint16_t dport = 0, int32_t uid = 0)
{
	flow_key k{};
	k.src = ip4(src);
	k.dst = ip4(dst);
	k.proto = proto;
	k.sport = htons(sport);
	k.dport = htons(dport);
	k.uid = uid;
	return k;
}

// The key of the n-th flow to 192.168.1.10: all share one bucket on an
// outgoing hook that is not verbose.
flow_key
nth_to_one_dst(int n)
{
	flow_key k = key("10.0.0.0", "192.168.1.10");
	k.src = htonl(0x0a000000u + uint32_t(n));
	return k;
}

TEST(FlowHash, WorkedExamples)
{
	struct {
		uint32_t flags;
		flow_key key;
		int index;
	} cases[] = {
		{0, key("1.2.3.4", "192.168.1.10"), 468},
		{FLAG_INCOMING, key("10.0.0.1", "5.6.7.8"), 136},
		{FLAG_INCOMING | FLAG_VERBOSE, key("10.0.0.1", "5.6.7.8", 6, 80, 51000), 98},
		{FLAG_VERBOSE, key("1.2.3.4", "192.168.1.10", 1, 8, 0), 201},
	};
	for (auto &c : cases)
		EXPECT_EQ(ip_hash_index(&c.key, c.flags), c.index) << "flags " << c.flags;
}

TEST(FlowHash, ReadsOnlyTheHashedAddressAndPorts)
{
	// Outgoing, not verbose: the source, protocol, ports and uid are not
	// hashed, so every flow to one destination shares a bucket.
	flow_key a = key("1.1.1.1", "192.168.1.10", 6, 1, 2, 7);
	flow_key b = key("9.9.9.9", "192.168.1.10", 17, 3, 4, -1);
	EXPECT_EQ(ip_hash_index(&a, 0), ip_hash_index(&b, 0));
	// Verbose: protocol and uid still stay out of the hash.
	flow_key c = key("1.1.1.1", "192.168.1.10", 6, 80, 51000, 0);
	flow_key d = key("2.2.2.2", "192.168.1.10", 17, 80, 51000, 55);
	EXPECT_EQ(ip_hash_index(&c, FLAG_VERBOSE), ip_hash_index(&d, FLAG_VERBOSE));
}

class FlowTableTest : public NodeTest {
protected:
	void SetUp() override
	{
		NodeTest::SetUp();
		memset(&hp_, 0, sizeof(hp_));
		before_table_ = kern::malloc_inuse(M_NETGRAPH);
		hp_.active_table = ip_hash_alloc();
		ASSERT_NE(hp_.active_table, nullptr);
		hp_.info.threshold = 1000000;
	}
	void TearDown() override
	{
		ip_hash_clear(&hp_.active_table);
		ip_hash_clear(&other_);
		NodeTest::TearDown();
	}
	// The bucket's first chunk, its records exact.
	flow_chunk *head_of(const flow_key &k)
	{
		ip_hash_fold(hp_.active_table);
		return hp_.active_table->buckets[ip_hash_index(&k, hp_.info.flags)].head;
	}
	int account(const flow_key &k, uint16_t len = 100)
	{
		return ip_hash_account(&hp_, &k, len);
	}

	hook_priv hp_;
	flow_table *other_ = nullptr;
	long before_table_ = 0;  // M_NETGRAPH blocks before the table was made
};

TEST_F(FlowTableTest, CountsPacketsOfAFlowIntoOneRecord)
{
	kern::time_freeze(1700000000);
	flow_key k = key("10.0.0.1", "192.168.1.10");
	ASSERT_EQ(account(k, 60), 0);
	kern::time_freeze(1700000099);
	ASSERT_EQ(account(k, 1500), 0);
	ASSERT_EQ(account(k, 0), 0);

	flow_chunk *c = head_of(k);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->count, 1);
	EXPECT_EQ(memcmp(&c->records[0].key, &k, sizeof(k)), 0);
	EXPECT_EQ(c->records[0].packets, 3u);
	EXPECT_EQ(c->records[0].bytes, 1560u);
	EXPECT_EQ(c->records[0].time, 1700000000);  // the first packet's time
	EXPECT_EQ(hp_.info.record_count, 1u);
	// ip_hash_account leaves every other counter to its caller.
	EXPECT_EQ(hp_.info.total_packets, 0u);
	EXPECT_EQ(hp_.active_stats.packets, 0u);
}

TEST_F(FlowTableTest, KeysDifferingInAnyByteAreDifferentFlows)
{
	hp_.info.flags = FLAG_VERBOSE;
	flow_key base = key("10.0.0.1", "192.168.1.10", 17, 53, 1024, 1000);
	flow_key other_uid = base, other_port = base, other_reserved = base;
	other_uid.uid = 1001;
	other_port.sport = htons(54);
	other_reserved.reserved[1] = 1;
	for (const flow_key *k : {&base, &other_uid, &other_port, &other_reserved, &base})
		ASSERT_EQ(account(*k), 0);
	EXPECT_EQ(hp_.info.record_count, 4u);
	auto recs = table_records(hp_.active_table);
	ASSERT_EQ(recs.size(), 4u);
	uint32_t total = 0;
	for (auto &r : recs)
		total += r.packets;
	EXPECT_EQ(total, 5u);
}

TEST_F(FlowTableTest, FiftyFirstRecordOfABucketOpensASecondChunk)
{
	for (int i = 0; i < 51; i++)
		ASSERT_EQ(account(nth_to_one_dst(i), uint16_t(40 + i)), 0);
	flow_chunk *first = head_of(nth_to_one_dst(0));
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->count, 50);
	ASSERT_NE(first->next, nullptr);
	EXPECT_EQ(first->next->count, 1);
	EXPECT_EQ(first->next->next, nullptr);
	EXPECT_EQ(kern::zone_inuse(tallix_zone), 2);
	EXPECT_EQ(hp_.info.record_count, 51u);

	// Unused slots stay zero.
	flow_record zero{};
	EXPECT_EQ(memcmp(&first->next->records[1], &zero, sizeof(zero)), 0);

	// The walk gives the first chunk, then the second, records in the order
	// they were made.
	flow_chunk c;
	ASSERT_TRUE(ip_hash_getnext(hp_.active_table, &c));
	ASSERT_EQ(c.count, 50);
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(c.records[i].key.src, nth_to_one_dst(i).src) << i;
	ASSERT_TRUE(ip_hash_getnext(hp_.active_table, &c));
	ASSERT_EQ(c.count, 1);
	EXPECT_EQ(c.records[0].key.src, nth_to_one_dst(50).src);
	EXPECT_EQ(c.records[0].bytes, 90u);
	EXPECT_FALSE(ip_hash_getnext(hp_.active_table, &c));
}

TEST_F(FlowTableTest, FailedChunkAllocationRefusesAndChangesNothing)
{
	// An empty bucket, and a bucket whose only chunk is full.
	flow_key lone = key("10.0.0.1", "172.16.0.1");
	kern::fail_nth(kern::fault::zone_alloc, 1);
	EXPECT_EQ(account(lone), ENOMEM);
	EXPECT_EQ(head_of(lone), nullptr);
	EXPECT_EQ(hp_.info.record_count, 0u);

	for (int i = 0; i < 50; i++)
		ASSERT_EQ(account(nth_to_one_dst(i)), 0);
	kern::fail_nth(kern::fault::zone_alloc, 1);
	EXPECT_EQ(account(nth_to_one_dst(50)), ENOMEM);
	flow_chunk *first = head_of(nth_to_one_dst(0));
	EXPECT_EQ(first->count, 50);
	EXPECT_EQ(first->next, nullptr);
	EXPECT_EQ(hp_.info.record_count, 50u);
	EXPECT_EQ(kern::zone_inuse(tallix_zone), 1);

	// Known flows still count, and the flow gets its record once memory is
	// there again.
	EXPECT_EQ(account(nth_to_one_dst(7)), 0);
	EXPECT_EQ(account(nth_to_one_dst(50)), 0);
	EXPECT_EQ(account(lone), 0);
	EXPECT_EQ(hp_.info.record_count, 52u);
}

TEST_F(FlowTableTest, ThresholdRefusesNewFlowsOnly)
{
	struct {
		uint32_t threshold;
		int flows;
		int accepted;
	} cases[] = {{0, 3, 0}, {1, 3, 1}, {5, 8, 5}, {5, 5, 5}};
	for (auto &c : cases) {
		ip_hash_clear(&hp_.active_table);
		hp_.active_table = ip_hash_alloc();
		hp_.info.record_count = 0;
		hp_.info.threshold = c.threshold;
		for (int i = 0; i < c.flows; i++)
			EXPECT_EQ(account(nth_to_one_dst(i)), i < c.accepted ? 0 : ENOMEM)
			    << "threshold " << c.threshold << " flow " << i;
		// The first flows still count after the threshold is reached.
		for (int i = 0; i < c.accepted; i++)
			EXPECT_EQ(account(nth_to_one_dst(i)), 0);
		EXPECT_EQ(hp_.info.record_count, uint32_t(c.accepted));
		EXPECT_EQ(table_records(hp_.active_table).size(), size_t(c.accepted));
	}
}

TEST_F(FlowTableTest, WalkOfAnEmptyTableEndsAtOnce)
{
	flow_chunk c;
	memset(&c, 0x5a, sizeof(c));
	EXPECT_FALSE(ip_hash_getnext(hp_.active_table, &c));
	EXPECT_EQ(c.count, 0x5a5a5a5a);  // untouched
	EXPECT_EQ(hp_.active_table->curindex, -1);
}

TEST_F(FlowTableTest, WalkRestartsAfterItsEndAndResumesWhenAbandoned)
{
	// Three buckets, one chunk each: walk order is bucket order.
	const char *dsts[] = {"192.168.1.10", "10.1.2.3", "172.16.9.9"};
	std::vector<std::pair<int, uint32_t>> by_bucket;
	for (const char *d : dsts) {
		flow_key k = key("1.1.1.1", d);
		ASSERT_EQ(account(k), 0);
		by_bucket.push_back({ip_hash_index(&k, 0), k.dst});
	}
	std::sort(by_bucket.begin(), by_bucket.end());
	ASSERT_LT(by_bucket[0].first, by_bucket[1].first);
	ASSERT_LT(by_bucket[1].first, by_bucket[2].first);

	auto next_dst = [&]() -> uint32_t {
		flow_chunk c;
		return ip_hash_getnext(hp_.active_table, &c) ? c.records[0].key.dst : 0;
	};
	// A complete walk, one more call that ends it, then bucket 0 again.
	for (auto &b : by_bucket)
		EXPECT_EQ(next_dst(), b.second);
	EXPECT_EQ(next_dst(), 0u);
	EXPECT_EQ(next_dst(), by_bucket[0].second);
	// Abandoned after the first chunk, the walk resumes at the second.
	EXPECT_EQ(next_dst(), by_bucket[1].second);
	EXPECT_EQ(next_dst(), by_bucket[2].second);
	EXPECT_EQ(next_dst(), 0u);
}

TEST_F(FlowTableTest, InterleavedWalksOfTwoTablesKeepToTheirOwnRecords)
{
	// Each table's walk stands on its own: alternating calls on two tables
	// give each table exactly its records, each once.
	other_ = ip_hash_alloc();
	hook_priv other_hp{};
	other_hp.active_table = other_;
	other_hp.info.threshold = 1000000;
	std::set<uint32_t> want_a, want_b;
	for (int i = 0; i < 120; i++) {
		flow_key ka = key("1.1.1.1", "0.0.0.0"), kb = key("2.2.2.2", "0.0.0.0");
		ka.dst = htonl(0x0a000000u + uint32_t(i) * 77);
		kb.dst = htonl(0xac100000u + uint32_t(i) * 131);
		ASSERT_EQ(account(ka), 0);
		ASSERT_EQ(ip_hash_account(&other_hp, &kb, 1), 0);
		want_a.insert(ka.dst);
		want_b.insert(kb.dst);
	}
	// Every flow to one destination also fills a second chunk in table a.
	for (int i = 0; i < 60; i++) {
		flow_key k = nth_to_one_dst(i);
		ASSERT_EQ(account(k), 0);
	}

	std::multiset<uint32_t> got_a, got_b;
	size_t nsrc_a = 0;
	bool more_a = true, more_b = true;
	while (more_a || more_b) {
		flow_chunk c;
		if (more_a && (more_a = ip_hash_getnext(hp_.active_table, &c))) {
			for (auto &r : chunk_records(c)) {
				if (r.key.src == ip4("1.1.1.1"))
					got_a.insert(r.key.dst);
				else
					nsrc_a++;
			}
		}
		if (more_b && (more_b = ip_hash_getnext(other_, &c))) {
			for (auto &r : chunk_records(c)) {
				EXPECT_EQ(r.key.src, ip4("2.2.2.2"));
				got_b.insert(r.key.dst);
			}
		}
	}
	EXPECT_EQ(got_a, std::multiset<uint32_t>(want_a.begin(), want_a.end()));
	EXPECT_EQ(got_b, std::multiset<uint32_t>(want_b.begin(), want_b.end()));
	EXPECT_EQ(nsrc_a, 60u);
}

TEST_F(FlowTableTest, FreeingATableEndsOnlyItsOwnWalk)
{
	other_ = ip_hash_alloc();
	hook_priv other_hp{};
	other_hp.active_table = other_;
	other_hp.info.threshold = 100;
	for (int i = 0; i < 3; i++) {
		flow_key k = key("1.1.1.1", "0.0.0.0");
		k.dst = htonl(0x0a000000u + uint32_t(i) * 0x01000000u);
		ASSERT_EQ(account(k), 0);
		ASSERT_EQ(ip_hash_account(&other_hp, &k, 1), 0);
	}
	flow_chunk c;
	ASSERT_TRUE(ip_hash_getnext(hp_.active_table, &c));
	ASSERT_TRUE(ip_hash_getnext(other_, &c));
	ip_hash_clear(&other_);
	EXPECT_EQ(other_, nullptr);
	// The first table's walk goes on from its second chunk.
	EXPECT_EQ(table_records(hp_.active_table).size(), 2u);

	flow_table *none = nullptr;
	ip_hash_clear(&none);  // a slot holding none: nothing happens
	EXPECT_EQ(none, nullptr);
}

TEST_F(FlowTableTest, ClearReturnsEveryChunkAndTheBlock)
{
	for (int i = 0; i < 500; i++) {
		flow_key k = nth_to_one_dst(i);
		k.dst = htonl(0xc0a80000u + uint32_t(i % 7));
		ASSERT_EQ(account(k), 0);
	}
	EXPECT_GT(kern::zone_inuse(tallix_zone), 7);
	// The table, and the indexes of its buckets of more than a chunk.
	EXPECT_GT(kern::malloc_inuse(M_NETGRAPH), before_table_ + 1);
	ip_hash_clear(&hp_.active_table);
	EXPECT_EQ(hp_.active_table, nullptr);
	EXPECT_EQ(kern::zone_inuse(tallix_zone), 0);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), before_table_);
}

TEST_F(FlowTableTest, AllocFailureLeavesNothingBehind)
{
	long before = kern::malloc_inuse(M_NETGRAPH);
	kern::fail_nth(kern::fault::malloc_netgraph, 1);
	EXPECT_EQ(ip_hash_alloc(), nullptr);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), before);
}

}  // namespace
}  // namespace tallix_test
