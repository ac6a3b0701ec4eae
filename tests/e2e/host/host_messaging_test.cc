// host_messaging_test.cc -- messages between a client and the nodes of a
// real ngd: results of sends, replies after results, paths, malformed
// frames, socket node names and the data socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "hosttest_node.h"
#include "netgraph.h"
#include "ng_generic.h"
#include "ng_wire.h"
#include "support/ngd.h"

using namespace support;

namespace {

// Gives each test a fresh ngd, a socket node "client" and an unnamed hosttest node joined to it by
// hooks t and s. The host is found through an environment variable of the whole process, so these
// tests cannot run side by side in one process.
class Messaging : public ::testing::Test {
protected:
	ngd_process ngd;
	// Control socket of "client", or -1 while there is none. A test that closes it must set it
	// back to -1, or TearDown closes the number a second time.
	int cs = -1;

	void SetUp() override
	{
		ASSERT_TRUE(ngd.start(MODULE_DIR)) << ngd.log_text();
		setenv("NGD_SOCKET", ngd.sock.c_str(), 1);
		ASSERT_EQ(NgMkSockNode("client", &cs, nullptr), 0) << strerror(errno);
		// A hosttest node on our hook "t" (its type loads on first use).
		ngm_mkpeer mp = {};
		strcpy(mp.type, "hosttest");
		strcpy(mp.ourhook, "t");
		// The hosttest node's end of the link. Its "disconnect s" log line is what a later test
		// waits for.
		strcpy(mp.peerhook, "s");
		// A successful send returns its token rather than 0, so success is tested as not negative.
		ASSERT_GE(NgSendMsg(cs, ".", NGM_GENERIC_COOKIE, NGM_MKPEER, &mp, sizeof mp), 0)
		    << strerror(errno);
	}
	// This runs even when SetUp failed halfway, hence the check of cs. The exit status makes each
	// test also fail if the host crashed at some point along the way.
	void TearDown() override
	{
		if (cs >= 0)
			close(cs);
		EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
	}

	// With ms at 0 this only looks and does not wait. poll also counts a hang-up or an error as an
	// event, so true does not by itself prove that a message is there.
	bool readable(int fd, int ms = 0)
	{
		struct pollfd p = {fd, POLLIN, 0};
		return poll(&p, 1, ms) == 1;
	}
};

TEST_F(Messaging, RefusedMessageFailsWithTheHandlersErrorNumber)
{
	// The payload is the error number that the node is to refuse with, so several values show that
	// the number is passed through and not replaced by a fixed one.
	for (int32_t e : {EDOM, ENOENT, EINVAL, ENOMEM, ENOBUFS}) {
		// Cleared so that a value left from the round before cannot satisfy the check.
		errno = 0;
		EXPECT_EQ(NgSendMsg(cs, "client:t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_REFUSE, &e, sizeof e), -1);
		EXPECT_EQ(errno, e) << strerror(e);
	}
	// No reply is left behind by a refused message.
	EXPECT_FALSE(readable(cs, 50));
}

TEST_F(Messaging, ReplyIsReadableOnceTheSendReturnedAndCarriesItsToken)
{
	const char arg[] = "hello, node";
	// Starting from 0 also requires the first token to be positive.
	int last = 0;
	for (int i = 0; i < 3; i++) {
		int token = NgSendMsg(cs, "client:t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, arg, sizeof arg);
		ASSERT_GE(token, 0) << strerror(errno);
		EXPECT_GT(token, last);  // tokens grow within a process
		last = token;

		// A select without waiting finds the reply at once.
		fd_set set;
		FD_ZERO(&set);
		FD_SET(cs, &set);
		struct timeval tv = {0, 0};
		ASSERT_EQ(select(cs + 1, &set, nullptr, nullptr, &tv), 1);

		union {
			ng_mesg m;
			char buf[sizeof(ng_mesg) + 64];
		} rep;
		char path[NG_PATHSIZ];
		int n = NgRecvMsg(cs, &rep.m, sizeof rep, path);
		// The argument is 12 bytes, 11 characters and the zero byte, so n must be the header size
		// plus 12.
		ASSERT_EQ(n, static_cast<int>(sizeof(ng_mesg) + sizeof arg));
		EXPECT_EQ(rep.m.header.token, static_cast<uint32_t>(token));
		// Compared as a whole: the response flag must be set and no other.
		EXPECT_EQ(rep.m.header.flags, static_cast<uint32_t>(NGF_RESP));
		EXPECT_EQ(rep.m.header.arglen, sizeof arg);
		EXPECT_STREQ(rep.m.data, arg);
		EXPECT_EQ(path[0], '[');  // the unnamed hosttest node, by ID
	}
}

TEST_F(Messaging, PathsReachTheirNodes)
{
	// A path with a colon starts at the node named before it, "." being the sender; one without a
	// colon starts at the sender's own hooks. Brackets hold a node ID in hexadecimal.
	struct {
		const char *path;
		int error;  // 0: delivered
	} cases[] = {
	    {"client:t", 0},   // the peer of our hook
	    {".:t", 0},
	    {"t", 0},          // relative to ourselves
	    {"client:nohook", ENOENT},
	    {"nosuchnode:", ENOENT},
	    {"[fffffff]:", ENOENT},
	};
	for (auto &c : cases) {
		int r = NgSendMsg(cs, c.path, NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_COUNT, nullptr, 0);
		if (c.error == 0) {
			EXPECT_GE(r, 0) << c.path << ": " << strerror(errno);
			ng_mesg *rep;
			// Each delivered COUNT is answered. The answer is read here so that the node info
			// asked for below is the next message in the queue.
			ASSERT_GT(NgAllocRecvMsg(cs, &rep, nullptr), 0);
			free(rep);
		} else {
			EXPECT_EQ(r, -1) << c.path;
			EXPECT_EQ(errno, c.error) << c.path;
		}
	}
	// A node found by its ID: ours, asked for its own info.
	ng_mesg *rep;
	ASSERT_GE(NgSendMsg(cs, ".", NGM_GENERIC_COOKIE, NGM_NODEINFO, nullptr, 0), 0);
	ASSERT_GT(NgAllocRecvMsg(cs, &rep, nullptr), 0);
	ngm_nodeinfo ni;
	memcpy(&ni, rep->data, sizeof ni);
	free(rep);
	EXPECT_STREQ(ni.name, "client");
	EXPECT_STREQ(ni.type, "socket");
	char byid[32];
	// IDs are written in hexadecimal inside brackets: an ID of 31 becomes "[1f]:".
	snprintf(byid, sizeof byid, "[%x]:", ni.id);
	EXPECT_GE(NgSendMsg(cs, byid, NGM_GENERIC_COOKIE, NGM_NODEINFO, nullptr, 0), 0);
	char from[NG_PATHSIZ];
	ASSERT_GT(NgAllocRecvMsg(cs, &rep, from), 0);
	free(rep);
	// The request went by ID, yet the sender is given by name, because this node has one. The
	// unnamed hosttest node shows up in brackets instead.
	EXPECT_STREQ(from, "client:");
}

TEST_F(Messaging, WaitingReplyIsKeptAcrossTheNextSend)
{
	// A reply left unread comes out first, then the newer one.
	int t1 = NgSendMsg(cs, "t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "a", 2);
	// This send waits for its own result while the first reply is still unread, so the library
	// must neither drop that reply nor take it for the result.
	int t2 = NgSendMsg(cs, "t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "b", 2);
	ASSERT_GE(t1, 0);
	ASSERT_GE(t2, 0);
	for (int want : {t1, t2}) {
		ng_mesg *rep;
		ASSERT_GT(NgAllocRecvMsg(cs, &rep, nullptr), 0);
		EXPECT_EQ(rep->header.token, static_cast<uint32_t>(want));
		free(rep);
	}
}

// A client of our own framing, to send what libnetgraph never would.
struct raw_client {
	int fd = -1;
	// Does the handshake by hand: connect, send HELLO, read WELCOME. Failures are only recorded,
	// since gtest's fatal assertions cannot be used in a constructor; the test goes on after them.
	explicit raw_client(const std::string &sock)
	{
		fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		strcpy(sa.sun_path, sock.c_str());
		if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
			ADD_FAILURE() << strerror(errno);
		uint8_t f[sizeof(ngw_hdr) + sizeof(ngw_hello)] = {};
		ngw_hdr h = {};
		h.kind = NGW_HELLO;
		ngw_hello hl = {};
		hl.magic = NGW_MAGIC;
		strcpy(hl.name, "raw");
		memcpy(f, &h, sizeof h);
		memcpy(f + sizeof h, &hl, sizeof hl);
		// The socket keeps record boundaries, so header and hello have to leave in a single send
		// to count as one frame.
		send(fd, f, sizeof f, 0);
		ngw_hdr w = next();
		EXPECT_EQ(w.kind, NGW_WELCOME);
		EXPECT_EQ(w.status, 0u);
	}
	~raw_client() { close(fd); }
	// Reads one frame and returns its header only; the rest of the record is dropped. After 5
	// seconds of silence, a closed connection or a frame shorter than a header, the returned
	// header is all zeros.
	ngw_hdr next()
	{
		uint8_t buf[4096];
		ngw_hdr h = {};
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 5000) != 1) {
			ADD_FAILURE() << "no frame from the host";
			return h;
		}
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n >= static_cast<ssize_t>(sizeof h))
			memcpy(&h, buf, sizeof h);
		return h;
	}
	// A SEND frame of a message to path with `arg`, then cut or patched.
	std::vector<uint8_t> send_frame(const char *path, uint32_t cookie, uint32_t cmd, const std::string &arg,
	    uint32_t token)
	{
		// Builds the frame in four parts: frame header, path with its zero byte, 56-byte message
		// header, argument. The tests compute their patch offsets from this layout.
		ngw_hdr h = {};
		h.kind = NGW_SEND;
		h.token = token;
		// The zero byte is counted: "client:t" gives 9.
		h.pathlen = static_cast<uint16_t>(strlen(path) + 1);
		// The message header is filled in by offset: argument length at 4, command at 8, token at
		// 16, cookie at 20, in the machine's own byte order. The other bytes stay zero.
		uint8_t msg[56] = {};
		uint32_t arglen = static_cast<uint32_t>(arg.size());
		memcpy(msg + 4, &arglen, 4);
		memcpy(msg + 8, &cmd, 4);
		memcpy(msg + 16, &token, 4);
		memcpy(msg + 20, &cookie, 4);
		std::vector<uint8_t> f(sizeof h + h.pathlen + sizeof msg + arg.size());
		memcpy(f.data(), &h, sizeof h);
		memcpy(f.data() + sizeof h, path, h.pathlen);
		memcpy(f.data() + sizeof h + h.pathlen, msg, sizeof msg);
		memcpy(f.data() + sizeof h + h.pathlen + sizeof msg, arg.data(), arg.size());
		return f;
	}
	// A fatal assertion here leaves only put, not the test that called it.
	void put(const std::vector<uint8_t> &f) { ASSERT_EQ(send(fd, f.data(), f.size(), 0), static_cast<ssize_t>(f.size())); }
};

TEST_F(Messaging, ResultComesBeforeTheReply)
{
	raw_client raw(ngd.sock);
	ngm_connect c = {};
	strcpy(c.path, "client:t");
	strcpy(c.ourhook, "r");
	strcpy(c.peerhook, "r");
	// The length is passed along because the structure holds zero bytes, at which a plain C string
	// would end.
	raw.put(raw.send_frame(".", NGM_GENERIC_COOKIE, NGM_CONNECT, std::string(reinterpret_cast<char *>(&c), sizeof c), 7));
	ngw_hdr r = raw.next();
	ASSERT_EQ(r.kind, NGW_RESULT);
	// Fatal, because the path "r" used next exists only once this connect has succeeded.
	ASSERT_EQ(r.status, 0u);

	raw.put(raw.send_frame("r", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "x", 8));
	r = raw.next();
	EXPECT_EQ(r.kind, NGW_RESULT);
	EXPECT_EQ(r.token, 8u);
	EXPECT_EQ(r.count, 1);
	// The echo comes as a frame of its own. Reading the frames in order of arrival is what proves
	// that the result was sent first.
	EXPECT_EQ(raw.next().kind, NGW_DELIVER);
}

// A client may ask for the first reply in the frame of the result: one
// frame, the result's header and then the whole delivery.
TEST_F(Messaging, ResultCarriesTheFirstReplyWhenAsked)
{
	raw_client raw(ngd.sock);
	ngm_connect c = {};
	strcpy(c.path, "client:t");
	strcpy(c.ourhook, "r");
	strcpy(c.peerhook, "r");
	raw.put(raw.send_frame(".", NGM_GENERIC_COOKIE, NGM_CONNECT, std::string(reinterpret_cast<char *>(&c), sizeof c), 7));
	ASSERT_EQ(raw.next().kind, NGW_RESULT);

	std::vector<uint8_t> f = raw.send_frame("r", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "xyz", 8);
	ngw_hdr h;
	memcpy(&h, f.data(), sizeof h);
	h.count = NGW_SEND_JOIN_REPLY;
	memcpy(f.data(), &h, sizeof h);
	raw.put(f);
	struct pollfd p = {raw.fd, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 5000), 1);
	uint8_t buf[4096];
	ssize_t n = recv(raw.fd, buf, sizeof buf, 0);
	ASSERT_GT(n, static_cast<ssize_t>(2 * sizeof h));
	memcpy(&h, buf, sizeof h);
	EXPECT_EQ(h.kind, NGW_RESULT);
	EXPECT_EQ(h.token, 8u);
	EXPECT_EQ(h.count, 1);
	ngw_msg_view v;
	ASSERT_EQ(ngw_check_msg_frame(buf + sizeof h, static_cast<size_t>(n) - sizeof h, &v), 0);
	EXPECT_EQ(v.msglen, sizeof(ng_mesg) + 3);
	EXPECT_EQ(memcmp(v.msg + sizeof(ng_mesg), "xyz", 3), 0);
	EXPECT_FALSE(readable(raw.fd, 50));  // nothing follows
}

// One exchange: the reply, or which of send, wait and receive failed; a
// reply kept from before the send comes first.
TEST_F(Messaging, ExchangeGivesTheReplyOrSaysWhatFailed)
{
	alignas(ng_mesg) char buf[sizeof(ng_mesg) + 64];
	ng_mesg *m = reinterpret_cast<ng_mesg *>(buf);
	char path[NG_PATHSIZ];
	int token, stage;
	auto exchange = [&](uint32_t cmd, const void *arg, size_t len, size_t replen, int wait_ms = 1000) {
		memset(buf, 0, sizeof buf);
		return NgSendRecvMsg(cs, "t", NGM_HOSTTEST_COOKIE, cmd, arg, len, wait_ms, &token, m, replen,
		    path, &stage);
	};
	ASSERT_EQ(exchange(NGM_HOSTTEST_ECHO, "abc", 4, sizeof buf), static_cast<int>(sizeof(ng_mesg) + 4))
	    << strerror(errno);
	EXPECT_EQ(m->header.token, static_cast<uint32_t>(token));
	EXPECT_STREQ(m->data, "abc");
	EXPECT_EQ(path[0], '[');
	EXPECT_FALSE(readable(cs));

	// Cut to the room given; nothing of it is left behind.
	EXPECT_EQ(exchange(NGM_HOSTTEST_ECHO, "abcdef", 7, sizeof(ng_mesg) + 2),
	    static_cast<int>(sizeof(ng_mesg) + 2));
	EXPECT_EQ(memcmp(m->data, "ab\0", 3), 0);
	EXPECT_FALSE(readable(cs));

	int32_t e = EDOM;
	EXPECT_EQ(exchange(NGM_HOSTTEST_REFUSE, &e, sizeof e, sizeof buf), -1);
	EXPECT_EQ(stage, NG_SENDRECV_SEND);
	EXPECT_EQ(errno, EDOM);

	// Accepted without a reply: the wait ends after its bound.
	e = 0;
	for (int wait_ms : {0, 100}) {
		EXPECT_EQ(exchange(NGM_HOSTTEST_REFUSE, &e, sizeof e, sizeof buf, wait_ms), -1);
		EXPECT_EQ(stage, NG_SENDRECV_WAIT);
		EXPECT_EQ(errno, ETIMEDOUT);
	}

	int first = NgSendMsg(cs, "t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "old", 4);
	ASSERT_GE(first, 0);
	ASSERT_GT(exchange(NGM_HOSTTEST_ECHO, "new", 4, sizeof buf), 0);
	EXPECT_EQ(m->header.token, static_cast<uint32_t>(first));
	EXPECT_STREQ(m->data, "old");
	int own = token;
	ASSERT_GT(NgRecvMsg(cs, m, sizeof buf, nullptr), 0);
	EXPECT_EQ(m->header.token, static_cast<uint32_t>(own));
	EXPECT_STREQ(m->data, "new");

	// In two halves, with the caller's work between them.
	token = NgSendMsgStart(cs, "t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "half", 5);
	ASSERT_GE(token, 0);
	ASSERT_GT(NgSendRecvMsgFinish(cs, token, 1000, m, sizeof buf, path, &stage), 0);
	EXPECT_EQ(m->header.token, static_cast<uint32_t>(token));
	EXPECT_STREQ(m->data, "half");
	EXPECT_FALSE(readable(cs));
}

TEST_F(Messaging, MalformedFramesAreRejectedAndServiceGoesOn)
{
	raw_client raw(ngd.sock);
	// Each bad frame is a copy of this one with a single defect, so a rejection can be put down to
	// that defect. The frame itself is sent last, to show that it is accepted.
	std::vector<uint8_t> good = raw.send_frame("client:t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_COUNT, "", 9);
	auto patched = [&](size_t off, uint32_t v) {
		std::vector<uint8_t> f = good;
		memcpy(f.data() + off, &v, 4);
		return f;
	};
	// Offset of the message header: the frame header plus the 9 bytes of the path. So msg - 1 is
	// the path's zero byte and msg + 4 the argument length.
	const size_t msg = sizeof(ngw_hdr) + strlen("client:t") + 1;
	std::vector<uint8_t> unterminated = good;
	unterminated[msg - 1] = 'x';
	// The good frame has no argument, so a claimed length of 100 runs past its end and gives
	// EBADMSG, while 0x7fffffff is refused as too large with EMSGSIZE. The cut at msg + 20 leaves
	// 20 of the 56 message header bytes.
	struct {
		const char *what;
		std::vector<uint8_t> frame;
		uint32_t error;
	} cases[] = {
	    {"shorter than its header", std::vector<uint8_t>(good.begin(), good.begin() + 8), EBADMSG},
	    {"message header cut short", std::vector<uint8_t>(good.begin(), good.begin() + msg + 20), EBADMSG},
	    {"arglen beyond the frame", patched(msg + 4, 100), EBADMSG},
	    {"arglen far beyond any frame", patched(msg + 4, 0x7fffffff), EMSGSIZE},
	    {"path without its zero byte", unterminated, EBADMSG},
	    {"pathlen beyond the frame", patched(12, 0x0fff), EBADMSG},
	    {"not a send", patched(0, 99), EPROTO},
	};
	for (auto &c : cases) {
		raw.put(c.frame);
		ngw_hdr r = raw.next();
		EXPECT_EQ(r.kind, NGW_REJECT) << c.what;
		EXPECT_EQ(r.status, c.error) << c.what;
	}
	// The same connection still works, and so does everyone else's.
	raw.put(good);
	ngw_hdr r = raw.next();
	EXPECT_EQ(r.kind, NGW_RESULT);
	EXPECT_EQ(r.status, 0u);
	EXPECT_GE(NgSendMsg(cs, "client:t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_COUNT, nullptr, 0), 0);
}

TEST_F(Messaging, EverySendFrameGetsExactlyOneAnswer)
{
	// Frames that are sends in their first word and anything after it, cut
	// anywhere: each gets one result or one rejection, whatever it holds.
	raw_client raw(ngd.sock);
	// The fixed seed produces the same 400 frames on each run, so a failure reported for frame i
	// can be repeated.
	std::mt19937 rng(4242);
	for (int i = 0; i < 400; i++) {
		std::string arg(rng() % 40, '\0');
		for (char &c : arg)
			c = static_cast<char>(rng());
		const char *path = i % 2 ? "client:t" : "t";
		// Every third frame carries a random cookie, which the node may refuse; that still has to
		// produce a result.
		uint32_t cookie = i % 3 ? NGM_HOSTTEST_COOKIE : rng();
		std::vector<uint8_t> f = raw.send_frame(path, cookie, rng() % 5, arg, static_cast<uint32_t>(i));
		// Every fourth frame is cut to a random length from 0 up to its full size. Frame 20 is
		// both cut and, if more than 20 bytes are left, altered in one byte.
		if (i % 4 == 0)
			f.resize(rng() % (f.size() + 1));
		// The size check keeps the modulus below from being zero or wrapping around on a frame
		// that was cut short.
		if (i % 5 == 0 && f.size() > 20)
			f[16 + rng() % (f.size() - 16)] = static_cast<uint8_t>(rng());
		// The kind takes 4 bytes, so shorter frames are padded with zeros before it is written.
		if (f.size() < 4)
			f.resize(4);
		uint32_t send = NGW_SEND;
		memcpy(f.data(), &send, 4);
		raw.put(f);
		ngw_hdr r;
		// Echo and count replies arrive as DELIVER frames between the answers. They are skipped,
		// so that what is left is the one answer to the frame just sent.
		do
			r = raw.next();
		while (r.kind == NGW_DELIVER);
		ASSERT_TRUE(r.kind == NGW_RESULT || r.kind == NGW_REJECT) << "frame " << i << " kind " << r.kind;
	}
	EXPECT_GE(NgSendMsg(cs, "client:t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_COUNT, nullptr, 0), 0);
}

TEST_F(Messaging, SocketNodeNamesAreUniqueAndGoWithTheirConnection)
{
	int other;
	EXPECT_EQ(NgMkSockNode("client", &other, nullptr), -1);
	EXPECT_EQ(errno, EEXIST);
	// Dot, colon and brackets have a meaning in paths, so a name may not hold them. The last name
	// is refused for its length, 36 characters.
	for (const char *bad : {"a.b", "a:b", "[1]", "name-that-is-far-too-long-for-a-node"}) {
		EXPECT_EQ(NgMkSockNode(bad, &other, nullptr), -1) << bad;
		EXPECT_EQ(errno, EINVAL) << bad;
	}

	// Closing our socket removes the node and its hook, so the hosttest
	// node loses its only hook and goes too.
	close(cs);
	cs = -1;
	// The host notices the closed connection in its own time, so the log is polled.
	EXPECT_TRUE(eventually([&] {
		std::string log = ngd.log_text();
		return log.find("disconnect s") != std::string::npos && log.find("shutdown") != std::string::npos;
	})) << ngd.log_text();
	// The name stays taken until the old node is gone, so the call is repeated. The new socket
	// goes into cs, where TearDown closes it.
	EXPECT_TRUE(eventually([&] {
		int fd;
		if (NgMkSockNode("client", &fd, nullptr) != 0)
			return false;
		cs = fd;
		return true;
	}));
}

TEST_F(Messaging, ClientThatVanishesWithRepliesPendingDoesNoHarm)
{
	for (int i = 0; i < 20; i++) {
		int fd;
		ASSERT_EQ(NgMkSockNode("", &fd, nullptr), 0);
		ngm_connect c = {};
		snprintf(c.path, sizeof c.path, "client:t");
		// All the clients hook on to the same hosttest node. A number in the hook name keeps a new
		// client from colliding with one whose removal is still under way.
		snprintf(c.ourhook, sizeof c.ourhook, "v%d", i);
		snprintf(c.peerhook, sizeof c.peerhook, "v%d", i);
		ASSERT_GE(NgSendMsg(fd, ".", NGM_GENERIC_COOKIE, NGM_CONNECT, &c, sizeof c), 0);
		for (int k = 0; k < 10; k++)
			NgSendMsg(fd, c.ourhook, NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "zz", 3);
		// Ten sends went out and no reply was read, so the socket closes with replies still
		// queued.
		close(fd);
	}
	EXPECT_GE(NgSendMsg(cs, "client:t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_COUNT, nullptr, 0), 0);
}

TEST_F(Messaging, DataSocketSendsOutOfAHook)
{
	int c2, ds;
	ASSERT_EQ(NgMkSockNode("feeder", &c2, &ds), 0) << strerror(errno);
	ngm_connect c = {};
	strcpy(c.path, "client:t");
	strcpy(c.ourhook, "d");
	strcpy(c.peerhook, "in");
	ASSERT_GE(NgSendMsg(c2, ".", NGM_GENERIC_COOKIE, NGM_CONNECT, &c, sizeof c), 0) << strerror(errno);
	uint8_t pkt[100] = {};
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(NgSendData(ds, "d", pkt, sizeof pkt), 0);
	hosttest_count cnt = {};
	// Data sent out of a hook brings back no reply to wait for, so the node's counter is asked
	// until all ten packets have arrived. Each round also reads its own reply, leaving none
	// behind.
	EXPECT_TRUE(eventually([&] {
		ng_mesg *rep;
		if (NgSendMsg(c2, "d", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_COUNT, nullptr, 0) < 0 ||
		    NgAllocRecvMsg(c2, &rep, nullptr) < 0)
			return false;
		memcpy(&cnt, rep->data, sizeof cnt);
		free(rep);
		return cnt.packets == 10;
	}));
	// Ten packets of 100 bytes.
	EXPECT_EQ(cnt.bytes, 1000u);
	close(ds);
	close(c2);
}

// True once every thread of the process is stopped (state T).
bool stopped(pid_t pid)
{
	return eventually([&] {
		std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
		// The command name in parentheses may itself hold blanks or parentheses, so the last ")"
		// is the one to go by. In "42 (ngd) T 1" the state letter stands two characters after it.
		size_t p = stat.rfind(')');
		return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'T';
	});
}

// A stopped host: the sends and the handshake end after the library's
// time-out instead of waiting with it; once the host goes on, the answers
// that came too late are told apart from the next ones by their tokens.
TEST_F(Messaging, StoppedHostTimesOutAndTheConnectionRecovers)
{
	int before = NgSetTimeout(300);
	struct resume {
		pid_t pid;
		int timeout;
		~resume()
		{
			kill(pid, SIGCONT);
			NgSetTimeout(timeout);
		}
	} guard = {ngd.pid, before};
	ASSERT_EQ(kill(ngd.pid, SIGSTOP), 0);
	ASSERT_TRUE(stopped(ngd.pid));

	errno = 0;
	EXPECT_EQ(NgSendMsg(cs, "t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "late", 5), -1);
	EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
	union {
		ng_mesg m;
		char buf[sizeof(ng_mesg) + 16];
	} rep;
	int xtoken, stage;
	errno = 0;
	EXPECT_EQ(NgSendRecvMsg(cs, "t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "later", 6, 1000, &xtoken,
	              &rep.m, sizeof rep, nullptr, &stage),
	    -1);
	EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
	EXPECT_EQ(stage, NG_SENDRECV_SEND);
	int other = -1, ds = -1;
	errno = 0;
	EXPECT_EQ(NgMkSockNode("other", &other, &ds), -1);
	EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);

	ASSERT_EQ(kill(ngd.pid, SIGCONT), 0);
	NgSetTimeout(0);
	int token = NgSendMsg(cs, "t", NGM_HOSTTEST_COOKIE, NGM_HOSTTEST_ECHO, "now", 4);
	ASSERT_GE(token, 0) << strerror(errno);
	// The exchange's reply came in its result's frame, and is kept too.
	const char *want[] = {"late", "later", "now"};
	for (const char *text : want) {
		ng_mesg *rep;
		ASSERT_GT(NgAllocRecvMsg(cs, &rep, nullptr), 0) << strerror(errno);
		EXPECT_STREQ(reinterpret_cast<char *>(rep->data), text);
		EXPECT_EQ(rep->header.token == static_cast<uint32_t>(token), strcmp(text, "now") == 0);
		free(rep);
	}
	// The socket node of the handshake that gave up goes with its
	// connection, and its name with it.
	EXPECT_TRUE(eventually([&] { return NgMkSockNode("other", &other, nullptr) == 0; }))
	    << strerror(errno);
	close(other);
}

TEST(MessagingNoHost, MkSockNodeFailsClearlyWhenNoHostListens)
{
	temp_dir d;
	std::string sock = d.path + "/none.sock";
	setenv("NGD_SOCKET", sock.c_str(), 1);
	int cs;
	// No file exists at the path yet, so connecting gives ENOENT. Once a file without a listener
	// is there, the same call gives ECONNREFUSED, which lets a caller tell the two apart.
	EXPECT_EQ(NgMkSockNode("x", &cs, nullptr), -1);
	EXPECT_EQ(errno, ENOENT);

	// A socket file that nobody listens on.
	int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, sock.c_str());
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
	close(fd);
	EXPECT_EQ(NgMkSockNode("x", &cs, nullptr), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(MessagingNoHost, SendFailsWhenTheHostDies)
{
	ngd_process ngd;
	ASSERT_TRUE(ngd.start(MODULE_DIR));
	setenv("NGD_SOCKET", ngd.sock.c_str(), 1);
	int cs;
	ASSERT_EQ(NgMkSockNode("x", &cs, nullptr), 0);
	EXPECT_EQ(ngd.stop(SIGKILL), -1);
	EXPECT_EQ(NgSendMsg(cs, ".", NGM_GENERIC_COOKIE, NGM_NODEINFO, nullptr, 0), -1);
	EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << strerror(errno);
	alignas(ng_mesg) char buf[sizeof(ng_mesg) + 64];
	int token, stage;
	EXPECT_EQ(NgSendRecvMsg(cs, ".", NGM_GENERIC_COOKIE, NGM_NODEINFO, nullptr, 0, 1000, &token,
	              reinterpret_cast<ng_mesg *>(buf), sizeof buf, nullptr, &stage),
	    -1);
	EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << strerror(errno);
	EXPECT_EQ(stage, NG_SENDRECV_SEND);
	close(cs);
}

}  // namespace
