// Reports, record lines, number texts and the command lookup, run inside
// the test process against the tool's core library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "capture.h"
#include "records.h"
#include "record_text.h"
#include "tallixctl.h"

namespace {

// A zone five hours behind UTC, written so that no zone files are needed.
class LocalTime : public ::testing::Test {
protected:
	// Runs before each test of the fixture and sets the globals that the report functions read, so
	// a test may change these without harming the next one. It does not reset use_in, use_out or
	// version_reply.
	void SetUp() override
	{
		setenv("TZ", "EST+5", 1);
		// The C library has to take over the new TZ value before times are converted; localtime_r,
		// for one, need not look at it again by itself. In this zone T1 prints as 17:13:20 rather
		// than 22:13:20.
		tzset();
		// The reports append _in or _out to this prefix, which gives the em0_in and em0_out of the
		// expected texts.
		hook_prefix = "em0";
		numeric_addrs = false;
		// With no record file set, record lines go to standard output, where capture can collect
		// them.
		record_out = nullptr;
	}
};

constexpr int64_t T1 = 1700000000;  // 2023/11/14 22:13:20 UTC
constexpr int64_t T2 = 1700003661;  // one hour, one minute, one second later

TEST_F(LocalTime, HookInformationReport)
{
	struct {
		uint32_t flags;
		int32_t dlt;
		// Zero stands for no time at all and prints as "Never", not as the start of 1970.
		int64_t exceeded;
		// Selects the hook whose name is printed: 0 gives em0_in and 1 gives em0_out.
		int which;
		std::string expect;
	} cases[] = {
	    {FLAG_INCOMING | FLAG_VERBOSE | FLAG_SAVETIME, DLT_NGGIF, 0, 0,
	        "hook name:\t\t\tem0_in\n"
	        "expected traffic type:\t\tincoming\n"
	        "debug level:\t\t\t0x00000009\n"
	        "flags:\n"
	        "\t- verbose mode\n"
	        "\t- save time\n"
	        "data-link type:\t\t\t1000 (NGGIF)\n"
	        "number of hash records:\t\t3\n"
	        "hash records threshold:\t\t4294967295\n"
	        "threshold was exceeded:\t\tNever\n"
	        "total number of packets:\t4000000000\n"
	        "total number of bytes:\t\t5000000000\n"},
	    // The incoming flag is never listed among the flags; an unknown
	    // data-link type has a name of its own.
	    {FLAG_SAVEUID, 77, T1, 1,
	        "hook name:\t\t\tem0_out\n"
	        "expected traffic type:\t\toutgoing\n"
	        "debug level:\t\t\t0x00000009\n"
	        "flags:\n"
	        "\t- save uids\n"
	        "data-link type:\t\t\t77 (unknown)\n"
	        "number of hash records:\t\t3\n"
	        "hash records threshold:\t\t4294967295\n"
	        "threshold was exceeded:\t\t2023/11/14 17:13:20\n"
	        "total number of packets:\t4000000000\n"
	        "total number of bytes:\t\t5000000000\n"},
	    {FLAG_INCOMING, DLT_RAW, 0, 0,
	        "hook name:\t\t\tem0_in\n"
	        "expected traffic type:\t\tincoming\n"
	        "debug level:\t\t\t0x00000009\n"
	        "flags:\n"
	        "data-link type:\t\t\t12 (RAW)\n"
	        "number of hash records:\t\t3\n"
	        "hash records threshold:\t\t4294967295\n"
	        "threshold was exceeded:\t\tNever\n"
	        "total number of packets:\t4000000000\n"
	        "total number of bytes:\t\t5000000000\n"},
	};
	for (const auto &c : cases) {
		hook_info hi{};
		// Too large for a signed 32-bit number: printed as one, it would come out as -294967296.
		hi.total_packets = 4000000000u;
		// Needs more than 32 bits; cut to 32 it would print as 705032704.
		hi.total_bytes = 5000000000ull;
		hi.record_count = 3;
		hi.debug_level = DEBUG_MESSAGES | DEBUG_PACKETS;
		// The largest unsigned 32-bit value, which a signed format would show as -1.
		hi.threshold = 0xffffffffu;
		hi.threshold_exceeded = c.exceeded;
		hi.flags = c.flags;
		hi.dlt = c.dlt;
		auto got = capture([&] { ip_print_stat(NGM_TALLIX_HINFO, &hi, c.which); });
		EXPECT_EQ(got.out, c.expect) << "flags " << c.flags;
		EXPECT_EQ(got.err, "");
	}
}

// Both database reports print the same db_stats structure. The command number decides whether the
// type line says active or checkpointed, and a zero time prints as "Never" here too.
TEST_F(LocalTime, DatabaseStatisticsReport)
{
	db_stats st{};
	st.packets = 10;
	st.bytes = 6000000000ull;
	st.exceed_packets = 2;
	st.exceed_bytes = 120;
	st.created = T1;
	// T2 lies 3661 seconds after T1, so hour, minute and second all differ between the two lines:
	// 17:13:20 against 18:14:21. Swapped fields would show.
	st.last_updated = T2;
	auto active = capture([&] { ip_print_stat(NGM_TALLIX_AINFO, &st, 0); });
	EXPECT_EQ(active.out,
	    "hook name:\t\tem0_in\n"
	    "database type:\t\tactive\n"
	    "accounted:\t\tpackets: 10\tbytes: 6000000000\n"
	    "exceed threshold:\tpackets: 2\tbytes: 120\n"
	    "database was created:\t2023/11/14 17:13:20\n"
	    "database last updated:\t2023/11/14 18:14:21\n");

	db_stats empty{};
	auto never = capture([&] { ip_print_stat(NGM_TALLIX_CINFO, &empty, 1); });
	EXPECT_EQ(never.out,
	    "hook name:\t\tem0_out\n"
	    "database type:\t\tcheckpointed\n"
	    "accounted:\t\tpackets: 0\tbytes: 0\n"
	    "exceed threshold:\tpackets: 0\tbytes: 0\n"
	    "database was created:\tNever\n"
	    "database last updated:\tNever\n");
}

// The word "v" selects the version report, which is printed from the global version_reply. The
// test fills that itself, so no node has to answer. The expected text spells out API version 3 and
// must follow any change of TALLIX_API_VERSION.
TEST_F(LocalTime, VersionReportNeedsNoExchangeAndStopsAtTheField)
{
	version_reply = version_info{};
	version_reply.api_version = TALLIX_API_VERSION;
	strcpy(version_reply.module_version, "ng_tallix abc123");
	char arg[] = "v";
	char *argv[] = {arg};
	use_in = false;  // -o: the report is the same
	use_out = true;
	auto got = capture([&] { EXPECT_EQ(ip_ctl_stat(NGM_TALLIX_HINFO, 1, argv), 0); });
	EXPECT_EQ(got.out, std::string("Version: ") + tallixctl_version +
	                       "\nKernel module version: ng_tallix abc123\nNG_tallix API version: 3\n");
	EXPECT_NE(std::string(tallixctl_version).find("tallixctl "), std::string::npos);

	// A text that fills all 512 bytes without a zero byte is cut there.
	memset(version_reply.module_version, 'x', sizeof version_reply.module_version);
	// With no zero byte in the field, the printing must be bounded by the field's size. The
	// newline expected straight after the 512th x shows that nothing behind the field was printed.
	got = capture([&] { ip_ctl_stat(NGM_TALLIX_HINFO, 1, argv); });
	EXPECT_NE(got.out.find("Kernel module version: " + std::string(512, 'x') + "\n"),
	    std::string::npos);
	// SetUp leaves these two alone, so the test has to put both directions back for those that run
	// after it.
	use_in = use_out = true;
}

// With argc 0 the argument vector is a null pointer, so the count has to be checked before argv[0]
// is read. An empty word is refused as an unknown type and does not count as a prefix of every
// report name.
TEST_F(LocalTime, StatRefusesMissingAndUnknownReports)
{
	char x[] = "x", empty[] = "";
	char *bad[] = {x}, *none[] = {empty};
	struct {
		int argc;
		char **argv;
		const char *err;
	} cases[] = {
	    {0, nullptr, "stat: missing arg\n"},
	    {1, bad, "stat: unknow stat type: x\n"},
	    {1, none, "stat: unknow stat type: \n"},
	};
	for (const auto &c : cases) {
		int r = 0;
		auto got = capture([&] { r = ip_ctl_stat(NGM_TALLIX_HINFO, c.argc, c.argv); });
		EXPECT_EQ(r, -1);
		EXPECT_EQ(got.out, "");
		EXPECT_EQ(got.err, std::string(program_invocation_short_name) + ": " + c.err);
	}
}

// The shortest line holds source, destination, packets and bytes. FLAG_VERBOSE puts each port
// behind its address and the protocol before the packets; FLAG_SAVEUID and FLAG_SAVETIME append
// uid and time, in that order.
TEST_F(LocalTime, RecordLinesInEveryColumnSet)
{
	flow_chunk c = chunk_of({
	    record("10.0.0.1", "192.168.1.10", 6, 40000, 443, 1001, 12, T1, 6000000000ull),
	    record("255.255.255.255", "0.0.0.0", 1, 8, 0, -1, 1, 0, 84),
	});
	struct {
		uint32_t flags;
		bool numeric;
		std::string expect;
	} cases[] = {

	    {0, false,
	        "10.0.0.1\t192.168.1.10\t12\t6000000000\n"
	        "255.255.255.255\t0.0.0.0\t1\t84\n"},
	    {FLAG_VERBOSE, false,
	        "10.0.0.1\t40000\t192.168.1.10\t443\t6\t12\t6000000000\n"
	        "255.255.255.255\t8\t0.0.0.0\t0\t1\t1\t84\n"},
	    {FLAG_VERBOSE | FLAG_SAVEUID, false,
	        "10.0.0.1\t40000\t192.168.1.10\t443\t6\t12\t6000000000\t1001\n"
	        "255.255.255.255\t8\t0.0.0.0\t0\t1\t1\t84\t-1\n"},
	    {FLAG_VERBOSE | FLAG_SAVEUID | FLAG_SAVETIME, false,
	        "10.0.0.1\t40000\t192.168.1.10\t443\t6\t12\t6000000000\t1001\t1700000000\n"
	        "255.255.255.255\t8\t0.0.0.0\t0\t1\t1\t84\t-1\t0\n"},
	    {FLAG_SAVETIME, false,
	        "10.0.0.1\t192.168.1.10\t12\t6000000000\t1700000000\n"
	        "255.255.255.255\t0.0.0.0\t1\t84\t0\n"},
	    {FLAG_SAVEUID, false,
	        "10.0.0.1\t192.168.1.10\t12\t6000000000\t1001\n"
	        "255.255.255.255\t0.0.0.0\t1\t84\t-1\n"},
	    // The incoming bit changes nothing in a line.
	    {FLAG_INCOMING, false,
	        "10.0.0.1\t192.168.1.10\t12\t6000000000\n"
	        "255.255.255.255\t0.0.0.0\t1\t84\n"},
	    {0, true,
	        "167772161\t3232235786\t12\t6000000000\n"
	        "4294967295\t0\t1\t84\n"},
	    {FLAG_VERBOSE | FLAG_SAVETIME, true,
	        "167772161\t40000\t3232235786\t443\t6\t12\t6000000000\t1700000000\n"
	        "4294967295\t8\t0\t0\t1\t1\t84\t0\n"},
	};
	for (const auto &k : cases) {
		numeric_addrs = k.numeric;
		auto got = capture([&] { ip_print_chunk(&c, k.flags); });
		EXPECT_EQ(got.out, k.expect) << "flags " << k.flags << " numeric " << k.numeric;
	}
	numeric_addrs = false;
}

// Each number field meets its smallest and largest value, and the addresses mix octets of one, two
// and three digits. This catches a wrong sign, a lost digit or a text buffer that is too small for
// the longest line.
TEST_F(LocalTime, RecordLinesAtTheLimitsOfEveryField)
{
	flow_chunk c = chunk_of({
	    record("1.2.3.4", "100.20.3.255", 255, 65535, 1, INT32_MIN, UINT32_MAX, INT64_MIN, UINT64_MAX),
	    record("0.0.0.0", "9.99.199.0", 0, 0, 65535, INT32_MAX, 0, INT64_MAX, 0),
	});
	auto got = capture([&] { ip_print_chunk(&c, FLAG_VERBOSE | FLAG_SAVEUID | FLAG_SAVETIME); });
	EXPECT_EQ(got.out,
	    "1.2.3.4\t65535\t100.20.3.255\t1\t255\t4294967295\t18446744073709551615"
	    "\t-2147483648\t-9223372036854775808\n"
	    "0.0.0.0\t0\t9.99.199.0\t65535\t0\t0\t0\t2147483647\t9223372036854775807\n");
	numeric_addrs = true;
	got = capture([&] { ip_print_chunk(&c, 0); });
	numeric_addrs = false;
	EXPECT_EQ(got.out, "16909060\t1679033343\t4294967295\t18446744073709551615\n"
	                   "0\t157533952\t0\t0\n");
}

// The count comes with the chunk and may not be true, so the printing has to hold it between 0 and
// FLOW_CHUNK_RECORDS: -3 prints no line, and 51 prints 50.
TEST_F(LocalTime, ChunkCountBoundsWhatIsPrinted)
{
	flow_chunk c{};
	// Every slot gets a real record, so the number of lines depends on the count alone and not on
	// what the slots hold.
	for (int i = 0; i < FLOW_CHUNK_RECORDS; i++)
		c.records[i] = record("10.0.0.1", "10.0.0.2", 0, 0, 0, 0, (uint32_t)i + 1, 0, 100);
	struct {
		int32_t count;
		size_t lines;
	} cases[] = {{0, 0}, {-3, 0}, {1, 1}, {50, 50}, {51, 50}, {1000000, 50}};
	for (const auto &k : cases) {
		c.count = k.count;
		auto got = capture([&] { ip_print_chunk(&c, 0); });
		size_t lines = 0;
		for (char ch : got.out)
			lines += ch == '\n';
		EXPECT_EQ(lines, k.lines) << "count " << k.count;
	}
}

// With record_out set, ip_print_chunk writes the flow_record structures as they lie in memory,
// without the count and without the unused slots. The flags, which only choose text columns, make
// no difference to the file.
TEST_F(LocalTime, RecordFileTakesExactImagesAndNoLines)
{
	flow_chunk c = chunk_of({
	    record("10.0.0.1", "10.0.0.2", 17, 53, 5353, 0, 3, T1, 300),
	    record("10.0.0.3", "10.0.0.4", 6, 22, 2222, 7, 4, T2, 400),
	    record("10.0.0.5", "10.0.0.6", 1, 0, 0, -1, 5, 0, 500),
	});
	record_out = tmpfile();
	auto got = capture([&] {
		ip_print_chunk(&c, FLAG_VERBOSE);
		ip_print_chunk(&c, 0);
	});
	EXPECT_EQ(got.out, "");
	EXPECT_EQ(got.err, "");
	// The records may still sit in the stream's buffer, and a stream that was written to must be
	// flushed or repositioned before it is read.
	fflush(record_out);
	std::string file = read_all(record_out);
	// Two calls with 3 records each make 6 images. The test stops here on a wrong size, because
	// the comparisons below would otherwise read past the end of the string.
	ASSERT_EQ(file.size(), 6 * sizeof(flow_record));
	EXPECT_EQ(memcmp(file.data(), c.records, 3 * sizeof(flow_record)), 0);
	EXPECT_EQ(memcmp(file.data() + 3 * sizeof(flow_record), c.records, 3 * sizeof(flow_record)), 0);
	fclose(record_out);
	// The stream is closed, so the global must not keep pointing to it.
	record_out = nullptr;
}

TEST(AddressTexts, Ipv6InRfc5952Form)
{
	struct {
		const char *addr;
		const char *text;
	} cases[] = {
	    {"2001:db8::1", "2001:db8::1"},
	    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
	    {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},        // the longest run
	    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first of equal runs
	    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // no "::" for one field
	    {"::", "::"},
	    {"::1", "::1"},
	    {"1::", "1::"},
	    {"FE80::ABCD", "fe80::abcd"},
	    {"1:2:3:4:5:6::", "1:2:3:4:5:6::"},
	    {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},           // IPv4-mapped, dotted
	    {"::192.0.2.1", "::c000:201"},                      // not mapped: hexadecimal
	    {"64:ff9b::c000:201", "64:ff9b::c000:201"},
	    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
	};
	for (const auto &c : cases) {
		uint8_t a[16];
		ASSERT_EQ(inet_pton(AF_INET6, c.addr, a), 1) << c.addr;
		// put_ipv6 returns the place just after the text, and the caller writes the closing zero
		// byte there.
		char buf[64];
		*put_ipv6(buf, a) = '\0';
		EXPECT_STREQ(buf, c.text) << c.addr;
	}
	// Beside the C library's text for addresses of every shape of zero runs.
	uint8_t a[16];
	// Each bit of the mask stands for one of the eight 16-bit fields, so the 256 masks give every
	// pattern of zero and nonzero fields. Mask 0x81 sets fields 0 and 7 to 0x0a00 and 0x0a07,
	// which reads a00::a07.
	for (unsigned mask = 0; mask < 256; mask++) {
		for (int i = 0; i < 8; i++) {
			a[2 * i] = (mask >> i & 1) ? 0x0a : 0;
			a[2 * i + 1] = (mask >> i & 1) ? (uint8_t)i : 0;
		}
		char mine[64], libc[INET6_ADDRSTRLEN];
		*put_ipv6(mine, a) = '\0';
		inet_ntop(AF_INET6, a, libc, sizeof libc);
		// The C library also dots ::a.b.c.d, which RFC 5952 leaves hexadecimal.
		if (strchr(libc, '.') == nullptr || strncmp(libc, "::ffff:", 7) == 0) {
			EXPECT_STREQ(mine, libc) << mask;
		}
	}
	// All 128 bits set give 2^128 - 1, the largest address, whose 39 digits are the longest number
	// text.
	memset(a, 0xff, sizeof a);
	char buf[64];
	*put_ipv6_number(buf, a) = '\0';
	EXPECT_STREQ(buf, "340282366920938463463374607431768211455");
}

// read_decimal takes a signed 32-bit number in base 10 only, while read_number takes an unsigned
// one whose prefix sets the base: 0x for hexadecimal, a leading 0 for octal. "010" is therefore 10
// to the first and 8 to the second.
TEST(NumberTexts, WholeWordsInTheirBase)
{
	// NAN is a macro of the C math header, hence the underscore in this short name.
	constexpr number_fault OK = NUMBER_OK, NAN_ = NUMBER_NOT_A_NUMBER, NEG = NUMBER_NEGATIVE,
	                       BIG = NUMBER_TOO_LARGE;
	struct {
		const char *text;
		number_fault decimal_fault;
		int32_t decimal;
		number_fault number_fault_;
		uint32_t number;
	} cases[] = {
	    {"0", OK, 0, OK, 0},
	    {"0x100", NAN_, 0, OK, 256},
	    {"0X100", NAN_, 0, OK, 256},
	    {"010", OK, 10, OK, 8},
	    {"-0", OK, 0, NEG, 0},          // an unsigned word takes no sign
	    {"4294967295", BIG, 0, OK, 0xffffffffu},
	    {"0xffffffff", NAN_, 0, OK, 0xffffffffu},
	    {"-2147483648", OK, INT32_MIN, NEG, 0},
	    {"2147483647", OK, INT32_MAX, OK, INT32_MAX},
	    // What used to be read as far as it went, silently.
	    {"10O000", NAN_, 0, NAN_, 0},
	    {"100k", NAN_, 0, NAN_, 0},
	    {"abc", NAN_, 0, NAN_, 0},
	    {"on", NAN_, 0, NAN_, 0},
	    {"", NAN_, 0, NAN_, 0},
	    {"42 ", NAN_, 0, NAN_, 0},
	    // Blanks and a plus sign before the digits were skipped as well.
	    {"  42", NAN_, 0, NAN_, 0},
	    {"\t5", NAN_, 0, NAN_, 0},
	    {"+7", NAN_, 0, NAN_, 0},
	    {"+0x10", NAN_, 0, NAN_, 0},
	    {" -5", NAN_, 0, NAN_, 0},
	    {"--5", NAN_, 0, NAN_, 0},
	    {"0x", NAN_, 0, NAN_, 0},
	    {"09", OK, 9, NAN_, 0},         // no octal digit 9
	    {"- 5", NAN_, 0, NAN_, 0},
	    {"+-5", NAN_, 0, NAN_, 0},
	    {"-5", OK, -5, NEG, 0},
	    {"-0x10", NAN_, 0, NEG, 0},
	    {"4294967296", BIG, 0, BIG, 0},
	    {"2147483648", BIG, 0, OK, 0x80000000u},
	    {"-2147483649", BIG, 0, NEG, 0},
	    {"0x1ffffffff", NAN_, 0, BIG, 0},
	    {"99999999999999999999999", BIG, 0, BIG, 0},
	};
	for (const auto &c : cases) {
		int32_t d = 0;
		uint32_t n = 0;
		EXPECT_EQ(read_decimal(c.text, &d), c.decimal_fault) << c.text;
		// The value counts only where the word is accepted; in the other rows the 0 is a filler.
		if (c.decimal_fault == OK) {
			EXPECT_EQ(d, c.decimal) << c.text;
		}
		EXPECT_EQ(read_number(c.text, &n), c.number_fault_) << c.text;
		if (c.number_fault_ == OK) {
			EXPECT_EQ(n, c.number) << c.text;
		}
	}
}

// A word selects a command when it is the beginning of exactly one name. "st" fits only stat, but
// "s" also fits show, saveuid and savetime. The empty word begins every name and is thus
// ambiguous, and case matters.
TEST(CommandLookup, UniquePrefixesAmbiguousAndBadWords)
{
	struct {
		const char *word;
		const char *selects;  // nullptr: refused
		const char *err;
	} cases[] = {
	    {"ch", "checkpoint", ""}, {"checkpoint", "checkpoint", ""},
	    {"cl", "clear", ""}, {"de", "debug", ""}, {"sh", "show", ""},
	    {"st", "stat", ""}, {"stat", "stat", ""}, {"t", "threshold", ""},
	    {"saveu", "saveuid", ""}, {"v", "verbose", ""}, {"savet", "savetime", ""},
	    {"dl", "dlt", ""},
	    {"c", nullptr, "ambiguous command: c\n"},
	    {"d", nullptr, "ambiguous command: d\n"},
	    {"s", nullptr, "ambiguous command: s\n"},
	    {"sa", nullptr, "ambiguous command: sa\n"},
	    {"save", nullptr, "ambiguous command: save\n"},
	    {"", nullptr, "ambiguous command: \n"},
	    {"shows", nullptr, "bad command: shows\n"},
	    {"STAT", nullptr, "bad command: STAT\n"},
	    {"list", nullptr, "bad command: list\n"},
	};
	for (const auto &c : cases) {
		const command *found = nullptr;
		auto got = capture([&] { found = command_find(c.word); });
		if (c.selects == nullptr) {
			EXPECT_EQ(found, nullptr) << c.word;
			EXPECT_EQ(got.err, std::string(program_invocation_short_name) + ": " + c.err);
		} else {
			// Stops the test before a null result is dereferenced in the next check.
			ASSERT_NE(found, nullptr) << c.word;
			EXPECT_STREQ(found->name, c.selects);
			EXPECT_EQ(got.err, "");
		}
	}
}

// The order of the table is checked as well as its content. Numbers repeat, as with 4 for both
// checkpoint and saveuid, so a number has a meaning only together with its handler.
TEST(CommandLookup, TableEntriesAndDataLinkNames)
{
	struct {
		const char *name;
		uint32_t number;
		command_handler *handler;
	} expect[] = {
	    {"checkpoint", 4, ip_account_ctl}, {"clear", 6, ip_account_ctl},
	    {"debug", 9, ip_ctl_set}, {"show", 5, ip_ctl_show}, {"stat", 1, ip_ctl_stat},
	    {"threshold", 7, ip_ctl_set}, {"saveuid", 4, ip_ctl_set_flag},
	    {"verbose", 2, ip_ctl_set_flag}, {"savetime", 8, ip_ctl_set_flag},
	    {"dlt", 8, ip_ctl_dlt},
	};
	size_t i = 0;
	for (const command *c = command_table; c->name != nullptr; c++, i++) {
		// The table ends at a null name and not at a known length, so this stops the loop before
		// it reads past the expected entries.
		ASSERT_LT(i, std::size(expect));
		EXPECT_STREQ(c->name, expect[i].name);
		EXPECT_EQ(c->number, expect[i].number) << c->name;
		EXPECT_EQ(c->handler, expect[i].handler) << c->name;
	}
	// Catches a table that ends too early, which the checks inside the loop cannot notice.
	EXPECT_EQ(i, std::size(expect));
	EXPECT_STREQ(dlt_to_name(12), "RAW");
	EXPECT_STREQ(dlt_to_name(1), "EN10MB");
	EXPECT_STREQ(dlt_to_name(1000), "NGGIF");
	EXPECT_STREQ(dlt_to_name(0), DLT_UNKNOWN_NAME);
}

// Each handler gets a count of 0 and a null argument vector, so it must return before it reads an
// argument. Since the error text is compared whole, an additional warning from a failed send would
// break the test.
TEST(SettingCommands, MissingArgumentsSendNothing)
{
	ctl_sock = -1;  // any send would fail and warn
	struct {
		command_handler *handler;
		const char *err;
	} cases[] = {
	    {ip_ctl_set, "ip_ctl_set: missing argument\n"},
	    {ip_ctl_set_flag, "ip_ctl_set_flag: missing argument\n"},
	    {ip_ctl_dlt, "ip_ctl_dlt: missing argument\n"},
	};
	for (const auto &c : cases) {
		int r = 0;
		auto got = capture([&] { r = c.handler(1, 0, nullptr); });
		EXPECT_EQ(r, -1);
		EXPECT_EQ(got.err, std::string(program_invocation_short_name) + ": " + c.err);
	}
	char ether[] = "ether";
	char *argv[] = {ether};
	int r = 0;
	auto got = capture([&] { r = ip_ctl_dlt(NGM_TALLIX_SETDLT, 1, argv); });
	EXPECT_EQ(r, -1);
	EXPECT_EQ(got.err, std::string(program_invocation_short_name) + ": ip_ctl_dlt: unknow DLT type: ether\n");
}

}  // namespace

namespace {

// The field holds 31 characters and a closing zero byte, and a longer name loses its end. A prefix
// of 28 characters still has room for "_in" but not for all of "_out"; with 40 characters the
// whole suffix is gone.
TEST(HookNames, CutToTheThirtyOneCharactersOfTheField)
{
	const std::string p28(28, 'p');
	struct {
		std::string prefix;
		int which;
		std::string name;
	} cases[] = {
	    {"em0", 0, "em0_in"},
	    {"em0", 1, "em0_out"},
	    {"", 0, "_in"},
	    {p28, 0, p28 + "_in"},   // exactly 31 characters
	    {p28, 1, p28 + "_ou"},   // loses its final t
	    {std::string(40, 'q'), 1, std::string(31, 'q')},
	};
	for (const auto &c : cases) {
		hook_prefix = c.prefix.c_str();
		char field[TALLIX_HOOK_NAME_SIZE];
		// The filler is not zero, so a byte that hook_name_field leaves unwritten behind the name
		// is found by the loop below.
		memset(field, 0x55, sizeof field);
		hook_name_field(c.which, field);
		EXPECT_EQ(std::string(field), c.name);
		for (size_t i = c.name.size(); i < sizeof field; i++)
			EXPECT_EQ(field[i], 0) << "byte " << i;  // no stray bytes go out
	}
	// The prefix pointed into the strings of the table, which cease to exist when the test
	// returns.
	hook_prefix = "";
}

}  // namespace
