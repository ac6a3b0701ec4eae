// hook.cc -- hooks: their records, and the generic operations that make
// and remove them (connect, mkpeer, rmhook).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "graph_private.h"

using namespace kern::detail;

namespace {

// ---- hooks ------------------------------------------------------------------

hook_p hook_new(node_p node, const char *name)
{
	if (fault_hit(kern::fault::framework_alloc))
		return nullptr;
	// The record starts with one reference, which stands for the node's hook list: hook_detach
	// drops it, or hook_attach when the node refuses the hook.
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
	// newhook runs before graph_mtx is taken and before the hook is listed, so it may call
	// functions that lock the mutex.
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
		// A hook no longer listed was detached already; returning keeps disconnect and the release
		// of the list's reference from happening twice.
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
	// Both ends are marked invalid and unlinked before either disconnect runs, so that method
	// finds a null peer. There is no peer when node_connect undoes a first hook whose partner
	// failed.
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

namespace kern::detail {

void hook_hold_locked(hook_p hook, node_p *peer_node)
{
	hook->refs.fetch_add(1);
	hook_p p = hook->peer.load();
	*peer_node = p != nullptr ? p->node : nullptr;
	if (*peer_node != nullptr)
		node_ref(*peer_node);
}

bool hook_remove(thread_slot *s, node_p node, hook_p hook, node_p peer_node)
{
	// The hook was looked up without gates, so it is checked again once they are held. If another
	// thread removed it meanwhile, hook_attached is false, nothing is destroyed and only the two
	// references go.
	gate_write_pair(s, node, peer_node);
	hook_p p = hook->peer.load();
	bool same = hook_attached(node, hook) && (p == nullptr ? peer_node == nullptr : p->node == peer_node);
	if (same)
		hook_pair_destroy(hook);
	gate_unwrite_pair(s, node, peer_node);
	hook_unref(hook);
	if (peer_node != nullptr)
		ng_unref_node(peer_node);
	return same;
}

}  // namespace kern::detail

// Acquire here pairs with the release in ng_hook_set_private: a reader that sees the pointer also
// sees what was written behind it before.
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
	// Neither hook exists yet, so the EEXIST test below would let one name used twice on the same
	// node pass.
	if (a == b && std::strcmp(hook_a, hook_b) == 0)
		return EINVAL;
	// A thread inside a gate goes on only if it is the writer of both nodes. The names are copied
	// because the caller's strings may be gone when the deferred call runs, and that call's result
	// is dropped.
	if (!thread_free(s) && !(owns(s, a) && owns(s, b))) {
		std::string ha(hook_a), hb(hook_b);
		return defer_holding(s, {a, b}, [a, b, ha, hb] { node_connect(a, ha.c_str(), b, hb.c_str()); });
	}
	gate_write_pair(s, a, b);
	int r = 0;
	hook_p ha = nullptr, hb = nullptr;
	{
		// The mutex is released before hook_attach locks it again; the writer gates keep other
		// connects off the names just checked.
		std::lock_guard<std::mutex> g(graph_mtx);
		if (!a->valid.load() || !b->valid.load())
			r = ENXIO;
		else if (find_hook_locked(a, hook_a) != nullptr || find_hook_locked(b, hook_b) != nullptr)
			r = EEXIST;
	}
	if (r == 0 && (ha = hook_new(a, hook_a)) == nullptr)
		r = ENOMEM;
	// hook_attach has already released a refused hook, so the pointer is cleared to keep the
	// cleanup below off it.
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
	// The ends are linked before the connect methods run, so each can reach its peer, but become
	// valid only after both accept.
	ha->peer.store(hb, std::memory_order_release);
	hb->peer.store(ha, std::memory_order_release);
	if (a->type->connect != nullptr)
		r = a->type->connect(ha);
	if (r == 0 && b->type->connect != nullptr)
		r = b->type->connect(hb);
	// If a's connect fails, b's is skipped, yet both nodes get disconnect.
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
		std::string oh(ourhook), ty(type), ph(peerhook);
		return defer_holding(s, {node}, [node, oh, ty, ph] {
			node_mkpeer(node, oh.c_str(), ty.c_str(), ph.c_str());
		});
	}
	// This early test avoids making a node for a name already taken; node_connect repeats it under
	// the gates.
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
	// When hook_remove finds the hook changed, the name is looked up afresh, ending in ENOENT if
	// it is gone.
	for (;;) {
		hook_p h;
		node_p pn;
		{
			std::lock_guard<std::mutex> g(graph_mtx);
			h = find_hook_locked(node, hookname);
			if (h == nullptr)
				return ENOENT;
			hook_hold_locked(h, &pn);
		}
		if (!thread_free(s) && !(owns(s, node) && owns(s, pn))) {
			std::string name(hookname);
			int r = defer_holding(s, {node}, [node, name] { node_rmhook(node, name.c_str()); });
			hook_unref(h);
			if (pn != nullptr)
				ng_unref_node(pn);
			return r;
		}
		if (hook_remove(s, node, h, pn))
			return 0;
	}
}

// Unlike ng_findhook, this bypasses the type's own findhook method, and it takes no reference.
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
