// traffic_pcap_test.cc -- pcap replay through ngd's "pcap" node type into
// the tests' counting node: every frame once, in order; files it must
// refuse; the recorded pace; a replay cut short.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ng_sources.h"
#include "support/netns.h"
#include "support/ngd.h"
#include "support/pcap.h"
#include "traffic_harness.h"

using namespace support;
using namespace traffic;

namespace {

class PcapReplay : public ::testing::Test {
protected:
	ngd_process ngd;
	std::string file;

	void SetUp() override
	{
		ASSERT_TRUE(ngd.start(MODULE_DIR, {})) << ngd.log_text();
		file = ngd.dir + "/capture";
	}

	// A pcap node "rp" whose hook feeds counting node "cnt" (hook "in").
	void make_graph()
	{
		run_result r = ngd.ngctl("mknode pcap rp");
		ASSERT_EQ(r.status, 0) << r.out;
		r = ngd.ngctl("mkpeer rp: framecount out in");
		ASSERT_EQ(r.status, 0) << r.out;
		r = ngd.ngctl("name rp:out cnt");
		ASSERT_EQ(r.status, 0) << r.out;
	}
};

std::vector<pcap_frame> udp_frames(int n, bool ether)
{
	std::vector<pcap_frame> frames;
	for (int i = 0; i < n; i++) {
		auto ip = ipv4_udp(static_cast<uint32_t>(i), static_cast<size_t>(i * 37 % 1400));
		frames.push_back({1700000000u + static_cast<uint32_t>(i / 10), static_cast<uint32_t>(i % 10) * 1000,
		    ether ? ether_ipv4(ip) : ip});
	}
	return frames;
}

struct replay_case {
	const char *name;
	bool pcapng;
	uint32_t linktype;  // as the file names it
	bool ether;
};

TEST_F(PcapReplay, DeliversEveryFrameOnceInOrder)
{
	const replay_case cases[] = {
		{"pcap Ethernet", false, 1, true},
		{"pcapng Ethernet", true, 1, true},
		{"pcap raw IP (LINKTYPE_RAW)", false, 101, false},
		{"pcapng raw IPv4 (LINKTYPE_IPV4)", true, 228, false},
	};
	make_graph();
	uint64_t before = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto frames = udp_frames(300, c.ether);
		ASSERT_TRUE(write_file(file, c.pcapng ? pcapng_bytes(static_cast<uint16_t>(c.linktype), frames)
		                                      : pcap_bytes(c.linktype, frames)));
		// Twice: a finished replay starts again from the top.
		for (int round = 0; round < 2; round++) {
			run_result r = ngd.ngctl("replay -w rp: " + file);
			ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
			EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
			EXPECT_NE(r.out.find("300 frames sent"), std::string::npos) << r.out;
		}
		client cl(ngd);
		framecount_counts got{};
		ASSERT_EQ(cl.counts("cnt", "in", &got), 0);
		expected want;
		for (int round = 0; round < 2; round++)
			for (const auto &f : frames)
				want.add(f.data.data(), f.data.size());
		EXPECT_EQ(got.frames - before, want.frames);
		// The sequence of the first case is all in the node's record.
		if (before == 0) {
			std::vector<uint32_t> seq(got.seq, got.seq + got.nseq);
			EXPECT_EQ(seq, want.seq);
		}
		before = got.frames;
	}
	EXPECT_NE(ngd.log_text().find("pcap rp: replay of " + file + " done: 300 frames sent"),
	    std::string::npos)
	    << ngd.log_text();
	EXPECT_EQ(ngd.stop(), 0);
}

// A classic pcap file as other writers make it: either byte order, micro-
// or nanosecond stamps, a snap length; `incl` overrides a record's length
// in the file (0: the frame's own).
struct classic_format {
	bool big_endian;
	bool nanosecond;
	uint32_t snaplen;
};

void put32_in(std::vector<uint8_t> &v, uint32_t x, bool big)
{
	for (int i = 0; i < 4; i++)
		v.push_back(static_cast<uint8_t>(x >> (big ? 8 * (3 - i) : 8 * i)));
}

std::vector<uint8_t> classic_bytes(const classic_format &f, const std::vector<pcap_frame> &frames)
{
	std::vector<uint8_t> v;
	const bool be = f.big_endian;
	put32_in(v, f.nanosecond ? 0xa1b23c4d : 0xa1b2c3d4, be);
	v.push_back(be ? 0 : 2);
	v.push_back(be ? 2 : 0);
	v.push_back(be ? 0 : 4);
	v.push_back(be ? 4 : 0);
	put32_in(v, 0, be);
	put32_in(v, 0, be);
	put32_in(v, f.snaplen, be);
	put32_in(v, 1, be);
	for (const auto &fr : frames) {
		put32_in(v, fr.sec, be);
		put32_in(v, f.nanosecond ? fr.usec * 1000 : fr.usec, be);
		put32_in(v, static_cast<uint32_t>(fr.data.size()), be);
		put32_in(v, static_cast<uint32_t>(fr.data.size()), be);
		v.insert(v.end(), fr.data.begin(), fr.data.end());
	}
	return v;
}

framecount_counts counts_of(ngd_process &ngd)
{
	client cl(ngd);
	framecount_counts got{};
	EXPECT_EQ(cl.counts("cnt", "in", &got), 0);
	return got;
}

// Every variant of the classic format replays the same frames, cut to the
// file's snap length, on one thread or several.
TEST_F(PcapReplay, ReadsEveryClassicVariantOnAnyNumberOfThreads)
{
	const classic_format formats[] = {
		{false, false, 262144},
		{true, false, 262144},
		{false, true, 65535},
		{true, true, 0},    // 0: no limit, as libpcap reads it
		{false, false, 64}, // longer frames are cut
	};
	auto frames = udp_frames(2000, true);
	make_graph();
	uint64_t frames_before = 0, bytes_before = 0, crc_before = 0;
	for (const auto &f : formats) {
		ASSERT_TRUE(write_file(file, classic_bytes(f, frames)));
		expected want;
		for (const auto &fr : frames)
			want.add(fr.data.data(),
			    f.snaplen != 0 && fr.data.size() > f.snaplen ? f.snaplen : fr.data.size());
		for (const char *j : {"", "-j 3 ", "-j 8 "}) {
			SCOPED_TRACE(std::string(f.big_endian ? "big-endian" : "little-endian") +
			    (f.nanosecond ? " ns" : " us") + " snaplen " + std::to_string(f.snaplen) + " " + j);
			run_result r = ngd.ngctl(std::string("replay -w ") + j + "rp: " + file);
			ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
			EXPECT_NE(r.out.find("2000 frames sent"), std::string::npos) << r.out;
			framecount_counts got = counts_of(ngd);
			EXPECT_EQ(got.frames - frames_before, want.frames);
			EXPECT_EQ(got.bytes - bytes_before, want.bytes);
			EXPECT_EQ(got.crc_sum - crc_before, want.crc_sum);
			frames_before = got.frames;
			bytes_before = got.bytes;
			crc_before = got.crc_sum;
			if (j[0] != '\0') {
				// Each thread's share, and they add up.
				r = ngd.ngctl("replaystat rp:");
				uint64_t sum = 0;
				int threads = 0;
				for (size_t at = r.out.find("  thread "); at != std::string::npos;
				     at = r.out.find("  thread ", at + 1)) {
					size_t colon = r.out.find(": ", at);
					sum += std::stoull(r.out.substr(colon + 2));
					threads++;
				}
				EXPECT_EQ(threads, j[3] - '0') << r.out;
				EXPECT_EQ(sum, 2000u) << r.out;
			}
		}
	}
	// A paced replay runs on one thread whatever is asked.
	auto quick = udp_frames(20, true);
	for (auto &fr : quick)
		fr.sec = 1700000000;
	ASSERT_TRUE(write_file(file, pcap_bytes(1, quick)));
	run_result r = ngd.ngctl("replay -p -w -j 4 rp: " + file);
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out.find("  thread "), std::string::npos) << r.out;
	r = ngd.ngctl("replay -j 0 rp: " + file);
	EXPECT_NE(r.status, 0) << r.out;
	EXPECT_EQ(ngd.stop(), 0);
}

// A record that does not fit stops the replay with libpcap's words, after
// every frame before it; the threads of a parallel replay send the same.
TEST_F(PcapReplay, BadRecordStopsAfterTheFramesBeforeIt)
{
	auto frames = udp_frames(100, true);
	auto good = pcap_bytes(1, frames);
	auto with_record = [&](uint32_t incl, size_t data) {
		auto v = good;
		put32(v, 1700000100);
		put32(v, 0);
		put32(v, incl);
		put32(v, incl);
		v.insert(v.end(), data, 0x45);
		return v;
	};
	struct bad_file {
		const char *name;
		std::vector<uint8_t> bytes;
		const char *message;
	};
	auto cut_header = good;
	cut_header.insert(cut_header.end(), {1, 2, 3});
	const bad_file files[] = {
		{"record header cut short", cut_header,
		    "truncated dump file; tried to read 16 header bytes, only got 3"},
		{"frame cut short", with_record(60, 10),
		    "truncated dump file; tried to read 60 captured bytes, only got 10"},
		{"frame longer than any snap length", with_record(300000, 100),
		    "invalid packet capture length 300000, bigger than snaplen of 262144"},
	};
	make_graph();
	uint64_t before = 0;
	for (const auto &f : files) {
		ASSERT_TRUE(write_file(file, f.bytes));
		for (const char *j : {"", "-j 4 "}) {
			SCOPED_TRACE(std::string(f.name) + " " + j);
			run_result r = ngd.ngctl(std::string("replay -w ") + j + "rp: " + file);
			EXPECT_NE(r.status, 0) << r.out;
			EXPECT_NE(r.out.find("stopped"), std::string::npos) << r.out;
			EXPECT_NE(r.out.find(f.message), std::string::npos) << r.out;
			EXPECT_NE(r.out.find("100 frames sent"), std::string::npos) << r.out;
			framecount_counts got = counts_of(ngd);
			EXPECT_EQ(got.frames - before, 100u);
			before = got.frames;
		}
	}
	EXPECT_EQ(ngd.stop(), 0);
}

// Files large enough to be split on several threads at once: each part
// must start on a record, even where frame bytes look like a chain of
// record headers, and a bad record at the end still stops the replay
// after every frame before it.
TEST_F(PcapReplay, SplitsLargeFilesAtRecordBoundaries)
{
	// 20000 frames of about 1 KiB: some 20 MiB.
	std::vector<pcap_frame> plain, forged;
	for (uint32_t i = 0; i < 20000; i++) {
		auto f = ether_ipv4(ipv4_udp(i, 900 + i % 200));
		plain.push_back({1700000000 + i / 1000, (i % 1000) * 1000, f});
		// Past its headers, the frame is a chain of plausible empty records.
		for (size_t at = 42; at + 16 <= f.size(); at += 16) {
			uint32_t words[4] = {1700000000, 0, 0, 0};
			memcpy(&f[at], words, sizeof(words));
		}
		forged.push_back({1700000000 + i / 1000, (i % 1000) * 1000, f});
	}
	make_graph();
	uint64_t frames_before = 0, crc_before = 0;
	for (const auto *frames : {&plain, &forged}) {
		expected want;
		for (const auto &fr : *frames)
			want.add(fr.data.data(), fr.data.size());
		auto bytes = pcap_bytes(1, *frames);
		for (bool cut : {false, true}) {
			if (cut)
				bytes.insert(bytes.end(), {1, 2, 3});
			ASSERT_TRUE(write_file(file, bytes));
			for (const char *j : {"-j 1 ", "-j 4 ", "-j 8 "}) {
				SCOPED_TRACE(std::string(frames == &plain ? "plain" : "forged") + (cut ? " cut " : " ") + j);
				run_result r = ngd.ngctl(std::string("replay -w ") + j + "rp: " + file);
				EXPECT_EQ(r.status != 0, cut) << r.out;
				EXPECT_NE(r.out.find("20000 frames sent"), std::string::npos) << r.out;
				if (cut) {
					EXPECT_NE(r.out.find("tried to read 16 header bytes, only got 3"), std::string::npos)
					    << r.out;
				}
				framecount_counts got = counts_of(ngd);
				EXPECT_EQ(got.frames - frames_before, want.frames);
				EXPECT_EQ(got.crc_sum - crc_before, want.crc_sum);
				frames_before = got.frames;
				crc_before = got.crc_sum;
			}
		}
	}
	EXPECT_EQ(ngd.stop(), 0);
}

// A file cut short while it is being replayed from its mapping: the replay
// stops with a reason, ngd goes on, and the next replay works.
TEST_F(PcapReplay, FileThatShrinksUnderTheReplayStopsIt)
{
	// Large frames over two seconds of recorded time, so that most of the
	// file is read after the cut.
	std::vector<pcap_frame> frames;
	for (uint32_t i = 0; i < 400; i++)
		frames.push_back({1700000000 + i / 200, (i % 200) * 5000, ether_ipv4(ipv4_udp(i, 1400))});
	ASSERT_TRUE(write_file(file, pcap_bytes(1, frames)));
	make_graph();
	run_result r = ngd.ngctl("replay -p rp: " + file);
	ASSERT_EQ(r.status, 0) << r.out;
	sleep_ms(300);
	ASSERT_EQ(truncate(file.c_str(), 4096 * 4), 0);
	bool stopped = false;
	for (int i = 0; i < 300 && !stopped; i++) {
		r = ngd.ngctl("replaystat rp:");
		stopped = r.out.find("stopped") != std::string::npos;
		if (!stopped)
			sleep_ms(20);
	}
	EXPECT_TRUE(stopped) << r.out;
	EXPECT_NE(r.out.find("the file shrank during the replay"), std::string::npos) << r.out;
	ASSERT_TRUE(write_file(file, pcap_bytes(1, udp_frames(50, true))));
	r = ngd.ngctl("replay -w -j 2 rp: " + file);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("50 frames sent"), std::string::npos) << r.out;
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

TEST_F(PcapReplay, RefusesWhatItCannotReplay)
{
	make_graph();
	struct refusal {
		const char *name;
		std::vector<uint8_t> bytes;  // the file's contents
		const char *message;         // in ngctl's diagnostic
	};
	const refusal files[] = {
		{"802.11 capture", pcap_bytes(105, udp_frames(3, true)),
		    "link type 105 (IEEE802_11) is not supported"},
		{"radiotap capture", pcapng_bytes(127, udp_frames(3, true)),
		    "link type 127 (IEEE802_11_RADIO) is not supported"},
		{"not a capture", std::vector<uint8_t>(100, 0x5a), "not a pcap or pcapng file"},
	};
	for (const auto &c : files) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(write_file(file, c.bytes));
		run_result r = ngd.ngctl("replay rp: " + file);
		EXPECT_NE(r.status, 0) << r.out;
		EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
	}
	// Paths the node itself must refuse (ngctl would have made them
	// absolute and checked them): sent raw.
	const std::pair<std::string, const char *> paths[] = {
		{file + ".missing", "No such file or directory"},
		{"relative/capture", "Invalid argument"},
		{ngd.dir, "Invalid argument"},  // a folder
	};
	for (const auto &[path, message] : paths) {
		SCOPED_TRACE(path);
		run_result r = ngd.ngctl("msg rp: " + std::to_string(NGM_PCAP_COOKIE) + " " +
		    std::to_string(NGM_PCAP_SET_FILE) + " " + hex_path(path));
		EXPECT_NE(r.status, 0) << r.out;
		EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
	}
	// Nothing was sent, and a good file still replays.
	client cl(ngd);
	framecount_counts got{};
	ASSERT_EQ(cl.counts("cnt", "in", &got), 0);
	EXPECT_EQ(got.frames, 0u);
	ASSERT_TRUE(write_file(file, pcap_bytes(1, udp_frames(5, true))));
	run_result r = ngd.ngctl("replay -w rp: " + file);
	EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(PcapReplay, StartsOnlyWithFileAndHook)
{
	run_result r = ngd.ngctl("mknode pcap lonely");
	ASSERT_EQ(r.status, 0) << r.out;
	ASSERT_TRUE(write_file(file, pcap_bytes(1, udp_frames(5, true))));
	r = ngd.ngctl("replay lonely: " + file);
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.out.find("not connected"), std::string::npos) << r.out;
	// A pcap node has exactly one hook, "out".
	r = ngd.ngctl("mkpeer lonely: framecount other in");
	EXPECT_NE(r.status, 0) << r.out;
	r = ngd.ngctl("replaystat lonely:");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("idle"), std::string::npos) << r.out;
}

TEST_F(PcapReplay, KeepsTheRecordedPace)
{
	make_graph();
	// Five frames over 400 ms of recorded time.
	auto frames = udp_frames(5, true);
	for (size_t i = 0; i < frames.size(); i++) {
		frames[i].sec = 1700000000;
		frames[i].usec = static_cast<uint32_t>(i) * 100000;
	}
	ASSERT_TRUE(write_file(file, pcap_bytes(1, frames)));
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	run_result r = ngd.ngctl("replay -p -w rp: " + file);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	ASSERT_EQ(r.status, 0) << r.out;
	double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
	EXPECT_GE(secs, 0.39);
	EXPECT_NE(r.out.find("recorded pace"), std::string::npos) << r.out;
	client cl(ngd);
	framecount_counts got{};
	ASSERT_EQ(cl.counts("cnt", "in", &got), 0);
	EXPECT_EQ(got.frames, 5u);
}

// A replay cut short by a stop, by removing its hook, by shutting either
// node down, or by stopping ngd: each ends it at once, even while it waits
// for a frame due a minute later, and the host goes on.
TEST_F(PcapReplay, EndsCleanlyWhenCutShort)
{
	// At the recorded pace: 100 frames within 100 ms, then one a minute on.
	std::vector<pcap_frame> frames;
	for (uint32_t i = 0; i < 100; i++)
		frames.push_back({1700000000, i * 1000, ether_ipv4(ipv4_udp(i, 16))});
	frames.push_back({1700000060, 0, ether_ipv4(ipv4_udp(100, 16))});
	ASSERT_TRUE(write_file(file, pcap_bytes(1, frames)));
	const char *cuts[] = {"replaystop rp:", "rmhook rp: out", "shutdown cnt:", "shutdown rp:"};
	for (const char *cut : cuts) {
		SCOPED_TRACE(cut);
		make_graph();
		run_result r = ngd.ngctl("replay -p rp: " + file);
		ASSERT_EQ(r.status, 0) << r.out;
		sleep_ms(300);
		struct timespec t0, t1;
		clock_gettime(CLOCK_MONOTONIC, &t0);
		r = ngd.ngctl(cut);
		EXPECT_EQ(r.status, 0) << r.out;
		if (std::string(cut) != "shutdown rp:") {
			bool stopped = false;
			for (int i = 0; i < 100 && !stopped; i++) {
				r = ngd.ngctl("replaystat rp:");
				stopped = r.out.find("stopped") != std::string::npos;
				if (!stopped)
					sleep_ms(20);
			}
			EXPECT_TRUE(stopped) << r.out;
			EXPECT_NE(r.out.find("100 frames sent"), std::string::npos) << r.out;
		}
		clock_gettime(CLOCK_MONOTONIC, &t1);
		EXPECT_LT(t1.tv_sec - t0.tv_sec, 5) << "the cut did not end the wait";
		r = ngd.ngctl("list");
		EXPECT_EQ(r.status, 0) << r.out;
		// A clean slate for the next cut.
		ngd.ngctl("shutdown rp:");
		ngd.ngctl("shutdown cnt:");
	}
	make_graph();
	run_result r = ngd.ngctl("replay -p rp: " + file);
	ASSERT_EQ(r.status, 0) << r.out;
	sleep_ms(300);
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

}  // namespace
