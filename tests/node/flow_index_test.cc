// The index of the flow buckets: whatever the traffic and whatever memory
// allows, a table with the index holds exactly what the plain lookup and
// insert of 50-record chunks gives: the same results packet by packet, the
// same chunk images in the same lists, the same walk.
#include <array>
#include <cerrno>
#include <map>
#include <random>
#include <string>

#include "../../node/ng_tallix_index.h"
#include "node_fixture.h"

namespace tallix_test {
namespace {

// The flow table as a plain record of chunks per bucket: a record is made
// in the last chunk of its bucket while it has room, else in a new chunk
// linked at the end. Lookups go by key, which names at most one record.
// It also keeps the countdown of an armed chunk failure: the table's chunk
// allocations are exactly the ones it needs.
struct reference_table {
	uint32_t flags = 0;
	uint32_t threshold = 0;
	uint32_t record_count = 0;
	std::vector<std::vector<flow_chunk>> buckets = std::vector<std::vector<flow_chunk>>(FLOW_HASH_SIZE);
	std::map<std::array<uint8_t, sizeof(flow_key)>, std::pair<int, int>> where;  // bucket, record
	long chunk_countdown = 0;   // as kern::fail_nth(zone_alloc, n) left it
	long chunk_failures = 0;

	static std::array<uint8_t, sizeof(flow_key)> bytes_of(const flow_key &k)
	{
		std::array<uint8_t, sizeof(flow_key)> a;
		memcpy(a.data(), &k, sizeof(k));
		return a;
	}

	int account(const flow_key &k, uint64_t len, int64_t now)
	{
		int b = ip_hash_index(&k, flags);
		auto &chunks = buckets[size_t(b)];
		auto it = where.find(bytes_of(k));
		if (it == where.end()) {
			if (record_count >= threshold)
				return ENOMEM;
			bool need_chunk = chunks.empty() || chunks.back().count == FLOW_CHUNK_RECORDS;
			if (need_chunk && chunk_countdown > 0 && --chunk_countdown == 0) {
				chunk_failures++;
				return ENOMEM;
			}
			if (need_chunk)
				chunks.emplace_back(flow_chunk{});
			flow_chunk &c = chunks.back();
			flow_record &r = c.records[c.count];
			r.key = k;
			r.time = now;
			it = where.emplace(bytes_of(k),
			    std::make_pair(b, int(chunks.size() - 1) * FLOW_CHUNK_RECORDS + c.count)).first;
			c.count++;
			record_count++;
		}
		auto [bi, n] = it->second;
		flow_record &r = buckets[size_t(bi)][size_t(n / FLOW_CHUNK_RECORDS)].records[n % FLOW_CHUNK_RECORDS];
		r.packets++;
		r.bytes += len;
		return 0;
	}
};

// A chunk image, the link aside (it is a pointer of the real table).
::testing::AssertionResult
same_image(const flow_chunk &got, const flow_chunk &want)
{
	if (memcmp(&got, &want, offsetof(flow_chunk, next)) == 0)
		return ::testing::AssertionSuccess();
	for (int i = 0; i < FLOW_CHUNK_RECORDS; i++)
		if (memcmp(&got.records[i], &want.records[i], sizeof(flow_record)) != 0)
			return ::testing::AssertionFailure() << "count " << got.count << " (want "
			    << want.count << "), first differing slot " << i << ": packets "
			    << got.records[i].packets << " (want " << want.records[i].packets << ")";
	return ::testing::AssertionFailure() << "count " << got.count << ", want " << want.count;
}

// Every bucket's list holds the reference's chunks, in order; the walk
// gives the same images in bucket order; the record count agrees.
void
expect_same_table(flow_table *t, const reference_table &ref, uint32_t record_count)
{
	EXPECT_EQ(record_count, ref.record_count);
	ip_hash_fold(t);
	for (int b = 0; b < FLOW_HASH_SIZE; b++) {
		const auto &want = ref.buckets[size_t(b)];
		size_t n = 0;
		for (flow_chunk *c = t->buckets[b].head; c != nullptr; c = c->next, n++) {
			ASSERT_LT(n, want.size()) << "bucket " << b << " has more chunks";
			ASSERT_TRUE(same_image(*c, want[n])) << "bucket " << b << " chunk " << n;
		}
		ASSERT_EQ(n, want.size()) << "bucket " << b;
	}
	flow_chunk got;
	for (const auto &chunks : ref.buckets)
		for (const flow_chunk &want : chunks) {
			ASSERT_TRUE(ip_hash_getnext(t, &got));
			ASSERT_TRUE(same_image(got, want));
		}
	EXPECT_FALSE(ip_hash_getnext(t, &got));
}

enum class traffic {
	spread,         // sources and destinations all over
	one_bucket,     // one source to many hosts, on an incoming hook
	one_bucket_ports,  // one pair of hosts, ports (and uids) that hash alike
	few_buckets,    // four sources to many hosts
};

// Flow f of a kind of traffic; its flows are distinct by construction.
flow_key
flow_of(traffic s, uint32_t f)
{
	flow_key k{};
	switch (s) {
	case traffic::spread:
		k.src = htonl(0x0a000000u + ((f * 7919u) & 0x00ffffffu));
		k.dst = htonl(0xc0a80000u + (f * 40503u) % 0xffffu);
		k.proto = uint8_t(f % 2 ? 6 : 17);
		k.sport = htons(uint16_t(1024 + f % 60000));
		k.dport = htons(uint16_t(f % 7 == 0 ? 53 : 443));
		break;
	case traffic::one_bucket:
		k.src = htonl(0xcb007150u);
		k.dst = htonl(0x0a000000u + f);
		break;
	case traffic::one_bucket_ports: {
		// sport ^ dport is the same for every flow, so is the bucket; keys
		// that differ only in the uid come in threes.
		uint16_t p = uint16_t(1024 + f / 3);
		k.src = htonl(0xcb007150u);
		k.dst = htonl(0x0a000001u);
		k.proto = 17;
		k.sport = htons(p);
		k.dport = htons(uint16_t(p ^ 0x1234));
		k.uid = int32_t(f % 3) - 1;
		break;
	}
	case traffic::few_buckets:
		k.src = htonl(0xcb007150u + (f % 4) * 0x01000000u);
		k.dst = htonl(0x0a000000u + f / 4);
		break;
	}
	return k;
}

struct stream_case {
	const char *name;
	traffic kind;
	uint32_t flags;
	uint32_t threshold;
	uint32_t flows;        // distinct flows the stream may use
	int packets;
	bool index_faults;     // index allocations fail now and then
	bool chunk_faults;     // chunk allocations fail now and then
	int shortage_from, shortage_to;  // packets during which every index allocation fails
};

class FlowIndexTest : public NodeTest {
protected:
	void SetUp() override
	{
		NodeTest::SetUp();
		memset(&hp_, 0, sizeof(hp_));
		before_table_ = kern::malloc_inuse(M_NETGRAPH);
		hp_.active_table = ip_hash_alloc();
		ASSERT_NE(hp_.active_table, nullptr);
	}
	void TearDown() override
	{
		kern::fail_clear();
		ip_hash_clear(&hp_.active_table);
		NodeTest::TearDown();
	}
	size_t index_bytes() const
	{
		size_t n = 0;
		for (const flow_bucket &b : hp_.active_table->buckets)
			n += flow_index_bytes(&b);
		return n;
	}

	hook_priv hp_;
	long before_table_ = 0;
};

// Packets go one call each, or in batches of 1 to 40 through the batch
// entry, which must give every packet the single call's result.
TEST_F(FlowIndexTest, SameTableAsThePlainLookupWhateverTheTrafficAndMemory)
{
	const stream_case cases[] = {
		{"spread, verbose", traffic::spread, FLAG_VERBOSE, 0xffffffff, 20000, 60000, false, false, 0, 0},
		{"one bucket", traffic::one_bucket, FLAG_INCOMING, 0xffffffff, 12000, 50000, false, false, 0, 0},
		{"one bucket, threshold crossed", traffic::one_bucket, FLAG_INCOMING, 3000, 6000, 30000, false, false, 0, 0},
		{"one bucket by ports and uids", traffic::one_bucket_ports, FLAG_INCOMING | FLAG_VERBOSE | FLAG_SAVEUID,
		    0xffffffff, 6000, 30000, false, false, 0, 0},
		{"four buckets, index allocations failing", traffic::few_buckets, FLAG_INCOMING, 0xffffffff, 10000,
		    40000, true, false, 0, 0},
		{"one bucket, a long shortage, then memory", traffic::one_bucket, FLAG_INCOMING, 0xffffffff, 8000,
		    40000, false, true, 4000, 16000},
		// No memory for any CPU's counts at first: every packet counts
		// into its record, and later ones into counts folded on top.
		{"spread, no memory for counts at first", traffic::spread, 0, 0xffffffff, 5000, 30000, false, false, 0,
		    12000},
		{"spread, threshold crossed, every allocation failing", traffic::spread, 0, 30000, 40000, 110000, true,
		    true, 0, 0},
	};
	for (bool batched : {false, true})
		for (const stream_case &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (batched ? ", batched" : ", one by one"));
			ip_hash_clear(&hp_.active_table);
			hp_.active_table = ip_hash_alloc();
			ASSERT_NE(hp_.active_table, nullptr);
			hp_.info.flags = c.flags;
			hp_.info.threshold = c.threshold;
			hp_.info.record_count = 0;
			reference_table ref;
			ref.flags = c.flags;
			ref.threshold = c.threshold;

			std::mt19937 rnd(uint32_t(c.packets) ^ c.flows ^ c.flags);
			std::uniform_real_distribution<double> u(0, 1);
			long malloc_failures = kern::fault_hits(kern::fault::malloc_netgraph);
			long chunk_failures = kern::fault_hits(kern::fault::zone_alloc);
			uint32_t seen = 0;
			flow_key keys[40];
			uint64_t lens[40];
			int got[40];
			for (int p = 0; p < c.packets;) {
				int n = batched ? 1 + int(rnd() % 40) : 1;
				n = std::min(n, c.packets - p);
				for (int i = 0; i < n; i++) {
					// New flows a third of the time while there are any;
					// otherwise a known one, the older ones more often.
					uint32_t f = seen < c.flows && (seen == 0 || u(rnd) < 0.35) ? seen++
					    : uint32_t(double(seen) * u(rnd) * u(rnd));
					keys[i] = flow_of(c.kind, f);
					lens[i] = 20 + rnd() % 1481;
				}
				int64_t now = 1700000000 + p / 500;
				kern::time_freeze(now);

				bool shortage = p >= c.shortage_from && p < c.shortage_to;
				if (shortage || (c.index_faults && rnd() % 64 < uint32_t(n)))
					kern::fail_nth(kern::fault::malloc_netgraph, shortage ? 1 : 1 + rnd() % 4);
				if (c.chunk_faults && rnd() % 200 < uint32_t(n)) {
					ref.chunk_countdown = 1 + rnd() % 3;
					kern::fail_nth(kern::fault::zone_alloc, ref.chunk_countdown);
				}

				if (batched)
					ip_hash_account_batch(&hp_, keys, lens, n, got);
				else
					got[0] = ip_hash_account(&hp_, &keys[0], lens[0]);
				for (int i = 0; i < n; i++)
					ASSERT_EQ(got[i], ref.account(keys[i], lens[i], now)) << "packet " << p + i;
				ASSERT_EQ(kern::fault_hits(kern::fault::zone_alloc) - chunk_failures, ref.chunk_failures)
				    << "after packet " << p + n - 1;
				// Halfway, the counts go into the records and are made
				// again as packets need them.
				if (p < c.packets / 2 && p + n >= c.packets / 2)
					ip_hash_fold(hp_.active_table);
				p += n;
			}
			kern::fail_clear();
			if (c.index_faults || c.shortage_to > 0) {
				EXPECT_GT(kern::fault_hits(kern::fault::malloc_netgraph), malloc_failures);
			}
			expect_same_table(hp_.active_table, ref, hp_.info.record_count);
		}
	// Every chunk, index and count goes with the table.
	ip_hash_clear(&hp_.active_table);
	EXPECT_EQ(kern::zone_inuse(tallix_zone), 0);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), before_table_);
}

TEST_F(FlowIndexTest, KnownFlowsAllocateNothing)
{
	hp_.info.flags = FLAG_INCOMING;
	hp_.info.threshold = 0xffffffff;
	for (uint32_t f = 0; f < 5000; f++) {
		flow_key k = flow_of(traffic::one_bucket, f);
		ASSERT_EQ(ip_hash_account(&hp_, &k, 64), 0);
	}
	// An armed failure that no packet of a known flow consumes.
	kern::fail_nth(kern::fault::malloc_netgraph, 1);
	kern::fail_nth(kern::fault::zone_alloc, 1);
	for (int round = 0; round < 3; round++)
		for (uint32_t f = 0; f < 5000; f++) {
			flow_key k = flow_of(traffic::one_bucket, f);
			ASSERT_EQ(ip_hash_account(&hp_, &k, 64), 0);
		}
	EXPECT_EQ(kern::fault_pending(kern::fault::malloc_netgraph), 1);
	EXPECT_EQ(kern::fault_pending(kern::fault::zone_alloc), 1);
	EXPECT_EQ(hp_.info.record_count, 5000u);
}

TEST_F(FlowIndexTest, IndexTakesAtMostSixteenBytesPerRecord)
{
	// Small and large buckets, each size looked at after every insertion,
	// and a table of 100,000 flows spread over every bucket. Indexes
	// replaced while packets run wait for the next reclaim, and are never
	// more than the one in use: at most twice the bound until then.
	hp_.info.flags = FLAG_INCOMING;
	hp_.info.threshold = 0xffffffff;
	flow_key first = flow_of(traffic::one_bucket, 0);
	const flow_bucket &b = hp_.active_table->buckets[ip_hash_index(&first, FLAG_INCOMING)];
	for (uint32_t f = 0; f < 20000; f++) {
		flow_key k = flow_of(traffic::one_bucket, f);
		ASSERT_EQ(ip_hash_account(&hp_, &k, 64), 0);
		if (f < FLOW_INDEX_MIN_RECORDS) {
			ASSERT_EQ(flow_index_bytes(&b), 0u) << "an index for a bucket of a few records";
			continue;
		}
		ASSERT_LE(flow_index_bytes(&b), 32 * size_t(f + 1)) << f + 1 << " records, before a reclaim";
		if (f % 7 == 0 || f % 1000 == 999) {
			ip_hash_reclaim(hp_.active_table);
			ASSERT_LE(flow_index_bytes(&b), 16 * size_t(f + 1)) << f + 1 << " records";
			ASSERT_EQ(hp_.active_table->retired_bytes, 0u);
		}
	}

	ip_hash_clear(&hp_.active_table);
	hp_.active_table = ip_hash_alloc();
	hp_.info.flags = 0;
	hp_.info.record_count = 0;
	for (uint32_t f = 0; f < 100000; f++) {
		flow_key k = flow_of(traffic::spread, f);
		ASSERT_EQ(ip_hash_account(&hp_, &k, 64), 0);
	}
	EXPECT_GT(index_bytes(), 0u);
	EXPECT_LE(index_bytes(), 32u * 100000);
	ip_hash_reclaim(hp_.active_table);
	EXPECT_LE(index_bytes(), 16u * 100000);
}

}  // namespace
}  // namespace tallix_test
