// host_daemon_test.cc -- ngd as a process, driven by ngctl: its socket
// file, who may connect, start-up commands, modules, signals and the
// graph commands.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "netgraph.h"
#include "ng_tallix.h"
#include "support/ngd.h"

using namespace support;

namespace {

// An empty part is found in any text, so a table row with "" as its expected output passes
// whatever was printed.
bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Leaves a socket file at path that no process listens on.
void make_stale_socket(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	// The copy is unbounded: path must fit sun_path with its zero byte, 108 bytes in all on Linux.
	strcpy(sa.sun_path, path.c_str());
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
	// Closing a bound socket does not unlink its file. The name stays behind and a connect to it
	// is refused, which is the state this helper wants.
	close(fd);
}

TEST(Daemon, StaleSocketIsReplacedLiveOneIsNot)
{
	ngd_process a;
	// The file has to exist before ngd starts, otherwise start-up would find a free path and the
	// replacement would go untested.
	make_stale_socket(a.sock);
	ASSERT_TRUE(a.start(MODULE_DIR)) << a.log_text();
	EXPECT_EQ(a.ngctl({"list"}).status, 0) << a.log_text();

	// A second host on the same path gives up and leaves the first alone.
	run_result b = run({NGD_PATH, "-s", a.sock, "-m", MODULE_DIR}, merged());
	EXPECT_NE(b.status, 0);
	EXPECT_TRUE(has(b.out, "another ngd is listening")) << b.out;
	// This second list shows that the failed start neither removed nor took over the first host's
	// socket file.
	EXPECT_EQ(a.ngctl({"list"}).status, 0);

	EXPECT_EQ(a.stop(), 0);
	EXPECT_FALSE(exists(a.sock));  // removed on the way out
}

TEST(Daemon, RefusesAPathThatIsNotASocket)
{
	temp_dir d;
	std::string path = d.path + "/file";
	{
		// The inner block closes the stream, so the text is on disk before ngd looks at the path.
		std::ofstream f(path);
		f << "keep me\n";
	}
	run_result r = run({NGD_PATH, "-s", path, "-m", MODULE_DIR}, merged());
	EXPECT_NE(r.status, 0);
	EXPECT_TRUE(has(r.out, "not a socket")) << r.out;
	// Unchanged contents prove that ngd gave up without unlinking or truncating the file.
	EXPECT_EQ(read_file(path), "keep me\n");
}

TEST(Daemon, SocketIsOwnerOnlyOrGroupShared)
{
	ngd_process a;
	ASSERT_TRUE(a.start(MODULE_DIR));
	struct stat st;
	ASSERT_EQ(stat(a.sock.c_str(), &st), 0);
	// The mask drops the file type bits, which st_mode also holds for a socket.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	a.stop();

	ngd_process g;
	// The test's own group is used because an unprivileged process may give a file only to a group
	// it belongs to; this way the test needs no root.
	gid_t gid = getegid();
	ASSERT_TRUE(g.start(MODULE_DIR, {"-g", std::to_string(gid)}));
	ASSERT_EQ(stat(g.sock.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0660u);
	EXPECT_EQ(st.st_gid, gid);
	g.stop();

	// The accounting group alone owns the socket the same way.
	ngd_process acct;
	ASSERT_TRUE(acct.start(MODULE_DIR, {"-a", std::to_string(gid)}));
	ASSERT_EQ(stat(acct.sock.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0660u);
	EXPECT_EQ(st.st_gid, gid);
	// One group cannot be both.
	run_result both = run({NGD_PATH, "-s", acct.dir + "/b.sock", "-g", "7", "-a", "7"}, merged());
	// A contradictory command line is expected to exit with 2, while a failed start-up command
	// exits with 1 (see StartupCommandsRunBeforeTheSocketAppears).
	EXPECT_EQ(both.status, 2);
	EXPECT_TRUE(has(both.out, "-a and -g name the same group")) << both.out;
}

TEST(Daemon, PeersOutsideRootOwnerAndGroupAreRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to run clients under throwaway uids with setpriv";
	ngd_process a;
	// 12346 is the group to be let in. The cases below differ in whether, and how, the client
	// holds it.
	ASSERT_TRUE(a.start(MODULE_DIR, {"-g", "12346"}));
	// Let any process reach the socket, so that the host's own check is
	// what stands in the way.
	ASSERT_EQ(chmod(a.dir.c_str(), 0755), 0);
	// The mode can be widened only after start, since ngd creates the file and sets its
	// permissions itself.
	ASSERT_EQ(chmod(a.sock.c_str(), 0666), 0);
	// The build tree may lie where other users cannot reach: run a copy.
	std::string ngctl = a.dir + "/ngctl";
	ASSERT_EQ(sh("cp '" NGCTL_PATH "' '" + ngctl + "' && chmod 0755 '" + ngctl + "'").status, 0);
	struct {
		// Options for setpriv in a fixed order: the uid is at index 1 and the gid at index 3,
		// which the failure message below relies on.
		std::vector<std::string> ids;
		bool allowed;
	} cases[] = {
	    {{"--reuid", "12345", "--regid", "12345", "--clear-groups"}, false},
	    {{"--reuid", "12345", "--regid", "12346", "--clear-groups"}, true},   // primary group
	    {{"--reuid", "12345", "--regid", "12345", "--groups", "12346"}, true}, // supplementary
	    {{"--reuid", "0", "--regid", "12345", "--clear-groups"}, true},       // root
	};
	for (auto &c : cases) {
		std::vector<std::string> argv = {"/usr/bin/setpriv"};
		argv.insert(argv.end(), c.ids.begin(), c.ids.end());
		// setpriv takes on the ids and then executes what follows them, so ngctl connects with
		// exactly those credentials.
		argv.insert(argv.end(), {ngctl, "-s", a.sock, "list"});
		run_result r = run(argv, merged());
		EXPECT_EQ(r.status == 0, c.allowed) << c.ids[1] << "/" << c.ids[3] << ": " << r.out;
		if (!c.allowed) {
			EXPECT_TRUE(has(r.out, "cannot reach ngd at " + a.sock + ": Permission denied")) << r.out;
		}
	}
	// With the file open to everyone, this log line shows that the host looked at the peer's
	// credentials and turned it away. The uid and gid are those of the first case.
	EXPECT_TRUE(has(a.log_text(), "refused connection from uid 12345 gid 12345")) << a.log_text();
	EXPECT_EQ(a.ngctl({"list"}).status, 0);
}

TEST(Daemon, TermSignalShutsEveryNodeDownAndExitsZero)
{
	for (int sig : {SIGTERM, SIGINT}) {
		ngd_process a;
		// The peer joins hook x of "one" to hook y of a new node, so a full shutdown has to log a
		// disconnect at both ends.
		ASSERT_TRUE(a.start(MODULE_DIR, {"-e", "mknode hosttest one", "-e", "mkpeer one: hosttest x y"}));
		// stop gives -1 when the signal itself kills the process, so 0 means ngd caught it and
		// left by its normal exit.
		EXPECT_EQ(a.stop(sig), 0) << a.log_text();
		std::string log = a.log_text();
		EXPECT_TRUE(has(log, "disconnect x")) << log;
		EXPECT_TRUE(has(log, "disconnect y")) << log;
		EXPECT_TRUE(has(log, "unloaded module") || has(log, "shutdown")) << log;
		EXPECT_FALSE(exists(a.sock));
	}
}

TEST(Daemon, StartupCommandsRunBeforeTheSocketAppears)
{
	temp_dir d;
	std::string script = d.path + "/graph.ngctl";
	{
		std::ofstream f(script);
		f << "# a comment, then a blank line\n\nname early: earlier\nmkpeer earlier: hosttest a b\n";
	}
	ngd_process a;
	// The script renames "early", which exists only if the -e command ran before it. The show
	// below does not poll, so the graph has to be complete by the time start returns.
	ASSERT_TRUE(a.start(MODULE_DIR, {"-e", "mknode hosttest early", "-f", script}));
	run_result r = a.ngctl({"show", "earlier:"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(has(r.out, "earlier")) << r.out;
	EXPECT_TRUE(has(r.out, "hosttest")) << r.out;
	// The blank after the hook name keeps the "a" inside "earlier" from matching.
	EXPECT_TRUE(has(r.out, "a ")) << r.out;

	// A failing command stops the host before it serves anyone.
	ngd_process b;
	// b is never started; it only lends a private socket path. ngd is run to its end here because
	// it is expected to exit by itself.
	run_result fail = run({NGD_PATH, "-s", b.sock, "-m", MODULE_DIR, "-e", "mknode nosuchtype x"}, merged());
	EXPECT_EQ(fail.status, 1) << fail.out;
	EXPECT_TRUE(has(fail.out, "mknode")) << fail.out;
	EXPECT_FALSE(exists(b.sock));
}

TEST(Daemon, ModulesLoadOnFirstUseAndStayWhileNodesExist)
{
	ngd_process a;
	ASSERT_TRUE(a.start(MODULE_DIR));
	// The type must be absent first, or the load message below would not prove that mknode caused
	// the load.
	EXPECT_FALSE(has(a.ngctl({"types"}).out, "hosttest"));
	run_result r = a.ngctl({"mknode", "hosttest", "n1"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(has(a.log_text(), "loaded module ng_hosttest")) << a.log_text();
	EXPECT_TRUE(has(a.ngctl({"types"}).out, "hosttest"));

	r = a.ngctl({"unload", "hosttest"});
	EXPECT_NE(r.status, 0);
	// ngctl reports errors as text, so the error number is compared through strerror. Node n1
	// still uses the type here, hence EBUSY.
	EXPECT_TRUE(has(r.out, strerror(EBUSY))) << r.out;
	r = a.ngctl({"load", "hosttest"});
	EXPECT_TRUE(has(r.out, strerror(EEXIST))) << r.out;

	// With n1, the type's last node, gone, the same unload that failed above succeeds.
	EXPECT_EQ(a.ngctl({"shutdown", "n1:"}).status, 0);
	r = a.ngctl({"unload", "hosttest"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_FALSE(has(a.ngctl({"types"}).out, "hosttest"));
	EXPECT_EQ(a.ngctl({"load", "hosttest"}).status, 0);

	// A name with a slash is refused as invalid, even where it might lead to a real file; a
	// well-formed name without a module gives ENOENT.
	struct {
		const char *type;
		int error;
	} bad[] = {{"../hosttest", EINVAL}, {"nosuch", ENOENT}, {"host/test", EINVAL}};
	for (auto &b : bad) {
		r = a.ngctl({"load", b.type});
		EXPECT_NE(r.status, 0) << b.type;
		EXPECT_TRUE(has(r.out, strerror(b.error))) << b.type << ": " << r.out;
	}
	r = a.ngctl({"mknode", "nosuch"});
	EXPECT_NE(r.status, 0);
}

TEST(Daemon, GraphCommandsBuildAndShowAGraph)
{
	ngd_process a;
	ASSERT_TRUE(a.start(MODULE_DIR, {"-e", "mknode hosttest left", "-e", "mknode hosttest right"}));
	// The steps share one host and depend on their order. left, right, below and ngctl's own node
	// make the 4 of the list. The arguments 6869 and 0x21 join into the bytes 68 69 21. Removing
	// hook "down" takes "below" with it, and shutting down right then costs left its last hook,
	// l2r.
	struct {
		std::vector<std::string> args;
		int status;
		const char *out;  // part of the output, or ""
	} steps[] = {
	    {{"connect", "left:", "right:", "l2r", "r2l"}, 0, ""},
	    {{"mkpeer", "left:", "hosttest", "down", "up"}, 0, ""},
	    {{"name", "left:down", "below"}, 0, ""},
	    {{"show", "left:"}, 0, "l2r"},
	    {{"show", "below:"}, 0, "up"},
	    {{"list"}, 0, "There are 4 total nodes"},  // with ngctl's own
	    {{"msg", "left:", "0x68737474", "1", "6869", "0x21"}, 0, "cmd 1 (token"},
	    {{"msg", "left:", "0x68737474", "1", "6869", "0x21"}, 0, "0000: 68 69 21"},
	    {{"msg", "left:", "0x68737474", "1", "zz"}, 1, "not a hex byte string"},
	    {{"msg", "left:", "1", "1"}, 1, "Invalid argument"},  // the node refuses the cookie
	    {{"name", "below:", "left"}, 1, "File exists"},
	    {{"connect", "left:", "right:", "l2r", "again"}, 1, ""},
	    {{"rmhook", "left:", "down"}, 0, ""},
	    {{"show", "below:"}, 1, "No such file or directory"},  // it lost its only hook
	    {{"show", "nosuch:"}, 1, "No such file or directory"},
	    {{"mkpeer", "left:"}, 1, "usage: mkpeer"},
	    {{"frobnicate"}, 1, "unknown command"},
	    {{"shutdown", "right:"}, 0, ""},
	    {{"show", "left:"}, 1, ""},  // went with its last hook
	};
	for (auto &s : steps) {
		run_result r = a.ngctl(s.args);
		std::string cmd;
		for (auto &w : s.args)
			cmd += w + " ";
		EXPECT_EQ(r.status, s.status) << cmd << "\n" << r.out;
		EXPECT_TRUE(has(r.out, s.out)) << cmd << "\n" << r.out;
	}
}

TEST(Daemon, NgctlReadsCommandsFromItsInputAndFiles)
{
	ngd_process a;
	ASSERT_TRUE(a.start(MODULE_DIR));
	std::string script = a.dir + "/cmds";
	{
		std::ofstream f(script);
		f << "mknode hosttest \"quoted\"\nlist\n";
	}
	run_result r = a.ngctl({"-f", script});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(has(r.out, "quoted")) << r.out;
	{
		// Opening the file again truncates it. The failing command now stands between two good
		// ones, so the reported line number has to be 2.
		std::ofstream f(script);
		f << "list\nshow nosuch:\nlist\n";
	}
	r = a.ngctl({"-f", script});
	EXPECT_NE(r.status, 0);
	EXPECT_TRUE(has(r.out, "line 2")) << r.out;

	// The library's debug lines name each message it sends.
	r = a.ngctl({"-d", "1", "list"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(has(r.out, "libnetgraph: send to \".\"")) << r.out;
}

TEST(Daemon, TallixNodeAnswersItsVersion)
{
	std::string module = std::string(tallix_module_dir) + "/ng_tallix.so";
	// The tallix module lies in a directory of its own and may not have been built, so its absence
	// skips the test.
	if (!exists(module))
		GTEST_SKIP() << "no " << module << " built";
	ngd_process a;
	ASSERT_TRUE(a.start(tallix_module_dir, {"-e", "mknode tallix acct"})) << a.log_text();
	// The library in this test process finds the host through this variable, so it must be set
	// before NgMkSockNode.
	setenv("NGD_SOCKET", a.sock.c_str(), 1);
	int cs;
	ASSERT_EQ(NgMkSockNode("versions", &cs, nullptr), 0);
	// The whole fixed-length name field is sent, so the bytes after "x_in" are zeroed first.
	hook_arg arg = {};
	strcpy(arg.hook_name, "x_in");
	int token = NgSendMsg(cs, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_VERSION, &arg, HOOK_ARG_NAME_LEN);
	ASSERT_GE(token, 0) << strerror(errno);
	union {
		ng_mesg m;
		char buf[sizeof(ng_mesg) + sizeof(version_info)];
	} rep;
	// The length must match exactly: a message header and one version_info, neither shorter nor
	// longer.
	ASSERT_EQ(NgRecvMsg(cs, &rep.m, sizeof rep, nullptr), static_cast<int>(sizeof rep));
	EXPECT_EQ(rep.m.header.token, static_cast<uint32_t>(token));
	version_info vi;
	memcpy(&vi, rep.m.data, sizeof vi);
	EXPECT_EQ(vi.api_version, TALLIX_API_VERSION);
	// The search stays within the array, so it checks for a terminating zero without relying on
	// one.
	EXPECT_NE(memchr(vi.module_version, '\0', sizeof vi.module_version), nullptr);
	// A refusal of the node comes back as the send's error.
	EXPECT_EQ(NgSendMsg(cs, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_HINFO, &arg, HOOK_ARG_NAME_LEN), -1);
	// The request names hook x_in, but "acct" was made without any hook.
	EXPECT_EQ(errno, ENOENT);
	close(cs);
	EXPECT_EQ(a.stop(), 0) << a.log_text();
}

}  // namespace
