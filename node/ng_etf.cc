// ng_etf.cc -- the "etf" node type: splits the frames of a link by their
// EtherType (include/netgraph/ng_etf.h).
//
// Filters live in a small table from EtherType to hook, read by every
// frame from downstream and written only by control messages and hook
// changes, which run alone on the node.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ng_kern.h"
#include "../include/netgraph/ng_etf.h"
#include "../include/netgraph/ng_parse.h"

static ng_constructor_t ng_etf_constructor;
static ng_rcvmsg_t ng_etf_rcvmsg;
static ng_shutdown_t ng_etf_shutdown;
static ng_newhook_t ng_etf_newhook;
static ng_rcvdata_t ng_etf_rcvdata;
static ng_disconnect_t ng_etf_disconnect;

static const ng_parse_field ng_etf_filter_fields[] = {
	{"matchhook", &ng_parse_hookbuf_type, offsetof(ng_etf_filter, matchhook)},
	{"ethertype", &ng_parse_hint16_type, offsetof(ng_etf_filter, ethertype)},
	{nullptr, nullptr, 0},
};
static const ng_parse_type ng_etf_filter_type = ng_parse_struct<ng_etf_filter>(ng_etf_filter_fields);
static const ng_parse_field ng_etf_stats_fields[] = {
	{"packets_in", &ng_parse_uint64_type, offsetof(ng_etf_stats, packets_in)},
	{"packets_out", &ng_parse_uint64_type, offsetof(ng_etf_stats, packets_out)},
	{nullptr, nullptr, 0},
};
static const ng_parse_type ng_etf_stats_type = ng_parse_struct<ng_etf_stats>(ng_etf_stats_fields);

// getstatus takes no argument and setfilter has no reply, hence the null types.
static const ng_cmdlist ng_etf_cmdlist[] = {
	{NGM_ETF_COOKIE, NGM_ETF_GET_STATUS, "getstatus", nullptr, &ng_etf_stats_type},
	{NGM_ETF_COOKIE, NGM_ETF_SET_FILTER, "setfilter", &ng_etf_filter_type, nullptr},
	{0, 0, nullptr, nullptr, nullptr},
};

static ng_type ng_etf_typestruct = {
	.version = NG_ABI_VERSION,
	.name = NG_ETF_NODE_TYPE,
	.constructor = ng_etf_constructor,
	.rcvmsg = ng_etf_rcvmsg,
	.shutdown = ng_etf_shutdown,
	.newhook = ng_etf_newhook,
	.rcvdata = ng_etf_rcvdata,
	.disconnect = ng_etf_disconnect,
	.cmdlist = ng_etf_cmdlist,
};
NETGRAPH_INIT(etf, &ng_etf_typestruct);

static constexpr int ETHER_HDR_LEN = 14;
static constexpr int ETHER_TYPE_AT = 12;
static constexpr int FILTERS_MAX = 64;

// The kind itself is stored in the hook's private pointer, so a hook needs no allocation. Values
// start at 1 to keep a cleared pointer (0) distinct from every kind.
enum : uintptr_t { HOOK_DOWNSTREAM = 1, HOOK_NOMATCH = 2, HOOK_OTHER = 3 };

struct etf_filter {
	// Host byte order, the form in which ng_etf_rcvdata assembles a frame's type.
	uint16_t ethertype;
	hook_p hook;
};

// Per-node state, owned by the node from constructor to shutdown. Entries 0 to nfilters - 1 are
// packed and hold distinct EtherTypes; one hook may appear in several. Hook pointers must be
// dropped in ng_etf_disconnect, or frames would go to a hook that is gone.
struct etf_priv {
	hook_p downstream;
	hook_p nomatch;
	int nfilters;
	etf_filter filters[FILTERS_MAX];
	// Counts frames that arrive from downstream, short and unmatched ones included.
	counter_u64_t packets_in;
	// Counts frames passed on to downstream, not those sent to nomatch or a filter's hook.
	counter_u64_t packets_out;
};

static inline uintptr_t
hook_kind(hook_p hook)
{
	return reinterpret_cast<uintptr_t>(ng_hook_private(hook));
}

// ---------------------------------------------------------------------------
// Node and hooks
// ---------------------------------------------------------------------------

static void
etf_free(etf_priv *priv)
{
	// Either counter may be null when the constructor gives up halfway.
	if (priv->packets_in != nullptr)
		counter_u64_free(priv->packets_in);
	if (priv->packets_out != nullptr)
		counter_u64_free(priv->packets_out);
	free(priv, M_NETGRAPH);
}

static int
ng_etf_constructor(node_p node)
{
	// M_ZERO provides the starting state: no hooks, no filters and null counters, which etf_free
	// relies on.
	etf_priv *priv = static_cast<etf_priv *>(malloc(sizeof(etf_priv), M_NETGRAPH, M_NOWAIT | M_ZERO));
	if (priv == nullptr)
		return ENOMEM;
	priv->packets_in = counter_u64_alloc(M_NOWAIT);
	priv->packets_out = counter_u64_alloc(M_NOWAIT);
	if (priv->packets_in == nullptr || priv->packets_out == nullptr) {
		etf_free(priv);
		return ENOMEM;
	}
	ng_node_set_private(node, priv);
	return 0;
}

// Accepts any name. A hook other than the two fixed ones gets no frames from downstream until
// set_filter binds an EtherType to it.
static int
ng_etf_newhook(node_p node, hook_p hook, const char *name)
{
	etf_priv *priv = static_cast<etf_priv *>(ng_node_private(node));
	uintptr_t kind = HOOK_OTHER;
	if (strcmp(name, NG_ETF_HOOK_DOWNSTREAM) == 0) {
		priv->downstream = hook;
		kind = HOOK_DOWNSTREAM;
	} else if (strcmp(name, NG_ETF_HOOK_NOMATCH) == 0) {
		priv->nomatch = hook;
		kind = HOOK_NOMATCH;
	}
	ng_hook_set_private(hook, reinterpret_cast<void *>(kind));
	return 0;
}

static int
ng_etf_disconnect(hook_p hook)
{
	node_p node = ng_hook_node(hook);
	etf_priv *priv = static_cast<etf_priv *>(ng_node_private(node));
	if (priv->downstream == hook)
		priv->downstream = nullptr;
	if (priv->nomatch == hook)
		priv->nomatch = nullptr;
	// The hook's filters go with it; the others keep their order.
	int kept = 0;
	// Compacts in place, which works because kept never passes i. With filters on hooks A, B, A,
	// removing A moves B to slot 0 and leaves nfilters at 1.
	for (int i = 0; i < priv->nfilters; i++)
		if (priv->filters[i].hook != hook)
			priv->filters[kept++] = priv->filters[i];
	priv->nfilters = kept;
	ng_hook_set_private(hook, nullptr);
	// The node goes away with its last hook. The validity test keeps a node already being shut
	// down from being removed again.
	if (ng_node_numhooks(node) == 0 && ng_node_is_valid(node))
		ng_rmnode_self(node);
	return 0;
}

static int
ng_etf_shutdown(node_p node)
{
	etf_free(static_cast<etf_priv *>(ng_node_private(node)));
	ng_node_set_private(node, nullptr);
	ng_unref_node(node);
	return 0;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

static int
ng_etf_rcvdata(hook_p hook, item_p item)
{
	etf_priv *priv = static_cast<etf_priv *>(ng_node_private(ng_hook_node(hook)));
	struct mbuf *m = ngi_m(item);
	if (priv == nullptr || m == nullptr) {
		ng_free_item(item);
		return EINVAL;
	}
	// Frames from nomatch and all other hooks go downstream without their headers being read, so
	// the length checks below don't apply to them.
	if (hook_kind(hook) != HOOK_DOWNSTREAM) {
		if (priv->downstream == nullptr) {
			ng_free_item(item);
			return ENOTCONN;
		}
		counter_u64_add(priv->packets_out, 1);
		return ng_fwd_item(item, priv->downstream);
	}
	counter_u64_add(priv->packets_in, 1);
	// This tests the length of the whole packet; the next test asks whether the header is
	// contiguous in the first mbuf.
	if (m->m_pkthdr.len < ETHER_HDR_LEN) {
		ng_free_item(item);
		return EINVAL;
	}
	if (m->m_len < ETHER_HDR_LEN) {
		if ((m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) {
			// m_pullup has already freed the chain on failure, so the item must forget it before
			// being freed, or it would be freed twice.
			ngi_set_m(item, nullptr);
			ng_free_item(item);
			return ENOBUFS;
		}
		// m_pullup may return a new head, and the item must carry that one.
		ngi_set_m(item, m);
	}
	const uint8_t *p = mtod<const uint8_t *>(m) + ETHER_TYPE_AT;
	// Built bytewise from network order, so alignment and host order don't matter: bytes 0x08,
	// 0x00 give 0x0800.
	const uint16_t type = uint16_t(p[0] << 8 | p[1]);
	hook_p out = priv->nomatch;
	// The first match is the only one, since set_filter refuses a second filter for an EtherType.
	for (int i = 0; i < priv->nfilters; i++) {
		if (priv->filters[i].ethertype == type) {
			out = priv->filters[i].hook;
			break;
		}
	}
	if (out == nullptr) {
		ng_free_item(item);
		return ENOTCONN;
	}
	return ng_fwd_item(item, out);
}

// ---------------------------------------------------------------------------
// Control messages
// ---------------------------------------------------------------------------

static int
refuse(node_p node, int error, const char *detail)
{
	// A hook name from the message never makes a console line of its own.
	char shown[NG_HOOKSIZ + 96];
	snprintf(shown, sizeof shown, "%s", detail);
	// The unsigned cast keeps bytes from 0x80 up out of the control range. A name "a\nb" is
	// printed as "a?b".
	for (char *c = shown; *c != '\0'; c++)
		if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
			*c = '?';
	const char *name = ng_node_name(node);
	if (name[0] != '\0')
		kern::printf("etf %s: setfilter: %s\n", name, shown);
	else
		kern::printf("etf [%x]: setfilter: %s\n", ng_node_id(node), shown);
	return error;
}

// All checks come before the first write, so a refused request leaves the table as it was.
static int
set_filter(node_p node, etf_priv *priv, const ng_mesg *msg)
{
	ng_etf_filter f;
	if (msg->header.arglen != sizeof f)
		return refuse(node, EINVAL, "argument is not one filter");
	memcpy(&f, msg->data, sizeof f);
	// The name must be known to end within its field before ng_findhook and the %s formats read it
	// as a string.
	if (memchr(f.matchhook, '\0', sizeof f.matchhook) == nullptr)
		return refuse(node, EINVAL, "hook name without its zero byte");
	char detail[NG_HOOKSIZ + 64];
	hook_p hook = ng_findhook(node, f.matchhook);
	if (hook == nullptr) {
		snprintf(detail, sizeof detail, "no hook \"%s\"", f.matchhook);
		return refuse(node, ENOENT, detail);
	}
	if (hook_kind(hook) != HOOK_OTHER) {
		snprintf(detail, sizeof detail, "hook \"%s\" takes no filter", f.matchhook);
		return refuse(node, EINVAL, detail);
	}
	// A repeated EtherType is refused even for the same hook, so a filter can't be moved by
	// setting it again.
	for (int i = 0; i < priv->nfilters; i++) {
		if (priv->filters[i].ethertype == f.ethertype) {
			snprintf(detail, sizeof detail, "EtherType 0x%04x goes to hook \"%s\" already",
			    f.ethertype, ng_hook_name(priv->filters[i].hook));
			return refuse(node, EINVAL, detail);
		}
	}
	if (priv->nfilters == FILTERS_MAX) {
		snprintf(detail, sizeof detail, "the node holds %d filters, its most", FILTERS_MAX);
		return refuse(node, ENOSPC, detail);
	}
	priv->filters[priv->nfilters].ethertype = f.ethertype;
	priv->filters[priv->nfilters].hook = hook;
	priv->nfilters++;
	return 0;
}

static int
ng_etf_rcvmsg(node_p node, item_p item, hook_p)
{
	etf_priv *priv = static_cast<etf_priv *>(ng_node_private(node));
	const ng_mesg *msg = ngi_msg(item);
	int error = 0;
	if (msg == nullptr || msg->header.typecookie != NGM_ETF_COOKIE) {
		ng_free_item(item);
		return EINVAL;
	}
	switch (msg->header.cmd) {
	case NGM_ETF_GET_STATUS: {
		ng_mesg *resp;
		NG_MKRESPONSE(resp, msg, sizeof(ng_etf_stats), M_NOWAIT);
		if (resp == nullptr) {
			ng_free_item(item);
			return ENOMEM;
		}
		ng_etf_stats *st = reinterpret_cast<ng_etf_stats *>(resp->data);
		st->packets_in = counter_u64_fetch(priv->packets_in);
		st->packets_out = counter_u64_fetch(priv->packets_out);
		// Answering uses up the request item, so this case returns directly instead of reaching
		// the ng_free_item below.
		NG_RESPOND_MSG(error, node, item, resp);
		return error;
	}
	case NGM_ETF_SET_FILTER:
		error = set_filter(node, priv, msg);
		break;
	default:
		kern::printf("etf: unknown command %u\n", msg->header.cmd);
		error = EINVAL;
		break;
	}
	// Freed only here because msg points into the item and set_filter reads it.
	ng_free_item(item);
	return error;
}
