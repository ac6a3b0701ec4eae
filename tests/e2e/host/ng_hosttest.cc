// ng_hosttest.cc -- a small node type for the host's tests, loaded by ngd
// as the module ng_hosttest.so. Console lines mark every hook's disconnect
// and the node's shutdown, so a test can see them run.
#include <cerrno>
#include <cstring>
#include <new>

#include "../../../node/ng_kern.h"
#include "hosttest_node.h"

namespace {

struct hosttest_priv {
	std::atomic<uint64_t> packets, bytes, messages;
};

int ng_hosttest_constructor(node_p node)
{
	void *p = malloc(sizeof(hosttest_priv), M_NETGRAPH, M_NOWAIT | M_ZERO);
	if (p == nullptr)
		return ENOMEM;
	ng_node_set_private(node, new (p) hosttest_priv{});
	return 0;
}

// Answers the request in `item` with `len` bytes of payload.
int reply(node_p node, item_p item, const void *payload, uint32_t len)
{
	ng_mesg *req = ngi_msg(item);
	ng_mesg *resp = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + len, M_NETGRAPH_MSG, M_NOWAIT | M_ZERO));
	if (resp == nullptr) {
		ng_free_item(item);
		return ENOMEM;
	}
	std::memcpy(&resp->header, &req->header, sizeof resp->header);
	resp->header.version = NG_VERSION;
	resp->header.flags = NGF_RESP;
	resp->header.arglen = len;
	std::memcpy(resp->data, payload, len);
	ngi_set_msg(item, resp);
	free(req, M_NETGRAPH_MSG);
	int error = ng_address_ID(node, item, ngi_retaddr(item), 0);
	if (error == 0)
		error = ng_snd_item(item, NG_QUEUE);
	return error;
}

int ng_hosttest_rcvmsg(node_p node, item_p item, hook_p)
{
	auto *priv = static_cast<hosttest_priv *>(ng_node_private(node));
	ng_mesg *msg = ngi_msg(item);
	priv->messages++;
	if (msg->header.typecookie != NGM_HOSTTEST_COOKIE) {
		ng_free_item(item);
		return EINVAL;
	}
	switch (msg->header.cmd) {
	case NGM_HOSTTEST_ECHO: {
		// The payload is copied before the request is freed.
		uint32_t len = msg->header.arglen;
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
	priv->bytes += static_cast<uint64_t>(ngi_m(item)->m_pkthdr.len);
	ng_free_item(item);
	return 0;
}

int ng_hosttest_disconnect(hook_p hook)
{
	node_p node = ng_hook_node(hook);
	kern::printf("hosttest: [%x] disconnect %s\n", ng_node_id(node), ng_hook_name(hook));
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
	ng_unref_node(node);
	return 0;
}

ng_type ng_hosttest_typestruct = {
	NG_ABI_VERSION,
	"hosttest",
	nullptr,
	ng_hosttest_constructor,
	ng_hosttest_rcvmsg,
	nullptr,
	ng_hosttest_shutdown,
	ng_hosttest_newhook,
	nullptr,
	nullptr,
	ng_hosttest_rcvdata,
	ng_hosttest_disconnect,
	nullptr,
	nullptr,
	0,
};

moduledata_t ng_hosttest_mod = {"ng_hosttest", ng_mod_event, &ng_hosttest_typestruct};

const mod_dependency ng_hosttest_depends[] = {
	{"netgraph", {NG_ABI_VERSION, NG_ABI_VERSION, NG_ABI_VERSION}},
	{nullptr, {0, 0, 0}},
};

}  // namespace

extern "C" __attribute__((visibility("default")))
const module_declaration ng_module_declaration = {
	"ng_hosttest", &ng_hosttest_mod, module_register_init, SI_SUB_PSEUDO, SI_ORDER_MIDDLE,
	ng_hosttest_depends,
};
