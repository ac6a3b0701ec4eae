// ng_tallix_hash.h -- per-hook state and the flow table of the accounting
// node types, one engine for both families: tallix (IPv4, flow4_family)
// and tallix6 (IPv6, flow6_family).
//
// A flow table is a fixed hash of FLOW_HASH_SIZE buckets. Each bucket is a
// read-mostly lock and a list of chunks (zone items of 50 records).
// Records are only ever added; none moves or goes until the table is freed.
// A bucket of more than a few records also keeps an index of them,
// which finds a key's record in constant expected time.
//
// A packet looks its flow up without any lock: chunks, records and index
// entries are published with releasing stores after they are complete,
// and an index replaced by a larger one stays readable (retired, not
// freed) until no packet can still be reading it: lookups run in the
// network epoch, and the next control message on the node waits for
// those that began before it (ip_hash_reclaim); or until the table ends. A lookup
// that finds nothing is searched again under the bucket's lock, which
// decides; only a new flow, or a refused one, takes it.
//
// A family says what a key, a record and a chunk are, which bucket a key
// goes to and how the index hashes it; its functions are inline, so the
// packet path of either type makes no indirect call.
//
// Packets account concurrently into a table (ip_hash_account). While one
// CPU alone counts in a table, a packet adds to its record with atomic
// additions; once several do, each adds to counts of its own CPU, not to
// the record that other CPUs count into too. Those are folded into the
// records before the records are read (ip_hash_fold). Allocation, folding, reclaiming,
// freeing and walking run from control messages and hook changes, which
// the framework runs alone on their node, never beside a packet.
#ifndef TALLIX_NODE_NG_TALLIX_HASH_H
#define TALLIX_NODE_NG_TALLIX_HASH_H

#include <cstdint>
#include <cstring>

#include "../include/ng_tallix.h"
#include "../include/ng_tallix6.h"
#include "ng_kern.h"

// The zones of every chunk of every table of a family, and the mutexes of
// the walk positions; they live from module load to unload.
extern uma_zone_t tallix_zone;
extern uma_zone_t tallix6_zone;
extern struct mtx cursor_lock;
extern struct mtx cursor6_lock;

// Bucket of the key on a hook with these flags: 0 to FLOW_HASH_SIZE - 1.
// Hashes the source address on incoming hooks, else the destination, and
// mixes in the ports on verbose hooks. An IPv6 address is folded to 32
// bits first.
int ip_hash_index(const flow_key *key, uint32_t flags);
int ip_hash_index(const flow6_key *key, uint32_t flags);

static inline uint64_t
flow_mul_fold(uint64_t a, uint64_t b)
{
	unsigned __int128 p = (unsigned __int128)a * b;
	return uint64_t(p) ^ uint64_t(p >> 64);
}

static inline uint64_t
flow_load64(const void *p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}

struct flow4_family {
	typedef flow_key key;
	typedef flow_record record;
	typedef flow_chunk chunk;
	static constexpr const char *lock_name = "ng_tallix hash lock";

	static uma_zone_t &zone() { return tallix_zone; }
	static struct mtx &walk_lock() { return cursor_lock; }
	static int bucket(const key *k, uint32_t flags) { return ip_hash_index(k, flags); }
	static bool same(const key *a, const key *b) { return memcmp(a, b, sizeof(*a)) == 0; }
	// The key's hash under a seed: two folded 64x64->128 multiplies over
	// the key's words.
	static uint64_t index_hash(uint64_t seed, const key *k)
	{
		const char *p = reinterpret_cast<const char *>(k);
		uint32_t c;
		memcpy(&c, p + 16, 4);
		uint64_t h = flow_mul_fold(flow_load64(p) ^ seed, flow_load64(p + 8) ^ 0xe7037ed1a0b428dbull);
		return flow_mul_fold(h ^ c ^ (seed >> 32), 0xa0761d6478bd642full);
	}
};

struct flow6_family {
	typedef flow6_key key;
	typedef flow6_record record;
	typedef flow6_chunk chunk;
	static constexpr const char *lock_name = "ng_tallix6 hash lock";

	static uma_zone_t &zone() { return tallix6_zone; }
	static struct mtx &walk_lock() { return cursor6_lock; }
	static int bucket(const key *k, uint32_t flags) { return ip_hash_index(k, flags); }
	// Five words and one half: cheaper than the library's byte compare.
	static bool same(const key *a, const key *b)
	{
		const char *p = reinterpret_cast<const char *>(a);
		const char *q = reinterpret_cast<const char *>(b);
		uint64_t d = 0;
		for (int i = 0; i < 40; i += 8)
			d |= flow_load64(p + i) ^ flow_load64(q + i);
		uint32_t x, y;
		memcpy(&x, p + 40, 4);
		memcpy(&y, q + 40, 4);
		return (d | (x ^ y)) == 0;
	}
	static uint64_t index_hash(uint64_t seed, const key *k)
	{
		const char *p = reinterpret_cast<const char *>(k);
		uint32_t c;
		memcpy(&c, p + 40, 4);
		uint64_t h = flow_mul_fold(flow_load64(p) ^ seed, flow_load64(p + 8) ^ 0xe7037ed1a0b428dbull);
		h = flow_mul_fold(flow_load64(p + 16) ^ h, flow_load64(p + 24) ^ 0x8ebc6af09c88c6e3ull);
		h = flow_mul_fold(flow_load64(p + 32) ^ h, (uint64_t(c) << 32 | c) ^ 0x589965cc75374cc3ull);
		return flow_mul_fold(h ^ (seed >> 32), 0xa0761d6478bd642full);
	}
};

template <class F> struct flow_index_of;

// What a lookup in a bucket's index reads (ng_tallix_index.h). It lies in
// the bucket itself, not behind the index pointer, so that a lookup goes
// from the bucket straight to the entry it probes.
template <class F>
struct flow_index_probe_of {
	uint64_t seed;          // keys the hash; new at every build
	uint32_t *slots;        // mask + 1 entries; none while there is no index
	typename F::chunk **chunks;  // the bucket's first chunks, in list order
	uint32_t mask;
};

// A bucket is two cache lines. The first holds the lock and what every
// insertion changes, so that an insertion costs the bucket's readers on
// other CPUs that one line; the second holds what a lookup follows, which
// changes only when the list gains its first chunk or the index is
// rebuilt. Lock-free lookups read `head` and the probe at any time, so
// writers (under the lock) store them atomically; the probe's fields
// change together, between two steps of `probe_seq` (odd while they do),
// and a lookup that sees the count move uses none of them.
template <class F>
struct alignas(64) flow_bucket_of {
	struct rmlock lock;      // F::lock_name
	uint32_t records;        // records in the list
	flow_index_of<F> *index;  // the rest of the index, or none
	alignas(64) typename F::chunk *head;  // first chunk of the list, or none
	flow_index_probe_of<F> probe;
	uint32_t probe_seq;
};

// What one CPU counted into one record since the counts were last folded
// into the records (ip_hash_fold). The packet count wraps as the record's
// does, so the fold's sum is the record's as if every packet had added to
// it. Sixteen bytes: an entry never straddles a cache line.
struct flow_count {
	uint64_t bytes;
	uint32_t packets;
	uint32_t spare;
};
static_assert(sizeof(flow_count) == 16);

// One CPU's counts in one bucket, by record number: entry r is record r's
// (the index names r, so its address is known as soon as the entry is
// read). It grows by at least a quarter at a time, in whole cache lines of
// counts, so it has room for at most a quarter more records than the
// bucket, and three.
struct flow_count_list {
	flow_count *counts;  // none until the CPU counts in the bucket
	uint32_t room;       // entries in counts
	uint32_t spare;
};

// One CPU's counts in one table. Only that CPU reads or writes them while
// packets run; it makes them as it needs them, with no-wait allocations,
// and while one cannot be had it counts into the record with atomic
// additions instead. A control message folds and frees them.
struct flow_counts {
	flow_count_list buckets[FLOW_HASH_SIZE];
	uint32_t alloc_pause;  // packets to count on the records before trying again
	void *block;           // the malloc block it lies in
};

template <class F>
struct flow_table_of {
	flow_bucket_of<F> buckets[FLOW_HASH_SIZE];
	// Each CPU's counts of known flows' packets: none until it counts
	// here, and made only once more than one CPU has (counting_cpus);
	// then a packet of a known flow writes only its CPU's lines.
	flow_counts *counts[MAXCPU];
	uint32_t counting_cpus;
	// Where this table's walk stands (ip_hash_getnext), under the family's
	// walk lock: the next chunk to return, and the bucket the walk is in
	// (-1 before the first). Each table walks on its own, so walks never
	// mix tables.
	typename F::chunk *curent;
	int curindex;
	// Bytes of the indexes replaced while packets ran, which wait for
	// ip_hash_reclaim (or the table's end) to be freed.
	uint64_t retired_bytes;
	void *block;  // the malloc block the table lies in
};

// The CPU's count of the bucket's record r, or none while it has no block
// for it (cs may be none).
static inline flow_count *
flow_count_find(flow_counts *cs, int bucket, uint32_t r)
{
	if (cs == nullptr)
		return nullptr;
	const flow_count_list *l = &cs->buckets[bucket];
	return r < l->room ? &l->counts[r] : nullptr;
}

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
template <class F>
struct alignas(64) hook_priv_of {
	hook_info info;
	db_stats active_stats;
	db_stats checkpointed_stats;
	hook_p hook;
	node_p node;
	flow_table_of<F> *active_table;        // none when its allocation failed
	flow_table_of<F> *checkpointed_table;  // none while no checkpoint is held
	void *block;                           // the malloc block it lies in
	counter_u64_t counters[HC_COUNT];
};

// The IPv4 engine under the names tallix has always used.
typedef flow_index_probe_of<flow4_family> flow_index_probe;
typedef flow_bucket_of<flow4_family> flow_bucket;
typedef flow_table_of<flow4_family> flow_table;
typedef hook_priv_of<flow4_family> hook_priv;
// And the IPv6 one.
typedef flow_bucket_of<flow6_family> flow6_bucket;
typedef flow_table_of<flow6_family> flow6_table;
typedef hook_priv_of<flow6_family> hook6_priv;

static_assert(sizeof(flow_bucket) == 128);
static_assert(offsetof(flow_bucket, head) == 64);
static_assert(sizeof(flow6_bucket) == 128);
static_assert(offsetof(flow6_bucket, head) == 64);
static_assert(offsetof(hook_priv, active_stats) + offsetof(db_stats, bytes) + 8 <= 64);
static_assert(offsetof(hook6_priv, active_stats) + offsetof(db_stats, bytes) + 8 <= 64);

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

// A new empty table, or nullptr when memory is short (nothing is left
// behind then).
template <class F = flow4_family>
flow_table_of<F> *ip_hash_alloc();

// Counts one packet of `len` bytes into the record of the key in the
// hook's active table (which must exist), making the record if the
// threshold and memory allow. 0 when counted; ENOMEM when the flow had no
// record and none could be made (the table is then unchanged). Changes
// only the table, that record or the CPU's counts of it (ip_hash_fold),
// and info.record_count.
template <class F>
int ip_hash_account(hook_priv_of<F> *hp, const typename F::key *key, uint64_t len);

// Counts n packets into the hook's active table as n calls of
// ip_hash_account in that order would; res[i] is the i-th call's result.
// The lookups of a few packets at a time are started together, so that
// their cache misses overlap.
template <class F>
void ip_hash_account_batch(hook_priv_of<F> *hp, const typename F::key *keys, const uint64_t *lens, int n, int *res);

// Adds what every CPU counted into the table's records, and frees those
// counts: the records are then exact. Before anything reads the records of
// a table packets have counted into; from control messages, which run
// alone on their node.
template <class F>
void ip_hash_fold(flow_table_of<F> *table);

// Bytes of memory the CPUs' counts in the table take, and how many CPUs
// have counts there.
template <class F>
size_t ip_hash_counts_bytes(const flow_table_of<F> *table, int *cpus);

// Frees the indexes the table's buckets replaced since the last call,
// once every lookup that may read them has ended. Outside the network
// epoch; from control messages.
template <class F>
void ip_hash_reclaim(flow_table_of<F> *table);

// Frees the table in the slot, if any, ending its walk; the slot is none
// afterwards.
template <class F>
void ip_hash_clear(flow_table_of<F> **slot);

// Copies the table's next chunk (in bucket order, then list order) into
// `dst` and returns true; at the end of the walk returns false with `dst`
// untouched, and the next call starts again at bucket 0. Only for tables
// that no packet changes (checkpointed tables).
template <class F>
bool ip_hash_getnext(flow_table_of<F> *table, typename F::chunk *dst);

#endif
