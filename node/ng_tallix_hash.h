// ng_tallix_hash.h -- per-hook state and the flow table of the tallix node.
//
// A flow table is a fixed hash of FLOW_HASH_SIZE buckets. Each bucket is a
// read-mostly lock and a list of flow_chunks (zone items of 50 records).
// Records are only ever added; none moves or goes until the table is freed.
// A bucket of more than a few records also keeps an index of them,
// which finds a key's record in constant expected time.
//
// Packets account concurrently into a table (ip_hash_account). Allocation,
// freeing and walking run from control messages and hook changes, which
// the framework runs alone on their node, never beside a packet.
#ifndef TALLIX_NODE_NG_TALLIX_HASH_H
#define TALLIX_NODE_NG_TALLIX_HASH_H

#include <cstdint>
#include <cstring>

#include "../include/ng_tallix.h"
#include "ng_kern.h"

struct flow_index;

// What a lookup in a bucket's index reads (ng_tallix_index.h). It lies in
// the bucket itself, not behind the index pointer, so that a lookup goes
// from the bucket straight to the entry it probes.
struct flow_index_probe {
	uint64_t seed;          // keys the hash; new at every build
	uint32_t *slots;        // mask + 1 entries; none while there is no index
	flow_chunk **chunks;    // the bucket's first chunks, in list order
	uint32_t mask;
};

// A bucket is two cache lines. The first holds the lock and what every
// insertion changes, so that an insertion costs the bucket's readers on
// other CPUs that one line; the second holds what a lookup follows, which
// changes only when the list gains a chunk or the index is rebuilt.
// Lookups peek at `head` and the probe before they take the read lock, to
// start loading what the lookup will read (a hint only, never trusted);
// writers therefore store those fields atomically (under the write lock).
struct alignas(64) flow_bucket {
	struct rmlock lock;      // "ng_tallix hash lock"
	uint32_t records;        // records in the list
	flow_index *index;       // the rest of the index, or none
	alignas(64) flow_chunk *head;  // first chunk of the list, or none
	flow_index_probe probe;
};
static_assert(sizeof(flow_bucket) == 128);
static_assert(offsetof(flow_bucket, head) == 64);

struct flow_table {
	flow_bucket buckets[FLOW_HASH_SIZE];
	// Where this table's walk stands (ip_hash_getnext), under cursor_lock:
	// the next chunk to return, and the bucket the walk is in (-1 before
	// the first). Each table walks on its own, so walks never mix tables.
	flow_chunk *curent;
	int curindex;
	void *block;  // the malloc block the table lies in
};

// The per-CPU counters of a hook: what every packet adds on whatever CPU
// it runs. They hold what was counted since the hook's blocks were last
// settled (ip_account_settle).
enum {
	HC_TOTAL_PACKETS,    // into info.total_packets
	HC_TOTAL_BYTES,      // info.total_bytes
	HC_PACKETS,          // active_stats.packets
	HC_BYTES,            // active_stats.bytes
	HC_EXCEED_PACKETS,   // active_stats.exceed_packets
	HC_EXCEED_BYTES,     // active_stats.exceed_bytes
	HC_COUNT
};

// The accounting state of one hook; owned by the hook from newhook to
// disconnect. The three blocks are sent verbatim as reply payloads, once
// the counters are settled into them.
//
// A packet reads the settings and the counter addresses on the first
// cache line, and writes none of it but the times (once a second) and the
// record count (for a new flow).
struct alignas(64) hook_priv {
	hook_info info;
	db_stats active_stats;
	db_stats checkpointed_stats;
	hook_p hook;
	node_p node;
	flow_table *active_table;        // none when its allocation failed
	flow_table *checkpointed_table;  // none while no checkpoint is held
	void *block;                     // the malloc block it lies in
	counter_u64_t counters[HC_COUNT];
};
static_assert(offsetof(hook_priv, active_stats) + offsetof(db_stats, bytes) + 8 <= 64);

// A zero-filled T from kernel malloc (M_NETGRAPH, no wait), placed at its
// alignment, which malloc does not promise; nullptr when memory is short.
template <class T>
T *
tallix_alloc()
{
	constexpr size_t align = alignof(T);
	void *block = malloc(sizeof(T) + align - 1, M_NETGRAPH, M_NOWAIT);
	if (block == nullptr)
		return nullptr;
	uintptr_t at = (reinterpret_cast<uintptr_t>(block) + align - 1) & ~uintptr_t(align - 1);
	T *t = reinterpret_cast<T *>(at);
	memset(static_cast<void *>(t), 0, sizeof(T));
	t->block = block;
	return t;
}

template <class T>
void
tallix_free(T *t)
{
	free(t->block, M_NETGRAPH);
}

// The zone of every flow_chunk of every table, and the mutex of the walk
// positions; both live from module load to unload.
extern uma_zone_t tallix_zone;
extern struct mtx cursor_lock;

// A new empty table, or nullptr when memory is short (nothing is left
// behind then).
flow_table *ip_hash_alloc();

// Bucket of the key on a hook with these flags: 0 to FLOW_HASH_SIZE - 1.
// Hashes the source address on incoming hooks, else the destination, and
// mixes in the ports on verbose hooks.
int ip_hash_index(const flow_key *key, uint32_t flags);

// Counts one packet of `len` bytes into the record of the key in the
// hook's active table (which must exist), making the record if the
// threshold and memory allow. 0 when counted; ENOMEM when the flow had no
// record and none could be made (the table is then unchanged). Changes
// only the table, that record, and info.record_count.
int ip_hash_account(hook_priv *hp, const flow_key *key, uint16_t len);

// Frees the table in the slot, if any, ending its walk; the slot is none
// afterwards.
void ip_hash_clear(flow_table **slot);

// Copies the table's next chunk (in bucket order, then list order) into
// `dst` and returns true; at the end of the walk returns false with `dst`
// untouched, and the next call starts again at bucket 0. Only for tables
// that no packet changes (checkpointed tables).
bool ip_hash_getnext(flow_table *table, flow_chunk *dst);

#endif
