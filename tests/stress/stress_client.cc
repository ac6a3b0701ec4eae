/*
 * Wraps libnetgraph so that failures come back as errno values, EIO standing in when errno is
 * zero. A client holds one control socket, which client_open fills, the requests use and
 * client_close resets to -1. Requests on one client must not overlap, since the next message read
 * has to carry the token of the request just sent.
 */
#include "stress_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ng_tallix.h"
#include "netgraph.h"

namespace stress {

int
client_open(client *c, const char *name)
{
	int cs;
	if (NgMkSockNode(name, &cs, nullptr) != 0)
		return errno ? errno : EIO;
	c->cs = cs;
	return 0;
}

void
client_close(client *c)
{
	if (c->cs >= 0)
		close(c->cs);
	c->cs = -1;
}

int
client_request(client *c, const char *path, uint32_t cookie, uint32_t cmd, const void *arg,
    size_t arglen, void *reply, size_t cap, size_t *got, int wait_ms)
{
	int token = NgSendMsg(c->cs, path, int(cookie), int(cmd), arg, arglen);
	if (token < 0)
		return errno ? errno : EIO;
	if (reply == nullptr)
		return 0;
	struct pollfd pfd = {c->cs, POLLIN, 0};
	if (poll(&pfd, 1, wait_ms) != 1)
		return ETIMEDOUT;
	std::vector<unsigned char> buf(sizeof(ng_mesg) + cap);
	ng_mesg *m = reinterpret_cast<ng_mesg *>(buf.data());
	int n = NgRecvMsg(c->cs, m, buf.size(), nullptr);
	if (n < 0)
		return errno ? errno : EIO;
	if (m->header.token != uint32_t(token))
		return EBADMSG;
	// At most cap bytes are copied, but *got takes the header's length, so a caller comparing it
	// with its struct size notices a mismatch.
	size_t len = m->header.arglen < cap ? m->header.arglen : cap;
	std::memcpy(reply, m->data, len);
	if (got)
		*got = m->header.arglen;
	return 0;
}

int
tallix_request(client *c, const char *node, const char *hook, uint32_t cmd, int32_t value,
    void *reply, size_t cap, size_t *got)
{
	hook_arg arg{};
	std::snprintf(arg.hook_name, sizeof arg.hook_name, "%s", hook);
	arg.value = value;
	// Commands outside this range send the name alone, and value is dropped.
	bool with_value = cmd >= NGM_TALLIX_STHRS && cmd <= NGM_TALLIX_CFLAGS;
	return client_request(c, node, NGM_TALLIX_COOKIE, cmd, &arg,
	    with_value ? HOOK_ARG_VALUE_LEN : HOOK_ARG_NAME_LEN, reply, cap, got);
}

}  // namespace stress
