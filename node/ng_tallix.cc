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
static ng_rcvchain_t ng_tallix_rcvchain;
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
	.rcvchain = ng_tallix_rcvchain,
};
NETGRAPH_INIT(tallix, &ng_tallix_typestruct);

static const tallix_type_desc tallix_type = {
	NGM_TALLIX_COOKIE,
	TALLIX_API_VERSION,
	rcs_id,
	{
		"NGM_TALLIX_HINFO message received for %s\n",
		"NGM_TALLIX_A(C)INFO message received for %s\n",
		"NGM_TALLIX_A(C)INFO message received for %s\n",
		"NGM_TALLIX_CHECK message received for %s\n",
		"NGM_TALLIX_SHOW message received for %s\n",
		"NGM_TALLIX_CLEAR message received for %s\n",
		"NGM_TALLIX_STHRS message received for %s\n",
		"NGM_TALLIX_SETDLT message received for %s\n",
		"NGM_TALLIX_DLEVEL message received for %s\n",
		"NGM_TALLIX_(S|C)FLAGS message received for %s\n",
		"NGM_TALLIX_(S|C)FLAGS message received for %s\n",
		nullptr,
	},
};

// ---------------------------------------------------------------------------
// Module and lifecycle
// ---------------------------------------------------------------------------

static int
ng_tallix_mod_event(module_t, int event, void *)
{
	return tallix_mod_event<flow4_family>(event, "Tallix", "ng_tallix cursor lock");
}

static int
ng_tallix_constructor(node_p)
{
	return 0;
}

static int
ng_tallix_newhook(node_p node, hook_p hook, const char *name)
{
	return tallix_newhook<flow4_family>(node, hook, name);
}

static int
ng_tallix_disconnect(hook_p hook)
{
	return tallix_disconnect<flow4_family>(hook);
}

static int
ng_tallix_shutdown(node_p node)
{
	ng_unref_node(node);
	return 0;
}

static int
ng_tallix_rcvmsg(node_p node, item_p item, hook_p)
{
	return tallix_rcvmsg<flow4_family>(&tallix_type, node, item);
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

#define TRACE TALLIX_TRACE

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

// Decodes the packet of the item into the key and the accounted length:
// 0 when they are ready to be accounted, else the packet's error. The item
// stays the caller's, and always refers to the current head of the chain.
static int
ip_decode_packet(hook_priv *hp, item_p item, flow_key *keyp, uint64_t *lenp)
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

	flow_key &key = *keyp;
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

	*lenp = len;
	return 0;
}

#undef TRACE

static int
ng_tallix_rcvdata(hook_p hook, item_p item)
{
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(hook));
	flow_key key;
	uint64_t len;
	int error = ip_decode_packet(hp, item, &key, &len);
	if (error == 0)
		error = tallix_account(hp, &key, len);
	ng_free_item(item);
	return error;
}

static int
ng_tallix_rcvchain(hook_p hook, item_p item, int *refused)
{
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(hook));
	return tallix_rcvchain<flow4_family>(hp, item, refused, ip_decode_packet);
}
