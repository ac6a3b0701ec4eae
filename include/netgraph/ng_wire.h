// ng_wire.h -- the frames on a Netgraph control socket, between a client
// (libnetgraph) and the host (ngd).
//
// The socket is a local SOCK_SEQPACKET connection, so every frame arrives
// whole or not at all. A frame is a 16-byte ngw_hdr, then a body by kind:
//
//   client -> host   NGW_HELLO    ngw_hello: the socket node's name
//                    NGW_SEND     path (pathlen bytes, zero-ended), then a
//                                 56-byte message header and arglen bytes
//                    NGW_DATA     hook (pathlen bytes, zero-ended), packet
//   host -> client   NGW_WELCOME  status; ngw_welcome when status is 0
//                    NGW_RESULT   the handler's result of one NGW_SEND
//                                 (status, token); `count` replies follow
//                    NGW_DELIVER  sender's path, then a whole message
//                    NGW_DATA     hook, then the packet
//                    NGW_REJECT   a frame the host could not take (status)
//
// The host answers every NGW_SEND with exactly one NGW_RESULT (or, when the
// frame is malformed, one NGW_REJECT) before it delivers any reply that the
// send produced. A NGW_SEND whose `count` is NGW_SEND_JOIN_REPLY may get
// its first reply (a whole NGW_DELIVER frame) in the same frame, after the
// NGW_RESULT header: `count` still counts it. Integers are in host byte
// order: both ends share a host.
#ifndef TALLIX_NETGRAPH_NG_WIRE_H
#define TALLIX_NETGRAPH_NG_WIRE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ng_message.h"

constexpr uint32_t NGW_MAGIC = 0x4e475731;          // "NGW1"
constexpr size_t NGW_MSGHDR_SIZE = sizeof(ng_mesg); // the message header
constexpr size_t NGW_PATH_MAX = NG_PATHSIZ;         // with the zero byte
constexpr size_t NGW_NAME_MAX = NG_NODESIZ;         // node names, with zero
constexpr uint32_t NGW_ARGLEN_MAX = 128 * 1024;     // largest argument
constexpr size_t NGW_DATA_MAX = 64 * 1024;          // largest packet

enum ngw_kind : uint32_t {
	NGW_HELLO = 1,
	NGW_WELCOME = 2,
	NGW_SEND = 3,
	NGW_RESULT = 4,
	NGW_DELIVER = 5,
	NGW_DATA = 6,
	NGW_REJECT = 7,
};

struct ngw_hdr {
	uint32_t kind;      // ngw_kind
	uint32_t status;    // 0 or an error number (WELCOME, RESULT, REJECT)
	uint32_t token;     // SEND, RESULT, REJECT: the message's token
	uint16_t pathlen;   // bytes of path after the header, zero byte included
	uint16_t count;     // RESULT: replies that follow it; SEND: 0, or
	                    // NGW_SEND_JOIN_REPLY
};
constexpr uint16_t NGW_SEND_JOIN_REPLY = 1;
static_assert(sizeof(ngw_hdr) == 16);
static_assert(offsetof(ngw_hdr, kind) == 0);
static_assert(offsetof(ngw_hdr, status) == 4);
static_assert(offsetof(ngw_hdr, token) == 8);
static_assert(offsetof(ngw_hdr, pathlen) == 12);
static_assert(offsetof(ngw_hdr, count) == 14);

// Roles a connection asks for in its hello.
enum ngw_role : uint32_t {
	NGW_ROLE_CONTROL = 0,  // makes the socket node
	NGW_ROLE_DATA = 1,     // joins an existing socket node as its data socket
};

struct ngw_hello {
	uint32_t magic;               // NGW_MAGIC
	uint32_t role;                // ngw_role
	uint32_t node_id;             // NGW_ROLE_DATA: the node to join
	uint32_t reserved;
	uint64_t data_key;            // NGW_ROLE_DATA: the key from the welcome
	char name[NGW_NAME_MAX];      // NGW_ROLE_CONTROL: "" for unnamed
};
static_assert(sizeof(ngw_hello) == 56);
static_assert(offsetof(ngw_hello, magic) == 0);
static_assert(offsetof(ngw_hello, role) == 4);
static_assert(offsetof(ngw_hello, node_id) == 8);
static_assert(offsetof(ngw_hello, reserved) == 12);
static_assert(offsetof(ngw_hello, data_key) == 16);
static_assert(offsetof(ngw_hello, name) == 24);

struct ngw_welcome {
	uint32_t node_id;             // the socket node's ID
	uint32_t reserved;
	uint64_t data_key;            // what a data connection must present
	char name[NGW_NAME_MAX];      // the node's name ("" when unnamed)
};
static_assert(sizeof(ngw_welcome) == 48);
static_assert(offsetof(ngw_welcome, node_id) == 0);
static_assert(offsetof(ngw_welcome, reserved) == 4);
static_assert(offsetof(ngw_welcome, data_key) == 8);
static_assert(offsetof(ngw_welcome, name) == 16);

// The largest frame either side sends: a message with the longest path
// and the largest argument.
constexpr size_t NGW_FRAME_MAX = sizeof(ngw_hdr) + NGW_PATH_MAX + NGW_MSGHDR_SIZE + NGW_ARGLEN_MAX;

// A checked view into a frame that carries a path and a message.
struct ngw_msg_view {
	const char *path;         // zero-ended, within the frame
	const uint8_t *msg;       // the 56-byte header, then the argument
	size_t msglen;            // NGW_MSGHDR_SIZE + arglen
	uint32_t token;           // the message header's token
};

// Checks a NGW_SEND or NGW_DELIVER frame of len bytes and fills *v.
// 0, or EBADMSG: shorter than its header, a path without its zero byte or
// beyond the frame, a message header cut short, or an arglen that does not
// match the bytes that follow; EMSGSIZE: an argument over NGW_ARGLEN_MAX.
inline int ngw_check_msg_frame(const void *frame, size_t len, ngw_msg_view *v)
{
	const uint8_t *p = static_cast<const uint8_t *>(frame);
	ngw_hdr h;
	if (len < sizeof h)
		return EBADMSG;
	memcpy(&h, p, sizeof h);
	size_t rest = len - sizeof h;
	if (h.pathlen == 0 || h.pathlen > NGW_PATH_MAX || h.pathlen > rest)
		return EBADMSG;
	const char *path = reinterpret_cast<const char *>(p + sizeof h);
	if (memchr(path, '\0', h.pathlen) != path + h.pathlen - 1)
		return EBADMSG;
	rest -= h.pathlen;
	if (rest < NGW_MSGHDR_SIZE)
		return EBADMSG;
	const uint8_t *msg = p + sizeof h + h.pathlen;
	uint32_t arglen, token;
	memcpy(&arglen, msg + offsetof(ng_mesg, header.arglen), sizeof arglen);
	memcpy(&token, msg + offsetof(ng_mesg, header.token), sizeof token);
	if (arglen > NGW_ARGLEN_MAX)
		return EMSGSIZE;
	if (arglen != rest - NGW_MSGHDR_SIZE)
		return EBADMSG;
	v->path = path;
	v->msg = msg;
	v->msglen = rest;
	v->token = token;
	return 0;
}

#endif
