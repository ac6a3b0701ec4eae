// traffic_replay_perm_test.cc -- a pcap node opens the capture file a client
// names with that client's rights: a member of ngd's group replays exactly
// the files it could read itself, root and ngd's start-up commands keep
// ngd's own, and a replay reads the file that was opened when it was named,
// whatever its path names later. Clients run under throwaway uids (root only).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ng_sources.h"
#include "support/netns.h"
#include "support/ngd.h"
#include "support/pcap.h"
#include "traffic_harness.h"

using namespace support;
using namespace traffic;

namespace {

constexpr const char *GROUP = "23460";  // ngd's client group, given with -g
constexpr const char *MEMBER = "--reuid 23456 --regid 23456 --groups 23460";
constexpr const char *PRIMARY = "--reuid 23456 --regid 23460 --clear-groups";
constexpr const char *OTHER_MEMBER = "--reuid 23457 --regid 23457 --groups 23460";
constexpr const char *ROOT = "--reuid 0 --regid 23456 --clear-groups";

std::vector<uint8_t> capture(int frames)
{
	std::vector<pcap_frame> v;
	for (int i = 0; i < frames; i++)
		v.push_back({1700000000u, static_cast<uint32_t>(i), ether_ipv4(ipv4_udp(static_cast<uint32_t>(i), 20))});
	return pcap_bytes(1, v);
}

bool has(const std::string &text, const std::string &what)
{
	return text.find(what) != std::string::npos;
}

class ReplayPermission : public ::testing::Test {
protected:
	ngd_process ngd;
	std::string ngctl, data;

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root, to run clients under throwaway uids with setpriv";
		ASSERT_TRUE(ngd.start(MODULE_DIR, {"-g", GROUP})) << ngd.log_text();
		// The socket is the group's; the folders on the way are anyone's.
		ASSERT_EQ(chmod(ngd.dir.c_str(), 0755), 0);
		// The build tree may lie where other users cannot reach: run a copy.
		ngctl = ngd.dir + "/ngctl";
		run_result r = sh("cp '" NGCTL_PATH "' '" + ngctl + "' && chmod 0755 '" + ngctl + "'");
		ASSERT_EQ(r.status, 0) << r.out;
		data = ngd.dir + "/data";
		ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
		r = ngd.ngctl("mknode pcap rp");
		ASSERT_EQ(r.status, 0) << r.out;
		r = ngd.ngctl("mkpeer rp: framecount out in");
		ASSERT_EQ(r.status, 0) << r.out;
		r = ngd.ngctl("name rp:out cnt");
		ASSERT_EQ(r.status, 0) << r.out;
	}

	void TearDown() override
	{
		if (ngd.pid > 0) {
			EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
		}
	}

	// A capture of `frames` frames at data/name, with that owner and mode.
	std::string put(const std::string &name, int frames, const char *owner, mode_t mode)
	{
		std::string path = data + "/" + name;
		EXPECT_TRUE(write_file(path, capture(frames)));
		EXPECT_EQ(sh("chown " + std::string(owner) + " '" + path + "'").status, 0);
		EXPECT_EQ(chmod(path.c_str(), mode), 0);
		return path;
	}

	// ngctl under the identity `ids` (setpriv's options), in folder `cwd`.
	run_result as(const char *ids, const std::string &args, const std::string &cwd = "/")
	{
		return sh("cd '" + cwd + "' && /usr/bin/setpriv " + ids + " " + ngctl + " -s " + ngd.sock +
		    " " + args);
	}

	run_result set_file(const char *ids, const std::string &path)
	{
		return as(ids, "msg rp: " + std::to_string(NGM_PCAP_COOKIE) + " " +
		    std::to_string(NGM_PCAP_SET_FILE) + " " + hex_path(path));
	}

	run_result start(const char *ids)
	{
		return as(ids, "msg rp: " + std::to_string(NGM_PCAP_COOKIE) + " " +
		    std::to_string(NGM_PCAP_START));
	}

	// The replay's status once it no longer runs.
	std::string finished()
	{
		run_result r;
		for (int i = 0; i < 250; i++) {
			r = ngd.ngctl("replaystat rp:");
			if (!has(r.out, "running"))
				break;
			sleep_ms(20);
		}
		return r.out;
	}

	uint64_t frames()
	{
		client cl(ngd);
		framecount_counts got{};
		EXPECT_EQ(cl.counts("cnt", "in", &got), 0);
		return got.frames;
	}
};

// Each case replays a file through `ngctl replay` as one client: the
// frames arrive when that client may read the file, and nothing does
// otherwise, with the system's reason.
TEST_F(ReplayPermission, ClientGetsTheFilesItCouldOpenItself)
{
	ASSERT_EQ(mkdir((data + "/closed").c_str(), 0700), 0);
	struct {
		const char *name;
		std::string file;
		const char *client;
		bool allowed;
	} cases[] = {
	    {"root's 0600 file, group member", put("root600", 3, "0:0", 0600), MEMBER, false},
	    {"0640 file of the group, supplementary member", put("group640", 5, "0:23460", 0640), MEMBER, true},
	    {"0640 file of the group, primary group", put("group640b", 7, "0:23460", 0640), PRIMARY, true},
	    {"the client's own 0600 file", put("own600", 9, "23456:23456", 0600), MEMBER, true},
	    {"the client's own 0600 file, another member", data + "/own600", OTHER_MEMBER, false},
	    // Root, and after the refusals: ngd kept its own rights.
	    {"root's 0600 file, root client", data + "/root600", ROOT, true},
	    {"readable file in root's 0700 folder, root client", put("closed/c644", 11, "0:0", 0644), ROOT, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		uint64_t before = frames();
		run_result r = as(c.client, "replay -w rp: " + c.file);
		uint64_t sent = frames() - before;
		if (c.allowed) {
			EXPECT_EQ(r.status, 0) << r.out << ngd.log_text();
			EXPECT_TRUE(has(r.out, "done")) << r.out;
			EXPECT_GT(sent, 0u);
		} else {
			EXPECT_NE(r.status, 0) << r.out;
			EXPECT_TRUE(has(r.out, "replay: rp: " + c.file + ": Permission denied")) << r.out;
			EXPECT_EQ(sent, 0u);
		}
	}
	// The folders on the way count too. ngctl cannot even name a file there
	// for the member, so the name goes raw.
	run_result r = set_file(MEMBER, data + "/closed/c644");
	EXPECT_NE(r.status, 0);
	EXPECT_TRUE(has(r.out, "Permission denied")) << r.out;
	EXPECT_TRUE(has(finished(), "last error: " + data + "/closed/c644: Permission denied"));
}

// The file is opened when the message names it, so swapping what its path
// names before the replay starts, or between replays, changes nothing.
TEST_F(ReplayPermission, ReplayReadsTheFileOpenedWhenNamed)
{
	put("shared", 7, "0:23460", 0640);
	put("secret", 13, "0:0", 0600);
	struct {
		const char *name;
		std::string named;  // the path the client names
		std::string setup;  // shell, before naming it
		std::string swap;   // shell, after
	} cases[] = {
	    {"symlink pointed elsewhere", data + "/link", "ln -sfn shared " + data + "/link",
	        "ln -sfn secret " + data + "/link"},
	    {"file renamed over", data + "/cur", "cp -p " + data + "/shared " + data + "/cur",
	        "cp -p " + data + "/secret " + data + "/new && mv " + data + "/new " + data + "/cur"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(sh(c.setup).status, 0);
		uint64_t before = frames();
		run_result r = set_file(MEMBER, c.named);
		ASSERT_EQ(r.status, 0) << r.out;
		ASSERT_EQ(sh(c.swap).status, 0);
		// Twice: a finished replay starts again on the same file.
		for (int round = 0; round < 2; round++) {
			r = start(MEMBER);
			ASSERT_EQ(r.status, 0) << r.out;
			std::string st = finished();
			EXPECT_TRUE(has(st, "done, file " + c.named)) << st;
			EXPECT_TRUE(has(st, "7 frames sent")) << st;
		}
		EXPECT_EQ(frames() - before, 14u);
	}
	// A relative name is the client's, from its own folder.
	uint64_t before = frames();
	run_result r = as(MEMBER, "replay -w rp: shared", data);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(has(r.out, "file " + data + "/shared")) << r.out;
	EXPECT_EQ(frames() - before, 7u);
	r = as(MEMBER, "replay -w rp: secret", data);
	EXPECT_NE(r.status, 0);
	EXPECT_TRUE(has(r.out, "Permission denied")) << r.out;
}

// A replay started by another client than the one that set the file is
// that client's: it needs the right to open the very file that was set.
TEST_F(ReplayPermission, AnotherClientsStartNeedsItsOwnRight)
{
	std::string own = put("own600", 5, "23456:23456", 0600);
	ASSERT_EQ(set_file(MEMBER, own).status, 0);
	run_result r = start(OTHER_MEMBER);
	EXPECT_NE(r.status, 0);
	EXPECT_TRUE(has(r.out, "Permission denied")) << r.out;
	EXPECT_TRUE(has(finished(), "last error: " + own + ": Permission denied"));
	EXPECT_EQ(frames(), 0u);
	ASSERT_EQ(start(MEMBER).status, 0);
	EXPECT_TRUE(has(finished(), "5 frames sent"));

	// A file the other member may read too, but its path names another now
	// (one it may read as well).
	put("shared", 7, "0:23460", 0640);
	put("other", 13, "0:0", 0644);
	ASSERT_EQ(sh("ln -sfn shared " + data + "/link").status, 0);
	ASSERT_EQ(set_file(MEMBER, data + "/link").status, 0);
	ASSERT_EQ(start(OTHER_MEMBER).status, 0);
	EXPECT_TRUE(has(finished(), "7 frames sent"));
	ASSERT_EQ(sh("ln -sfn other " + data + "/link").status, 0);
	r = start(OTHER_MEMBER);
	EXPECT_NE(r.status, 0);
	EXPECT_TRUE(has(finished(), "the path no longer names the file that was set")) << ngd.log_text();
	// Root is not asked; it replays what was opened.
	ASSERT_EQ(start(ROOT).status, 0);
	EXPECT_TRUE(has(finished(), "7 frames sent"));
	EXPECT_EQ(frames(), 5u + 7 + 7);
}

// ngd's start-up commands replay with ngd's own rights.
TEST(ReplayPermissionStartup, StartupCommandsKeepTheHostsRights)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to make a file only root may read";
	char tmpl[] = "/tmp/tallix-replayperm-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl, file = dir + "/root600";
	ASSERT_TRUE(write_file(file, capture(4)));
	ASSERT_EQ(chmod(file.c_str(), 0600), 0);
	ngd_process ngd;
	bool started = ngd.start(MODULE_DIR, {"-g", GROUP, "-e", "mknode pcap rp", "-e", "mkpeer rp: framecount out in",
	    "-e", "name rp:out cnt", "-e", "replay -w rp: " + file});
	sh("rm -rf " + dir);
	ASSERT_TRUE(started) << ngd.log_text();
	client cl(ngd);
	framecount_counts got{};
	ASSERT_EQ(cl.counts("cnt", "in", &got), 0);
	EXPECT_EQ(got.frames, 4u) << ngd.log_text();
	EXPECT_EQ(ngd.stop(), 0);
}

}  // namespace
