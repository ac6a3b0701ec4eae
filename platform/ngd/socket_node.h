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
//
// Who may connect, and how many connections a uid may hold, is access.h's.
#ifndef TALLIX_NGD_SOCKET_NODE_H
#define TALLIX_NGD_SOCKET_NODE_H

#include "../kern/kern.h"
#include "access.h"

// Registers the type with the kernel, and lends the kernel the host's part
// of the generic messages (modules, checks). 0 or an errno.
int socket_type_init(const socket_policy &policy);

// The connections (session.cc). session_start serves a connection on a
// thread of its own; a trusted connection (the host's own start-up
// commands) skips the credentials check.
void session_start(int fd, bool trusted);
// Waits until no connection is left (the start-up commands' one ends on
// its own once its socket is closed).
void sessions_wait_idle();
// Closes every connection, waits for their threads and removes their nodes.
void sessions_stop();

#endif
