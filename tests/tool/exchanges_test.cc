// tallixctl against ngd and the misbehaving node type "tallixbad", whose
// hook prefix picks what goes wrong (see ng_tallixbad.cc): the handshake,
// settings and commands on the selected hooks, the query checks, and the
// show walk with its record file.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ngd.h"
#include "records.h"

namespace {

using support::run_result;

// Drives the built tallixctl against a real ngd that is started anew for each test, with one node
// named bad of the type tallixbad. tool() runs a command line as a child process, and the tests
// compare its status and both outputs, often asking for a report afterwards with stat h to see
// what reached the node. Hooks keep their settings and counters between runs, so cases either take
// a prefix of their own or rely on what earlier runs left. Without -i or -o a command goes to both
// hooks of the prefix, _in before _out. ngd has to exit with 0 at the end.
class Exchanges : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(host.start(MODULE_DIR)) << host.log_text();
		auto r = host.ngctl({"mknode", "tallixbad", "bad"});
		ASSERT_EQ(r.status, 0) << r.out << host.log_text();
	}
	void TearDown() override { EXPECT_EQ(host.stop(), 0); }

	// A busy machine may take more than the default second to answer; a
	// later -T in args still wins. Cases that expect a time-out are not
	// patient.
	run_result tool(const std::vector<std::string> &args, bool patient = true)
	{
		std::vector<std::string> a;
		if (patient)
			a = {"-T", "10"};
		a.insert(a.end(), args.begin(), args.end());
		return host.tallixctl(a);
	}

	// The value of a report line "label:\t...value" for the n-th hook listed.
	std::string field(const std::string &report, const std::string &label, int nth = 0)
	{
		std::istringstream in(report);
		std::string line;
		while (std::getline(in, line)) {
			// The colon and the match at the start of the line keep a longer label, or the same
			// words inside a value, from matching.
			if (line.rfind(label + ":", 0) != 0)
				continue;
			// Passes over nth earlier matches. A report on both hooks lists _in first, so 0 reads
			// the value of _in and 1 that of _out.
			if (nth-- > 0)
				continue;
			// The number of tabs after the colon varies with the label, so all of them are
			// skipped: "hook name:\t\tlong_in" gives "long_in".
			return line.substr(line.find_first_not_of('\t', label.size() + 1));
		}
		return "<none>";
	}

	support::ngd_process host;
};

std::string warning(const std::string &text)
{
	return "tallixctl: " + text + "\n";
}

TEST_F(Exchanges, Handshake)
{
	// A failed handshake ends the tool with status 1 before the command is looked at. Once it has
	// passed, a missing command word brings only the usage and status 0. In the -T -1 case the
	// negative value replaces the 10 that tool() puts in front, and select refuses it.
	struct {
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
	    {{"bad:v2", "stat", "v"}, 1, warning("API version mismatch: got 2, expect 3")},
	    // The handshake names the _in hook whatever -o says.
	    {{"-o", "bad:v2", "stat", "h"}, 1, warning("API version mismatch: got 2, expect 3")},
	    {{"bad:v2"}, 1, warning("API version mismatch: got 2, expect 3")},
	    // verout answers 2 when asked on verout_out: the handshake never is.
	    {{"-o", "bad:verout"}, 0, USAGE},
	    {{"nosuch:x", "stat", "h"}, 1,
	        warning("ip_account_ctl: NgSendMsg: No such file or directory") +
	            warning("Cann't get version number from node")},
	    {{"-T", "-1", "bad:x", "stat", "h"}, 1,
	        warning("select: Invalid argument") + warning("Cann't get version number from node")},
	    // A node argument without a command word: handshake, then usage.
	    {{"bad:x"}, 0, USAGE},
	    // noin_in refuses everything but the version query.
	    {{"-i", "bad:noin"}, 0, USAGE},
	};
	for (const auto &c : cases) {
		auto r = tool(c.args);
		EXPECT_EQ(r.status, c.status) << c.args[0];
		EXPECT_EQ(r.err, c.err) << c.args[0];
		EXPECT_EQ(r.out, "");
	}
	auto r = tool({"-i", "bad:x", "stat", "version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// The revision is whatever the tool was built from: one word.
	std::string first = r.out.substr(0, r.out.find('\n') + 1);
	// first keeps its newline, so the text after it starts exactly at the second line. The next
	// check finds no further space behind the prefix, which makes the revision a single word.
	EXPECT_EQ(first.rfind("Version: tallixctl ", 0), 0u) << first;
	EXPECT_EQ(first.find(' ', strlen("Version: tallixctl ")), std::string::npos) << first;
	EXPECT_EQ(r.out.substr(first.size()), "Kernel module version: ng_tallixbad test module\n"
	                                      "NG_tallix API version: 3\n");
	// -d sets the library's debugging at once, each time it is given.
	r = tool({"-d", "1", "-i", "bad:x", "stat", "v"});
	EXPECT_NE(r.err.find("libnetgraph: "), std::string::npos) << r.err;
	EXPECT_EQ(r.out.find("Version: tallixctl "), 0u);
	r = tool({"-d", "1", "-d", "0", "-i", "bad:x", "stat", "v"});
	EXPECT_EQ(r.err, "");

	// stat v sent nothing after the handshake.
	r = tool({"bad:x", "stat", "h"});
	// The test node reports the number of queries a hook has seen as its hash records. A 1 means
	// that this query was the first to reach bad:x, although several runs above named it.
	EXPECT_EQ(field(r.out, "number of hash records"), "1");
}

TEST_F(Exchanges, SettingsReachTheSelectedHooks)
{
	struct {
		std::vector<std::string> args;  // the node argument is bad:pN
		const char *label;
		std::string in, out;            // the report values afterwards
	} cases[] = {
	    {{"threshold", "0x100"}, "hash records threshold", "256", "256"},
	    {{"-i", "threshold", "010"}, "hash records threshold", "8", "1000"},
	    {{"-i", "-o", "threshold", "4294967295"}, "hash records threshold", "1000", "4294967295"},
	    {{"-o", "-i", "t", "0"}, "hash records threshold", "0", "1000"},
	    {{"-oi", "debug", "9"}, "debug level", "0x00000009", "0x00000000"},
	    {{"de", "0x7fffffff"}, "debug level", "0x7fffffff", "0x7fffffff"},
	    {{"dlt", "raw"}, "data-link type", "12 (RAW)", "12 (RAW)"},
	    {{"-o", "dl", "NgGif"}, "data-link type", "1 (EN10MB)", "1000 (NGGIF)"},
	    {{"dlt", "en10MB"}, "data-link type", "1 (EN10MB)", "1 (EN10MB)"},
	    {{"checkpoint"}, "total number of packets", "1", "1"},
	    {{"-i", "ch"}, "total number of packets", "1", "0"},
	    {{"clear"}, "total number of bytes", "1", "1"},
	    {{"-o", "cl"}, "total number of bytes", "0", "1"},
	};
	int n = 0;
	for (const auto &c : cases) {
		std::string node = "bad:p" + std::to_string(n++);
		std::vector<std::string> args;
		size_t i = 0;
		for (; i < c.args.size() && c.args[i][0] == '-'; i++)
			args.push_back(c.args[i]);
		args.push_back(node);
		args.insert(args.end(), c.args.begin() + (long)i, c.args.end());
		auto r = tool(args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "") << node;
		EXPECT_EQ(r.out, "");
		r = tool({node, "stat", "h"});
		EXPECT_EQ(field(r.out, c.label, 0), c.in) << node << " " << c.label;
		EXPECT_EQ(field(r.out, c.label, 1), c.out) << node << " " << c.label;
	}
}

TEST_F(Exchanges, FlagCommands)
{
	struct {
		std::vector<std::string> commands;
		std::string flags;  // the flags section of the _in report
	} cases[] = {
	    {{"verbose -1"}, "\t- verbose mode\n"},
	    {{"verbose 1", "verbose 0"}, ""},
	    {{"saveu 7", "savet 1"}, "\t- save uids\n\t- save time\n"},
	    {{"v 1", "saveuid 1", "savetime 1", "saveuid 0"}, "\t- verbose mode\n\t- save time\n"},
	};
	int n = 0;
	for (const auto &c : cases) {
		std::string node = "bad:f" + std::to_string(n++);
		for (const auto &cmd : c.commands) {
			std::vector<std::string> args = {node};
			std::istringstream words(cmd);
			for (std::string w; words >> w;)
				args.push_back(w);
			auto r = tool(args);
			EXPECT_EQ(r.err, "") << cmd;
		}
		auto r = tool({"-i", node, "stat", "h"});
		size_t from = r.out.find("flags:\n") + 7, to = r.out.find("data-link type:");
		EXPECT_EQ(r.out.substr(from, to - from), c.flags) << node;
	}
}

TEST_F(Exchanges, RefusedWordsSendNothing)
{
	struct {
		std::vector<std::string> words;
		std::string err;
	} cases[] = {
	    {{"threshold"}, warning("ip_ctl_set: missing argument")},
	    {{"debug"}, warning("ip_ctl_set: missing argument")},
	    {{"verbose"}, warning("ip_ctl_set_flag: missing argument")},
	    {{"dlt"}, warning("ip_ctl_dlt: missing argument")},
	    {{"dlt", "ether"}, warning("ip_ctl_dlt: unknow DLT type: ether")},
	    // A number word is a whole number in its base, or nothing is sent.
	    {{"threshold", "10O000"}, warning("threshold: 10O000: not a number")},
	    {{"t", "100k"}, warning("threshold: 100k: not a number")},
	    {{"threshold", "-5"}, warning("threshold: -5: negative")},
	    {{"threshold", "abc"}, warning("threshold: abc: not a number")},
	    {{"threshold", "4294967296"}, warning("threshold: 4294967296: too large for 32 bits")},
	    {{"threshold", "+5"}, warning("threshold: +5: not a number")},
	    {{"threshold", " 5"}, warning("threshold:  5: not a number")},
	    {{"threshold", "-0"}, warning("threshold: -0: negative")},
	    {{"debug", "\t0x10"}, warning("debug: \t0x10: not a number")},
	    {{"de", "0x1g"}, warning("debug: 0x1g: not a number")},
	    {{"debug", "09"}, warning("debug: 09: not a number")},
	    {{"verbose", "on"}, warning("verbose: on: not a number")},
	    {{"saveu", "yes"}, warning("saveuid: yes: not a number")},
	    {{"savetime", "1x"}, warning("savetime: 1x: not a number")},
	    {{"verbose", "+1"}, warning("verbose: +1: not a number")},
	    {{"saveuid", " 1"}, warning("saveuid:  1: not a number")},
	    {{"stat"}, warning("stat: missing arg")},
	    {{"stat", "-i"}, warning("stat: unknow stat type: -i")},  // not an option
	    {{"s"}, warning("ambiguous command: s")},
	    {{"shows"}, warning("bad command: shows")},
	    {{"STAT", "h"}, warning("bad command: STAT")},
	    {{"-i", "show"}, warning("bad command: -i")},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = {"bad:refused"};
		args.insert(args.end(), c.words.begin(), c.words.end());
		auto r = tool(args);
		EXPECT_EQ(r.status, 0) << c.words[0];
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
	}
	// Only the handshakes reached the node: the hook saw this query alone.
	auto r = tool({"bad:refused", "stat", "h"});
	EXPECT_EQ(field(r.out, "number of hash records", 0), "1");
	EXPECT_EQ(field(r.out, "number of hash records", 1), "1");
}

TEST_F(Exchanges, NodeArgumentForms)
{
	// The argument is split at its first colon, so "bad:a:b" means the node bad and the prefix
	// a:b, and an empty prefix leaves just _in as the hook name.
	struct {
		std::string arg;
		std::string in_name;  // the hook name the report gives
	} cases[] = {
	    {"bad:", "_in"},
	    {"bad:a:b", "a:b_in"},
	    {"bad", "bad_in"},  // no colon: the node's name is the prefix
	};
	for (const auto &c : cases) {
		// The threshold is set in one run and read in another, which shows that both find the same
		// hook from this argument.
		auto r = tool({"-i", c.arg, "threshold", "77"});
		EXPECT_EQ(r.err, "") << c.arg;
		r = tool({"-i", c.arg, "stat", "h"});
		EXPECT_EQ(r.err, "") << c.arg;
		EXPECT_EQ(field(r.out, "hook name"), c.in_name);
		EXPECT_EQ(field(r.out, "hash records threshold"), "77") << c.arg;
	}
}

TEST_F(Exchanges, OneHookRefusedTheOtherServed)
{
	// Commands and queries report a refusal under this name; a setting such as threshold reports
	// it as ip_account_set, hence the separate text below.
	const std::string refused = warning("ip_account_ctl: NgSendMsg: No such file or directory");
	auto r = tool({"bad:noin", "threshold", "5"});
	EXPECT_EQ(r.err, warning("ip_account_set: NgSendMsg: No such file or directory"));
	r = tool({"bad:noin", "checkpoint"});
	EXPECT_EQ(r.err, refused);
	r = tool({"bad:noin", "stat", "h"});
	EXPECT_EQ(r.err, refused);
	// The refused _in hook adds no section, so the first section found is that of _out, and a
	// second one must not exist. Its threshold of 5 and its one checkpoint show that both earlier
	// commands went on to _out after failing on _in.
	EXPECT_EQ(field(r.out, "hook name"), "noin_out");
	EXPECT_EQ(field(r.out, "hash records threshold"), "5");
	EXPECT_EQ(field(r.out, "total number of packets"), "1");
	EXPECT_EQ(field(r.out, "hook name", 1), "<none>");
	r = tool({"bad:noin", "show"});
	EXPECT_EQ(r.err, refused);
	// The walk of _out is printed in full although _in was refused just before it.
	EXPECT_EQ(r.out, "10.0.0.1\t10.1.0.0\t1\t100\n10.0.0.1\t10.1.0.1\t2\t200\n10.0.0.1\t10.1.0.2\t3\t300\n");
	EXPECT_EQ(r.status, 0);
}

TEST_F(Exchanges, QueryRepliesThatAreRefused)
{
	// A reply has to hold at least 48 bytes; 40 are refused, and bytes beyond 48 do no harm. Cases
	// that ask both hooks get a warning for each, while those with -i or -o get one. The status is
	// 0 throughout, as a query that failed does not end the tool.
	struct {
		std::vector<std::string> args;
		std::string err;
		bool printed;
	} cases[] = {
	    {{"bad:short", "stat", "h"},
	        warning("NgRecvMsg(NGM_TALLIX_xINFO): arglen too small, arglen = 40, blen = 48") +
	            warning("NgRecvMsg(NGM_TALLIX_xINFO): arglen too small, arglen = 40, blen = 48"),
	        false},
	    {{"-o", "bad:short", "show"},
	        warning("NgRecvMsg(NGM_TALLIX_xINFO): arglen too small, arglen = 40, blen = 48"), false},
	    {{"bad:long", "stat", "a"}, "", true},  // only the first 48 bytes count
	    {{"-i", "bad:silent", "stat", "c"},
	        warning("control socket not ready for read in 1 secs, giving up"), false},
	    {{"-T", "2", "-o", "bad:silent", "stat", "h"},
	        warning("control socket not ready for read in 2 secs, giving up"), false},
	    // 0: a single test, nothing waited for.
	    {{"-T", "0", "-i", "bad:silent", "stat", "h"},
	        warning("control socket not ready for read in 0 secs, giving up"), false},
	    // The late reply to _in is taken by the _out query and refused.
	    {{"bad:lagging", "stat", "h"},
	        warning("control socket not ready for read in 1 secs, giving up") +
	            warning("NgRecvMsg(NGM_TALLIX_xINFO): token mismatch"),
	        false},
	};
	for (const auto &c : cases) {
		// Not patient, so that the tool's own time-out of one second applies and appears in the
		// messages; the 10 seconds of tool() would change the text and slow the test.
		auto r = tool(c.args, false);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, c.err) << c.args[0];
		EXPECT_EQ(!r.out.empty(), c.printed) << r.out;
	}
	auto r = tool({"-i", "bad:long", "stat", "a"});
	EXPECT_EQ(r.out, "hook name:\t\tlong_in\n"
	                 "database type:\t\tactive\n"
	                 "accounted:\t\tpackets: 10\tbytes: 1000\n"
	                 "exceed threshold:\tpackets: 0\tbytes: 0\n"
	                 "database was created:\tNever\n"
	                 "database last updated:\tNever\n");
}

// The lines the well-behaved walk of n records prints with these flags.
std::string walk_lines(int n, uint32_t flags, bool numeric = false)
{
	std::string s;
	for (int i = 0; i < n; i++) {
		std::string dst = numeric ? std::to_string(0x0a010000u + (unsigned)i)
		                          : "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
		std::string src = numeric ? "167772161" : "10.0.0.1";
		if (flags & FLAG_VERBOSE)
			s += src + "\t" + std::to_string(1000 + i) + "\t" + dst + "\t53\t17\t";
		else
			s += src + "\t" + dst + "\t";
		s += std::to_string(i + 1) + "\t" + std::to_string(100 * (i + 1));
		// The uid and the time follow the counts in this order, each by its own flag and whether
		// or not verbose is set.
		if (flags & FLAG_SAVEUID)
			s += "\t" + std::to_string(1000 + i);
		if (flags & FLAG_SAVETIME)
			s += "\t" + std::to_string(1700000000 + i);
		s += "\n";
	}
	return s;
}

// Expected after the records of a hook whose prefix ends in x. It belongs to standard output, so
// it has no "tallixctl: " in front and is compared together with the record lines.
const std::string REFUSED_LINE = " Accounting exceed threshold by 4 packets (400 bytes)\n";

TEST_F(Exchanges, ShowWalks)
{
	// The number in the prefix is the number of records each hook holds. A reply with 51 records
	// is refused, so 50 tries the largest count that could fit in one reply, 51 and 53 need a
	// second, and 123 at least a third. Words after show are ignored, even one that looks like an
	// option.
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
	    {{"bad:r0", "show"}, ""},
	    {{"bad:r0x", "show"}, REFUSED_LINE + REFUSED_LINE},
	    {{"bad:r3", "show"}, walk_lines(3, 0) + walk_lines(3, 0)},
	    {{"-o", "bad:r50x", "show"}, walk_lines(50, 0) + REFUSED_LINE},
	    {{"-i", "bad:r123", "sh", "ignored", "-x"}, walk_lines(123, 0)},
	    {{"-n", "-i", "bad:r51x", "show"}, walk_lines(51, 0, true) + REFUSED_LINE},
	    // Replies already there when waited for pass a zero time-out.
	    {{"-T", "0", "bad:r53x", "show"},
	        walk_lines(53, 0) + REFUSED_LINE + walk_lines(53, 0) + REFUSED_LINE},
	};
	for (const auto &c : cases) {
		auto r = tool(c.args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "") << c.args[0];
		EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
	}
}

// Chunks of every size, partial ones amid full ones: every record once, in
// order, as text and as record images; a SHOW for each chunk and one for
// the end of the walk, none after it, so the next walk starts anew.
TEST_F(Exchanges, ShowWalksUnevenChunksAndAsksNoFurther)
{
	for (int run = 0; run < 2; run++) {
		auto r = tool({"-i", "bad:uneven", "show"});
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, walk_lines(173, 0)) << run;
	}
	// Each run: CINFO, HINFO, seven chunks and the end; then this HINFO.
	EXPECT_EQ(field(tool({"-i", "bad:uneven", "stat", "h"}).out, "number of hash records"), "21");

	std::string file = host.dir + "/uneven";
	EXPECT_EQ(tool({"-w", file, "-i", "bad:uneven", "show"}).out, "");
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 173 * 40);
	auto r = support::tallixctl({"-f", "0xe", "-r", file});
	uint32_t all = FLAG_VERBOSE | FLAG_SAVEUID | FLAG_SAVETIME;
	EXPECT_EQ(r.out, walk_lines(173, all));
}

TEST_F(Exchanges, ShowColumnsFollowTheHookFlags)
{
	struct {
		std::vector<std::string> settings;
		uint32_t flags;
	} cases[] = {
	    {{"verbose"}, FLAG_VERBOSE},
	    {{"verbose", "saveuid"}, FLAG_VERBOSE | FLAG_SAVEUID},
	    {{"verbose", "saveuid", "savetime"}, FLAG_VERBOSE | FLAG_SAVEUID | FLAG_SAVETIME},
	    {{"savetime"}, FLAG_SAVETIME},
	};
	int n = 0;
	for (const auto &c : cases) {
		// The number serves twice: it gives each case fresh hooks, and it sets how many records
		// they hold, 60 for the first case.
		std::string node = "bad:r" + std::to_string(60 + n++);
		// Flags are set on _out only, one run for each, so the same show prints _in in plain
		// columns and _out with the added ones.
		for (const auto &s : c.settings)
			EXPECT_EQ(tool({"-o", node, s, "1"}).err, "");
		// n has already moved on, so one is taken off again to get the number used in the prefix.
		int records = 60 + n - 1;
		auto r = tool({node, "show"});
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, walk_lines(records, 0) + walk_lines(records, c.flags)) << node;
	}
}

TEST_F(Exchanges, ShowRepliesThatAreRefused)
{
	// Unlike a report, a show reply must have exactly the expected size: the one that is too long
	// is refused with the same text as the short one. A reply of the right size is still refused
	// when its record count is 51.
	struct {
		std::string prefix;
		std::string err;
	} cases[] = {
	    {"showshort", warning("NgRecvMsg(NGM_TALLIX_SHOW): arglen too small")},
	    {"showlong", warning("NgRecvMsg(NGM_TALLIX_SHOW): arglen too small")},
	    {"count51", warning("NgRecvMsg(NGM_TALLIX_SHOW): bad record count 51")},
	};
	for (const auto &c : cases) {
		auto r = tool({"bad:" + c.prefix, "show"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, c.err + c.err) << c.prefix;  // each hook ends alone
		EXPECT_EQ(r.out, "");
	}
}

TEST_F(Exchanges, ShowIntoRecordFileAndBack)
{
	std::string file = host.dir + "/records";
	auto r = tool({"-w", file, "bad:r53x", "show"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, REFUSED_LINE + REFUSED_LINE);  // no record lines
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	// Both hooks write to the one file: 2 * 53 records of 40 bytes are 4240 bytes. The line about
	// the threshold goes to standard output and takes no room here. The next run adds 7 * 40 = 280
	// bytes.
	EXPECT_EQ(st.st_size, 2 * 53 * 40);

	// A second run appends.
	r = tool({"-w", file, "-i", "bad:r7", "show"});
	EXPECT_EQ(r.out, "");
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, (2 * 53 + 7) * 40);

	// Another command only creates the file.
	std::string other = host.dir + "/other";
	EXPECT_EQ(tool({"-w", other, "bad:r7", "checkpoint"}).err, "");
	ASSERT_EQ(stat(other.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);

	// Each chunk is one write; a failing one is reported at once.
	r = tool({"-w", "/dev/full", "bad:r3", "show"});
	// Two warnings, since each hook sends its three records as one chunk; the second hook is still
	// walked after the first write failed, and the status stays 0.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, warning("short write: No space left on device") +
	                     warning("short write: No space left on device"));

	// Reading back needs no node, and 0xe asks for verbose, uid and time together. The hooks had
	// none of these flags set, so the extra columns show that the file holds whole records,
	// whatever show would have printed.
	r = support::tallixctl({"-f", "0xe", "-r", file});
	EXPECT_EQ(r.status, 0);
	uint32_t all = FLAG_VERBOSE | FLAG_SAVEUID | FLAG_SAVETIME;
	EXPECT_EQ(r.out, walk_lines(53, all) + walk_lines(53, all) + walk_lines(7, all));
}

// A file that holds no records, or whose last record is cut, takes none:
// what came after a cut record would read back shifted, and a ledger or
// text would be damaged. One warning each; nothing is written.
TEST_F(Exchanges, ShowRefusesFilesThatTakeNoRecords)
{
	std::string whole;
	for (int i = 0; i < 3; i++) {
		flow_record rec = record("10.0.0.1", "10.0.0.2", 17, 1000, 2000, 500, (uint32_t)i + 1,
		    1700000000, 100);
		whole.append(reinterpret_cast<const char *>(&rec), sizeof rec);
	}
	const std::string ledger =
	    "#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\t"
	    "refused_bytes\n2027-01-02T10:00:00Z\t2027-01-02T10:05:00Z\tacct\teth0_in\t8\t150\t"
	    "9000\t0\t0\n";
	const std::string refused = "; the records of this tallix node are not appended to it";
	struct {
		std::string name;
		std::string bytes;
		std::string err;
	} cases[] = {
	    {"billing.2027-01-02.ledger", ledger, ": a billing ledger, not a record file"},
	    {"notes", std::string(100, 'x') + "\n", ": text, not a record file"},
	    {"short-text", "hello\n", ": text, not a record file"},
	    {"binary", std::string(40, '\xff'), ": not a record file (its first 40 bytes are no flow record)"},
	    {"cut", whole.substr(0, 100),
	        ": ends in a cut record (20 bytes after its 2 whole records): "
	        "not a whole number of 40-byte records"},
	    {"cut-first", whole.substr(0, 30),
	        ": ends in a cut record (30 bytes after its 0 whole records): "
	        "not a whole number of 40-byte records"},
	};
	for (const auto &c : cases) {
		std::string path = host.dir + "/" + c.name;
		ASSERT_TRUE(support::write_file(path, c.bytes));
		auto r = tool({"-w", path, "bad:r3", "show"});
		EXPECT_EQ(r.status, 0) << c.name;
		EXPECT_EQ(r.err, warning(path + c.err + refused)) << c.name;
		EXPECT_EQ(r.out, "") << c.name;
		std::ifstream in(path, std::ios::binary);
		std::stringstream now;
		now << in.rdbuf();
		EXPECT_EQ(now.str(), c.bytes) << c.name;
	}

}

}  // namespace
