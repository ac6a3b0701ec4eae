// kern_bench.cc -- the per-packet framework path, the per-CPU counters and
// the read-mostly lock, on 1 to 8 threads. Items per second are for all threads together.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "kern.h"
#include "support/feeder.h"

namespace {

constexpr int MAX_THREADS = 8;

struct graph {
	hook_p own[MAX_THREADS];   // src:outN -> sink:inN (two feeder nodes)
	hook_p shared;             // src:all -> sink:all
};

graph &setup()
{
	static graph g;
	static std::once_flag once;
	std::call_once(once, [] {
		kern::init();
		node_p src = nullptr, sink = nullptr;
		support::feeder_make(&src);
		support::feeder_make(&sink);
		for (int i = 0; i < MAX_THREADS; i++) {
			std::string o = "out" + std::to_string(i), in = "in" + std::to_string(i);
			kern::node_connect(src, o.c_str(), sink, in.c_str());
			g.own[i] = kern::hook_find(src, o.c_str());
		}
		kern::node_connect(src, "all", sink, "all");
		g.shared = kern::hook_find(src, "all");
	});
	return g;
}

// A 64-byte packet from the per-thread cache, through the gate, to a node
// that frees it: what the host does for every captured frame.
void BM_SendData(benchmark::State &state)
{
	hook_p h = setup().own[state.thread_index() % MAX_THREADS];
	char frame[64] = {};
	for (auto _ : state) {
		struct mbuf *m = kern::m_gethdr(sizeof frame);
		__builtin_memcpy(m->m_data, frame, sizeof frame);
		m->m_len = m->m_pkthdr.len = sizeof frame;
		benchmark::DoNotOptimize(kern::send_data(h, m));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendData)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Chains of range(0) such packets in one send, to a node that takes them
// one by one (the framework splits the chain): the per-chain costs
// (epoch, gate, the chain's item) shared by its packets.
void BM_SendChain(benchmark::State &state)
{
	hook_p h = setup().own[state.thread_index() % MAX_THREADS];
	const int n = static_cast<int>(state.range(0));
	char frame[64] = {};
	for (auto _ : state) {
		struct mbuf *head = nullptr, **end = &head;
		for (int i = 0; i < n; i++) {
			struct mbuf *m = kern::m_gethdr(sizeof frame);
			__builtin_memcpy(m->m_data, frame, sizeof frame);
			m->m_len = m->m_pkthdr.len = sizeof frame;
			*end = m;
			end = &m->m_nextpkt;
		}
		int refused = 0;
		benchmark::DoNotOptimize(kern::send_chain(h, head, &refused));
	}
	state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SendChain)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Threads(1)->Threads(8)->UseRealTime();

// The same, with every thread on one hook of one node.
void BM_SendDataOneHook(benchmark::State &state)
{
	hook_p h = setup().shared;
	char frame[64] = {};
	for (auto _ : state) {
		struct mbuf *m = kern::m_gethdr(sizeof frame);
		__builtin_memcpy(m->m_data, frame, sizeof frame);
		m->m_len = m->m_pkthdr.len = sizeof frame;
		benchmark::DoNotOptimize(kern::send_data(h, m));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendDataOneHook)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// One lock read by every thread, as a flow bucket is.
void BM_RmReadLock(benchmark::State &state)
{
	static rmlock lock;
	static std::once_flag once;
	std::call_once(once, [] { rm_init(&lock, "bench"); });
	for (auto _ : state) {
		rm_priotracker tr;
		rm_rlock(&lock, &tr);
		benchmark::ClobberMemory();
		rm_runlock(&lock, &tr);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RmReadLock)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The write side, uncontended: taken to insert a new flow.
void BM_RmWriteLock(benchmark::State &state)
{
	static rmlock lock;
	static std::once_flag once;
	std::call_once(once, [] { rm_init(&lock, "bench-w"); });
	for (auto _ : state) {
		rm_wlock(&lock);
		benchmark::ClobberMemory();
		rm_wunlock(&lock);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RmWriteLock);

// A per-CPU counter add, as the node makes two to four of per packet: each
// thread adds to one counter that every thread shares, and to its own.
void BM_CounterAdd(benchmark::State &state)
{
	static counter_u64_t shared = [] {
		kern::init();
		return counter_u64_alloc(M_WAITOK);
	}();
	counter_u64_t own = counter_u64_alloc(M_WAITOK);
	if (shared == nullptr || own == nullptr) {
		state.SkipWithError("no counter");
		return;
	}
	for (auto _ : state) {
		counter_u64_add(shared, 1);
		counter_u64_add(own, 64);
	}
	benchmark::DoNotOptimize(counter_u64_fetch(own));
	counter_u64_free(own);
	state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(8)->UseRealTime();

// A control message to a node while no packet flows: the writer side of
// the gate (a process-wide barrier, then a scan of the thread slots).
void BM_ControlMessage(benchmark::State &state)
{
	static node_p target = [] {
		setup();
		node_p n = nullptr;
		support::feeder_make(&n);
		kern::node_name(n, "bench_target");
		return n;
	}();
	benchmark::DoNotOptimize(target);
	for (auto _ : state) {
		auto *msg = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg), M_NETGRAPH_MSG, M_NOWAIT | M_ZERO));
		// No reply handler is set: the feeder frees the message.
		benchmark::DoNotOptimize(kern::send_msg(nullptr, "bench_target:", msg));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlMessage);

}  // namespace

BENCHMARK_MAIN();
