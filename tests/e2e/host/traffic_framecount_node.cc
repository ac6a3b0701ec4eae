// traffic_framecount_node.cc -- the tests' counting node type "framecount",
// a module (ng_framecount.so) that ngd loads on first use. It keeps, per
// hook, what traffic_framecount.h describes, and frees every packet.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "ng_kern.h"
#include "traffic_framecount.h"

namespace {

// Gives every hook its own block of atomic counters, reached only through the hook's private
// pointer. Adding a hook creates the block, each packet arriving there updates it, a GET message
// copies it into a reply, and disconnecting the hook destroys it. The node itself holds no state,
// so its constructor has nothing to set up.
struct hook_counts {
	std::atomic<uint64_t> frames{0}, bytes{0}, crc_sum{0};
	std::atomic<uint32_t> next{0};
	std::atomic<uint32_t> seq[FRAMECOUNT_SEQ];
};

int fc_constructor(node_p)
{
	return 0;
}

int fc_newhook(node_p, hook_p hook, const char *)
{
	void *mem = malloc(sizeof(hook_counts), M_NETGRAPH, M_NOWAIT | M_ZERO);
	if (mem == nullptr)
		return ENOMEM;
	ng_hook_set_private(hook, new (mem) hook_counts);
	return 0;
}

int fc_rcvdata(hook_p hook, item_p item)
{
	auto *hc = static_cast<hook_counts *>(ng_hook_private(hook));
	const struct mbuf *m = ngi_m(item);
	// The CRC is carried from one mbuf to the next, so a frame split over a chain gives the same
	// value as one in a single buffer.
	uint32_t crc = 0;
	for (const struct mbuf *b = m; b != nullptr; b = b->m_next)
		crc = framecount_crc32(crc, reinterpret_cast<const uint8_t *>(b->m_data),
		    static_cast<size_t>(b->m_len));
	hc->frames.fetch_add(1, std::memory_order_relaxed);
	hc->bytes.fetch_add(static_cast<uint64_t>(m->m_pkthdr.len), std::memory_order_relaxed);
	// A sum does not depend on arrival order, and a duplicate frame changes it, where XOR would
	// cancel a pair.
	hc->crc_sum.fetch_add(crc, std::memory_order_relaxed);
	// Each packet claims its own slot; the counter runs on past the array, so after 1024 packets
	// only the totals change.
	uint32_t i = hc->next.fetch_add(1, std::memory_order_relaxed);
	if (i < FRAMECOUNT_SEQ)
		hc->seq[i].store(crc, std::memory_order_relaxed);
	ng_free_item(item);
	return 0;
}

int fc_reply(node_p node, item_p item, const framecount_counts *c)
{
	ng_mesg *resp;
	NG_MKRESPONSE(resp, ngi_msg(item), sizeof(*c), M_NOWAIT);
	if (resp == nullptr) {
		ng_free_item(item);
		return ENOMEM;
	}
	memcpy(resp->data, c, sizeof(*c));
	int error;
	NG_RESPOND_MSG(error, node, item, resp);
	return error;
}

int fc_rcvmsg(node_p node, item_p item, hook_p)
{
	ng_mesg *msg = ngi_msg(item);
	// The name must end within the argument: "in_ip" in 6 bytes passes (5 < 6), in 5 bytes or with
	// no argument it is refused.
	if (msg->header.typecookie != NGM_FRAMECOUNT_COOKIE || msg->header.cmd != NGM_FRAMECOUNT_GET ||
	    strnlen(msg->data, msg->header.arglen) >= msg->header.arglen) {
		ng_free_item(item);
		return EINVAL;
	}
	hook_p hook = ng_findhook(node, msg->data);
	if (hook == nullptr) {
		ng_free_item(item);
		return ENOENT;
	}
	auto *hc = static_cast<hook_counts *>(ng_hook_private(hook));
	auto *c = static_cast<framecount_counts *>(
	    malloc(sizeof(framecount_counts), M_NETGRAPH, M_NOWAIT | M_ZERO));
	if (c == nullptr) {
		ng_free_item(item);
		return ENOMEM;
	}
	// These are separate loads, not one snapshot: under traffic the figures may belong to slightly
	// different moments.
	c->frames = hc->frames.load();
	c->bytes = hc->bytes.load();
	c->crc_sum = hc->crc_sum.load();
	uint32_t n = hc->next.load();
	c->nseq = n < FRAMECOUNT_SEQ ? n : FRAMECOUNT_SEQ;
	for (uint32_t i = 0; i < c->nseq; i++)
		c->seq[i] = hc->seq[i].load();
	// fc_reply disposes of the item on both its paths and copies the counts, so only c is left to
	// free.
	int error = fc_reply(node, item, c);
	free(c, M_NETGRAPH);
	return error;
}

int fc_disconnect(hook_p hook)
{
	auto *hc = static_cast<hook_counts *>(ng_hook_private(hook));
	ng_hook_set_private(hook, nullptr);
	if (hc != nullptr) {
		// Placement new built the object, so its destructor is called by hand before the memory is
		// released.
		hc->~hook_counts();
		free(hc, M_NETGRAPH);
	}
	return 0;
}

int fc_shutdown(node_p node)
{
	ng_unref_node(node);
	return 0;
}

ng_type fc_typestruct = {
	.version = NG_ABI_VERSION,
	.name = "framecount",
	.mod_event = nullptr,
	.constructor = fc_constructor,
	.rcvmsg = fc_rcvmsg,
	.close = nullptr,
	.shutdown = fc_shutdown,
	.newhook = fc_newhook,
	.findhook = nullptr,
	.connect = nullptr,
	.rcvdata = fc_rcvdata,
	.disconnect = fc_disconnect,
	.cmdlist = nullptr,
};

}  // namespace

NETGRAPH_INIT(framecount, &fc_typestruct);
