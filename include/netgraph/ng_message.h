// ng_message.h -- the Netgraph control message: the header every request
// and reply carries, between nodes in the host and on a control socket.
//
// One definition for all of them: the node's kernel header, the host, the
// socket library and its clients include this file.
#ifndef TALLIX_NETGRAPH_NG_MESSAGE_H
#define TALLIX_NETGRAPH_NG_MESSAGE_H

#include <cstddef>
#include <cstdint>

constexpr uint8_t NG_VERSION = 8;        // message header version
constexpr uint32_t NGF_ORIG = 0;         // header flags: a request
constexpr uint32_t NGF_RESP = 1;         //   ... a response
constexpr size_t NG_HOOKSIZ = 32;        // hook name, with its zero byte
constexpr size_t NG_NODESIZ = 32;        // node name, with its zero byte
constexpr size_t NG_TYPESIZ = 32;        // type name, with its zero byte
constexpr size_t NG_CMDSTRSIZ = 32;      // command text, with its zero byte
constexpr size_t NG_PATHSIZ = 512;       // node path, with its zero byte

// The 56-byte header, then `arglen` bytes of argument or reply.
struct ng_mesg {
	struct {
		uint8_t version;     // NG_VERSION
		uint8_t spare[3];
		uint32_t arglen;     // bytes of data[]
		uint32_t cmd;        // command, numbered per cookie
		uint32_t flags;      // NGF_ORIG or NGF_RESP
		uint32_t token;      // the request's; a reply carries it back
		uint32_t typecookie; // the node type (or generic) the command belongs to
		char cmdstr[NG_CMDSTRSIZ];
	} header;
	char data[];
};
static_assert(sizeof(ng_mesg) == 56);
static_assert(offsetof(ng_mesg, header.version) == 0);
static_assert(offsetof(ng_mesg, header.spare) == 1);
static_assert(offsetof(ng_mesg, header.arglen) == 4);
static_assert(offsetof(ng_mesg, header.cmd) == 8);
static_assert(offsetof(ng_mesg, header.flags) == 12);
static_assert(offsetof(ng_mesg, header.token) == 16);
static_assert(offsetof(ng_mesg, header.typecookie) == 20);
static_assert(offsetof(ng_mesg, header.cmdstr) == 24);
static_assert(offsetof(ng_mesg, data) == 56);

#endif
