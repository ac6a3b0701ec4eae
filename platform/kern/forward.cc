// forward.cc -- what nodes that pass packets on need: sending out of one
// of their hooks, copying a packet, and room for a header in front of it.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "graph_private.h"

using namespace kern::detail;

int ng_send_data(hook_p hook, struct mbuf *m)
{
	if (m == nullptr)
		return EINVAL;
	if (hook == nullptr) {
		m_freem(m);
		return ENOTCONN;
	}
	return kern::send_data(hook, m);
}

int ng_fwd_item(item_p item, hook_p hook)
{
	if (hook == nullptr) {
		ng_free_item(item);
		return ENOTCONN;
	}
	// From a node's rcvdata (the usual case) the item goes on as it is:
	// the thread is inside a framework call and holds the sending node's
	// gate, so neither the hook nor its peer can be taken apart meanwhile,
	// and work it defers runs when the outermost call returns.
	thread_slot *s = self();
	if (__builtin_expect(item->kind == ITEM_DATA && !item->hook_ref && item->m != nullptr &&
	                         item->m->m_nextpkt == nullptr && s->gate_depth > 0 && s->in_call > 0, 1)) {
		hook_p peer = hook->peer.load(std::memory_order_acquire);
		if (peer == nullptr) {
			ng_free_item(item);
			return ENOTCONN;
		}
		node_p node = peer->node;
		bool full = false;
		if (__builtin_expect(gate_read_enter(s, node, false, &full), 1)) {
			int r;
			ng_rcvdata_t *rcv = node->type->rcvdata;
			if (__builtin_expect(!peer->valid.load(std::memory_order_acquire) ||
			                         !node->valid.load(std::memory_order_relaxed) || rcv == nullptr, 0)) {
				ng_free_item(item);
				r = rcv == nullptr ? EINVAL : ENOTCONN;
			} else {
				item->hook = peer;
				r = rcv(peer, item);
			}
			gate_read_exit(s);
			return r;
		}
		// A writer holds the peer, or the thread is nested too deep: the
		// general path holds the packet or refuses it.
	}
	struct mbuf *m = ngi_m(item);
	ngi_set_m(item, nullptr);
	ng_free_item(item);
	// A chain goes on as one.
	return kern::send_data(hook, m);
}

struct mbuf *m_dup(const struct mbuf *m, int)
{
	if (m == nullptr || m->m_pkthdr.len < 0)
		return nullptr;
	struct mbuf *n = kern::m_gethdr(m->m_pkthdr.len);
	if (n == nullptr)
		return nullptr;
	int at = 0;
	for (const struct mbuf *b = m; b != nullptr && at < m->m_pkthdr.len; b = b->m_next) {
		int take = std::min(b->m_len, m->m_pkthdr.len - at);
		std::memcpy(n->m_data + at, b->m_data, static_cast<size_t>(take));
		at += take;
	}
	n->m_len = at;
	n->m_pkthdr.len = at;
	return n;
}

namespace {

// Room left in front of the data of a new head, for the next header.
constexpr int PREPEND_LEAD = 64;
constexpr int PREPEND_MAX = 256;

}  // namespace

struct mbuf *m_prepend(struct mbuf *m, int len, int)
{
	if (len < 0 || len > PREPEND_MAX) {
		m_freem(m);
		return nullptr;
	}
	// A buffer of the common size, so that a later pull-up gathers the
	// headers behind these bytes into it without another allocation.
	struct mbuf *n = kern::m_gethdr(2048);
	if (n == nullptr) {
		m_freem(m);
		return nullptr;
	}
	n->m_data = n->m_buf + PREPEND_LEAD;
	n->m_len = len;
	n->m_pkthdr.len = m->m_pkthdr.len + len;
	n->m_next = m;
	n->m_nextpkt = m->m_nextpkt;
	m->m_nextpkt = nullptr;
	m->m_flags &= ~M_PKTHDR;
	return n;
}
