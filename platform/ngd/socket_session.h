// socket_session.h -- a client connection's state, which the socket node's
// methods (socket_node.cc) and the connection's own thread (session.cc)
// share. Private to those two files.
#ifndef TALLIX_NGD_SOCKET_SESSION_H
#define TALLIX_NGD_SOCKET_SESSION_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../kern/kern.h"
#include "access.h"

constexpr size_t QUEUE_MAX = 4096;       // frames waiting for a slow client

using frame = std::vector<uint8_t>;

// The packets for a data socket, in one ring of bytes that is taken when
// the data socket joins: a packet on a hook costs a copy, never an
// allocation. Each frame lies whole in the ring after its length; one that
// does not fit before the end starts at the beginning. Any thread appends
// (under the session's lock, copying the frame in before it lets go); only
// the connection's thread takes frames off: it looks at them under the
// lock, writes them out without it, and then releases them.
class data_ring {
public:
	static constexpr size_t BYTES = size_t(2) << 20;

	data_ring() = default;
	data_ring(const data_ring &) = delete;
	data_ring &operator=(const data_ring &) = delete;
	~data_ring() { close(); }

	bool open();                  // takes the memory; false when short
	void close();                 // gives it back; the ring is empty
	// Room for a frame of `len` bytes, null when the ring is closed, full,
	// or holds QUEUE_MAX frames.
	uint8_t *append(size_t len);
	// Up to `max` of the oldest frames, without taking them off; then
	// release takes that many off.
	size_t peek(struct iovec *out, size_t max) const;
	void release(size_t n);

private:
	static constexpr size_t NONE = SIZE_MAX;
	uint8_t *buf_ = nullptr;
	size_t cap_ = 0;
	size_t head_ = 0, tail_ = 0;  // the oldest frame; where the next goes
	size_t used_ = 0;             // bytes taken, a skipped end included
	size_t frames_ = 0;
	size_t wrap_ = NONE;          // where frames go on at the beginning
};

struct session {
	int fd = -1;                 // control connection; closed under lock
	int data_fd = -1;            // data connection, or -1
	int wake_fd = -1;            // eventfd: frames are queued
	node_p node = nullptr;       // with our reference from node_make
	ng_ID_t id = 0;
	uint64_t data_key = 0;
	std::mutex lock;             // guards everything below and the fds' closing
	std::deque<frame> out;       // for fd
	data_ring data_out;          // for data_fd, open while it is there
	unsigned long dropped = 0;
	bool reply_lost = false;     // a message for the client found no memory
	bool node_gone = false;      // shut down by someone else
	bool closed = false;
	std::thread::id server;      // the connection's thread; set before the node exists
	// Who the client is, as the kernel told at connect; fixed before the
	// node exists. None for the host's own start-up commands.
	bool has_cred = false;
	peer_cred cred;
	client_role role = client_role::full;
	bool host_level = true;      // root, the host's user, start-up commands
};

// Wakes the connection's thread: frames are queued.
void session_wake(session &s);

// The socket node's sessions by node ID (socket_node.cc): a session is
// found from its node's making to the end of its connection.
int session_register(const std::shared_ptr<session> &sp);   // 0 or ENOMEM
void session_unregister(ng_ID_t id);
std::shared_ptr<session> session_find(ng_ID_t id);

#endif
