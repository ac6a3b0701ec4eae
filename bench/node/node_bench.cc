// Benchmarks of the accounting node types, tallix and tallix6 side by side
// (family 4 and 6 of each benchmark): the flow-table lookup and insert,
// the memory a record takes, and the whole packet path through the
// framework on 1 to 8 threads. tallix is linked in; tallix6 is loaded from
// its module, as the host loads it, and its flow table is the engine's
// IPv6 instance. bench/node/families.sh runs them interleaved and prints
// tallix6's figures as ratios to tallix's.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "../../node/ng_tallix_index.h"
#include "../../node/ng_tallix_node.h"
#include "../../platform/kern/kern.h"
#include "../support/module.h"
#include "support/feeder.h"

namespace {

inline uint16_t htons(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }

// The engine's IPv6 instance needs its zone, made as tallix6's module makes
// its own.
void
load_engines_once()
{
	bench::load_tallix_once();
	static bool six = false;
	if (!six)
		tallix_mod_event<flow6_family>(MOD_LOAD, "Tallix6 bench", "ng_tallix6 bench cursor lock");
	six = true;
}

// Flow i: distinct destinations (and ports on verbose hooks), spread over
// the buckets like real traffic; an IPv6 flow's destination is a host of
// one /64, its interface identifier spread alike.
flow_key
flow(uint32_t i, bool verbose, flow4_family *)
{
	flow_key k{};
	k.src = htonl(0xc0000201u);
	k.dst = htonl(0x0a000000u + i * 2654435761u % 0x00ffffffu);
	if (verbose) {
		k.proto = 17;
		k.sport = htons(uint16_t(1024 + i % 50000));
		k.dport = htons(53);
	}
	return k;
}

flow6_key
flow(uint32_t i, bool verbose, flow6_family *)
{
	flow6_key k{};
	const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	memcpy(k.src, src, 16);
	memcpy(k.dst, src, 8);
	k.dst[1] = 0x02;
	uint32_t id = htonl(i * 2654435761u % 0x00ffffffu);
	memcpy(k.dst + 12, &id, 4);
	if (verbose) {
		k.proto = 17;
		k.sport = htons(uint16_t(1024 + i % 50000));
		k.dport = htons(53);
	}
	return k;
}

template <class F>
struct table_fixture {
	hook_priv_of<F> hp{};
	bool verbose;
	std::vector<typename F::key> keys;

	table_fixture(int n, bool verbose_) : verbose(verbose_)
	{
		hp.info.flags = verbose ? uint32_t(FLAG_VERBOSE) : 0u;
		hp.info.threshold = 0xffffffff;
		fill(n);
	}
	void fill(int n)
	{
		hp.active_table = ip_hash_alloc<F>();
		hp.info.record_count = 0;
		keys.clear();
		for (int i = 0; i < n; i++) {
			keys.push_back(flow(uint32_t(i), verbose, static_cast<F *>(nullptr)));
			ip_hash_account(&hp, &keys.back(), 64);
		}
	}
	// Bytes of memory per record: the chunks and the buckets' indexes over
	// the records (the table itself, its buckets, is a fixed cost per
	// hook: table_bytes).
	double bytes_per_record() const
	{
		size_t bytes = size_t(kern::zone_inuse(F::zone())) * sizeof(typename F::chunk);
		for (const auto &b : hp.active_table->buckets)
			bytes += flow_index_bytes(&b);
		return double(bytes) / double(keys.size());
	}
	// Bytes of memory per record of each CPU's counts.
	double count_bytes_per_record() const
	{
		int cpus;
		size_t bytes = ip_hash_counts_bytes(hp.active_table, &cpus);
		return cpus == 0 ? 0 : double(bytes) / cpus / double(keys.size());
	}
	~table_fixture() { ip_hash_clear(&hp.active_table); }
};

// A packet of a flow already in a table of N flows; the flows are taken in
// turn, so the cost is that of the average bucket.
template <class F>
void
BM_account_known(benchmark::State &state)
{
	load_engines_once();
	table_fixture<F> t(int(state.range(0)), state.range(1) != 0);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(ip_hash_account(&t.hp, &t.keys[i], 64));
		if (++i == t.keys.size())
			i = 0;
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["bytes_per_record"] = t.bytes_per_record();
	state.counters["table_bytes"] = double(sizeof(*t.hp.active_table));
}

// The first packet of a new flow in a table of about N flows: each
// iteration times a batch of new flows, a tenth of N (at least 10), into a
// table freshly filled with N flows outside the timing.
template <class F>
void
BM_account_new(benchmark::State &state)
{
	load_engines_once();
	const int n = int(state.range(0));
	const bool verbose = state.range(1) != 0;
	table_fixture<F> t(n, verbose);
	const uint32_t batch = uint32_t(n / 10 > 10 ? n / 10 : 10);
	for (auto _ : state) {
		ip_hash_clear(&t.hp.active_table);
		t.fill(n);
		auto start = std::chrono::steady_clock::now();
		for (uint32_t j = 0; j < batch; j++) {
			typename F::key k = flow(uint32_t(n) + j, verbose, static_cast<F *>(nullptr));
			benchmark::DoNotOptimize(ip_hash_account(&t.hp, &k, 64));
		}
		std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
		state.SetIterationTime(spent.count());
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * batch);
	state.counters["time_per_flow"] = benchmark::Counter(double(batch),
	    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void
table_args(benchmark::internal::Benchmark *b)
{
	for (int verbose : {0, 1})
		for (int n : {100, 10000, 100000})
			b->Args({n, verbose});
	b->ArgNames({"flows", "verbose"});
}
BENCHMARK_TEMPLATE(BM_account_known, flow4_family)->Name("BM_account_known/family:4")->Apply(table_args);
BENCHMARK_TEMPLATE(BM_account_known, flow6_family)->Name("BM_account_known/family:6")->Apply(table_args);
BENCHMARK_TEMPLATE(BM_account_new, flow4_family)->Name("BM_account_new/family:4")->Apply(table_args)
    ->UseManualTime();
BENCHMARK_TEMPLATE(BM_account_new, flow6_family)->Name("BM_account_new/family:6")->Apply(table_args)
    ->UseManualTime();

// ---- batches of known flows ---------------------------------------------------

// Packets of N known flows (spread over the buckets) in a long stream:
// heavy-tailed like the field capture's (a few flows take most packets,
// most are met now and then), or each packet's flow drawn uniformly. Each
// iteration counts the stream's next 32 packets, one call each or through
// the batch entry; the stream is far larger than the caches, as packets
// arriving are. With shared:1 another thread has counted in the table
// first (a flow of its own), so this one keeps counts of its own, as each
// thread does when several count into one hook.
void
BM_account_batch(benchmark::State &state)
{
	load_engines_once();
	const int n = int(state.range(0));
	const bool uniform = state.range(1) != 0, batched = state.range(2) != 0;
	table_fixture<flow4_family> t(0, false);
	if (state.range(3) != 0) {
		flow_key other = flow(uint32_t(n), false, static_cast<flow4_family *>(nullptr));
		std::thread([&] { ip_hash_account(&t.hp, &other, 64); }).join();
	}
	for (int i = 0; i < n; i++) {
		t.keys.push_back(flow(uint32_t(i), false, static_cast<flow4_family *>(nullptr)));
		ip_hash_account(&t.hp, &t.keys.back(), 64);
	}
	constexpr size_t STREAM = size_t(1) << 20;
	constexpr int BATCH = 32;
	std::vector<flow_key> stream(STREAM);
	std::vector<uint64_t> lens(STREAM);
	uint64_t x = 0x9e3779b97f4a7c15ull;
	for (size_t i = 0; i < STREAM; i++) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		double u = double(x >> 11) * 0x1p-53;
		// Pareto-like: flow f is met about as often as 1 / (f + 1).
		uint32_t f = uniform ? uint32_t(x % uint64_t(n)) : uint32_t(std::pow(double(n + 1), u)) - 1;
		stream[i] = t.keys[f < uint32_t(n) ? f : uint32_t(n) - 1];
		lens[i] = 40 + (x >> 40) % 1461;
	}
	int res[BATCH];
	size_t at = 0;
	for (auto _ : state) {
		if (batched) {
			ip_hash_account_batch(&t.hp, &stream[at], &lens[at], BATCH, res);
		} else {
			for (int j = 0; j < BATCH; j++)
				res[j] = ip_hash_account(&t.hp, &stream[at + j], lens[at + j]);
		}
		benchmark::DoNotOptimize(res);
		at = (at + BATCH) % STREAM;
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
	state.counters["ns_per_packet"] = benchmark::Counter(double(BATCH),
	    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
	state.counters["count_bytes_per_record_per_cpu"] = t.count_bytes_per_record();
}
BENCHMARK(BM_account_batch)->ArgNames({"flows", "uniform", "batched", "shared"})
    ->ArgsProduct({{100, 10000, 100000}, {0, 1}, {0, 1}, {0, 1}});

// ---- every flow in one bucket --------------------------------------------------

// Flow i of one upstream server talking to many local hosts, as an
// incoming hook sees it: the server's address alone picks the bucket.
flow_key
flow_from_server(uint32_t i)
{
	flow_key k{};
	k.src = htonl(0xcb007150u);  // 203.0.113.80
	k.dst = htonl(0x0a000000u + i);
	return k;
}

struct one_bucket_fixture {
	hook_priv hp{};
	std::vector<flow_key> keys;

	explicit one_bucket_fixture(uint32_t n)
	{
		hp.info.flags = FLAG_INCOMING;
		hp.info.threshold = 0xffffffff;
		fill(n);
	}
	void fill(uint32_t n)
	{
		hp.active_table = ip_hash_alloc();
		hp.info.record_count = 0;
		keys.clear();
		for (uint32_t i = 0; i < n; i++) {
			keys.push_back(flow_from_server(i));
			ip_hash_account(&hp, &keys.back(), 64);
		}
	}
	~one_bucket_fixture() { ip_hash_clear(&hp.active_table); }
};

// The flows 0 to n - 1 in turn, or scattered: a fixed permutation, so that
// neither the records nor the keys are met in the order they lie in memory.
std::vector<uint32_t>
lookup_order(uint32_t n, bool scattered)
{
	std::vector<uint32_t> order(n);
	for (uint32_t i = 0; i < n; i++)
		order[i] = i;
	uint64_t x = 0x9e3779b97f4a7c15ull;
	for (uint32_t i = n; scattered && i > 1; i--) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		std::swap(order[i - 1], order[x % i]);
	}
	return order;
}

// A packet of a known flow when all N flows share one bucket.
void
BM_account_known_one_bucket(benchmark::State &state)
{
	bench::load_tallix_once();
	one_bucket_fixture t(uint32_t(state.range(0)));
	std::vector<uint32_t> order = lookup_order(uint32_t(state.range(0)), state.range(1) != 0);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(ip_hash_account(&t.hp, &t.keys[order[i]], 64));
		if (++i == order.size())
			i = 0;
	}
	state.SetItemsProcessed(state.iterations());
	size_t index_bytes = 0;
	for (const flow_bucket &b : t.hp.active_table->buckets)
		index_bytes += flow_index_bytes(&b);
	state.counters["index_bytes_per_record"] = double(index_bytes) / double(t.keys.size());
}

// The same with the flows spread over the buckets (BM_account_known's
// flows), for the scattered order.
void
BM_account_known_scattered(benchmark::State &state)
{
	bench::load_tallix_once();
	table_fixture<flow4_family> t(int(state.range(0)), false);
	std::vector<uint32_t> order = lookup_order(uint32_t(state.range(0)), true);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(ip_hash_account(&t.hp, &t.keys[order[i]], 64));
		if (++i == order.size())
			i = 0;
	}
	state.SetItemsProcessed(state.iterations());
}

// The first packet of a new flow into a bucket that holds about N flows
// (batches of a tenth of N, at least 10, as in BM_account_new).
void
BM_account_new_one_bucket(benchmark::State &state)
{
	bench::load_tallix_once();
	const uint32_t n = uint32_t(state.range(0));
	one_bucket_fixture t(n);
	const uint32_t batch = n / 10 > 10 ? n / 10 : 10;
	for (auto _ : state) {
		ip_hash_clear(&t.hp.active_table);
		t.fill(n);
		auto start = std::chrono::steady_clock::now();
		for (uint32_t j = 0; j < batch; j++) {
			flow_key k = flow_from_server(n + j);
			benchmark::DoNotOptimize(ip_hash_account(&t.hp, &k, 64));
		}
		std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
		state.SetIterationTime(spent.count());
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * batch);
	state.counters["time_per_flow"] = benchmark::Counter(double(batch),
	    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void
one_bucket_args(benchmark::internal::Benchmark *b)
{
	for (int scattered : {0, 1})
		for (int n : {100, 1000, 10000, 100000})
			b->Args({n, scattered});
	b->ArgNames({"flows", "scattered"});
}
BENCHMARK(BM_account_known_one_bucket)->Apply(one_bucket_args);
BENCHMARK(BM_account_known_scattered)->ArgName("flows")->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_account_new_one_bucket)->ArgName("flows")->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)
    ->UseManualTime();

// ---- the packet path through the framework ------------------------------------
//
// Each benchmark takes the family as its first argument: 4 for a tallix
// node fed a 64-byte Ethernet frame carrying a 50-byte IPv4/UDP datagram,
// 6 for a tallix6 node fed a 64-byte frame carrying a 50-byte IPv6/UDP
// packet.

node_p g_feeder, g_node;
hook_p g_feed;
uint8_t g_frame[64];
int g_family;

void
load_tallix6_once()
{
	static module_t mod = nullptr;
	if (mod != nullptr)
		return;
	void *so = dlopen(TALLIX6_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
	if (so == nullptr)
		abort();
	auto *decl = static_cast<const module_declaration *>(dlsym(so, MODULE_DECLARATION_SYMBOL));
	if (decl == nullptr || kern::module_load(decl, &mod) != 0)
		abort();
}

// Where a frame's destination address ends: flows differ in its last word.
size_t
dst_word(int family)
{
	return family == 4 ? 14 + 16 : 14 + 24 + 12;
}

void
rcvdata_setup(const benchmark::State &state)
{
	bench::load_tallix_once();
	g_family = int(state.range(0));
	memset(g_frame, 0, sizeof(g_frame));
	uint8_t *ip = g_frame + 14;
	uint8_t *udp;
	if (g_family == 4) {
		g_frame[12] = 0x08;
		ip[0] = 0x45;
		ip[3] = 50;
		ip[8] = 64;
		ip[9] = 17;
		uint32_t src = htonl(0xc0000201u), dst = htonl(0x0a000001u);
		memcpy(ip + 12, &src, 4);
		memcpy(ip + 16, &dst, 4);
		udp = ip + 20;
	} else {
		load_tallix6_once();
		g_frame[12] = 0x86;
		g_frame[13] = 0xdd;
		ip[0] = 0x60;
		ip[5] = 10;
		ip[6] = 17;
		ip[7] = 64;
		const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
		memcpy(ip + 8, src, 16);
		memcpy(ip + 24, src, 16);
		ip[25] = 0x02;
		udp = ip + 40;
	}
	udp[0] = 0x13;
	udp[2] = 0x00;
	udp[3] = 0x35;
	support::feeder_make(&g_feeder);
	kern::node_make(g_family == 4 ? "tallix" : "tallix6", &g_node);
	kern::node_connect(g_feeder, "lan_out", g_node, "lan_out");
	g_feed = kern::hook_find(g_feeder, "lan_out");
	// Both types keep a hook's settings first in its state.
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(ng_findhook(g_node, "lan_out")));
	hp->info.threshold = 1000;
	static_assert(offsetof(hook_priv, info) == offsetof(hook6_priv, info));
}

void
rcvdata_teardown(const benchmark::State &)
{
	kern::node_shutdown(g_node);
	ng_unref_node(g_node);
	kern::node_shutdown(g_feeder);
	ng_unref_node(g_feeder);
}

// A packet of the 64-byte frame from the thread's mbuf cache, as the
// traffic sources make theirs.
struct mbuf *
frame_mbuf(const uint8_t *frame)
{
	struct mbuf *m = kern::m_gethdr(64);
	memcpy(m->m_data, frame, 64);
	m->m_len = m->m_pkthdr.len = 64;
	return m;
}

void
family_threads(benchmark::internal::Benchmark *b)
{
	b->ArgName("family")->Arg(4)->Arg(6)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
}

// One 64-byte frame of a known flow per iteration, delivered to the node
// by the framework (the packet made, delivered and freed).
void
BM_rcvdata_known_flow(benchmark::State &state)
{
	for (auto _ : state) {
		struct mbuf *m = frame_mbuf(g_frame);
		benchmark::DoNotOptimize(kern::send_data(g_feed, m));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rcvdata_known_flow)->Setup(rcvdata_setup)->Teardown(rcvdata_teardown)->Apply(family_threads);

// Frames of many flows, each thread its own 4096, all into one hook: the
// per-hook scaling when the threads share nothing but the hook. Compare
// with BM_rcvdata_known_flow, where every thread hits one flow.
constexpr uint32_t SPREAD_FLOWS = 4096;

void
spread_setup(const benchmark::State &state)
{
	rcvdata_setup(state);
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(ng_findhook(g_node, "lan_out")));
	hp->info.threshold = 0xffffffff;
}

void
BM_rcvdata_spread_flows(benchmark::State &state)
{
	uint8_t frame[64];
	memcpy(frame, g_frame, sizeof(frame));
	const size_t at = dst_word(g_family);
	uint32_t i = 0;
	const uint32_t base = uint32_t(state.thread_index()) * SPREAD_FLOWS;
	for (auto _ : state) {
		uint32_t dst = htonl(0x0a000000u + (base + i) * 2654435761u % 0x00ffffffu);
		memcpy(frame + at, &dst, 4);
		i = (i + 1) % SPREAD_FLOWS;
		struct mbuf *m = frame_mbuf(frame);
		benchmark::DoNotOptimize(kern::send_data(g_feed, m));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rcvdata_spread_flows)->Setup(spread_setup)->Teardown(rcvdata_teardown)->Apply(family_threads);

// Chains of 32 frames, as the replay and capture sources send them, of
// the flows base to base + flows - 1 in turn: the node counts a chain's
// keys through the flow table's batch entry. Items are frames.
void
send_flow_chains(benchmark::State &state, uint32_t base, uint32_t flows)
{
	constexpr int CHAIN = 32;
	uint8_t frame[64];
	memcpy(frame, g_frame, sizeof(frame));
	const size_t at = dst_word(g_family);
	uint32_t i = 0;
	int refused;
	for (auto _ : state) {
		struct mbuf *head = nullptr, **end = &head;
		for (int j = 0; j < CHAIN; j++) {
			uint32_t dst = htonl(0x0a000000u + (base + i) * 2654435761u % 0x00ffffffu);
			memcpy(frame + at, &dst, 4);
			i = (i + 1) % flows;
			*end = frame_mbuf(frame);
			end = &(*end)->m_nextpkt;
		}
		benchmark::DoNotOptimize(kern::send_chain(g_feed, head, &refused));
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * CHAIN);
}

// The spread flows (each thread its own 4096) in chains.
void
BM_rcvchain_spread_flows(benchmark::State &state)
{
	send_flow_chains(state, uint32_t(state.thread_index()) * SPREAD_FLOWS, SPREAD_FLOWS);
}
BENCHMARK(BM_rcvchain_spread_flows)->Setup(spread_setup)->Teardown(rcvdata_teardown)->Apply(family_threads);

// One table of 8 x 4096 flows whatever the thread count, split among the
// threads (each its own share of the flows), in chains: the scaling of one
// hook with the work held constant. In BM_rcvchain_spread_flows the table
// grows with the threads, so that more threads also means a larger working
// set per thread (records, index and counts lines of flows spread over
// every bucket), which the cache feels apart from any sharing.
void
BM_rcvchain_one_table(benchmark::State &state)
{
	const uint32_t share = 8 * SPREAD_FLOWS / uint32_t(state.threads());
	send_flow_chains(state, uint32_t(state.thread_index()) * share, share);
}
BENCHMARK(BM_rcvchain_one_table)->Setup(spread_setup)->Teardown(rcvdata_teardown)->Apply(family_threads);

// Frames of range(1) spread flows in chains of range(2) frames, as the
// replay and capture sources send them, on one thread: the packet path's
// cost per frame (frame made, chain delivered, decoded, counted, freed).
void
BM_rcvchain_lengths(benchmark::State &state)
{
	uint8_t frame[64];
	memcpy(frame, g_frame, sizeof(frame));
	const size_t at = dst_word(g_family);
	const uint32_t flows = uint32_t(state.range(1));
	const int chain = int(state.range(2));
	uint32_t i = 0;
	for (auto _ : state) {
		struct mbuf *head = nullptr, **end = &head;
		for (int k = 0; k < chain; k++) {
			uint32_t dst = htonl(0x0a000000u + i * 2654435761u % 0x00ffffffu);
			memcpy(frame + at, &dst, 4);
			i = (i + 1) % flows;
			struct mbuf *m = frame_mbuf(frame);
			*end = m;
			end = &m->m_nextpkt;
		}
		int refused = 0;
		benchmark::DoNotOptimize(kern::send_chain(g_feed, head, &refused));
	}
	state.SetItemsProcessed(state.iterations() * chain);
}
BENCHMARK(BM_rcvchain_lengths)->Setup(spread_setup)->Teardown(rcvdata_teardown)
    ->ArgNames({"family", "flows", "chain"})
    ->ArgsProduct({{4}, {4096, 100000}, {1, 8, 32, 64}})->UseRealTime();

// The same, but each thread's flows in buckets of its own (bucket index
// modulo the thread count): no two threads count into records of one
// chunk. Set beside BM_rcvdata_spread_flows, it shows what the records'
// sharing of cache lines across threads costs.
void
BM_rcvdata_own_buckets(benchmark::State &state)
{
	uint8_t frame[64];
	memcpy(frame, g_frame, sizeof(frame));
	const size_t at = dst_word(g_family);
	std::vector<uint32_t> dsts;
	const uint32_t t = uint32_t(state.thread_index()), n = uint32_t(state.threads());
	for (uint32_t i = 0; dsts.size() < SPREAD_FLOWS; i++) {
		uint32_t dst = htonl(0x0a000000u + i * 2654435761u % 0x00ffffffu);
		int bucket;
		if (g_family == 4) {
			flow_key k{};
			k.dst = dst;
			bucket = ip_hash_index(&k, 0);
		} else {
			flow6_key k{};
			memcpy(k.dst, frame + 14 + 24, 16);
			memcpy(k.dst + 12, &dst, 4);
			bucket = ip_hash_index(&k, 0);
		}
		if (uint32_t(bucket) % n == t)
			dsts.push_back(dst);
	}
	uint32_t i = 0;
	for (auto _ : state) {
		memcpy(frame + at, &dsts[i], 4);
		i = (i + 1) % SPREAD_FLOWS;
		struct mbuf *m = frame_mbuf(frame);
		benchmark::DoNotOptimize(kern::send_data(g_feed, m));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rcvdata_own_buckets)->Setup(spread_setup)->Teardown(rcvdata_teardown)->Apply(family_threads);

}  // namespace

BENCHMARK_MAIN();
