// ng_tallix.cc -- the "tallix" node type: per-flow IPv4 accounting.
//
// Every hook keeps an active and a checkpointed flow database (hook_priv).
// Packets arriving on a hook are decoded by the hook's data-link type and
// counted into its active table; control messages read and change the
// hooks' state. The node is a sink: it consumes every packet it gets.
#include "ng_tallix_node.h"

#include <cerrno>
#include <cstring>

#ifndef TALLIX_GIT_REVISION
#define TALLIX_GIT_REVISION "unknown"
#endif

const char rcs_id[] = "ng_tallix accounting node, revision " TALLIX_GIT_REVISION;
static_assert(sizeof(rcs_id) <= TALLIX_MODULE_VERSION_SIZE, "rcs_id exceeds 511 characters");

// Methods of the node type.
static int ng_tallix_mod_event(module_t mod, int event, void *data);
static ng_constructor_t ng_tallix_constructor;
static ng_rcvmsg_t ng_tallix_rcvmsg;
static ng_shutdown_t ng_tallix_shutdown;
static ng_newhook_t ng_tallix_newhook;
static ng_rcvdata_t ng_tallix_rcvdata;
static ng_disconnect_t ng_tallix_disconnect;

ng_type ng_tallix_typestruct = {
	.version = NG_ABI_VERSION,
	.name = NG_TALLIX_NODE_TYPE,
	.mod_event = ng_tallix_mod_event,
	.constructor = ng_tallix_constructor,
	.rcvmsg = ng_tallix_rcvmsg,
	.shutdown = ng_tallix_shutdown,
	.newhook = ng_tallix_newhook,
	.rcvdata = ng_tallix_rcvdata,
	.disconnect = ng_tallix_disconnect,
};
NETGRAPH_INIT(tallix, &ng_tallix_typestruct);

static inline int64_t
now()
{
	return time_second.load(std::memory_order_relaxed);
}

// Stores the time unless the field holds it already: the common case
// then leaves the field's cache line shared between CPUs.
static inline void
store_time(int64_t *field, int64_t t)
{
	if (std::atomic_ref<int64_t>(*field).load(std::memory_order_relaxed) != t)
		atomic_store_64(field, t);
}

static inline uint16_t
get_be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

// ---------------------------------------------------------------------------
// Module and lifecycle
// ---------------------------------------------------------------------------

static int
ng_tallix_mod_event(module_t, int event, void *)
{
	switch (event) {
	case MOD_LOAD:
		tallix_zone = uma_zcreate("Tallix", sizeof(flow_chunk), nullptr, nullptr,
		    nullptr, nullptr, UMA_ALIGN_PTR, 0);
		mtx_init(&cursor_lock, "ng_tallix cursor lock", nullptr, MTX_DEF);
		break;
	case MOD_UNLOAD:
		// The framework refuses the unload while a node exists, so every
		// chunk is back in the zone by now.
		mtx_destroy(&cursor_lock);
		uma_zdestroy(tallix_zone);
		tallix_zone = nullptr;
		break;
	default:
		break;
	}
	return 0;
}

static int
ng_tallix_constructor(node_p)
{
	return 0;
}

static int
ng_tallix_newhook(node_p node, hook_p hook, const char *name)
{
	hook_priv *hp = tallix_alloc<hook_priv>();
	if (hp == nullptr)
		return ENOMEM;
	hp->active_table = ip_hash_alloc();
	if (hp->active_table == nullptr) {
		tallix_free(hp);
		return ENOMEM;
	}
	for (int i = 0; i < HC_COUNT; i++) {
		hp->counters[i] = counter_u64_alloc(M_NOWAIT);
		if (hp->counters[i] == nullptr) {
			while (i-- > 0)
				counter_u64_free(hp->counters[i]);
			ip_hash_clear(&hp->active_table);
			tallix_free(hp);
			return ENOMEM;
		}
	}
	hp->checkpointed_table = nullptr;
	hp->hook = hook;
	hp->node = node;
	hp->active_stats.created = now();
	hp->info.dlt = DLT_EN10MB;
	hp->info.debug_level = 0;

	size_t len = strlen(name);
	if (len >= 3 && memcmp(name + len - 3, "_in", 3) == 0)
		hp->info.flags = FLAG_INCOMING;

	ng_hook_set_private(hook, hp);
	return 0;
}

// Only verbose hooks that save uids look owners up.
static inline bool
looks_up_owners(uint32_t flags)
{
	return (flags & (FLAG_VERBOSE | FLAG_SAVEUID)) == (FLAG_VERBOSE | FLAG_SAVEUID);
}

// Tells the kernel when a hook starts or stops looking owners up.
static void
set_hook_flags(hook_priv *hp, uint32_t flags)
{
	const bool before = looks_up_owners(hp->info.flags);
	hp->info.flags = flags;
	if (before != looks_up_owners(flags))
		in_pcb_owner_demand(before ? -1 : 1);
}

static int
ng_tallix_disconnect(hook_p hook)
{
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(hook));
	if (hp != nullptr) {
		set_hook_flags(hp, 0);
		ip_hash_clear(&hp->checkpointed_table);
		ip_hash_clear(&hp->active_table);
		// Emptied before the free: whatever still reaches the hook finds
		// no state rather than freed state.
		ng_hook_set_private(hook, nullptr);
		for (counter_u64_t c : hp->counters)
			counter_u64_free(c);
		tallix_free(hp);
	}

	node_p node = ng_hook_node(hook);
	if (ng_node_numhooks(node) == 0 && ng_node_is_valid(node))
		ng_rmnode_self(node);
	return 0;
}

static int
ng_tallix_shutdown(node_p node)
{
	ng_unref_node(node);
	return 0;
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

static constexpr int ETHER_HDR_LEN = 14;
static constexpr uint16_t ETHERTYPE_IP = 0x0800;
static constexpr uint8_t AF_INET_GIF = 2;
static constexpr int IP_MIN_HDR_LEN = 20;
static constexpr uint16_t IP_OFFMASK = 0x1fff;
static constexpr uint8_t PROTO_ICMP = 1;
static constexpr uint8_t PROTO_TCP = 6;
static constexpr uint8_t PROTO_UDP = 17;
static constexpr int ICMP_MIN_LEN = 8;
static constexpr int TCP_MIN_LEN = 20;
static constexpr int UDP_MIN_LEN = 8;

// Makes n bytes contiguous at the front, keeping the item on the chain's
// current head. False when the pull-up failed and freed the packet.
static inline bool
tallix_pullup(item_p item, struct mbuf **mp, int n)
{
	if ((*mp)->m_len >= n)
		return true;
	*mp = m_pullup(*mp, n);
	ngi_set_m(item, *mp);
	return *mp != nullptr;
}

#define TRACE(...)                                  \
	do {                                            \
		if (debug & DEBUG_PACKETS)                  \
			kern::printf(__VA_ARGS__);              \
	} while (0)

int
pcb_get_cred(const flow_key *key, struct inpcbinfo *pcbinfo)
{
	struct epoch_tracker et;
	struct inpcb *inp;
	int uid = -1;

	_epoch_enter_preempt(net_epoch_preempt, &et);
	// As addressed to a local socket, then as sent by one; a socket bound
	// to another address (or to any) does not own the flow.
	inp = in_pcblookup_local(pcbinfo, key->dst, key->dport, -1, INPLOOKUP_WILDCARD,
	    thread0.td_ucred);
	if (inp == nullptr || inp->inp_laddr != key->dst) {
		inp = in_pcblookup_local(pcbinfo, key->src, key->sport, -1, INPLOOKUP_WILDCARD,
		    thread0.td_ucred);
		if (inp != nullptr && inp->inp_laddr != key->src)
			inp = nullptr;
	}
	if (inp != nullptr && inp->inp_socket != nullptr && inp->inp_socket->so_cred != nullptr)
		uid = int(inp->inp_socket->so_cred->cr_uid);
	_epoch_exit_preempt(net_epoch_preempt, &et);
	return uid;
}

// Decodes and accounts the packet of the item; the item stays the
// caller's, and always refers to the current head of the chain.
static int
ip_account_packet(hook_priv *hp, item_p item)
{
	struct mbuf *m = ngi_m(item);
	const uint32_t debug = hp->info.debug_level;
	const uint32_t flags = hp->info.flags;

	switch (hp->info.dlt) {
	case DLT_EN10MB: {
		TRACE("Ethernet frame, m_pkthdr.len = %d, m_len = %d\n", m->m_pkthdr.len, m->m_len);
		if (m->m_pkthdr.len < ETHER_HDR_LEN)
			return EINVAL;
		if (!tallix_pullup(item, &m, ETHER_HDR_LEN))
			return ENOBUFS;
		uint16_t type = get_be16(mtod<const uint8_t *>(m) + 12);
		TRACE("Ethernet frame type = 0x%04x\n", type);
		if (type != ETHERTYPE_IP)
			return EINVAL;
		m_adj(m, ETHER_HDR_LEN);
		break;
	}
	case DLT_RAW:
		TRACE("IP packet, m_pkthdr.len = %d, m_len = %d\n", m->m_pkthdr.len, m->m_len);
		break;
	case DLT_NGGIF: {
		TRACE("ng_gif frame, m_pkthdr.len = %d, m_len = %d\n", m->m_pkthdr.len, m->m_len);
		if (m->m_pkthdr.len < 1)
			return EINVAL;
		if (!tallix_pullup(item, &m, 1))
			return ENOBUFS;
		uint8_t af = *mtod<const uint8_t *>(m);
		TRACE("ng_gif frame AF = 0x%04x\n", af);
		if (af != AF_INET_GIF)
			return EINVAL;
		m_adj(m, 1);
		break;
	}
	default:
		return EINVAL;
	}

	if (m->m_pkthdr.len < IP_MIN_HDR_LEN)
		return EINVAL;
	if (!tallix_pullup(item, &m, IP_MIN_HDR_LEN))
		return ENOBUFS;
	TRACE("IP packet, m_pkthdr.len = %d, m_len = %d\n", m->m_pkthdr.len, m->m_len);
	if (hp->active_table == nullptr)
		return ENOMEM;

	const uint8_t *ip = mtod<const uint8_t *>(m);
	int hlen = (ip[0] & 0x0f) * 4;
	if ((ip[0] >> 4) != 4 || hlen < IP_MIN_HDR_LEN)
		return EINVAL;

	flow_key key;
	memset(&key, 0, sizeof(key));
	memcpy(&key.src, ip + 12, 4);
	memcpy(&key.dst, ip + 16, 4);
	const uint16_t len = get_be16(ip + 2);

	if (flags & FLAG_VERBOSE) {
		key.proto = ip[9];
		// Later fragments carry no transport header; they count under
		// the protocol alone.
		if ((get_be16(ip + 6) & IP_OFFMASK) == 0) {
			// The options are skipped, never read, so need no pull-up.
			m_adj(m, hlen < m->m_pkthdr.len ? hlen : m->m_pkthdr.len);
			switch (key.proto) {
			case PROTO_ICMP: {
				if (m->m_pkthdr.len < ICMP_MIN_LEN)
					return EINVAL;
				if (!tallix_pullup(item, &m, ICMP_MIN_LEN))
					return ENOBUFS;
				const uint8_t *icmp = mtod<const uint8_t *>(m);
				const uint8_t type_be[2] = {0, icmp[0]};
				const uint8_t code_be[2] = {0, icmp[1]};
				memcpy(&key.sport, type_be, 2);
				memcpy(&key.dport, code_be, 2);
				break;
			}
			case PROTO_TCP:
			case PROTO_UDP: {
				const int need = key.proto == PROTO_TCP ? TCP_MIN_LEN : UDP_MIN_LEN;
				if (m->m_pkthdr.len < need)
					return EINVAL;
				if (!tallix_pullup(item, &m, need))
					return ENOBUFS;
				const uint8_t *th = mtod<const uint8_t *>(m);
				memcpy(&key.sport, th, 2);
				memcpy(&key.dport, th + 2, 2);
				if (flags & FLAG_SAVEUID)
					key.uid = pcb_get_cred(&key, key.proto == PROTO_TCP ?
					    &vnet_entry_tcbinfo : &vnet_entry_udbinfo);
				break;
			}
			default:
				break;
			}
		}
	}

	// Refused packets count in the hook's totals too.
	counter_u64_add(hp->counters[HC_TOTAL_PACKETS], 1);
	counter_u64_add(hp->counters[HC_TOTAL_BYTES], len);

	if (ip_hash_account(hp, &key, len) == 0) {
		counter_u64_add(hp->counters[HC_PACKETS], 1);
		counter_u64_add(hp->counters[HC_BYTES], len);
		store_time(&hp->active_stats.last_updated, now());
		return 0;
	}
	counter_u64_add(hp->counters[HC_EXCEED_PACKETS], 1);
	counter_u64_add(hp->counters[HC_EXCEED_BYTES], len);
	store_time(&hp->info.threshold_exceeded, now());
	return ENOMEM;
}

#undef TRACE

static int
ng_tallix_rcvdata(hook_p hook, item_p item)
{
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(hook));
	int error = ip_account_packet(hp, item);
	ng_free_item(item);
	return error;
}

// ---------------------------------------------------------------------------
// Control messages
// ---------------------------------------------------------------------------

// Moves a counter's sum into a field and starts the counter again.
template <class T>
static inline void
settle(T *field, counter_u64_t c)
{
	*field = T(*field + T(counter_u64_fetch(c)));
	counter_u64_zero(c);
}

void
ip_account_settle(hook_priv *hp)
{
	settle(&hp->info.total_packets, hp->counters[HC_TOTAL_PACKETS]);
	settle(&hp->info.total_bytes, hp->counters[HC_TOTAL_BYTES]);
	settle(&hp->active_stats.packets, hp->counters[HC_PACKETS]);
	settle(&hp->active_stats.bytes, hp->counters[HC_BYTES]);
	settle(&hp->active_stats.exceed_packets, hp->counters[HC_EXCEED_PACKETS]);
	settle(&hp->active_stats.exceed_bytes, hp->counters[HC_EXCEED_BYTES]);
}

int
ip_account_checkpoint(hook_priv *hp)
{
	if (hp->active_table == nullptr || hp->checkpointed_table != nullptr)
		return EINVAL;

	ip_account_settle(hp);

	hp->checkpointed_table = hp->active_table;

	const int64_t t = now();
	db_stats *a = &hp->active_stats;
	db_stats *c = &hp->checkpointed_stats;
	c->packets = a->packets;
	c->bytes = a->bytes;
	c->exceed_packets = a->exceed_packets;
	c->exceed_bytes = a->exceed_bytes;
	c->created = a->created;
	c->last_updated = t;

	a->packets = 0;
	a->bytes = 0;
	a->exceed_packets = 0;
	a->exceed_bytes = 0;
	a->last_updated = 0;
	a->created = t;

	// The checkpoint stands even when no new active table can be had.
	hp->active_table = ip_hash_alloc();
	hp->info.record_count = 0;
	return hp->active_table != nullptr ? 0 : ENOMEM;
}

void
ip_account_show(hook_priv *hp, flow_chunk *payload)
{
	if (hp->checkpointed_table == nullptr || hp->checkpointed_stats.packets == 0)
		return;
	payload->count = 0;
	ip_hash_getnext(hp->checkpointed_table, payload);
	// The chunk link is a kernel address; it never leaves the node.
	memset(static_cast<void *>(&payload->next), 0, sizeof(payload->next));
}

// What each control message carries and whether it is answered.
enum tallix_msg_arg {
	MSG_ARG_NONE,        // no argument
	MSG_ARG_HOOK,        // a hook name
	MSG_ARG_HOOK_VALUE,  // a hook_arg: a hook name and a value
};

struct tallix_msg {
	uint32_t cmd;
	tallix_msg_arg arg;
	uint32_t reply_len;  // payload of the reply; 0 for none
	const char *trace;   // the console line for DEBUG_MESSAGES; %s: the hook
};

// Indexed by command number less one.
static constexpr tallix_msg ng_tallix_msgs[] = {
	{NGM_TALLIX_HINFO, MSG_ARG_HOOK, sizeof(hook_info),
	    "NGM_TALLIX_HINFO message received for %s\n"},
	{NGM_TALLIX_AINFO, MSG_ARG_HOOK, sizeof(db_stats),
	    "NGM_TALLIX_A(C)INFO message received for %s\n"},
	{NGM_TALLIX_CINFO, MSG_ARG_HOOK, sizeof(db_stats),
	    "NGM_TALLIX_A(C)INFO message received for %s\n"},
	{NGM_TALLIX_CHECK, MSG_ARG_HOOK, 0, "NGM_TALLIX_CHECK message received for %s\n"},
	{NGM_TALLIX_SHOW, MSG_ARG_HOOK, sizeof(flow_chunk),
	    "NGM_TALLIX_SHOW message received for %s\n"},
	{NGM_TALLIX_CLEAR, MSG_ARG_HOOK, 0, "NGM_TALLIX_CLEAR message received for %s\n"},
	{NGM_TALLIX_STHRS, MSG_ARG_HOOK_VALUE, 0, "NGM_TALLIX_STHRS message received for %s\n"},
	{NGM_TALLIX_SETDLT, MSG_ARG_HOOK_VALUE, 0, "NGM_TALLIX_SETDLT message received for %s\n"},
	{NGM_TALLIX_DLEVEL, MSG_ARG_HOOK_VALUE, 0, "NGM_TALLIX_DLEVEL message received for %s\n"},
	{NGM_TALLIX_SFLAGS, MSG_ARG_HOOK_VALUE, 0,
	    "NGM_TALLIX_(S|C)FLAGS message received for %s\n"},
	{NGM_TALLIX_CFLAGS, MSG_ARG_HOOK_VALUE, 0,
	    "NGM_TALLIX_(S|C)FLAGS message received for %s\n"},
	{NGM_TALLIX_VERSION, MSG_ARG_NONE, sizeof(version_info), nullptr},
};

static constexpr uint32_t ng_tallix_nmsgs = sizeof(ng_tallix_msgs) / sizeof(ng_tallix_msgs[0]);

static constexpr bool
ng_tallix_msgs_in_order()
{
	for (uint32_t i = 0; i < ng_tallix_nmsgs; i++)
		if (ng_tallix_msgs[i].cmd != i + 1)
			return false;
	return true;
}
static_assert(ng_tallix_msgs_in_order(), "ng_tallix_msgs is indexed by command number");

// The entry of a request of this node type, or nullptr.
static const tallix_msg *
ng_tallix_msg_find(const ng_mesg *msg)
{
	const uint32_t cmd = msg->header.cmd;
	if (msg->header.typecookie != NGM_TALLIX_COOKIE || cmd < 1 || cmd > ng_tallix_nmsgs)
		return nullptr;
	return &ng_tallix_msgs[cmd - 1];
}

// Checks the request and finds the accounting state of the hook it names.
// The argument is never read past arglen.
static int
ng_tallix_msg_hook(node_p node, const tallix_msg *tm, const ng_mesg *msg, hook_priv **hpp)
{
	const uint32_t arglen = msg->header.arglen;

	if (arglen == 0)
		return EINVAL;
	size_t namelen = arglen < HOOK_ARG_NAME_LEN ? arglen : HOOK_ARG_NAME_LEN;
	if (memchr(msg->data, '\0', namelen) == nullptr)
		return EINVAL;
	if (tm->arg == MSG_ARG_HOOK_VALUE && arglen < HOOK_ARG_VALUE_LEN)
		return EINVAL;

	hook_p hook = ng_findhook(node, msg->data);
	if (hook == nullptr)
		return ENOENT;
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(hook));
	if (hp == nullptr)
		return ENOENT;

	if (hp->info.debug_level & DEBUG_MESSAGES)
		kern::printf(tm->trace, ng_hook_name(hook));
	ip_account_settle(hp);
	*hpp = hp;
	return 0;
}

static int
ng_tallix_rcvmsg(node_p node, item_p item, hook_p)
{
	ng_mesg *msg = ngi_msg(item);
	ngi_set_msg(item, nullptr);

	hook_priv *hp = nullptr;
	ng_mesg *resp = nullptr;
	int32_t value = 0;
	int error = 0;
	const tallix_msg *tm = ng_tallix_msg_find(msg);

	if (tm == nullptr) {
		error = EINVAL;
		goto refuse;
	}
	if (tm->arg != MSG_ARG_NONE) {
		error = ng_tallix_msg_hook(node, tm, msg, &hp);
		if (error != 0)
			goto refuse;
		if (tm->arg == MSG_ARG_HOOK_VALUE)
			memcpy(&value, msg->data + offsetof(hook_arg, value), sizeof(value));
	}

	if (tm->reply_len != 0) {
		NG_MKRESPONSE(resp, msg, tm->reply_len, M_NOWAIT);
		if (resp == nullptr) {
			error = ENOMEM;
			goto refuse;
		}
	}

	// What the message changes.
	switch (tm->cmd) {
	case NGM_TALLIX_CHECK:
		error = ip_account_checkpoint(hp);
		break;
	case NGM_TALLIX_CLEAR:
		ip_hash_clear(&hp->checkpointed_table);
		memset(&hp->checkpointed_stats, 0, sizeof(hp->checkpointed_stats));
		break;
	case NGM_TALLIX_STHRS:
		hp->info.threshold = uint32_t(value);
		hp->info.threshold_exceeded = 0;
		break;
	case NGM_TALLIX_SETDLT:
		hp->info.dlt = value;
		break;
	case NGM_TALLIX_DLEVEL:
		hp->info.debug_level = uint32_t(value);
		break;
	case NGM_TALLIX_SFLAGS:
		set_hook_flags(hp, hp->info.flags | uint32_t(value));
		break;
	case NGM_TALLIX_CFLAGS:
		set_hook_flags(hp, hp->info.flags & ~uint32_t(value));
		break;
	}
	if (resp == nullptr)
		goto refuse;

	// What it answers.
	switch (tm->cmd) {
	case NGM_TALLIX_HINFO:
		memcpy(resp->data, &hp->info, sizeof(hp->info));
		break;
	case NGM_TALLIX_AINFO:
		memcpy(resp->data, &hp->active_stats, sizeof(hp->active_stats));
		break;
	case NGM_TALLIX_CINFO:
		memcpy(resp->data, &hp->checkpointed_stats, sizeof(hp->checkpointed_stats));
		break;
	case NGM_TALLIX_SHOW:
		ip_account_show(hp, reinterpret_cast<flow_chunk *>(resp->data));
		break;
	case NGM_TALLIX_VERSION: {
		version_info *vi = reinterpret_cast<version_info *>(resp->data);
		vi->api_version = TALLIX_API_VERSION;
		strncpy(vi->module_version, rcs_id, sizeof(vi->module_version));
		break;
	}
	}
	NG_RESPOND_MSG(error, node, item, resp);
	free(msg, M_NETGRAPH_MSG);
	return error;

refuse:
	ng_free_item(item);
	free(msg, M_NETGRAPH_MSG);
	return error;
}
