// source_common.cc -- replies and labels for the source node types.
#include "source_common.h"

#include <cstdio>
#include <cstring>

int source_reply(node_p node, item_p item, const void *data, size_t len)
{
	ng_mesg *req = ngi_msg(item);
	auto *resp = static_cast<ng_mesg *>(
	    malloc(sizeof(ng_mesg) + len, M_NETGRAPH_MSG, M_NOWAIT | M_ZERO));
	if (resp == nullptr)
		return source_done(item, ENOMEM);
	resp->header.version = NG_VERSION;
	resp->header.arglen = static_cast<uint32_t>(len);
	resp->header.cmd = req->header.cmd;
	resp->header.flags = NGF_RESP;
	resp->header.token = req->header.token;
	resp->header.typecookie = req->header.typecookie;
	memcpy(resp->header.cmdstr, req->header.cmdstr, sizeof(resp->header.cmdstr));
	if (len > 0)
		memcpy(resp->data, data, len);
	ngi_set_msg(item, resp);
	free(req, M_NETGRAPH_MSG);
	int error = ng_address_ID(node, item, ngi_retaddr(item), 0);
	if (error != 0)
		return error;
	return ng_snd_item(item, NG_QUEUE);
}

int source_done(item_p item, int error)
{
	ng_free_item(item);
	return error;
}

void source_node_label(node_p node, char *buf, size_t size)
{
	const char *name = ng_node_name(node);
	if (name != nullptr && name[0] != '\0')
		snprintf(buf, size, "%s", name);
	else
		snprintf(buf, size, "[%x]", ng_node_id(node));
}
