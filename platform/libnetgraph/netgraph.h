// netgraph.h -- the Netgraph socket library: talking to the nodes of ngd.
//
// A client makes its own socket node with NgMkSockNode, which connects to
// the host's control socket (NGD_SOCKET, else /run/ngd.sock), then sends
// control messages to nodes by path ("name:", "[id]:", "name:hook") and
// receives their replies. Failures return -1 with errno set.
#ifndef TALLIX_LIBNETGRAPH_NETGRAPH_H
#define TALLIX_LIBNETGRAPH_NETGRAPH_H

#include <stddef.h>

#include "ng_message.h"

#define NGD_SOCKET_DEFAULT "/run/ngd.sock"

// Makes a socket node named `name` (or unnamed when name is NULL or "");
// *csp receives its control socket; a data socket is made only when dsp
// is not NULL. 0 on success.
int NgMkSockNode(const char *name, int *csp, int *dsp);

// Sends one control message; returns the token of the request (which the
// node's reply carries), or -1 with errno: the target's refusal (its error
// number), ENOENT for an unknown path, or the failure of the connection.
int NgSendMsg(int cs, const char *path, int cookie, int cmd, const void *args,
    size_t arglen);

// Receives one whole message (header and payload, cut to replen) and the
// sender's path (NG_PATHSIZ bytes, may be NULL); returns its length.
int NgRecvMsg(int cs, struct ng_mesg *rep, size_t replen, char *path);

// Sets the library's debug level (lines on standard error); returns the
// previous one.
int NgSetDebug(int level);

#endif
