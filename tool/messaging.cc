// messaging.cc -- tallixctl's exchanges with the node: commands and
// settings for the selected hooks, queries with their wait and reply
// checks, and the version handshake.
#include <err.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "tallixctl.h"

// Largest reply payload a query expects: version_info.
static constexpr uint32_t QUERY_MAX_PAYLOAD = sizeof(version_info);

void hook_name_field(int which, char name[TALLIX_HOOK_NAME_SIZE])
{
	// Zero the whole field so that no stack bytes leave the process.
	memset(name, 0, TALLIX_HOOK_NAME_SIZE);
	snprintf(name, TALLIX_HOOK_NAME_SIZE, which == 0 ? "%s_in" : "%s_out", hook_prefix);
}

static int send_request(uint32_t number, const void *arg, size_t arglen)
{
	return NgSendMsg(ctl_sock, node_path, (int)node_cookie, (int)number, arg, arglen);
}

// A command without a value for each selected hook. A refusal on one hook
// is reported and the other hook is still served.
int ip_account_ctl(uint32_t number, int, char **)
{
	for (int which = 0; which < 2; which++) {
		if (!(which == 0 ? use_in : use_out))
			continue;
		hook_arg arg;
		hook_name_field(which, arg.hook_name);
		if (send_request(number, &arg, HOOK_ARG_NAME_LEN) < 0)
			warn("ip_account_ctl: NgSendMsg");
	}
	return 0;
}

// A setting with its 32-bit value for each selected hook.
void ip_account_set(uint32_t number, int32_t value)
{
	for (int which = 0; which < 2; which++) {
		if (!(which == 0 ? use_in : use_out))
			continue;
		hook_arg arg;
		hook_name_field(which, arg.hook_name);
		arg.value = value;
		if (send_request(number, &arg, HOOK_ARG_VALUE_LEN) < 0)
			warn("ip_account_set: NgSendMsg");
	}
}

// Waits until the control socket is readable or reply_timeout passes.
// 1: ready, 0: timed out, -1: select failed.
int ip_account_wait()
{
	static fd_set ctl_set;
	static int nfds;

	if (nfds != ctl_sock + 1) {
		if (ctl_sock < 0 || ctl_sock >= FD_SETSIZE) {
			warnx("select: control socket %d out of range", ctl_sock);
			return -1;
		}
		FD_ZERO(&ctl_set);
		FD_SET(ctl_sock, &ctl_set);
		nfds = ctl_sock + 1;
	}
	for (;;) {
		fd_set ready = ctl_set;
		struct timeval tv = {reply_timeout, 0};
		int n = select(nfds, &ready, nullptr, nullptr, &tv);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			warn("select");
			return -1;
		}
		if (n == 0) {
			warnx("control socket not ready for read in %d secs, giving up", reply_timeout);
			return 0;
		}
		return n;
	}
}

int ip_account_info(uint32_t number, void *dst, uint32_t len, int which)
{
	char name[TALLIX_HOOK_NAME_SIZE];
	hook_name_field(which, name);
	return ctl_query(number, name, dst, len);
}

// The longest wait for a reply that no result announced: reply_timeout.
static int reply_wait_ms()
{
	return reply_timeout > INT32_MAX / 1000 ? INT32_MAX : reply_timeout * 1000;
}

int ctl_start(uint32_t number, const void *arg, size_t arglen)
{
	return NgSendMsgStart(ctl_sock, node_path, (int)node_cookie, (int)number, arg, arglen);
}

int ctl_finish(int token, ng_mesg *reply, size_t replen, int *stage)
{
	char path[NG_PATHSIZ];
	if (reply_timeout < 0) {
		// No wait can be that short: refused as select() refuses it,
		// after the send's own result.
		int n = NgSendRecvMsgFinish(ctl_sock, token, 0, reply, replen, path, stage);
		if (n < 0 && *stage == NG_SENDRECV_SEND)
			return -1;
		errno = EINVAL;
		warn("select");
		*stage = NG_SENDRECV_WAIT;
		return -1;
	}
	int n = NgSendRecvMsgFinish(ctl_sock, token, reply_wait_ms(), reply, replen, path, stage);
	if (n < 0 && *stage == NG_SENDRECV_WAIT)
		warnx("control socket not ready for read in %d secs, giving up", reply_timeout);
	return n;
}

int ctl_exchange(uint32_t number, const void *arg, size_t arglen, ng_mesg *reply, size_t replen,
    int *token, int *stage)
{
	*token = ctl_start(number, arg, arglen);
	if (*token < 0) {
		*stage = NG_SENDRECV_SEND;
		return -1;
	}
	return ctl_finish(*token, reply, replen, stage);
}

// The query of ctl_query; a send that fails is -2 with errno set and,
// unless `warn_send`, not warned about.
static int query(uint32_t number, const char hook_name[TALLIX_HOOK_NAME_SIZE], void *dst,
    uint32_t len, bool warn_send)
{
	hook_arg arg;
	memcpy(arg.hook_name, hook_name, sizeof arg.hook_name);
	if (len > QUERY_MAX_PAYLOAD) {
		warnx("ip_account_info: reply of %u bytes too large", len);
		return -1;
	}
	union {
		ng_mesg msg;
		unsigned char bytes[sizeof(ng_mesg) + QUERY_MAX_PAYLOAD];
	} reply;
	memset(&reply, 0, sizeof reply);
	int token, stage;
	if (ctl_exchange(number, &arg, HOOK_ARG_NAME_LEN, &reply.msg, sizeof(ng_mesg) + len, &token,
	        &stage) < 0) {
		if (stage == NG_SENDRECV_SEND) {
			if (warn_send)
				warn("ip_account_ctl: NgSendMsg");
			return -2;
		}
		if (stage == NG_SENDRECV_RECV)
			warn("NgRecvMsg(NGM_TALLIX_xINFO)");
		return -1;
	}
	if (reply.msg.header.token != (uint32_t)token) {
		warnx("NgRecvMsg(NGM_TALLIX_xINFO): token mismatch");
		return -1;
	}
	if (reply.msg.header.arglen < len) {
		warnx("NgRecvMsg(NGM_TALLIX_xINFO): arglen too small, arglen = %d, blen = %d",
		    (int)reply.msg.header.arglen, (int)len);
		return -1;
	}
	memcpy(dst, reply.bytes + sizeof(ng_mesg), len);
	return 0;
}

// Queries one hook and copies exactly `len` payload bytes to dst. The
// reply must carry the token of this request and at least `len` bytes.
int ctl_query(uint32_t number, const char hook_name[TALLIX_HOOK_NAME_SIZE], void *dst,
    uint32_t len)
{
	return query(number, hook_name, dst, len, true) < 0 ? -1 : 0;
}

// The version query, which also tells the node's type. A "tallix" node
// answers tallix's cookie; a "tallix6" node refuses a foreign cookie
// (EINVAL) and is asked again with its own. A tallix node thus gets
// exactly the one query it always got, and any other failure reads as
// it always did: the tallix query's warning.
int ctl_handshake(const char hook_name[TALLIX_HOOK_NAME_SIZE], version_info *v)
{
	node_family = 4;
	node_cookie = NGM_TALLIX_COOKIE;
	int rc = query(NGM_TALLIX_VERSION, hook_name, v, sizeof *v, false);
	if (rc != -2)
		return rc;
	int refused = errno;
	if (refused == EINVAL) {
		node_family = 6;
		node_cookie = NGM_TALLIX6_COOKIE;
		rc = query(NGM_TALLIX6_VERSION, hook_name, v, sizeof *v, false);
		if (rc != -2)
			return rc;
		node_family = 4;
		node_cookie = NGM_TALLIX_COOKIE;
	}
	errno = refused;
	warn("ip_account_ctl: NgSendMsg");
	return -1;
}

// The handshake of every run: the node must speak our API version.
version_info ip_account_version()
{
	version_info v;
	char name[TALLIX_HOOK_NAME_SIZE];
	hook_name_field(0, name);
	if (ctl_handshake(name, &v) < 0)
		errx(1, "Cann't get version number from node");
	int32_t want = node_family == 6 ? TALLIX6_API_VERSION : TALLIX_API_VERSION;
	if (v.api_version != want)
		errx(1, "API version mismatch: got %d, expect %d", v.api_version, want);
	return v;
}
