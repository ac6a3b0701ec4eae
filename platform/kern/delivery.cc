// delivery.cc -- items and their delivery: packets from a hook to its
// peer's node through that node's gate as a reader (node_gate.cc), messages
// to their node as its writer. Work that may not run where it is asked for
// (inside a gate) is deferred to the thread's pending list and runs when
// the thread has left every gate.
#include <cstdlib>
#include <mutex>

#include "graph_private.h"

using namespace kern::detail;

// ---- items ------------------------------------------------------------------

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
	own_count(s->items_alloc);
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
	own_count(s->items_freed);
	if (s->item_cached < CACHE_MAX) {
		cached_obj *c = reinterpret_cast<cached_obj *>(it);
		c->next = s->item_cache;
		s->item_cache = c;
		s->item_cached++;
	} else {
		std::free(it);
	}
}

int chain_free(struct mbuf *m)
{
	int n = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = next;
		n++;
	}
	return n;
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

void ng_packet_context(const struct mbuf *m)
{
	kern::detail::pcb_packet_time_ns = m->m_pkthdr.rcv_tstmp;
	kern::detail::pcb_packet_flow = m->m_pkthdr.rcv_flow;
}

void ng_free_item(item_p item)
{
	if (item == nullptr)
		return;
	kern::detail::chain_free(item->m);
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
	return inuse_sum(retired_items_alloc, retired_items_freed, &thread_slot::items_alloc, &thread_slot::items_freed);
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
	// The packet's capture time and flow travel with it, queued or not.
	const int64_t outer = kern::detail::pcb_packet_time_ns;
	const kern::detail::pcb_flow outer_flow = kern::detail::pcb_packet_flow;
	if (it->m != nullptr) {
		ng_packet_context(it->m);
	} else {
		kern::detail::pcb_packet_time_ns = 0;
		kern::detail::pcb_packet_flow = {};
	}
	int r = rcv(hook, it);
	kern::detail::pcb_packet_time_ns = outer;
	kern::detail::pcb_packet_flow = outer_flow;
	return r;
}

// Delivers the chain of packets that the item carries to the node of
// `hook`, whose gate the thread holds: to its rcvchain in one call, or
// frame by frame to its rcvdata. Consumes the item and every packet;
// *refused counts the packets answered with an error, the last of which
// is returned.
int deliver_chain(thread_slot *s, hook_p hook, item_p it, int *refused)
{
	ng_rcvchain_t *chain_rcv = hook->node->type->rcvchain;
	*refused = 0;
	if (chain_rcv != nullptr) {
		const int64_t outer = kern::detail::pcb_packet_time_ns;
		const kern::detail::pcb_flow outer_flow = kern::detail::pcb_packet_flow;
		ng_packet_context(it->m);
		int r = chain_rcv(hook, it, refused);
		kern::detail::pcb_packet_time_ns = outer;
		kern::detail::pcb_packet_flow = outer_flow;
		return r;
	}
	// The item goes with the last packet: a queued item's reference on
	// the hook then lasts until every packet has been delivered.
	struct mbuf *m = it->m;
	it->m = nullptr;
	int r = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		item_p one = next == nullptr ? it : item_alloc(s, ITEM_DATA);
		int e;
		if (__builtin_expect(one == nullptr, 0)) {
			m_freem(m);
			e = ENOMEM;
		} else {
			one->m = m;
			one->hook = hook;
			e = call_rcvdata(hook, one);
		}
		if (e != 0) {
			++*refused;
			r = e;
		}
		m = next;
	}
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
	} else if (it->m != nullptr && it->m->m_nextpkt != nullptr) {
		int refused;
		r = deliver_chain(s, hook, it, &refused);
	} else {
		r = call_rcvdata(hook, it);
	}
	gate_read_exit(s);
	return r;
}

// True when the thread must leave the message item for later: it holds a
// gate, and it is not the writer of the item's node or the message is a
// generic request (whose graph operations take gates of their own).
bool msg_must_wait(thread_slot *s, item_p it)
{
	return !thread_free(s) && (!owns(s, it->dest) || is_generic_request(it->msg));
}

// Runs a message item on its destination, alone there (a generic request:
// on the framework's side, outside the node's gate). Consumes the item.
int deliver_msg(thread_slot *s, item_p it)
{
	if (it->msg != nullptr && is_generic_request(it->msg))
		return generic_msg(s, it);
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
	if ((flags & NG_QUEUE) || msg_must_wait(s, item)) {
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

}  // namespace kern

namespace {

// The send of a packet or of a chain, which goes on whole whichever way
// it came (a node forwarding the chain it was given sends it as a packet);
// *refused is counted when `chain`. The single packet's path stays as lean
// as it was before chains.
template <bool chain>
int send_packets(hook_p hook, struct mbuf *m, int *refused)
{
	thread_slot *s = self();
	call_scope cs(false);
	bool may_wait = thread_free(s);
	const bool one = m == nullptr || m->m_nextpkt == nullptr;
	epoch_enter(framework_epoch.index);
	int r;
	for (;;) {
		hook_p peer = hook->peer.load(std::memory_order_acquire);
		if (__builtin_expect(peer == nullptr, 0)) {
			r = ENOTCONN;
			break;
		}
		node_p node = peer->node;
		bool full = false;
		if (__builtin_expect(gate_read_enter(s, node, may_wait, &full), 1)) {
			if (__builtin_expect(!peer->valid.load(std::memory_order_acquire) ||
			                         !node->valid.load(std::memory_order_relaxed), 0)) {
				gate_read_exit(s);
				r = ENOTCONN;
				break;
			}
			item_p it = item_alloc(s, ITEM_DATA);
			if (__builtin_expect(it == nullptr, 0)) {
				gate_read_exit(s);
				r = ENOMEM;
				break;
			}
			it->m = m;
			it->hook = peer;
			if (__builtin_expect(one, 1)) {
				r = call_rcvdata(peer, it);
				if (chain)
					*refused = r != 0;
			} else {
				r = deliver_chain(s, peer, it, refused);
			}
			m = nullptr;
			gate_read_exit(s);
			break;
		}
		if (full) {
			r = ELOOP;
			break;
		}
		// Nested delivery into a node that a writer holds or waits for:
		// hold the packets on the node until the writer leaves.
		item_p it = item_alloc(s, ITEM_DATA);
		if (it == nullptr) {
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
			m = nullptr;
			r = 0;
			break;
		}
		g.unlock();
		it->m = nullptr;
		item_release(it);
	}
	if (__builtin_expect(m != nullptr, 0)) {
		int n = chain_free(m);   // none delivered: every packet refused
		if (chain)
			*refused = n;
	}
	epoch_exit(framework_epoch.index);
	return r;
}

}  // namespace

namespace kern {

int send_data(hook_p hook, struct mbuf *m)
{
	int refused;
	return send_packets<false>(hook, m, &refused);
}

int send_chain(hook_p hook, struct mbuf *m, int *refused)
{
	*refused = 0;
	if (__builtin_expect(m == nullptr, 0))
		return 0;
	return send_packets<true>(hook, m, refused);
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
	if (msg_must_wait(s, it)) {
		pending_push(s, it);
		return 0;
	}
	return deliver_msg(s, it);
}

}  // namespace kern
