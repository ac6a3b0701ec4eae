// What saving uids costs: steady TCP traffic of many connections through
// the framework into a verbose hook, with and without the owner lookup,
// for packets to local sockets (one lookup) and from them (a miss on the
// far end's address, then the hit); also while the socket table is being
// replaced every millisecond, and the bare lookup against table sizes.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "../../node/ng_tallix_node.h"
#include "../../platform/kern/kern.h"

namespace {

inline uint16_t htons(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }

constexpr int FLOWS = 1000;
const uint32_t LOCAL = htonl(0x0a000001u);   // 10.0.0.1

uint32_t remote(int i) { return htonl(0xc0000200u + uint32_t(i % 250) + 1); }   // 192.0.2.x
uint16_t local_port(int i) { return htons(uint16_t(20000 + i)); }

module_t g_module;

void load_once()
{
	if (g_module != nullptr)
		return;
	kern::init();
	kern::console_set_sink([](const std::string &) {});
	if (kern::module_load(&ng_module_declaration, &g_module) != 0)
		abort();
}

// The host's sockets: one per connection, a listener and a few services
// on the any-address, as a provider would publish them.
std::vector<kern::pcb_entry> host_sockets(int n)
{
	std::vector<kern::pcb_entry> v;
	for (int i = 0; i < n; i++)
		v.push_back({LOCAL, local_port(i), uint32_t(1000 + i % 10)});
	v.push_back({LOCAL, htons(22), 0});
	for (uint16_t p : {53, 123, 5353})
		v.push_back({0, htons(p), 101});
	return v;
}

int feeder_zero(node_p) { return 0; }
int feeder_newhook(node_p, hook_p, const char *) { return 0; }
int feeder_disconnect(hook_p) { return 0; }
int feeder_shutdown(node_p node) { ng_unref_node(node); return 0; }
int feeder_item(hook_p, item_p item) { ng_free_item(item); return 0; }
int feeder_msg(node_p, item_p item, hook_p) { ng_free_item(item); return 0; }
ng_type feeder_type = {NG_ABI_VERSION, "owner_feeder", nullptr, feeder_zero, feeder_msg,
    nullptr, feeder_shutdown, feeder_newhook, nullptr, nullptr, feeder_item,
    feeder_disconnect, nullptr, nullptr, 0};

// A 64-byte Ethernet frame of a TCP segment (ACK, 40-byte IP packet).
void tcp_frame(uint8_t *f, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport)
{
	memset(f, 0, 64);
	f[12] = 0x08;
	uint8_t *ip = f + 14;
	ip[0] = 0x45;
	ip[3] = 40;
	ip[8] = 64;
	ip[9] = 6;
	memcpy(ip + 12, &src, 4);
	memcpy(ip + 16, &dst, 4);
	uint8_t *tcp = ip + 20;
	memcpy(tcp, &sport, 2);
	memcpy(tcp + 2, &dport, 2);
	tcp[12] = 0x50;
	tcp[13] = 0x10;
}

struct graph {
	node_p feeder = nullptr, node = nullptr;
	hook_p feed_in = nullptr, feed_out = nullptr;
	std::vector<std::array<uint8_t, 64>> in_frames, out_frames;
};
graph g;
std::atomic<bool> churn_stop;
std::thread churn;

// Arguments: saveuid, churn.
void setup(const benchmark::State &state)
{
	load_once();
	if (kern::type_find("owner_feeder") == nullptr)
		kern::type_register(&feeder_type);
	kern::node_make("owner_feeder", &g.feeder);
	kern::node_make("tallix", &g.node);
	kern::node_connect(g.feeder, "lan_in", g.node, "lan_in");
	kern::node_connect(g.feeder, "lan_out", g.node, "lan_out");
	g.feed_in = kern::hook_find(g.feeder, "lan_in");
	g.feed_out = kern::hook_find(g.feeder, "lan_out");
	for (const char *h : {"lan_in", "lan_out"}) {
		auto *hp = static_cast<hook_priv *>(ng_hook_private(ng_findhook(g.node, h)));
		hp->info.threshold = 1u << 30;
		hp->info.flags |= FLAG_VERBOSE | (state.range(0) ? FLAG_SAVEUID : 0u);
	}
	g.in_frames.resize(FLOWS);
	g.out_frames.resize(FLOWS);
	for (int i = 0; i < FLOWS; i++) {
		tcp_frame(g.in_frames[i].data(), remote(i), htons(443), LOCAL, local_port(i));
		tcp_frame(g.out_frames[i].data(), LOCAL, local_port(i), remote(i), htons(443));
	}
	std::vector<kern::pcb_entry> socks = host_sockets(FLOWS);
	kern::pcb_replace(&vnet_entry_tcbinfo, socks);
	if (state.range(1)) {
		churn_stop = false;
		churn = std::thread([socks] {
			while (!churn_stop.load()) {
				kern::pcb_replace(&vnet_entry_tcbinfo, socks);
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		});
	}
}

void teardown(const benchmark::State &)
{
	if (churn.joinable()) {
		churn_stop = true;
		churn.join();
	}
	kern::pcb_clear(&vnet_entry_tcbinfo);
	kern::node_shutdown(g.node);
	ng_unref_node(g.node);
	kern::node_shutdown(g.feeder);
	ng_unref_node(g.feeder);
}

// One frame per iteration, the connections in turn, into the incoming
// hook (to local sockets) or the outgoing one (from them).
template <bool Incoming>
void BM_tcp_steady(benchmark::State &state)
{
	hook_p feed = Incoming ? g.feed_in : g.feed_out;
	const auto &frames = Incoming ? g.in_frames : g.out_frames;
	size_t i = size_t(state.thread_index()) * 7919 % FLOWS;
	long failed = 0;
	for (auto _ : state) {
		struct mbuf *m = kern::m_from_bytes(frames[i].data(), 64);
		failed += kern::send_data(feed, m) != 0;
		if (++i == FLOWS)
			i = 0;
	}
	if (failed)
		state.SkipWithError("packets were refused");
	state.SetItemsProcessed(state.iterations());
}

void steady_args(benchmark::internal::Benchmark *b)
{
	b->ArgNames({"saveuid", "churn"});
	b->Args({0, 0})->Args({1, 0})->Args({1, 1});
	b->Setup(setup)->Teardown(teardown)->UseRealTime();
	b->Threads(1)->Threads(4);
}
BENCHMARK(BM_tcp_steady<true>)->Name("BM_tcp_steady/in")->Apply(steady_args);
BENCHMARK(BM_tcp_steady<false>)->Name("BM_tcp_steady/out")->Apply(steady_args);

// The owner lookup alone, as the node makes it for an outgoing packet: in
// the epoch, the far end's address (a miss), then the local socket.
void BM_owner_lookup(benchmark::State &state)
{
	const int n = int(state.range(0));
	std::vector<kern::pcb_entry> socks;
	for (int i = 0; i < n; i++)
		socks.push_back({htonl(0x0a000000u + uint32_t(i / 50000) + 1), htons(uint16_t(1024 + i % 50000)),
		    uint32_t(i)});
	kern::pcb_replace(&vnet_entry_tcbinfo, socks);
	// The sockets in a scattered order, so that lookups miss the caches
	// as real traffic of that many connections does.
	std::vector<int> order(static_cast<size_t>(n));
	for (int k = 0; k < n; k++)
		order[size_t(k)] = int(uint64_t(k) * 7919 % uint64_t(n));
	uint32_t sum = 0;
	size_t k = 0;
	for (auto _ : state) {
		const int i = order[k];
		const kern::pcb_entry &e = socks[size_t(i)];
		epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		inpcb *inp = in_pcblookup_local(&vnet_entry_tcbinfo, remote(i), htons(443), -1,
		    INPLOOKUP_WILDCARD, thread0.td_ucred);
		if (inp == nullptr)
			inp = in_pcblookup_local(&vnet_entry_tcbinfo, e.laddr, e.lport, -1, INPLOOKUP_WILDCARD,
			    thread0.td_ucred);
		sum += inp != nullptr ? inp->inp_socket->so_cred->cr_uid : 0;
		_epoch_exit_preempt(net_epoch_preempt, &et);
		if (++k == order.size())
			k = 0;
	}
	benchmark::DoNotOptimize(sum);
	kern::pcb_clear(&vnet_entry_tcbinfo);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_owner_lookup)->ArgName("sockets")->Arg(100)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
