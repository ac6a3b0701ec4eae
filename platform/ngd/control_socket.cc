// control_socket.cc -- binding, publishing and guarding the control socket.
#include "control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef SO_PEERGROUPS
// For C library headers that lack the name. On a kernel without the option getsockopt fails and
// peer_credentials_of turns to proc_groups.
#define SO_PEERGROUPS 59
#endif

namespace {

std::string errtext(const std::string &what, int e)
{
	return what + ": " + std::strerror(e);
}

bool fill_addr(const std::string &path, sockaddr_un *sa)
{
	*sa = {};
	sa->sun_family = AF_UNIX;
	// The ending zero must fit too, hence >=: with the 108 bytes Linux gives sun_path, the longest
	// path is 107 characters.
	if (path.size() >= sizeof sa->sun_path)
		return false;
	std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
	return true;
}

// 0 when nothing listens at the path (no file, or a stale socket), 1 when a
// live host answers, -1 with *why for a file we must not touch.
int probe(const std::string &path, std::string *why)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return 0;
		*why = errtext(path, errno);
		return -1;
	}
	if (!S_ISSOCK(st.st_mode)) {
		*why = path + ": exists and is not a socket";
		return -1;
	}
	sockaddr_un sa;
	fill_addr(path, &sa);
	// The type must match the one control_listen uses. Connecting with another type would fail
	// even against a live host, and not with ECONNREFUSED.
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		*why = errtext("socket", errno);
		return -1;
	}
	int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
	// Saved at once, because close may overwrite errno.
	int e = errno;
	close(fd);
	if (r == 0)
		return 1;
	// ECONNREFUSED means the file is there but nobody listens; ENOENT means it went away after the
	// lstat. Either way the path is free to take.
	if (e == ECONNREFUSED || e == ENOENT)
		return 0;
	*why = errtext(path, e);
	return -1;
}

// Supplementary groups from /proc, for kernels without SO_PEERGROUPS.
int proc_groups(pid_t pid, std::vector<gid_t> *out)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	if (!f)
		return ESRCH;
	std::string line;
	while (std::getline(f, line)) {
		// rfind from position 0 is a prefix test. "Groups:" has 7 characters, so substr(7) leaves
		// just the numbers; a process without supplementary groups gives an empty list and still
		// 0.
		if (line.rfind("Groups:", 0) != 0)
			continue;
		std::istringstream in(line.substr(7));
		unsigned long g;
		while (in >> g)
			out->push_back(static_cast<gid_t>(g));
		return 0;
	}
	return ESRCH;
}

// Gives a second group read and write access to the file through a POSIX
// access list: owner and owning group rw, the group rw, others nothing.
int grant_group(const std::string &path, gid_t group)
{
	struct entry {
		uint16_t tag, perm;
		uint32_t id;
	};
	constexpr uint32_t UNDEFINED = 0xffffffffu;
	struct {
		uint32_t version;
		entry e[5];
	} acl = {2, {{0x01, 6, UNDEFINED}, {0x04, 6, UNDEFINED}, {0x08, 6, group}, {0x10, 6, UNDEFINED},
	                {0x20, 0, UNDEFINED}}};
	// The struct is handed to the kernel as raw bytes, 4 for the version and 5 entries of 8, 44 in
	// all. Padding would shift the entries and spoil the list.
	static_assert(sizeof acl == 4 + 5 * 8);
	return setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0 ? 0 : errno;
}

}  // namespace

int control_listen(control_socket *cs, std::string *why)
{
	int live = probe(cs->path, why);
	if (live < 0)
		return -1;
	if (live > 0) {
		*why = cs->path + ": another ngd is listening there";
		return -1;
	}
	// The temporary name lies in the same directory, so the later rename stays within one file
	// system. For path "p.sock" and pid 812 it is "p.sock.ngd812".
	cs->tmp_path = cs->path + ".ngd" + std::to_string(getpid());
	sockaddr_un sa;
	if (!fill_addr(cs->tmp_path, &sa)) {
		*why = cs->path + ": " + std::strerror(ENAMETOOLONG);
		return -1;
	}
	// A file left by an earlier process with the same pid would make bind fail with EADDRINUSE.
	unlink(cs->tmp_path.c_str());
	cs->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (cs->fd < 0) {
		*why = errtext("socket", errno);
		return -1;
	}
	// The file is born with owner-only access, so no one else can slip in
	// before the mode below is set.
	mode_t old = umask(0177);
	// bind creates the file, with mode 0777 less the mask 0177, which is 0600. The mask belongs to
	// the whole process, so it is put back right after.
	int r = bind(cs->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
	int e = errno;
	umask(old);
	if (r != 0) {
		*why = errtext(cs->tmp_path, e);
		close(cs->fd);
		cs->fd = -1;
		return -1;
	}
	bool shared = cs->has_group || cs->has_acct_group;
	gid_t owner_group = cs->has_group ? cs->group : cs->acct_group;
	// The order matters: the group is changed while the mode is still 0600, so the file's first
	// group never gets access, and listen comes last, once the permissions stand. A uid of -1
	// leaves the owner alone.
	if ((shared && (chown(cs->tmp_path.c_str(), static_cast<uid_t>(-1), owner_group) != 0 ||
	                   chmod(cs->tmp_path.c_str(), 0660) != 0)) ||
	    listen(cs->fd, 64) != 0) {
		*why = errtext(cs->tmp_path, errno);
		control_close(cs);
		return -1;
	}
	// When both roles share one group, the socket's own group already covers it and no access list
	// is needed.
	if (cs->has_group && cs->has_acct_group && cs->acct_group != cs->group) {
		if (int ge = grant_group(cs->tmp_path, cs->acct_group); ge != 0) {
			*why = cs->tmp_path + ": cannot give the accounting group access to the socket "
			    "(an access list): " + std::strerror(ge);
			control_close(cs);
			return -1;
		}
	}
	struct stat st;
	// A rename keeps device and inode, so this identity still holds after control_publish and
	// control_close can recognise the file under either name.
	if (lstat(cs->tmp_path.c_str(), &st) == 0) {
		cs->dev = st.st_dev;
		cs->ino = st.st_ino;
	}
	return 0;
}

int control_publish(control_socket *cs, std::string *why)
{
	// rename replaces a stale socket file in one step, so the path is at no moment missing.
	// Clearing tmp_path afterwards tells control_close to look at the final path.
	if (rename(cs->tmp_path.c_str(), cs->path.c_str()) != 0) {
		*why = errtext(cs->path, errno);
		return -1;
	}
	cs->tmp_path.clear();
	return 0;
}

void control_close(control_socket *cs)
{
	if (cs->fd >= 0)
		close(cs->fd);
	cs->fd = -1;
	const std::string &file = cs->tmp_path.empty() ? cs->path : cs->tmp_path;
	struct stat st;
	// An inode of 0 means no file was recorded. The comparison spares a socket that another host
	// has since put at the same path.
	if (cs->ino != 0 && lstat(file.c_str(), &st) == 0 && st.st_dev == cs->dev && st.st_ino == cs->ino)
		unlink(file.c_str());
	cs->ino = 0;
}

namespace {
int peer_credentials_of(int fd, peer_cred *out)
{
	struct ucred uc;
	socklen_t len = sizeof uc;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0)
		return errno;
	out->pid = uc.pid;
	out->uid = uc.uid;
	out->gid = uc.gid;
	out->groups.clear();
	// The groups the peer had when it connected, from the kernel itself.
	std::vector<gid_t> g(64);
	// Starts with room for 64 groups. On ERANGE the kernel puts the needed size in len: 100 groups
	// give 400 bytes, so the next try has room for 101. Any other error leaves the loop for the
	// /proc fallback.
	for (int tries = 0; tries < 4; tries++) {
		len = static_cast<socklen_t>(g.size() * sizeof(gid_t));
		if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, g.data(), &len) == 0) {
			g.resize(len / sizeof(gid_t));
			out->groups = std::move(g);
			return 0;
		}
		if (errno != ERANGE)
			break;
		g.resize(len / sizeof(gid_t) + 1);
	}
	return proc_groups(uc.pid, &out->groups);
}

}  // namespace

// The groups take memory: a shortage is ENOMEM.
int peer_credentials(int fd, peer_cred *out)
{
	try {
		return peer_credentials_of(fd, out);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}
