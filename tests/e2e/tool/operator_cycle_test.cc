// tallixctl end to end: ngd accounts a veth in a network namespace of the
// test's own, real traffic crosses it, and the operator cycle (settings,
// checkpoint, show, stat, clear) reports exactly what was sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/ngd.h"

namespace {

using support::run_result;

int sh(const std::string &cmd)
{
	return support::sh(cmd).status;
}

std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> out;
	std::string cur;
	std::istringstream in(s);
	while (std::getline(in, cur, sep))
		out.push_back(cur);
	return out;
}

const char *python()
{
	return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

bool wait_for_file(const std::string &path, int ms)
{
	return support::eventually([&] { return support::exists(path); }, ms);
}

class OperatorCycle : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (getuid() != 0)
			GTEST_SKIP() << "needs root for network namespaces and packet capture";
		if (sh("ip -V") != 0 || sh("ping -V") != 0 || sh("command -v nc") != 0)
			GTEST_SKIP() << "needs ip, ping and nc";
		net = std::make_unique<support::netns_pair>("10.77.91");
		ASSERT_TRUE(net->ok) << net->error;
		ns_a = net->ns_a;
		ns_b = net->ns_b;
		veth = net->if_a;
		peer = net->if_b;
		addr_a = net->addr_a;
		addr_b = net->addr_b;

		ASSERT_TRUE(host.start(MODULE_DIR, {}, {"ip", "netns", "exec", ns_a}))
		    << host.log_text();
		// The interface's received and sent IPv4 packets, bare, into the
		// hooks veth_in and veth_out of the accounting node "acct".
		for (const auto &cmd : std::vector<std::vector<std::string>>{
		         {"mkpeer", veth + ":", "tallix", "in_ip", "veth_in"},
		         {"name", veth + ":in_ip", "acct"},
		         {"connect", "acct:", veth + ":", "veth_out", "out_ip"}}) {
			auto r = host.ngctl(cmd);
			ASSERT_EQ(r.status, 0) << cmd[0] << ": " << r.out << host.log_text();
		}
	}

	void TearDown() override
	{
		host.stop();
		net.reset();
	}

	std::string in_a(const std::string &cmd) { return "ip netns exec " + ns_a + " " + cmd; }
	std::string in_b(const std::string &cmd) { return "ip netns exec " + ns_b + " " + cmd; }

	// Patient with a busy machine: no reply is expected to time out here.
	run_result tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), {"-T", "10"});
		return host.tallixctl(args);
	}

	// A tallixctl run that must succeed without a warning.
	std::string quiet(const std::vector<std::string> &args)
	{
		auto r = tool(args);
		EXPECT_EQ(r.status, 0) << args.back();
		EXPECT_EQ(r.err, "") << args.back();
		return r.out;
	}

	std::string field(const std::string &report, const std::string &label, int nth = 0)
	{
		for (const auto &line : split(report, '\n')) {
			if (line.rfind(label + ":", 0) != 0 || nth-- > 0)
				continue;
			return line.substr(line.find_first_not_of('\t', label.size() + 1));
		}
		return "<none>";
	}

	// Waits until each hook has seen at least its number of packets.
	void settle(unsigned in_packets, unsigned out_packets)
	{
		for (int i = 0; i < 300; i++) {
			auto r = tool({"acct:veth", "stat", "h"});
			if (std::stoul("0" + field(r.out, "total number of packets", 0)) >= in_packets &&
			    std::stoul("0" + field(r.out, "total number of packets", 1)) >= out_packets)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		// Anything beyond the expected would still be arriving now.
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}

	void ping(int count, int size)
	{
		ASSERT_EQ(sh(in_b("ping -q -c " + std::to_string(count) + " -i 0.05 -s " +
		                  std::to_string(size) + " -W 2 " + addr_a)),
		    0);
	}

	support::ngd_process host;
	std::unique_ptr<support::netns_pair> net;
	std::string ns_a, ns_b, veth, peer, addr_a, addr_b;
};

TEST_F(OperatorCycle, CheckpointShowStatClear)
{
	quiet({"acct:veth", "dlt", "raw"});
	quiet({"acct:veth", "threshold", "0x400"});
	std::string hinfo = quiet({"acct:veth", "stat", "h"});
	EXPECT_EQ(field(hinfo, "hook name", 0), "veth_in");
	EXPECT_EQ(field(hinfo, "expected traffic type", 0), "incoming");
	EXPECT_EQ(field(hinfo, "hook name", 1), "veth_out");
	EXPECT_EQ(field(hinfo, "expected traffic type", 1), "outgoing");
	EXPECT_EQ(field(hinfo, "data-link type", 1), "12 (RAW)");
	EXPECT_EQ(field(hinfo, "hash records threshold", 0), "1024");
	EXPECT_EQ(field(hinfo, "threshold was exceeded", 0), "Never");

	// Echo requests of 100 bytes of data are 128-byte IP packets.
	ping(4, 100);
	settle(4, 4);
	std::string active = quiet({"acct:veth", "stat", "a"});
	EXPECT_EQ(field(active, "database type"), "active");
	EXPECT_EQ(field(active, "accounted", 0), "packets: 4\tbytes: 512");
	EXPECT_EQ(field(active, "accounted", 1), "packets: 4\tbytes: 512");
	EXPECT_NE(field(active, "database last updated"), "Never");
	hinfo = quiet({"acct:veth", "stat", "h"});
	EXPECT_EQ(field(hinfo, "number of hash records", 0), "1");
	EXPECT_EQ(field(hinfo, "total number of bytes", 1), "512");

	quiet({"acct:veth", "checkpoint"});
	std::string ck = quiet({"acct:veth", "stat", "c"});
	EXPECT_EQ(field(ck, "database type"), "checkpointed");
	EXPECT_EQ(field(ck, "accounted", 0), "packets: 4\tbytes: 512");
	EXPECT_EQ(field(ck, "exceed threshold", 1), "packets: 0\tbytes: 0");
	EXPECT_NE(field(ck, "database was created"), "Never");
	// A second checkpoint while one waits is refused, on both hooks.
	auto r = tool({"acct:veth", "ch"});
	EXPECT_EQ(r.err, "tallixctl: ip_account_ctl: NgSendMsg: Invalid argument\n"
	                 "tallixctl: ip_account_ctl: NgSendMsg: Invalid argument\n");

	const std::string plain = addr_b + "\t" + addr_a + "\t4\t512\n" +
	                          addr_a + "\t" + addr_b + "\t4\t512\n";
	EXPECT_EQ(quiet({"acct:veth", "show"}), plain);
	EXPECT_EQ(quiet({"-n", "-o", "acct:veth", "show"}), "172841729\t172841730\t4\t512\n");

	std::string file = host.dir + "/records";
	EXPECT_EQ(quiet({"-w", file, "acct:veth", "show"}), "");
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 80);
	EXPECT_EQ(quiet({"-r", file}), plain);

	std::string versions = quiet({"acct:veth", "stat", "v"});
	auto lines = split(versions, '\n');
	ASSERT_EQ(lines.size(), 3u) << versions;
	EXPECT_EQ(lines[0].rfind("Version: tallixctl ", 0), 0u) << lines[0];
	EXPECT_EQ(lines[1].rfind("Kernel module version: ", 0), 0u);
	EXPECT_GT(lines[1].size(), strlen("Kernel module version: "));
	EXPECT_EQ(lines[2], "NG_tallix API version: 3");

	quiet({"acct:veth", "clear"});
	EXPECT_EQ(quiet({"acct:veth", "show"}), "");
	ck = quiet({"acct:veth", "stat", "c"});
	EXPECT_EQ(field(ck, "accounted", 0), "packets: 0\tbytes: 0");
	EXPECT_EQ(field(ck, "database was created", 0), "Never");
}

TEST_F(OperatorCycle, RefusedFlowsAndTheClosingLine)
{
	quiet({"acct:veth", "dlt", "RAW"});
	quiet({"-i", "acct:veth", "verbose", "1"});
	quiet({"-i", "acct:veth", "threshold", "1"});
	// Two flows in: the echo requests, then UDP datagrams beyond the threshold.
	ping(2, 56);
	ASSERT_EQ(sh(in_b(std::string(python()) +
	                  " -c \"import socket; s=socket.socket(2,2); s.bind(('" + addr_b +
	                  "',40002)); [s.sendto(b'x'*n,('" + addr_a + "',9)) for n in (20,30)]\"")),
	    0);
	settle(4, 2);
	quiet({"acct:veth", "checkpoint"});
	std::string in = quiet({"-i", "acct:veth", "show"});
	auto lines = split(in, '\n');
	ASSERT_EQ(lines.size(), 2u) << in;
	auto cols = split(lines[0], '\t');
	ASSERT_EQ(cols.size(), 7u) << lines[0];
	EXPECT_EQ(cols[4], "1");
	EXPECT_EQ(cols[5] + " " + cols[6], "2 168");
	EXPECT_EQ(lines[1], " Accounting exceed threshold by 2 packets (106 bytes)");
	std::string hinfo = quiet({"-i", "acct:veth", "stat", "h"});
	EXPECT_NE(field(hinfo, "threshold was exceeded"), "Never");
	EXPECT_EQ(field(hinfo, "total number of packets"), "4");
}

// Lines of a show listing by flow: "src sport dst dport proto" for verbose
// lines, and the packets, bytes and the columns after them.
struct flow_line {
	std::string packets, bytes;
	size_t columns;
};

std::map<std::string, flow_line> verbose_flows(const std::string &listing)
{
	std::map<std::string, flow_line> flows;
	for (const auto &line : split(listing, '\n')) {
		auto c = split(line, '\t');
		if (c.size() < 7)
			continue;
		flows[c[0] + " " + c[1] + " " + c[2] + " " + c[3] + " " + c[4]] = {c[5], c[6], c.size()};
	}
	return flows;
}

TEST_F(OperatorCycle, TransportFlowsInEveryColumnSet)
{
	quiet({"acct:veth", "dlt", "raw"});
	quiet({"acct:veth", "threshold", "1000"});
	quiet({"acct:veth", "verbose", "1"});
	quiet({"-i", "acct:veth", "saveuid", "1"});
	quiet({"-i", "acct:veth", "savetime", "1"});
	quiet({"-o", "acct:veth", "saveuid", "0"});

	// A reference count of every packet on the interface, by flow.
	std::string ref = host.dir + "/sniffed";
	std::string sniffer = std::string(python()) + " " + FLOW_SNIFFER + " " + veth + " 6 " + ref;
	std::thread sniff([&] { sh(in_a(sniffer)); });
	ASSERT_TRUE(wait_for_file(ref + ".ready", 5000));

	// UDP datagrams of known sizes to a listener.
	std::string ready = host.dir + "/udp.ready";
	std::thread listener([&] {
		sh(in_a(std::string(python()) + " -c \"import socket; s=socket.socket(2,2); "
		        "s.bind(('0.0.0.0',9999)); open('" + ready + "','w').close(); s.settimeout(5); "
		        "[s.recv(2000) for _ in range(4)]\""));
	});
	ASSERT_TRUE(wait_for_file(ready, 5000));
	ASSERT_EQ(sh(in_b(std::string(python()) + " -c \"import socket; s=socket.socket(2,2); s.bind(('" +
	                  addr_b + "',40001)); [s.sendto(b'u'*n,('" + addr_a +
	                  "',9999)) for n in (10,100,1000,1400)]\"")),
	    0);
	listener.join();

	// A TCP connection carrying 100000 bytes.
	std::thread server([&] { sh(in_a("timeout 10 nc -l 5001")); });
	bool sent = false;
	for (int i = 0; i < 100 && !sent; i++) {
		sent = sh(in_b("sh -c 'head -c 100000 /dev/zero | nc -N -w 3 " + addr_a + " 5001'")) == 0;
		if (!sent)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	server.join();
	ASSERT_TRUE(sent);
	sniff.join();
	ASSERT_TRUE(wait_for_file(ref, 5000));

	quiet({"acct:veth", "checkpoint"});
	std::string in_listing = quiet({"-i", "acct:veth", "show"});
	std::string out_listing = quiet({"-o", "acct:veth", "show"});
	auto in = verbose_flows(in_listing);
	auto out = verbose_flows(out_listing);

	// The UDP flow: 4 datagrams, each its data plus 28 bytes of headers.
	std::string udp = addr_b + " 40001 " + addr_a + " 9999 17";
	ASSERT_TRUE(in.count(udp)) << udp << "\n" << in_listing;
	EXPECT_EQ(in[udp].packets, "4");
	EXPECT_EQ(in[udp].bytes, std::to_string(10 + 100 + 1000 + 1400 + 4 * 28));
	EXPECT_EQ(in[udp].columns, 9u);  // verbose, uid, time

	// Every TCP and UDP flow equals the reference count, in each direction.
	std::ifstream refs(ref);
	std::string ref_text((std::istreambuf_iterator<char>(refs)), std::istreambuf_iterator<char>());
	refs.seekg(0);
	int tcp_flows = 0;
	bool data_flow = false;  // the connection that carried the bytes
	for (std::string d, src, sport, dst, dport, proto, packets, bytes;
	     refs >> d >> src >> sport >> dst >> dport >> proto >> packets >> bytes;) {
		if (proto != "6" && proto != "17")
			continue;
		tcp_flows += proto == "6";
		data_flow |= proto == "6" && d == "in" && std::stoul(bytes) > 100000;
		auto &listing = d == "in" ? in : out;
		std::string key = src + " " + sport + " " + dst + " " + dport + " " + proto;
		ASSERT_TRUE(listing.count(key)) << d << " " << key << "\n" << in_listing << out_listing;
		EXPECT_EQ(listing[key].packets, packets) << d << " " << key;
		EXPECT_EQ(listing[key].bytes, bytes) << d << " " << key;
		EXPECT_EQ(listing[key].columns, d == "in" ? 9u : 7u) << key;
	}
	// Both directions of the connection; an attempt before the listener
	// was up adds flows of its own, which must match as well.
	EXPECT_GE(tcp_flows, 2) << ref_text << in_listing << out_listing;
	EXPECT_TRUE(data_flow) << ref_text;
	quiet({"acct:veth", "clear"});

	// The other column sets: uid alone on verbose lines, time alone on
	// plain lines.
	quiet({"-o", "acct:veth", "saveuid", "1"});
	quiet({"-i", "acct:veth", "savetime", "0"});
	quiet({"-i", "acct:veth", "saveuid", "0"});
	quiet({"-i", "acct:veth", "verbose", "0"});
	quiet({"-i", "acct:veth", "savetime", "1"});
	ping(3, 56);
	settle(3, 3);
	quiet({"acct:veth", "checkpoint"});
	std::string listing = quiet({"acct:veth", "show"});
	auto lines = split(listing, '\n');
	ASSERT_EQ(lines.size(), 2u) << listing;
	auto plain = split(lines[0], '\t');
	ASSERT_EQ(plain.size(), 5u) << lines[0];
	EXPECT_EQ(plain[0] + " " + plain[1] + " " + plain[2] + " " + plain[3],
	    addr_b + " " + addr_a + " 3 252");
	EXPECT_GT(std::stol(plain[4]), 1600000000L);  // first seen, in seconds
	auto verbose = split(lines[1], '\t');
	ASSERT_EQ(verbose.size(), 8u) << lines[1];
	EXPECT_EQ(verbose[4] + " " + verbose[5] + " " + verbose[6], "1 3 252");
}

}  // namespace
