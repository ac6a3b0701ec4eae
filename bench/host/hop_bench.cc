// hop_bench.cc -- what one composition node costs on the way into tallix:
// a pcap replay straight into a tallix hook, through a vlan node (the
// capture tagged with the filter's VLAN) and through a tee (its tap not
// connected), interleaved round by round in one process pinned to one CPU.
// Reports nanoseconds per packet of each and the ratios to the straight
// replay (the hop should cost at most 15 % more time per packet).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_graph.h"
#include "kern.h"
#include "ng_sources.h"
#include "ng_vlan.h"
#include "support/pcap.h"
#include "support/run.h"

namespace {

constexpr int FRAMES = 500000;

std::string write_capture(bool tagged, size_t size)
{
	std::string path = "/tmp/tallix-hop-bench-" + std::to_string(getpid()) + (tagged ? "-tagged" : "") + ".pcap";
	std::vector<support::pcap_frame> frames;
	frames.reserve(FRAMES);
	for (int i = 0; i < FRAMES; i++) {
		auto f = support::ether_ipv4(support::ipv4_udp(static_cast<uint32_t>(i % 256), size - 42));
		if (tagged) {
			const uint8_t tag[4] = {0x81, 0x00, 0x00, 100};
			f.insert(f.begin() + 12, tag, tag + 4);
		}
		frames.push_back({1700000000, static_cast<uint32_t>(i % 1000000), std::move(f)});
	}
	support::write_file(path, support::pcap_bytes(1, frames));
	return path;
}

int load_module(const char *type)
{
	if (kern::type_find(type) != nullptr)
		return 0;
	std::string file = std::string(TALLIX_MODULE_DIR) + "/ng_" + type + ".so";
	void *so = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (so == nullptr)
		return ENOENT;
	auto *decl = static_cast<const module_declaration *>(dlsym(so, MODULE_DECLARATION_SYMBOL));
	module_t mod;
	return decl == nullptr ? ENOEXEC : kern::module_load(decl, &mod);
}

struct path {
	const char *name;
	std::string pcap, tallix;
	std::string file;
	double seconds = 0;
};

// One replay of the path's file; its time, or a negative number.
double replay(const path &p)
{
	uint64_t before = bench_tallix_total(p.tallix.c_str(), "x_in");
	std::string node = p.pcap + ":";
	auto t0 = std::chrono::steady_clock::now();
	int error;
	while ((error = bench_tell(node.c_str(), NGM_PCAP_COOKIE, NGM_PCAP_START, nullptr, 0)) == EBUSY)
		t0 = std::chrono::steady_clock::now();
	if (error != 0)
		return -1;
	while (bench_tallix_total(p.tallix.c_str(), "x_in") - before < static_cast<uint64_t>(FRAMES))
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool build(path &p, const char *hop)
{
	if (bench_make_named("pcap", p.pcap.c_str()) != 0 || bench_make_tallix(p.tallix.c_str()) != 0)
		return false;
	std::string pn = p.pcap + ":", tn = p.tallix + ":";
	if (hop == nullptr) {
		if (bench_connect(pn.c_str(), NG_PCAP_HOOK_OUT, tn.c_str(), "x_in") != 0)
			return false;
	} else {
		std::string hn = p.pcap + "hop:";
		if (bench_make_named(hop, (p.pcap + "hop").c_str()) != 0)
			return false;
		bool vlan = strcmp(hop, "vlan") == 0;
		if (bench_connect(pn.c_str(), NG_PCAP_HOOK_OUT, hn.c_str(), vlan ? "downstream" : "left") != 0 ||
		    bench_connect(hn.c_str(), vlan ? "v100" : "right", tn.c_str(), "x_in") != 0)
			return false;
		if (vlan) {
			ng_vlan_filter f = {};
			snprintf(f.hook, sizeof f.hook, "v100");
			f.vlan = 100;
			if (bench_tell(hn.c_str(), NGM_VLAN_COOKIE, NGM_VLAN_ADD_FILTER, &f, sizeof f) != 0)
				return false;
		}
	}
	return bench_tallix_threshold(p.tallix.c_str(), "x_in", 100000) == 0 &&
	       bench_tell(pn.c_str(), NGM_PCAP_COOKIE, NGM_PCAP_SET_FILE, p.file.c_str(), p.file.size() + 1) == 0;
}

void BM_HopIntoTallix(benchmark::State &state)
{
	// Every thread of the replay on the CPU the benchmark started on.
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(sched_getcpu(), &one);
	sched_setaffinity(0, sizeof one, &one);
	bench_kernel_up();
	if (load_module("vlan") != 0 || load_module("tee") != 0) {
		state.SkipWithError("cannot load the vlan and tee modules");
		return;
	}
	const size_t size = static_cast<size_t>(state.range(0));
	const std::string plain = write_capture(false, size), tagged = write_capture(true, size);
	path paths[3] = {{"direct", "hoprp0", "hopt0", plain}, {"vlan", "hoprp1", "hopt1", tagged},
	    {"tee", "hoprp2", "hopt2", plain}};
	if (!build(paths[0], nullptr) || !build(paths[1], "vlan") || !build(paths[2], "tee")) {
		state.SkipWithError("cannot build the graphs");
		return;
	}
	int round = 0;
	for (auto _ : state) {
		// A different order each round, so that no path always runs first.
		for (int k = 0; k < 3; k++) {
			path &p = paths[(round + k) % 3];
			double s = replay(p);
			if (s < 0) {
				state.SkipWithError("a replay did not start");
				return;
			}
			p.seconds += s;
		}
		state.SetIterationTime(paths[0].seconds / (round + 1));
		round++;
	}
	const double per = 1e9 / (double(FRAMES) * round);
	state.counters["direct_ns"] = paths[0].seconds * per;
	state.counters["vlan_ns"] = paths[1].seconds * per;
	state.counters["tee_ns"] = paths[2].seconds * per;
	state.counters["vlan_ratio"] = paths[1].seconds / paths[0].seconds;
	state.counters["tee_ratio"] = paths[2].seconds / paths[0].seconds;
	for (const path &p : paths) {
		bench_shutdown((p.pcap + ":").c_str());
		bench_shutdown((p.tallix + ":").c_str());
	}
	unlink(plain.c_str());
	unlink(tagged.c_str());
}
BENCHMARK(BM_HopIntoTallix)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
