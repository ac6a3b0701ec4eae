// ng_tallix6.cc -- the "tallix6" node type: per-flow IPv6 accounting.
//
// The hooks, tables and control messages are tallix's (ng_tallix_hook.h)
// over IPv6 keys; what is its own is the packet decoding. A packet counts
// 40 bytes plus its payload length (or its jumbo payload length), whatever
// the capture kept of it. On verbose hooks the extension headers are
// walked to the upper-layer header for the protocol and the ports.
#include "ng_tallix6_node.h"

#include <cerrno>
#include <cstring>

#ifndef TALLIX_GIT_REVISION
#define TALLIX_GIT_REVISION "unknown"
#endif

const char rcs6_id[] = "ng_tallix6 accounting node, revision " TALLIX_GIT_REVISION;
static_assert(sizeof(rcs6_id) <= TALLIX_MODULE_VERSION_SIZE, "rcs6_id exceeds 511 characters");

// Methods of the node type.
static int ng_tallix6_mod_event(module_t mod, int event, void *data);
static ng_constructor_t ng_tallix6_constructor;
static ng_rcvmsg_t ng_tallix6_rcvmsg;
static ng_shutdown_t ng_tallix6_shutdown;
static ng_newhook_t ng_tallix6_newhook;
static ng_rcvdata_t ng_tallix6_rcvdata;
static ng_rcvchain_t ng_tallix6_rcvchain;
static ng_disconnect_t ng_tallix6_disconnect;

ng_type ng_tallix6_typestruct = {
	.version = NG_ABI_VERSION,
	.name = NG_TALLIX6_NODE_TYPE,
	.mod_event = ng_tallix6_mod_event,
	.constructor = ng_tallix6_constructor,
	.rcvmsg = ng_tallix6_rcvmsg,
	.shutdown = ng_tallix6_shutdown,
	.newhook = ng_tallix6_newhook,
	.rcvdata = ng_tallix6_rcvdata,
	.disconnect = ng_tallix6_disconnect,
	.rcvchain = ng_tallix6_rcvchain,
};
NETGRAPH_INIT(tallix6, &ng_tallix6_typestruct);

static const tallix_type_desc tallix6_type = {
	NGM_TALLIX6_COOKIE,
	TALLIX6_API_VERSION,
	rcs6_id,
	{
		"NGM_TALLIX6_HINFO message received for %s\n",
		"NGM_TALLIX6_A(C)INFO message received for %s\n",
		"NGM_TALLIX6_A(C)INFO message received for %s\n",
		"NGM_TALLIX6_CHECK message received for %s\n",
		"NGM_TALLIX6_SHOW message received for %s\n",
		"NGM_TALLIX6_CLEAR message received for %s\n",
		"NGM_TALLIX6_STHRS message received for %s\n",
		"NGM_TALLIX6_SETDLT message received for %s\n",
		"NGM_TALLIX6_DLEVEL message received for %s\n",
		"NGM_TALLIX6_(S|C)FLAGS message received for %s\n",
		"NGM_TALLIX6_(S|C)FLAGS message received for %s\n",
		nullptr,
	},
};

// ---------------------------------------------------------------------------
// Module and lifecycle
// ---------------------------------------------------------------------------

static int
ng_tallix6_mod_event(module_t, int event, void *)
{
	return tallix_mod_event<flow6_family>(event, "Tallix6", "ng_tallix6 cursor lock");
}

static int
ng_tallix6_constructor(node_p)
{
	return 0;
}

static int
ng_tallix6_newhook(node_p node, hook_p hook, const char *name)
{
	return tallix_newhook<flow6_family>(node, hook, name);
}

static int
ng_tallix6_disconnect(hook_p hook)
{
	return tallix_disconnect<flow6_family>(hook);
}

static int
ng_tallix6_shutdown(node_p node)
{
	ng_unref_node(node);
	return 0;
}

static int
ng_tallix6_rcvmsg(node_p node, item_p item, hook_p)
{
	return tallix_rcvmsg<flow6_family>(&tallix6_type, node, item);
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

static constexpr int ETHER_HDR_LEN = 14;
static constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
static constexpr int IP6_HDR_LEN = 40;
static constexpr int IP6_EXT_MIN_LEN = 8;
// The longest chain the walk follows. A sound packet has at most six
// extension headers; more is a chain that goes round (destination options
// after destination options ...), refused before it costs more.
static constexpr int IP6_EXT_MAX = 8;

// Next-header values the walk knows.
enum : uint8_t {
	IP6_HOPOPTS = 0,
	IP6_TCP = 6,
	IP6_UDP = 17,
	IP6_ROUTING = 43,
	IP6_FRAGMENT = 44,
	IP6_ESP = 50,
	IP6_AH = 51,
	IP6_ICMPV6 = 58,
	IP6_NONE = 59,
	IP6_DSTOPTS = 60,
};

static constexpr int TCP_MIN_LEN = 20;
static constexpr int UDP_MIN_LEN = 8;
static constexpr int ICMPV6_MIN_LEN = 4;

// The jumbo payload option, looked for in the first bytes of the
// hop-by-hop header (where it always stands: it is the option that must
// be there).
static constexpr uint8_t IP6OPT_PAD1 = 0;
static constexpr uint8_t IP6OPT_JUMBO = 0xc2;
static constexpr int IP6OPT_JUMBO_SCAN = 64;

#define TRACE TALLIX_TRACE

int
pcb6_get_cred(const flow6_key *key, struct inpcbinfo *pcbinfo)
{
	struct epoch_tracker et;
	struct inpcb *inp;
	int uid = -1;

	_epoch_enter_preempt(net_epoch_preempt, &et);
	// As addressed to a local socket, then as sent by one; a socket bound
	// to another address (or to any) does not own the flow.
	inp = in6_pcblookup_local(pcbinfo, key->dst, key->dport, -1, INPLOOKUP_WILDCARD,
	    thread0.td_ucred);
	if (inp == nullptr || memcmp(inp->in6p_laddr, key->dst, TALLIX6_ADDR_SIZE) != 0) {
		inp = in6_pcblookup_local(pcbinfo, key->src, key->sport, -1, INPLOOKUP_WILDCARD,
		    thread0.td_ucred);
		if (inp != nullptr && memcmp(inp->in6p_laddr, key->src, TALLIX6_ADDR_SIZE) != 0)
			inp = nullptr;
	}
	if (inp != nullptr && inp->inp_socket != nullptr && inp->inp_socket->so_cred != nullptr)
		uid = int(inp->inp_socket->so_cred->cr_uid);
	_epoch_exit_preempt(net_epoch_preempt, &et);
	return uid;
}

// The jumbo payload length in the hop-by-hop header at the front of the
// packet (`hlen` bytes, all in the packet), or 0 when it has none.
static uint64_t
ip6_jumbo_length(item_p item, struct mbuf **mp, int hlen, int *error)
{
	const int scan = hlen < IP6OPT_JUMBO_SCAN ? hlen : IP6OPT_JUMBO_SCAN;
	if (!tallix_pullup(item, mp, scan)) {
		*error = ENOBUFS;
		return 0;
	}
	const uint8_t *h = mtod<const uint8_t *>(*mp);
	for (int at = 2; at < scan;) {
		if (h[at] == IP6OPT_PAD1) {
			at++;
			continue;
		}
		if (at + 2 > scan)
			break;
		if (h[at] == IP6OPT_JUMBO && h[at + 1] == 4 && at + 6 <= scan)
			return get_be32(h + at + 2);
		at += 2 + h[at + 1];
	}
	return 0;
}

// Walks the extension headers from the front of the packet (just past the
// IPv6 header): the upper-layer protocol, ports and owner into the key,
// and a jumbo payload length into `payload`. Without `verbose` only a
// jumbogram's hop-by-hop header is read. 0, EINVAL for a chain that is
// cut short, longer than IP6_EXT_MAX headers or runs past the payload, or
// ENOBUFS.
static int
ip6_walk(item_p item, struct mbuf **mp, uint8_t nh, uint64_t *payload, bool verbose,
    uint32_t flags, uint32_t debug, flow6_key *key)
{
	uint64_t consumed = 0;  // extension-header bytes behind us
	int headers = 0;
	int error = 0;

	for (;;) {
		struct mbuf *m = *mp;
		const int avail = m->m_pkthdr.len;
		int hlen;
		TRACE("IPv6 next header = %u, m_pkthdr.len = %d\n", nh, avail);
		switch (nh) {
		case IP6_HOPOPTS:
		case IP6_ROUTING:
		case IP6_FRAGMENT:
		case IP6_DSTOPTS:
		case IP6_AH: {
			if (++headers > IP6_EXT_MAX || avail < IP6_EXT_MIN_LEN)
				return EINVAL;
			if (!tallix_pullup(item, mp, IP6_EXT_MIN_LEN))
				return ENOBUFS;
			m = *mp;
			const uint8_t *h = mtod<const uint8_t *>(m);
			const uint8_t next = h[0];
			if (nh == IP6_FRAGMENT)
				hlen = IP6_EXT_MIN_LEN;
			else if (nh == IP6_AH)
				hlen = (h[1] + 2) * 4;
			else
				hlen = (h[1] + 1) * 8;
			if (hlen > avail)
				return EINVAL;
			if (nh == IP6_HOPOPTS && consumed == 0 && *payload == 0) {
				*payload = ip6_jumbo_length(item, mp, hlen, &error);
				if (error != 0)
					return error;
				m = *mp;
				h = mtod<const uint8_t *>(m);
			}
			if (consumed + hlen > *payload)
				return EINVAL;
			if (!verbose)
				return 0;
			if (nh == IP6_FRAGMENT && (get_be16(h + 2) & 0xfff8) != 0) {
				// A later fragment: the upper layer's header is in the
				// first one; the flow is the protocol alone.
				key->proto = next;
				return 0;
			}
			m_adj(m, hlen);
			consumed += uint64_t(hlen);
			nh = next;
			continue;
		}
		default:
			break;
		}

		key->proto = nh;
		int need;
		switch (nh) {
		case IP6_TCP:
			need = TCP_MIN_LEN;
			break;
		case IP6_UDP:
			need = UDP_MIN_LEN;
			break;
		case IP6_ICMPV6:
			need = ICMPV6_MIN_LEN;
			break;
		default:
			// ESP, no next header and every other protocol: no ports.
			return 0;
		}
		if (avail < need || consumed + uint64_t(need) > *payload)
			return EINVAL;
		if (!tallix_pullup(item, mp, need))
			return ENOBUFS;
		const uint8_t *th = mtod<const uint8_t *>(*mp);
		if (nh == IP6_ICMPV6) {
			const uint8_t type_be[2] = {0, th[0]};
			const uint8_t code_be[2] = {0, th[1]};
			memcpy(&key->sport, type_be, 2);
			memcpy(&key->dport, code_be, 2);
			return 0;
		}
		memcpy(&key->sport, th, 2);
		memcpy(&key->dport, th + 2, 2);
		if (flags & FLAG_SAVEUID)
			key->uid = pcb6_get_cred(key, nh == IP6_TCP ? &vnet_entry_tcbinfo : &vnet_entry_udbinfo);
		return 0;
	}
}

// Decodes the packet of the item into the key and the accounted length:
// 0 when they are ready to be accounted, else the packet's error. The item
// stays the caller's, and always refers to the current head of the chain.
static int
ip6_decode_packet(hook6_priv *hp, item_p item, flow6_key *keyp, uint64_t *lenp)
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
		if (type != ETHERTYPE_IPV6)
			return EINVAL;
		m_adj(m, ETHER_HDR_LEN);
		break;
	}
	case DLT_RAW:
		TRACE("IPv6 packet, m_pkthdr.len = %d, m_len = %d\n", m->m_pkthdr.len, m->m_len);
		break;
	case DLT_NGGIF: {
		TRACE("ng_gif frame, m_pkthdr.len = %d, m_len = %d\n", m->m_pkthdr.len, m->m_len);
		if (m->m_pkthdr.len < 1)
			return EINVAL;
		if (!tallix_pullup(item, &m, 1))
			return ENOBUFS;
		uint8_t af = *mtod<const uint8_t *>(m);
		TRACE("ng_gif frame AF = 0x%04x\n", af);
		if (af != TALLIX6_GIF_AF_INET6)
			return EINVAL;
		m_adj(m, 1);
		break;
	}
	default:
		return EINVAL;
	}

	if (m->m_pkthdr.len < IP6_HDR_LEN)
		return EINVAL;
	if (!tallix_pullup(item, &m, IP6_HDR_LEN))
		return ENOBUFS;
	TRACE("IPv6 packet, m_pkthdr.len = %d, m_len = %d\n", m->m_pkthdr.len, m->m_len);
	if (hp->active_table == nullptr)
		return ENOMEM;

	const uint8_t *ip6 = mtod<const uint8_t *>(m);
	if ((ip6[0] >> 4) != 6)
		return EINVAL;

	flow6_key &key = *keyp;
	memset(&key, 0, sizeof(key));
	memcpy(key.src, ip6 + 8, TALLIX6_ADDR_SIZE);
	memcpy(key.dst, ip6 + 24, TALLIX6_ADDR_SIZE);
	uint64_t payload = get_be16(ip6 + 4);
	const uint8_t nh = ip6[6];
	const bool verbose = (flags & FLAG_VERBOSE) != 0;

	// Plain hooks read past the IPv6 header only for a jumbogram's length.
	if (verbose || (payload == 0 && nh == IP6_HOPOPTS)) {
		m_adj(m, IP6_HDR_LEN);
		int error = ip6_walk(item, &m, nh, &payload, verbose, flags, debug, &key);
		if (error != 0)
			return error;
	}
	*lenp = IP6_HDR_LEN + payload;
	return 0;
}

#undef TRACE

static int
ng_tallix6_rcvdata(hook_p hook, item_p item)
{
	hook6_priv *hp = static_cast<hook6_priv *>(ng_hook_private(hook));
	flow6_key key;
	uint64_t len;
	int error = ip6_decode_packet(hp, item, &key, &len);
	if (error == 0)
		error = tallix_account(hp, &key, len);
	ng_free_item(item);
	return error;
}

static int
ng_tallix6_rcvchain(hook_p hook, item_p item, int *refused)
{
	hook6_priv *hp = static_cast<hook6_priv *>(ng_hook_private(hook));
	return tallix_rcvchain<flow6_family>(hp, item, refused, ip6_decode_packet);
}
