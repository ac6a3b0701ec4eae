// generic.cc -- graph building and listing messages.
#include "generic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "ng_generic.h"
#include "ng_parse.h"
#include "ng_wire.h"
#include "../kern/parse.h"
#include "access.h"
#include "modules.h"
#include "socket_node.h"

namespace {

// A node reference that is dropped at the end of the scope.
struct node_ref {
	node_p p = nullptr;
	// Not to be copied: two copies would drop the same reference twice. A null p is allowed, so a
	// scope may end before any node was found.
	~node_ref()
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

// Copies the argument out, so the fields are checked and used on a private copy. A short argument
// fails and leaves *out untouched; bytes beyond sizeof(T) are ignored.
template <class T>
bool take_arg(const ng_mesg *msg, T *out)
{
	if (msg->header.arglen < sizeof(T))
		return false;
	std::memcpy(out, msg->data, sizeof(T));
	return true;
}

// The record is zeroed first, so the bytes behind a short name reach the client as zeros. A name
// too long for its field is cut, but still zero-ended.
void fill_nodeinfo(const kern::node_desc &d, ngm_nodeinfo *ni)
{
	*ni = {};
	std::snprintf(ni->name, sizeof ni->name, "%s", d.name.c_str());
	std::snprintf(ni->type, sizeof ni->type, "%s", d.type.c_str());
	ni->id = d.id;
	ni->hooks = static_cast<uint32_t>(d.hooks);
}

// Nodes that clients may make (mkpeer, mknode), all clients together: few
// enough that a list of every node, with one socket node per connection
// and the interfaces' nodes, always fits in one reply.
constexpr size_t NODES_LISTED_MAX = (NGW_ARGLEN_MAX - sizeof(ngm_nodelist)) / sizeof(ngm_nodeinfo);
constexpr size_t HOST_NODES = 256 + 64;          // socket nodes, interface nodes
// The check for room and the making of the node are separate steps, so requests may pass the check
// together. With L for NODES_LISTED_MAX, the limit tested is L - 256: the last check to pass sees
// L - 257 nodes, and 256 makes from there end at L - 1, which still fits one reply.
constexpr size_t RACING_REQUESTS = 256;          // makes checked at the same time
constexpr size_t CLIENT_NODES_MAX = NODES_LISTED_MAX - HOST_NODES - RACING_REQUESTS;
static_assert(CLIENT_NODES_MAX >= 1000);

// ENOSPC when the graph holds as many nodes as clients may make.
int room_for_a_node()
{
	return kern::node_count() >= CLIENT_NODES_MAX + HOST_NODES ? ENOSPC : 0;
}

// A list too long for one message is refused whole, never cut: the caller gets ENOBUFS and no
// reply is sent.
int reply_bytes(node_p sender, const std::vector<uint8_t> &bytes, const generic_reply &reply)
{
	if (bytes.size() > NGW_ARGLEN_MAX)
		return ENOBUFS;
	reply(sender, bytes.data(), bytes.size());
	return 0;
}

int do_listhooks(node_p node, const generic_reply &reply)
{
	std::vector<kern::hook_desc> hooks;
	int error = kern::node_hooks(node, &hooks);
	if (error)
		return error;
	// Layout: one header, then the records without gaps, so record 2 starts at sizeof hl + 2 *
	// sizeof li. The memcpy calls avoid relying on the alignment of a byte buffer.
	std::vector<uint8_t> out(sizeof(ngm_hooklist) + hooks.size() * sizeof(ngm_linkinfo));
	ngm_hooklist hl = {};
	fill_nodeinfo(kern::node_describe(node), &hl.node);
	hl.count = static_cast<uint32_t>(hooks.size());
	std::memcpy(out.data(), &hl, sizeof hl);
	for (size_t i = 0; i < hooks.size(); i++) {
		const kern::hook_desc &h = hooks[i];
		ngm_linkinfo li = {};
		std::snprintf(li.ourhook, sizeof li.ourhook, "%s", h.name.c_str());
		std::snprintf(li.peerhook, sizeof li.peerhook, "%s", h.peer_name.c_str());
		std::snprintf(li.peer.name, sizeof li.peer.name, "%s", h.peer_node_name.c_str());
		std::snprintf(li.peer.type, sizeof li.peer.type, "%s", h.peer_type.c_str());
		li.peer.id = h.peer_id;
		// The peer may have gone since the hooks were listed; its hook count then stays 0. The
		// lookup's reference must be dropped here, once per hook.
		if (node_p peer = kern::node_by_id(h.peer_id)) {
			li.peer.hooks = static_cast<uint32_t>(ng_node_numhooks(peer));
			ng_unref_node(peer);
		}
		std::memcpy(out.data() + sizeof hl + i * sizeof li, &li, sizeof li);
	}
	return reply_bytes(node, out, reply);
}

int do_listnodes(node_p node, const generic_reply &reply)
{
	// The header's count and the records both come from this one snapshot, so they agree even if
	// the graph changes meanwhile.
	std::vector<kern::node_desc> nodes = kern::node_list();
	std::vector<uint8_t> out(sizeof(ngm_nodelist) + nodes.size() * sizeof(ngm_nodeinfo));
	ngm_nodelist nl = {};
	nl.count = static_cast<uint32_t>(nodes.size());
	std::memcpy(out.data(), &nl, sizeof nl);
	for (size_t i = 0; i < nodes.size(); i++) {
		ngm_nodeinfo ni;
		fill_nodeinfo(nodes[i], &ni);
		std::memcpy(out.data() + sizeof nl + i * sizeof ni, &ni, sizeof ni);
	}
	return reply_bytes(node, out, reply);
}

int do_listtypes(node_p node, const generic_reply &reply)
{
	// Types with living nodes, and the loaded modules' types without any.
	std::map<std::string, uint32_t> count;
	// Naming the key is enough to enter the type with a count of 0. With module types a and b, and
	// living nodes b, b and c, the reply lists a 0, b 2, c 1.
	for (const std::string &t : modules_types())
		count[t];
	for (const kern::node_desc &d : kern::node_list())
		count[d.type]++;
	std::vector<uint8_t> out(sizeof(ngm_typelist) + count.size() * sizeof(ngm_typeinfo));
	ngm_typelist tl = {};
	tl.count = static_cast<uint32_t>(count.size());
	std::memcpy(out.data(), &tl, sizeof tl);
	size_t i = 0;
	for (const auto &[type, n] : count) {
		ngm_typeinfo ti = {};
		std::snprintf(ti.type, sizeof ti.type, "%s", type.c_str());
		ti.nodes = n;
		std::memcpy(out.data() + sizeof tl + i++ * sizeof ti, &ti, sizeof ti);
	}
	return reply_bytes(node, out, reply);
}

int do_mknode(node_p node, const ng_mesg *msg, const generic_reply &reply)
{
	ngm_mknode mk;
	// The texts come from the client and are used as C strings below, so a field without a zero
	// byte must be refused first.
	if (!take_arg(msg, &mk) || !terminated(mk.type) || !terminated(mk.name))
		return EINVAL;
	if (int e = room_for_a_node())
		return e;
	node_ref made;
	int error = kern::node_make(mk.type, &made.p);
	if (error)
		return error;
	// A node that cannot take its name is shut down again, so a failed request leaves no nameless
	// node behind. The client gets the naming error, not the result of the shutdown.
	if (mk.name[0] != '\0' && (error = kern::node_name(made.p, mk.name)) != 0) {
		kern::node_shutdown(made.p);
		return error;
	}
	if (mk.name[0] != '\0')
		socket_node_note_name(ng_node_id(made.p), access_current_client());
	ngm_nodeinfo ni;
	fill_nodeinfo(kern::node_describe(made.p), &ni);
	(void)node;
	// The reply's sender is the new node, not the one the message was addressed to.
	reply(made.p, &ni, sizeof ni);
	return 0;
}

}  // namespace

std::string node_path_of(ng_ID_t id)
{
	// The id form is at most "[ffffffff]:", 11 characters and the ending zero, so the 16 extra
	// bytes hold it whatever NGG_NAMESIZ is.
	char buf[NGG_NAMESIZ + 16];
	node_p n = kern::node_by_id(id);
	if (n && ng_node_name(n)[0] != '\0')
		std::snprintf(buf, sizeof buf, "%s:", ng_node_name(n));
	else
		std::snprintf(buf, sizeof buf, "[%x]:", id);
	if (n)
		ng_unref_node(n);
	return buf;
}

int generic_message(node_p from, const char *path, const ng_mesg *msg, const generic_reply &reply)
{
	// Holds the target until the function returns, so the node stays valid through the operation,
	// even a shutdown. The path is resolved before the command is looked at, so a bad path fails
	// any command, also those that do not use the node.
	node_ref target;
	int error = kern::path_resolve(from, path, &target.p);
	if (error)
		return error;
	node_p node = target.p;

	switch (msg->header.cmd) {
	case NGM_SHUTDOWN:
		return kern::node_shutdown(node);
	case NGM_MKPEER: {
		ngm_mkpeer mp;
		if (!take_arg(msg, &mp) || !terminated(mp.type) || !terminated(mp.ourhook) ||
		    !terminated(mp.peerhook))
			return EINVAL;
		if (int e = room_for_a_node())
			return e;
		return kern::node_mkpeer(node, mp.ourhook, mp.type, mp.peerhook);
	}
	case NGM_CONNECT: {
		ngm_connect c;
		if (!take_arg(msg, &c) || !terminated(c.path) || !terminated(c.ourhook) ||
		    !terminated(c.peerhook))
			return EINVAL;
		node_ref peer;
		// The second path starts from the target node, not from the sender: a relative path means
		// what it means there.
		if ((error = kern::path_resolve(node, c.path, &peer.p)) != 0)
			return error;
		return kern::node_connect(node, c.ourhook, peer.p, c.peerhook);
	}
	case NGM_NAME: {
		ngm_name n;
		if (!take_arg(msg, &n) || !terminated(n.name))
			return EINVAL;
		// The name is noted for the current client only once the kernel has accepted it.
		if ((error = kern::node_name(node, n.name)) == 0)
			socket_node_note_name(ng_node_id(node), access_current_client());
		return error;
	}
	case NGM_RMHOOK: {
		ngm_rmhook r;
		if (!take_arg(msg, &r) || !terminated(r.ourhook))
			return EINVAL;
		return kern::node_rmhook(node, r.ourhook);
	}
	case NGM_NODEINFO: {
		ngm_nodeinfo ni;
		fill_nodeinfo(kern::node_describe(node), &ni);
		reply(node, &ni, sizeof ni);
		return 0;
	}
	case NGM_LISTHOOKS:
		return do_listhooks(node, reply);
	case NGM_LISTNODES:
		return do_listnodes(node, reply);
	case NGM_LISTTYPES:
		return do_listtypes(node, reply);
	case NGM_LOAD:
	case NGM_UNLOAD: {
		ngm_typename t;
		if (!take_arg(msg, &t) || !terminated(t.type))
			return EINVAL;
		return msg->header.cmd == NGM_LOAD ? modules_load(t.type) : modules_unload(t.type);
	}
	case NGM_MKNODE:
		return do_mknode(node, msg, reply);
	case NGM_ASCII2BINARY:
	case NGM_BINARY2ASCII: {
		// A refused conversion answers with the text of its fault.
		std::vector<uint8_t> out;
		error = msg->header.cmd == NGM_ASCII2BINARY ? kern::ascii_to_binary(node, msg, &out)
		                                            : kern::binary_to_ascii(node, msg, &out);
		// The reply goes out before the error is returned, so one request can yield both a payload
		// and a nonzero result.
		if (!out.empty())
			reply(node, out.data(), out.size());
		return error;
	}
	default:
		return EINVAL;
	}
}
