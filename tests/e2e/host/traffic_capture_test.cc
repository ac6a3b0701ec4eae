// traffic_capture_test.cc -- interface capture through ngd's "iface" node
// type: ngd runs in one namespace of a veth pair, real traffic (ping, TCP
// and UDP through nc) crosses the link, and the tests' counting node must
// receive exactly the frames the link carried, each direction on its own
// hooks, in each framing, with one or several capture threads. A plain
// AF_PACKET socket on the far end of the link is the reference.
#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/ngd.h"
#include "support/pcap.h"
#include "traffic_harness.h"

using namespace support;
using namespace traffic;

namespace {

const char *const hooks[] = {"in_ether", "in_ip", "in_gif", "out_ether", "out_ip", "out_gif"};

bool skip_unless_root()
{
	return geteuid() != 0;
}

#define REQUIRE_ROOT()                                                                    \
	do {                                                                              \
		if (skip_unless_root())                                                   \
			GTEST_SKIP() << "needs root: makes network namespaces and captures"; \
	} while (0)

// Real traffic across the link in both directions: ICMP each way, one TCP
// connection carrying 200 kB, 30 UDP datagrams to a closed port (whose
// ICMP errors go back), and a few frames written raw: VLAN-tagged IPv4
// (the kernel lifts the tag off before capture; the Ethernet hooks must
// still give the frame as it crossed the link, and the IP hooks skip it)
// and an ARP request. Bounded in count and time.
void send_traffic(const netns_pair &net)
{
	std::vector<std::vector<uint8_t>> raw;
	for (uint32_t i = 0; i < 5; i++) {
		auto f = ether_ipv4(ipv4_udp(i, 40 + i));
		const uint8_t tag[4] = {0x81, 0x00, 0x00, static_cast<uint8_t>(10 + i)};
		f.insert(f.begin() + 12, tag, tag + 4);
		raw.push_back(f);
	}
	std::vector<uint8_t> arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x77, 0, 0, 0, 2, 0x08, 0x06,
		0, 1, 0x08, 0, 6, 4, 0, 1, 0x02, 0x77, 0, 0, 0, 2, 10, 77, 0, 2, 0, 0, 0, 0, 0, 0, 10, 77, 0, 9};
	arp.resize(60, 0);
	raw.push_back(arp);
	ASSERT_EQ(inject_frames(net.ns_b, net.if_b, raw), static_cast<int>(raw.size()));

	sh(net.in_b("ping -q -c 20 -i 0.01 -s 1200 -W 1 " + net.addr_a));
	sh(net.in_a("ping -q -c 10 -i 0.01 -W 1 " + net.addr_b));
	sh(net.in_a("timeout 10 nc -l " + net.addr_a + " 5001") + " >/dev/null &");
	for (int i = 0; i < 50; i++) {
		if (sh(net.in_a("ss -Hltn 'sport = :5001'")).out.find("5001") != std::string::npos)
			break;
		sleep_ms(20);
	}
	sh("head -c 200000 /dev/urandom | " + net.in_b("timeout 10 nc -N " + net.addr_a + " 5001"));
	sh(net.in_b("sh -c 'for i in $(seq 30); do echo datagram$i | timeout 2 nc -u -q0 " +
	    net.addr_a + " 5002; done'"));
}

class Capture : public ::testing::TestWithParam<int> {};

TEST_P(Capture, DeliversExactlyTheFramesOfEachDirection)
{
	REQUIRE_ROOT();
	const int threads = GetParam();
	netns_pair net;
	ASSERT_TRUE(net.ok) << net.error;
	ngd_process ngd;
	// The default thread count comes from ngd's -t.
	ASSERT_TRUE(ngd.start(MODULE_DIR, {"-t", std::to_string(threads)}, netns_exec(net.ns_a))) << ngd.log_text();

	const std::string ifp = net.if_a + ":";
	run_result r = ngd.ngctl("mkpeer " + ifp + " framecount in_ether in_ether");
	ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
	r = ngd.ngctl("name " + ifp + "in_ether cnt");
	ASSERT_EQ(r.status, 0) << r.out;
	for (const char *h : hooks) {
		if (std::string(h) == "in_ether")
			continue;
		r = ngd.ngctl("connect " + ifp + " cnt: " + h + " " + h);
		ASSERT_EQ(r.status, 0) << h << ": " << r.out;
	}
	r = ngd.ngctl("ifstats " + net.if_a);
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find(std::to_string(threads) + " capture thread"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(std::to_string(threads) + " running"), std::string::npos) << r.out;

	sniffer ref;
	ref.start(net.ns_b, net.if_b);
	ASSERT_FALSE(ref.failed);
	send_traffic(net);
	if (HasFatalFailure())
		return;
	sleep_ms(100);
	ref.finish();
	ASSERT_EQ(ref.kernel_drops, 0u) << "the reference sniffer lost frames";

	// What the far end sent, ngd's end received; and the other way round.
	expected want[6];
	for (const auto &f : ref.frames[1])
		expect_framings(f.data(), f.size(), &want[0], &want[1], &want[2]);
	for (const auto &f : ref.frames[0])
		expect_framings(f.data(), f.size(), &want[3], &want[4], &want[5]);
	// The traffic did flow: at least the pings and datagrams (TCP goes in
	// large segments: the veth does no segmentation).
	ASSERT_GE(want[1].frames, 60u);
	ASSERT_GE(want[4].frames, 30u);

	client cl(ngd);
	ASSERT_GE(cl.cs, 0);
	// ngd may lag behind on a busy machine: wait (10 s at most) until
	// every hook has as many frames as it should, then compare.
	framecount_counts counts[6] = {};
	for (int tries = 0; tries < 200; tries++) {
		bool all = true;
		for (int i = 0; i < 6; i++) {
			ASSERT_EQ(cl.counts("cnt", hooks[i], &counts[i]), 0) << hooks[i];
			all = all && counts[i].frames >= want[i].frames;
		}
		if (all)
			break;
		sleep_ms(50);
	}
	sleep_ms(100);  // and a little longer, for frames that should not come
	for (int i = 0; i < 6; i++) {
		SCOPED_TRACE(hooks[i]);
		framecount_counts &got = counts[i];
		ASSERT_EQ(cl.counts("cnt", hooks[i], &got), 0);
		EXPECT_EQ(got.frames, want[i].frames);
		EXPECT_EQ(got.bytes, want[i].bytes);
		EXPECT_EQ(got.crc_sum, want[i].crc_sum) << "the same number of frames, but not the same frames";
	}

	r = ngd.ngctl("ifstats " + net.if_a);
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("0 dropped"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("received: " + std::to_string(want[0].frames) + " frames"), std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("sent:     " + std::to_string(want[3].frames) + " frames"), std::string::npos)
	    << r.out;
	for (int i = 0; i < 6; i++) {
		char line[96];
		snprintf(line, sizeof(line), "  hook %-9s %llu frames delivered, 0 refused by the peer\n", hooks[i],
		    static_cast<unsigned long long>(want[i].frames));
		EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
	}

	// Shutting the capture down under traffic leaves the host serving.
	std::thread load([&] { sh(net.in_b("ping -q -c 200 -i 0.002 -W 1 " + net.addr_a)); });
	sleep_ms(100);
	r = ngd.ngctl("shutdown " + ifp);
	EXPECT_EQ(r.status, 0) << r.out;
	load.join();
	r = ngd.ngctl("list");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out.find(net.if_a), std::string::npos) << r.out;
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

INSTANTIATE_TEST_SUITE_P(Threads, Capture, ::testing::Values(1, 4),
    [](const ::testing::TestParamInfo<int> &p) { return std::to_string(p.param) + "threads"; });

// What an interface node refuses, and its thread setting.
TEST(CaptureNode, RefusesBadRequests)
{
	REQUIRE_ROOT();
	netns_pair net;
	ASSERT_TRUE(net.ok) << net.error;
	ngd_process ngd;
	ASSERT_TRUE(ngd.start(MODULE_DIR, {}, netns_exec(net.ns_a))) << ngd.log_text();
	const std::string ifp = net.if_a + ":";
	struct request {
		std::string command;
		int status;          // 0: must succeed
		const char *output;  // in what ngctl prints, or nullptr
	};
	const request requests[] = {
		{"mkpeer nosuchif0: framecount in_ether x", 1, nullptr},
		{"mkpeer " + ifp + " framecount in_bogus x", 1, "Invalid argument"},
		{"capthreads " + net.if_a + " 0", 1, "count must be 1 to 64"},
		{"capthreads " + net.if_a + " 3", 0, nullptr},
		{"mkpeer " + ifp + " framecount in_ip in_ip", 0, nullptr},
		{"ifstats " + net.if_a, 0, "3 capture threads, 3 running"},
		{"capthreads " + net.if_a + " 2", 1, "capture already running"},
		// Loopback frames are Ethernet-like: lo gives Ethernet hooks too.
		{"mkpeer lo: framecount out_ether x", 0, nullptr},
		{"ifstats lo", 0, "1 capture thread, 1 running"},
	};
	for (const auto &q : requests) {
		SCOPED_TRACE(q.command);
		run_result r = ngd.ngctl(q.command);
		if (q.status == 0)
			EXPECT_EQ(r.status, 0) << r.out;
		else
			EXPECT_NE(r.status, 0) << r.out;
		if (q.output != nullptr) {
			EXPECT_NE(r.out.find(q.output), std::string::npos) << r.out;
		}
	}
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

// An interface whose name has a dot (as VLAN interfaces' have), which node
// names cannot hold, is the node with '_' for '.'; removing an interface
// under capture leaves ngd serving, and its node still shuts down cleanly.
TEST(CaptureNode, FollowsInterfaceNamesAndTheirRemoval)
{
	REQUIRE_ROOT();
	netns_pair net;
	ASSERT_TRUE(net.ok) << net.error;
	const std::string vlan = net.if_a + ".7", node = net.if_a + "_7";
	run_result r = sh("ip -n " + net.ns_a + " link add " + vlan + " type veth peer name " + net.if_a +
	    "p && ip -n " + net.ns_a + " link set " + vlan + " up");
	ASSERT_EQ(r.status, 0) << r.out;
	ngd_process ngd;
	ASSERT_TRUE(ngd.start(MODULE_DIR, {"-t", "2"}, netns_exec(net.ns_a))) << ngd.log_text();
	// The dotted name stands for the node's own, in ngctl as in ifstats.
	r = ngd.ngctl("mkpeer " + vlan + ": framecount in_ether c");
	ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
	r = ngd.ngctl("ifstats " + vlan);
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("2 capture threads, 2 running"), std::string::npos) << r.out;
	EXPECT_NE(ngd.log_text().find("capturing on " + vlan), std::string::npos) << ngd.log_text();

	r = sh("ip -n " + net.ns_a + " link del " + vlan);
	ASSERT_EQ(r.status, 0) << r.out;
	sleep_ms(200);
	r = ngd.ngctl("ifstats " + vlan);
	EXPECT_EQ(r.status, 0) << r.out;
	r = ngd.ngctl("shutdown " + node + ":");
	EXPECT_EQ(r.status, 0) << r.out;
	// Gone with its interface: no node is made for the name again.
	r = ngd.ngctl("ifstats " + vlan);
	EXPECT_NE(r.status, 0) << r.out;
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

// The veth pair of `net` made again, as the harness made it.
run_result make_link(const netns_pair &net)
{
	const std::string a = "ip -n " + net.ns_a + " ", b = "ip -n " + net.ns_b + " ";
	return sh("ip link add " + net.if_a + " address " + net.mac_a + " netns " + net.ns_a +
	    " type veth peer name " + net.if_b + " address " + net.mac_b + " netns " + net.ns_b + " && " +
	    a + "addr add " + net.addr_a + "/24 dev " + net.if_a + " && " + b + "addr add " + net.addr_b +
	    "/24 dev " + net.if_b + " && " + a + "neigh replace " + net.addr_b + " lladdr " + net.mac_b +
	    " nud permanent dev " + net.if_a + " && " + b + "neigh replace " + net.addr_a + " lladdr " +
	    net.mac_a + " nud permanent dev " + net.if_b + " && " + a + "link set " + net.if_a + " up && " +
	    b + "link set " + net.if_b + " up");
}

// Pings across the link and checks that the hooks in_ip (and out_ip, if
// `out`) of the counting node "cnt" got exactly the IPv4 frames a reference
// sniffer on the far end saw cross it meanwhile.
void exact_period(const netns_pair &net, client &cl, bool out)
{
	framecount_counts before[2] = {};
	const char *hook[2] = {"in_ip", "out_ip"};
	int nhooks = out ? 2 : 1;
	// Frames of earlier traffic that the capture has yet to hand on would
	// count in this period: start from counts that have stood still for a
	// while (bounded: 10 s).
	for (int tries = 0; tries < 50; tries++) {
		framecount_counts now[2] = {};
		bool still = true;
		for (int i = 0; i < nhooks; i++) {
			ASSERT_EQ(cl.counts("cnt", hook[i], &now[i]), 0) << hook[i];
			still = still && now[i].frames == before[i].frames;
			before[i] = now[i];
		}
		if (still && tries > 0)
			break;
		sleep_ms(200);
	}
	sniffer ref;
	ref.start(net.ns_b, net.if_b);
	ASSERT_FALSE(ref.failed);
	sh(net.in_b("ping -q -c 20 -i 0.01 -W 1 " + net.addr_a));
	sleep_ms(100);
	ref.finish();
	ASSERT_EQ(ref.kernel_drops, 0u);
	// What the far end sent, ngd's end received; and the other way round.
	expected want[2], unused_ether, unused_gif;
	for (const auto &f : ref.frames[1])
		expect_framings(f.data(), f.size(), &unused_ether, &want[0], &unused_gif);
	for (const auto &f : ref.frames[0])
		expect_framings(f.data(), f.size(), &unused_ether, &want[1], &unused_gif);
	ASSERT_GE(want[0].frames, 20u) << "the pings did not cross the link";
	framecount_counts got[2] = {};
	for (int tries = 0; tries < 200; tries++) {
		bool all = true;
		for (int i = 0; i < nhooks; i++) {
			ASSERT_EQ(cl.counts("cnt", hook[i], &got[i]), 0);
			all = all && got[i].frames - before[i].frames >= want[i].frames;
		}
		if (all)
			break;
		sleep_ms(50);
	}
	sleep_ms(100);  // and a little longer, for frames that should not come
	for (int i = 0; i < nhooks; i++) {
		SCOPED_TRACE(hook[i]);
		ASSERT_EQ(cl.counts("cnt", hook[i], &got[i]), 0);
		EXPECT_EQ(got[i].frames - before[i].frames, want[i].frames);
		EXPECT_EQ(got[i].bytes - before[i].bytes, want[i].bytes);
		EXPECT_EQ(got[i].crc_sum - before[i].crc_sum, want[i].crc_sum);
	}
}

// True once ngctl ifstats of the interface says `text` (the link watcher
// acts on its own thread: up to 10 s).
bool ifstats_says(const ngd_process &ngd, const std::string &ifname, const std::string &text)
{
	for (int tries = 0; tries < 200; tries++) {
		if (ngd.ngctl("ifstats " + ifname).out.find(text) != std::string::npos)
			return true;
		sleep_ms(50);
	}
	return false;
}

// An interface node follows its interface by name: deleted and made
// again, or renamed away and back, it captures again on the same hooks,
// and the traffic of every period the interface was there is delivered
// exactly; in between ifstats says it is gone.
TEST(CaptureNode, FollowsAnInterfaceThatGoesAwayAndComesBack)
{
	REQUIRE_ROOT();
	netns_pair net;
	ASSERT_TRUE(net.ok) << net.error;
	ngd_process ngd;
	ASSERT_TRUE(ngd.start(MODULE_DIR, {"-t", "2"}, netns_exec(net.ns_a))) << ngd.log_text();
	const std::string ifp = net.if_a + ":";
	run_result r = ngd.ngctl("mkpeer " + ifp + " framecount in_ip in_ip");
	ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
	ASSERT_EQ(ngd.ngctl("name " + ifp + "in_ip cnt").status, 0);
	ASSERT_EQ(ngd.ngctl("connect " + ifp + " cnt: out_ip out_ip").status, 0);
	client cl(ngd);
	ASSERT_GE(cl.cs, 0);
	exact_period(net, cl, true);

	struct change {
		const char *what;
		std::string away, back;  // back "": the harness's link made again
	};
	const std::string a = "ip -n " + net.ns_a + " link ";
	const change changes[] = {
		{"deleted and made again", a + "del " + net.if_a, ""},
		{"renamed away and back",
		    a + "set " + net.if_a + " down && " + a + "set " + net.if_a + " name " + net.if_a + "x",
		    a + "set " + net.if_a + "x name " + net.if_a + " && " + a + "set " + net.if_a + " up"},
	};
	for (const change &c : changes) {
		SCOPED_TRACE(c.what);
		r = sh(c.away);
		ASSERT_EQ(r.status, 0) << r.out;
		EXPECT_TRUE(ifstats_says(ngd, net.if_a, "0 running; interface gone"))
		    << ngd.ngctl("ifstats " + net.if_a).out;
		r = c.back.empty() ? make_link(net) : sh(c.back);
		ASSERT_EQ(r.status, 0) << r.out;
		EXPECT_TRUE(ifstats_says(ngd, net.if_a, "2 capture threads, 2 running\n"))
		    << ngd.ngctl("ifstats " + net.if_a).out;
		exact_period(net, cl, true);
	}
	std::string log = ngd.log_text();
	EXPECT_NE(log.find("is gone; its hooks wait for it to return"), std::string::npos) << log;
	EXPECT_NE(log.find(net.if_a + " is back (index"), std::string::npos) << log;
	EXPECT_EQ(ngd.stop(), 0) << log;
}

// The link flaps under traffic while a client connects and removes a hook
// of the node, all at once: ngd neither stops serving nor deadlocks, ends
// up capturing on the last link, and delivers its traffic exactly.
TEST(CaptureNode, FollowsAFlappingInterfaceUnderTrafficAndHookChurn)
{
	REQUIRE_ROOT();
	netns_pair net;
	ASSERT_TRUE(net.ok) << net.error;
	ngd_process ngd;
	ASSERT_TRUE(ngd.start(MODULE_DIR, {"-t", "2"}, netns_exec(net.ns_a))) << ngd.log_text();
	const std::string ifp = net.if_a + ":";
	run_result r = ngd.ngctl("mkpeer " + ifp + " framecount in_ip in_ip");
	ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
	ASSERT_EQ(ngd.ngctl("name " + ifp + "in_ip cnt").status, 0);

	std::atomic<bool> stop{false};
	std::thread churn([&] {
		while (!stop) {
			ngd.ngctl("connect " + ifp + " cnt: out_ip out_ip");
			ngd.ngctl("rmhook cnt: out_ip");
		}
	});
	std::thread load([&] {
		while (!stop)
			sh(net.in_b("ping -q -c 50 -i 0.002 -W 1 " + net.addr_a));
	});
	for (int i = 0; i < 10; i++) {
		r = sh("ip -n " + net.ns_a + " link del " + net.if_a);
		EXPECT_EQ(r.status, 0) << r.out;
		sleep_ms(30);
		r = make_link(net);
		ASSERT_EQ(r.status, 0) << r.out;
		sleep_ms(100);
	}
	stop = true;
	churn.join();
	load.join();

	EXPECT_TRUE(ifstats_says(ngd, net.if_a, "2 capture threads, 2 running\n"))
	    << ngd.ngctl("ifstats " + net.if_a).out << ngd.log_text();
	client cl(ngd);
	ASSERT_GE(cl.cs, 0);
	exact_period(net, cl, false);
	EXPECT_EQ(ngd.ngctl("list").status, 0);
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

}  // namespace

// A hold of the capture, taken again and again while four capture threads
// carry traffic: once the hold answers, the counting node has every frame
// the interface node says it delivered, and nothing more comes until the
// release.
TEST(CaptureNode, HoldLeavesEveryFrameReadWithItsHook)
{
	REQUIRE_ROOT();
	netns_pair net;
	ASSERT_TRUE(net.ok) << net.error;
	ngd_process ngd;
	ASSERT_TRUE(ngd.start(MODULE_DIR, {"-t", "4"}, netns_exec(net.ns_a))) << ngd.log_text();
	const std::string ifp = net.if_a + ":";
	run_result r = ngd.ngctl("mkpeer " + ifp + " framecount in_ether in_ether");
	ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
	r = ngd.ngctl("name " + ifp + "in_ether cnt");
	ASSERT_EQ(r.status, 0) << r.out;
	// The client sets the process's environment: make it before the
	// sender's thread reads that environment.
	client cl(ngd);
	ASSERT_GE(cl.cs, 0);
	std::thread load([&] { sh(net.in_b("ping -q -f -c 40000 -W 1 " + net.addr_a)); });
	auto delivered = [&] {
		run_result s = ngd.ngctl("ifstats " + net.if_a);
		size_t at = s.out.find("  hook in_ether ");
		return at == std::string::npos ? ~0ull : std::stoull(s.out.substr(at + 16));
	};
	int held_with_traffic = 0;
	for (int i = 0; i < 30; i++) {
		r = ngd.ngctl("hold -t 10 " + net.if_a);
		ASSERT_EQ(r.status, 0) << r.out;
		framecount_counts got{};
		ASSERT_EQ(cl.counts("cnt", "in_ether", &got), 0);
		uint64_t d = delivered();
		EXPECT_EQ(got.frames, d) << "hold " << i;
		EXPECT_NE(ngd.ngctl("ifstats " + net.if_a).out.find("capture held"), std::string::npos);
		sleep_ms(20);
		framecount_counts later{};
		ASSERT_EQ(cl.counts("cnt", "in_ether", &later), 0);
		EXPECT_EQ(later.frames, got.frames) << "frames came while held, hold " << i;
		held_with_traffic += d > 0;
		r = ngd.ngctl("release " + net.if_a);
		ASSERT_EQ(r.status, 0) << r.out;
		sleep_ms(10);
	}
	load.join();
	EXPECT_GT(held_with_traffic, 20);
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}
