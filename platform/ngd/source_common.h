// source_common.h -- pieces the traffic-source node types share: replies
// to control messages, console lines, and the hand-over of a hook to the
// threads that send on it.
#ifndef TALLIX_NGD_SOURCE_COMMON_H
#define TALLIX_NGD_SOURCE_COMMON_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "../kern/kern.h"

// Answers the request in `item` with `len` bytes of `data` (none when len is
// 0): the reply replaces the request and is queued to the sender. Consumes
// the item. 0 or ENOMEM.
int source_reply(node_p node, item_p item, const void *data, size_t len);

// Frees a request item that gets no reply; returns `error` for chaining.
int source_done(item_p item, int error);

// The node's name for console lines: "name" or "[id]".
void source_node_label(node_p node, char *buf, size_t size);

// A sender thread's mark, read by whoever takes a hook away: odd while the
// thread may hold a hook pointer it loaded from a slot.
struct alignas(64) source_sender_mark {
	std::atomic<uint64_t> seq{0};

	void enter() { seq.fetch_add(1, std::memory_order_seq_cst); }
	void leave() { seq.fetch_add(1, std::memory_order_release); }
};

// Waits until the thread behind `mark` has left the pass it was in (if
// any), so that it no longer holds a hook pointer cleared before the call.
inline void source_sender_wait(const source_sender_mark &mark)
{
	uint64_t s = mark.seq.load(std::memory_order_seq_cst);
	if ((s & 1) == 0)
		return;
	while (mark.seq.load(std::memory_order_acquire) == s)
		std::this_thread::sleep_for(std::chrono::microseconds(20));
}

#endif
