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
	p->slots[i] = tag << FLOW_INDEX_REF_BITS | (r + 1);
}

// Makes the probe the bucket's (write lock held). Lookups that peek
// before their lock read these fields at any time.
template <class F>
static void
flow_index_publish(flow_bucket_of<F> *b, const flow_index_probe_of<F> *p)
{
	atomic_store_64(&b->probe.seed, p->seed);
	atomic_store_ptr(&b->probe.slots, p->slots);
	atomic_store_32(&b->probe.mask, p->mask);
	b->probe.chunks = p->chunks;
}

// Replaces the bucket's index by one over its first n records with room
// to grow; keeps the old one when memory is short.
template <class F>
static void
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
		return;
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

	if (b->index != nullptr)
		free(b->index, M_NETGRAPH);
	b->index = ix;
	flow_index_publish(b, &p);
}

template <class F>
void
flow_index_added(flow_bucket_of<F> *b, typename F::chunk *chunk)
{
	flow_index_of<F> *ix = b->index;
	uint32_t r = b->records - 1;
	// Everything it can number.
	uint32_t want = b->records < FLOW_INDEX_MAX_RECORDS ? b->records : FLOW_INDEX_MAX_RECORDS;
	if (ix == nullptr) {
		if (b->records > FLOW_INDEX_MIN_RECORDS)
			flow_index_build(b, want);
		return;
	}
	if (ix->indexed == r && r < ix->capacity) {
		uint32_t q = r / FLOW_CHUNK_RECORDS;
		if (q == ix->nchunks && q < ix->max_chunks && r % FLOW_CHUNK_RECORDS == 0)
			b->probe.chunks[ix->nchunks++] = chunk;
		if (q < ix->nchunks) {
			flow_index_put(&b->probe, &chunk->records[r % FLOW_CHUNK_RECORDS].key, r);
			ix->indexed++;
			return;
		}
	}
	// Full, or behind after a shortage.
	if (ix->indexed < want)
		flow_index_build(b, want);
}

template <class F>
void
flow_index_free(flow_bucket_of<F> *b)
{
	if (b->index != nullptr)
		free(b->index, M_NETGRAPH);
	b->index = nullptr;
	flow_index_probe_of<F> none{};
	flow_index_publish(b, &none);
}

template <class F>
size_t
flow_index_bytes(const flow_bucket_of<F> *b)
{
	return b->index != nullptr ? b->index->size : 0;
}

#define FLOW_INDEX_INSTANCE(F)                                                       \
	template void flow_index_added<F>(flow_bucket_of<F> *, F::chunk *);               \
	template void flow_index_free<F>(flow_bucket_of<F> *);                            \
	template size_t flow_index_bytes<F>(const flow_bucket_of<F> *)
FLOW_INDEX_INSTANCE(flow4_family);
FLOW_INDEX_INSTANCE(flow6_family);
