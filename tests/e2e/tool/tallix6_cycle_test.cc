// tallixctl on a "tallix6" node: ngd replays a capture of IPv6 flows into
// it, and the operator cycle of a tallix node (settings, checkpoint, show,
// show -w, -r, stat, clear) works with the same command line, addresses in
// RFC 5952 form, its record file behind the tallix6 header.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ng_tallix6.h"
#include "support/ngd.h"
#include "support/pcap.h"

namespace {

using support::run_result;

// An Ethernet frame of an IPv6/UDP packet of `payload` bytes from
// 2001:db8:0:1::<k> port 1000+k to 2001:db8::ff port 53.
std::vector<uint8_t> ether_ipv6_udp(int k, size_t payload)
{
	std::vector<uint8_t> f = {2, 0x77, 0, 0, 0, 2, 2, 0x77, 0, 0, 0, 1, 0x86, 0xdd};
	size_t plen = 8 + payload;
	uint8_t ip[40] = {0x60, 0, 0, 0, (uint8_t)(plen >> 8), (uint8_t)plen, 17, 64};
	const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, (uint8_t)k};
	const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff};
	memcpy(ip + 8, src, 16);
	memcpy(ip + 24, dst, 16);
	f.insert(f.end(), ip, ip + 40);
	uint16_t sport = (uint16_t)(1000 + k);
	const uint8_t udp[8] = {(uint8_t)(sport >> 8), (uint8_t)sport, 0, 53, (uint8_t)(plen >> 8),
	    (uint8_t)plen, 0, 0};
	f.insert(f.end(), udp, udp + 8);
	f.insert(f.end(), payload, (uint8_t)k);
	return f;
}

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

class Tallix6Cycle : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (access((std::string(MODULE_DIR) + "/ng_tallix6.so").c_str(), R_OK) != 0)
			GTEST_SKIP() << "no ng_tallix6.so in " << MODULE_DIR;
		ASSERT_TRUE(host.start(MODULE_DIR, {})) << host.log_text();
		for (const char *cmd : {"mknode pcap rp", "mkpeer rp: tallix6 out p_in", "name rp:out acct6"}) {
			auto r = host.ngctl(cmd);
			ASSERT_EQ(r.status, 0) << cmd << ": " << r.out << host.log_text();
		}
		// Flow k of 1 to 3: k packets of 100 bytes of payload.
		std::vector<support::pcap_frame> frames;
		for (int k = 1; k <= 3; k++)
			for (int i = 0; i < k; i++)
				frames.push_back({1700000000u, (uint32_t)(k * 10 + i), ether_ipv6_udp(k, 100)});
		capture = host.dir + "/v6.pcap";
		ASSERT_TRUE(support::write_file(capture, support::pcap_bytes(1, frames)));
	}
	void TearDown() override { host.stop(); }

	run_result tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), {"-T", "10"});
		return host.tallixctl(args);
	}

	std::string quiet(const std::vector<std::string> &args)
	{
		auto r = tool(args);
		EXPECT_EQ(r.status, 0) << args.back();
		EXPECT_EQ(r.err, "") << args.back();
		return r.out;
	}

	void replay()
	{
		auto r = host.ngctl("replay -w rp: " + capture);
		ASSERT_EQ(r.status, 0) << r.out << host.log_text();
	}

	support::ngd_process host;
	std::string capture;
};

TEST_F(Tallix6Cycle, TheCommandsOfTallix)
{
	auto v = quiet({"-i", "acct6:p", "stat", "v"});
	EXPECT_NE(v.find("\nNG_tallix API version: 1\n"), std::string::npos) << v;

	quiet({"-i", "acct6:p", "threshold", "0x10"});
	quiet({"-i", "acct6:p", "verbose", "1"});
	// A number word is judged as for tallix: nothing is sent.
	auto r = tool({"-i", "acct6:p", "threshold", "10O000"});
	EXPECT_EQ(r.err, "tallixctl: threshold: 10O000: not a number\n");
	auto h = quiet({"-i", "acct6:p", "stat", "h"});
	EXPECT_NE(h.find("hash records threshold:\t\t16\n"), std::string::npos) << h;
	EXPECT_NE(h.find("\t- verbose mode\n"), std::string::npos) << h;

	replay();
	quiet({"-i", "acct6:p", "checkpoint"});
	auto c = quiet({"-i", "acct6:p", "stat", "c"});
	EXPECT_NE(c.find("accounted:\t\tpackets: 6\tbytes: 888\n"), std::string::npos) << c;

	const std::string lines = "2001:db8:0:1::1\t1001\t2001:db8::ff\t53\t17\t1\t148\n"
	                          "2001:db8:0:1::2\t1002\t2001:db8::ff\t53\t17\t2\t296\n"
	                          "2001:db8:0:1::3\t1003\t2001:db8::ff\t53\t17\t3\t444\n";
	auto sorted = [](const std::string &s) {
		std::vector<std::string> v;
		std::istringstream in(s);
		for (std::string l; std::getline(in, l);)
			v.push_back(l);
		std::sort(v.begin(), v.end());
		std::string out;
		for (auto &l : v)
			out += l + "\n";
		return out;
	};
	EXPECT_EQ(sorted(quiet({"-i", "acct6:p", "show"})), lines);

	// -w: the header into the empty file, then 64-byte records; -r reads them.
	std::string file = host.dir + "/acct6.rec";
	quiet({"-i", "-w", file, "acct6:p", "show"});
	std::string bytes = slurp(file);
	ASSERT_EQ(bytes.size(), sizeof(tallix6_file_header) + 3 * sizeof(flow6_record));
	EXPECT_EQ(memcmp(bytes.data(), TALLIX6_FILE_MAGIC, sizeof TALLIX6_FILE_MAGIC), 0);
	quiet({"-i", "-w", file, "acct6:p", "show"});
	EXPECT_EQ(slurp(file).size(), sizeof(tallix6_file_header) + 6 * sizeof(flow6_record));
	r = tool({"-f", "2", "-r", file});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(sorted(r.out), sorted(lines + lines));

	// A file takes no tallix6 records when it holds tallix records, is no
	// record file, or is not its header and whole records: records after
	// a cut one would read back shifted. One warning; nothing written.
	std::string later = bytes.substr(0, sizeof(tallix6_file_header));
	const uint32_t version = 2;
	memcpy(&later[offsetof(tallix6_file_header, version)], &version, sizeof version);
	struct {
		std::string name;
		std::string bytes;
		std::string err;
	} refused[] = {
	    {"acct.rec", std::string(40, '\0'), "a tallix record file"},
	    {"cut6.rec", bytes.substr(0, 100),
	        "ends in a cut record (12 bytes after its 1 whole records): "
	        "not a whole number of 64-byte tallix6 records"},
	    {"cut-header.rec", bytes.substr(0, 15), "ends within its tallix6 file header"},
	    {"later.rec", later,
	        "a tallix6 record file of format version 2, record size 64 and family 6, which this "
	        "program cannot read (it reads version 1, size 64, family 6)"},
	    {"billing.2027-01-02.ledger",
	        "#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\t"
	        "refused_bytes\n",
	        "a billing ledger, not a record file"},
	};
	for (const auto &c : refused) {
		std::string path = host.dir + "/" + c.name;
		ASSERT_TRUE(support::write_file(path, c.bytes));
		r = tool({"-i", "-w", path, "acct6:p", "show"});
		EXPECT_EQ(r.status, 0) << c.name;
		EXPECT_EQ(r.err, "tallixctl: " + path + ": " + c.err +
		                     "; the records of this tallix6 node are not appended to it\n");
		EXPECT_EQ(r.out, "") << c.name;
		EXPECT_EQ(slurp(path), c.bytes) << c.name;
	}

	// The metrics read the tallix6 hook, and say its type.
	support::run_options env;
	env.env = {host.env()};
	r = support::run({TALLIX_EXPORT_PATH, "-F", "prometheus", "-T", "10", "acct6:p_in"}, env);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("tallix_hook_info{node=\"acct6\",hook=\"p_in\",type=\"tallix6\"} 1\n"),
	    std::string::npos) << r.out;
	EXPECT_NE(r.out.find("tallix_db_accounted_bytes{node=\"acct6\",hook=\"p_in\",db=\"checkpointed\"} 888\n"),
	    std::string::npos) << r.out;

	quiet({"-i", "acct6:p", "clear"});
	EXPECT_EQ(quiet({"-i", "acct6:p", "show"}), "");
	// The hook that is not there: the warning of a tallix node's.
	r = tool({"-o", "acct6:p", "checkpoint"});
	EXPECT_EQ(r.err.rfind("tallixctl: ip_account_ctl: NgSendMsg: ", 0), 0u) << r.err;
}

}  // namespace
