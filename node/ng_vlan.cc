// ng_vlan.cc -- the "vlan" node type: splits a VLAN trunk by VLAN id and
// tags what goes back onto it (include/netgraph/ng_vlan.h).
//
// A filter binds a hook to a VLAN id; the node keeps a table from every id
// to its hook, read by each frame from the trunk, written only by control
// messages and hook changes, which run alone on the node.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ng_kern.h"
#include "../include/netgraph/ng_parse.h"
#include "../include/netgraph/ng_vlan.h"

static ng_constructor_t ng_vlan_constructor;
static ng_rcvmsg_t ng_vlan_rcvmsg;
static ng_shutdown_t ng_vlan_shutdown;
static ng_newhook_t ng_vlan_newhook;
static ng_rcvdata_t ng_vlan_rcvdata;
static ng_disconnect_t ng_vlan_disconnect;

static const ng_parse_field ng_vlan_filter_fields[] = {
	{"vlan", &ng_parse_uint16_type, offsetof(ng_vlan_filter, vlan)},
	{"hook", &ng_parse_hookbuf_type, offsetof(ng_vlan_filter, hook)},
	{nullptr, nullptr, 0},
};
static const ng_parse_type ng_vlan_filter_type = ng_parse_struct<ng_vlan_filter>(ng_vlan_filter_fields);
static const ng_parse_type ng_vlan_filters_type = {NGP_TRAILING, 0, 0, nullptr, &ng_vlan_filter_type,
    offsetof(ng_vlan_table, n)};
static const ng_parse_field ng_vlan_table_fields[] = {
	{"n", &ng_parse_uint32_type, offsetof(ng_vlan_table, n)},
	{"filter", &ng_vlan_filters_type, offsetof(ng_vlan_table, filter)},
	{nullptr, nullptr, 0},
};
static const ng_parse_type ng_vlan_table_type = ng_parse_struct<ng_vlan_table>(ng_vlan_table_fields);

static const ng_cmdlist ng_vlan_cmdlist[] = {
	{NGM_VLAN_COOKIE, NGM_VLAN_ADD_FILTER, "addfilter", &ng_vlan_filter_type, nullptr},
	{NGM_VLAN_COOKIE, NGM_VLAN_DEL_FILTER, "delfilter", &ng_parse_hookbuf_type, nullptr},
	{NGM_VLAN_COOKIE, NGM_VLAN_GET_TABLE, "gettable", nullptr, &ng_vlan_table_type},
	{0, 0, nullptr, nullptr, nullptr},
};

static ng_type ng_vlan_typestruct = {
	.version = NG_ABI_VERSION,
	.name = NG_VLAN_NODE_TYPE,
	.constructor = ng_vlan_constructor,
	.rcvmsg = ng_vlan_rcvmsg,
	.shutdown = ng_vlan_shutdown,
	.newhook = ng_vlan_newhook,
	.rcvdata = ng_vlan_rcvdata,
	.disconnect = ng_vlan_disconnect,
	.cmdlist = ng_vlan_cmdlist,
};
NETGRAPH_INIT(vlan, &ng_vlan_typestruct);

static constexpr int ETHER_ADDRS_LEN = 12;   // destination and source
static constexpr int ETHER_HDR_LEN = 14;
static constexpr int VLAN_TAG_LEN = 4;
static constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
static constexpr uint16_t ETHERTYPE_QINQ = 0x88A8;
static constexpr uint16_t VLAN_VID_MASK = 0x0fff;
static constexpr int VID_COUNT = 4096;
static constexpr int COPY_WHOLE_MAX = 256;

// What a hook is, kept in its private pointer: one of the two fixed
// hooks, a filter's hook not (or no longer) bound, or one bound to a VID.
enum : uintptr_t { HOOK_DOWNSTREAM = 1, HOOK_NOMATCH = 2, HOOK_UNBOUND = 3, HOOK_BOUND = 0x10000 };

struct vlan_priv {
	hook_p downstream;
	hook_p nomatch;
	hook_p by_vid[VID_COUNT];
	int64_t short_logged;   // when a short frame was last told of
	uint64_t short_frames;  // short frames since then
};

static inline uintptr_t
hook_kind(hook_p hook)
{
	return reinterpret_cast<uintptr_t>(ng_hook_private(hook));
}

static inline void
set_hook_kind(hook_p hook, uintptr_t kind)
{
	ng_hook_set_private(hook, reinterpret_cast<void *>(kind));
}

static inline uint16_t
get_be16(const char *p)
{
	return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1]));
}

static inline void
put_be16(char *p, uint16_t v)
{
	p[0] = char(v >> 8);
	p[1] = char(v);
}

// The node as the console names it: "name:" or "[id]:".
static void
node_label(node_p node, char *buf, size_t size)
{
	const char *name = ng_node_name(node);
	if (name[0] != '\0')
		snprintf(buf, size, "%s:", name);
	else
		snprintf(buf, size, "[%x]:", ng_node_id(node));
}

// ---------------------------------------------------------------------------
// Node and hooks
// ---------------------------------------------------------------------------

static int
ng_vlan_constructor(node_p node)
{
	vlan_priv *priv = static_cast<vlan_priv *>(malloc(sizeof(vlan_priv), M_NETGRAPH, M_NOWAIT | M_ZERO));
	if (priv == nullptr)
		return ENOMEM;
	ng_node_set_private(node, priv);
	return 0;
}

static int
ng_vlan_newhook(node_p node, hook_p hook, const char *name)
{
	vlan_priv *priv = static_cast<vlan_priv *>(ng_node_private(node));
	if (strcmp(name, NG_VLAN_HOOK_DOWNSTREAM) == 0) {
		priv->downstream = hook;
		set_hook_kind(hook, HOOK_DOWNSTREAM);
	} else if (strcmp(name, NG_VLAN_HOOK_NOMATCH) == 0) {
		priv->nomatch = hook;
		set_hook_kind(hook, HOOK_NOMATCH);
	} else {
		set_hook_kind(hook, HOOK_UNBOUND);
	}
	return 0;
}

static int
ng_vlan_disconnect(hook_p hook)
{
	node_p node = ng_hook_node(hook);
	vlan_priv *priv = static_cast<vlan_priv *>(ng_node_private(node));
	uintptr_t kind = hook_kind(hook);
	if (kind == HOOK_DOWNSTREAM)
		priv->downstream = nullptr;
	else if (kind == HOOK_NOMATCH)
		priv->nomatch = nullptr;
	else if (kind >= HOOK_BOUND)
		priv->by_vid[kind - HOOK_BOUND] = nullptr;
	set_hook_kind(hook, 0);
	if (ng_node_numhooks(node) == 0 && ng_node_is_valid(node))
		ng_rmnode_self(node);
	return 0;
}

static int
ng_vlan_shutdown(node_p node)
{
	free(ng_node_private(node), M_NETGRAPH);
	ng_node_set_private(node, nullptr);
	ng_unref_node(node);
	return 0;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

// A frame too short for its header or tag: refused, and told on the
// console at most once a second with the count since the last line.
static int
short_frame(node_p node, vlan_priv *priv, item_p item, int len)
{
	ng_free_item(item);
	atomic_add_64(&priv->short_frames, 1);
	int64_t now = time_second.load(std::memory_order_relaxed);
	int64_t last = atomic_load_64(&priv->short_logged);
	if (now != last && atomic_cmpset_64(&priv->short_logged, last, now)) {
		uint64_t n = atomic_readandclear_64(&priv->short_frames);
		char label[NG_NODESIZ + 16];
		node_label(node, label, sizeof label);
		kern::printf("vlan %s refused a frame of %d bytes: too short for its tag (%llu such frames)\n",
		    label, len, static_cast<unsigned long long>(n));
	}
	return EINVAL;
}

// Moves the first 12 bytes (the addresses) `by` bytes towards the end of
// the frame, or back when `by` is negative, dropping or making room for
// a tag between them and the EtherType. The frame's first 12 + |by| bytes
// are contiguous. The new head, or nullptr when memory was short.
static struct mbuf *
move_addresses(struct mbuf *m, int by)
{
	// A short frame in a buffer the node may not write is copied whole
	// into one that it may: cheaper than a second buffer in front, which
	// the next node's pull-ups would have to gather from.
	if (!M_WRITABLE(m) && m->m_pkthdr.len <= COPY_WHOLE_MAX) {
		struct mbuf *copy = m_dup(m, M_NOWAIT);
		m_freem(m);
		if (copy == nullptr)
			return nullptr;
		m = copy;
	}
	// In place when the head may be written and holds what moves.
	if (M_WRITABLE(m) && m->m_len >= ETHER_ADDRS_LEN + (by > 0 ? by : 0) &&
	    (by > 0 || M_LEADINGSPACE(m) >= -by)) {
		char *d = mtod<char *>(m);
		memmove(d + by, d, ETHER_ADDRS_LEN);
		m->m_data += by;
		m->m_len -= by;
		m->m_pkthdr.len -= by;
		return m;
	}
	char addrs[ETHER_ADDRS_LEN];
	memcpy(addrs, mtod<char *>(m), ETHER_ADDRS_LEN);
	if (by > 0) {
		m_adj(m, ETHER_ADDRS_LEN + by);
		M_PREPEND(m, ETHER_ADDRS_LEN, M_NOWAIT);
	} else {
		m_adj(m, ETHER_ADDRS_LEN);
		M_PREPEND(m, ETHER_ADDRS_LEN - by, M_NOWAIT);
	}
	if (m != nullptr)
		memcpy(mtod<char *>(m), addrs, ETHER_ADDRS_LEN);
	return m;
}

static int
from_downstream(node_p node, vlan_priv *priv, item_p item)
{
	struct mbuf *m = ngi_m(item);
	int len = m->m_pkthdr.len;
	if (len < ETHER_HDR_LEN)
		return short_frame(node, priv, item, len);
	if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) {
		ngi_set_m(item, nullptr);
		ng_free_item(item);
		return ENOBUFS;
	}
	ngi_set_m(item, m);
	uint16_t type = get_be16(mtod<char *>(m) + ETHER_ADDRS_LEN);
	hook_p out = nullptr;
	if (type == ETHERTYPE_VLAN || type == ETHERTYPE_QINQ) {
		if (len < ETHER_HDR_LEN + VLAN_TAG_LEN)
			return short_frame(node, priv, item, len);
		if (m->m_len < ETHER_HDR_LEN + VLAN_TAG_LEN &&
		    (m = m_pullup(m, ETHER_HDR_LEN + VLAN_TAG_LEN)) == nullptr) {
			ngi_set_m(item, nullptr);
			ng_free_item(item);
			return ENOBUFS;
		}
		uint16_t vid = get_be16(mtod<char *>(m) + ETHER_HDR_LEN) & VLAN_VID_MASK;
		out = priv->by_vid[vid];
		if (out != nullptr) {
			ngi_set_m(item, move_addresses(m, VLAN_TAG_LEN));
			if (ngi_m(item) == nullptr) {
				ng_free_item(item);
				return ENOBUFS;
			}
			return ng_fwd_item(item, out);
		}
	}
	ngi_set_m(item, m);
	if (priv->nomatch == nullptr) {
		ng_free_item(item);
		return ENOTCONN;
	}
	return ng_fwd_item(item, priv->nomatch);
}

// A frame of a VLAN onto the trunk: tagged with the VLAN id after its
// addresses.
static int
to_downstream(vlan_priv *priv, item_p item, uint16_t vid)
{
	struct mbuf *m = ngi_m(item);
	if (priv->downstream == nullptr) {
		ng_free_item(item);
		return ENOTCONN;
	}
	if (m->m_pkthdr.len < ETHER_HDR_LEN) {
		ng_free_item(item);
		return EINVAL;
	}
	ngi_set_m(item, nullptr);
	if ((m->m_len < ETHER_ADDRS_LEN && (m = m_pullup(m, ETHER_ADDRS_LEN)) == nullptr) ||
	    (m = move_addresses(m, -VLAN_TAG_LEN)) == nullptr) {
		ng_free_item(item);
		return ENOBUFS;
	}
	char *tag = mtod<char *>(m) + ETHER_ADDRS_LEN;
	put_be16(tag, ETHERTYPE_VLAN);
	put_be16(tag + 2, vid);
	ngi_set_m(item, m);
	return ng_fwd_item(item, priv->downstream);
}

static int
ng_vlan_rcvdata(hook_p hook, item_p item)
{
	node_p node = ng_hook_node(hook);
	vlan_priv *priv = static_cast<vlan_priv *>(ng_node_private(node));
	uintptr_t kind = hook_kind(hook);
	if (priv == nullptr || ngi_m(item) == nullptr) {
		ng_free_item(item);
		return EINVAL;
	}
	switch (kind) {
	case HOOK_DOWNSTREAM:
		return from_downstream(node, priv, item);
	case HOOK_NOMATCH:
		if (priv->downstream == nullptr) {
			ng_free_item(item);
			return ENOTCONN;
		}
		return ng_fwd_item(item, priv->downstream);
	default:
		if (kind >= HOOK_BOUND)
			return to_downstream(priv, item, static_cast<uint16_t>(kind - HOOK_BOUND));
		// A hook that no filter binds has no VLAN to tag with.
		ng_free_item(item);
		return ENOTCONN;
	}
}

// ---------------------------------------------------------------------------
// Control messages
// ---------------------------------------------------------------------------

static int
refuse(node_p node, int error, const char *what, const char *detail)
{
	char label[NG_NODESIZ + 16];
	node_label(node, label, sizeof label);
	// A hook name from the message never makes a console line of its own.
	char shown[NG_HOOKSIZ + 96];
	snprintf(shown, sizeof shown, "%s", detail);
	for (char *c = shown; *c != '\0'; c++)
		if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
			*c = '?';
	kern::printf("vlan %s %s: %s\n", label, what, shown);
	return error;
}

static int
add_filter(node_p node, vlan_priv *priv, const ng_mesg *msg)
{
	ng_vlan_filter vf;
	if (msg->header.arglen != sizeof vf)
		return refuse(node, EINVAL, "addfilter", "argument is not one filter");
	memcpy(&vf, msg->data, sizeof vf);
	if (memchr(vf.hook, '\0', sizeof vf.hook) == nullptr)
		return refuse(node, EINVAL, "addfilter", "hook name without its zero byte");
	char detail[NG_HOOKSIZ + 64];
	if (vf.vlan < NG_VLAN_VID_MIN || vf.vlan > NG_VLAN_VID_MAX) {
		snprintf(detail, sizeof detail, "VLAN id %u outside 1-4094", vf.vlan);
		return refuse(node, EINVAL, "addfilter", detail);
	}
	hook_p hook = ng_findhook(node, vf.hook);
	if (hook == nullptr) {
		snprintf(detail, sizeof detail, "no hook \"%s\"", vf.hook);
		return refuse(node, ENOENT, "addfilter", detail);
	}
	uintptr_t kind = hook_kind(hook);
	if (kind == HOOK_DOWNSTREAM || kind == HOOK_NOMATCH) {
		snprintf(detail, sizeof detail, "hook \"%s\" takes no filter", vf.hook);
		return refuse(node, EINVAL, "addfilter", detail);
	}
	if (kind >= HOOK_BOUND) {
		snprintf(detail, sizeof detail, "hook \"%s\" is bound to VLAN %u already", vf.hook,
		    static_cast<unsigned>(kind - HOOK_BOUND));
		return refuse(node, EINVAL, "addfilter", detail);
	}
	if (priv->by_vid[vf.vlan] != nullptr) {
		snprintf(detail, sizeof detail, "VLAN %u is bound to hook \"%s\" already", vf.vlan,
		    ng_hook_name(priv->by_vid[vf.vlan]));
		return refuse(node, EINVAL, "addfilter", detail);
	}
	priv->by_vid[vf.vlan] = hook;
	set_hook_kind(hook, HOOK_BOUND + vf.vlan);
	return 0;
}

static int
del_filter(node_p node, vlan_priv *priv, const ng_mesg *msg)
{
	char name[NG_HOOKSIZ];
	size_t n = msg->header.arglen < sizeof name ? msg->header.arglen : sizeof name;
	if (n == 0 || memchr(msg->data, '\0', n) == nullptr)
		return refuse(node, EINVAL, "delfilter", "argument is not a hook name");
	memcpy(name, msg->data, strlen(msg->data) + 1);
	hook_p hook = ng_findhook(node, name);
	char detail[NG_HOOKSIZ + 64];
	if (hook == nullptr || hook_kind(hook) < HOOK_BOUND) {
		snprintf(detail, sizeof detail, "no filter for hook \"%s\"", name);
		return refuse(node, ENOENT, "delfilter", detail);
	}
	priv->by_vid[hook_kind(hook) - HOOK_BOUND] = nullptr;
	set_hook_kind(hook, HOOK_UNBOUND);
	return 0;
}

static int
get_table(node_p node, vlan_priv *priv, item_p item, const ng_mesg *msg)
{
	uint32_t n = 0;
	for (int vid = 0; vid < VID_COUNT; vid++)
		n += priv->by_vid[vid] != nullptr;
	ng_mesg *resp;
	NG_MKRESPONSE(resp, msg, sizeof(ng_vlan_table) + n * sizeof(ng_vlan_filter), M_NOWAIT);
	if (resp == nullptr) {
		ng_free_item(item);
		return ENOMEM;
	}
	ng_vlan_table *t = reinterpret_cast<ng_vlan_table *>(resp->data);
	t->n = n;
	uint32_t i = 0;
	for (int vid = 0; vid < VID_COUNT; vid++) {
		if (priv->by_vid[vid] == nullptr)
			continue;
		snprintf(t->filter[i].hook, sizeof t->filter[i].hook, "%s", ng_hook_name(priv->by_vid[vid]));
		t->filter[i].vlan = static_cast<uint16_t>(vid);
		i++;
	}
	int error;
	NG_RESPOND_MSG(error, node, item, resp);
	return error;
}

static int
ng_vlan_rcvmsg(node_p node, item_p item, hook_p)
{
	vlan_priv *priv = static_cast<vlan_priv *>(ng_node_private(node));
	const ng_mesg *msg = ngi_msg(item);
	int error;
	if (msg == nullptr || msg->header.typecookie != NGM_VLAN_COOKIE) {
		error = EINVAL;
	} else {
		switch (msg->header.cmd) {
		case NGM_VLAN_ADD_FILTER:
			error = add_filter(node, priv, msg);
			break;
		case NGM_VLAN_DEL_FILTER:
			error = del_filter(node, priv, msg);
			break;
		case NGM_VLAN_GET_TABLE:
			return get_table(node, priv, item, msg);
		default:
			error = refuse(node, EINVAL, "message", "unknown command");
			break;
		}
	}
	ng_free_item(item);
	return error;
}
