// ng_message.h -- the Netgraph control message, as clients see it.
#ifndef TALLIX_LIBNETGRAPH_NG_MESSAGE_H
#define TALLIX_LIBNETGRAPH_NG_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#define NG_VERSION 8           /* message header version */
#define NGF_ORIG 0x0000        /* header flags: a request */
#define NGF_RESP 0x0001        /*   ... a response */
#define NG_HOOKSIZ 32          /* hook name, with its zero byte */
#define NG_NODESIZ 32          /* node name, with its zero byte */
#define NG_TYPESIZ 32          /* type name, with its zero byte */
#define NG_CMDSTRSIZ 32
#define NG_PATHSIZ 512

/* The 56-byte header, then `arglen` bytes of argument or payload. */
struct ng_mesg {
	struct {
		uint8_t version;
		uint8_t spare[3];
		uint32_t arglen;
		uint32_t cmd;
		uint32_t flags;
		uint32_t token;
		uint32_t typecookie;
		char cmdstr[NG_CMDSTRSIZ];
	} header;
	char data[];
};
static_assert(sizeof(struct ng_mesg) == 56, "ng_mesg header is 56 bytes");
static_assert(offsetof(struct ng_mesg, header.arglen) == 4, "arglen at 4");
static_assert(offsetof(struct ng_mesg, header.token) == 16, "token at 16");
static_assert(offsetof(struct ng_mesg, header.typecookie) == 20, "cookie at 20");

#endif
