// node_gate.cc -- the node gate, the per-thread deferred work, and the
// retired memory of nodes and hooks.
//
// The node gate. Packets enter a node as readers: a reader writes the node
// into its own thread slot and then checks the node's writer word. Control
// work (messages, hook changes, shutdown) enters as the writer: it sets the
// word and waits until no slot holds the node. A thread that already holds
// a gate never waits for another one: a packet that meets a writer there is
// queued on the node and delivered when the writer leaves, and control work
// started there is deferred until the thread has left every gate. Only a
// thread that holds nothing waits, so no cycle of waiters can form.
//
// Hook and node memory is freed only after a grace period of the framework
// epoch, which every delivery runs in, so a packet in flight never touches
// freed memory.
#include <array>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "graph_private.h"

using namespace kern::detail;

namespace {

// ---- retired memory ---------------------------------------------------------

std::mutex retire_mtx;
retire_link *retired = nullptr;

}  // namespace

namespace kern::detail {

std::atomic<long> retired_count{0};

void retire(retire_link *l, void *obj, bool is_node)
{
	l->obj = obj;
	l->is_node = is_node;
	std::lock_guard<std::mutex> g(retire_mtx);
	l->next = retired;
	retired = l;
	retired_count.fetch_add(1);
}

void reclaim()
{
	if (retired_count.load(std::memory_order_relaxed) == 0 || epoch_inside(framework_epoch.index))
		return;
	retire_link *batch;
	{
		std::lock_guard<std::mutex> g(retire_mtx);
		batch = retired;
		retired = nullptr;
		retired_count.store(0);
	}
	epoch_synchronize(framework_epoch.index);
	while (batch != nullptr) {
		retire_link *l = batch;
		batch = l->next;
		if (l->is_node) {
			delete static_cast<ng_node *>(l->obj);
			nodes_inuse.fetch_sub(1);
		} else {
			delete static_cast<ng_hook *>(l->obj);
			hooks_inuse.fetch_sub(1);
		}
	}
}

// ---- per-thread deferred work -----------------------------------------------

// A list through the items' own links, so that deferring work never
// allocates.
void pending_push(thread_slot *s, item_p it)
{
	it->next = nullptr;
	if (s->pending == nullptr)
		s->pending = it;
	else
		static_cast<item_p>(s->pending_tail)->next = it;
	s->pending_tail = it;
}

}  // namespace kern::detail

namespace {

item_p pending_pop(thread_slot *s)
{
	item_p it = static_cast<item_p>(s->pending);
	if (it != nullptr) {
		s->pending = it->next;
		if (s->pending == nullptr)
			s->pending_tail = nullptr;
		it->next = nullptr;
	}
	return it;
}

}  // namespace

namespace kern::detail {

void drain(thread_slot *s)
{
	s->in_call++;
	while (item_p it = pending_pop(s))
		run_item(s, it);
	s->in_call--;
}

void pending_drop(thread_slot *s)
{
	while (item_p it = pending_pop(s)) {
		if (it->kind == ITEM_FN)
			item_release(it);
		else
			ng_free_item(it);
	}
}

}  // namespace kern::detail

namespace kern {

void quiesce()
{
	thread_slot *s = self();
	if (s->in_call == 0 && pending_any(s))
		drain(s);
	reclaim();
}

}  // namespace kern

namespace {

// ---- the gate ---------------------------------------------------------------

inline void backoff(int &spin)
{
	if (++spin < 128)
		__builtin_ia32_pause();
	else if (spin < 2048)
		std::this_thread::yield();
	else
		std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

namespace kern::detail {

void wait_writer_gone(node_p node)
{
	for (int spin = 0; spin < 256; spin++) {
		if (node->wstate.load(std::memory_order_acquire) == 0)
			return;
		__builtin_ia32_pause();
	}
	while (node->wstate.load(std::memory_order_acquire) != 0)
		node->wstate.wait(1, std::memory_order_acquire);
}

// Enters as the writer: waits for other writers, then for the packets in
// flight. Only a free thread, or the writer itself again, comes here.
void gate_write_enter(thread_slot *s, node_p node)
{
	if (node->owner.load(std::memory_order_relaxed) == s) {
		node->wrecurse++;
		s->writer_depth++;
		return;
	}
	for (;;) {
		uint32_t expect = 0;
		if (node->wstate.compare_exchange_strong(expect, 1, std::memory_order_seq_cst))
			break;
		node->wstate.wait(1, std::memory_order_relaxed);
	}
	node->owner.store(s, std::memory_order_relaxed);
	node->wrecurse = 1;
	s->writer_depth++;
	heavy_barrier();
	int n = slots_hwm.load(std::memory_order_seq_cst);
	for (int t = 0; t < n; t++) {
		thread_slot *o = &slots[t];
		if (o == s)
			continue;
		for (int j = 0; j < GATE_DEPTH; j++) {
			int spin = 0;
			while (o->gate_held[j].load(std::memory_order_acquire) == node)
				backoff(spin);
		}
	}
}

void gate_write_exit(thread_slot *s, node_p node)
{
	s->writer_depth--;
	if (--node->wrecurse > 0)
		return;
	node->owner.store(nullptr, std::memory_order_relaxed);
	item_p held;
	{
		std::lock_guard<std::mutex> g(node->qmtx);
		node->wstate.store(0, std::memory_order_seq_cst);
		held = node->qhead;
		node->qhead = node->qtail = nullptr;
	}
	node->wstate.notify_all();
	// Packets that waited for this writer go out when this thread is free.
	while (held != nullptr) {
		item_p it = held;
		held = it->next;
		pending_push(s, it);
	}
}

// Locks the writers of two nodes in ID order (b may be null or equal a).
void gate_write_pair(thread_slot *s, node_p a, node_p b)
{
	if (b == nullptr || b == a) {
		gate_write_enter(s, a);
	} else if (a->id < b->id) {
		gate_write_enter(s, a);
		gate_write_enter(s, b);
	} else {
		gate_write_enter(s, b);
		gate_write_enter(s, a);
	}
}

void gate_unwrite_pair(thread_slot *s, node_p a, node_p b)
{
	gate_write_exit(s, a);
	if (b != nullptr && b != a)
		gate_write_exit(s, b);
}

bool owns(thread_slot *s, node_p node)
{
	return node == nullptr || node->owner.load(std::memory_order_relaxed) == s;
}

// Runs fn later, once this thread holds no gate. 0, or ENOMEM.
int defer_fn(thread_slot *s, std::function<void()> fn)
{
	item_p it = item_alloc(s, ITEM_FN);
	if (it == nullptr)
		return ENOMEM;
	it->fn = new (std::nothrow) std::function<void()>(std::move(fn));
	if (it->fn == nullptr) {
		item_release(it);
		return ENOMEM;
	}
	pending_push(s, it);
	return 0;
}

int defer_holding(thread_slot *s, std::initializer_list<node_p> nodes, std::function<void()> fn)
{
	std::array<node_p, 2> held{};
	size_t n = 0;
	for (node_p p : nodes) {
		node_ref(p);
		held[n++] = p;
	}
	auto release = [held, n] {
		for (size_t i = 0; i < n; i++)
			ng_unref_node(held[i]);
	};
	int r = defer_fn(s, [fn = std::move(fn), release] {
		fn();
		release();
	});
	if (r != 0)
		release();
	return r;
}

}  // namespace kern::detail
