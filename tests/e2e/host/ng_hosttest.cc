// ng_hosttest.cc -- a small node type for the host's tests, loaded by ngd
// as the module ng_hosttest.so. Console lines mark every hook's disconnect
// and the node's shutdown, so a test can see them run.
#include <cerrno>
#include <cstring>
#include <new>

#include "../../../node/ng_kern.h"
#include "hosttest_node.h"

namespace {

// Per-node counters, held in the node's private pointer from constructor to shutdown. They are
// atomic, so the message and data handlers can add to them without a lock.
struct hosttest_priv {
	std::atomic<uint64_t> packets, bytes, messages;
};

int ng_hosttest_constructor(node_p node)
{
	void *p = malloc(sizeof(hosttest_priv), M_NETGRAPH, M_NOWAIT | M_ZERO);
	if (p == nullptr)
		return ENOMEM;
	// Placement new starts the atomics' lifetime in the raw memory; shutdown undoes it with an
	// explicit destructor call and free.
	ng_node_set_private(node, new (p) hosttest_priv{});
	return 0;
}

// Answers the request in `item` with `len` bytes of payload.
int reply(node_p node, item_p item, const void *payload, uint32_t len)
{
	ng_mesg *resp;
	// Built from the request's header, so the item must still be alive here. From this call on,
	// each path consumes the item: freed on failure, else passed to NG_RESPOND_MSG.
	NG_MKRESPONSE(resp, ngi_msg(item), len, M_NOWAIT);
	if (resp == nullptr) {
		ng_free_item(item);
		return ENOMEM;
	}
	std::memcpy(resp->data, payload, len);
	int error;
	NG_RESPOND_MSG(error, node, item, resp);
	return error;
}

int ng_hosttest_rcvmsg(node_p node, item_p item, hook_p)
{
	auto *priv = static_cast<hosttest_priv *>(ng_node_private(node));
	ng_mesg *msg = ngi_msg(item);
	// Counted before the cookie check, so refused and unknown messages count too, and a first
	// COUNT request reports messages = 1.
	priv->messages++;
	if (msg->header.typecookie != NGM_HOSTTEST_COOKIE) {
		ng_free_item(item);
		return EINVAL;
	}
	switch (msg->header.cmd) {
	case NGM_HOSTTEST_ECHO: {
		// The payload is copied before the request is freed.
		uint32_t len = msg->header.arglen;
		// An empty argument still asks for one byte, so null can only mean a failed allocation.
		void *copy = malloc(len ? len : 1, M_NETGRAPH, M_NOWAIT);
		if (copy == nullptr) {
			ng_free_item(item);
			return ENOMEM;
		}
		std::memcpy(copy, msg->data, len);
		int error = reply(node, item, copy, len);
		free(copy, M_NETGRAPH);
		return error;
	}
	case NGM_HOSTTEST_REFUSE: {
		// Stays the result when the argument is shorter than 4 bytes. An argument of 0 makes the
		// handler succeed without a reply.
		int32_t e = EINVAL;
		if (msg->header.arglen >= sizeof e)
			std::memcpy(&e, msg->data, sizeof e);
		ng_free_item(item);
		return e;
	}
	case NGM_HOSTTEST_COUNT: {
		hosttest_count c = {priv->packets.load(), priv->bytes.load(), priv->messages.load()};
		return reply(node, item, &c, sizeof c);
	}
	default:
		ng_free_item(item);
		return EINVAL;
	}
}

int ng_hosttest_newhook(node_p, hook_p, const char *)
{
	return 0;
}

int ng_hosttest_rcvdata(hook_p hook, item_p item)
{
	auto *priv = static_cast<hosttest_priv *>(ng_node_private(ng_hook_node(hook)));
	priv->packets++;
	// The packet header's length covers the whole mbuf chain; it is read before the item, which
	// holds the mbuf, is freed.
	priv->bytes += static_cast<uint64_t>(ngi_m(item)->m_pkthdr.len);
	ng_free_item(item);
	return 0;
}

int ng_hosttest_disconnect(hook_p hook)
{
	node_p node = ng_hook_node(hook);
	kern::printf("hosttest: [%x] disconnect %s\n", ng_node_id(node), ng_hook_name(hook));
	// The last hook takes the node with it. The validity test avoids a second removal when the
	// node is already being shut down.
	if (ng_node_numhooks(node) == 0 && ng_node_is_valid(node))
		ng_rmnode_self(node);
	return 0;
}

int ng_hosttest_shutdown(node_p node)
{
	kern::printf("hosttest: [%x] shutdown\n", ng_node_id(node));
	auto *priv = static_cast<hosttest_priv *>(ng_node_private(node));
	priv->~hosttest_priv();
	free(priv, M_NETGRAPH);
	ng_node_set_private(node, nullptr);
	// Dropped last, as the node may be gone afterwards.
	ng_unref_node(node);
	return 0;
}

ng_type ng_hosttest_typestruct = {
	.version = NG_ABI_VERSION,
	.name = "hosttest",
	.mod_event = nullptr,
	.constructor = ng_hosttest_constructor,
	.rcvmsg = ng_hosttest_rcvmsg,
	.close = nullptr,
	.shutdown = ng_hosttest_shutdown,
	.newhook = ng_hosttest_newhook,
	.findhook = nullptr,
	.connect = nullptr,
	.rcvdata = ng_hosttest_rcvdata,
	.disconnect = ng_hosttest_disconnect,
	.cmdlist = nullptr,
};

}  // namespace

NETGRAPH_INIT(hosttest, &ng_hosttest_typestruct);
