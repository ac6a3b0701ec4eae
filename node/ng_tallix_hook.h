// ng_tallix_hook.h -- the hook model that tallix and tallix6 share: hook
// state from newhook to disconnect, the accounting step of a decoded
// packet, checkpoint, show, and the control messages. A type brings its
// family (ng_tallix_hash.h), its packet decoding and a tallix_type_desc.
#ifndef TALLIX_NODE_NG_TALLIX_HOOK_H
#define TALLIX_NODE_NG_TALLIX_HOOK_H

#include <cerrno>
#include <cstring>

#include "ng_tallix_hash.h"

// What tells the control protocols of the two types apart.
struct tallix_type_desc {
	uint32_t cookie;
	int32_t api_version;
	const char *module_version;  // the VERSION reply's text
	// The console line of each command under DEBUG_MESSAGES, by command
	// number less one; %s is the hook's name.
	const char *traces[NGM_TALLIX_VERSION];
};

// MOD_LOAD makes the family's zone and walk lock, MOD_UNLOAD ends them.
template <class F>
int tallix_mod_event(int event, const char *zone_name, const char *walk_lock_name);

template <class F>
int tallix_newhook(node_p node, hook_p hook, const char *name);
template <class F>
int tallix_disconnect(hook_p hook);
template <class F>
int tallix_rcvmsg(const tallix_type_desc *type, node_p node, item_p item);

// Adds what the hook's per-CPU counters hold to its blocks (the 32-bit
// packet fields wrap as they always did) and zeroes them. Run by every
// message about the hook, alone on the node; the blocks are then exact.
template <class F>
void ip_account_settle(hook_priv_of<F> *hp);

// Freezes the active database as the checkpointed one and starts a new
// active table: 0, EINVAL (no active table, or a checkpoint is held; then
// nothing changes) or ENOMEM (the checkpoint stands, without active table).
template <class F>
int ip_account_checkpoint(hook_priv_of<F> *hp);

// Fills the zero-filled payload of a SHOW reply with the next chunk of the
// checkpointed table; count 0 marks the end of the walk.
template <class F>
void ip_account_show(hook_priv_of<F> *hp, typename F::chunk *payload);

// -- the packet path's small helpers ----------------------------------------

static inline int64_t
tallix_now()
{
	return time_second.load(std::memory_order_relaxed);
}

// Stores the time unless the field holds it already: the common case
// then leaves the field's cache line shared between CPUs.
static inline void
tallix_store_time(int64_t *field, int64_t t)
{
	if (atomic_load_64(field) != t)
		atomic_store_64(field, t);
}

static inline uint16_t
get_be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

static inline uint32_t
get_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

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

// The packet trace, when the hook's debug level asks for it; needs a
// `debug` in scope.
#define TALLIX_TRACE(...)                           \
	do {                                            \
		if (debug & DEBUG_PACKETS)                  \
			kern::printf(__VA_ARGS__);              \
	} while (0)

// The accounting step of a decoded packet of `len` bytes: the totals,
// then the record, then the database's counters or its refusal counters.
// 0 when counted, ENOMEM when the flow was refused.
template <class F>
static inline int
tallix_account(hook_priv_of<F> *hp, const typename F::key *key, uint64_t len)
{
	// Refused packets count in the hook's totals too.
	counter_u64_add(hp->counters[HC_TOTAL_PACKETS], 1);
	counter_u64_add(hp->counters[HC_TOTAL_BYTES], int64_t(len));

	if (ip_hash_account(hp, key, len) == 0) {
		counter_u64_add(hp->counters[HC_PACKETS], 1);
		counter_u64_add(hp->counters[HC_BYTES], int64_t(len));
		tallix_store_time(&hp->active_stats.last_updated, tallix_now());
		return 0;
	}
	counter_u64_add(hp->counters[HC_EXCEED_PACKETS], 1);
	counter_u64_add(hp->counters[HC_EXCEED_BYTES], int64_t(len));
	tallix_store_time(&hp->info.threshold_exceeded, tallix_now());
	return ENOMEM;
}

// The accounting step of n decoded packets at once, as n calls of
// tallix_account in that order would leave the hook: res[i] the i-th
// packet's result.
template <class F>
static inline void
tallix_account_batch(hook_priv_of<F> *hp, const typename F::key *keys, const uint64_t *lens,
    int n, int *res)
{
	uint64_t total = 0;
	for (int i = 0; i < n; i++)
		total += lens[i];
	counter_u64_add(hp->counters[HC_TOTAL_PACKETS], n);
	counter_u64_add(hp->counters[HC_TOTAL_BYTES], int64_t(total));

	ip_hash_account_batch(hp, keys, lens, n, res);

	uint64_t packets = 0, bytes = 0;
	for (int i = 0; i < n; i++) {
		if (res[i] == 0) {
			packets++;
			bytes += lens[i];
		}
	}
	if (packets != 0) {
		counter_u64_add(hp->counters[HC_PACKETS], int64_t(packets));
		counter_u64_add(hp->counters[HC_BYTES], int64_t(bytes));
		tallix_store_time(&hp->active_stats.last_updated, tallix_now());
	}
	if (packets != uint64_t(n)) {
		counter_u64_add(hp->counters[HC_EXCEED_PACKETS], int64_t(n - packets));
		counter_u64_add(hp->counters[HC_EXCEED_BYTES], int64_t(total - bytes));
		tallix_store_time(&hp->info.threshold_exceeded, tallix_now());
	}
}

// Packets a chain is accounted in at once: their keys wait on the stack.
constexpr int TALLIX_BATCH = 64;

// The rcvchain of a tallix type: decodes every packet of the item's chain
// in order, as rcvdata would (the same traces), and accounts the decoded
// ones in batches. decode(hp, item, key, len) decodes the item's packet,
// keeping the item on its current head, and gives 0 when the key and
// length are ready to be accounted, else rcvdata's error. Consumes the
// item and every packet; *refused counts the packets with an error, and
// the last one's error is returned.
template <class F, class Decode>
static inline int
tallix_rcvchain(hook_priv_of<F> *hp, item_p item, int *refused, Decode decode)
{
	typename F::key keys[TALLIX_BATCH];
	uint64_t lens[TALLIX_BATCH];
	int res[TALLIX_BATCH];
	int pos[TALLIX_BATCH];
	int n = 0, nrefused = 0, last_pos = -1, last_error = 0;
	const bool owners = (hp->info.flags & FLAG_SAVEUID) != 0;
	struct mbuf *next = ngi_m(item);
	for (int at = 0; next != nullptr; at++) {
		struct mbuf *m = next;
		next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		ngi_set_m(item, m);
		if (owners)
			ng_packet_context(m);
		int error = decode(hp, item, &keys[n], &lens[n]);
		m_freem(ngi_m(item));
		ngi_set_m(item, nullptr);
		if (error != 0) {
			nrefused++;
			last_pos = at;
			last_error = error;
		} else {
			pos[n++] = at;
		}
		if (n == TALLIX_BATCH || (next == nullptr && n > 0)) {
			tallix_account_batch(hp, keys, lens, n, res);
			for (int i = 0; i < n; i++) {
				if (res[i] != 0) {
					nrefused++;
					if (pos[i] > last_pos) {
						last_pos = pos[i];
						last_error = res[i];
					}
				}
			}
			n = 0;
		}
	}
	ng_free_item(item);
	*refused = nrefused;
	return last_error;
}

#endif
