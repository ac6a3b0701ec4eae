// stress_host.h -- the fixture of the stress tests that run a real ngd: an
// ngd of the test's own with the tallix module, whose resident size is
// its own (a small sanitizer quarantine), kept with its log when it did
// not exit cleanly, and a well-behaved client "keeper" of it. At the end
// ngd must exit cleanly.
#ifndef TALLIX_TESTS_STRESS_STRESS_HOST_H
#define TALLIX_TESTS_STRESS_STRESS_HOST_H

#include <gtest/gtest.h>
#include <stdlib.h>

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

	stress::client keeper_;
	support::ngd_process ngd_;
};

#endif
