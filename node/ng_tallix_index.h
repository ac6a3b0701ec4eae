// ng_tallix_index.h -- the index of a flow bucket: a key's record in
// constant expected time, however many records share the bucket.
//
// A bucket numbers its records in list order. A chunk is only added when
// the list's last one is full, so record r lies in slot r % 50 of the
// bucket's chunk r / 50. The index is an open-addressing table (linear
// probing) of 32-bit entries keyed by a seeded hash of the key;
// an entry holds a record's number and six bits of its hash, so a probe
// seldom touches a record that is not the one sought. An array maps chunk
// ordinals to chunks.
//
// The index covers records 0 to indexed - 1. Records past those (when the
// index could not grow for want of memory, or past the most it can number)
// are found by scanning on from the first of them, so a lookup is always
// complete. A bucket gets its index once it holds more than a few records
// (FLOW_INDEX_MIN_RECORDS); smaller buckets are scanned.
//
// It changes and is replaced only under the bucket's write lock. Packets
// read it without a lock: an entry is stored (releasing) after the record
// and the chunk-array slot it names, and a replaced index is kept, in a
// list from its successor, until ip_hash_reclaim has seen every lookup
// that may have begun on it end (the network epoch), or the table ends.
#ifndef TALLIX_NODE_NG_TALLIX_INDEX_H
#define TALLIX_NODE_NG_TALLIX_INDEX_H

#include <cstdint>
#include <cstring>

#include "ng_tallix_hash.h"

// Buckets with at most this many records have no index. A scan reads
// every record before the one sought, and those lines are the ones other
// CPUs count into: past a few records the index's one probe is cheaper,
// alone and more so beside other CPUs. The smallest index (16 entries)
// stays within 16 bytes per record from 6 records on.
constexpr uint32_t FLOW_INDEX_MIN_RECORDS = 8;

// An entry: 0 for an empty slot, else the tag (high 6 bits of the key's
// hash) over the record number plus one.
constexpr int FLOW_INDEX_REF_BITS = 26;
constexpr uint32_t FLOW_INDEX_REF_MASK = (1u << FLOW_INDEX_REF_BITS) - 1;
// The most records an index numbers (about 2.7 GB of tallix chunks in one
// bucket).
constexpr uint32_t FLOW_INDEX_MAX_RECORDS = FLOW_INDEX_REF_MASK;

// The index's block: this header, the entries and the chunk array. A
// lookup reads the entries and the chunk array through the bucket's probe.
// Eight-byte aligned, so that the chunk array after the entries is too.
template <class F>
struct alignas(8) flow_index_of {
	uint32_t capacity;      // records it takes before it must grow
	uint32_t indexed;       // records 0 to indexed - 1 have entries
	uint32_t nchunks;       // chunks in the chunk array
	uint32_t max_chunks;    // room in the chunk array
	uint32_t size;          // bytes of the block, this header included
	flow_index_of *retired;  // the index this one replaced, and so on
};
typedef flow_index_of<flow4_family> flow_index;

template <class F>
static inline typename F::record *
flow_index_record(const flow_index_probe_of<F> *p, uint32_t r)
{
	return &p->chunks[r / FLOW_CHUNK_RECORDS]->records[r % FLOW_CHUNK_RECORDS];
}

// Asks for the lines of the record's key, which a lookup compares.
template <class R>
static inline void
flow_record_prefetch_key(const R *rec)
{
	const char *first = reinterpret_cast<const char *>(rec);
	prefetch_read(first);
	prefetch_read(first + sizeof(rec->key) - 1);
}

// The record of the key among the indexed records, or nullptr; `h` is
// the key's hash under the probe's seed, `*r` becomes the record's number.
// A candidate's count in `cs` (of the bucket numbered `bucket`), where
// there is one, is asked for while its key is compared.
template <class F>
static inline typename F::record *
flow_index_find(const flow_index_probe_of<F> *p, const typename F::key *key, uint64_t h,
    uint32_t *r, flow_counts *cs = nullptr, int bucket = 0)
{
	uint32_t tag = uint32_t(h >> (64 - (32 - FLOW_INDEX_REF_BITS)));
	for (uint32_t i = uint32_t(h) & p->mask;; i = (i + 1) & p->mask) {
		uint32_t e = atomic_load_acq_32(&p->slots[i]);
		if (e == 0)
			return nullptr;
		if ((e >> FLOW_INDEX_REF_BITS) == tag) {
			uint32_t n = (e & FLOW_INDEX_REF_MASK) - 1;
			typename F::record *rec = flow_index_record(p, n);
			if (flow_count *c = flow_count_find(cs, bucket, n))
				prefetch_write(c);
			if (F::same(&rec->key, key)) {
				*r = n;
				return rec;
			}
		}
	}
}

// Where the records past the indexed ones start: a chunk (nullptr when
// there are none), its number in the list and a slot in it; `last`
// becomes the last chunk before it, or the chunk itself.
template <class F>
static inline void
flow_index_tail(const flow_bucket_of<F> *b, typename F::chunk **chunk, uint32_t *ordinal, int *slot,
    typename F::chunk **last)
{
	const flow_index_of<F> *ix = b->index;
	uint32_t q = ix->indexed / FLOW_CHUNK_RECORDS;
	if (q < ix->nchunks) {
		*chunk = *last = b->probe.chunks[q];
		*ordinal = q;
		*slot = int(ix->indexed % FLOW_CHUNK_RECORDS);
	} else {
		*last = b->probe.chunks[ix->nchunks - 1];
		*chunk = (*last)->next;
		*ordinal = ix->nchunks;
		*slot = 0;
	}
}

// After the bucket's newest record was made in `chunk` and the bucket's
// record count raised (write lock held): adds the record to the index, or
// builds a larger index (no-wait allocation), or, when memory is short,
// leaves the index as it was, and the record is found by the scan.
// Returns the bytes of the index it replaced (0 if none), which wait to
// be reclaimed.
template <class F>
size_t flow_index_added(flow_bucket_of<F> *b, typename F::chunk *chunk);

// Takes the list of the indexes the bucket replaced (write lock held);
// they may be freed (flow_index_free_list) once no packet can be reading
// them.
template <class F>
flow_index_of<F> *flow_index_detach(flow_bucket_of<F> *b);
template <class F>
void flow_index_free_list(flow_index_of<F> *list);

// Frees the bucket's index and those it replaced, if any (no other user).
template <class F>
void flow_index_free(flow_bucket_of<F> *b);

// Bytes of memory the index of the bucket takes, with those it replaced
// and that wait to be reclaimed (0 without one).
template <class F>
size_t flow_index_bytes(const flow_bucket_of<F> *b);

#endif
