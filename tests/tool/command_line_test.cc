// The command line of the built tallixctl where no node is contacted:
// usage, options, and printing record files with -r.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ng_tallix6.h"
#include "records.h"
#include "support/ngd.h"

namespace {

using support::run;
using support::run_options;
using support::run_result;
using support::tallixctl;

// Runs the built tallixctl as a child process and checks its exit status, standard output and
// standard error, mostly as exact text. Each test gets a temporary folder of its own; the helpers
// write record files there as raw record images. `no_host()` points NGD_SOCKET at a path in that
// folder which no test creates, so a run that tries to reach a node betrays itself with an extra
// error line. The expected lines are worked out from the fixed values in `records()` and
// `tallix6_file()`, so a change to those values must be carried into the tables.
class CommandLine : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_FALSE(tmp.path.empty()); }

	// Only builds the path and creates nothing, so it also serves for names that must be absent.
	std::string file(const std::string &name) const { return dir + "/" + name; }

	std::string write_file(const std::string &name, const std::string &bytes) const
	{
		// The unnamed stream is destroyed at the end of this statement, which flushes and closes
		// the file before the path is handed to a child process. Binary mode keeps the record
		// bytes as they are.
		std::ofstream(file(name), std::ios::binary) << bytes;
		return file(name);
	}

	// n records whose packet counts are 1..n.
	static std::string records(int n)
	{
		std::string s;
		for (int i = 0; i < n; i++) {
			// For i = 2 this gives 3 packets, time 1700000002 and 300 bytes. As the three values
			// rise together, a lost, repeated or swapped record shows up in the printed lines.
			flow_record r = record("10.0.0.1", "10.0.0.2", 17, 1000, 2000, 500,
			    (uint32_t)i + 1, 1700000000 + i, 100u * (i + 1));
			// The record's memory image is the file format, 40 bytes each, with no header before
			// the first.
			s.append(reinterpret_cast<const char *>(&r), sizeof r);
		}
		return s;
	}

	// A socket path where no host listens.
	run_options no_host() const
	{
		run_options o;
		o.env = {"NGD_SOCKET=" + file("no-such.sock")};
		return o;
	}

	support::temp_dir tmp{"tallixctl-cli"};
	// A reference to the path inside `tmp`, so `tmp` has to stay declared before it.
	const std::string &dir = tmp.path;
};

// Counts newlines, not pieces of text: a last line without its newline is not counted, so "a\nb"
// gives 1.
size_t count_lines(const std::string &s)
{
	size_t n = 0;
	for (char c : s)
		n += c == '\n';
	return n;
}

TEST_F(CommandLine, UsageWithoutWords)
{
	// None of these lists holds a node argument or -r. With no host listening, usage alone on
	// standard error also shows that no socket node was attempted.
	for (const auto &args : std::vector<std::vector<std::string>>{
	         {}, {"-n"}, {"-io"}, {"-T", "5"}, {"-d", "0"}, {"-f", "2"}, {"--"}}) {
		auto r = tallixctl(args, no_host());
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		// The first case has no arguments at all, so the label must not index into it.
		EXPECT_EQ(r.err, USAGE) << (args.empty() ? "" : args[0]);
	}
}

TEST_F(CommandLine, OptionErrorsAreReportedAndSkipped)
{
	std::string recs = write_file("r", records(1));
	struct {
		std::vector<std::string> args;
		std::string err_has;
		std::string out;
	} cases[] = {
	    // An unknown letter is skipped and the run goes on to print the file.
	    {{"-x", "-r", recs}, "invalid option -- 'x'", "10.0.0.1\t10.0.0.2\t1\t100\n"},
	    {{"-nqr", recs}, "invalid option -- 'q'", "167772161\t167772162\t1\t100\n"},
	    // A missing argument, then the usage for the missing node argument.
	    {{"-T"}, "option requires an argument -- 'T'", ""},
	};
	for (const auto &c : cases) {
		auto r = tallixctl(c.args, no_host());
		EXPECT_EQ(r.status, 0);
		EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
		EXPECT_EQ(r.out, c.out);
	}
	// The table looks for one fragment per case, so the usage that follows the -T error is checked
	// here on its own.
	auto r = tallixctl({"-T"}, no_host());
	EXPECT_NE(r.err.find(USAGE), std::string::npos) << r.err;
}

TEST_F(CommandLine, RecordFilesWithFlagsInEveryBase)
{
	std::string three = write_file("three", records(3));
	const std::string plain = "10.0.0.1\t10.0.0.2\t1\t100\n"
	                          "10.0.0.1\t10.0.0.2\t2\t200\n"
	                          "10.0.0.1\t10.0.0.2\t3\t300\n";
	const std::string verbose_uid = "10.0.0.1\t1000\t10.0.0.2\t2000\t17\t1\t100\t500\n"
	                                "10.0.0.1\t1000\t10.0.0.2\t2000\t17\t2\t200\t500\n"
	                                "10.0.0.1\t1000\t10.0.0.2\t2000\t17\t3\t300\t500\n";
	// The flag word is a sum of bits: 6 adds the ports, protocol and uid, 8 adds the time, and 016
	// (8 + 6) adds them all. The uid and time columns come after the byte count, in that order.
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
	    {{"-r", three}, plain},
	    {{"-f", "0", "-r", three}, plain},
	    {{"-f", "6", "-r", three}, verbose_uid},
	    {{"-f", "06", "-r", three}, verbose_uid},
	    {{"-f", "0x6", "-r", three}, verbose_uid},
	    {{"-f0X6", "-r", three}, verbose_uid},
	    // 016 is octal 14: verbose, uid and time; 16 is decimal: no column bit.
	    {{"-f", "016", "-r", three},
	        "10.0.0.1\t1000\t10.0.0.2\t2000\t17\t1\t100\t500\t1700000000\n"
	        "10.0.0.1\t1000\t10.0.0.2\t2000\t17\t2\t200\t500\t1700000001\n"
	        "10.0.0.1\t1000\t10.0.0.2\t2000\t17\t3\t300\t500\t1700000002\n"},
	    {{"-f", "16", "-r", three}, plain},
	    {{"-f", "8", "-n", "-r", three},
	        "167772161\t167772162\t1\t100\t1700000000\n"
	        "167772161\t167772162\t2\t200\t1700000001\n"
	        "167772161\t167772162\t3\t300\t1700000002\n"},
	    // The last -f counts.
	    {{"-f", "6", "-f", "0", "-r", three}, plain},
	};
	for (const auto &c : cases) {
		auto r = tallixctl(c.args, no_host());
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
	}
}

TEST_F(CommandLine, RecordFileSizes)
{
	// The sizes sit around the read size of 50: nothing, exactly one full read, one record over,
	// and 173 = 3 * 50 + 23, which ends in a partial read.
	struct {
		std::string name;
		std::string bytes;
		size_t lines;
	} cases[] = {
	    {"empty", "", 0},
	    {"r50", records(50), 50},
	    {"r51", records(51), 51},
	    {"r173", records(173), 173},
	};
	for (const auto &c : cases) {
		auto r = tallixctl({"-f", "2", "-r", write_file(c.name, c.bytes)}, no_host());
		EXPECT_EQ(r.status, 0) << c.name;
		EXPECT_EQ(r.err, "") << c.name;
		EXPECT_EQ(count_lines(r.out), c.lines) << c.name;
	}
	// Records come out in file order, across reads of 50.
	auto r = tallixctl({"-r", file("r173")}, no_host());
	std::string expect;
	for (int i = 1; i <= 173; i++)
		expect += "10.0.0.1\t10.0.0.2\t" + std::to_string(i) + "\t" + std::to_string(100 * i) + "\n";
	EXPECT_EQ(r.out, expect);
}

// What is not a whole record file is named and ends the run with status 1;
// the lines of the sound records before the fault are printed.
TEST_F(CommandLine, FilesThatAreNotRecordFilesAreRefused)
{
	const std::string ledger =
	    "#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\t"
	    "refused_bytes\n2027-01-02T10:00:00Z\t2027-01-02T10:05:00Z\tacct\teth0_in\t8\t150\t"
	    "9000\t0\t0\n";
	flow_record damaged = record("10.0.0.9", "10.0.0.9", 6, 1, 2, 0, 7, 0, 7);
	// The rest of the record is plausible, so this one byte is the sole reason for refusal. It is
	// not the first reserved byte, so a check of that one alone would miss it.
	damaged.key.reserved[1] = 1;
	std::string damaged_bytes(reinterpret_cast<const char *>(&damaged), sizeof damaged);
	// 130 bytes are 3 * 40 + 10, hence three lines and a 10-byte remainder. In "damaged" the bad
	// record is the 61st, within the second read of 50: the ten good records before it in that
	// read must still be printed, and the two after it must not.
	struct {
		std::string name;
		std::string bytes;
		size_t lines;
		std::string err;
	} cases[] = {
	    {"billing.ledger", ledger, 0, "billing.ledger: a billing ledger, not a record file"},
	    {"notes", std::string(80, 'x'), 0, "notes: text, not a record file"},
	    {"short-text", "hello\n", 0, "short-text: text, not a record file"},
	    {"binary", std::string(40, '\xff'), 0,
	        "binary: not a record file (its first 40 bytes are no flow record)"},
	    {"b130", records(4).substr(0, 130), 3,
	        "b130: ends in a cut record (10 bytes after its 3 whole records): "
	        "not a whole number of 40-byte records"},
	    {"damaged", records(60) + damaged_bytes + records(2), 60,
	        "damaged: record 61 is no flow record (its reserved bytes are set); "
	        "the file is damaged after its 60 whole records"},
	};
	for (const auto &c : cases) {
		auto r = tallixctl({"-f", "2", "-r", write_file(c.name, c.bytes)}, no_host());
		EXPECT_EQ(r.status, 1) << c.name;
		// The table's messages start with the bare file name. It is cut off here and the full path
		// put in its place, as the tool prints the path it was given.
		EXPECT_EQ(r.err, "tallixctl: " + file(c.name) + c.err.substr(c.name.size()) + "\n");
		EXPECT_EQ(count_lines(r.out), c.lines) << c.name;
	}
}

// A tallix6 node's record file: its header, then 64-byte records.
std::string tallix6_file(int n, uint32_t version = TALLIX6_FILE_VERSION)
{
	tallix6_file_header h{};
	memcpy(h.magic, TALLIX6_FILE_MAGIC, sizeof h.magic);
	h.version = version;
	h.record_size = sizeof(flow6_record);
	h.family = TALLIX6_FILE_FAMILY_INET6;
	std::string s(reinterpret_cast<const char *>(&h), sizeof h);
	for (int i = 0; i < n; i++) {
		// Zeroing matters: reserved bytes left with stray values would make the reader refuse the
		// record.
		flow6_record r{};
		inet_pton(AF_INET6, "2001:db8::1", r.key.src);
		// Odd records get an IPv4-mapped destination, to cover its dotted form in text and its
		// small value in numeric output: 65535 * 2^32 + 167772162 = 281470849515522.
		inet_pton(AF_INET6, i % 2 ? "::ffff:10.0.0.2" : "2001:db8:0:1::2", r.key.dst);
		r.key.proto = 17;
		// Ports are stored in network byte order, while the counters and the time below stay in
		// the host's.
		r.key.sport = htons(53);
		r.key.dport = htons((uint16_t)(1000 + i));
		r.key.uid = -1;
		r.packets = (uint32_t)i + 1;
		r.time = 1700000000 + i;
		r.bytes = 100u * (i + 1);
		s.append(reinterpret_cast<const char *>(&r), sizeof r);
	}
	return s;
}

TEST_F(CommandLine, Tallix6RecordFiles)
{
	std::string two = write_file("v6", tallix6_file(2));
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
	    {{"-r", two}, "2001:db8::1\t2001:db8:0:1::2\t1\t100\n2001:db8::1\t::ffff:10.0.0.2\t2\t200\n"},
	    {{"-f", "14", "-r", two},
	        "2001:db8::1\t53\t2001:db8:0:1::2\t1000\t17\t1\t100\t-1\t1700000000\n"
	        "2001:db8::1\t53\t::ffff:10.0.0.2\t1001\t17\t2\t200\t-1\t1700000001\n"},
	    {{"-n", "-r", two},
	        "42540766411282592856903984951653826561\t42540766411282592875350729025363378178\t1\t100\n"
	        "42540766411282592856903984951653826561\t281470849515522\t2\t200\n"},
	    // A header alone: an empty tallix6 file.
	    {{"-r", write_file("v6empty", tallix6_file(0))}, ""},
	};
	for (const auto &c : cases) {
		auto r = tallixctl(c.args, no_host());
		EXPECT_EQ(r.status, 0) << c.args[1];
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, c.out);
	}
	flow6_record damaged{};
	// An otherwise all-zero record, so the reserved byte alone makes it no flow record.
	damaged.key.reserved[0] = 7;
	// Faults in the records leave the whole records before them printed, while faults in the
	// header print nothing. The 15-byte file is cut inside the header yet still named as tallix6,
	// not as text or an IPv4 record file.
	struct {
		std::string name;
		std::string bytes;
		size_t lines;
		std::string err;
	} refused[] = {
	    {"v6cut", tallix6_file(3) + "abcde", 3,
	        "ends in a cut record (5 bytes after its 3 whole records): "
	        "not a whole number of 64-byte tallix6 records"},
	    {"v6damaged", tallix6_file(2) + std::string(reinterpret_cast<const char *>(&damaged), 64), 2,
	        "tallix6 record 3 is no flow record (its reserved bytes are set); "
	        "the file is damaged after its 2 whole records"},
	    {"v6later", tallix6_file(1, 2), 0,
	        "a tallix6 record file of format version 2, record size 64 and family 6, which this "
	        "program cannot read (it reads version 1, size 64, family 6)"},
	    {"v6short", tallix6_file(0).substr(0, 15), 0, "ends within its tallix6 file header"},
	};
	for (const auto &c : refused) {
		auto r = tallixctl({"-r", write_file(c.name, c.bytes)}, no_host());
		EXPECT_EQ(r.status, 1) << c.name;
		EXPECT_EQ(r.err, "tallixctl: " + file(c.name) + ": " + c.err + "\n");
		EXPECT_EQ(count_lines(r.out), c.lines) << c.name;
	}
}

TEST_F(CommandLine, NumberWordsOfOptionsAreWhole)
{
	std::string one = write_file("one", records(1));
	// The base follows the prefix, so 08 fails as octal. Limits differ by option: -f is refused at
	// 2^32, but -d already at 2^31. Signs and leading blanks are refused too; the double space in
	// some messages is the blank of the word itself.
	struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{"-f", "0x6z", "-r", one}, "tallixctl: -f: 0x6z: not a number\n"},
	    {{"-f", "08", "-r", one}, "tallixctl: -f: 08: not a number\n"},
	    {{"-f", "-2", "-r", one}, "tallixctl: -f: -2: negative\n"},
	    {{"-f", "0x100000000", "-r", one}, "tallixctl: -f: 0x100000000: too large for 32 bits\n"},
	    {{"-f", "+2", "-r", one}, "tallixctl: -f: +2: not a number\n"},
	    {{"-f", " 2", "-r", one}, "tallixctl: -f:  2: not a number\n"},
	    {{"-T", "+5", "node:"}, "tallixctl: -T: +5: not a number\n"},
	    {{"-d", " 1", "node:"}, "tallixctl: -d:  1: not a number\n"},
	    {{"-T", "5s", "node:", "stat", "h"}, "tallixctl: -T: 5s: not a number\n"},
	    {{"-T", "", "node:"}, "tallixctl: -T: : not a number\n"},
	    {{"-d", "2147483648", "node:"}, "tallixctl: -d: 2147483648: too large for 32 bits\n"},
	};
	for (const auto &c : cases) {
		auto r = tallixctl(c.args, no_host());
		EXPECT_EQ(r.status, 1) << c.args[1];
		EXPECT_EQ(r.err, c.err);
		// Even where a good record file follows, nothing is printed: the bad number ends the run
		// first.
		EXPECT_EQ(r.out, "");
	}
}

TEST_F(CommandLine, RecordFileThatCannotBeOpenedOrRead)
{
	// A directory can be opened for reading but not read, so this case gets past fopen and fails
	// at fread.
	mkdir(file("adir").c_str(), 0755);
	struct {
		std::string path;
		std::string err;
	} cases[] = {
	    {file("missing"), "tallixctl: fopen: No such file or directory\n"},
	    {file("adir"), "tallixctl: fread: Is a directory\n"},
	};
	for (const auto &c : cases) {
		auto r = tallixctl({"-r", c.path}, no_host());
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err);
	}
}

TEST_F(CommandLine, LinesThatCannotBeWrittenAreReported)
{
	std::string recs = write_file("r", records(3));
	// A shell is needed for the redirection, so the tool is not started through `tallixctl()`.
	// Writes to /dev/full fail with ENOSPC; three records still give a single message, and the
	// status stays 0.
	auto r = run({"/bin/sh", "-c", std::string("exec ") + support::tallixctl_program + " -r " + recs + " >/dev/full"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tallixctl: stdout: No space left on device\n");
}

TEST_F(CommandLine, ReadModeIgnoresEverythingElse)
{
	std::string one = write_file("one", records(1));
	auto r = tallixctl({"-w", file("never"), "-r", one, "node:pfx", "clear"}, no_host());
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");  // no socket node was attempted
	EXPECT_EQ(r.out, "10.0.0.1\t10.0.0.2\t1\t100\n");
	// Although -w comes first on the command line, its file is not created, so opening it has to
	// wait until the options are known to hold no -r.
	EXPECT_NE(access(file("never").c_str(), F_OK), 0);
}

TEST_F(CommandLine, RecordOutputFileIsOpenedBeforeTheNodeArgument)
{
	// Created (empty) even when the usage follows.
	auto r = tallixctl({"-w", file("out")}, no_host());
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, USAGE);
	struct stat st;
	// An assertion, not an expectation, because `st` holds nothing usable when stat fails.
	ASSERT_EQ(stat(file("out").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);

	// An output file that cannot be opened is fatal before any contact with the host: otherwise
	// the missing socket would be reported instead.
	r = tallixctl({"-w", file("no-dir/out"), "node:", "show"}, no_host());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tallixctl: fopen: No such file or directory\n");
}

TEST_F(CommandLine, NoHostIsFatal)
{
	auto r = tallixctl({"node:pfx", "stat", "h"}, no_host());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	// Only the start is compared, since the rest is the reason for the failed connection. The line
	// count then shows that the tool stops there, with no further errors.
	EXPECT_EQ(r.err.rfind("tallixctl: NgMkSockNode: ", 0), 0u) << r.err;
	EXPECT_EQ(count_lines(r.err), 1u) << r.err;
}

}  // namespace
