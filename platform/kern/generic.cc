// generic.cc -- the generic control messages (ng_generic.h), which the
// framework answers for every node: names, lists, building and taking
// apart the graph, and the types (the text status alone is the node's own
// to answer, by its rcvmsg). Each request runs on the node its path
// names, outside every gate (the graph operations take the gates they
// need), and its reply goes back to the request's return address through
// the one response helper. What only the host can do (load a module, its
// own checks) it lends through set_generic_host.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "../../include/netgraph/ng_wire.h"
#include "graph_private.h"
#include "parse.h"

using namespace kern::detail;

namespace {

// Under callbacks_mtx.
kern::generic_host &host = *new kern::generic_host;

kern::generic_host host_now()
{
	std::lock_guard<std::mutex> g(callbacks_mtx);
	return host;
}

// A node reference that is dropped at the end of the scope.
struct held_node {
	node_p p = nullptr;
	held_node() = default;
	held_node(const held_node &) = delete;
	held_node &operator=(const held_node &) = delete;
	~held_node()
	{
		if (p)
			ng_unref_node(p);
	}
};

// True when a fixed field holds a zero-ended text.
template <size_t N>
bool terminated(const char (&field)[N])
{
	return std::memchr(field, '\0', N) != nullptr;
}

template <class T>
bool take_arg(const ng_mesg *msg, T *out)
{
	if (msg->header.arglen < sizeof(T))
		return false;
	std::memcpy(out, msg->data, sizeof(T));
	return true;
}

// A reply on its way: the response to the request, and the node it comes
// from (the addressed node, or the one a request made).
struct reply {
	ng_mesg *resp = nullptr;
	held_node from;
	~reply()
	{
		if (resp)
			free(resp, M_NETGRAPH_MSG);
	}
};

// Allocates the reply of `len` bytes; null when memory is short. It
// carries the request's whole header back, spare bytes included.
uint8_t *reply_room(const ng_mesg *req, size_t len, reply *out)
{
	if (len > NGW_ARGLEN_MAX)
		return nullptr;
	out->resp = ng_mkresponse(req, static_cast<uint32_t>(len), M_NOWAIT);
	if (out->resp == nullptr)
		return nullptr;
	std::memcpy(out->resp->header.spare, req->header.spare, sizeof req->header.spare);
	return reinterpret_cast<uint8_t *>(out->resp->data);
}

// ENOBUFS when a list is larger than a message may be, else ENOMEM.
int no_room(size_t len)
{
	return len > NGW_ARGLEN_MAX ? ENOBUFS : ENOMEM;
}

void fill_nodeinfo(const kern::node_desc &d, ngm_nodeinfo *ni)
{
	*ni = {};
	std::snprintf(ni->name, sizeof ni->name, "%s", d.name.c_str());
	std::snprintf(ni->type, sizeof ni->type, "%s", d.type.c_str());
	ni->id = d.id;
	ni->hooks = static_cast<uint32_t>(d.hooks);
}

int answer_nodeinfo(const ng_mesg *msg, node_p node, reply *out)
{
	ngm_nodeinfo ni;
	fill_nodeinfo(kern::node_describe(node), &ni);
	uint8_t *p = reply_room(msg, sizeof ni, out);
	if (p == nullptr)
		return ENOMEM;
	std::memcpy(p, &ni, sizeof ni);
	node_ref(node);
	out->from.p = node;
	return 0;
}

int answer_listhooks(const ng_mesg *msg, node_p node, reply *out)
{
	std::vector<kern::hook_desc> hooks;
	int error = kern::node_hooks(node, &hooks);
	if (error)
		return error;
	size_t len = sizeof(ngm_hooklist) + hooks.size() * sizeof(ngm_linkinfo);
	uint8_t *p = reply_room(msg, len, out);
	if (p == nullptr)
		return no_room(len);
	ngm_hooklist hl = {};
	fill_nodeinfo(kern::node_describe(node), &hl.node);
	hl.count = static_cast<uint32_t>(hooks.size());
	std::memcpy(p, &hl, sizeof hl);
	for (size_t i = 0; i < hooks.size(); i++) {
		const kern::hook_desc &h = hooks[i];
		ngm_linkinfo li = {};
		std::snprintf(li.ourhook, sizeof li.ourhook, "%s", h.name.c_str());
		std::snprintf(li.peerhook, sizeof li.peerhook, "%s", h.peer_name.c_str());
		std::snprintf(li.peer.name, sizeof li.peer.name, "%s", h.peer_node_name.c_str());
		std::snprintf(li.peer.type, sizeof li.peer.type, "%s", h.peer_type.c_str());
		li.peer.id = h.peer_id;
		if (node_p peer = kern::node_by_id(h.peer_id)) {
			li.peer.hooks = static_cast<uint32_t>(ng_node_numhooks(peer));
			ng_unref_node(peer);
		}
		std::memcpy(p + sizeof hl + i * sizeof li, &li, sizeof li);
	}
	node_ref(node);
	out->from.p = node;
	return 0;
}

int answer_listnodes(const ng_mesg *msg, node_p node, reply *out)
{
	std::vector<kern::node_desc> nodes = kern::node_list();
	size_t len = sizeof(ngm_nodelist) + nodes.size() * sizeof(ngm_nodeinfo);
	uint8_t *p = reply_room(msg, len, out);
	if (p == nullptr)
		return no_room(len);
	ngm_nodelist nl = {};
	nl.count = static_cast<uint32_t>(nodes.size());
	std::memcpy(p, &nl, sizeof nl);
	for (size_t i = 0; i < nodes.size(); i++) {
		ngm_nodeinfo ni;
		fill_nodeinfo(nodes[i], &ni);
		std::memcpy(p + sizeof nl + i * sizeof ni, &ni, sizeof ni);
	}
	node_ref(node);
	out->from.p = node;
	return 0;
}

int answer_listtypes(const ng_mesg *msg, node_p node, const kern::generic_host &h, reply *out)
{
	// Types with living nodes, and the loaded modules' types without any.
	std::map<std::string, uint32_t> count;
	if (h.module_types)
		for (const std::string &t : h.module_types())
			count[t];
	for (const kern::node_desc &d : kern::node_list())
		count[d.type]++;
	size_t len = sizeof(ngm_typelist) + count.size() * sizeof(ngm_typeinfo);
	uint8_t *p = reply_room(msg, len, out);
	if (p == nullptr)
		return no_room(len);
	ngm_typelist tl = {};
	tl.count = static_cast<uint32_t>(count.size());
	std::memcpy(p, &tl, sizeof tl);
	size_t i = 0;
	for (const auto &[type, n] : count) {
		ngm_typeinfo ti = {};
		std::snprintf(ti.type, sizeof ti.type, "%s", type.c_str());
		ti.nodes = n;
		std::memcpy(p + sizeof tl + i++ * sizeof ti, &ti, sizeof ti);
	}
	node_ref(node);
	out->from.p = node;
	return 0;
}

int may_make(const kern::generic_host &h)
{
	return h.may_make_node ? h.may_make_node() : 0;
}

void named(const kern::generic_host &h, node_p node)
{
	if (h.node_named)
		h.node_named(ng_node_id(node));
}

int do_mknode(const ng_mesg *msg, const kern::generic_host &h, reply *out)
{
	ngm_mknode mk;
	if (!take_arg(msg, &mk) || !terminated(mk.type) || !terminated(mk.name))
		return EINVAL;
	if (int e = may_make(h))
		return e;
	held_node made;
	int error = kern::node_make(mk.type, &made.p);
	if (error)
		return error;
	if (mk.name[0] != '\0' && (error = kern::node_name(made.p, mk.name)) != 0) {
		kern::node_shutdown(made.p);
		return error;
	}
	if (mk.name[0] != '\0')
		named(h, made.p);
	return answer_nodeinfo(msg, made.p, out);
}

// Text to a message and back, by the parse types of the node's type; a
// refused conversion answers with the text of its fault as well.
int answer_conversion(const ng_mesg *msg, node_p node, reply *out)
{
	std::vector<uint8_t> bytes;
	int error = msg->header.cmd == NGM_ASCII2BINARY ? kern::ascii_to_binary(node, msg, &bytes)
	                                                : kern::binary_to_ascii(node, msg, &bytes);
	if (bytes.empty())
		return error;
	uint8_t *p = reply_room(msg, bytes.size(), out);
	if (p == nullptr)
		return error != 0 ? error : no_room(bytes.size());
	std::memcpy(p, bytes.data(), bytes.size());
	node_ref(node);
	out->from.p = node;
	return error;
}

// Carries out the request on `node`; a reply, if any, in *out.
int carry_out(node_p node, const ng_mesg *msg, reply *out)
{
	kern::generic_host h = host_now();
	int error;
	switch (msg->header.cmd) {
	case NGM_SHUTDOWN:
		return kern::node_shutdown(node);
	case NGM_MKPEER: {
		ngm_mkpeer mp;
		if (!take_arg(msg, &mp) || !terminated(mp.type) || !terminated(mp.ourhook) ||
		    !terminated(mp.peerhook))
			return EINVAL;
		if (int e = may_make(h))
			return e;
		return kern::node_mkpeer(node, mp.ourhook, mp.type, mp.peerhook);
	}
	case NGM_CONNECT: {
		ngm_connect c;
		if (!take_arg(msg, &c) || !terminated(c.path) || !terminated(c.ourhook) ||
		    !terminated(c.peerhook))
			return EINVAL;
		held_node peer;
		if ((error = kern::path_resolve(node, c.path, &peer.p)) != 0)
			return error;
		return kern::node_connect(node, c.ourhook, peer.p, c.peerhook);
	}
	case NGM_NAME: {
		ngm_name n;
		if (!take_arg(msg, &n) || !terminated(n.name))
			return EINVAL;
		if ((error = kern::node_name(node, n.name)) == 0)
			named(h, node);
		return error;
	}
	case NGM_RMHOOK: {
		ngm_rmhook r;
		if (!take_arg(msg, &r) || !terminated(r.ourhook))
			return EINVAL;
		return kern::node_rmhook(node, r.ourhook);
	}
	case NGM_NODEINFO:
		return answer_nodeinfo(msg, node, out);
	case NGM_LISTHOOKS:
		return answer_listhooks(msg, node, out);
	case NGM_LISTNODES:
		return answer_listnodes(msg, node, out);
	case NGM_LISTTYPES:
		return answer_listtypes(msg, node, h, out);
	case NGM_LOAD:
	case NGM_UNLOAD: {
		ngm_typename t;
		if (!take_arg(msg, &t) || !terminated(t.type))
			return EINVAL;
		const auto &op = msg->header.cmd == NGM_LOAD ? h.load_type : h.unload_type;
		return op ? op(t.type) : EOPNOTSUPP;
	}
	case NGM_MKNODE:
		return do_mknode(msg, h, out);
	case NGM_ASCII2BINARY:
	case NGM_BINARY2ASCII:
		return answer_conversion(msg, node, out);
	default:
		return EINVAL;
	}
}

}  // namespace

namespace kern::detail {

int generic_msg(thread_slot *, item_p it)
{
	held_node here;
	here.p = it->dest;
	node_ref(here.p);   // the item's reference goes when it is answered
	int error;
	reply out;
	// Listing and building the graph take memory of the C++ library.
	try {
		error = carry_out(here.p, it->msg, &out);
	} catch (const std::bad_alloc &) {
		error = ENOMEM;
	}
	if (out.resp == nullptr || it->retaddr == 0) {
		ng_free_item(it);
		return error;
	}
	ng_mesg *resp = out.resp;
	out.resp = nullptr;
	int r = ng_respond_msg(out.from.p, it, resp);
	return error != 0 ? error : r;
}

}  // namespace kern::detail

namespace kern {

void set_generic_host(generic_host h)
{
	std::lock_guard<std::mutex> g(callbacks_mtx);
	host = std::move(h);
}

}  // namespace kern
