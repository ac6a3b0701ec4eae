// graph.cc -- the Netgraph graph: names, nodes, hooks, items and their
// delivery, and the generic operations on them.
//
// A packet goes from a hook to its peer's node through that node's gate as
// a reader (node_gate.cc); a message runs on its node as the writer. Work
// that may not run where it is asked for (inside a gate) is deferred to
// the thread's pending list and runs when the thread has left every gate.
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
std::unordered_map<ng_ID_t, node_p> &nodes_by_id = *new std::unordered_map<ng_ID_t, node_p>;

}  // namespace kern::detail

namespace {

// Looked up by the name's bytes, so that a lookup never allocates.
struct name_hash {
	using is_transparent = void;
	size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
};
auto &nodes_by_name = *new std::unordered_map<std::string, node_p, name_hash, std::equal_to<>>;
ng_ID_t next_id = 1;

// ---- items ------------------------------------------------------------------

inline void count_item(std::atomic<long> &c)
{
	c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void hook_unref(hook_p hook);

}  // namespace

namespace kern::detail {

item_p item_alloc(thread_slot *s, item_kind kind)
{
	if (fault_hit(kern::fault::framework_alloc))
		return nullptr;
	item_p it;
	if (s->item_cache != nullptr) {
		it = reinterpret_cast<item_p>(s->item_cache);
		s->item_cache = s->item_cache->next;
		s->item_cached--;
	} else {
		it = static_cast<item_p>(std::malloc(sizeof(ng_item)));
		if (it == nullptr)
			return nullptr;
	}
	it->kind = kind;
	it->hook_ref = false;
	it->retaddr = 0;
	it->source = 0;
	it->m = nullptr;
	it->msg = nullptr;
	it->hook = nullptr;
	it->dest = nullptr;
	it->lasthook = nullptr;
	it->fn = nullptr;
	it->next = nullptr;
	count_item(s->items_alloc);
	return it;
}

// Frees the item record only; what it carries is the caller's.
void item_release(item_p it)
{
	thread_slot *s = self();
	if (it->hook_ref && it->hook != nullptr)
		hook_unref(it->hook);
	if (it->dest != nullptr)
		ng_unref_node(it->dest);
	delete it->fn;
	count_item(s->items_freed);
	if (s->item_cached < CACHE_MAX) {
		cached_obj *c = reinterpret_cast<cached_obj *>(it);
		c->next = s->item_cache;
		s->item_cache = c;
		s->item_cached++;
	} else {
		std::free(it);
	}
}

void item_cache_drain(thread_slot *s)
{
	while (s->item_cache != nullptr) {
		cached_obj *c = s->item_cache;
		s->item_cache = c->next;
		std::free(c);
	}
	s->item_cached = 0;
}

}  // namespace kern::detail

struct mbuf *ngi_m(item_p item) { return item->m; }
void ngi_set_m(item_p item, struct mbuf *m) { item->m = m; }
ng_mesg *ngi_msg(item_p item) { return item->msg; }
void ngi_set_msg(item_p item, ng_mesg *msg) { item->msg = msg; }
ng_ID_t ngi_retaddr(item_p item) { return item->retaddr; }
void ngi_set_retaddr(item_p item, ng_ID_t id) { item->retaddr = id; }

void ng_free_item(item_p item)
{
	if (item == nullptr)
		return;
	if (item->m != nullptr)
		m_freem(item->m);
	if (item->msg != nullptr)
		free(item->msg, M_NETGRAPH_MSG);
	item_release(item);
}

namespace kern {

ng_ID_t ngi_source(item_p item)
{
	return item->source;
}

long item_inuse()
{
	std::lock_guard<std::mutex> g(retired_counts_mtx);
	long n = retired_items_alloc.load() - retired_items_freed.load();
	int hwm = slots_hwm.load();
	for (int i = 0; i < hwm; i++)
		n += slots[i].items_alloc.load(std::memory_order_relaxed) -
		     slots[i].items_freed.load(std::memory_order_relaxed);
	return n;
}

}  // namespace kern

namespace {

// ---- references -------------------------------------------------------------

inline void node_ref(node_p node)
{
	node->refs.fetch_add(1, std::memory_order_relaxed);
}

void node_free(node_p node)
{
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		if (node->mapped) {
			auto it = nodes_by_id.find(node->id);
			if (it != nodes_by_id.end() && it->second == node)
				nodes_by_id.erase(it);
			node->mapped = false;
		}
		if (node->name[0] != '\0') {
			auto it = nodes_by_name.find(node->name);
			if (it != nodes_by_name.end() && it->second == node)
				nodes_by_name.erase(it);
		}
	}
	retire(&node->retired, node, true);
}

void hook_unref(hook_p hook)
{
	if (hook->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	node_p node = hook->node;
	retire(&hook->retired, hook, false);
	if (node != nullptr)
		ng_unref_node(node);
}

}  // namespace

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
	if (n == 0 || n >= size)
		return false;
	for (size_t i = 0; i < n; i++) {
		char c = name[i];
		if (c == '.' || c == ':' || (node_name && (c == '[' || c == ']')) ||
		    static_cast<unsigned char>(c) <= ' ')
			return false;
	}
	return true;
}

}  // namespace kern::detail

namespace {

hook_p find_hook_locked(node_p node, const char *name)
{
	for (hook_p h : node->hooks)
		if (std::strcmp(h->name, name) == 0)
			return h;
	return nullptr;
}

node_p node_lookup_locked(const char *name)
{
	if (name[0] == '[') {
		char *end = nullptr;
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
	if (nodepart.empty() && !absolute && hookpart.empty())
		return EINVAL;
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
	node_ref(it->second);
	return it->second;
}

}  // namespace kern

namespace {

// ---- hooks ------------------------------------------------------------------

hook_p hook_new(node_p node, const char *name)
{
	if (fault_hit(kern::fault::framework_alloc))
		return nullptr;
	hook_p h = new (std::nothrow) ng_hook;
	if (h == nullptr)
		return nullptr;
	std::snprintf(h->name, sizeof h->name, "%s", name);
	h->node = node;
	node_ref(node);
	hooks_inuse.fetch_add(1);
	return h;
}

// Offers the hook to its node's newhook; on success links it in. A refused
// hook is discarded without disconnect.
int hook_attach(node_p node, hook_p hook)
{
	if (node->type->newhook != nullptr) {
		int r = node->type->newhook(node, hook, hook->name);
		if (r != 0) {
			hook->priv.store(nullptr);
			hook_unref(hook);
			return r;
		}
	}
	std::lock_guard<std::mutex> g(graph_mtx);
	node->hooks.push_back(hook);
	node->numhooks.fetch_add(1);
	return 0;
}

// Takes the hook out of its node's list and count, then tells the node.
// The caller holds the node's writer gate.
void hook_detach(hook_p hook)
{
	node_p node = hook->node;
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		auto it = std::find(node->hooks.begin(), node->hooks.end(), hook);
		if (it == node->hooks.end())
			return;
		node->hooks.erase(it);
		node->numhooks.fetch_sub(1);
	}
	if (node->type->disconnect != nullptr)
		node->type->disconnect(hook);
	hook_unref(hook);
}

// Removes a hook and its peer. The caller holds both nodes' writer gates.
void hook_pair_destroy(hook_p hook)
{
	hook_p peer = hook->peer.load();
	hook->valid.store(false, std::memory_order_release);
	if (peer != nullptr) {
		peer->valid.store(false, std::memory_order_release);
		peer->peer.store(nullptr, std::memory_order_release);
	}
	hook->peer.store(nullptr, std::memory_order_release);
	hook_detach(hook);
	if (peer != nullptr)
		hook_detach(peer);
}

bool hook_attached(node_p node, hook_p hook)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	return std::find(node->hooks.begin(), node->hooks.end(), hook) != node->hooks.end();
}

}  // namespace

void *ng_hook_private(hook_p hook) { return hook->priv.load(std::memory_order_acquire); }
void ng_hook_set_private(hook_p hook, void *priv) { hook->priv.store(priv, std::memory_order_release); }
node_p ng_hook_node(hook_p hook) { return hook->node; }
const char *ng_hook_name(hook_p hook) { return hook->name; }
hook_p ng_hook_peer(hook_p hook) { return hook->peer.load(std::memory_order_acquire); }

hook_p ng_findhook(node_p node, const char *name)
{
	if (name == nullptr)
		return nullptr;
	if (node->type->findhook != nullptr)
		return node->type->findhook(node, name);
	std::lock_guard<std::mutex> g(graph_mtx);
	return find_hook_locked(node, name);
}

namespace kern {

int node_connect(node_p a, const char *hook_a, node_p b, const char *hook_b)
{
	thread_slot *s = self();
	call_scope cs;
	if (!name_ok(hook_a, NG_HOOKSIZ, false) || !name_ok(hook_b, NG_HOOKSIZ, false))
		return EINVAL;
	if (a == b && std::strcmp(hook_a, hook_b) == 0)
		return EINVAL;
	if (!thread_free(s) && !(owns(s, a) && owns(s, b))) {
		node_ref(a);
		node_ref(b);
		std::string ha(hook_a), hb(hook_b);
		int r = defer_fn(s, [a, b, ha, hb] {
			node_connect(a, ha.c_str(), b, hb.c_str());
			ng_unref_node(a);
			ng_unref_node(b);
		});
		if (r != 0) {
			ng_unref_node(a);
			ng_unref_node(b);
		}
		return r;
	}
	gate_write_pair(s, a, b);
	int r = 0;
	hook_p ha = nullptr, hb = nullptr;
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		if (!a->valid.load() || !b->valid.load())
			r = ENXIO;
		else if (find_hook_locked(a, hook_a) != nullptr || find_hook_locked(b, hook_b) != nullptr)
			r = EEXIST;
	}
	if (r == 0 && (ha = hook_new(a, hook_a)) == nullptr)
		r = ENOMEM;
	if (r == 0 && (r = hook_attach(a, ha)) != 0)
		ha = nullptr;
	if (r == 0 && (hb = hook_new(b, hook_b)) == nullptr)
		r = ENOMEM;
	if (r == 0 && (r = hook_attach(b, hb)) != 0)
		hb = nullptr;
	if (r != 0) {
		if (ha != nullptr)
			hook_pair_destroy(ha);
		gate_unwrite_pair(s, a, b);
		return r;
	}
	ha->peer.store(hb, std::memory_order_release);
	hb->peer.store(ha, std::memory_order_release);
	if (a->type->connect != nullptr)
		r = a->type->connect(ha);
	if (r == 0 && b->type->connect != nullptr)
		r = b->type->connect(hb);
	if (r != 0) {
		hook_pair_destroy(ha);
	} else {
		ha->valid.store(true, std::memory_order_release);
		hb->valid.store(true, std::memory_order_release);
	}
	gate_unwrite_pair(s, a, b);
	return r;
}

int node_mkpeer(node_p node, const char *ourhook, const char *type, const char *peerhook)
{
	thread_slot *s = self();
	call_scope cs;
	if (!name_ok(ourhook, NG_HOOKSIZ, false) || !name_ok(peerhook, NG_HOOKSIZ, false))
		return EINVAL;
	if (!thread_free(s)) {
		node_ref(node);
		std::string oh(ourhook), ty(type), ph(peerhook);
		int r = defer_fn(s, [node, oh, ty, ph] {
			node_mkpeer(node, oh.c_str(), ty.c_str(), ph.c_str());
			ng_unref_node(node);
		});
		if (r != 0)
			ng_unref_node(node);
		return r;
	}
	if (ng_findhook(node, ourhook) != nullptr)
		return EEXIST;
	node_p peer = nullptr;
	int r = node_make(type, &peer);
	if (r != 0)
		return r;
	r = node_connect(node, ourhook, peer, peerhook);
	if (r != 0)
		node_shutdown(peer);
	ng_unref_node(peer);
	return r;
}

int node_rmhook(node_p node, const char *hookname)
{
	thread_slot *s = self();
	call_scope cs;
	if (hookname == nullptr)
		return EINVAL;
	for (;;) {
		hook_p h;
		node_p pn = nullptr;
		{
			std::lock_guard<std::mutex> g(graph_mtx);
			h = find_hook_locked(node, hookname);
			if (h == nullptr)
				return ENOENT;
			h->refs.fetch_add(1);
			if (hook_p p = h->peer.load())
				pn = p->node;
			if (pn != nullptr)
				node_ref(pn);
		}
		if (!thread_free(s) && !(owns(s, node) && owns(s, pn))) {
			node_ref(node);
			std::string name(hookname);
			int r = defer_fn(s, [node, name] {
				node_rmhook(node, name.c_str());
				ng_unref_node(node);
			});
			if (r != 0)
				ng_unref_node(node);
			hook_unref(h);
			if (pn != nullptr)
				ng_unref_node(pn);
			return r;
		}
		gate_write_pair(s, node, pn);
		hook_p p = h->peer.load();
		bool same = hook_attached(node, h) && (p == nullptr ? pn == nullptr : p->node == pn);
		if (same)
			hook_pair_destroy(h);
		gate_unwrite_pair(s, node, pn);
		hook_unref(h);
		if (pn != nullptr)
			ng_unref_node(pn);
		if (same)
			return 0;
	}
}

hook_p hook_find(node_p node, const char *name)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	return find_hook_locked(node, name);
}

long hook_inuse()
{
	return hooks_inuse.load();
}

}  // namespace kern

namespace {

// ---- nodes ------------------------------------------------------------------

// Marks the node invalid, removes each hook, then calls its shutdown. The
// caller holds a reference and no gate.
void node_rmnode(thread_slot *s, node_p node)
{
	gate_write_enter(s, node);
	if (node->closing) {
		gate_write_exit(s, node);
		return;
	}
	node->closing = true;
	node->valid.store(false);
	if (node->type->close != nullptr)
		node->type->close(node);
	gate_write_exit(s, node);

	for (;;) {
		hook_p h;
		node_p pn = nullptr;
		{
			std::lock_guard<std::mutex> g(graph_mtx);
			if (node->hooks.empty())
				break;
			h = node->hooks.front();
			h->refs.fetch_add(1);
			if (hook_p p = h->peer.load())
				pn = p->node;
			if (pn != nullptr)
				node_ref(pn);
		}
		gate_write_pair(s, node, pn);
		hook_p p = h->peer.load();
		if (hook_attached(node, h) && (p == nullptr ? pn == nullptr : p->node == pn))
			hook_pair_destroy(h);
		gate_unwrite_pair(s, node, pn);
		hook_unref(h);
		if (pn != nullptr)
			ng_unref_node(pn);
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

}  // namespace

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
	node->valid.store(false);
	node_ref(node);
	int r = defer_fn(s, [s, node] {
		node_rmnode(s, node);
		ng_unref_node(node);
	});
	if (r != 0)
		ng_unref_node(node);
	return r;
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
		if (type_find_locked(typename_) != type ||
		    std::find(unloading.begin(), unloading.end(), type) != unloading.end()) {
			delete node;
			nodes_inuse.fetch_sub(1);
			return ENXIO;
		}
		type->refs++;
		do {
			node->id = next_id++;
		} while (node->id == 0 || nodes_by_id.count(node->id) != 0);
	}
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
	node_ref(node);
	if (!thread_free(s)) {
		node->valid.store(false);
		int r = defer_fn(s, [s, node] {
			node_rmnode(s, node);
			ng_unref_node(node);
		});
		if (r != 0)
			ng_unref_node(node);
		return r;
	}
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

namespace {

// ---- delivery ---------------------------------------------------------------

// Hands an item to the node's rcvdata, or frees it.
inline int call_rcvdata(hook_p hook, item_p it)
{
	ng_rcvdata_t *rcv = hook->node->type->rcvdata;
	if (rcv == nullptr) {
		ng_free_item(it);
		return EINVAL;
	}
	// The packet's capture time travels with it, queued or not.
	const int64_t outer = kern::detail::pcb_packet_time_ns;
	kern::detail::pcb_packet_time_ns = it->m != nullptr ? it->m->m_pkthdr.rcv_tstmp : 0;
	int r = rcv(hook, it);
	kern::detail::pcb_packet_time_ns = outer;
	return r;
}

// Holds a packet on a node for its writer; the caller holds qmtx. Never
// allocates: the packet path must not fail for want of memory here.
void queue_held(node_p node, item_p it)
{
	it->next = nullptr;
	if (node->qtail != nullptr)
		node->qtail->next = it;
	else
		node->qhead = it;
	node->qtail = it;
}

// Delivers a data item that holds a reference on its hook (queued ones).
int deliver_queued_data(thread_slot *s, item_p it)
{
	hook_p hook = it->hook;
	node_p node = hook->node;
	bool full = false;
	if (!gate_read_enter(s, node, thread_free(s), &full)) {
		if (full) {
			ng_free_item(it);
			return ELOOP;
		}
		std::lock_guard<std::mutex> g(node->qmtx);
		if (node->wstate.load(std::memory_order_seq_cst) != 0) {
			queue_held(node, it);
			return 0;
		}
		// The writer left meanwhile: go round again through the pending list.
		pending_push(s, it);
		return 0;
	}
	int r;
	if (!hook->valid.load(std::memory_order_acquire) || !node->valid.load(std::memory_order_relaxed)) {
		ng_free_item(it);
		r = ENOTCONN;
	} else {
		r = call_rcvdata(hook, it);
	}
	gate_read_exit(s);
	return r;
}

// Runs a message item on its destination, alone there. Consumes the item.
int deliver_msg(thread_slot *s, item_p it)
{
	node_p node = it->dest;
	// The item's reference on the node goes when the handler frees it;
	// hold one of our own across the call.
	node_ref(node);
	gate_write_enter(s, node);
	int r;
	if (!node->valid.load(std::memory_order_relaxed)) {
		ng_free_item(it);
		r = ENXIO;
	} else if (node->type->rcvmsg == nullptr) {
		ng_free_item(it);
		r = EINVAL;
	} else {
		hook_p last = it->lasthook;
		it->lasthook = nullptr;
		r = node->type->rcvmsg(node, it, last);
	}
	gate_write_exit(s, node);
	ng_unref_node(node);
	return r;
}

}  // namespace

namespace kern::detail {

void run_item(thread_slot *s, item_p it)
{
	switch (it->kind) {
	case ITEM_DATA:
		deliver_queued_data(s, it);
		break;
	case ITEM_MSG:
		deliver_msg(s, it);
		break;
	case ITEM_FN:
		(*it->fn)();
		item_release(it);
		break;
	}
}

}  // namespace kern::detail

int ng_address_ID(node_p here, item_p item, ng_ID_t id, ng_ID_t retaddr)
{
	node_p dest = kern::node_by_id(id);
	if (dest == nullptr) {
		ng_free_item(item);
		return EINVAL;
	}
	if (item->dest != nullptr)
		ng_unref_node(item->dest);
	if (item->hook_ref && item->hook != nullptr)
		hook_unref(item->hook);
	item->hook = nullptr;
	item->hook_ref = false;
	item->dest = dest;
	item->retaddr = retaddr != 0 ? retaddr : (here != nullptr ? here->id : 0);
	item->source = here != nullptr ? here->id : 0;
	if (item->kind == ITEM_DATA)
		item->kind = ITEM_MSG;
	return 0;
}

int ng_snd_item(item_p item, int flags)
{
	thread_slot *s = self();
	call_scope cs;
	if (item->kind != ITEM_MSG || item->dest == nullptr || item->msg == nullptr) {
		ng_free_item(item);
		return EINVAL;
	}
	if ((flags & NG_QUEUE) || !(thread_free(s) || owns(s, item->dest))) {
		pending_push(s, item);
		return 0;
	}
	return deliver_msg(s, item);
}

namespace kern {

int send_data(node_p node, const char *hookname, struct mbuf *m)
{
	// The hook is found and used inside one data section: a concurrent
	// rmhook may retire it, but its memory outlives the section.
	epoch_enter(framework_epoch.index);
	hook_p hook;
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		hook = find_hook_locked(node, hookname);
	}
	int r;
	if (hook == nullptr) {
		m_freem(m);
		r = ENOTCONN;
	} else {
		r = send_data(hook, m);
	}
	epoch_exit(framework_epoch.index);
	return r;
}

int send_data(hook_p hook, struct mbuf *m)
{
	thread_slot *s = self();
	call_scope cs(false);
	bool may_wait = thread_free(s);
	epoch_enter(framework_epoch.index);
	int r;
	for (;;) {
		hook_p peer = hook->peer.load(std::memory_order_acquire);
		if (__builtin_expect(peer == nullptr, 0)) {
			m_freem(m);
			r = ENOTCONN;
			break;
		}
		node_p node = peer->node;
		bool full = false;
		if (__builtin_expect(gate_read_enter(s, node, may_wait, &full), 1)) {
			if (__builtin_expect(!peer->valid.load(std::memory_order_acquire) ||
			                         !node->valid.load(std::memory_order_relaxed), 0)) {
				gate_read_exit(s);
				m_freem(m);
				r = ENOTCONN;
				break;
			}
			item_p it = item_alloc(s, ITEM_DATA);
			if (__builtin_expect(it == nullptr, 0)) {
				gate_read_exit(s);
				m_freem(m);
				r = ENOMEM;
				break;
			}
			it->m = m;
			it->hook = peer;
			r = call_rcvdata(peer, it);
			gate_read_exit(s);
			break;
		}
		if (full) {
			m_freem(m);
			r = ELOOP;
			break;
		}
		// Nested delivery into a node that a writer holds or waits for:
		// hold the packet on the node until the writer leaves.
		item_p it = item_alloc(s, ITEM_DATA);
		if (it == nullptr) {
			m_freem(m);
			r = ENOMEM;
			break;
		}
		it->m = m;
		it->hook = peer;
		it->hook_ref = true;
		peer->refs.fetch_add(1);
		std::unique_lock<std::mutex> g(node->qmtx);
		if (node->wstate.load(std::memory_order_seq_cst) != 0) {
			queue_held(node, it);
			r = 0;
			break;
		}
		g.unlock();
		it->m = nullptr;
		item_release(it);
	}
	epoch_exit(framework_epoch.index);
	return r;
}

int send_msg(node_p from, const char *path, ng_mesg *msg, hook_p lasthook)
{
	thread_slot *s = self();
	call_scope cs;
	if (msg == nullptr)
		return EINVAL;
	node_p target = nullptr;
	int r = path_resolve(from, path, &target);
	if (r != 0) {
		free(msg, M_NETGRAPH_MSG);
		return r;
	}
	item_p it = item_alloc(s, ITEM_MSG);
	if (it == nullptr) {
		free(msg, M_NETGRAPH_MSG);
		ng_unref_node(target);
		return ENOMEM;
	}
	it->msg = msg;
	it->dest = target;
	it->retaddr = from != nullptr ? from->id : 0;
	it->source = it->retaddr;
	it->lasthook = lasthook;
	if (!thread_free(s) && !owns(s, target)) {
		pending_push(s, it);
		return 0;
	}
	return deliver_msg(s, it);
}

}  // namespace kern
