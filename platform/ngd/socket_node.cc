// socket_node.cc -- the "socket" node type: a client connection's node,
// and the sessions by node ID.
//
// The node's methods (which the kernel may call on any thread) only queue
// frames for the client and wake the connection's thread (session.cc),
// which alone writes to the client.
#include "socket_node.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../kern/kern.h"
#include "ng_generic.h"
#include "ng_wire.h"
#include "access.h"
#include "modules.h"
#include "socket_session.h"

// ---- the data ring -----------------------------------------------------------

bool data_ring::open()
{
	close();
	buf_ = new (std::nothrow) uint8_t[BYTES];
	if (buf_ == nullptr)
		return false;
	cap_ = BYTES;
	return true;
}

void data_ring::close()
{
	delete[] buf_;
	buf_ = nullptr;
	cap_ = head_ = tail_ = used_ = frames_ = 0;
	wrap_ = NONE;
}

uint8_t *data_ring::append(size_t len)
{
	size_t need = sizeof(uint32_t) + len;
	if (buf_ == nullptr || frames_ >= QUEUE_MAX || need > cap_)
		return nullptr;
	size_t at;
	if (tail_ > head_ || used_ == 0) {
		// Free: from the tail to the end, and before the head.
		if (cap_ - tail_ >= need) {
			at = tail_;
		} else if (head_ >= need) {
			wrap_ = tail_;
			used_ += cap_ - tail_;
			at = 0;
		} else {
			return nullptr;
		}
	} else if (tail_ < head_ && head_ - tail_ >= need) {
		at = tail_;
	} else {
		return nullptr;
	}
	uint32_t n = static_cast<uint32_t>(len);
	std::memcpy(buf_ + at, &n, sizeof n);
	tail_ = at + need;
	used_ += need;
	frames_++;
	return buf_ + at + sizeof n;
}

size_t data_ring::peek(struct iovec *out, size_t max) const
{
	size_t pos = head_, n = 0;
	for (; n < max && n < frames_; n++) {
		if (pos == wrap_)
			pos = 0;
		uint32_t len;
		std::memcpy(&len, buf_ + pos, sizeof len);
		out[n] = {buf_ + pos + sizeof len, len};
		pos += sizeof len + len;
	}
	return n;
}

void data_ring::release(size_t n)
{
	for (; n > 0 && frames_ > 0; n--) {
		if (head_ == wrap_) {
			used_ -= cap_ - head_;
			head_ = 0;
			wrap_ = NONE;
		}
		uint32_t len;
		std::memcpy(&len, buf_ + head_, sizeof len);
		head_ += sizeof len + len;
		used_ -= sizeof len + len;
		frames_--;
	}
	if (frames_ == 0) {
		head_ = tail_ = used_ = 0;
		wrap_ = NONE;
	}
}

namespace {

// The sessions by their nodes' IDs.
std::mutex sessions_lock;
std::map<ng_ID_t, std::weak_ptr<session>> sessions_by_id;

std::shared_ptr<session> *private_of(node_p node)
{
	return static_cast<std::shared_ptr<session> *>(ng_node_private(node));
}

// Counts a frame the client's queue had no room for; under the lock.
void count_dropped(session &s)
{
	if (s.dropped++ % 1000 == 0)
		kern::printf("ngd: socket node [%x]: client not reading, dropped %lu frames\n", s.id,
		    s.dropped);
}

void queue(session &s, std::deque<frame> &q, frame &&f)
{
	{
		std::lock_guard<std::mutex> g(s.lock);
		if (s.closed)
			return;
		if (q.size() >= QUEUE_MAX) {
			count_dropped(s);
			return;
		}
		q.push_back(std::move(f));
	}
	// The connection's own thread writes its queue out before it waits.
	if (std::this_thread::get_id() != s.server)
		session_wake(s);
}

// The path by which the client sees a node: "name:" or "[id]:".
std::string node_path_of(ng_ID_t id)
{
	char buf[NGG_NAMESIZ + 16];
	node_p n = kern::node_by_id(id);
	if (n && ng_node_name(n)[0] != '\0')
		std::snprintf(buf, sizeof buf, "%s:", ng_node_name(n));
	else
		std::snprintf(buf, sizeof buf, "[%x]:", id);
	if (n)
		ng_unref_node(n);
	return buf;
}

frame deliver_frame(const std::string &sender, const void *msg, size_t msglen)
{
	ngw_hdr h = {};
	h.kind = NGW_DELIVER;
	h.pathlen = static_cast<uint16_t>(sender.size() + 1);
	frame f(sizeof h + h.pathlen + msglen);
	std::memcpy(f.data(), &h, sizeof h);
	std::memcpy(f.data() + sizeof h, sender.c_str(), h.pathlen);
	std::memcpy(f.data() + sizeof h + h.pathlen, msg, msglen);
	return f;
}

// Queues a message for the client. When memory is short the message is
// lost, and the result of the client's request in hand says ENOMEM.
void queue_message(session &s, ng_ID_t sender, const void *msg, size_t len) noexcept
{
	kern::host_alloc_scope scope;
	try {
		queue(s, s.out, deliver_frame(node_path_of(sender), msg, len));
	} catch (const std::exception &) {
		std::lock_guard<std::mutex> g(s.lock);
		s.reply_lost = true;
		if (s.dropped++ % 1000 == 0)
			kern::printf("ngd: socket node [%x]: no memory for a message to the client\n", s.id);
	}
}

// ---- the node type ---------------------------------------------------------

int ng_socket_constructor(node_p)
{
	return 0;
}

// A message for the node: pass it to the client with its sender's path.
int ng_socket_rcvmsg(node_p node, item_p item, hook_p)
{
	std::shared_ptr<session> *sp = private_of(node);
	ng_mesg *msg = ngi_msg(item);
	if (sp && msg)
		queue_message(**sp, kern::ngi_source(item), msg, sizeof(ng_mesg) + msg->header.arglen);
	ng_free_item(item);
	return 0;
}

int ng_socket_newhook(node_p, hook_p, const char *)
{
	return 0;
}

// A packet on one of the node's hooks: to the data socket, if there is
// one. Any thread delivers here; the packet is copied into the data ring,
// or dropped when the ring has no room.
int ng_socket_rcvdata(hook_p hook, item_p item)
{
	std::shared_ptr<session> *sp = private_of(ng_hook_node(hook));
	struct mbuf *m = ngi_m(item);
	if (sp && m) {
		session &s = **sp;
		const char *name = ng_hook_name(hook);
		ngw_hdr h = {};
		h.kind = NGW_DATA;
		h.pathlen = static_cast<uint16_t>(std::strlen(name) + 1);
		size_t bytes = 0;
		for (const struct mbuf *b = m; b != nullptr; b = b->m_next)
			bytes += static_cast<size_t>(b->m_len);
		bytes = std::min(bytes, static_cast<size_t>(m->m_pkthdr.len));
		bool queued = false;
		{
			std::lock_guard<std::mutex> g(s.lock);
			if (s.data_fd >= 0 && !s.closed) {
				uint8_t *p = s.data_out.append(sizeof h + h.pathlen + bytes);
				if (p == nullptr) {
					count_dropped(s);
				} else {
					std::memcpy(p, &h, sizeof h);
					std::memcpy(p + sizeof h, name, h.pathlen);
					p += sizeof h + h.pathlen;
					for (const struct mbuf *b = m; b != nullptr && bytes > 0; b = b->m_next) {
						size_t n = std::min(static_cast<size_t>(b->m_len), bytes);
						std::memcpy(p, b->m_data, n);
						p += n;
						bytes -= n;
					}
					queued = true;
				}
			}
		}
		if (queued && std::this_thread::get_id() != s.server)
			session_wake(s);
	}
	ng_free_item(item);
	return 0;
}

// The node goes (its connection closed, or someone shut it down): close
// the client's connection too.
int ng_socket_shutdown(node_p node)
{
	std::shared_ptr<session> *sp = private_of(node);
	if (sp) {
		session &s = **sp;
		{
			std::lock_guard<std::mutex> g(s.lock);
			s.node_gone = true;
			if (!s.closed)
				::shutdown(s.fd, SHUT_RDWR);
		}
		ng_node_set_private(node, nullptr);
		delete sp;
	}
	ng_unref_node(node);
	return 0;
}

ng_type ng_socket_type = {
	.version = NG_ABI_VERSION,
	.name = "socket",
	.constructor = ng_socket_constructor,
	.rcvmsg = ng_socket_rcvmsg,
	.shutdown = ng_socket_shutdown,
	.newhook = ng_socket_newhook,
	.rcvdata = ng_socket_rcvdata,
};


}  // namespace

void session_wake(session &s)
{
	uint64_t one = 1;
	if (write(s.wake_fd, &one, sizeof one) < 0) {
		// The counter is only full when the thread is behind; it will look anyway.
	}
}

int session_register(const std::shared_ptr<session> &sp)
{
	std::lock_guard<std::mutex> g(sessions_lock);
	try {
		sessions_by_id[sp->id] = sp;
	} catch (const std::exception &) {
		return ENOMEM;
	}
	return 0;
}

void session_unregister(ng_ID_t id)
{
	std::lock_guard<std::mutex> g(sessions_lock);
	sessions_by_id.erase(id);
}

std::shared_ptr<session> session_find(ng_ID_t id)
{
	std::lock_guard<std::mutex> g(sessions_lock);
	auto it = sessions_by_id.find(id);
	return it != sessions_by_id.end() ? it->second.lock() : nullptr;
}

int socket_type_init(const socket_policy &p)
{
	access_init(p);
	kern::generic_host host;
	host.load_type = modules_load;
	host.unload_type = modules_unload;
	host.module_types = modules_types;
	host.may_make_node = access_room_for_a_node;
	host.node_named = [](ng_ID_t id) { access_note_name(id, access_current_client()); };
	kern::set_generic_host(std::move(host));
	return kern::type_register(&ng_socket_type);
}
