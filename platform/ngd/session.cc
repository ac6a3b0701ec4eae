// session.cc -- a client connection's own thread: the hello, the socket
// node's making, serving the client's requests and data, writing out what
// the node queued, and turning away connections that cannot be served.
//
// One thread per connection. The thread alone writes to the client, so
// the order of frames is the order in which it writes them: the result of
// a send first, then whatever the node received meanwhile.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../kern/kern.h"
#include "ng_wire.h"
#include "access.h"
#include "control_socket.h"
#include "socket_node.h"
#include "socket_session.h"

namespace {

constexpr int HELLO_WAIT_MS = 10000;     // a connection must introduce itself
constexpr size_t RECV_SMALL = 4096;      // a connection's buffer between large frames

// Every open connection, so that stop can wake each thread.
std::mutex conn_lock;
std::condition_variable conn_cv;
std::set<int> conn_fds;
int conn_threads;
bool stopping;

// ---- frames ----------------------------------------------------------------

int send_all(int fd, const void *p, size_t len, int flags)
{
	for (;;) {
		ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | flags);
		if (n < 0 && errno == EINTR)
			continue;
		return n < 0 ? errno : 0;
	}
}

int send_status(int fd, uint32_t kind, uint32_t status, uint32_t token, uint16_t count)
{
	ngw_hdr h = {};
	h.kind = kind;
	h.status = status;
	h.token = token;
	h.count = count;
	return send_all(fd, &h, sizeof h, 0);
}

// Writes the queued frames, after `first` if given, in as few system calls
// as the queue allows; false when the client is gone. With `joined`, the
// first queued frame goes out in the same frame as `first`, right after
// it, when the two fit in the largest frame.
bool flush(session &s, const ngw_hdr *first = nullptr, bool joined = false)
{
	// Fixed arrays: writing out allocates nothing, so that it works when
	// memory is short.
	constexpr size_t BATCH = 32;
	frame batch[BATCH];
	struct iovec data[BATCH];
	bool lead = first != nullptr;
	for (;;) {
		size_t nbatch = 0, ndata = 0;
		int data_fd;
		{
			std::lock_guard<std::mutex> g(s.lock);
			data_fd = s.data_fd;  // closed only by this thread
			while (!s.out.empty() && nbatch < BATCH) {
				batch[nbatch++] = std::move(s.out.front());
				s.out.pop_front();
			}
			ndata = s.data_out.peek(data, BATCH);
		}
		if (nbatch == 0 && ndata == 0 && !lead)
			return true;
		struct iovec iov[BATCH + 1];
		struct mmsghdr mm[BATCH + 1] = {};
		size_t n = 0, i = 0;
		if (lead) {
			iov[0] = {const_cast<ngw_hdr *>(first), sizeof *first};
			mm[0].msg_hdr.msg_iov = &iov[0];
			mm[0].msg_hdr.msg_iovlen = 1;
			if (joined && nbatch > 0 && sizeof *first + batch[0].size() <= NGW_FRAME_MAX) {
				iov[1] = {batch[0].data(), batch[0].size()};
				mm[0].msg_hdr.msg_iovlen = 2;
				i = 1;
			}
			n = 1;
			lead = false;
		}
		for (; i < nbatch; i++, n++) {
			iov[i + 1] = {batch[i].data(), batch[i].size()};
			mm[n].msg_hdr.msg_iov = &iov[i + 1];
			mm[n].msg_hdr.msg_iovlen = 1;
		}
		for (size_t done = 0; done < n;) {
			int r = sendmmsg(s.fd, mm + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
			if (r < 0 && errno == EINTR)
				continue;
			if (r <= 0)
				return false;
			done += static_cast<size_t>(r);
		}
		// Packets are dropped rather than stall the control connection.
		for (size_t i = 0; i < ndata; i++)
			if (data_fd >= 0)
				send_all(data_fd, data[i].iov_base, data[i].iov_len, MSG_DONTWAIT);
		if (ndata > 0) {
			std::lock_guard<std::mutex> g(s.lock);
			s.data_out.release(ndata);
		}
		for (size_t i = 0; i < nbatch; i++)
			frame().swap(batch[i]);
	}
}

// One NGW_SEND: run it, answer with its result, then the replies.
bool handle_send(session &s, const uint8_t *buf, size_t len)
{
	ngw_hdr h;
	std::memcpy(&h, buf, sizeof h);
	ngw_msg_view v;
	int error = ngw_check_msg_frame(buf, len, &v);
	if (error) {
		if (access_policy().debug)
			kern::printf("ngd: socket node [%x]: malformed frame (%zu bytes): %s\n", s.id, len,
			    std::strerror(error));
		return send_status(s.fd, NGW_REJECT, static_cast<uint32_t>(error), h.token, 0) == 0;
	}
	{
		std::lock_guard<std::mutex> g(s.lock);
		s.reply_lost = false;
	}
	ng_mesg *msg = static_cast<ng_mesg *>(malloc(v.msglen, M_NETGRAPH_MSG, M_NOWAIT));
	if (msg == nullptr) {
		error = ENOMEM;
	} else {
		std::memcpy(msg, v.msg, v.msglen);
		if (access_policy().debug)
			kern::printf("ngd: socket node [%x]: to \"%s\" cookie %u cmd %u arglen %u token %u\n",
			    s.id, v.path, msg->header.typecookie, msg->header.cmd, msg->header.arglen,
			    msg->header.token);
		// An accounting client's message goes to the node that was checked.
		std::string resolved;
		const char *path = v.path;
		if (s.role == client_role::accounting) {
			error = access_check_accounting(s.cred, s.node, v.path, msg, &resolved);
			if (!resolved.empty())
				path = resolved.c_str();
		}
		access_scope scope(s.host_level ? nullptr : &s.cred);
		if (error != 0)
			free(msg, M_NETGRAPH_MSG);
		else
			error = kern::send_msg(s.node, path, msg);
	}
	size_t count;
	{
		std::lock_guard<std::mutex> g(s.lock);
		count = s.out.size();
		if (s.reply_lost && error == 0)
			error = ENOMEM;
	}
	ngw_hdr result = {};
	result.kind = NGW_RESULT;
	result.status = static_cast<uint32_t>(error);
	result.token = v.token;
	result.count = static_cast<uint16_t>(count > 0xffff ? 0xffff : count);
	// A client that asked for it gets its first reply in the result's
	// frame: one frame to write and to read instead of two.
	return flush(s, &result, h.count == NGW_SEND_JOIN_REPLY);
}

// A packet from the data socket, out of one of the node's hooks.
void handle_data(session &s, const uint8_t *buf, size_t len)
{
	ngw_hdr h;
	if (len < sizeof h)
		return;
	std::memcpy(&h, buf, sizeof h);
	size_t rest = len - sizeof h;
	if (h.kind != NGW_DATA || h.pathlen == 0 || h.pathlen > rest || h.pathlen > NG_HOOKSIZ ||
	    buf[sizeof h + h.pathlen - 1] != '\0')
		return;
	const char *name = reinterpret_cast<const char *>(buf + sizeof h);
	struct mbuf *m = kern::m_from_bytes(buf + sizeof h + h.pathlen, rest - h.pathlen);
	if (m)
		kern::send_data(s.node, name, m);
}

ssize_t recv_frame(int fd, uint8_t *buf, size_t cap)
{
	for (;;) {
		ssize_t n = recv(fd, buf, cap, MSG_TRUNC);
		if (n < 0 && errno == EINTR)
			continue;
		return n;
	}
}

// Receives the next frame into `buf`, which grows for a large frame up to
// the largest one allowed; an idle connection keeps only a small buffer.
// The frame's full length, as recv_frame gives it.
// When the buffer cannot grow the frame is taken cut short and *nomem is
// set: the client is told ENOMEM.
ssize_t recv_next(int fd, std::vector<uint8_t> &buf, bool *nomem)
{
	*nomem = false;
	uint8_t probe;
	ssize_t len;
	do
		len = recv(fd, &probe, sizeof probe, MSG_PEEK | MSG_TRUNC);
	while (len < 0 && errno == EINTR);
	if (len <= 0)
		return len;
	size_t want = static_cast<size_t>(len) > NGW_FRAME_MAX ? NGW_FRAME_MAX : static_cast<size_t>(len);
	if (want > buf.size()) {
		try {
			buf.resize(want);
		} catch (const std::bad_alloc &) {
			*nomem = true;
		}
	}
	return recv_frame(fd, buf.data(), buf.size());
}

int64_t monotonic_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// How long a connection's thread looks for the client's next request
// after answering one, before it sleeps: a client walking a table sends
// its next request within microseconds, and waking a sleeping thread
// costs more than that on many machines. A silent client costs this much
// CPU once per request, no more.
constexpr int64_t NEXT_REQUEST_SPIN_NS = 50 * 1000;
// While it looks, the thread tries the receive itself, which takes a
// request in one system call, and every few tries polls all of the
// connection's sockets for the rest of its work.
constexpr int SPIN_POLL_EVERY = 8;
// A connection that has been busy keeps a buffer for the largest frame,
// so that its requests need no look at their size first, until it has
// been idle this long. The buffer is mapped, not filled: only the pages
// that frames reach take memory.
constexpr int IDLE_MS = 1000;

struct frame_area {
	uint8_t *p = nullptr;
	frame_area() = default;
	frame_area(const frame_area &) = delete;
	frame_area &operator=(const frame_area &) = delete;
	~frame_area() { release(); }
	// False when memory is short.
	bool take()
	{
		if (p == nullptr) {
			void *m = mmap(nullptr, NGW_FRAME_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (m != MAP_FAILED)
				p = static_cast<uint8_t *>(m);
		}
		return p != nullptr;
	}
	void release()
	{
		if (p != nullptr)
			munmap(p, NGW_FRAME_MAX);
		p = nullptr;
	}
};

// Looks for the client's next request until spin_end, receiving it into
// area (NGW_FRAME_MAX bytes): its length; 0 when the client has closed;
// -1 when the time is up (errno 0) or another socket has work (pfd then
// says which), or with errno.
ssize_t spin_for_request(struct pollfd *pfd, nfds_t n, uint8_t *area, int64_t spin_end)
{
	for (int tries = 1;; tries++) {
		ssize_t len = recv(pfd[0].fd, area, NGW_FRAME_MAX, MSG_TRUNC | MSG_DONTWAIT);
		if (len >= 0)
			return len;
		if (errno != EAGAIN && errno != EINTR)
			return -1;
		if (tries % SPIN_POLL_EVERY == 0) {
			int r = poll(pfd, n, 0);
			if (r != 0) {
				errno = r < 0 ? errno : 0;
				return -1;
			}
			if (monotonic_ns() >= spin_end) {
				errno = 0;
				return -1;
			}
		}
		__builtin_ia32_pause();
	}
}

void shrink(std::vector<uint8_t> &buf)
{
	if (buf.size() > RECV_SMALL) {
		buf.resize(RECV_SMALL);
		buf.shrink_to_fit();
	}
}

// One frame from the client, its first `cap` bytes at `p` (n is its full
// length, which may exceed cap; nomem: the buffer could not grow to it).
// False when the connection must end. *answered: it was a request, now
// answered.
bool serve_frame(session &s, const uint8_t *p, size_t cap, ssize_t n, bool nomem, bool *answered)
{
	*answered = false;
	ngw_hdr h = {};
	if (static_cast<size_t>(n) > cap) {
		std::memcpy(&h, p, sizeof h);
		return send_status(s.fd, NGW_REJECT, nomem ? ENOMEM : EMSGSIZE, h.token, 0) == 0;
	}
	if (static_cast<size_t>(n) < sizeof h)
		return send_status(s.fd, NGW_REJECT, EBADMSG, 0, 0) == 0;
	std::memcpy(&h, p, sizeof h);
	if (h.kind != NGW_SEND)
		return send_status(s.fd, NGW_REJECT, EPROTO, h.token, 0) == 0;
	*answered = true;
	return handle_send(s, p, static_cast<size_t>(n));
}

void serve(const std::shared_ptr<session> &sp, std::vector<uint8_t> &buf)
{
	session &s = *sp;
	frame_area area;
	int64_t spin_end = 0;
	for (;;) {
		shrink(buf);
		if (!flush(s))
			return;
		int data_fd;
		{
			std::lock_guard<std::mutex> g(s.lock);
			data_fd = s.data_fd;
		}
		struct pollfd pfd[3] = {{s.fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}, {data_fd, POLLIN, 0}};
		nfds_t nfds = data_fd >= 0 ? 3 : 2;
		int r = 0;
		if (spin_end != 0 && area.take()) {
			ssize_t n = spin_for_request(pfd, nfds, area.p, spin_end);
			if (n == 0)
				return;
			spin_end = 0;
			if (n > 0) {
				bool answered;
				if (!serve_frame(s, area.p, NGW_FRAME_MAX, n, false, &answered))
					return;
				if (answered)
					spin_end = monotonic_ns() + NEXT_REQUEST_SPIN_NS;
				continue;
			}
			if (errno != 0 && errno != EINTR)
				return;
			r = pfd[0].revents | pfd[1].revents | (nfds == 3 ? pfd[2].revents : 0);
		}
		spin_end = 0;
		if (r == 0) {
			// Idle: the frame area goes once the connection has rested.
			do
				r = poll(pfd, nfds, area.p != nullptr ? IDLE_MS : -1);
			while (r < 0 && errno == EINTR);
			if (r == 0) {
				area.release();
				continue;
			}
		}
		if (r < 0)
			return;
		if (pfd[1].revents & POLLIN) {
			uint64_t n;
			if (read(s.wake_fd, &n, sizeof n) < 0) {
				// Nothing to do: the queues are looked at anyway.
			}
		}
		if (data_fd >= 0 && pfd[2].revents) {
			bool nomem;
			ssize_t n = recv_next(data_fd, buf, &nomem);
			if (n <= 0) {
				std::lock_guard<std::mutex> g(s.lock);
				{
					std::lock_guard<std::mutex> cg(conn_lock);
					conn_fds.erase(s.data_fd);
				}
				close(s.data_fd);
				s.data_fd = -1;
				s.data_out.close();
			} else if (!nomem && static_cast<size_t>(n) <= buf.size()) {
				handle_data(s, buf.data(), static_cast<size_t>(n));
			}
		}
		if (pfd[0].revents) {
			bool nomem;
			ssize_t n = recv_next(s.fd, buf, &nomem);
			if (n <= 0)
				return;
			bool answered;
			if (!serve_frame(s, buf.data(), buf.size(), n, nomem, &answered))
				return;
			if (answered)
				spin_end = monotonic_ns() + NEXT_REQUEST_SPIN_NS;
		}
	}
}

bool welcome(int fd, uint32_t status, const session *s)
{
	uint8_t buf[sizeof(ngw_hdr) + sizeof(ngw_welcome)] = {};
	ngw_hdr h = {};
	h.kind = NGW_WELCOME;
	h.status = status;
	std::memcpy(buf, &h, sizeof h);
	size_t len = sizeof h;
	if (s) {
		ngw_welcome w = {};
		w.node_id = s->id;
		w.data_key = s->data_key;
		std::snprintf(w.name, sizeof w.name, "%s", ng_node_name(s->node));
		std::memcpy(buf + sizeof h, &w, sizeof w);
		len += sizeof w;
	}
	return send_all(fd, buf, len, 0) == 0;
}

uint64_t new_key()
{
	static std::mutex m;
	static std::random_device rd;
	std::lock_guard<std::mutex> g(m);
	return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// Makes the socket node and serves the connection until it ends.
void run_control(int fd, const ngw_hello &hello, const peer_cred *peer, client_role role)
{
	// A client that cannot be served is told ENOMEM at once.
	std::shared_ptr<session> sp;
	std::vector<uint8_t> buf;
	try {
		sp = std::make_shared<session>();
		buf.resize(RECV_SMALL);
	} catch (const std::exception &) {
		welcome(fd, ENOMEM, nullptr);
		return;
	}
	session &s = *sp;
	s.server = std::this_thread::get_id();
	if (peer != nullptr) {
		s.has_cred = true;
		s.cred = *peer;
		s.role = role;
		s.host_level = access_host_level(peer->uid);
	}
	s.fd = fd;
	s.data_key = new_key();
	s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (s.wake_fd < 0) {
		welcome(fd, static_cast<uint32_t>(errno), nullptr);
		close(fd);
		return;
	}
	int error = std::memchr(hello.name, '\0', sizeof hello.name) ? 0 : EINVAL;
	if (error == 0)
		error = kern::node_make("socket", &s.node);
	if (error == 0) {
		s.id = ng_node_id(s.node);
		if (auto *holder = new (std::nothrow) std::shared_ptr<session>(sp))
			ng_node_set_private(s.node, holder);
		else
			error = ENOMEM;
	}
	if (error == 0)
		error = session_register(sp);
	if (error == 0 && (error = access_client_joined(s.id, s.has_cred ? &s.cred : nullptr)) != 0)
		session_unregister(s.id);
	if (error == 0 && hello.name[0] != '\0')
		error = access_name_socket_node(s.node, hello.name, s.has_cred ? &s.cred : nullptr);
	if (error == 0 && welcome(fd, 0, &s)) {
		if (access_policy().debug)
			kern::printf("ngd: socket node [%x] \"%s\" connected\n", s.id, hello.name);
		try {
			serve(sp, buf);
		} catch (const std::exception &e) {
			kern::printf("ngd: socket node [%x]: connection ended: %s\n", s.id, e.what());
		}
	} else if (error != 0) {
		welcome(fd, static_cast<uint32_t>(error), nullptr);
	}

	if (s.id != 0) {
		session_unregister(s.id);
		access_client_left(s.id);
	}
	bool gone;
	{
		std::lock_guard<std::mutex> g(s.lock);
		gone = s.node_gone;
	}
	if (s.node) {
		if (!gone)
			kern::node_shutdown(s.node);
		ng_unref_node(s.node);
		s.node = nullptr;
	}
	std::lock_guard<std::mutex> g(s.lock);
	s.closed = true;
	s.out.clear();
	s.data_out.close();
	if (s.data_fd >= 0) {
		std::lock_guard<std::mutex> cg(conn_lock);
		conn_fds.erase(s.data_fd);
		close(s.data_fd);
		s.data_fd = -1;
	}
	close(s.wake_fd);
	if (access_policy().debug)
		kern::printf("ngd: socket node [%x] disconnected\n", s.id);
	// fd itself is closed by the connection's thread.
}

// Joins a data connection to its socket node; true when the node took it.
// Only the node's own client (the same uid), or one with the host's own
// rights, may join it.
bool run_data(int fd, const ngw_hello &hello, const peer_cred *peer)
{
	std::shared_ptr<session> sp = session_find(hello.node_id);
	if (!sp || sp->data_key != hello.data_key) {
		welcome(fd, ENOENT, nullptr);
		return false;
	}
	if (access_check_data_join(peer, sp->id, sp->has_cred ? &sp->cred : nullptr) != 0) {
		welcome(fd, EPERM, nullptr);
		return false;
	}
	std::lock_guard<std::mutex> g(sp->lock);
	if (sp->closed || sp->data_fd >= 0) {
		welcome(fd, EBUSY, nullptr);
		return false;
	}
	if (!sp->data_out.open()) {
		welcome(fd, ENOMEM, nullptr);
		return false;
	}
	if (!welcome(fd, 0, sp.get())) {
		sp->data_out.close();
		return false;
	}
	sp->data_fd = fd;
	session_wake(*sp);
	return true;
}

// ---- refused connections ----------------------------------------------------

// A connection turned away for want of a slot is told why: one thread
// waits (a second at most) for each one's hello and answers it with the
// error, so that closing on unread input does not reset the connection
// before the client has read the answer. A few are kept; beyond that a
// connection is answered only if its hello is already there.
constexpr size_t REFUSALS_MAX = 64;
constexpr int REFUSAL_WAIT_MS = 1000;

struct refusal {
	int fd;
	uint32_t status;
	std::chrono::steady_clock::time_point until;
};
std::mutex refusal_lock;
std::vector<refusal> refusals;  // under refusal_lock
std::thread refuser;
bool refuser_stop;               // under refusal_lock

// Takes the hello if it is there and answers it; false when none came yet.
bool answer_refused(int fd, uint32_t status)
{
	uint8_t junk[sizeof(ngw_hdr) + sizeof(ngw_hello)];
	ssize_t n = recv(fd, junk, sizeof junk, MSG_DONTWAIT);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return false;
	if (n > 0)
		welcome(fd, status, nullptr);
	return true;
}

void refuser_main()
{
	pthread_setname_np(pthread_self(), "ngd-refuse");
	std::vector<refusal> mine;
	for (;;) {
		{
			std::lock_guard<std::mutex> g(refusal_lock);
			for (refusal &r : refusals)
				mine.push_back(r);
			refusals.clear();
			if (refuser_stop) {
				for (refusal &r : mine)
					close(r.fd);
				return;
			}
		}
		std::vector<pollfd> pfd;
		for (refusal &r : mine)
			pfd.push_back({r.fd, POLLIN, 0});
		poll(pfd.data(), pfd.size(), 50);
		auto now = std::chrono::steady_clock::now();
		std::vector<refusal> left;
		for (size_t i = 0; i < mine.size(); i++) {
			if ((pfd[i].revents != 0 && answer_refused(mine[i].fd, mine[i].status)) || now >= mine[i].until)
				close(mine[i].fd);
			else
				left.push_back(mine[i]);
		}
		mine.swap(left);
	}
}

// Turns a connection away with `status`; takes the descriptor.
void refuse_connection(int fd, uint32_t status)
{
	if (answer_refused(fd, status)) {
		close(fd);
		return;
	}
	std::lock_guard<std::mutex> g(refusal_lock);
	if (refuser_stop || refusals.size() >= REFUSALS_MAX) {
		close(fd);
		return;
	}
	refusals.push_back({fd, status, std::chrono::steady_clock::now() + std::chrono::milliseconds(REFUSAL_WAIT_MS)});
	if (!refuser.joinable()) {
		try {
			refuser = std::thread(refuser_main);
		} catch (const std::exception &) {
			refusals.pop_back();
			close(fd);
		}
	}
}

void connection_body(int fd, bool trusted, bool *keep_fd_out);

void connection_main(int fd, bool trusted, bool counted, uid_t uid)
{
	kern::thread_attach_reserved();
	bool keep_fd = false;
	// The last guard: a connection that meets an exception ends; the host
	// goes on.
	try {
		connection_body(fd, trusted, &keep_fd);
	} catch (const std::exception &e) {
		kern::printf("ngd: a connection ended: %s\n", e.what());
	}
	std::lock_guard<std::mutex> g(conn_lock);
	if (!keep_fd) {
		conn_fds.erase(fd);
		close(fd);
	}
	conn_threads--;
	if (counted)
		access_connection_done(uid, false);
	conn_cv.notify_all();
}

void connection_body(int fd, bool trusted, bool *keep_fd_out)
{
	bool &keep_fd = *keep_fd_out;
	peer_cred peer;
	client_role role = client_role::full;
	do {
		if (!trusted) {
			int error = peer_credentials(fd, &peer);
			if (error == 0)
				role = access_role(peer);
			if (error != 0 || role == client_role::none) {
				if (error == ENOMEM)
					kern::printf("ngd: refused a connection: no memory for its credentials\n");
				else
					kern::printf("ngd: refused connection from uid %u gid %u pid %d%s%s\n",
					    error ? 0u : peer.uid, error ? 0u : peer.gid, error ? 0 : peer.pid,
					    error ? ": " : "", error ? std::strerror(error) : "");
				// Take its hello first: closing on unread input would reset the
				// connection, and the client would not learn why.
				struct pollfd pfd = {fd, POLLIN, 0};
				uint8_t junk[sizeof(ngw_hdr) + sizeof(ngw_hello)];
				if (poll(&pfd, 1, 1000) == 1 && recv(fd, junk, sizeof junk, MSG_DONTWAIT) >= 0)
					welcome(fd, error == ENOMEM ? ENOMEM : EACCES, nullptr);
				break;
			}
		}
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, HELLO_WAIT_MS) <= 0)
			break;
		uint8_t buf[sizeof(ngw_hdr) + sizeof(ngw_hello)];
		ssize_t n = recv(fd, buf, sizeof buf, MSG_TRUNC);
		if (n <= 0)
			break;  // a probe, or a client that gave up
		ngw_hdr h;
		ngw_hello hello;
		if (static_cast<size_t>(n) != sizeof buf) {
			welcome(fd, EPROTO, nullptr);
			break;
		}
		std::memcpy(&h, buf, sizeof h);
		std::memcpy(&hello, buf + sizeof h, sizeof hello);
		if (h.kind != NGW_HELLO || hello.magic != NGW_MAGIC) {
			welcome(fd, EPROTO, nullptr);
			break;
		}
		if (hello.role == NGW_ROLE_CONTROL)
			run_control(fd, hello, trusted ? nullptr : &peer, role);
		else if (hello.role == NGW_ROLE_DATA)
			keep_fd = run_data(fd, hello, trusted ? nullptr : &peer);
		else
			welcome(fd, EPROTO, nullptr);
	} while (false);
}

}  // namespace

void session_start(int fd, bool trusted)
{
	// Who connects, as far as slots go: the kernel's word, cheap to ask.
	struct ucred uc = {};
	socklen_t len = sizeof uc;
	bool known = trusted || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0;
	bool host_level = trusted || (known && access_host_level(uc.uid));
	std::unique_lock<std::mutex> g(conn_lock);
	if (stopping) {
		close(fd);
		return;
	}
	char why[256];
	if (access_take_connection(uc, host_level, conn_threads, why, sizeof why) != 0) {
		g.unlock();
		kern::printf("%s", why);
		refuse_connection(fd, EUSERS);
		return;
	}
	if (int error = kern::thread_reserve()) {
		access_connection_done(uc.uid, host_level);
		g.unlock();
		kern::printf("ngd: refused a connection: %s\n", error == ENOMEM ?
		    "no memory for a thread" : "every thread slot is taken");
		refuse_connection(fd, error);
		return;
	}
	try {
		std::thread(connection_main, fd, trusted, !host_level, uc.uid).detach();
	} catch (const std::exception &e) {
		kern::thread_unreserve();
		access_connection_done(uc.uid, host_level);
		g.unlock();
		kern::printf("ngd: refused a connection: no thread for it: %s\n", e.what());
		refuse_connection(fd, EAGAIN);
		return;
	}
	conn_fds.insert(fd);
	conn_threads++;
}

void sessions_stop()
{
	{
		std::unique_lock<std::mutex> g(conn_lock);
		stopping = true;
		for (int fd : conn_fds)
			::shutdown(fd, SHUT_RDWR);
		conn_cv.wait(g, [] { return conn_threads == 0; });
	}
	{
		std::lock_guard<std::mutex> g(refusal_lock);
		refuser_stop = true;
	}
	if (refuser.joinable())
		refuser.join();
}

void sessions_wait_idle()
{
	std::unique_lock<std::mutex> g(conn_lock);
	conn_cv.wait(g, [] { return conn_threads == 0; });
}
