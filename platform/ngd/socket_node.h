// socket_node.h -- the "socket" node type: one node per client connection.
//
// Each connection to the control socket becomes a socket node, named as
// the client asks, and lives as long as the connection. The client's
// messages leave from that node; the addressed node's handler runs alone
// on its node, and its result goes back to the client before any reply the
// handler queued. Replies and messages for the node reach the client with
// the sender's path. A second connection may join a node as its data
// socket: packets the client sends go out of the node's hooks, and packets
// that arrive on them come back to it.
#ifndef TALLIX_NGD_SOCKET_NODE_H
#define TALLIX_NGD_SOCKET_NODE_H

#include <sys/types.h>

#include "../kern/kern.h"
#include "control_socket.h"

struct socket_policy {
	uid_t own_uid = 0;        // this host's user, always let in
	bool has_group = false;   // members of `group` are let in too
	gid_t group = 0;
	bool has_acct_group = false;  // members of `acct_group`, for accounting only
	gid_t acct_group = 0;
	bool debug = false;       // log connections and messages
};

// Client connections: at most this many at once, of which the last
// CONNECTIONS_RESERVED only for root and the host's own user; any other
// uid has at most CONNECTIONS_PER_UID. A refused client learns why
// (EUSERS) and the refusal is logged.
constexpr int CONNECTIONS_PER_UID = 32;
constexpr int CONNECTIONS_RESERVED = 64;

// Registers the type with the kernel. 0 or an errno.
int socket_type_init(const socket_policy &policy);
// Serves a connection on a thread of its own. A trusted connection (the
// host's own start-up commands) skips the credentials check.
void session_start(int fd, bool trusted);
// The credentials of the client behind the socket node with this ID, as
// they were when it connected: 0, or ENOENT when the node is no client's
// socket (another node, one gone, or the host's own start-up commands).
// out may be null.
int socket_node_client_cred(ng_ID_t id, peer_cred *out);
// Records who set the name of a node: a lesser client (not root, not the
// host's user), or null for the host's own rights. A client with the host's
// own rights whose socket node asks for a name that a lesser client set
// takes it over.
void socket_node_note_name(ng_ID_t id, const peer_cred *namer);
// Waits until no connection is left (the start-up commands' one ends on
// its own once its socket is closed).
void sessions_wait_idle();
// Closes every connection, waits for their threads and removes their nodes.
void sessions_stop();

#endif
