// ng_tallix_hash.cc -- the flow table: lookup and insert under per-bucket
// read-mostly locks, chunk allocation from tallix_zone, and the walk.
#include "ng_tallix_hash.h"

#include <cerrno>

#include "ng_tallix_index.h"

uma_zone_t tallix_zone;
struct mtx cursor_lock;

static const char ng_tallix_hash_lock_name[] = "ng_tallix hash lock";

flow_table *
ip_hash_alloc()
{
	// Each bucket starts a cache line (flow_bucket).
	flow_table *t = tallix_alloc<flow_table>();
	if (t == nullptr)
		return nullptr;
	for (int i = 0; i < FLOW_HASH_SIZE; i++)
		rm_init(&t->buckets[i].lock, ng_tallix_hash_lock_name);
	t->curindex = -1;
	return t;
}

int
ip_hash_index(const flow_key *key, uint32_t flags)
{
	const uint8_t *ab = reinterpret_cast<const uint8_t *>(
	    (flags & FLAG_INCOMING) ? &key->src : &key->dst);
	// Packet order read little-endian: the first octet is the low byte.
	uint32_t a = uint32_t(ab[0]) | uint32_t(ab[1]) << 8 | uint32_t(ab[2]) << 16 |
	    uint32_t(ab[3]) << 24;

	if (!(flags & FLAG_VERBOSE))
		return int((a ^ (a >> 17) ^ (a >> 23)) & (FLOW_HASH_SIZE - 1));

	const uint8_t *sp = reinterpret_cast<const uint8_t *>(&key->sport);
	const uint8_t *dp = reinterpret_cast<const uint8_t *>(&key->dport);
	uint32_t p = (uint32_t(sp[0]) << 8 | sp[1]) ^ (uint32_t(dp[0]) << 8 | dp[1]);
	return int((a ^ (a >> 16) ^ p) & (FLOW_HASH_SIZE - 1));
}

// The record of the key in the bucket, or none; `last` becomes the last
// chunk of the list (none when it is empty). With an index, its records
// are probed and the records past them scanned; without one, the chunks
// are scanned from `from` (the head when none) on. `seed` and `h` are
// what flow_index_prefetch gave: the key's hash, if the index still has
// that seed.
static inline flow_record *
bucket_find(flow_bucket *b, const flow_key *key, flow_chunk *from, flow_chunk **last,
    uint64_t seed, uint64_t h)
{
	flow_chunk *c;
	int slot = 0;
	if (b->index != nullptr) {
		if (b->probe.seed != seed)
			h = flow_index_hash(b->probe.seed, key);
		flow_record *rec = flow_index_find(&b->probe, key, h);
		if (rec != nullptr)
			return rec;
		flow_index_tail(b, &c, &slot, last);
	} else {
		c = from != nullptr ? from : b->head;
		*last = c;
	}
	for (; c != nullptr; c = c->next, slot = 0) {
		*last = c;
		for (int i = slot; i < c->count; i++)
			if (memcmp(&c->records[i].key, key, sizeof(*key)) == 0)
				return &c->records[i];
	}
	return nullptr;
}

// Other CPUs may count into the same record at once.
static inline void
record_count_packet(flow_record *rec, uint16_t len)
{
	atomic_add_32(&rec->packets, 1);
	atomic_add_64(&rec->bytes, len);
}

int
ip_hash_account(hook_priv *hp, const flow_key *key, uint16_t len)
{
	flow_bucket *b = &hp->active_table->buckets[ip_hash_index(key, hp->info.flags)];
	// Read before any lock: a refusal then costs no write lock, and the
	// threshold is a soft limit under concurrent insertions.
	uint32_t count = atomic_load_32(&hp->info.record_count);
	uint32_t threshold = hp->info.threshold;

	uint64_t h;
	uint64_t seed = flow_index_prefetch(b, key, &h);

	struct rm_priotracker tracker;
	flow_chunk *search_end;
	rm_rlock(&b->lock, &tracker);
	flow_record *rec = bucket_find(b, key, nullptr, &search_end, seed, h);
	rm_runlock(&b->lock, &tracker);
	if (rec != nullptr) {
		record_count_packet(rec, len);
		return 0;
	}

	if (count >= threshold)
		return ENOMEM;

	rm_wlock(&b->lock);
	// Records other CPUs added since the read lock went can only lie in
	// the search end or after it (slots are never emptied or moved), or
	// in the index, which covers the bucket whole.
	flow_chunk *last;
	rec = bucket_find(b, key, search_end, &last, seed, h);
	if (rec != nullptr) {
		rm_wunlock(&b->lock);
		record_count_packet(rec, len);
		return 0;
	}

	// The list's last chunk takes the record while it has room; another
	// CPU may have started the list since the read lock, so its emptiness
	// is judged now, which keeps records in creation order.
	flow_chunk *target = last;
	if (last == nullptr || last->count == FLOW_CHUNK_RECORDS) {
		target = static_cast<flow_chunk *>(
		    uma_zalloc_arg(tallix_zone, nullptr, M_NOWAIT | M_ZERO));
		if (target == nullptr) {
			rm_wunlock(&b->lock);
			return ENOMEM;
		}
		if (last == nullptr)
			__atomic_store_n(&b->head, target, __ATOMIC_RELAXED);
		else
			last->next = target;
	}
	rec = &target->records[target->count++];
	rec->time = time_second.load(std::memory_order_relaxed);
	memcpy(&rec->key, key, sizeof(*key));
	atomic_add_32(&hp->info.record_count, 1);
	b->records++;
	flow_index_added(b, target);
	rm_wunlock(&b->lock);

	record_count_packet(rec, len);
	return 0;
}

void
ip_hash_clear(flow_table **slot)
{
	flow_table *t = *slot;
	if (t == nullptr)
		return;
	// The walk position lives in the table, so freeing it ends its walk
	// and leaves every other table's walk where it stands.
	for (int i = 0; i < FLOW_HASH_SIZE; i++) {
		flow_bucket *b = &t->buckets[i];
		rm_wlock(&b->lock);
		flow_chunk *c = b->head;
		while (c != nullptr) {
			flow_chunk *next = c->next;
			uma_zfree_arg(tallix_zone, c, nullptr);
			c = next;
		}
		__atomic_store_n(&b->head, nullptr, __ATOMIC_RELAXED);
		flow_index_free(b);
		b->records = 0;
		rm_wunlock(&b->lock);
		rm_destroy(&b->lock);
	}
	tallix_free(t);
	*slot = nullptr;
}

bool
ip_hash_getnext(flow_table *t, flow_chunk *dst)
{
	mtx_lock(&cursor_lock);
	flow_chunk *c = t->curent;
	if (c == nullptr) {
		int i = t->curindex + 1;
		while (i < FLOW_HASH_SIZE && t->buckets[i].head == nullptr)
			i++;
		if (i == FLOW_HASH_SIZE) {
			t->curindex = -1;
			t->curent = nullptr;
			mtx_unlock(&cursor_lock);
			return false;
		}
		t->curindex = i;
		c = t->buckets[i].head;
	}
	t->curent = c->next;
	memcpy(static_cast<void *>(dst), c, sizeof(*dst));
	mtx_unlock(&cursor_lock);
	return true;
}
