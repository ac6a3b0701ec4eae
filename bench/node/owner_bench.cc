// What saving uids costs: steady TCP traffic of many connections through
// the framework into a verbose hook, with and without the owner lookup,
// for packets to local sockets (one lookup) and from them (a miss on the
// far end's address, then the hit); also while the socket table is being
// replaced every millisecond, and the bare lookup against table sizes.
// As root, in a network namespace of its own: the lookup against the real
// provider with the kernel's socket events on and off, and the rate of
// socket events the provider keeps up with.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "../../node/ng_tallix_node.h"
#include "../../platform/kern/kern.h"
#include "../support/module.h"
#include "support/feeder.h"

namespace {

constexpr int FLOWS = 1000;
const uint32_t LOCAL = htonl(0x0a000001u);   // 10.0.0.1

uint32_t remote(int i) { return htonl(0xc0000200u + uint32_t(i % 250) + 1); }   // 192.0.2.x
uint16_t local_port(int i) { return htons(uint16_t(20000 + i)); }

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
	bench::load_tallix_once();
	support::feeder_make(&g.feeder);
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

// ---- the real provider -------------------------------------------------------

// The process's main thread moves to a network namespace of its own, with
// the loopback up; the provider's thread, started from it, lists its sockets.
bool private_netns()
{
	static int state = 0;   // 0 not tried, 1 in, -1 cannot
	if (state == 0) {
		state = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0 ? 1 : -1;
	}
	return state == 1;
}

// A UDP socket on 127.0.0.1 and a port of the kernel's choosing.
int udp_bound_lo(uint16_t *port)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sa;
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	*port = sa.sin_port;
	return fd;
}

bool start_real_provider(benchmark::State &state, bool events)
{
	if (!private_netns()) {
		state.SkipWithError("needs root: a network namespace of its own");
		return false;
	}
	kern::pcb_provider_options o;
	o.events = events;
	o.quiet = true;
	if (kern::pcb_provider_start(o) != 0) {
		state.SkipWithError("the provider did not start");
		return false;
	}
	if (events && !kern::pcb_provider_get_stats().events_on) {
		kern::pcb_provider_stop();
		state.SkipWithError("no kernel socket events here");
		return false;
	}
	return true;
}

// The lookup of an outgoing packet (the far end's address, then the local
// socket) against 1000 real sockets, and the lookup of a packet to a
// local port no socket holds (a miss: the events not yet read are looked
// at too). Arguments: events, miss.
void BM_owner_lookup_real(benchmark::State &state)
{
	const bool events = state.range(0) != 0, miss = state.range(1) != 0;
	if (!private_netns()) {
		state.SkipWithError("needs root: a network namespace of its own");
		return;
	}
	std::vector<int> fds;
	std::vector<uint16_t> ports;
	for (int i = 0; i < 1000; i++) {
		uint16_t p;
		int fd = udp_bound_lo(&p);
		if (fd < 0)
			break;
		fds.push_back(fd);
		ports.push_back(p);
	}
	uint16_t closed;
	close(udp_bound_lo(&closed));
	if (!start_real_provider(state, events)) {
		for (int fd : fds)
			close(fd);
		return;
	}
	const uint32_t lo = htonl(INADDR_LOOPBACK), far = htonl(0xc0000201u);
	uint32_t sum = 0;
	long missed = 0;
	size_t k = 0;
	for (auto _ : state) {
		epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		inpcb *inp;
		if (miss) {
			inp = in_pcblookup_local(&vnet_entry_udbinfo, lo, closed, -1, INPLOOKUP_WILDCARD, thread0.td_ucred);
		} else {
			inp = in_pcblookup_local(&vnet_entry_udbinfo, far, htons(53), -1, INPLOOKUP_WILDCARD, thread0.td_ucred);
			if (inp == nullptr)
				inp = in_pcblookup_local(&vnet_entry_udbinfo, lo, ports[k], -1, INPLOOKUP_WILDCARD,
				    thread0.td_ucred);
		}
		if (inp != nullptr)
			sum += inp->inp_socket->so_cred->cr_uid;
		else
			missed++;
		_epoch_exit_preempt(net_epoch_preempt, &et);
		if (++k == ports.size())
			k = 0;
	}
	benchmark::DoNotOptimize(sum);
	kern::pcb_provider_stop();
	for (int fd : fds)
		close(fd);
	if (!miss && missed != 0)
		state.SkipWithError("sockets were not found");
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_owner_lookup_real)->ArgNames({"events", "miss"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

// Sockets made and closed as fast as `threads` threads can (two events
// each: bind and close) while the provider applies them: events applied
// and lost per second, and how long a socket takes from its bind to the
// provider's tables (the lookup finds it among the unread events before).
double cpu_seconds(int who)
{
	struct rusage ru;
	getrusage(who, &ru);
	return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rss_mb()
{
	long pages = 0, resident = 0;
	if (FILE *f = fopen("/proc/self/statm", "r")) {
		if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
			resident = 0;
		fclose(f);
	}
	return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_owner_event_rate(benchmark::State &state)
{
	const int threads = int(state.range(0));
	if (!start_real_provider(state, true))
		return;
	kern::pcb_provider_stats before = kern::pcb_provider_get_stats();
	auto t0 = std::chrono::steady_clock::now();
	const double rss0 = rss_mb();
	// The provider's CPU: the process's, less the churning threads' and
	// this one's.
	const double cpu0 = cpu_seconds(RUSAGE_SELF), main0 = cpu_seconds(RUSAGE_THREAD);
	double churn_cpu = 0, rss_peak = rss0;
	long made = 0;
	for (auto _ : state) {
		std::atomic<long> n{0};
		std::atomic<double> spent{0};
		std::vector<std::thread> ts;
		for (int t = 0; t < threads; t++)
			ts.emplace_back([&n, &spent] {
				long mine = 0;
				for (int i = 0; i < 20000; i++) {
					uint16_t p;
					int fd = udp_bound_lo(&p);
					if (fd >= 0) {
						close(fd);
						mine++;
					}
				}
				n += mine;
				double c = spent.load();
				while (!spent.compare_exchange_weak(c, c + cpu_seconds(RUSAGE_THREAD))) {
				}
			});
		for (auto &t : ts)
			t.join();
		made += n.load();
		churn_cpu += spent.load();
		rss_peak = std::max(rss_peak, rss_mb());
	}
	// Let the provider catch up before counting.
	for (int i = 0; i < 200; i++) {
		kern::pcb_provider_stats st = kern::pcb_provider_get_stats();
		if (st.events + st.events_dropped - before.events - before.events_dropped >= 2 * made)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	const double provider_cpu = cpu_seconds(RUSAGE_SELF) - cpu0 - churn_cpu - (cpu_seconds(RUSAGE_THREAD) - main0);
	kern::pcb_provider_stats st = kern::pcb_provider_get_stats();

	// Bind to table: one socket at a time.
	double delay_us = 0;
	int samples = 0;
	for (int i = 0; i < 200; i++) {
		long had = kern::pcb_provider_get_stats().events;
		uint16_t p;
		auto b = std::chrono::steady_clock::now();
		int fd = udp_bound_lo(&p);
		while (kern::pcb_provider_get_stats().events == had &&
		    std::chrono::steady_clock::now() - b < std::chrono::milliseconds(100)) {
		}
		delay_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - b).count();
		samples++;
		close(fd);
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	kern::pcb_provider_stop();
	state.counters["sockets_per_s"] = double(made) / secs;
	state.counters["events_per_s"] = double(st.events - before.events) / secs;
	state.counters["events_lost"] = double(st.events_dropped - before.events_dropped);
	state.counters["batches"] = double(st.publishes - before.publishes);
	state.counters["provider_cpu_pct"] = 100 * provider_cpu / secs;
	state.counters["rss_growth_mb"] = rss_peak - rss0;
	state.counters["bind_to_table_us"] = samples ? delay_us / samples : 0;
}
BENCHMARK(BM_owner_event_rate)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Iterations(5)->UseRealTime();

// A miss on a local address while `pending` events wait unread in the
// ring (the provider is behind): what the lookup pays to read them, for
// misses on one port (read once, then only what is new) or on `ports`
// ports in turn (a scan of closed ports: each miss reads them all).
void BM_owner_miss_backlog(benchmark::State &state)
{
	const int pending = int(state.range(0)), ports = int(state.range(1));
	if (!private_netns()) {
		state.SkipWithError("needs root: a network namespace of its own");
		return;
	}
	std::string why;
	if (kern::pcb_events_attach(&why) != 0) {
		state.SkipWithError(("no kernel socket events here: " + why).c_str());
		return;
	}
	std::vector<int> fds;
	for (int i = 0; i < pending; i++) {
		uint16_t p;
		int fd = udp_bound_lo(&p);
		if (fd >= 0)
			fds.push_back(fd);
	}
	uint16_t closed;
	close(udp_bound_lo(&closed));   // two more events
	const uint32_t lo = htonl(INADDR_LOOPBACK);
	long found = 0;
	int k = 0;
	for (auto _ : state) {
		epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		found += in_pcblookup_local(&vnet_entry_udbinfo, lo, htons(uint16_t(1 + k)), -1, INPLOOKUP_WILDCARD,
		    thread0.td_ucred) != nullptr;
		if (++k == ports)
			k = 0;
		_epoch_exit_preempt(net_epoch_preempt, &et);
	}
	benchmark::DoNotOptimize(found);
	kern::pcb_events_detach();
	for (int fd : fds)
		close(fd);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_owner_miss_backlog)->ArgNames({"pending", "ports"})->ArgsProduct({{0, 100, 1000, 8000}, {1, 1000}});

}  // namespace

BENCHMARK_MAIN();
