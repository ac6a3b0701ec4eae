// source_common.h -- pieces the traffic-source node types share: replies
// to control messages, console lines, packets from captured bytes.
//
// A source node's threads read hook pointers from the node's state (set in
// connect, cleared in disconnect) and send on them only inside a kernel
// data section (kern::data_begin/data_end), which keeps hook memory alive;
// so disconnect never has to wait for them.
#ifndef TALLIX_NGD_SOURCE_COMMON_H
#define TALLIX_NGD_SOURCE_COMMON_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "../kern/kern.h"

// Answers the request in `item` with `len` bytes of `data` (none when len is
// 0): the reply replaces the request and is queued to the sender. Consumes
// the item. 0 or ENOMEM.
int source_reply(node_p node, item_p item, const void *data, size_t len);

// Frees a request item that gets no reply; returns `error` for chaining.
int source_done(item_p item, int error);

// The node's name for console lines: "name" or "[id]".
void source_node_label(node_p node, char *buf, size_t size);

// Adds to a counter that one thread writes and others read: a plain load
// and store is enough, and cheaper than an atomic add.
inline void source_count(std::atomic<uint64_t> &c, uint64_t v)
{
	c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// The 32-bit argument of a request: true and its value in *out when the
// argument is exactly that long.
inline bool source_arg_u32(const ng_mesg *msg, uint32_t *out)
{
	if (msg->header.arglen != sizeof *out)
		return false;
	memcpy(out, msg->data, sizeof *out);
	return true;
}

// A packet holding a copy of the bytes, or nullptr when memory is short.
// Frames up to 2 KiB come from the thread's mbuf cache.
inline struct mbuf *source_packet(const void *data, size_t len)
{
	struct mbuf *m = kern::m_gethdr(static_cast<int>(len));
	if (m == nullptr)
		return nullptr;
	memcpy(m->m_data, data, len);
	m->m_len = static_cast<int>(len);
	m->m_pkthdr.len = static_cast<int>(len);
	return m;
}

// Watches one hook of one source thread for a second in which its peer
// refused every frame it was given. Only that thread touches it.
struct refusal_watch {
	uint64_t given_at_start = 0, refused_at_start = 0;
	int64_t start_ns = 0;  // 0: no second begun
	int last_error = 0;    // the peer's last refusal
};

// Called by the thread now and then (after a batch of frames) with its
// counts of frames given to `hook` and refused. When every frame of a
// second or more was refused, prints one console line naming the hook
// ("in_ip"), the data-link type of its frames and the peer, at most once a
// minute per hook: `last_warned` (the second of the last line) is shared
// by every thread that feeds the hook. `hook` must be valid (in a data
// section).
void source_watch_refusals(refusal_watch *w, int64_t now_ns, uint64_t given, uint64_t refused,
    std::atomic<int64_t> *last_warned, const char *label, hook_p hook, const char *dlt);

// The monotonic clock, coarse and cheap, in nanoseconds.
int64_t source_clock_ns();

#endif
