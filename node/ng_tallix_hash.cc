// ng_tallix_hash.cc -- the flow table: lookup and insert under per-bucket
// read-mostly locks, chunk allocation from the family's zone, and the walk.
#include "ng_tallix_hash.h"

#include <cerrno>

#include "ng_tallix_index.h"

uma_zone_t tallix_zone;
uma_zone_t tallix6_zone;
struct mtx cursor_lock;
struct mtx cursor6_lock;

template <class F>
flow_table_of<F> *
ip_hash_alloc()
{
	// Each bucket starts a cache line (flow_bucket_of).
	flow_table_of<F> *t = tallix_alloc<flow_table_of<F>>();
	if (t == nullptr)
		return nullptr;
	for (int i = 0; i < FLOW_HASH_SIZE; i++)
		rm_init(&t->buckets[i].lock, F::lock_name);
	t->curindex = -1;
	return t;
}

// The bucket of a 32-bit address word (packet order read little-endian:
// the first octet is the low byte) and the key's ports.
static inline int
hash_index(uint32_t a, uint16_t sport, uint16_t dport, uint32_t flags)
{
	if (!(flags & FLAG_VERBOSE))
		return int((a ^ (a >> 17) ^ (a >> 23)) & (FLOW_HASH_SIZE - 1));

	const uint8_t *sp = reinterpret_cast<const uint8_t *>(&sport);
	const uint8_t *dp = reinterpret_cast<const uint8_t *>(&dport);
	uint32_t p = (uint32_t(sp[0]) << 8 | sp[1]) ^ (uint32_t(dp[0]) << 8 | dp[1]);
	return int((a ^ (a >> 16) ^ p) & (FLOW_HASH_SIZE - 1));
}

static inline uint32_t
get_le32(const uint8_t *b)
{
	return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int
ip_hash_index(const flow_key *key, uint32_t flags)
{
	const uint8_t *ab = reinterpret_cast<const uint8_t *>(
	    (flags & FLAG_INCOMING) ? &key->src : &key->dst);
	return hash_index(get_le32(ab), key->sport, key->dport, flags);
}

int
ip_hash_index(const flow6_key *key, uint32_t flags)
{
	const uint8_t *ab = (flags & FLAG_INCOMING) ? key->src : key->dst;
	// The interface identifier varies most within a site; the prefix
	// words tell sites apart.
	uint32_t a = get_le32(ab) ^ get_le32(ab + 4) ^ get_le32(ab + 8) ^ get_le32(ab + 12);
	return hash_index(a, key->sport, key->dport, flags);
}

// The record of the key in the bucket, or none; `last` becomes the last
// chunk of the list (none when it is empty). With an index, its records
// are probed and the records past them scanned; without one, the chunks
// are scanned. Under the bucket's lock: the answer is final.
template <class F>
static inline typename F::record *
bucket_find(flow_bucket_of<F> *b, const typename F::key *key, typename F::chunk **last)
{
	typename F::chunk *c;
	int slot = 0;
	if (b->index != nullptr) {
		typename F::record *rec = flow_index_find(&b->probe, key, F::index_hash(b->probe.seed, key));
		if (rec != nullptr)
			return rec;
		flow_index_tail(b, &c, &slot, last);
	} else {
		c = b->head;
		*last = c;
	}
	for (; c != nullptr; c = c->next, slot = 0) {
		*last = c;
		for (int i = slot; i < c->count; i++)
			if (F::same(&c->records[i].key, key))
				return &c->records[i];
	}
	return nullptr;
}

// The record of the key in the bucket, found without a lock while other
// CPUs may insert, or none. None is only a hint: the record may have come
// meanwhile, lie past what the index covers, or the index may have been
// replaced during the read; the caller then asks bucket_find under the
// lock. A record found is the key's for good (records never move).
template <class F>
static inline typename F::record *
bucket_peek_index(const flow_bucket_of<F> *b, const typename F::key *key)
{
	uint32_t seq = atomic_load_acq_32(&b->probe_seq);
	flow_index_probe_of<F> p;
	p.slots = atomic_load_ptr(&b->probe.slots);
	p.seed = atomic_load_64(&b->probe.seed);
	p.mask = atomic_load_32(&b->probe.mask);
	p.chunks = atomic_load_ptr(&b->probe.chunks);
	atomic_thread_fence_acq();
	if ((seq & 1) != 0 || atomic_load_32(&b->probe_seq) != seq || p.slots == nullptr)
		return nullptr;
	return flow_index_find(&p, key, F::index_hash(p.seed, key));
}

template <class F>
static inline typename F::record *
bucket_peek(const flow_bucket_of<F> *b, const typename F::key *key)
{
	if (atomic_load_ptr(&b->probe.slots) != nullptr) {
		// The network epoch keeps the index read from being freed under
		// the lookup (ip_hash_reclaim); it is entered before the probe is
		// read for good.
		struct epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		typename F::record *rec = bucket_peek_index(b, key);
		_epoch_exit_preempt(net_epoch_preempt, &et);
		return rec;
	}
	// No index: the list, as far as it is published; chunks live as long
	// as the table.
	for (typename F::chunk *c = atomic_load_acq_ptr(&b->head); c != nullptr;
	     c = atomic_load_acq_ptr(&c->next)) {
		int n = atomic_load_acq_32(&c->count);
		for (int i = 0; i < n; i++)
			if (F::same(&c->records[i].key, key))
				return &c->records[i];
	}
	return nullptr;
}

// Other CPUs may count into the same record at once.
template <class R>
static inline void
record_count_packet(R *rec, uint64_t len)
{
	atomic_add_32(&rec->packets, 1);
	atomic_add_64(&rec->bytes, len);
}

template <class F>
int
ip_hash_account(hook_priv_of<F> *hp, const typename F::key *key, uint64_t len)
{
	typedef typename F::chunk chunk;
	typedef typename F::record record;
	flow_bucket_of<F> *b = &hp->active_table->buckets[F::bucket(key, hp->info.flags)];
	// Read before any lock: a refusal then costs no write lock, and the
	// threshold is a soft limit under concurrent insertions.
	uint32_t count = atomic_load_32(&hp->info.record_count);
	uint32_t threshold = hp->info.threshold;

	record *rec = bucket_peek(b, key);
	if (rec != nullptr) {
		record_count_packet(rec, len);
		return 0;
	}

	chunk *last;
	if (count >= threshold) {
		// A refusal is final only once the lock has shown the flow has
		// no record; readers share the lock.
		struct rm_priotracker tracker;
		rm_rlock(&b->lock, &tracker);
		rec = bucket_find(b, key, &last);
		rm_runlock(&b->lock, &tracker);
		if (rec == nullptr)
			return ENOMEM;
		record_count_packet(rec, len);
		return 0;
	}

	rm_wlock(&b->lock);
	rec = bucket_find(b, key, &last);
	if (rec != nullptr) {
		rm_wunlock(&b->lock);
		record_count_packet(rec, len);
		return 0;
	}

	// The list's last chunk takes the record while it has room; another
	// CPU may have started the list since the read lock, so its emptiness
	// is judged now, which keeps records in creation order.
	chunk *target = last;
	if (last == nullptr || last->count == FLOW_CHUNK_RECORDS) {
		target = static_cast<chunk *>(uma_zalloc_arg(F::zone(), nullptr, M_NOWAIT | M_ZERO));
		if (target == nullptr) {
			rm_wunlock(&b->lock);
			return ENOMEM;
		}
		// Zero-filled: lock-free lookups that follow the link see no
		// records in it until its count says so.
		if (last == nullptr)
			atomic_store_rel_ptr(&b->head, target);
		else
			atomic_store_rel_ptr(&last->next, target);
	}
	// The record is whole before the count publishes it.
	rec = &target->records[target->count];
	rec->time = time_second.load(std::memory_order_relaxed);
	memcpy(&rec->key, key, sizeof(*key));
	atomic_store_rel_32(&target->count, target->count + 1);
	atomic_add_32(&hp->info.record_count, 1);
	b->records++;
	if (size_t retired = flow_index_added(b, target))
		atomic_add_64(&hp->active_table->retired_bytes, retired);
	rm_wunlock(&b->lock);

	record_count_packet(rec, len);
	return 0;
}

template <class F>
void
ip_hash_account_batch(hook_priv_of<F> *hp, const typename F::key *keys, const uint64_t *lens, int n, int *res)
{
	for (int i = 0; i < n; i++)
		res[i] = ip_hash_account(hp, &keys[i], lens[i]);
}

template <class F>
void
ip_hash_reclaim(flow_table_of<F> *t)
{
	if (t == nullptr || atomic_load_64(&t->retired_bytes) == 0)
		return;
	// Every retired index into one list, then one wait for the lookups
	// that may have begun on them.
	flow_index_of<F> *list = nullptr;
	uint64_t bytes = 0;
	for (int i = 0; i < FLOW_HASH_SIZE; i++) {
		flow_bucket_of<F> *b = &t->buckets[i];
		rm_wlock(&b->lock);
		flow_index_of<F> *r = flow_index_detach(b);
		rm_wunlock(&b->lock);
		if (r == nullptr)
			continue;
		flow_index_of<F> *end = r;
		for (bytes += end->size; end->retired != nullptr; end = end->retired)
			bytes += end->retired->size;
		end->retired = list;
		list = r;
	}
	epoch_wait_preempt(net_epoch_preempt);
	flow_index_free_list(list);
	atomic_add_64(&t->retired_bytes, 0 - bytes);
}

template <class F>
void
ip_hash_clear(flow_table_of<F> **slot)
{
	flow_table_of<F> *t = *slot;
	if (t == nullptr)
		return;
	// The walk position lives in the table, so freeing it ends its walk
	// and leaves every other table's walk where it stands.
	for (int i = 0; i < FLOW_HASH_SIZE; i++) {
		flow_bucket_of<F> *b = &t->buckets[i];
		rm_wlock(&b->lock);
		typename F::chunk *c = b->head;
		while (c != nullptr) {
			typename F::chunk *next = c->next;
			uma_zfree_arg(F::zone(), c, nullptr);
			c = next;
		}
		atomic_store_ptr(&b->head, nullptr);
		flow_index_free(b);
		b->records = 0;
		rm_wunlock(&b->lock);
		rm_destroy(&b->lock);
	}
	tallix_free(t);
	*slot = nullptr;
}

template <class F>
bool
ip_hash_getnext(flow_table_of<F> *t, typename F::chunk *dst)
{
	mtx_lock(&F::walk_lock());
	typename F::chunk *c = t->curent;
	if (c == nullptr) {
		int i = t->curindex + 1;
		while (i < FLOW_HASH_SIZE && t->buckets[i].head == nullptr)
			i++;
		if (i == FLOW_HASH_SIZE) {
			t->curindex = -1;
			t->curent = nullptr;
			mtx_unlock(&F::walk_lock());
			return false;
		}
		t->curindex = i;
		c = t->buckets[i].head;
	}
	t->curent = c->next;
	memcpy(static_cast<void *>(dst), c, sizeof(*dst));
	mtx_unlock(&F::walk_lock());
	return true;
}

#define FLOW_TABLE_INSTANCE(F)                                                            \
	template flow_table_of<F> *ip_hash_alloc<F>();                                        \
	template int ip_hash_account<F>(hook_priv_of<F> *, const F::key *, uint64_t);          \
	template void ip_hash_account_batch<F>(hook_priv_of<F> *, const F::key *, const uint64_t *, int, int *); \
	template void ip_hash_reclaim<F>(flow_table_of<F> *);                                 \
	template void ip_hash_clear<F>(flow_table_of<F> **);                                  \
	template bool ip_hash_getnext<F>(flow_table_of<F> *, F::chunk *)
FLOW_TABLE_INSTANCE(flow4_family);
FLOW_TABLE_INSTANCE(flow6_family);
