// control_socket.h -- the host's listening socket and who may use it.
//
// The socket is bound under a temporary name beside its path and appears
// at the path only when the host is ready (control_publish), so a client
// that finds the path finds a host that serves it. A socket file left by a
// host that died is replaced; one that a live host listens on is not.
#ifndef TALLIX_NGD_CONTROL_SOCKET_H
#define TALLIX_NGD_CONTROL_SOCKET_H

#include <sys/types.h>

#include <string>
#include <vector>

struct control_socket {
	std::string path;          // where clients connect
	std::string tmp_path;      // where it is bound until published
	int fd = -1;
	gid_t group = 0;           // members may connect too
	bool has_group = false;
	gid_t acct_group = 0;      // members may connect for accounting only
	bool has_acct_group = false;
	dev_t dev = 0;             // the file we made, to remove only ours
	ino_t ino = 0;
};

// Checks the path (stale or live), binds and listens under the temporary
// name with mode 0600, or 0660 and the group (the full-control group, else
// the accounting group; with both, the socket's group is the full-control
// one and members of the accounting group reach it through an access
// list entry). 0, or -1 after writing the
// reason to *why.
int control_listen(control_socket *cs, std::string *why);
// Renames the socket to its path. 0 or -1 with *why.
int control_publish(control_socket *cs, std::string *why);
// Closes the socket and removes its file, if the file is still ours.
void control_close(control_socket *cs);

// The credentials of a connected peer.
struct peer_cred {
	pid_t pid;
	uid_t uid;
	gid_t gid;                  // primary group
	std::vector<gid_t> groups;  // supplementary groups
};
// Reads the peer's credentials; 0 or an errno.
int peer_credentials(int fd, peer_cred *out);
// Who may use the socket, and in which role, is access.h's.

#endif
