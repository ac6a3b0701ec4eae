// netgraph.cc -- the client side of the Netgraph control socket.
//
// One connection per socket node; its frames are those of ng_wire.h. A
// send writes one NGW_SEND frame and reads up to its NGW_RESULT. Replies
// that were already waiting on the socket when the send began are read on
// the way and kept, in order, on a small list per socket; NgRecvMsg hands
// those out before it reads the socket again.
//
// Every wait on the host is bounded by the library's time-out: a host that
// is stopped or hung gives ETIMEDOUT, never a client that hangs with it.
#include "netgraph.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "ng_wire.h"

static_assert(sizeof(struct ng_mesg) == NGW_MSGHDR_SIZE);
static_assert(NG_PATHSIZ == NGW_PATH_MAX);

namespace {

int debug_level;
int timeout_ms = NG_TIMEOUT_DEFAULT_MS;
pthread_mutex_t lib_lock = PTHREAD_MUTEX_INITIALIZER;
uint32_t next_token = 1;

// Frames read by a send that were not its result: replies to hand out.
struct stashed_frame {
	stashed_frame *next;
	size_t len;
	uint8_t bytes[];
};
struct socket_stash {
	int fd;
	stashed_frame *head, *tail;
	socket_stash *next;
};
socket_stash *stashes;  // under lib_lock

void dbg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dbg(int level, const char *fmt, ...)
{
	if (debug_level < level)
		return;
	char line[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	fprintf(stderr, "libnetgraph: %s\n", line);
}

int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The moment a wait that starts now must end, in nanoseconds.
int64_t deadline_from_now()
{
	return now_ns() + int64_t(__atomic_load_n(&timeout_ms, __ATOMIC_RELAXED)) * 1000000;
}

// How long a wait looks at the socket before it sleeps. ngd answers most
// requests within tens of microseconds, while waking a sleeping thread
// on another CPU can cost as much again (far more on virtual machines);
// a request-reply loop such as a table's walk then runs at the speed of
// the exchange, not of the wake-ups.
constexpr int64_t SPIN_NS = 100 * 1000;

// Sleeps until fd is readable or the deadline passes: 1 readable, 0 the
// deadline passed, -1 with errno.
int sleep_readable(int fd, int64_t deadline)
{
	for (;;) {
		int64_t left = deadline - now_ns();
		int ms = left <= 0 ? 0 : static_cast<int>(left / 1000000 + (left % 1000000 != 0));
		if (left > int64_t(INT32_MAX) * 1000000)
			ms = INT32_MAX;
		struct pollfd pfd = {fd, POLLIN, 0};
		int n = poll(&pfd, 1, ms);
		if (n > 0)
			return 1;
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0 && now_ns() < deadline)
			continue;  // poll's milliseconds ended a little early
		return n;
	}
}

// Waits until fd is readable or the deadline passes: 0, or -1 with errno
// (ETIMEDOUT).
int wait_readable(int fd, int64_t deadline)
{
	int64_t spin_end = now_ns() + SPIN_NS;
	if (spin_end > deadline)
		spin_end = deadline;
	for (;;) {
		struct pollfd pfd = {fd, POLLIN, 0};
		int n = poll(&pfd, 1, 0);
		if (n > 0)
			return 0;
		if (n < 0 && errno != EINTR)
			return -1;
		if (now_ns() >= spin_end)
			break;
		__builtin_ia32_pause();
	}
	int r = sleep_readable(fd, deadline);
	if (r == 0)
		errno = ETIMEDOUT;
	return r > 0 ? 0 : -1;
}

// Sends on fd wait at most the time-out for room at the host (connect
// too, for a host whose queue of new connections is full).
int bound_sends(int fd)
{
	int ms = __atomic_load_n(&timeout_ms, __ATOMIC_RELAXED);
	struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
	return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

uint32_t take_token()
{
	pthread_mutex_lock(&lib_lock);
	uint32_t t = next_token;
	next_token = next_token >= INT32_MAX ? 1 : next_token + 1;
	pthread_mutex_unlock(&lib_lock);
	return t;
}

// Drops whatever an earlier socket with the same descriptor left behind.
void stash_forget(int fd)
{
	pthread_mutex_lock(&lib_lock);
	for (socket_stash **pp = &stashes; *pp; pp = &(*pp)->next) {
		socket_stash *s = *pp;
		if (s->fd != fd)
			continue;
		*pp = s->next;
		for (stashed_frame *f = s->head; f;) {
			stashed_frame *n = f->next;
			::free(f);
			f = n;
		}
		::free(s);
		break;
	}
	pthread_mutex_unlock(&lib_lock);
}

int stash_push(int fd, const uint8_t *frame, size_t len)
{
	stashed_frame *f = static_cast<stashed_frame *>(::malloc(sizeof *f + len));
	if (f == nullptr)
		return ENOMEM;
	f->next = nullptr;
	f->len = len;
	memcpy(f->bytes, frame, len);
	pthread_mutex_lock(&lib_lock);
	socket_stash *s = stashes;
	while (s && s->fd != fd)
		s = s->next;
	if (s == nullptr) {
		s = static_cast<socket_stash *>(::calloc(1, sizeof *s));
		if (s == nullptr) {
			pthread_mutex_unlock(&lib_lock);
			::free(f);
			return ENOMEM;
		}
		s->fd = fd;
		s->next = stashes;
		stashes = s;
	}
	if (s->tail)
		s->tail->next = f;
	else
		s->head = f;
	s->tail = f;
	pthread_mutex_unlock(&lib_lock);
	return 0;
}

stashed_frame *stash_pop(int fd)
{
	pthread_mutex_lock(&lib_lock);
	stashed_frame *f = nullptr;
	for (socket_stash *s = stashes; s; s = s->next) {
		if (s->fd != fd || s->head == nullptr)
			continue;
		f = s->head;
		s->head = f->next;
		if (s->head == nullptr)
			s->tail = nullptr;
		break;
	}
	pthread_mutex_unlock(&lib_lock);
	return f;
}

bool stash_empty(int fd)
{
	pthread_mutex_lock(&lib_lock);
	bool empty = true;
	for (socket_stash *s = stashes; s; s = s->next)
		if (s->fd == fd && s->head)
			empty = false;
	pthread_mutex_unlock(&lib_lock);
	return empty;
}

// Receives one frame into buf (NGW_FRAME_MAX bytes), waiting no longer
// than the deadline. Its length, or -1 with errno; a closed connection is
// ECONNRESET, a host silent until the deadline ETIMEDOUT.
//
// A frame already there (a reply after its result) is taken at once.
// While the host is expected to answer soon, the receive itself is
// tried again and again: one system call finds a frame or its absence,
// where a poll would take a second to fetch it. Only then does the
// wait sleep.
ssize_t recv_frame(int fd, uint8_t *buf, int64_t deadline)
{
	int64_t spin_end = 0;
	for (;;) {
		ssize_t n = recv(fd, buf, NGW_FRAME_MAX, MSG_TRUNC | MSG_DONTWAIT);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN) {
			int64_t now = now_ns();
			if (spin_end == 0) {
				spin_end = now + SPIN_NS;
				if (spin_end > deadline)
					spin_end = deadline;
			}
			if (now < spin_end) {
				__builtin_ia32_pause();
				continue;
			}
			int r = sleep_readable(fd, deadline);
			if (r > 0)
				continue;
			if (r == 0)
				errno = ETIMEDOUT;
			return -1;
		}
		if (n < 0)
			return -1;
		if (n == 0) {
			errno = ECONNRESET;
			return -1;
		}
		if (n > static_cast<ssize_t>(NGW_FRAME_MAX)) {
			errno = EMSGSIZE;
			return -1;
		}
		return n;
	}
}

// What a receive loop does with a frame: leaves it (a stray), keeps it in
// the socket's stash for NgRecvMsg, or takes it.
// stash_joined keeps only the reply that a result's frame carries after
// the result (see joined_reply).
enum class frame_use { skip, stash, stash_joined, take };

// A result's frame may carry the request's first reply after the result
// itself: whole, as its own frame would be.
bool joined_reply(const ngw_hdr &h, size_t len)
{
	return h.kind == NGW_RESULT && len > sizeof h;
}

// The one receive loop: receives frames into buf (NGW_FRAME_MAX bytes)
// until `use` takes one, waiting no longer than the deadline for all of
// them. `use` sees each frame's header, a zero one (kind 0) for a frame
// shorter than a header. The taken frame's length, with its header in *h;
// or -1 with errno.
template <class Use>
ssize_t recv_until(int fd, uint8_t *buf, ngw_hdr *h, int64_t deadline, Use use)
{
	for (;;) {
		ssize_t n = recv_frame(fd, buf, deadline);
		if (n < 0)
			return -1;
		*h = {};
		if (static_cast<size_t>(n) >= sizeof *h)
			memcpy(h, buf, sizeof *h);
		switch (use(*h, static_cast<size_t>(n))) {
		case frame_use::take:
			return n;
		case frame_use::stash:
			if (stash_push(fd, buf, static_cast<size_t>(n)) != 0)
				dbg(1, "dropped a waiting reply: no memory");
			break;
		case frame_use::stash_joined:
			if (stash_push(fd, buf + sizeof *h, static_cast<size_t>(n) - sizeof *h) != 0)
				dbg(1, "dropped a waiting reply: no memory");
			break;
		case frame_use::skip:
			break;
		}
	}
}

int send_frame(int fd, const void *a, size_t alen, const void *b, size_t blen,
    const void *c, size_t clen)
{
	struct iovec iov[3] = {{const_cast<void *>(a), alen}, {const_cast<void *>(b), blen},
	    {const_cast<void *>(c), clen}};
	struct msghdr mh = {};
	mh.msg_iov = iov;
	mh.msg_iovlen = 3;
	for (;;) {
		ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			errno = ETIMEDOUT;  // no room at the host within the time-out
		return n < 0 ? -1 : 0;
	}
}

// One frame buffer per thread, since replies can be large and sends are
// frequent; freed when the thread ends.
struct thread_frame_buffer {
	uint8_t *p = nullptr;
	~thread_frame_buffer() { ::free(p); }
};

uint8_t *frame_buffer()
{
	static thread_local thread_frame_buffer buf;
	if (buf.p == nullptr)
		buf.p = static_cast<uint8_t *>(::malloc(NGW_FRAME_MAX));
	return buf.p;
}

bool valid_node_name(const char *name)
{
	size_t n = strlen(name);
	if (n >= NGW_NAME_MAX)
		return false;
	for (size_t i = 0; i < n; i++)
		if (name[i] == '.' || name[i] == ':' || name[i] == '[' || name[i] == ']' ||
		    static_cast<unsigned char>(name[i]) <= ' ')
			return false;
	return true;
}

int connect_host(int *fdp)
{
	const char *path = NgSocketPath();
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof sa.sun_path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	strcpy(sa.sun_path, path);
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (bound_sends(fd) < 0 ||
	    connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
		int e = errno == EAGAIN ? ETIMEDOUT : errno;
		dbg(1, "connect %s: %s", path, strerror(e));
		close(fd);
		errno = e;
		return -1;
	}
	*fdp = fd;
	return 0;
}

// Sends a hello and waits for the welcome, until the deadline.
int hello(int fd, uint32_t role, const char *name, uint32_t node_id, uint64_t key,
    ngw_welcome *out, int64_t deadline)
{
	ngw_hdr h = {};
	h.kind = NGW_HELLO;
	ngw_hello hl = {};
	hl.magic = NGW_MAGIC;
	hl.role = role;
	hl.node_id = node_id;
	hl.data_key = key;
	if (name)
		snprintf(hl.name, sizeof hl.name, "%s", name);
	uint8_t *buf = frame_buffer();
	if (buf == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	if (send_frame(fd, &h, sizeof h, &hl, sizeof hl, nullptr, 0) < 0)
		return -1;
	// The host's first frame is its answer.
	ssize_t n = recv_until(fd, buf, &h, deadline, [](const ngw_hdr &, size_t) { return frame_use::take; });
	if (n < 0)
		return -1;
	if (static_cast<size_t>(n) < sizeof h || h.kind != NGW_WELCOME) {
		errno = EPROTO;
		return -1;
	}
	if (h.status != 0) {
		errno = static_cast<int>(h.status);
		return -1;
	}
	if (static_cast<size_t>(n) < sizeof h + sizeof *out) {
		errno = EPROTO;
		return -1;
	}
	memcpy(out, buf + sizeof h, sizeof *out);
	return 0;
}

// Copies a DELIVER frame's message and sender out; returns the length
// copied, or -1 with errno.
int copy_delivery(const uint8_t *frame, size_t len, struct ng_mesg *rep, size_t replen,
    char *path)
{
	ngw_msg_view v;
	int e = ngw_check_msg_frame(frame, len, &v);
	if (e) {
		errno = e;
		return -1;
	}
	size_t n = v.msglen < replen ? v.msglen : replen;
	memcpy(rep, v.msg, n);
	if (path)
		snprintf(path, NG_PATHSIZ, "%s", v.path);
	dbg(1, "received %zu bytes from \"%s\" token %u", v.msglen, v.path, v.token);
	return static_cast<int>(n);
}

// The frames a receive of messages takes: deliveries, and results that
// carry one (a late answer to an exchange that gave up); others are skipped.
frame_use take_delivery(const ngw_hdr &r, size_t len)
{
	if (r.kind == NGW_DELIVER || joined_reply(r, len))
		return frame_use::take;
	if (r.kind != 0)
		dbg(1, "skipped a frame of kind %u", r.kind);
	return frame_use::skip;
}

// Reads the next DELIVER frame, first from the stash. Data and stray
// frames are skipped. Returns the frame length; the frame is in *frame
// (the stashed copy, to free, or the thread's buffer).
ssize_t next_delivery(int cs, const uint8_t **frame, stashed_frame **owned)
{
	*owned = stash_pop(cs);
	if (*owned) {
		*frame = (*owned)->bytes;
		return static_cast<ssize_t>((*owned)->len);
	}
	uint8_t *buf = frame_buffer();
	if (buf == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	ngw_hdr h;
	ssize_t n = recv_until(cs, buf, &h, deadline_from_now(), take_delivery);
	*frame = buf;
	if (n > 0 && joined_reply(h, static_cast<size_t>(n))) {
		*frame = buf + sizeof h;
		n -= static_cast<ssize_t>(sizeof h);
	}
	return n;
}

}  // namespace

const char *NgSocketPath(void)
{
	const char *p = getenv("NGD_SOCKET");
	return p && *p ? p : NGD_SOCKET_DEFAULT;
}

int NgSetDebug(int level)
{
	int old = debug_level;
	debug_level = level;
	return old;
}

int NgSetTimeout(int ms)
{
	return __atomic_exchange_n(&timeout_ms, ms > 0 ? ms : NG_TIMEOUT_DEFAULT_MS, __ATOMIC_RELAXED);
}

int NgMkSockNodeOn(int fd, const char *name)
{
	if (name == nullptr)
		name = "";
	if (!valid_node_name(name)) {
		errno = EINVAL;
		return -1;
	}
	stash_forget(fd);
	ngw_welcome w;
	if (bound_sends(fd) < 0 || hello(fd, NGW_ROLE_CONTROL, name, 0, 0, &w, deadline_from_now()) < 0) {
		dbg(1, "socket node \"%s\": %s", name, strerror(errno));
		return -1;
	}
	dbg(1, "socket node \"%s\" has ID %x", w.name, w.node_id);
	return 0;
}

int NgMkSockNode(const char *name, int *csp, int *dsp)
{
	if (name == nullptr)
		name = "";
	if (!valid_node_name(name)) {
		errno = EINVAL;
		return -1;
	}
	// One time-out for the whole handshake, both sockets.
	int64_t deadline = deadline_from_now();
	int cs, ds = -1;
	if (connect_host(&cs) < 0)
		return -1;
	stash_forget(cs);
	ngw_welcome w;
	if (hello(cs, NGW_ROLE_CONTROL, name, 0, 0, &w, deadline) < 0) {
		int e = errno;
		dbg(1, "socket node \"%s\": %s", name, strerror(e));
		close(cs);
		errno = e;
		return -1;
	}
	if (dsp) {
		ngw_welcome dw;
		if (connect_host(&ds) < 0 || hello(ds, NGW_ROLE_DATA, nullptr, w.node_id, w.data_key, &dw, deadline) < 0) {
			int e = errno;
			if (ds >= 0)
				close(ds);
			close(cs);
			errno = e;
			return -1;
		}
		*dsp = ds;
	}
	*csp = cs;
	dbg(1, "socket node \"%s\" has ID %x", w.name, w.node_id);
	return 0;
}

namespace {

// Sends one control message: the request's token, or -1 with errno. With
// `join`, the host may send the first reply in the frame of the result.
int send_only(int cs, const char *path, int cookie, int cmd, const void *args, size_t arglen,
    bool join = false)
{
	if (path == nullptr || (args == nullptr && arglen > 0)) {
		errno = EINVAL;
		return -1;
	}
	size_t pathlen = strlen(path) + 1;
	if (pathlen > NGW_PATH_MAX) {
		errno = ENAMETOOLONG;
		return -1;
	}
	if (arglen > NGW_ARGLEN_MAX) {
		errno = EMSGSIZE;
		return -1;
	}
	struct ng_mesg msg;
	memset(&msg, 0, sizeof msg);
	msg.header.version = NG_VERSION;
	msg.header.arglen = static_cast<uint32_t>(arglen);
	msg.header.cmd = static_cast<uint32_t>(cmd);
	msg.header.flags = NGF_ORIG;
	msg.header.token = take_token();
	msg.header.typecookie = static_cast<uint32_t>(cookie);

	ngw_hdr h = {};
	h.kind = NGW_SEND;
	h.token = msg.header.token;
	h.pathlen = static_cast<uint16_t>(pathlen);
	h.count = join ? NGW_SEND_JOIN_REPLY : 0;
	// The path and the message header go out as one piece after ngw_hdr.
	uint8_t head[NGW_PATH_MAX + NGW_MSGHDR_SIZE];
	memcpy(head, path, pathlen);
	memcpy(head + pathlen, &msg, sizeof msg);
	dbg(1, "send to \"%s\" cookie %u cmd %d arglen %zu token %u", path,
	    static_cast<unsigned>(cookie), cmd, arglen, msg.header.token);
	if (send_frame(cs, &h, sizeof h, head, pathlen + sizeof msg, args, arglen) < 0)
		return -1;
	return static_cast<int>(msg.header.token);
}

// Reads up to the result of the request `token`: the length of its frame
// (in the thread's frame buffer), or -1 with errno. *count gets the number
// of replies the result announces, *deadline the end of the wait that
// began here.
ssize_t await_result(int cs, int token, unsigned *count, int64_t *deadline)
{
	uint8_t *buf = frame_buffer();
	if (buf == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	*deadline = deadline_from_now();
	ngw_hdr r;
	uint32_t want = static_cast<uint32_t>(token);
	ssize_t n = recv_until(cs, buf, &r, *deadline, [want](const ngw_hdr &f, size_t len) {
		// A reply that was waiting before this send: kept for NgRecvMsg.
		if (f.kind == NGW_DELIVER)
			return frame_use::stash;
		if ((f.kind == NGW_RESULT || f.kind == NGW_REJECT) && f.token == want)
			return frame_use::take;
		return joined_reply(f, len) ? frame_use::stash_joined : frame_use::skip;
	});
	if (n < 0)
		return -1;
	if (r.status != 0) {
		dbg(1, "token %u: %s", r.token, strerror(static_cast<int>(r.status)));
		errno = static_cast<int>(r.status);
		return -1;
	}
	*count = r.count;
	return n;
}

// Sends one control message and reads up to its result: the request's
// token, or -1 with errno; *count and *deadline as await_result's.
int send_request(int cs, const char *path, int cookie, int cmd, const void *args, size_t arglen,
    unsigned *count, int64_t *deadline)
{
	int token = send_only(cs, path, cookie, cmd, args, arglen);
	if (token < 0 || await_result(cs, token, count, deadline) < 0)
		return -1;
	return token;
}

}  // namespace

int NgSendMsg(int cs, const char *path, int cookie, int cmd, const void *args, size_t arglen)
{
	unsigned count;
	int64_t deadline;
	int token = send_request(cs, path, cookie, cmd, args, arglen, &count, &deadline);
	if (token < 0)
		return -1;
	// The replies follow the result at once; wait until the first is
	// readable, so that a select() right after the send sees it.
	if (count > 0 && stash_empty(cs))
		wait_readable(cs, deadline);
	return token;
}

int NgSendMsgStart(int cs, const char *path, int cookie, int cmd, const void *args, size_t arglen)
{
	return send_only(cs, path, cookie, cmd, args, arglen, true);
}

int NgSendRecvMsg(int cs, const char *path, int cookie, int cmd, const void *args, size_t arglen,
    int wait_ms, int *token, struct ng_mesg *rep, size_t replen, char *rpath, int *stage)
{
	*token = send_only(cs, path, cookie, cmd, args, arglen, true);
	if (*token < 0) {
		*stage = NG_SENDRECV_SEND;
		return -1;
	}
	return NgSendRecvMsgFinish(cs, *token, wait_ms, rep, replen, rpath, stage);
}

int NgSendRecvMsgFinish(int cs, int token, int wait_ms, struct ng_mesg *rep, size_t replen,
    char *rpath, int *stage)
{
	*stage = NG_SENDRECV_SEND;
	unsigned count;
	int64_t deadline;
	ssize_t rlen = await_result(cs, token, &count, &deadline);
	if (rlen < 0)
		return -1;
	*stage = NG_SENDRECV_RECV;
	uint8_t *buf = frame_buffer();
	// A reply that came in the result's frame follows it there, whole.
	const uint8_t *joined = nullptr;
	size_t joined_len = 0;
	if (static_cast<size_t>(rlen) > sizeof(ngw_hdr)) {
		joined = buf + sizeof(ngw_hdr);
		joined_len = static_cast<size_t>(rlen) - sizeof(ngw_hdr);
	}
	if (stashed_frame *f = stash_pop(cs)) {
		// Replies kept from before the send come first; the joined one
		// waits behind them.
		if (joined && stash_push(cs, joined, joined_len) != 0)
			dbg(1, "dropped a waiting reply: no memory");
		int r = copy_delivery(f->bytes, f->len, rep, replen, rpath);
		int e = errno;
		::free(f);
		errno = e;
		return r;
	}
	if (joined)
		return copy_delivery(joined, joined_len, rep, replen, rpath);
	// Announced replies are on their way and are waited for as long as
	// the send waits; a message that none announced, wait_ms at most.
	if (count == 0) {
		int64_t d = now_ns() + int64_t(wait_ms < 0 ? 0 : wait_ms) * 1000000;
		if (d < deadline)
			deadline = d;
	}
	ssize_t n = recv_frame(cs, buf, deadline);
	if (n < 0) {
		if (errno == ETIMEDOUT)
			*stage = NG_SENDRECV_WAIT;
		return -1;
	}
	ngw_hdr h = {};
	if (static_cast<size_t>(n) >= sizeof h)
		memcpy(&h, buf, sizeof h);
	if (take_delivery(h, static_cast<size_t>(n)) != frame_use::take) {
		// Not a message: the next one is waited for as NgRecvMsg waits.
		n = recv_until(cs, buf, &h, deadline_from_now(), take_delivery);
		if (n < 0)
			return -1;
	}
	if (joined_reply(h, static_cast<size_t>(n)))
		return copy_delivery(buf + sizeof h, static_cast<size_t>(n) - sizeof h, rep, replen, rpath);
	return copy_delivery(buf, static_cast<size_t>(n), rep, replen, rpath);
}

int NgRecvMsg(int cs, struct ng_mesg *rep, size_t replen, char *path)
{
	const uint8_t *frame;
	stashed_frame *owned;
	ssize_t n = next_delivery(cs, &frame, &owned);
	if (n < 0)
		return -1;
	int r = copy_delivery(frame, static_cast<size_t>(n), rep, replen, path);
	int e = errno;
	::free(owned);
	errno = e;
	return r;
}

int NgAllocRecvMsg(int cs, struct ng_mesg **rep, char *path)
{
	const uint8_t *frame;
	stashed_frame *owned;
	ssize_t n = next_delivery(cs, &frame, &owned);
	if (n < 0)
		return -1;
	int r = -1;
	ngw_msg_view v;
	int e = ngw_check_msg_frame(frame, static_cast<size_t>(n), &v);
	if (e == 0) {
		*rep = static_cast<struct ng_mesg *>(::malloc(v.msglen));
		if (*rep == nullptr)
			e = ENOMEM;
		else
			r = copy_delivery(frame, static_cast<size_t>(n), *rep, v.msglen, path);
	}
	::free(owned);
	if (e)
		errno = e;
	return r;
}

int NgSendData(int ds, const char *hook, const void *buf, size_t len)
{
	if (hook == nullptr || (buf == nullptr && len > 0)) {
		errno = EINVAL;
		return -1;
	}
	size_t hooklen = strlen(hook) + 1;
	if (hooklen > NG_HOOKSIZ) {
		errno = EINVAL;
		return -1;
	}
	if (len > NGW_DATA_MAX) {
		errno = EMSGSIZE;
		return -1;
	}
	ngw_hdr h = {};
	h.kind = NGW_DATA;
	h.pathlen = static_cast<uint16_t>(hooklen);
	dbg(2, "data out of hook \"%s\": %zu bytes", hook, len);
	return send_frame(ds, &h, sizeof h, hook, hooklen, buf, len);
}

int NgRecvData(int ds, void *buf, size_t len, char *hook)
{
	uint8_t *frame = frame_buffer();
	if (frame == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	ngw_hdr h;
	ssize_t n = recv_until(ds, frame, &h, deadline_from_now(), [frame](const ngw_hdr &f, size_t len) {
		size_t rest = len - sizeof f;
		bool whole = f.kind == NGW_DATA && f.pathlen != 0 && f.pathlen <= rest &&
		    frame[sizeof f + f.pathlen - 1] == '\0';
		return whole ? frame_use::take : frame_use::skip;
	});
	if (n < 0)
		return -1;
	size_t rest = static_cast<size_t>(n) - sizeof h;
	const char *name = reinterpret_cast<const char *>(frame + sizeof h);
	size_t plen = rest - h.pathlen;
	size_t c = plen < len ? plen : len;
	memcpy(buf, frame + sizeof h + h.pathlen, c);
	if (hook)
		snprintf(hook, NG_HOOKSIZ, "%s", name);
	dbg(2, "data on hook \"%s\": %zu bytes", name, plen);
	return static_cast<int>(c);
}
