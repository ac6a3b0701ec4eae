// access_test.cc -- who may do what on ngd: the accounting group (-a) does
// its own work only, the full-control group (-g) everything; a replay goes
// only to a hook its starter (or root) connected; a source's status shows
// file names only to the client that named them; modules load only from
// files and folders that root or ngd's user own and no one else may write;
// one uid cannot take every connection; root's tools keep their names; a
// member never reaches a file through ngd's own descriptors.
// Clients run under throwaway uids (root only); the module checks that need
// no other uid run anywhere.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "netgraph.h"
#include "ng_sources.h"
#include "ng_wire.h"
#include "support/ngd.h"
#include "support/pcap.h"

using namespace support;

namespace {

constexpr const char *FULL_GROUP = "23490";
constexpr const char *ACCT_GROUP = "23491";
constexpr const char *ACCT = "--reuid 23480 --regid 23480 --groups 23491";
constexpr const char *ACCT2 = "--reuid 23482 --regid 23482 --groups 23491";
constexpr const char *FULL = "--reuid 23481 --regid 23481 --groups 23490";
constexpr uint32_t TALLIX_COOKIE = 979555896;
constexpr uint32_t TALLIX_VERSION = 12;

bool has(const std::string &text, const std::string &what)
{
	return text.find(what) != std::string::npos;
}

std::vector<uint8_t> capture(int frames)
{
	std::vector<pcap_frame> v;
	for (int i = 0; i < frames; i++)
		v.push_back({1700000000u, static_cast<uint32_t>(i), ether_ipv4(ipv4_udp(static_cast<uint32_t>(i), 20))});
	return pcap_bytes(1, v);
}

// Runs `fn` in a child under uid/gid with one supplementary group; the
// child's exit status.
int as_uid(uid_t uid, gid_t group, const std::function<int()> &fn)
{
	pid_t pid = fork();
	if (pid == 0) {
		gid_t groups[] = {group};
		if (setgroups(1, groups) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
			_exit(120);
		_exit(fn());
	}
	int st = wait_for(pid);
	return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An ngd with both groups and a small graph of root's: pcap node "rp"
// whose hook feeds the tallix node "acct" (hook t_in); "rp2" feeds t_out;
// "rp6" feeds the tallix6 node "acct6" (hook t_in).
class Access : public ::testing::Test {
protected:
	ngd_process ngd;
	std::string ngctl, tallixctl, file;

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root, to run clients under throwaway uids with setpriv";
		ASSERT_TRUE(ngd.start(tallix_module_dir, {"-g", FULL_GROUP, "-a", ACCT_GROUP, "-e", "mknode pcap rp", "-e",
		    "mkpeer rp: tallix out t_in", "-e", "name rp:out acct", "-e", "mknode pcap rp2", "-e",
		    "connect rp2: acct: out t_out", "-e", "mknode pcap rp6", "-e", "mkpeer rp6: tallix6 out t_in", "-e",
		    "name rp6:out acct6"}))
		    << ngd.log_text();
		ASSERT_EQ(chmod(ngd.dir.c_str(), 0755), 0);
		// The build tree may lie where other users cannot reach: run copies.
		ngctl = ngd.dir + "/ngctl";
		tallixctl = ngd.dir + "/tallixctl";
		run_result r = sh("cp '" NGCTL_PATH "' '" + ngctl + "' && cp '" TALLIXCTL_PATH "' '" +
		    tallixctl + "' && chmod 0755 '" + ngctl + "' '" + tallixctl + "'");
		ASSERT_EQ(r.status, 0) << r.out;
		file = ngd.dir + "/root600.pcap";
		ASSERT_TRUE(write_file(file, capture(5)));
		ASSERT_EQ(chmod(file.c_str(), 0600), 0);
	}

	void TearDown() override
	{
		if (ngd.pid > 0) {
			EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
		}
	}

	run_result as(const char *ids, const std::string &tool, const std::string &args)
	{
		return sh("cd / && NGD_SOCKET=" + ngd.sock + " /usr/bin/setpriv " + ids + " " + tool + " " + args);
	}

	// Packets the hook of a tallix node has counted, as root sees them.
	long packets(const std::string &node_hook)
	{
		run_result r = sh("NGD_SOCKET=" + ngd.sock + " " TALLIXCTL_PATH " -i " + node_hook + " stat h");
		size_t at = r.out.find("total number of packets:\t");
		return at == std::string::npos ? -1 : std::atol(r.out.c_str() + at + 25);
	}
};

// Each row is one thing a client asks, and whether its role lets it: the
// accounting group does what tallixctl and the read-only listings need and
// nothing else; the full-control group does anything.
TEST_F(Access, EachRoleDoesWhatItMayAndNothingElse)
{
	std::string pcap = std::to_string(NGM_PCAP_COOKIE), tallix = std::to_string(TALLIX_COOKIE);
	auto graph = [&] { return ngd.ngctl("show rp:").out + ngd.ngctl("show acct:").out + ngd.ngctl("show rp2:").out; };
	std::string graph_before = graph();
	ASSERT_TRUE(has(graph_before, "t_in")) << graph_before;
	bool ngctl_tool = true, tallixctl_tool = false;
	struct {
		const char *ids;
		bool use_ngctl;
		std::string args;
		bool allowed;
	} cases[] = {
	    {ACCT, ngctl_tool, "list", true},
	    {ACCT, ngctl_tool, "show acct:", true},
	    {ACCT, ngctl_tool, "types", true},
	    {ACCT, ngctl_tool, "replaystat rp:", true},
	    // Billing holds an interface's capture for a checkpoint's moment;
	    // a longer hold would stop the accounting.
	    {ACCT, ngctl_tool, "hold -t 2 lo", true},
	    {ACCT, ngctl_tool, "release lo", true},
	    {ACCT, ngctl_tool, "hold -t 60 lo", false},
	    {ACCT, ngctl_tool, "msg acct: " + tallix + " " + std::to_string(TALLIX_VERSION), true},
	    {ACCT, tallixctl_tool, "acct:t stat v", true},
	    {ACCT, tallixctl_tool, "-i acct:t checkpoint", true},
	    {ACCT, tallixctl_tool, "-i acct:t show", true},
	    {ACCT, tallixctl_tool, "-i acct:t clear", true},
	    // The accounting role bills; the settings, which change what is
	    // counted, are root's and the full-control group's.
	    {ACCT, tallixctl_tool, "-i acct:t threshold 5", false},
	    {ACCT, tallixctl_tool, "-i acct:t verbose 1", false},
	    {ACCT, tallixctl_tool, "-i acct:t saveuid 1", false},
	    {ACCT, tallixctl_tool, "-i acct:t savetime 1", false},
	    {ACCT, tallixctl_tool, "-i acct:t dlt RAW", false},
	    {ACCT, tallixctl_tool, "-i acct:t debug 3", false},
	    {FULL, tallixctl_tool, "-i acct:t threshold 1000", true},
	    // The same for a tallix6 node, whose version tallixctl asks with
	    // tallix's cookie first.
	    {ACCT, tallixctl_tool, "acct6:t stat v", true},
	    {ACCT, tallixctl_tool, "-i acct6:t stat h", true},
	    {ACCT, tallixctl_tool, "-i acct6:t checkpoint", true},
	    {ACCT, tallixctl_tool, "-i acct6:t show", true},
	    {ACCT, tallixctl_tool, "-i acct6:t clear", true},
	    {ACCT, tallixctl_tool, "-i acct6:t threshold 5", false},
	    {ACCT, tallixctl_tool, "-i acct6:t verbose 1", false},
	    {ACCT, ngctl_tool, "shutdown acct:", false},
	    {ACCT, ngctl_tool, "shutdown rp:", false},
	    {ACCT, ngctl_tool, "name acct: mine", false},
	    {ACCT, ngctl_tool, "rmhook rp: out", false},
	    {ACCT, ngctl_tool, "mkpeer acct: tallix t_out x", false},
	    {ACCT, ngctl_tool, "connect acct: rp2: t_x y", false},
	    {ACCT, ngctl_tool, "mknode tallix mine", false},
	    {ACCT, ngctl_tool, "load nosuch", false},
	    {ACCT, ngctl_tool, "unload tallix", false},
	    {ACCT, ngctl_tool, "replay rp: " + file, false},
	    {ACCT, ngctl_tool, "replaystop rp:", false},
	    {ACCT, ngctl_tool, "msg rp: " + pcap + " " + std::to_string(NGM_PCAP_START), false},
	    // The accounting node's cookie is good for tallix nodes only, and a
	    // source's status only on a source.
	    {ACCT, ngctl_tool, "msg rp: " + tallix + " " + std::to_string(TALLIX_VERSION), false},
	    {ACCT, ngctl_tool, "msg acct: " + pcap + " " + std::to_string(NGM_PCAP_GET_STATUS), false},
	    {ACCT, ngctl_tool, "msg acct: 1591310009 1", false},
	    // Full control: root for the graph.
	    {FULL, ngctl_tool, "mknode tallix fullmade", true},
	    {FULL, ngctl_tool, "name fullmade: renamed", true},
	    {FULL, ngctl_tool, "shutdown renamed:", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.ids) + ": " + c.args);
		run_result r = as(c.ids, c.use_ngctl ? ngctl : tallixctl, c.args);
		if (c.allowed) {
			EXPECT_EQ(r.status, 0) << r.out;
		} else {
			// tallixctl warns and goes on to its next command, with exit 0.
			if (c.use_ngctl) {
				EXPECT_NE(r.status, 0) << r.out;
			}
			EXPECT_TRUE(has(r.out, "Operation not permitted")) << r.out;
		}
	}
	// None of the refused settings took: the threshold is the one the
	// full-control member set, and the hook is neither verbose nor saves uids.
	run_result st = sh("NGD_SOCKET=" + ngd.sock + " " TALLIXCTL_PATH " -i acct:t stat h");
	EXPECT_TRUE(has(st.out, "hash records threshold:\t\t1000\n")) << st.out;
	EXPECT_FALSE(has(st.out, "verbose mode")) << st.out;
	EXPECT_FALSE(has(st.out, "save uids")) << st.out;
	EXPECT_TRUE(has(st.out, "data-link type:\t\t\t1 (")) << st.out;
	std::string log = ngd.log_text();
	EXPECT_TRUE(has(log, "refused uid 23480 pid")) << log;
	EXPECT_TRUE(has(log, "(accounting role): shutdown at \"acct:\": not permitted")) << log;
	EXPECT_TRUE(has(log, "replay control (cmd 3) to a node of type pcap")) << log;
	EXPECT_TRUE(has(log, "(accounting role): accounting setting (threshold) to a node of type tallix at "
	                     "\"acct:\": not permitted")) << log;
	// Root's graph is as it was, and its replays reach its node.
	EXPECT_EQ(graph(), graph_before);
	run_result r = ngd.ngctl("replay -w rp: " + file);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(packets("acct:t"), 5);
}

// A full-control member that rewires root's pcap node to a node of its own
// gets none of the frames of root's replay: the start is refused until the
// hook is connected again by root; a member's replay into the hook it
// connected itself goes ahead.
TEST_F(Access, ReplayNeverGoesToAHookALesserClientConnected)
{
	ASSERT_EQ(as(FULL, ngctl, "rmhook rp: out").status, 0);
	run_result r = as(FULL, ngctl, "mkpeer rp: tallix out m_in");
	ASSERT_EQ(r.status, 0) << r.out;
	ASSERT_EQ(as(FULL, ngctl, "name rp:out mine").status, 0);

	r = ngd.ngctl("replay -w rp: " + file);
	EXPECT_NE(r.status, 0) << r.out;
	EXPECT_TRUE(has(r.out, "connected by another client")) << r.out;
	EXPECT_TRUE(has(ngd.ngctl("replaystat rp:").out,
	    "hook \"out\" was connected by another client (uid 23481)"))
	    << ngd.ngctl("replaystat rp:").out;
	EXPECT_EQ(packets("mine:m"), 0);

	// The member's own readable file, into the hook it connected.
	std::string own = ngd.dir + "/own.pcap";
	ASSERT_TRUE(write_file(own, capture(3)));
	ASSERT_EQ(sh("chown 23481:23481 " + own + " && chmod 0600 " + own).status, 0);
	r = as(FULL, ngctl, "replay -w rp: " + own);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(packets("mine:m"), 3);

	// Root takes the hook back; its replay reaches its own node.
	ASSERT_EQ(ngd.ngctl("rmhook rp: out").status, 0);
	ASSERT_EQ(ngd.ngctl("connect rp: acct: out t_in").status, 0);
	r = ngd.ngctl("replay -w rp: " + file);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(packets("acct:t"), 5);
}

// A member replays only files it could open itself: not root's file in a
// folder only root may enter through ngd's own descriptor of it, by any of
// the links to open files that /proc and /dev give; its own file by a
// plain path still replays.
TEST_F(Access, NoClientReplaysAFileThroughNgdsOwnDescriptors)
{
	std::string folder = ngd.dir + "/rootonly";
	ASSERT_EQ(sh("mkdir -m 0700 " + folder).status, 0);
	std::string secret = folder + "/secret.pcap";
	ASSERT_TRUE(write_file(secret, capture(7)));
	run_result r = ngd.ngctl("replay -w rp: " + secret);
	ASSERT_EQ(r.status, 0) << r.out;
	ASSERT_EQ(packets("acct:t"), 7);

	// ngd's descriptor of root's file, held for the replays to come.
	int fd = -1;
	std::string fds = "/proc/" + std::to_string(ngd.pid) + "/fd";
	for (int n = 0; n < 4096 && fd < 0; n++) {
		char target[4096];
		ssize_t len = readlink((fds + "/" + std::to_string(n)).c_str(), target, sizeof target - 1);
		if (len > 0 && std::string(target, size_t(len)) == secret)
			fd = n;
	}
	ASSERT_GE(fd, 0) << "ngd holds no descriptor of " << secret;
	std::string n = std::to_string(fd), pid = std::to_string(ngd.pid);

	ASSERT_EQ(as(FULL, ngctl, "rmhook rp2: out").status, 0);
	r = as(FULL, ngctl, "mkpeer rp2: tallix out m_in");
	ASSERT_EQ(r.status, 0) << r.out;
	ASSERT_EQ(as(FULL, ngctl, "name rp2:out mine").status, 0);
	// The path goes to ngd as it stands, as any client may send it.
	auto set_file = [&](const std::string &path) {
		return as_uid(23481, 23490, [&] {
			setenv("NGD_SOCKET", ngd.sock.c_str(), 1);
			int cs;
			if (NgMkSockNode(nullptr, &cs, nullptr) != 0)
				return 100;
			return NgSendMsg(cs, "rp2:", NGM_PCAP_COOKIE, NGM_PCAP_SET_FILE, path.c_str(), path.size() + 1) < 0
			    ? errno : 0;
		});
	};
	for (const std::string &path : {"/proc/self/fd/" + n, "/dev/fd/" + n, "/proc/" + pid + "/fd/" + n,
	         "/proc/thread-self/fd/" + n, "/proc/self/root/proc/self/fd/" + n, secret}) {
		SCOPED_TRACE(path);
		int error = set_file(path);
		EXPECT_NE(error, 0);
		EXPECT_NE(error, 100);
		r = as(FULL, ngctl, "msg rp2: " + std::to_string(NGM_PCAP_COOKIE) + " " + std::to_string(NGM_PCAP_START));
		EXPECT_EQ(packets("mine:m"), 0);
	}
	std::string own = ngd.dir + "/own.pcap";
	ASSERT_TRUE(write_file(own, capture(3)));
	ASSERT_EQ(sh("chown 23481:23481 " + own + " && chmod 0600 " + own).status, 0);
	r = as(FULL, ngctl, "replay -w rp2: " + own);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(packets("mine:m"), 3);
}

// A refused file's name stays with the client that named it (and root);
// others read the error alone.
TEST_F(Access, StatusShowsFileNamesOnlyToTheirClient)
{
	run_result r = as(FULL, ngctl, "replay rp: /proc/1/environ");
	ASSERT_NE(r.status, 0);
	EXPECT_TRUE(has(r.out, "Permission denied")) << r.out;
	struct {
		const char *who;  // setpriv's options, or null for root
		bool sees;
	} viewers[] = {{nullptr, true}, {FULL, true}, {ACCT, false}, {ACCT2, false}};
	for (const auto &v : viewers) {
		SCOPED_TRACE(v.who ? v.who : "root");
		r = v.who ? as(v.who, ngctl, "replaystat rp:") : ngd.ngctl("replaystat rp:");
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(has(r.out, "/proc/1/environ"), v.sees) << r.out;
		EXPECT_TRUE(has(r.out, "Permission denied")) << r.out;
	}
	// The file root replays is root's to see.
	ASSERT_EQ(ngd.ngctl("replay -w rp: " + file).status, 0);
	EXPECT_TRUE(has(ngd.ngctl("replaystat rp:").out, file));
	r = as(ACCT, ngctl, "replaystat rp:");
	EXPECT_TRUE(has(r.out, "done")) << r.out;
	EXPECT_FALSE(has(r.out, file)) << r.out;
}

// One uid gets CONNECTIONS_PER_UID (32) connections and a clear refusal
// beyond; root's tools go on working while they are held.
TEST_F(Access, OneUidCannotTakeEveryConnection)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	setenv("NGD_SOCKET", ngd.sock.c_str(), 1);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		gid_t groups[] = {23490};
		if (setgroups(1, groups) != 0 || setresgid(23481, 23481, 23481) != 0 ||
		    setresuid(23481, 23481, 23481) != 0)
			_exit(120);
		int ok = 0, users = 0, other = 0;
		std::vector<int> held;
		for (int i = 0; i < 40; i++) {
			int cs;
			if (NgMkSockNode(nullptr, &cs, nullptr) == 0) {
				ok++;
				held.push_back(cs);
			} else if (errno == EUSERS) {
				users++;
			} else {
				other++;
			}
		}
		char line[64];
		int n = snprintf(line, sizeof line, "%d %d %d\n", ok, users, other);
		if (write(fds[1], line, static_cast<size_t>(n)) != n)
			_exit(121);
		sleep(30);  // killed by the test once it has looked
		_exit(0);
	}
	close(fds[1]);
	char buf[64] = {};
	ssize_t n = read(fds[0], buf, sizeof buf - 1);
	close(fds[0]);
	ASSERT_GT(n, 0);
	int ok = -1, users = -1, other = -1;
	sscanf(buf, "%d %d %d", &ok, &users, &other);
	EXPECT_EQ(ok, 32);
	EXPECT_EQ(users, 8);
	EXPECT_EQ(other, 0);
	run_result r = ngd.ngctl("list");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(packets("acct:t"), 0);  // tallixctl as root, too
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	EXPECT_TRUE(has(ngd.ngctl("list").out, "acct"));
	EXPECT_TRUE(has(ngd.log_text(), "refused a connection from uid 23481 pid")) << ngd.log_text();
	EXPECT_TRUE(has(ngd.log_text(), "that uid has 32 connections already")) << ngd.log_text();
	// The slots come back when the connections go.
	EXPECT_EQ(as(FULL, ngctl, "list").status, 0);
}

// A name a lesser client took is given to a root client's socket node
// that asks for it; names root set stay root's.
TEST_F(Access, RootsToolsAreNeverLockedOutOfTheirNames)
{
	run_result r = as(FULL, ngctl, "mknode pcap tallix4242");
	ASSERT_EQ(r.status, 0) << r.out;
	setenv("NGD_SOCKET", ngd.sock.c_str(), 1);
	int cs;
	ASSERT_EQ(NgMkSockNode("tallix4242", &cs, nullptr), 0) << strerror(errno);
	r = ngd.ngctl("show tallix4242:");
	EXPECT_TRUE(has(r.out, "socket")) << r.out;
	EXPECT_TRUE(has(ngd.log_text(), "name \"tallix4242\" taken from node")) << ngd.log_text();
	EXPECT_TRUE(has(ngd.ngctl("list").out, "pcap")) << "the squatter's node goes on, unnamed";
	close(cs);

	// An accounting member's socket node, held open under a future name of
	// root's tools, gives the name up the same way.
	int ready[2], hold[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(hold), 0);
	pid_t squatter = fork();
	if (squatter == 0) {
		close(ready[0]);
		close(hold[1]);
		gid_t groups[] = {23491};
		if (setgroups(1, groups) != 0 || setresgid(23480, 23480, 23480) != 0 ||
		    setresuid(23480, 23480, 23480) != 0)
			_exit(120);
		int fd;
		char ok = NgMkSockNode("ngctl4343", &fd, nullptr) == 0 ? 'y' : 'n';
		if (write(ready[1], &ok, 1) != 1)
			_exit(121);
		char c;
		ssize_t n = read(hold[0], &c, 1);  // until the test closes it
		_exit(n < 0 ? 122 : 0);
	}
	close(ready[1]);
	close(hold[0]);
	char ok = 0;
	ASSERT_EQ(read(ready[0], &ok, 1), 1);
	EXPECT_EQ(ok, 'y');
	ASSERT_EQ(NgMkSockNode("ngctl4343", &cs, nullptr), 0) << strerror(errno);
	EXPECT_TRUE(has(ngd.log_text(), "name \"ngctl4343\" taken from node")) << ngd.log_text();
	close(cs);
	close(hold[1]);
	close(ready[0]);
	wait_for(squatter);

	// The other way round: a member's hello cannot take root's names.
	int status = as_uid(23481, 23490, [] {
		int fd;
		return NgMkSockNode("acct", &fd, nullptr) == -1 && errno == EEXIST ? 0 : 1;
	});
	EXPECT_EQ(status, 0);
	EXPECT_TRUE(has(ngd.ngctl("show acct:").out, "tallix"));
}

// Sends a hello on a new connection to the socket; the welcome's status
// (or -1), and the welcome itself in *w.
int hello(const std::string &sock, uint32_t role, uint32_t node_id, uint64_t key, ngw_welcome *w, int *keep = nullptr)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
	if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		close(fd);
		return -1;
	}
	uint8_t out[sizeof(ngw_hdr) + sizeof(ngw_hello)] = {};
	ngw_hdr h = {};
	h.kind = NGW_HELLO;
	ngw_hello hl = {};
	hl.magic = NGW_MAGIC;
	hl.role = role;
	hl.node_id = node_id;
	hl.data_key = key;
	memcpy(out, &h, sizeof h);
	memcpy(out + sizeof h, &hl, sizeof hl);
	uint8_t in[sizeof(ngw_hdr) + sizeof(ngw_welcome)] = {};
	int status = -1;
	pollfd pfd = {fd, POLLIN, 0};
	if (send(fd, out, sizeof out, 0) == static_cast<ssize_t>(sizeof out) && poll(&pfd, 1, 5000) == 1 &&
	    recv(fd, in, sizeof in, 0) >= static_cast<ssize_t>(sizeof h)) {
		memcpy(&h, in, sizeof h);
		memcpy(w, in + sizeof h, sizeof *w);
		status = static_cast<int>(h.status);
	}
	if (keep != nullptr)
		*keep = fd;
	else
		close(fd);
	return status;
}

// A data socket joins only a socket node of its own uid: a member that
// learnt the key of root's socket node is refused; a member's own client
// joins its own node.
TEST_F(Access, DataSocketsJoinOnlyTheirOwnClientsNode)
{
	ngw_welcome root_node{};
	int root_fd = -1;
	ASSERT_EQ(hello(ngd.sock, NGW_ROLE_CONTROL, 0, 0, &root_node, &root_fd), 0);
	for (auto [uid, group] : {std::pair{23480, 23491}, std::pair{23481, 23490}}) {
		SCOPED_TRACE(uid);
		int st = as_uid(static_cast<uid_t>(uid), static_cast<gid_t>(group), [&] {
			ngw_welcome w{};
			if (hello(ngd.sock, NGW_ROLE_DATA, root_node.node_id, root_node.data_key, &w) != EPERM)
				return 1;
			ngw_welcome mine{};
			int fd;
			if (hello(ngd.sock, NGW_ROLE_CONTROL, 0, 0, &mine, &fd) != 0)
				return 2;
			return hello(ngd.sock, NGW_ROLE_DATA, mine.node_id, mine.data_key, &w) == 0 ? 0 : 3;
		});
		EXPECT_EQ(st, 0);
	}
	EXPECT_TRUE(has(ngd.log_text(), "a data socket on socket node [" )) << ngd.log_text();
	// Root's own data socket still joins.
	ngw_welcome w{};
	EXPECT_EQ(hello(ngd.sock, NGW_ROLE_DATA, root_node.node_id, root_node.data_key, &w), 0);
	close(root_fd);
}

// ---- modules ---------------------------------------------------------------

// A folder of the test's own with a copy of the test module in it, and an
// ngd that loads from it.
struct module_folder {
	std::string root, dir, file;
	module_folder()
	{
		char tmpl[] = "/tmp/tallix-modtrust-XXXXXX";
		root = mkdtemp(tmpl);
		chmod(root.c_str(), 0755);
		dir = root + "/modules";
		file = dir + "/ng_hosttest.so";
		mkdir(dir.c_str(), 0755);
		sh("cp '" MODULE_DIR "/ng_hosttest.so' '" + file + "' && chmod 0644 '" + file + "'");
	}
	~module_folder() { sh("rm -rf '" + root + "'"); }
};

// Each case spoils the trust in one way; ngd refuses the module, names the
// path, and never maps the file; with all put right it loads.
TEST(ModuleTrust, OnlyFilesThatRootOrNgdOwnAndNoOneElseMayWrite)
{
	bool root = geteuid() == 0;
	struct {
		const char *name;
		std::string setup;  // shell, in the folder; $F is the module file
		std::string says;   // in the console line
		bool needs_root;
	} cases[] = {
	    {"group-writable folder", "chmod 0775 .", "/modules is writable by its group (mode 0775)", false},
	    {"world-writable file", "chmod 0646 $F", "the file is writable by its group and others", false},
	    {"group-writable file", "chmod 0664 $F", "the file is writable by its group (mode 0664)", false},
	    {"file of another uid", "chown 23485 $F", "the file is owned by uid 23485", true},
	    {"folder of another uid", "chown 23485 .", "/modules is owned by uid 23485", true},
	    {"link into another uid's folder", "mkdir ../evil && mv $F ../evil/ && chown 23485 ../evil && "
	        "ln -s ../evil/ng_hosttest.so $F", "/evil is owned by uid 23485", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.needs_root && !root)
			continue;  // said below
		module_folder m;
		ASSERT_EQ(sh("cd '" + m.dir + "' && F=ng_hosttest.so && " + c.setup).status, 0);
		ngd_process ngd;
		ASSERT_TRUE(ngd.start(m.dir)) << ngd.log_text();
		run_result r = ngd.ngctl({"mknode", "hosttest", "x"});
		EXPECT_NE(r.status, 0);
		EXPECT_TRUE(has(r.out, "Operation not permitted")) << r.out;
		std::string log = ngd.log_text();
		EXPECT_TRUE(has(log, "refusing module " + m.root)) << log;
		EXPECT_TRUE(has(log, c.says)) << log;
		EXPECT_FALSE(has(log, "loaded module")) << log;
		// Put right, it loads.
		sh("cd '" + m.dir + "' && rm -f ng_hosttest.so && cp '" MODULE_DIR
		   "/ng_hosttest.so' . && chown 0 . ng_hosttest.so; chmod 0755 . && chmod 0644 ng_hosttest.so");
		if (!root)
			sh("cd '" + m.dir + "' && chmod 0755 . && chmod 0644 ng_hosttest.so");
		r = ngd.ngctl({"mknode", "hosttest", "x"});
		EXPECT_EQ(r.status, 0) << r.out << ngd.log_text();
	}
	if (!root)
		GTEST_SKIP() << "the cases of files and folders of another uid need root";
}

}  // namespace
