// The composition node types in a real ngd, built and driven by name from
// ngctl: a VLAN trunk capture split by vlan into one tallix hook per VLAN,
// checked against tshark; both families of one capture split by etf; tee
// between a source and tallix; a live trunk between two namespaces; and
// every command of every declared type by name, replies read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/ngd.h"
#include "support/pcap.h"
#include "support/run.h"

using namespace support;

namespace {

typedef std::vector<uint8_t> bytes;

const bytes MACS = {0x02, 0x77, 0, 0, 0, 2, 0x02, 0x77, 0, 0, 0, 1};

bytes ether(const std::vector<std::pair<uint16_t, uint16_t>> &tags, uint16_t type, const bytes &payload)
{
	bytes f = MACS;
	for (auto [tpid, tci] : tags)
		f.insert(f.end(), {uint8_t(tpid >> 8), uint8_t(tpid), uint8_t(tci >> 8), uint8_t(tci)});
	f.insert(f.end(), {uint8_t(type >> 8), uint8_t(type)});
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

// A bare IPv6/UDP packet of `payload` bytes.
bytes ipv6_udp(uint32_t n, size_t payload)
{
	bytes p(40 + 8 + payload, 0);
	p[0] = 0x60;
	p[4] = uint8_t((8 + payload) >> 8);
	p[5] = uint8_t(8 + payload);
	p[6] = 17;
	p[7] = 64;
	p[8] = 0xfd;
	p[23] = uint8_t(n);
	p[24] = 0xfd;
	p[39] = 1;
	return p;
}

class Compose : public ::testing::Test {
protected:
	ngd_process ngd;
	std::string capture;

	void SetUp() override
	{
		ASSERT_TRUE(ngd.start(MODULE_DIR)) << ngd.log_text();
		capture = ngd.dir + "/capture.pcap";
	}
	// Runs ngctl on the lines, in one session; its output.
	std::string script(const std::vector<std::string> &lines, int want_status = 0)
	{
		std::string file = ngd.dir + "/script.ngctl";
		std::string text;
		for (const std::string &l : lines)
			text += l + "\n";
		EXPECT_TRUE(write_file(file, bytes(text.begin(), text.end())));
		run_result r = ngd.ngctl({"-f", file});
		EXPECT_EQ(r.status, want_status) << text << r.out << ngd.log_text();
		return r.out;
	}
	// The totals of a tallix hook: packets and bytes.
	std::pair<uint64_t, uint64_t> totals(const std::string &node_prefix)
	{
		run_result r = ngd.tallixctl({"-i", node_prefix, "stat", "h"});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		uint64_t packets = 0, bytes_ = 0;
		std::istringstream in(r.out);
		for (std::string line; std::getline(in, line);) {
			if (line.rfind("total number of packets:", 0) == 0)
				packets = std::stoull(line.substr(line.find(':') + 1));
			if (line.rfind("total number of bytes:", 0) == 0)
				bytes_ = std::stoull(line.substr(line.find(':') + 1));
		}
		return {packets, bytes_};
	}
	void replay(const std::string &node)
	{
		run_result r = ngd.ngctl({"replay", "-w", node, capture});
		ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
	}
};

std::string read_text(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "r");
	std::string text;
	if (f == nullptr)
		return text;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
		text.append(buf, n);
	fclose(f);
	return text;
}

bool have_tshark()
{
	return sh("command -v tshark").status == 0;
}

TEST_F(Compose, TrunkCaptureThroughVlanCountsWhatTsharkCountsPerVlan)
{
	if (!have_tshark())
		GTEST_SKIP() << "tshark is not installed (scripts/packages.txt)";
	// Three VLANs (one with priority bits), untagged frames, QinQ frames
	// (an outer tag of a VLAN with a filter and of one without), ARP and
	// IPv6 inside a VLAN, a tag cut short.
	std::vector<pcap_frame> frames;
	auto add = [&](const bytes &f) {
		frames.push_back({1700000000u, static_cast<uint32_t>(frames.size()), f});
	};
	for (uint32_t i = 0; i < 600; i++) {
		bytes ip = ipv4_udp(i % 50, (i * 37) % 900);
		switch (i % 10) {
		case 0: case 1: add(ether({{0x8100, 100}}, 0x0800, ip)); break;
		case 2: add(ether({{0x8100, 0xa000 | 200}}, 0x0800, ip)); break;
		case 3: add(ether({{0x8100, 300}}, 0x0800, ip)); break;
		case 4: add(ether({}, 0x0800, ip)); break;
		case 5: add(ether({{0x88a8, 100}, {0x8100, 7}}, 0x0800, ip)); break;
		case 6: add(ether({{0x88a8, 400}, {0x8100, 300}}, 0x0800, ip)); break;
		case 7: add(ether({{0x8100, 200}}, 0x86dd, ipv6_udp(i, 40))); break;
		case 8: add(ether({{0x8100, 300}}, 0x0806, bytes(28, 1))); break;
		default: add(ether({{0x8100, 999}}, 0x0800, ip)); break;
		}
	}
	add(ether({}, 0x8100, {0x00}));
	ASSERT_TRUE(write_file(capture, pcap_bytes(1, frames)));

	script({
	    "mknode pcap rp",
	    "mkpeer rp: vlan out downstream",
	    "name rp:out trunk",
	    "mkpeer trunk: tallix v100 v100_in",
	    "name trunk:v100 acct",
	    "connect trunk: acct: v200 v200_in",
	    "connect trunk: acct: v300 v300_in",
	    "connect trunk: acct: nomatch nomatch_in",
	    "msg trunk: addfilter { vlan=100 hook=\"v100\" }",
	    "msg trunk: addfilter { vlan=200 hook=\"v200\" }",
	    "msg trunk: addfilter { vlan=300 hook=\"v300\" }",
	});
	for (const char *h : {"v100", "v200", "v300", "nomatch"}) {
		run_result th = ngd.tallixctl({"-i", std::string("acct:") + h, "threshold", "100000"});
		ASSERT_EQ(th.status, 0) << th.out << th.err;
	}
	replay("rp:");

	// tshark's view: the outer tag and what follows it, and the IP length.
	run_result t = sh("tshark -r " + capture +
	                  " -T fields -e eth.type -e ieee8021ad.id -e vlan.id -e vlan.etype -e ip.len -E occurrence=f 2>/dev/null");
	ASSERT_EQ(t.status, 0) << t.out;
	std::map<std::string, std::pair<uint64_t, uint64_t>> want;
	std::istringstream in(t.out);
	for (std::string line; std::getline(in, line);) {
		std::vector<std::string> f;
		std::stringstream ls(line);
		for (std::string c; std::getline(ls, c, '\t');)
			f.push_back(c);
		f.resize(5);
		if (f[0] == "0x8100" && f[3] == "0x0800")
			want["v" + f[2]].first++, want["v" + f[2]].second += std::stoull(f[4]);
		else if (f[0] == "0x0800")
			want["nomatch"].first++, want["nomatch"].second += std::stoull(f[4]);
	}
	ASSERT_EQ(want["v100"].first, 120u);
	for (const char *h : {"v100", "v200", "v300", "nomatch"}) {
		SCOPED_TRACE(h);
		EXPECT_EQ(totals(std::string("acct:") + h), want[h]);
	}
	EXPECT_NE(ngd.log_text().find("too short for its tag"), std::string::npos) << ngd.log_text();
	EXPECT_EQ(ngd.stop(), 0);
}

TEST_F(Compose, BothFamiliesOfOneCaptureThroughEtfWithoutRefusals)
{
	std::vector<pcap_frame> frames;
	uint64_t v4 = 0, v4_bytes = 0, v6 = 0, v6_bytes = 0;
	for (uint32_t i = 0; i < 400; i++) {
		if (i % 3 == 0) {
			bytes ip6 = ipv6_udp(i, i % 300);
			frames.push_back({1700000000u, i, ether({}, 0x86dd, ip6)});
			v6++;
			v6_bytes += ip6.size();
		} else {
			bytes ip = ipv4_udp(i % 20, i % 500);
			frames.push_back({1700000000u, i, ether_ipv4(ip)});
			v4++;
			v4_bytes += ip.size();
		}
	}
	ASSERT_TRUE(write_file(capture, pcap_bytes(1, frames)));
	// The IPv6 frames go to tallix6 where its module is built, else to a
	// tee that only counts them (no way on).
	const bool six = access(MODULE_DIR "/ng_tallix6.so", R_OK) == 0;
	std::vector<std::string> lines = {
	    "mknode pcap rp",
	    "mkpeer rp: etf out downstream",
	    "name rp:out split",
	    "mkpeer split: tallix ip4 dual_in",
	    "name split:ip4 acct",
	    six ? "mkpeer split: tallix6 ip6 dual_in" : "mkpeer split: tee ip6 left",
	    "name split:ip6 six",
	    "msg split: setfilter { matchhook=\"ip4\" ethertype=0x0800 }",
	    "msg split: setfilter { matchhook=\"ip6\" ethertype=0x86dd }",
	};
	std::string out = script(lines);
	for (const char *h : {"acct:dual", "six:dual"}) {
		if (!six && std::string(h) == "six:dual")
			continue;
		run_result th = ngd.tallixctl({"-i", h, "threshold", "100000"});
		ASSERT_EQ(th.status, 0) << th.out << th.err;
	}
	replay("rp:");
	out = script({"msg rp: getstatus", "msg split: getstatus"});
	EXPECT_NE(out.find("frames_sent=400 frames_refused=0 "), std::string::npos) << out;
	EXPECT_NE(out.find("{ packets_in=400 packets_out=0 }"), std::string::npos) << out;
	if (six) {
		EXPECT_EQ(totals("six:dual"), std::make_pair(v6, v6_bytes));
	} else {
		out = script({"msg six: getstats"});
		EXPECT_NE(out.find("left={ inOctets="), std::string::npos) << out;
		EXPECT_NE(out.find(" inFrames=" + std::to_string(v6) + " "), std::string::npos) << out;
	}
	EXPECT_EQ(totals("acct:dual"), std::make_pair(v4, v4_bytes));
	EXPECT_EQ(ngd.stop(), 0);
}

TEST_F(Compose, TeeGivesTallixEveryFrameAndTheTapACopy)
{
	std::vector<pcap_frame> frames;
	uint64_t ip_bytes = 0, frame_bytes = 0;
	for (uint32_t i = 0; i < 500; i++) {
		bytes ip = ipv4_udp(i % 64, (i * 13) % 1200);
		frames.push_back({1700000000u, i, ether_ipv4(ip)});
		ip_bytes += ip.size();
		frame_bytes += frames.back().data.size();
	}
	ASSERT_TRUE(write_file(capture, pcap_bytes(1, frames)));
	script({
	    "mknode pcap rp",
	    "mkpeer rp: tee out left",
	    "name rp:out tap",
	    "mkpeer tap: tallix right main_in",
	    "name tap:right acct",
	    "connect tap: acct: left2right copy_in",
	});
	replay("rp:");
	EXPECT_EQ(totals("acct:main"), std::make_pair(uint64_t(500), ip_bytes));
	EXPECT_EQ(totals("acct:copy"), std::make_pair(uint64_t(500), ip_bytes));
	std::string out = script({"msg tap: getclrstats", "msg tap: getstats"});
	const std::string n = std::to_string(500), b = std::to_string(frame_bytes);
	EXPECT_NE(out.find("right={ inOctets=0 inFrames=0 outOctets=" + b + " outFrames=" + n + " }"), std::string::npos) << out;
	EXPECT_NE(out.find("left={ inOctets=" + b + " inFrames=" + n + " outOctets=0 outFrames=0 }"), std::string::npos) << out;
	EXPECT_NE(out.find("left2right={ inOctets=0 inFrames=0 outOctets=" + b + " outFrames=" + n + " }"), std::string::npos) << out;
	// getclrstats cleared them.
	EXPECT_NE(out.find("right={ inOctets=0 inFrames=0 outOctets=0 outFrames=0 }"), std::string::npos) << out;
	EXPECT_EQ(ngd.stop(), 0);
}

// Live traffic on a trunk: 802.1Q sub-interfaces on the far side, the
// trunk's vlan node on ngd's side, one tallix hook per VLAN; each counts
// what its sub-interface sent. A kernel without 802.1Q gets the frames a
// sub-interface would send written onto the link, and a reference sniffer
// on the far end counts what left per VLAN.
TEST(ComposeLive, TrunkBetweenNamespacesCountsWhatEachVlanSent)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: makes network namespaces and captures";
	netns_pair net("10.79.0");
	ASSERT_TRUE(net.ok) << net.error;
	const int vlans[] = {100, 200};
	bool subifs = true;
	for (int v : vlans) {
		const std::string sub = net.if_b + "." + std::to_string(v), b = "ip -n " + net.ns_b + " ";
		const std::string prefix = "10.79." + std::to_string(v);
		run_result r = sh(b + "link add link " + net.if_b + " name " + sub + " type vlan id " + std::to_string(v));
		if (r.status != 0 && r.out.find("Unknown device type") != std::string::npos) {
			subifs = false;
			break;
		}
		ASSERT_EQ(r.status, 0) << r.out;
		r = sh(b + "addr add " + prefix + ".2/24 dev " + sub + " && " + b + "neigh replace " + prefix +
		       ".1 lladdr " + net.mac_a + " nud permanent dev " + sub + " && " + b + "link set " + sub + " up");
		ASSERT_EQ(r.status, 0) << r.out;
	}
	// The graph and settings of the service's example trunk files, on this
	// test's interface instead of eth1, as ngd's start-up and the settings
	// step run them.
	ngd_process ngd;
	std::string graph = read_text(DIST_DIR "/trunk.ngctl");
	for (size_t at; (at = graph.find("eth1")) != std::string::npos;)
		graph.replace(at, 4, net.if_a);
	const std::string graph_file = ngd.dir + "/trunk.ngctl";
	ASSERT_TRUE(write_file(graph_file, bytes(graph.begin(), graph.end())));
	ASSERT_TRUE(ngd.start(MODULE_DIR, {"-f", graph_file}, netns_exec(net.ns_a))) << ngd.log_text();
	std::istringstream settings(read_text(DIST_DIR "/trunk.tallixctl"));
	int applied = 0;
	for (std::string line; std::getline(settings, line);) {
		if (line.empty() || line[0] == '#')
			continue;
		std::vector<std::string> words;
		std::istringstream ws(line);
		for (std::string w; ws >> w;)
			words.push_back(w);
		// As the settings step takes it: a line that says anything on
		// standard error fails the start.
		run_result r = ngd.tallixctl(words);
		ASSERT_EQ(r.status, 0) << line << ": " << r.out << r.err;
		ASSERT_EQ(r.err, "") << line;
		applied++;
	}
	ASSERT_EQ(applied, 3);
	// What each VLAN sent: packets, and their IP bytes.
	std::map<int, std::pair<uint64_t, uint64_t>> sent;
	if (subifs) {
		sh(net.in_b("ping -q -c 30 -i 0.01 -s 1000 -W 1 10.79.100.1"));
		sh(net.in_b("ping -q -c 20 -i 0.01 -s 300 -W 1 10.79.200.1"));
		for (int v : vlans) {
			const std::string stats = "/sys/class/net/" + net.if_b + "." + std::to_string(v) + "/statistics/";
			uint64_t tx = std::stoull(sh(net.in_b("cat " + stats + "tx_packets")).out);
			uint64_t tx_bytes = std::stoull(sh(net.in_b("cat " + stats + "tx_bytes")).out);
			// The sub-interface counts its frames with their Ethernet header.
			sent[v] = {tx, tx_bytes - 14 * tx};
		}
	} else {
		std::vector<bytes> frames;
		for (uint32_t i = 0; i < 50; i++)
			frames.push_back(ether({{0x8100, uint16_t(i % 5 < 3 ? 100 : 200)}}, 0x0800, ipv4_udp(i, 100 + i * 7)));
		sniffer ref;
		ref.start(net.ns_b, net.if_b);
		ASSERT_FALSE(ref.failed);
		ASSERT_EQ(inject_frames(net.ns_b, net.if_b, frames), 50);
		usleep(100000);
		ref.finish();
		for (const bytes &f : ref.frames[1]) {
			if (f.size() < 18 || f[12] != 0x81 || f[13] != 0x00)
				continue;
			int v = (f[14] << 8 | f[15]) & 0xfff;
			sent[v].first++;
			sent[v].second += uint64_t(f[20] << 8 | f[21]);
		}
		ASSERT_EQ(sent[100].first, 30u) << "the reference sniffer saw other frames";
	}
	for (int v : vlans) {
		SCOPED_TRACE(v);
		ASSERT_GT(sent[v].first, 0u);
		// ngd may lag on a busy machine: wait (10 s at most) for the count.
		std::string out;
		uint64_t packets = 0, bytes_ = 0;
		for (int tries = 0; tries < 200; tries++) {
			out = ngd.tallixctl({"-i", "acct_trunk:v" + std::to_string(v), "stat", "h"}).out;
			packets = std::stoull(out.substr(out.find("total number of packets:") + 24));
			bytes_ = std::stoull(out.substr(out.find("total number of bytes:") + 22));
			if (packets >= sent[v].first)
				break;
			usleep(50000);
		}
		EXPECT_EQ(std::make_pair(packets, bytes_), sent[v]) << out;
	}
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

// Every command of every declared type by name, one ngctl run each, with
// its reply as text; and the faults that conversion and nodes name.
TEST_F(Compose, EveryCommandWorksByNameAndBadInputIsNamed)
{
	std::vector<pcap_frame> frames = {{1700000000u, 0, ether_ipv4(ipv4_udp(1, 10))}};
	ASSERT_TRUE(write_file(capture, pcap_bytes(1, frames)));
	struct {
		std::string line;
		int status;
		std::string want;   // in the output; "" for none
	} steps[] = {
	    {"mknode pcap rp", 0, ""},
	    {"msg rp: setfile \"" + capture + "\"", 0, ""},
	    {"msg rp: setpace 0", 0, ""},
	    {"msg rp: setthreads 1", 0, ""},
	    {"mkpeer rp: vlan out downstream", 0, ""},
	    {"name rp:out trunk", 0, ""},
	    {"msg trunk: name { name=\"trunk2\" }", 0, ""},
	    {"msg trunk2: mkpeer { type=\"tee\" ourhook=\"v7\" peerhook=\"left\" }", 0, ""},
	    {"msg trunk2: mkpeer { type=\"etf\" ourhook=\"nomatch\" peerhook=\"downstream\" }", 0, ""},
	    {"msg trunk2: mkpeer { type=\"tee\" ourhook=\"spare\" peerhook=\"left\" }", 0, ""},
	    {"msg trunk2: connect { path=\"trunk2:v7\" ourhook=\"v8\" peerhook=\"right\" }", 0, ""},
	    {"msg trunk2: addfilter { vlan=7 hook=\"v7\" }", 0, ""},
	    {"msg trunk2: addfilter { vlan=8 hook=v8 }", 0, ""},
	    {"msg trunk2: delfilter \"v8\"", 0, ""},
	    {"msg trunk2: rmhook { hook=\"v8\" }", 0, ""},
	    {"msg trunk2: gettable", 0, "Rec'd response \"gettable\" (3) from \"trunk2:\":\nArgs:\t{ n=1 filter=[ { vlan=7 hook=\"v7\" } ] }"},
	    {"msg trunk2: nodeinfo", 0, "Args:\t{ name=\"trunk2\" type=\"vlan\" id=0x"},
	    {"msg trunk2: listhooks", 0, "link=[ { ourhook=\"downstream\" peerhook=\"out\" peer={ name=\"rp\" type=\"pcap\""},
	    {"msg trunk2:nomatch setfilter { matchhook=\"downstream\" ethertype=0x86dd }", 1, "setfilter: Invalid argument"},
	    {"msg trunk2:nomatch getstatus", 0, "Args:\t{ packets_in=0 packets_out=0 }"},
	    {"msg rp: start", 0, ""},
	    {"msg rp: stop", 0, ""},
	    {"msg rp: getstatus", 0, "file=\"" + capture + "\""},
	    {"msg trunk2:v7 getstats", 0, "Args:\t{ right={ inOctets=0 inFrames=0 outOctets=0 outFrames=0 } left="},
	    {"msg trunk2:v7 clrstats", 0, ""},
	    {"msg trunk2:v7 getclrstats", 0, "Rec'd response \"getclrstats\" (3)"},
	    {"msg trunk2:spare shutdown", 0, ""},
	    {"msg .: listnodes", 0, "type=\"vlan\""},
	    {"msg .: listtypes", 0, "{ type=\"etf\" nodes=1 }"},
	    {"msg .: mknode { type=\"tee\" name=\"made\" }", 0, "Args:\t{ name=\"made\" type=\"tee\" id=0x"},
	    {"msg made: shutdown", 0, ""},
	    {"msg lo: setthreads 2", 0, ""},
	    {"msg lo: getstats", 0, " threads=2 "},
	    {"msg lo: hold 5000", 0, ""},
	    {"msg lo: release", 0, ""},
	    {"msg .: load { type=\"etf\" }", 1, "File exists"},
	    // Faults, each named.
	    {"msg trunk2: addfilter { vlan=5000 hook=\"spare\" }", 1, "msg trunk2: addfilter: Invalid argument"},
	    {"msg trunk2: addfilter { vlan=70000 hook=\"v7\" }", 1, "vlan: value 70000 does not fit the field (unsigned 16 bits)"},
	    {"msg trunk2: addfilter { vlan=7 hook=\"v7\" colour=3 }", 1, "no field \"colour\" (the fields are vlan, hook)"},
	    {"msg trunk2: addfiltre { vlan=7 }", 1, "addfiltre: no such command for a node of type vlan"},
	    {"msg trunk2: gettable { }", 1, "the command takes no argument"},
	    {"msg trunk2: addfilter { vlan=7 hook=\"v7\"", 1, "expected a field name or \"}\", found the end of the text"},
	    {"msg nowhere: gettable", 1, "No such file or directory"},
	    {"msg trunk2: 1591310003 3", 0, "Rec'd response cmd 3 (token"},
	};
	for (const auto &st : steps) {
		SCOPED_TRACE(st.line);
		run_result r = ngd.ngctl(st.line);
		EXPECT_EQ(r.status, st.status) << r.out;
		if (!st.want.empty()) {
			EXPECT_NE(r.out.find(st.want), std::string::npos) << r.out;
		}
	}
	// The table as it was: no fault changed it.
	run_result r = ngd.ngctl("msg trunk2: gettable");
	EXPECT_NE(r.out.find("{ n=1 filter=[ { vlan=7 hook=\"v7\" } ] }"), std::string::npos) << r.out;
	// The node's own faults are told on ngd's console.
	EXPECT_NE(ngd.log_text().find("vlan trunk2: addfilter: VLAN id 5000 outside 1-4094"), std::string::npos)
	    << ngd.log_text();
	EXPECT_NE(ngd.log_text().find("trunk2: addfilter: vlan: value 70000 does not fit"), std::string::npos);
	EXPECT_EQ(ngd.stop(), 0);
}

}  // namespace
