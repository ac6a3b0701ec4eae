// graph.cc -- the Netgraph graph: its tables, node references, names and
// paths, and the nodes' life (made, named, shut down, listed).
//
// Hooks and the operations on them are in hook.cc, items and their
// delivery in delivery.cc, the generic control messages in generic.cc.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graph_private.h"

using namespace kern::detail;

namespace kern::detail {

// ---- the graph's tables ------------------------------------------------------

std::atomic<long> nodes_inuse{0}, hooks_inuse{0};

// The tables outlive static destruction: threads of the host may still
// run while the process exits.
std::mutex graph_mtx;
// Entries are plain pointers that hold no reference of their own. Lookups take one under graph_mtx
// before they hand the node out, and node_free clears an entry that is still there.
std::unordered_map<ng_ID_t, node_p> &nodes_by_id = *new std::unordered_map<ng_ID_t, node_p>;
name_table &nodes_by_name = *new name_table;

}  // namespace kern::detail

namespace {

// Guarded by graph_mtx.
ng_ID_t next_id = 1;

// ---- references -------------------------------------------------------------

void node_free(node_p node)
{
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		if (node->mapped) {
			auto it = nodes_by_id.find(node->id);
			// The entry is erased only when it points to this node, so another node's entry is
			// left alone.
			if (it != nodes_by_id.end() && it->second == node)
				nodes_by_id.erase(it);
			node->mapped = false;
		}
		if (node->name[0] != '\0') {
			auto it = nodes_by_name.find(node->name);
			// node_rmnode takes the name out of the table but leaves node->name filled, so another
			// node may own the same name by now. Without the comparison its entry would be erased
			// here.
			if (it != nodes_by_name.end() && it->second == node)
				nodes_by_name.erase(it);
		}
	}
	retire(&node->retired, node, true);
}

}  // namespace

namespace kern::detail {

void hook_unref(hook_p hook)
{
	// fetch_sub returns the count before the subtraction, so 1 means that this was the last
	// reference.
	if (hook->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	// Read before retire, after which the hook is no longer this thread's to touch. The hook's own
	// reference on its node is dropped last.
	node_p node = hook->node;
	retire(&hook->retired, hook, false);
	if (node != nullptr)
		ng_unref_node(node);
}

}  // namespace kern::detail

void ng_unref_node(node_p node)
{
	if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
		node_free(node);
}

namespace kern::detail {

// ---- names ------------------------------------------------------------------

bool name_ok(const char *name, size_t size, bool node_name)
{
	if (name == nullptr)
		return false;
	size_t n = strnlen(name, size);
	// n equals size when no terminating zero lies within the field: with size 32, a name may have
	// at most 31 characters.
	if (n == 0 || n >= size)
		return false;
	for (size_t i = 0; i < n; i++) {
		char c = name[i];
		// Dot and colon separate the parts of a path, and a node name in brackets reads as an ID.
		// The cast keeps bytes above 0x7f valid where char is signed; they would otherwise be
		// negative and count as control characters.
		if (c == '.' || c == ':' || (node_name && (c == '[' || c == ']')) ||
		    static_cast<unsigned char>(c) <= ' ')
			return false;
	}
	return true;
}

// The caller holds graph_mtx, and the result carries no reference. The scan is linear in the
// node's hooks.
hook_p find_hook_locked(node_p node, const char *name)
{
	for (hook_p h : node->hooks)
		if (std::strcmp(h->name, name) == 0)
			return h;
	return nullptr;
}

}  // namespace kern::detail

namespace {

// The caller holds graph_mtx and must take its own reference before letting go of it.
node_p node_lookup_locked(const char *name)
{
	if (name[0] == '[') {
		char *end = nullptr;
		// The ID is hexadecimal: "[1f]" finds node 31. "[]" has no digits and "[1f]x" has trailing
		// text, so both find nothing.
		unsigned long id = std::strtoul(name + 1, &end, 16);
		if (end == name + 1 || *end != ']' || end[1] != '\0')
			return nullptr;
		auto it = nodes_by_id.find(static_cast<ng_ID_t>(id));
		return it == nodes_by_id.end() ? nullptr : it->second;
	}
	auto it = nodes_by_name.find(name);
	return it == nodes_by_name.end() ? nullptr : it->second;
}

int node_name_locked(node_p node, const char *name)
{
	// A name that reads as an ID would shadow that node.
	if (!node->valid.load())
		return ENXIO;
	auto it = nodes_by_name.find(name);
	// Giving a node the name it already has succeeds and changes nothing; a name held by another
	// node is refused.
	if (it != nodes_by_name.end())
		return it->second == node ? 0 : EEXIST;
	nodes_by_name.emplace(name, node);   // first, so that a shortage changes nothing
	if (node->name[0] != '\0') {
		auto old = nodes_by_name.find(node->name);
		if (old != nodes_by_name.end())
			nodes_by_name.erase(old);
	}
	std::snprintf(node->name, sizeof node->name, "%s", name);
	return 0;
}

// Resolves "node:hook.hook", or "hook.hook" starting from `here`. On success *out carries a
// reference that the caller must drop.
int path_resolve_strings(node_p here, const char *path, node_p *out)
{
	if (path == nullptr || out == nullptr || strnlen(path, NG_PATHSIZ) >= NG_PATHSIZ)
		return EINVAL;
	std::string p(path);
	std::string nodepart, hookpart;
	size_t colon = p.find(':');
	bool absolute = colon != std::string::npos;
	if (absolute) {
		nodepart = p.substr(0, colon);
		hookpart = p.substr(colon + 1);
		if (hookpart.find(':') != std::string::npos)
			return EINVAL;
	} else {
		hookpart = p;
	}
	// An empty path is an error, but ":" alone is absolute with an empty node part and means
	// `here`.
	if (nodepart.empty() && !absolute && hookpart.empty())
		return EINVAL;
	// The second round exists only to look the name up again after the resolver has reported
	// success.
	for (int attempt = 0; attempt < 2; attempt++) {
		std::unique_lock<std::mutex> g(graph_mtx);
		node_p node;
		if (!absolute || nodepart == "." || nodepart.empty()) {
			if (here == nullptr || !here->mapped)
				return ENOENT;
			node = here;
		} else {
			node = node_lookup_locked(nodepart.c_str());
		}
		if (node == nullptr) {
			// The resolver runs without graph_mtx, because one that makes or names a node takes
			// that mutex itself and would deadlock. The copy made under callbacks_mtx stays usable
			// if the callback is replaced meanwhile.
			g.unlock();
			std::function<int(const char *)> resolver;
			{
				std::lock_guard<std::mutex> c(callbacks_mtx);
				resolver = name_resolver;
			}
			if (attempt != 0 || !resolver || nodepart[0] == '[' || resolver(nodepart.c_str()) != 0)
				return ENOENT;
			continue;
		}
		// Then each hook name: to the node at the other end.
		size_t pos = 0;
		// For "a.b" the rounds take "a" at 0 and "b" at 2. Empty segments are skipped, so "a..b"
		// equals "a.b"; with a trailing dot pos reaches size(), where substr still gives an empty
		// string.
		while (pos <= hookpart.size() && !hookpart.empty()) {
			size_t dot = hookpart.find('.', pos);
			std::string seg = hookpart.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
			if (!seg.empty() && seg != ".") {
				hook_p h = find_hook_locked(node, seg.c_str());
				hook_p peer = h != nullptr ? h->peer.load() : nullptr;
				if (peer == nullptr)
					return ENOENT;
				node = peer->node;
			}
			if (dot == std::string::npos)
				break;
			pos = dot + 1;
		}
		if (!node->valid.load())
			return ENOENT;
		node_ref(node);
		*out = node;
		return 0;
	}
	return ENOENT;
}

}  // namespace

namespace kern {

// The name and path tables take memory of the C++ library: a shortage is
// ENOMEM, as elsewhere.
int node_name(node_p node, const char *name)
{
	if (!name_ok(name, NG_NODESIZ, true))
		return EINVAL;
	try {
		std::lock_guard<std::mutex> g(graph_mtx);
		return node_name_locked(node, name);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}

int path_resolve(node_p here, const char *path, node_p *out)
{
	try {
		return path_resolve_strings(here, path, out);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}

// Takes away the name only; the node stays in nodes_by_id and can still be reached by its ID.
void node_unname(node_p node)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	if (node->name[0] == '\0')
		return;
	auto it = nodes_by_name.find(node->name);
	if (it != nodes_by_name.end() && it->second == node)
		nodes_by_name.erase(it);
	node->name[0] = '\0';
}

node_p node_by_id(ng_ID_t id)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	auto it = nodes_by_id.find(id);
	if (it == nodes_by_id.end())
		return nullptr;
	// Taken while graph_mtx is still held; the caller drops it with ng_unref_node.
	node_ref(it->second);
	return it->second;
}

}  // namespace kern

namespace kern::detail {

// ---- nodes ------------------------------------------------------------------

// Marks the node invalid, removes each hook, then calls its shutdown. The
// caller holds a reference and no gate.
void node_rmnode(thread_slot *s, node_p node)
{
	gate_write_enter(s, node);
	// `closing` is tested and set under the writer's gate, so a second shutdown returns here.
	// `valid` cannot serve for this, since rmnode_deferred clears it before the teardown runs.
	if (node->closing) {
		gate_write_exit(s, node);
		return;
	}
	node->closing = true;
	node->valid.store(false);
	if (node->type->close != nullptr)
		node->type->close(node);
	gate_write_exit(s, node);

	// graph_mtx is dropped for each removal and the list may change meanwhile, so every round
	// starts again from the front rather than keeping an iterator.
	for (;;) {
		hook_p h;
		node_p pn;
		{
			std::lock_guard<std::mutex> g(graph_mtx);
			if (node->hooks.empty())
				break;
			h = node->hooks.front();
			hook_hold_locked(h, &pn);
		}
		hook_remove(s, node, h, pn);
	}

	gate_write_enter(s, node);
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		if (node->name[0] != '\0') {
			auto it = nodes_by_name.find(node->name);
			if (it != nodes_by_name.end() && it->second == node)
				nodes_by_name.erase(it);
		}
		if (node->mapped) {
			nodes_by_id.erase(node->id);
			node->mapped = false;
		}
	}
	// The type's shutdown takes over the reference the node was made with; without such a callback
	// it is dropped here. The caller's reference keeps node->type readable below.
	if (node->type->shutdown != nullptr)
		node->type->shutdown(node);
	else
		ng_unref_node(node);
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		node->type->refs--;
	}
	gate_write_exit(s, node);
}

int rmnode_deferred(thread_slot *s, node_p node)
{
	// Cleared at once, so that deliveries are refused from now on although the teardown itself
	// waits.
	node->valid.store(false);
	return defer_holding(s, {node}, [s, node] { node_rmnode(s, node); });
}

}  // namespace kern::detail

void *ng_node_private(node_p node) { return node->priv.load(std::memory_order_relaxed); }
void ng_node_set_private(node_p node, void *priv) { node->priv.store(priv, std::memory_order_relaxed); }
ng_ID_t ng_node_id(node_p node) { return node->id; }
const char *ng_node_name(node_p node) { return node->name; }
int ng_node_numhooks(node_p node) { return node->numhooks.load(); }
bool ng_node_is_valid(node_p node) { return node->valid.load(); }

int ng_rmnode_self(node_p node)
{
	thread_slot *s = self();
	call_scope cs;
	return rmnode_deferred(s, node);
}

namespace kern {

int node_make(const char *typename_, node_p *out)
{
	call_scope cs;
	if (typename_ == nullptr || out == nullptr)
		return EINVAL;
	ng_type *type = type_find(typename_);
	if (type == nullptr) {
		std::function<int(const char *)> loader;
		{
			std::lock_guard<std::mutex> g(callbacks_mtx);
			loader = type_loader;
		}
		int r = loader ? loader(typename_) : ENXIO;
		if (r != 0)
			return r;
		// A loader that reports success must also have registered the type, so it is looked up
		// again.
		if ((type = type_find(typename_)) == nullptr)
			return ENXIO;
	}
	if (type->constructor == nullptr)
		return EINVAL;
	if (fault_hit(fault::framework_alloc))
		return ENOMEM;
	node_p node = new (std::nothrow) ng_node;
	if (node == nullptr)
		return ENOMEM;
	nodes_inuse.fetch_add(1);
	node->type = type;
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		// The type was found without this lock held until now, so it may have been removed,
		// replaced or begun unloading since. Checking and counting the reference under one lock
		// closes that gap.
		if (type_find_locked(typename_) != type ||
		    std::find(unloading.begin(), unloading.end(), type) != unloading.end()) {
			delete node;
			nodes_inuse.fetch_sub(1);
			return ENXIO;
		}
		type->refs++;
		do {
			// The counter may wrap: 0 is skipped because it stands for no node in return
			// addresses, and IDs still in the table are passed over.
			node->id = next_id++;
		} while (node->id == 0 || nodes_by_id.count(node->id) != 0);
	}
	// Runs without graph_mtx and before the node is in nodes_by_id, so no lookup by ID finds a
	// half-built node.
	int r = type->constructor(node);
	if (r != 0) {
		{
			std::lock_guard<std::mutex> g(graph_mtx);
			type->refs--;
		}
		ng_unref_node(node);
		return r;
	}
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		nodes_by_id[node->id] = node;
		node->mapped = true;
	}
	node_ref(node);   // the caller's
	*out = node;
	return 0;
}

const char *node_type_name(node_p node)
{
	return node->type->name;
}

int node_shutdown(node_p node)
{
	thread_slot *s = self();
	call_scope cs;
	// A thread inside a gate must not wait for a writer's gate, so the teardown is deferred; 0
	// then means accepted, not finished.
	if (!thread_free(s))
		return rmnode_deferred(s, node);
	node_ref(node);
	node_rmnode(s, node);
	ng_unref_node(node);
	return 0;
}

size_t node_count()
{
	std::lock_guard<std::mutex> g(graph_mtx);
	return nodes_by_id.size();
}

std::vector<node_desc> node_list()
{
	std::lock_guard<std::mutex> g(graph_mtx);
	// The hash table has no order; the copy lists the nodes by ascending ID.
	std::map<ng_ID_t, node_p> sorted(nodes_by_id.begin(), nodes_by_id.end());
	std::vector<node_desc> out;
	for (auto &[id, n] : sorted)
		out.push_back(node_desc{n->name, n->type->name, id, n->numhooks.load()});
	return out;
}

int node_hooks(node_p node, std::vector<hook_desc> *out)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	out->clear();
	for (hook_p h : node->hooks) {
		hook_desc d{h->name, "", "", 0, ""};
		// A hook without a peer keeps empty peer names and peer ID 0, which no node has.
		if (hook_p p = h->peer.load()) {
			d.peer_name = p->name;
			d.peer_type = p->node->type->name;
			d.peer_id = p->node->id;
			d.peer_node_name = p->node->name;
		}
		out->push_back(std::move(d));
	}
	return 0;
}

node_desc node_describe(node_p node)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	return node_desc{node->name, node->type->name, node->id, node->numhooks.load()};
}

long node_inuse()
{
	return nodes_inuse.load();
}

}  // namespace kern

