// field_core_bench -- the accounting core of tallix in process, linked with
// the user-space kernel:
//
//  * BM_table_size: the per-packet cost of ip_hash_account for a known
//    flow against the table size, keys spread as real traffic spreads them
//    (outgoing non-verbose hook, hashed by destination);
//  * BM_table_skew: the same where every flow shares one bucket: an
//    incoming non-verbose hook (hashed by source) where one source talks
//    to N hosts;
//  * BM_replay_threads: a generated capture, split by flow over 1 to 8
//    threads that account into the same hook at once through the
//    framework; each run's per-flow totals are checked against the truth.
//
//   field_core_bench [--capture=FILE.pcap --truth=FILE.hosts|FILE.flows]
//                    [--verbose] [benchmark options]
//
// Without --capture the replay benchmarks are skipped. --verbose makes the
// replay hook verbose; its truth is then the .flows file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../../node/ng_tallix_node.h"
#include "../../platform/kern/kern.h"
#include "../support/module.h"
#include "../support/rng.h"
#include "field_data.h"
#include "support/feeder.h"

namespace {

using bench::rng;

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t bytes[4] = {a, b, c, d};
	uint32_t v;
	memcpy(&v, bytes, 4);
	return v;
}

// N distinct keys. Spread: sources and destinations from a few /16s, as in
// the generated traffic. Skewed: one source, N destinations.
std::vector<flow_key> make_keys(uint32_t n, bool skewed)
{
	static const uint8_t nets[][2] = {{10, 1}, {10, 20}, {172, 16}, {192, 168}, {198, 18}, {100, 64}};
	std::vector<flow_key> keys;
	keys.reserve(n);
	rng r{n * 31ull + skewed};
	uint32_t src = addr(192, 0, 2, 1);
	for (uint32_t i = 0; i < n; i++) {
		flow_key k{};
		// Distinct by construction: i picks the host within the /16 range.
		uint32_t host = i;
		auto &net = nets[host % 6];
		uint32_t h = host / 6;
		k.dst = addr(net[0], uint8_t(net[1] + (h >> 16)), uint8_t(h >> 8), uint8_t(h));
		if (!skewed) {
			uint64_t x = r.next();
			auto &sn = nets[x % 4];
			k.src = addr(sn[0], sn[1], uint8_t(x >> 8), uint8_t(x >> 16));
		} else {
			k.src = src;
		}
		keys.push_back(k);
	}
	// Look up in an order unrelated to insertion.
	for (size_t i = keys.size(); i > 1; i--)
		std::swap(keys[i - 1], keys[r.next() % i]);
	return keys;
}

struct table_fixture {
	hook_priv hp{};
	std::vector<flow_key> keys;
	long chunks = 0;

	table_fixture(uint32_t n, bool skewed)
	{
		long before = kern::zone_inuse_total();
		hp.info.flags = skewed ? uint32_t(FLAG_INCOMING) : 0u;
		hp.info.threshold = 0xffffffff;
		hp.active_table = ip_hash_alloc();
		if (!hp.active_table)
			abort();
		keys = make_keys(n, skewed);
		for (auto &k : keys)
			if (ip_hash_account(&hp, &k, 64) != 0)
				abort();
		chunks = kern::zone_inuse_total() - before;
	}
	~table_fixture() { ip_hash_clear(&hp.active_table); }
};

// The benchmark library calls a benchmark several times while it settles
// the iteration count; each table is filled once and kept for the
// process's life.
table_fixture &table_for(uint32_t n, bool skewed)
{
	static std::vector<std::unique_ptr<table_fixture>> tables;
	for (auto &t : tables)
		if (t->keys.size() == n && (t->hp.info.flags & FLAG_INCOMING) == (skewed ? FLAG_INCOMING : 0u))
			return *t;
	tables.push_back(std::make_unique<table_fixture>(n, skewed));
	return *tables.back();
}

void run_table(benchmark::State &state, bool skewed)
{
	bench::load_tallix_once();
	table_fixture &t = table_for(uint32_t(state.range(0)), skewed);
	if (t.hp.info.record_count != t.keys.size()) {
		state.SkipWithError("records missing after the fill");
		return;
	}
	std::vector<int> buckets;
	for (auto &k : t.keys)
		buckets.push_back(ip_hash_index(&k, t.hp.info.flags));
	std::sort(buckets.begin(), buckets.end());
	size_t used = size_t(std::unique(buckets.begin(), buckets.end()) - buckets.begin());
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(ip_hash_account(&t.hp, &t.keys[i], 64));
		if (++i == t.keys.size())
			i = 0;
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["records"] = double(t.keys.size());
	state.counters["buckets_used"] = double(used);
	// What the records cost in chunk memory (the table and any index
	// aside; ngd's resident set per record gives the whole).
	state.counters["chunk_bytes_per_record"] = double(t.chunks) * sizeof(flow_chunk) / double(t.keys.size());
}

void BM_table_size(benchmark::State &state) { run_table(state, false); }
void BM_table_skew(benchmark::State &state) { run_table(state, true); }

BENCHMARK(BM_table_size)->ArgName("flows")->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);
// All flows in one bucket: the worst case of a table hashed by one address.
BENCHMARK(BM_table_skew)->ArgName("flows")->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

// ---- replay of a capture, split by flow over threads ----------------------------

std::string g_capture, g_truth;
bool g_verbose = false;
bool g_replay_failed = false;

field::frames g_frames;
std::vector<uint32_t> g_flow_hash;  // per frame, by its two addresses
std::string g_load_error;
bool g_loaded = false;

bool load_capture()
{
	if (g_loaded)
		return g_load_error.empty();
	g_loaded = true;
	g_load_error = field::load_frames(g_capture, &g_frames);
	for (size_t i = 0; i < g_frames.length.size(); i++) {
		// Split by flow: the two addresses decide the thread, so every
		// packet of a flow is accounted by one thread, in order.
		const uint8_t *d = &g_frames.bytes[g_frames.offset[i]];
		uint32_t s = 0, t = 0;
		if (g_frames.length[i] >= 34) {
			memcpy(&s, d + 26, 4);
			memcpy(&t, d + 30, 4);
		}
		uint64_t x = (uint64_t(s) << 32 | t) * 0x9E3779B97F4A7C15ull;
		g_flow_hash.push_back(uint32_t(x >> 40));
	}
	return g_load_error.empty();
}

// Keys as the node stores them: addresses and ports in network order.
struct key_bytes {
	uint32_t src, dst;
	uint16_t sport, dport;
	uint8_t proto;
	bool operator==(const key_bytes &o) const
	{
		return src == o.src && dst == o.dst && sport == o.sport && dport == o.dport && proto == o.proto;
	}
};
struct key_bytes_hash {
	size_t operator()(const key_bytes &k) const
	{
		uint64_t h = (uint64_t(k.src) << 32 | k.dst) ^
		             ((uint64_t(k.sport) << 24 | uint64_t(k.dport) << 8 | k.proto) * 0x9E3779B97F4A7C15ull);
		h ^= h >> 33;
		h *= 0xFF51AFD7ED558CCDull;
		return size_t(h ^ (h >> 29));
	}
};
struct counts {
	uint64_t packets, bytes;
};
using truth_map = std::unordered_map<key_bytes, counts, key_bytes_hash>;

bool load_truth(truth_map *out, std::string *error)
{
	std::vector<field::truth_entry> v;
	*error = field::load_truth(g_truth, g_verbose, &v);
	for (auto &e : v)
		(*out)[key_bytes{e.src, e.dst, __builtin_bswap16(e.sport), __builtin_bswap16(e.dport), e.proto}] =
		    counts{e.packets, e.bytes};
	return error->empty();
}

// Compares the checkpointed table of the hook with the truth, key by key.
std::string check_against_truth(hook_priv *hp, const truth_map &truth)
{
	truth_map got;
	flow_chunk chunk;
	uint64_t repeated = 0;
	while (ip_hash_getnext(hp->checkpointed_table, &chunk)) {
		for (int i = 0; i < chunk.count && i < FLOW_CHUNK_RECORDS; i++) {
			const flow_record &r = chunk.records[i];
			key_bytes k{r.key.src, r.key.dst, r.key.sport, r.key.dport, r.key.proto};
			auto [it, fresh] = got.try_emplace(k, counts{r.packets, r.bytes});
			repeated += !fresh;
		}
	}
	if (repeated)
		return std::to_string(repeated) + " keys repeated";
	if (got.size() != truth.size())
		return std::to_string(got.size()) + " keys, truth " + std::to_string(truth.size());
	for (auto &[k, t] : truth) {
		auto it = got.find(k);
		if (it == got.end())
			return "a key of the truth is missing";
		if (it->second.packets != t.packets || it->second.bytes != t.bytes)
			return "a key's totals differ from the truth";
	}
	return "";
}

// The frames stay in the loaded capture; nothing to free.
void frame_kept(void *, void *) {}

void BM_replay_threads(benchmark::State &state)
{
	if (g_capture.empty() || g_truth.empty()) {
		state.SkipWithError("no --capture and --truth given");
		return;
	}
	if (!load_capture()) {
		state.SkipWithError(g_load_error.c_str());
		return;
	}
	static truth_map truth;
	static std::string truth_error;
	if (truth.empty() && truth_error.empty() && !load_truth(&truth, &truth_error) && truth_error.empty())
		truth_error = "empty truth";
	if (!truth_error.empty()) {
		state.SkipWithError(truth_error.c_str());
		return;
	}
	bench::load_tallix_once();
	node_p feeder, node;
	if (support::feeder_make(&feeder) != 0 || kern::node_make("tallix", &node) != 0 ||
	    kern::node_connect(feeder, "acct_out", node, "acct_out") != 0) {
		state.SkipWithError("cannot build the graph");
		return;
	}
	hook_p feed = kern::hook_find(feeder, "acct_out");
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(ng_findhook(node, "acct_out")));
	hp->info.threshold = 0xffffffff;
	hp->info.flags |= g_verbose ? uint32_t(FLAG_VERBOSE) : 0u;

	const unsigned nthreads = unsigned(state.range(0));
	std::vector<std::vector<uint32_t>> parts(nthreads);
	for (uint32_t i = 0; i < g_frames.length.size(); i++)
		parts[g_flow_hash[i] % nthreads].push_back(i);

	std::string failure;
	for (auto _ : state) {
		std::atomic<unsigned> ready{0};
		std::atomic<bool> go{false};
		std::vector<std::thread> threads;
		for (unsigned t = 0; t < nthreads; t++)
			threads.emplace_back([&, t] {
				ready++;
				while (!go.load(std::memory_order_acquire))
					;
				// Frames go out in place, as the mapped replay sends them.
				for (uint32_t i : parts[t])
					kern::send_data(feed, kern::m_wrap(&g_frames.bytes[g_frames.offset[i]],
					                                   int(g_frames.length[i]), frame_kept, nullptr));
			});
		while (ready.load() != nthreads)
			;
		auto start = std::chrono::steady_clock::now();
		go.store(true, std::memory_order_release);
		for (auto &th : threads)
			th.join();
		auto end = std::chrono::steady_clock::now();
		state.SetIterationTime(std::chrono::duration<double>(end - start).count());

		state.PauseTiming();
		if (ip_account_checkpoint(hp) != 0) {
			failure = "checkpoint failed";
		} else {
			std::string why = check_against_truth(hp, truth);
			if (!why.empty())
				failure = why;
			ip_hash_clear(&hp->checkpointed_table);
		}
		state.ResumeTiming();
		if (!failure.empty())
			break;
	}
	kern::node_shutdown(node);
	ng_unref_node(node);
	kern::node_shutdown(feeder);
	ng_unref_node(feeder);
	if (!failure.empty()) {
		fprintf(stderr, "field_core_bench: replay on %u threads: totals differ from the truth: %s\n",
		        nthreads, failure.c_str());
		g_replay_failed = true;
		state.SkipWithError(("totals differ from the truth: " + failure).c_str());
		return;
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(g_frames.length.size()));
	state.counters["threads"] = nthreads;
}
BENCHMARK(BM_replay_threads)
    ->ArgName("threads")
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
	std::vector<char *> rest;
	for (int i = 0; i < argc; i++) {
		std::string a = argv[i];
		if (a.rfind("--capture=", 0) == 0)
			g_capture = a.substr(10);
		else if (a.rfind("--truth=", 0) == 0)
			g_truth = a.substr(8);
		else if (a == "--verbose")
			g_verbose = true;
		else
			rest.push_back(argv[i]);
	}
	int n = int(rest.size());
	benchmark::Initialize(&n, rest.data());
	if (benchmark::ReportUnrecognizedArguments(n, rest.data()))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	// A replay whose totals differ from the truth fails the run.
	return g_replay_failed ? 1 : 0;
}
