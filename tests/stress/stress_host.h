// stress_host.h -- the fixture of the stress tests that run a real ngd: an
// ngd of the test's own with the tallix module, whose resident size is
// its own (a small sanitizer quarantine), kept with its log when it did
// not exit cleanly, and a well-behaved client "keeper" of it. At the end
// ngd must exit cleanly.
#ifndef TALLIX_TESTS_STRESS_STRESS_HOST_H
#define TALLIX_TESTS_STRESS_STRESS_HOST_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "stress_client.h"
#include "support/ngd.h"

class StressHost : public ::testing::Test {
protected:
	void SetUp() override
	{
		support::ngd_options o;
		o.module_dir = MODULE_DIR;
		o.env = {support::asan_small_quarantine()};
		ngd_.keep_failed = true;
		ASSERT_TRUE(ngd_.start(o)) << "ngd did not come up; see " << ngd_.log;
		setenv("NGD_SOCKET", ngd_.sock.c_str(), 1);
		ASSERT_EQ(stress::client_open(&keeper_, "keeper"), 0) << "see " << ngd_.log;
	}

	void TearDown() override
	{
		stress::client_close(&keeper_);
		if (ngd_.pid > 0) {
			EXPECT_EQ(ngd_.stop(), 0)
			    << "ngd did not exit cleanly (status " << ngd_.wait_status << "); log: " << ngd_.log;
		}
	}

	// How far ngd's resident size may grow: a sanitizer build's allocator
	// keeps freed blocks and shadow pages around and swings by tens of
	// megabytes, the host's own is flat within a few. STRESS_RSS_SLACK_KB
	// overrides it.
	static long rss_slack_kb(long release_kb, long sanitized_kb)
	{
		if (const char *v = getenv("STRESS_RSS_SLACK_KB"))
			return atol(v);
#ifdef STRESS_SANITIZED
		(void)release_kb;
		return sanitized_kb;
#else
		(void)sanitized_kb;
		return release_kb;
#endif
	}

	// ngd's resident size at the start and after each round, printed; the
	// first round sizes the host's pools and thread stacks, after it the
	// size stays flat within the slack. ThreadSanitizer keeps a history of
	// every thread's accesses that grows with the threads made, so under
	// it only the serving is judged.
	static void expect_flat_rss(const std::vector<long> &rss, long slack_kb)
	{
		std::string figures;
		for (long k : rss)
			figures += std::to_string(k) + " ";
		printf("ngd RSS (kB) at start and after each round: %s\n", figures.c_str());
#ifndef __SANITIZE_THREAD__
		EXPECT_LE(rss.back(), rss[1] + slack_kb) << figures;
#else
		(void)slack_kb;
#endif
	}

	stress::client keeper_;
	support::ngd_process ngd_;
};

#endif
