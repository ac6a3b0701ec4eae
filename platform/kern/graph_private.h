// graph_private.h -- what the framework's files share inside: the node,
// hook and item records, the graph's tables, the deferred work and the
// node gate. The gate's reader side is here, inline: every packet passes
// it.
#ifndef TALLIX_PLATFORM_KERN_GRAPH_PRIVATE_H
#define TALLIX_PLATFORM_KERN_GRAPH_PRIVATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../../include/netgraph/ng_generic.h"
#include "kern_private.h"

using kern::detail::thread_slot;

// Links a node or hook record into the list of retired memory, so that
// retiring one never allocates.
struct retire_link {
	retire_link *next = nullptr;
	void *obj = nullptr;
	bool is_node = false;
};

struct ng_node {
	// Read on every packet; written only by control work.
	alignas(64) std::atomic<uint32_t> wstate{0};   // 1: a writer holds or waits
	std::atomic<bool> valid{true};
	ng_type *type = nullptr;
	std::atomic<void *> priv{nullptr};
	ng_ID_t id = 0;

	alignas(64) std::atomic<int> refs{1};
	std::atomic<thread_slot *> owner{nullptr};     // the writer
	int wrecurse = 0;                              // owner only
	std::atomic<int> numhooks{0};
	bool closing = false;                          // shutdown has begun
	bool mapped = false;                           // in the ID table
	std::mutex qmtx;
	item_p qhead = nullptr, qtail = nullptr;       // packets held for the writer,
	                                               // through their own links
	char name[NG_NODESIZ] = {};
	std::vector<hook_p> hooks;                     // under graph_mtx
	retire_link retired;
};

struct ng_hook {
	std::atomic<ng_hook *> peer{nullptr};
	node_p node = nullptr;
	std::atomic<void *> priv{nullptr};
	std::atomic<bool> valid{false};
	std::atomic<int> refs{1};
	char name[NG_HOOKSIZ] = {};
	retire_link retired;
};

enum item_kind : uint8_t { ITEM_DATA = 1, ITEM_MSG = 2, ITEM_FN = 3 };

struct ng_item {
	item_kind kind;
	bool hook_ref;            // the item holds a reference on `hook`
	ng_ID_t retaddr;
	ng_ID_t source;
	struct mbuf *m;
	ng_mesg *msg;
	hook_p hook;              // data: the hook it arrives on
	node_p dest;              // message / function: the node, referenced
	hook_p lasthook;
	std::function<void()> *fn;
	item_p next;
};

namespace kern::detail {

// The graph's tables (graph.cc) and the registry of types (module.cc),
// all under graph_mtx; the host's callbacks under callbacks_mtx.
extern std::mutex graph_mtx;
extern std::unordered_map<ng_ID_t, node_p> &nodes_by_id;
extern std::vector<ng_type *> &types;
extern std::vector<ng_type *> &unloading;
extern std::function<int(const char *)> &type_loader;
extern std::function<int(const char *)> &name_resolver;
extern std::mutex callbacks_mtx;
ng_type *type_find_locked(const char *name);
bool name_ok(const char *name, size_t size, bool node_name);

// Nodes by name, looked up by the name's bytes so that a lookup never
// allocates (graph.cc; under graph_mtx).
struct name_hash {
	using is_transparent = void;
	size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
};
using name_table = std::unordered_map<std::string, node_p, name_hash, std::equal_to<>>;
extern name_table &nodes_by_name;

// References (graph.cc).
inline void node_ref(node_p node)
{
	node->refs.fetch_add(1, std::memory_order_relaxed);
}
void hook_unref(hook_p hook);

// Hooks (hook.cc). find_hook_locked under graph_mtx. hook_hold_locked,
// under graph_mtx, takes a reference on the hook and on the node at its
// other end (*peer_node, null when it has no peer); hook_remove then
// removes the hook and its peer under both nodes' writer gates, unless
// either changed meanwhile (false), and drops both references.
hook_p find_hook_locked(node_p node, const char *name);
void hook_hold_locked(hook_p hook, node_p *peer_node);
bool hook_remove(thread_slot *s, node_p node, hook_p hook, node_p peer_node);

// Nodes (graph.cc). node_rmnode shuts a node down: the caller holds a
// reference and no gate. rmnode_deferred does it once the thread holds no
// gate, and takes a reference of its own meanwhile.
void node_rmnode(thread_slot *s, node_p node);
int rmnode_deferred(thread_slot *s, node_p node);

// Generic control messages, for every node (generic.cc): runs the request
// the item carries on its destination and answers its return address.
// Consumes the item; the thread holds no gate. Every generic request but
// the text status, which goes to the node's own handler.
int generic_msg(thread_slot *s, item_p it);
inline bool is_generic_request(const ng_mesg *msg)
{
	return msg->header.typecookie == NGM_GENERIC_COOKIE && (msg->header.flags & NGF_RESP) == 0 &&
	    msg->header.cmd != NGM_TEXT_STATUS;
}

// Items (graph.cc). item_release frees the record only; what it carries
// is the caller's. run_item delivers or runs an item taken off a list.
item_p item_alloc(thread_slot *s, item_kind kind);
void item_release(item_p it);
// Frees a chain of packets (linked through m_nextpkt); how many there were.
int chain_free(struct mbuf *m);
void run_item(thread_slot *s, item_p it);

// Retired memory and deferred work (node_gate.cc).
extern std::atomic<long> retired_count;
void retire(retire_link *l, void *obj, bool is_node);
void reclaim();
void pending_push(thread_slot *s, item_p it);
void drain(thread_slot *s);

inline bool pending_any(thread_slot *s)
{
	return s->pending != nullptr;
}

// A thread that holds no gate may wait for one.
inline bool thread_free(thread_slot *s)
{
	return s->gate_depth == 0 && s->writer_depth == 0;
}

// Marks a framework entry point. When the outermost one returns, work the
// thread deferred runs, and, after control work, retired memory is freed
// (a grace period; packet threads leave that to the next control call).
struct call_scope {
	thread_slot *s;
	bool control;
	explicit call_scope(bool is_control = true) : s(self()), control(is_control) { s->in_call++; }
	~call_scope()
	{
		if (--s->in_call != 0)
			return;
		if (pending_any(s))
			drain(s);
		if (control && retired_count.load(std::memory_order_relaxed) != 0)
			reclaim();
	}
	call_scope(const call_scope &) = delete;
	call_scope &operator=(const call_scope &) = delete;
};

// ---- the gate's reader side --------------------------------------------------

void wait_writer_gone(node_p node);

// Enters as a reader. False when a writer holds or waits and the caller
// may not wait; *depth_full when the thread is nested too deep.
inline bool gate_read_enter(thread_slot *s, node_p node, bool may_wait, bool *depth_full)
{
	int d = s->gate_depth;
	if (d >= GATE_DEPTH) {
		*depth_full = true;
		return false;
	}
	for (;;) {
		publish(s->gate_held[d], node);
		if (__builtin_expect(node->wstate.load(std::memory_order_acquire) == 0, 1)) {
			s->gate_depth = d + 1;
			return true;
		}
		s->gate_held[d].store(nullptr, std::memory_order_release);
		if (!may_wait)
			return false;
		wait_writer_gone(node);
	}
}

inline void gate_read_exit(thread_slot *s)
{
	int d = --s->gate_depth;
	s->gate_held[d].store(nullptr, std::memory_order_release);
}

// The writer's side (node_gate.cc).
void gate_write_enter(thread_slot *s, node_p node);
void gate_write_exit(thread_slot *s, node_p node);
void gate_write_pair(thread_slot *s, node_p a, node_p b);   // in ID order; b may be null or a
void gate_unwrite_pair(thread_slot *s, node_p a, node_p b);
bool owns(thread_slot *s, node_p node);
int defer_fn(thread_slot *s, std::function<void()> fn);    // runs fn once the thread holds no gate
// The deferred release of nodes: defers fn holding a reference on each of
// the (at most two) nodes until fn has run, or dropping them at once when
// it cannot be deferred (ENOMEM).
int defer_holding(thread_slot *s, std::initializer_list<node_p> nodes, std::function<void()> fn);

}  // namespace kern::detail

#endif
