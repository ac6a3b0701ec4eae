// ng_tee.cc -- the "tee" node type: passes frames between left and right
// and gives a copy of each direction to a tap (include/netgraph/ng_tee.h).
//
// Frames cross the node on many CPUs at once; each hook's counts are
// per-CPU counters, summed by the statistics messages, which run alone on
// the node.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ng_kern.h"
#include "../include/netgraph/ng_parse.h"
#include "../include/netgraph/ng_tee.h"

// Frames follow a routing table that the constructor fills once and that later calls only read.
// Each connected hook's private pointer leads to its tee_hookinfo, which names by index the hook
// its frames go to and the hook that gets a copy, so ng_tee_rcvdata compares no names. New hooks
// and disconnects only fill or empty the hook pointer of an entry, and an empty one means nothing
// is sent there. The counters live as long as the node, and the control messages read or zero them
// through the same table.
static ng_constructor_t ng_tee_constructor;
static ng_rcvmsg_t ng_tee_rcvmsg;
static ng_shutdown_t ng_tee_shutdown;
static ng_newhook_t ng_tee_newhook;
static ng_rcvdata_t ng_tee_rcvdata;
static ng_disconnect_t ng_tee_disconnect;

static const ng_parse_field ng_tee_hookstat_fields[] = {
	{"inOctets", &ng_parse_uint64_type, offsetof(ng_tee_hookstat, inOctets)},
	{"inFrames", &ng_parse_uint64_type, offsetof(ng_tee_hookstat, inFrames)},
	{"outOctets", &ng_parse_uint64_type, offsetof(ng_tee_hookstat, outOctets)},
	{"outFrames", &ng_parse_uint64_type, offsetof(ng_tee_hookstat, outFrames)},
	{nullptr, nullptr, 0},
};
static const ng_parse_type ng_tee_hookstat_type = ng_parse_struct<ng_tee_hookstat>(ng_tee_hookstat_fields);
static const ng_parse_field ng_tee_stats_fields[] = {
	{"right", &ng_tee_hookstat_type, offsetof(ng_tee_stats, right)},
	{"left", &ng_tee_hookstat_type, offsetof(ng_tee_stats, left)},
	{"right2left", &ng_tee_hookstat_type, offsetof(ng_tee_stats, right2left)},
	{"left2right", &ng_tee_hookstat_type, offsetof(ng_tee_stats, left2right)},
	{nullptr, nullptr, 0},
};
static const ng_parse_type ng_tee_stats_type = ng_parse_struct<ng_tee_stats>(ng_tee_stats_fields);

// The last two columns are the argument and reply types: no command takes an argument, and
// clrstats sends no reply. The zero entry ends the list.
static const ng_cmdlist ng_tee_cmdlist[] = {
	{NGM_TEE_COOKIE, NGM_TEE_GET_STATS, "getstats", nullptr, &ng_tee_stats_type},
	{NGM_TEE_COOKIE, NGM_TEE_CLR_STATS, "clrstats", nullptr, nullptr},
	{NGM_TEE_COOKIE, NGM_TEE_GETCLR_STATS, "getclrstats", nullptr, &ng_tee_stats_type},
	{0, 0, nullptr, nullptr, nullptr},
};

static ng_type ng_tee_typestruct = {
	.version = NG_ABI_VERSION,
	.name = NG_TEE_NODE_TYPE,
	.constructor = ng_tee_constructor,
	.rcvmsg = ng_tee_rcvmsg,
	.shutdown = ng_tee_shutdown,
	.newhook = ng_tee_newhook,
	.rcvdata = ng_tee_rcvdata,
	.disconnect = ng_tee_disconnect,
	.cmdlist = ng_tee_cmdlist,
};
NETGRAPH_INIT(tee, &ng_tee_typestruct);

// The hooks, in the order of ng_tee_stats.
enum { TEE_RIGHT, TEE_LEFT, TEE_RIGHT2LEFT, TEE_LEFT2RIGHT, TEE_HOOKS };
enum { C_IN_OCTETS, C_IN_FRAMES, C_OUT_OCTETS, C_OUT_FRAMES, C_COUNT };

// Must stay in the enum's order: ng_tee_newhook uses the index of the matching name as the index
// into priv->hooks.
static const char *const tee_hook_names[TEE_HOOKS] = {
	NG_TEE_HOOK_RIGHT, NG_TEE_HOOK_LEFT, NG_TEE_HOOK_RIGHT2LEFT, NG_TEE_HOOK_LEFT2RIGHT};

struct tee_priv;

struct tee_hookinfo {
	tee_priv *priv;   // the node's, so that a frame needs no other lookup
	hook_p hook;
	counter_u64_t counters[C_COUNT];
	int dest;   // where frames that arrive here go
	int dup;    // where their copies go; -1 for none
};

struct tee_priv {
	tee_hookinfo hooks[TEE_HOOKS];
};

// ---------------------------------------------------------------------------
// Node and hooks
// ---------------------------------------------------------------------------

static void
tee_free(tee_priv *priv)
{
	// Also called by a constructor that ran out of memory halfway: the block was zeroed, so
	// counters not yet allocated are null and are skipped.
	for (tee_hookinfo &h : priv->hooks)
		for (counter_u64_t c : h.counters)
			if (c != nullptr)
				counter_u64_free(c);
	free(priv, M_NETGRAPH);
}

static int
ng_tee_constructor(node_p node)
{
	// M_ZERO matters twice: tee_free tells allocated counters by it, and each hook pointer starts
	// as null, meaning not connected.
	tee_priv *priv = static_cast<tee_priv *>(malloc(sizeof(tee_priv), M_NETGRAPH, M_NOWAIT | M_ZERO));
	if (priv == nullptr)
		return ENOMEM;
	for (tee_hookinfo &h : priv->hooks) {
		for (counter_u64_t &c : h.counters) {
			if ((c = counter_u64_alloc(M_NOWAIT)) == nullptr) {
				tee_free(priv);
				return ENOMEM;
			}
		}
	}
	for (tee_hookinfo &h : priv->hooks)
		h.priv = priv;
	// A frame arriving on right leaves by left (dest 1) with a copy to right2left (dup 2); left
	// mirrors this. A frame sent into a tap hook joins the direction it is named for, so one from
	// right2left also leaves by left, and dup -1 keeps it from being copied back to a tap.
	priv->hooks[TEE_RIGHT].dest = TEE_LEFT;
	priv->hooks[TEE_RIGHT].dup = TEE_RIGHT2LEFT;
	priv->hooks[TEE_LEFT].dest = TEE_RIGHT;
	priv->hooks[TEE_LEFT].dup = TEE_LEFT2RIGHT;
	priv->hooks[TEE_RIGHT2LEFT].dest = TEE_LEFT;
	priv->hooks[TEE_RIGHT2LEFT].dup = -1;
	priv->hooks[TEE_LEFT2RIGHT].dest = TEE_RIGHT;
	priv->hooks[TEE_LEFT2RIGHT].dup = -1;
	ng_node_set_private(node, priv);
	return 0;
}

static int
ng_tee_newhook(node_p node, hook_p hook, const char *name)
{
	tee_priv *priv = static_cast<tee_priv *>(ng_node_private(node));
	for (int i = 0; i < TEE_HOOKS; i++) {
		if (strcmp(name, tee_hook_names[i]) != 0)
			continue;
		tee_hookinfo *h = &priv->hooks[i];
		// The counters outlast a disconnected hook, so its totals stay readable until a hook of
		// the same name connects and starts again from zero.
		for (counter_u64_t c : h->counters)
			counter_u64_zero(c);
		h->hook = hook;
		ng_hook_set_private(hook, h);
		return 0;
	}
	kern::printf("tee: no hook \"%s\": the hooks are left, right, left2right and right2left\n", name);
	return EINVAL;
}

static int
ng_tee_disconnect(hook_p hook)
{
	tee_hookinfo *h = static_cast<tee_hookinfo *>(ng_hook_private(hook));
	// With the entry empty, the other hooks stop sending here; with the private pointer null,
	// ng_tee_rcvdata refuses a frame that still arrives on this hook.
	if (h != nullptr)
		h->hook = nullptr;
	ng_hook_set_private(hook, nullptr);
	node_p node = ng_hook_node(hook);
	// The node goes with its last hook, unless it is already being shut down.
	if (ng_node_numhooks(node) == 0 && ng_node_is_valid(node))
		ng_rmnode_self(node);
	return 0;
}

static int
ng_tee_shutdown(node_p node)
{
	tee_free(static_cast<tee_priv *>(ng_node_private(node)));
	ng_node_set_private(node, nullptr);
	ng_unref_node(node);
	return 0;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

static inline void
count_out(tee_hookinfo *h, int len)
{
	// Counted before the send, so a frame that the next node refuses is still in the totals.
	counter_u64_add(h->counters[C_OUT_OCTETS], len);
	counter_u64_add(h->counters[C_OUT_FRAMES], 1);
}

static int
ng_tee_rcvdata(hook_p hook, item_p item)
{
	tee_hookinfo *from = static_cast<tee_hookinfo *>(ng_hook_private(hook));
	struct mbuf *m = ngi_m(item);
	if (from == nullptr || m == nullptr) {
		ng_free_item(item);
		return EINVAL;
	}
	tee_priv *priv = from->priv;
	// The length of the whole packet, not of its first buffer; the copy and the original are both
	// counted with it.
	const int len = m->m_pkthdr.len;
	counter_u64_add(from->counters[C_IN_OCTETS], len);
	counter_u64_add(from->counters[C_IN_FRAMES], 1);

	// The tap gets its copy first, so that it sees the frame as it came
	// in, whatever the node beyond does to the original.
	if (from->dup >= 0) {
		tee_hookinfo *dup = &priv->hooks[from->dup];
		if (dup->hook != nullptr) {
			// When memory is short only the tap loses: the original still goes on, and the tap's
			// output counts do not move.
			struct mbuf *copy = m_dup(m, M_NOWAIT);
			if (copy != nullptr) {
				count_out(dup, len);
				// The result is dropped, so a failing tap never turns into an error for the
				// sender.
				ng_send_data(dup->hook, copy);
			}
		}
	}
	tee_hookinfo *dest = &priv->hooks[from->dest];
	// Not an error for the sender. With left unconnected, a 100-byte frame on right still adds 100
	// octets and 1 frame to right's input, and to right2left's output if its copy was made, while
	// left's counts stay.
	if (dest->hook == nullptr) {
		ng_free_item(item);
		return 0;
	}
	count_out(dest, len);
	return ng_fwd_item(item, dest->hook);
}

// ---------------------------------------------------------------------------
// Control messages
// ---------------------------------------------------------------------------

static void
fill_stats(tee_priv *priv, ng_tee_stats *st)
{
	// Listed in the enum's order, so that index i means the same hook on both sides whatever the
	// layout of ng_tee_stats.
	ng_tee_hookstat *out[TEE_HOOKS] = {&st->right, &st->left, &st->right2left, &st->left2right};
	for (int i = 0; i < TEE_HOOKS; i++) {
		counter_u64_t *c = priv->hooks[i].counters;
		out[i]->inOctets = counter_u64_fetch(c[C_IN_OCTETS]);
		out[i]->inFrames = counter_u64_fetch(c[C_IN_FRAMES]);
		out[i]->outOctets = counter_u64_fetch(c[C_OUT_OCTETS]);
		out[i]->outFrames = counter_u64_fetch(c[C_OUT_FRAMES]);
	}
}

static void
clear_stats(tee_priv *priv)
{
	for (tee_hookinfo &h : priv->hooks)
		for (counter_u64_t c : h.counters)
			counter_u64_zero(c);
}

static int
ng_tee_rcvmsg(node_p node, item_p item, hook_p)
{
	tee_priv *priv = static_cast<tee_priv *>(ng_node_private(node));
	const ng_mesg *msg = ngi_msg(item);
	int error = 0;
	if (msg == nullptr || msg->header.typecookie != NGM_TEE_COOKIE) {
		ng_free_item(item);
		return EINVAL;
	}
	switch (msg->header.cmd) {
	case NGM_TEE_GET_STATS:
	case NGM_TEE_GETCLR_STATS: {
		ng_mesg *resp;
		// Made before any counter is touched: when this allocation fails, getclrstats has cleared
		// nothing and can be repeated.
		NG_MKRESPONSE(resp, msg, sizeof(ng_tee_stats), M_NOWAIT);
		if (resp == nullptr) {
			ng_free_item(item);
			return ENOMEM;
		}
		fill_stats(priv, reinterpret_cast<ng_tee_stats *>(resp->data));
		// Cleared only after the reply holds the totals. No frame's count is lost between the two
		// steps because messages run alone on the node.
		if (msg->header.cmd == NGM_TEE_GETCLR_STATS)
			clear_stats(priv);
		// This uses up the item, so the case returns here and does not reach the ng_free_item
		// below.
		NG_RESPOND_MSG(error, node, item, resp);
		return error;
	}
	case NGM_TEE_CLR_STATS:
		clear_stats(priv);
		break;
	default:
		kern::printf("tee: unknown command %u\n", msg->header.cmd);
		error = EINVAL;
		break;
	}
	ng_free_item(item);
	return error;
}
