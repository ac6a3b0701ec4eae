// sources_bench.cc -- the traffic sources of ngd, in packets per second:
//   BM_PcapPlainLoop   reading a capture file with libpcap and nothing else
//                      (the yardstick);
//   BM_PcapReplay      a "pcap" node replaying the file into a node that
//                      frees every item;
//   BM_PcapPacedReplay a replay at the recorded pace of captures of 100 k to
//                      1 M frames a second: how far its duration is off the
//                      recorded one;
//   BM_Capture         an "iface" node on a veth, fed by the benchmark's own
//                      bounded UDP senders in the far namespace, into the
//                      same sink or into one hook of a tallix node, with 1,
//                      2 and 4 capture threads (root): packets per second
//                      per CPU of the capture threads.
// The kernel, the source node types and the sink run in this process.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_graph.h"
#include "ng_sources.h"
#include "support/netns.h"
#include "support/pcap.h"
#include "support/run.h"

namespace {

// ---- pcap replay -------------------------------------------------------------

// A capture file of `n` Ethernet/IPv4/UDP frames of `size` bytes, over 256
// flows; written once per size.
std::string capture_file(size_t size, int n)
{
	std::string path = "/tmp/tallix-bench-" + std::to_string(getpid()) + "-" + std::to_string(size) + ".pcap";
	if (access(path.c_str(), R_OK) == 0)
		return path;
	static std::vector<std::string> written;
	if (written.empty())
		atexit([] {
			for (const auto &f : written)
				unlink(f.c_str());
		});
	written.push_back(path);
	std::vector<support::pcap_frame> frames;
	frames.reserve(static_cast<size_t>(n));
	for (int i = 0; i < n; i++)
		frames.push_back({1700000000, static_cast<uint32_t>(i % 1000000),
		    support::ether_ipv4(support::ipv4_udp(static_cast<uint32_t>(i % 256), size - 42))});
	support::write_file(path, support::pcap_bytes(1, frames));
	return path;
}

int frames_for(size_t size)
{
	return size <= 128 ? 1000000 : 100000;
}

void BM_PcapPlainLoop(benchmark::State &state)
{
	size_t size = static_cast<size_t>(state.range(0));
	std::string file = capture_file(size, frames_for(size));
	uint64_t total = 0;
	for (auto _ : state) {
		char errbuf[PCAP_ERRBUF_SIZE];
		pcap_t *p = pcap_open_offline(file.c_str(), errbuf);
		pcap_pkthdr *hdr;
		const u_char *data;
		uint64_t sum = 0;
		while (pcap_next_ex(p, &hdr, &data) == 1) {
			sum += data[hdr->caplen - 1];
			total++;
		}
		benchmark::DoNotOptimize(sum);
		pcap_close(p);
	}
	state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_PcapPlainLoop)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcapReplay(benchmark::State &state)
{
	bench_kernel_up();
	size_t size = static_cast<size_t>(state.range(0));
	int n = frames_for(size);
	std::string file = capture_file(size, n);
	if (bench_make_named("pcap", "benchrp") != 0 || bench_make_named("feeder", "benchsink") != 0 ||
	    bench_connect("benchrp:", NG_PCAP_HOOK_OUT, "benchsink:", "in") != 0) {
		state.SkipWithError("cannot build the graph");
		return;
	}
	int error = bench_tell("benchrp:", NGM_PCAP_COOKIE, NGM_PCAP_SET_FILE, file.c_str(), file.size() + 1);
	if (error != 0) {
		state.SkipWithError(("cannot set the file: " + std::string(strerror(error))).c_str());
		return;
	}
	uint64_t total = 0;
	for (auto _ : state) {
		uint64_t before = bench_sink_total();
		auto t0 = std::chrono::steady_clock::now();
		// The last replay's thread may still be closing its file.
		while ((error = bench_tell("benchrp:", NGM_PCAP_COOKIE, NGM_PCAP_START, nullptr, 0)) == EBUSY)
			t0 = std::chrono::steady_clock::now();
		if (error != 0) {
			state.SkipWithError(("replay did not start: " + std::string(strerror(error))).c_str());
			break;
		}
		while (bench_sink_total() - before < static_cast<uint64_t>(n))
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		auto t1 = std::chrono::steady_clock::now();
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
		total += static_cast<uint64_t>(n);
	}
	state.SetItemsProcessed(static_cast<int64_t>(total));
	bench_shutdown("benchrp:");
	bench_shutdown("benchsink:");
}
BENCHMARK(BM_PcapReplay)->Arg(64)->Arg(1514)->Unit(benchmark::kMillisecond)->UseManualTime();

// A replay at the recorded pace: a second of 64-byte frames at the rate,
// into the sink. Reports how much longer (or shorter) than the recorded
// second it takes, in per cent.
void BM_PcapPacedReplay(benchmark::State &state)
{
	bench_kernel_up();
	const int rate = static_cast<int>(state.range(0));
	std::string path = "/tmp/tallix-bench-" + std::to_string(getpid()) + "-paced-" +
	    std::to_string(rate) + ".pcap";
	std::vector<support::pcap_frame> frames;
	frames.reserve(static_cast<size_t>(rate) + 1);
	// Frames at 0, 1/rate, ..., 1 s: the recorded duration is one second.
	for (int i = 0; i <= rate; i++) {
		int64_t us = int64_t{i} * 1000000 / rate;
		frames.push_back({static_cast<uint32_t>(1700000000 + us / 1000000), static_cast<uint32_t>(us % 1000000),
		    support::ether_ipv4(support::ipv4_udp(static_cast<uint32_t>(i % 256), 22))});
	}
	support::write_file(path, support::pcap_bytes(1, frames));
	const std::string node = "benchpaced" + std::to_string(rate);
	uint32_t pace = NG_PCAP_PACE_RECORDED;
	if (bench_make_named("pcap", node.c_str()) != 0 || bench_make_named("feeder", (node + "s").c_str()) != 0 ||
	    bench_connect((node + ":").c_str(), NG_PCAP_HOOK_OUT, (node + "s:").c_str(), "in") != 0 ||
	    bench_tell((node + ":").c_str(), NGM_PCAP_COOKIE, NGM_PCAP_SET_FILE, path.c_str(), path.size() + 1) != 0 ||
	    bench_tell((node + ":").c_str(), NGM_PCAP_COOKIE, NGM_PCAP_SET_PACE, &pace, sizeof(pace)) != 0) {
		state.SkipWithError("cannot build the graph");
		unlink(path.c_str());
		return;
	}
	const uint64_t n = frames.size();
	double worst = 0, sum = 0;
	int runs = 0;
	for (auto _ : state) {
		uint64_t before = bench_sink_total();
		auto t0 = std::chrono::steady_clock::now();
		int error;
		while ((error = bench_tell((node + ":").c_str(), NGM_PCAP_COOKIE, NGM_PCAP_START, nullptr, 0)) == EBUSY)
			t0 = std::chrono::steady_clock::now();
		if (error != 0) {
			state.SkipWithError("replay did not start");
			break;
		}
		while (bench_sink_total() - before < n)
			std::this_thread::sleep_for(std::chrono::microseconds(50));
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		state.SetIterationTime(secs);
		double off = (secs - 1.0) * 100.0;
		worst = std::max(worst, std::abs(off));
		sum += off;
		runs++;
	}
	state.SetItemsProcessed(static_cast<int64_t>(n) * runs);
	state.counters["off_pct_mean"] = benchmark::Counter(runs ? sum / runs : 0);
	state.counters["off_pct_worst"] = benchmark::Counter(worst);
	bench_shutdown((node + ":").c_str());
	bench_shutdown((node + "s:").c_str());
	unlink(path.c_str());
}
BENCHMARK(BM_PcapPacedReplay)->Arg(100000)->Arg(200000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// ---- interface capture -------------------------------------------------------

constexpr int SENDERS = 8;
constexpr int BATCH = 64;
constexpr uint64_t PER_SENDER = 125000;  // frames per sender per iteration

// Sends PER_SENDER 64-byte Ethernet/IPv4/UDP frames into the far end of
// the veth from an AF_PACKET socket, BATCH per system call, over BATCH
// source ports per sender: many flows, so that fanout spreads them. They
// are addressed to another station's MAC, so ngd's end sees them (as
// received frames) and its IP stack drops them at once: what is measured
// is the capture path, not the stack.
void send_burst(const support::netns_pair &net, int id, std::atomic<uint64_t> *sent)
{
	std::thread t = support::thread_in_netns(net.ns_b, [&, id](bool in) {
		if (!in)
			return;
		int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return;
		int bypass = 1;
		setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &bypass, sizeof bypass);
		sockaddr_ll to{};
		to.sll_family = AF_PACKET;
		to.sll_ifindex = static_cast<int>(if_nametoindex(net.if_b.c_str()));
		to.sll_halen = 6;
		std::vector<std::vector<uint8_t>> frames;
		for (int i = 0; i < BATCH; i++) {
			auto ip = support::ipv4_udp(static_cast<uint32_t>(id * BATCH + i), 18);
			ip[20] = static_cast<uint8_t>(id);  // the source port: one flow per frame
			ip[21] = static_cast<uint8_t>(i);
			auto f = support::ether_ipv4(ip);
			f[5] = 0x99;  // not ngd's end: dropped there after capture
			frames.push_back(f);
		}
		mmsghdr msgs[BATCH];
		iovec iov[BATCH];
		for (int i = 0; i < BATCH; i++) {
			iov[i] = {frames[static_cast<size_t>(i)].data(), frames[static_cast<size_t>(i)].size()};
			msgs[i] = {};
			msgs[i].msg_hdr.msg_name = &to;
			msgs[i].msg_hdr.msg_namelen = sizeof to;
			msgs[i].msg_hdr.msg_iov = &iov[i];
			msgs[i].msg_hdr.msg_iovlen = 1;
		}
		uint64_t done = 0;
		for (int tries = 0; done < PER_SENDER && tries < 1000000; tries++) {
			int n = sendmmsg(fd, msgs, BATCH, 0);
			if (n > 0)
				done += static_cast<uint64_t>(n);
		}
		sent->fetch_add(done);
		close(fd);
	});
	t.join();
}

// CPU seconds used so far by this process's capture threads ("cap:...").
double capture_cpu_seconds()
{
	double total = 0;
	static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
	support::run_result r = support::sh("grep -l '^cap:' /proc/" + std::to_string(getpid()) +
	    "/task/*/comm 2>/dev/null");
	size_t pos = 0;
	while (pos < r.out.size()) {
		size_t end = r.out.find('\n', pos);
		if (end == std::string::npos)
			end = r.out.size();
		std::string comm = r.out.substr(pos, end - pos);
		pos = end + 1;
		std::string stat = comm.substr(0, comm.size() - 4) + "stat";
		FILE *f = fopen(stat.c_str(), "r");
		if (f == nullptr)
			continue;
		char buf[1024];
		size_t n = fread(buf, 1, sizeof buf - 1, f);
		fclose(f);
		buf[n] = '\0';
		// Fields after the command's closing parenthesis: state is the
		// 3rd, utime the 14th and stime the 15th.
		const char *p = strrchr(buf, ')');
		if (p == nullptr)
			continue;
		unsigned long long utime = 0, stime = 0;
		if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
			total += static_cast<double>(utime + stime) / tick;
	}
	return total;
}

void BM_Capture(benchmark::State &state)
{
	if (geteuid() != 0) {
		state.SkipWithError("needs root: makes network namespaces and captures");
		return;
	}
	bench_kernel_up();
	support::netns_pair net;
	if (!net.ok) {
		state.SkipWithError(net.error.c_str());
		return;
	}
	// The node, its capture sockets and the resolver work in the
	// namespace of ngd's end: enter it on this thread.
	int nsfd = open(("/var/run/netns/" + net.ns_a).c_str(), O_RDONLY | O_CLOEXEC);
	int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	if (nsfd < 0 || here < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
		state.SkipWithError("cannot enter the namespace");
		return;
	}
	close(nsfd);
	uint32_t threads = static_cast<uint32_t>(state.range(0));
	const bool into_tallix = state.range(1) != 0;
	const std::string ifp = net.if_a + ":";
	const std::string sinkname = (into_tallix ? "captallix" : "capsink") + std::to_string(threads);
	const char *sinkhook = into_tallix ? "cap_in" : "in";
	int error = bench_tell(ifp.c_str(), NGM_IFACE_COOKIE, NGM_IFACE_SET_THREADS, &threads, sizeof threads);
	if (error == 0)
		error = into_tallix ? bench_make_tallix(sinkname.c_str())
		                    : bench_make_named("feeder", sinkname.c_str());
	if (error == 0)
		error = bench_connect(ifp.c_str(), "in_ether", (sinkname + ":").c_str(), sinkhook);
	if (error == 0 && into_tallix)
		error = bench_tallix_threshold(sinkname.c_str(), sinkhook, 0xffffffffu);
	if (error != 0) {
		state.SkipWithError(("cannot build the graph: " + std::string(strerror(error))).c_str());
		setns(here, CLONE_NEWNET);
		close(here);
		return;
	}
	uint64_t delivered = 0, offered = 0;
	auto total = [&] {
		return into_tallix ? bench_tallix_total(sinkname.c_str(), sinkhook) : bench_sink_total();
	};
	double cpu0 = capture_cpu_seconds();
	for (auto _ : state) {
		std::atomic<uint64_t> sent{0};
		uint64_t before = total();
		auto t0 = std::chrono::steady_clock::now();
		std::vector<std::thread> senders;
		for (int i = 0; i < SENDERS; i++)
			senders.emplace_back(send_burst, std::cref(net), i, &sent);
		for (auto &t : senders)
			t.join();
		// Until every frame is in, or nothing more comes for 100 ms.
		uint64_t last = total();
		auto last_change = std::chrono::steady_clock::now(), t1 = last_change;
		while (last - before < sent.load()) {
			std::this_thread::sleep_for(std::chrono::microseconds(200));
			uint64_t now = total();
			auto tn = std::chrono::steady_clock::now();
			if (now != last) {
				last = now;
				last_change = t1 = tn;
			} else if (tn - last_change > std::chrono::milliseconds(100)) {
				break;
			}
			if (last - before >= sent.load())
				t1 = tn;
		}
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
		delivered += last - before;
		offered += sent.load();
	}
	double cpu = capture_cpu_seconds() - cpu0;
	state.SetItemsProcessed(static_cast<int64_t>(delivered));
	// What one packet costs the capture threads, whatever the senders
	// manage to offer.
	state.counters["cap_ns_per_pkt"] =
	    benchmark::Counter(delivered > 0 ? cpu * 1e9 / static_cast<double>(delivered) : 0);
	state.counters["pps_per_cpu"] =
	    benchmark::Counter(cpu > 0 ? static_cast<double>(delivered) / cpu : 0);
	state.counters["lost"] = benchmark::Counter(static_cast<double>(offered - delivered));
	state.counters["offered"] = benchmark::Counter(static_cast<double>(offered));
	bench_shutdown(ifp.c_str());
	bench_shutdown((sinkname + ":").c_str());
	setns(here, CLONE_NEWNET);
	close(here);
}
BENCHMARK(BM_Capture)
    ->ArgNames({"threads", "tallix"})
    ->Args({1, 0})->Args({2, 0})->Args({4, 0})
    ->Args({1, 1})->Args({2, 1})->Args({4, 1})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
