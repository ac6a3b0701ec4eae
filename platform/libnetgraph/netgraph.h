// netgraph.h -- the Netgraph socket library: talking to the nodes of ngd.
//
// A client makes its own socket node with NgMkSockNode, which connects to
// the host's control socket (NGD_SOCKET, else /run/ngd.sock), then sends
// control messages to nodes by path ("name:", "[id]:", "name:hook", "."
// for the socket node itself) and receives their replies. Failures return
// -1 with errno set.
//
// A send returns once the addressed node's handler has run: its result is
// the result of the send. Replies the handler queued are readable on the
// control socket only after that, so a client may send, then select() for
// the reply.
//
// A send reads the socket up to its own result. Replies that were already
// waiting there unread are kept by the library, in order, and NgRecvMsg
// returns them first; select() no longer sees those. A control socket
// serves one thread at a time.
//
// No call waits on the host for ever: connecting and the socket node's
// handshake, a send's wait for its result and for room at the host, and a
// receive's wait for a frame each end after the library's time-out
// (NgSetTimeout) with ETIMEDOUT, so that a stopped or hung host gives an
// error instead of a client that hangs with it.
#ifndef TALLIX_LIBNETGRAPH_NETGRAPH_H
#define TALLIX_LIBNETGRAPH_NETGRAPH_H

#include <stddef.h>

#include "ng_message.h"

#define NGD_SOCKET_DEFAULT "/run/ngd.sock"
#define NG_TIMEOUT_DEFAULT_MS 10000

// Makes a socket node named `name` (or unnamed when name is NULL or "");
// *csp receives its control socket; a data socket is made only when dsp
// is not NULL. 0 on success. EEXIST: the name is taken; EINVAL: not a
// valid node name; ENOENT or ECONNREFUSED: no host listens; EACCES: the
// host refuses this user; ETIMEDOUT: the host did not answer within the
// time-out (one time-out for the whole handshake).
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

// Sets the longest wait on the host, in milliseconds, for the calls above
// and below (sockets made before keep the bound on their sends that they
// were made with); 0 or less restores NG_TIMEOUT_DEFAULT_MS. Returns the
// previous one.
int NgSetTimeout(int ms);

// ---- beyond the four above, for ngctl, ngd and tests ----------------------

// Like NgMkSockNode, on a socket already connected to the host (ngd uses
// it on one end of a socket pair for its start-up commands). No data
// socket. The fd belongs to the caller, also on failure.
int NgMkSockNodeOn(int fd, const char *name);

// The control socket path NgMkSockNode connects to.
const char *NgSocketPath(void);

// Like NgRecvMsg into a buffer it allocates (free it with free()); the
// whole message is kept. Returns its length.
int NgAllocRecvMsg(int cs, struct ng_mesg **rep, char *path);

// One exchange: NgSendMsg, a wait of at most wait_ms for a message (as a
// select() after the send would wait), then NgRecvMsg, in fewer system
// calls than the three take apart. Replies that the result announced
// are waited for as long as a send waits, whatever wait_ms says; a
// reply kept from before the send comes first, as from NgRecvMsg.
// *token gets the request's token (-1 when it could not be sent). Returns
// the message's length, or -1 with errno and *stage telling what failed:
// the send (NgSendMsg's errors), the wait (ETIMEDOUT: no message came)
// or the receive (NgRecvMsg's errors).
enum { NG_SENDRECV_SEND = 1, NG_SENDRECV_WAIT, NG_SENDRECV_RECV };
int NgSendRecvMsg(int cs, const char *path, int cookie, int cmd, const void *args, size_t arglen,
    int wait_ms, int *token, struct ng_mesg *rep, size_t replen, char *rpath, int *stage);

// The same exchange in two halves, so that the caller can work while the
// node handles the request: NgSendMsgStart sends the message and returns
// its token (or -1 with errno: the send failed) without waiting for its
// result; NgSendRecvMsgFinish then reads up to that token's result and
// the reply, as NgSendRecvMsg does (the wait for the result begins
// there). Between the two halves the socket takes no other send.
int NgSendMsgStart(int cs, const char *path, int cookie, int cmd, const void *args, size_t arglen);
int NgSendRecvMsgFinish(int cs, int token, int wait_ms, struct ng_mesg *rep, size_t replen,
    char *rpath, int *stage);

// Sends one packet out of the socket node's hook `hook`, to its peer.
int NgSendData(int ds, const char *hook, const void *buf, size_t len);
// Receives one packet that arrived on one of the socket node's hooks;
// *hook (NG_HOOKSIZ bytes, may be NULL) gets the hook's name. Returns the
// packet's length (cut to len).
int NgRecvData(int ds, void *buf, size_t len, char *hook);

#endif
