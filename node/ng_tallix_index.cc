// ng_tallix_index.cc -- building and growing the index of a flow bucket.
#include "ng_tallix_index.h"

// A fresh hash key for each build, so that no one outside can aim keys at
// one probe sequence: the bucket's address, the clock, a build counter and
// the previous key, mixed (splitmix64).
static uint64_t
flow_index_new_seed(const void *bucket, uint64_t previous)
{
	static uint64_t builds;
	uint64_t x = reinterpret_cast<uintptr_t>(bucket) ^
	    (uint64_t(time_second.load(std::memory_order_relaxed)) << 32) ^
	    atomic_fetchadd_64(&builds, 0x9e3779b97f4a7c15ull) ^ previous;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	// Odd: a lookup that found no index before its lock hashed under 0.
	return (x ^ (x >> 31)) | 1;
}

template <class F>
static inline void
flow_index_put(const flow_index_probe_of<F> *p, const typename F::key *key, uint32_t r)
{
	uint64_t h = F::index_hash(p->seed, key);
	uint32_t tag = uint32_t(h >> (64 - (32 - FLOW_INDEX_REF_BITS)));
	uint32_t i = uint32_t(h) & p->mask;
	while (p->slots[i] != 0)
		i = (i + 1) & p->mask;
	atomic_store_rel_32(&p->slots[i], tag << FLOW_INDEX_REF_BITS | (r + 1));
}

// Makes the probe the bucket's (write lock held). Lock-free lookups read
// these fields at any time, and trust them only when `probe_seq` was the
// same even number before and after.
template <class F>
static void
flow_index_publish(flow_bucket_of<F> *b, const flow_index_probe_of<F> *p)
{
	uint32_t seq = b->probe_seq;
	atomic_store_32(&b->probe_seq, seq + 1);
	atomic_thread_fence_rel();
	atomic_store_64(&b->probe.seed, p->seed);
	atomic_store_ptr(&b->probe.slots, p->slots);
	atomic_store_32(&b->probe.mask, p->mask);
	atomic_store_ptr(&b->probe.chunks, p->chunks);
	atomic_store_rel_32(&b->probe_seq, seq + 2);
}

// Replaces the bucket's index by one over its first n records with room
// to grow; keeps the old one when memory is short. Returns the bytes of
// the index it replaced, now retired.
template <class F>
static size_t
flow_index_build(flow_bucket_of<F> *b, uint32_t n)
{
	typedef typename F::chunk chunk;
	// At most four fifths full: the tags keep the longer probe runs that
	// brings cheap, and a smaller index stays in the caches. The smallest
	// size with room for one more, so that an index is always about two
	// fifths full or more: at most 10 bytes of entries per record.
	uint64_t slots = 16;
	while (slots * 4 / 5 < uint64_t(n) + 1)
		slots <<= 1;
	uint64_t capacity = slots * 4 / 5;
	if (capacity > FLOW_INDEX_MAX_RECORDS)
		capacity = FLOW_INDEX_MAX_RECORDS;
	uint64_t max_chunks = (capacity + FLOW_CHUNK_RECORDS - 1) / FLOW_CHUNK_RECORDS;
	size_t size = sizeof(flow_index_of<F>) + slots * sizeof(uint32_t) + max_chunks * sizeof(chunk *);

	void *block = malloc(size, M_NETGRAPH, M_NOWAIT);
	if (block == nullptr)
		return 0;
	memset(block, 0, size);
	flow_index_of<F> *ix = static_cast<flow_index_of<F> *>(block);
	flow_index_probe_of<F> p;
	p.seed = flow_index_new_seed(b, b->probe.seed);
	p.slots = reinterpret_cast<uint32_t *>(ix + 1);
	p.chunks = reinterpret_cast<chunk **>(p.slots + slots);
	p.mask = uint32_t(slots - 1);
	ix->capacity = uint32_t(capacity);
	ix->max_chunks = uint32_t(max_chunks);
	ix->size = uint32_t(size);

	uint32_t r = 0;
	for (chunk *c = b->head; c != nullptr && r < n; c = c->next) {
		p.chunks[ix->nchunks++] = c;
		for (int i = 0; i < c->count && r < n; i++, r++)
			flow_index_put(&p, &c->records[i].key, r);
	}
	ix->indexed = r;

	// Packets may still be probing the old index: it goes to the retired
	// list, not back to malloc.
	ix->retired = b->index;
	b->index = ix;
	flow_index_publish(b, &p);
	return ix->retired != nullptr ? ix->retired->size : 0;
}

template <class F>
size_t
flow_index_added(flow_bucket_of<F> *b, typename F::chunk *chunk)
{
	flow_index_of<F> *ix = b->index;
	uint32_t r = b->records - 1;
	// Everything it can number.
	uint32_t want = b->records < FLOW_INDEX_MAX_RECORDS ? b->records : FLOW_INDEX_MAX_RECORDS;
	if (ix == nullptr) {
		if (b->records > FLOW_INDEX_MIN_RECORDS)
			return flow_index_build(b, want);
		return 0;
	}
	if (ix->indexed == r && r < ix->capacity) {
		uint32_t q = r / FLOW_CHUNK_RECORDS;
		if (q == ix->nchunks && q < ix->max_chunks && r % FLOW_CHUNK_RECORDS == 0)
			b->probe.chunks[ix->nchunks++] = chunk;
		if (q < ix->nchunks) {
			flow_index_put(&b->probe, &chunk->records[r % FLOW_CHUNK_RECORDS].key, r);
			ix->indexed++;
			return 0;
		}
	}
	// Full, or behind after a shortage.
	if (ix->indexed < want)
		return flow_index_build(b, want);
	return 0;
}

template <class F>
flow_index_of<F> *
flow_index_detach(flow_bucket_of<F> *b)
{
	if (b->index == nullptr)
		return nullptr;
	flow_index_of<F> *list = b->index->retired;
	b->index->retired = nullptr;
	return list;
}

template <class F>
void
flow_index_free_list(flow_index_of<F> *list)
{
	for (flow_index_of<F> *next; list != nullptr; list = next) {
		next = list->retired;
		free(list, M_NETGRAPH);
	}
}

template <class F>
void
flow_index_free(flow_bucket_of<F> *b)
{
	flow_index_free_list(b->index);
	b->index = nullptr;
	flow_index_probe_of<F> none{};
	flow_index_publish(b, &none);
}

template <class F>
size_t
flow_index_bytes(const flow_bucket_of<F> *b)
{
	size_t n = 0;
	for (const flow_index_of<F> *ix = b->index; ix != nullptr; ix = ix->retired)
		n += ix->size;
	return n;
}

#define FLOW_INDEX_INSTANCE(F)                                                       \
	template size_t flow_index_added<F>(flow_bucket_of<F> *, F::chunk *);             \
	template flow_index_of<F> *flow_index_detach<F>(flow_bucket_of<F> *);             \
	template void flow_index_free_list<F>(flow_index_of<F> *);                        \
	template void flow_index_free<F>(flow_bucket_of<F> *);                            \
	template size_t flow_index_bytes<F>(const flow_bucket_of<F> *)
FLOW_INDEX_INSTANCE(flow4_family);
FLOW_INDEX_INSTANCE(flow6_family);
