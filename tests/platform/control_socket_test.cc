// control_socket_test.cc -- the host's listening socket: when its file
// appears, what it replaces and what it leaves alone, and who may connect.
#include "access.h"
#include "control_socket.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using support::temp_dir;

// Returns 0 on success, otherwise the errno that connect left. The value is saved before close,
// which may overwrite it. ECONNREFUSED then means the socket file exists but nobody listens on it,
// while ENOENT would mean there is no file.
int connect_to(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
	int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
	int e = errno;
	close(fd);
	return r == 0 ? 0 : e;
}

// bind creates the socket file and closing the descriptor does not remove it, so what stays behind
// is a file that refuses connections. A failed ASSERT here returns from this helper only; the
// calling test runs on.
void make_stale(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
	close(fd);
}

TEST(ControlSocket, AppearsOnlyWhenPublishedAndReplacesAStaleFile)
{
	temp_dir d;
	control_socket cs;
	cs.path = d.path + "/ngd.sock";
	make_stale(cs.path);
	std::string why;
	ASSERT_EQ(control_listen(&cs, &why), 0) << why;
	EXPECT_EQ(connect_to(cs.path), ECONNREFUSED);  // still the stale one
	struct stat st;
	// Between listen and publish the new socket exists under tmp_path, already limited to its
	// owner, while cs.path still leads to the stale file.
	ASSERT_EQ(stat(cs.tmp_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	ASSERT_EQ(control_publish(&cs, &why), 0) << why;
	// Nothing here calls accept: the kernel completes the connection into the listen backlog, so a
	// 0 shows only that a listening socket is behind the path.
	EXPECT_EQ(connect_to(cs.path), 0);

	// A second host on the same path gives up; the first stays reachable.
	control_socket other;
	other.path = cs.path;
	EXPECT_EQ(control_listen(&other, &why), -1);
	EXPECT_NE(why.find("another ngd is listening"), std::string::npos) << why;
	EXPECT_EQ(connect_to(cs.path), 0);

	control_close(&cs);
	EXPECT_NE(access(cs.path.c_str(), F_OK), 0);
}

TEST(ControlSocket, LeavesAloneWhatIsNotItsOwn)
{
	temp_dir d;
	std::string why;
	struct {
		const char *what;
		std::string path;
		const char *reason;
	} cases[] = {
	    {"a regular file", d.path + "/file", "not a socket"},
	    {"a path in no folder", d.path + "/none/ngd.sock", "No such file or directory"},
	    {"a path too long for a socket", d.path + "/" + std::string(120, 'x'), "File name too long"},
	};
	std::ofstream(cases[0].path) << "data\n";
	// The string why is shared by the cases, but each expects a different reason, so text left
	// from the case before cannot satisfy the check.
	for (auto &c : cases) {
		control_socket cs;
		cs.path = c.path;
		EXPECT_EQ(control_listen(&cs, &why), -1) << c.what;
		EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
	}
	// Reading the content back shows that the refused listen neither replaced nor truncated the
	// file.
	std::ifstream f(cases[0].path);
	std::string line;
	std::getline(f, line);
	EXPECT_EQ(line, "data");

	// A socket file that another host put in place of ours stays.
	control_socket cs;
	cs.path = d.path + "/ngd.sock";
	ASSERT_EQ(control_listen(&cs, &why), 0) << why;
	ASSERT_EQ(control_publish(&cs, &why), 0) << why;
	ASSERT_EQ(unlink(cs.path.c_str()), 0);
	// The path is the same but the file is a new one, so control_close has to tell them apart by
	// more than the name.
	make_stale(cs.path);
	control_close(&cs);
	EXPECT_EQ(access(cs.path.c_str(), F_OK), 0);
}

// The group counts only when has_group is set: uid 2000 with gid 50 is refused without it and
// allowed with it.
TEST(ControlSocket, RootOwnerAndGroupMembersMayConnect)
{
	const uid_t own = 1000;
	const gid_t group = 50;
	struct {
		peer_cred peer;
		bool has_group;
		bool allowed;
	} cases[] = {
	    {{1, 0, 0, {}}, false, true},           // root
	    {{1, own, 7, {}}, false, true},         // our own user
	    {{1, 2000, 7, {}}, false, false},
	    {{1, 2000, group, {}}, false, false},   // no group given
	    {{1, 2000, group, {}}, true, true},     // primary group
	    {{1, 2000, 7, {3, group}}, true, true}, // supplementary group
	    {{1, 2000, 7, {3, 4}}, true, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(peer_allowed(c.peer, own, c.has_group, group), c.allowed)
		    << "uid " << c.peer.uid << " gid " << c.peer.gid;
}

TEST(ControlSocket, RolesOfRootOwnerAndTheTwoGroups)
{
	const uid_t own = 1000;
	access_groups groups;
	groups.has_full = true;
	groups.full = 50;
	groups.has_accounting = true;
	groups.accounting = 60;
	struct {
		peer_cred peer;
		client_role role;
	} cases[] = {
	    {{1, 0, 60, {}}, client_role::full},          // root, whatever its groups
	    {{1, own, 60, {}}, client_role::full},        // our own user
	    {{1, 2000, 50, {}}, client_role::full},       // full-control group, primary
	    {{1, 2000, 7, {50, 60}}, client_role::full},  // both: the larger role
	    {{1, 2000, 60, {}}, client_role::accounting}, // accounting group, primary
	    {{1, 2000, 7, {3, 60}}, client_role::accounting},
	    {{1, 2000, 7, {3, 4}}, client_role::none},
	};
	for (auto &c : cases)
		EXPECT_EQ(peer_role(c.peer, own, groups), c.role) << "uid " << c.peer.uid << " gid " << c.peer.gid;
	// Only the flag changes and groups.accounting stays 60, so a peer with gid 60 drops from
	// accounting to none: a stored gid means nothing without its flag.
	groups.has_accounting = false;
	EXPECT_EQ(peer_role({1, 2000, 60, {}}, own, groups), client_role::none);
}

}  // namespace
