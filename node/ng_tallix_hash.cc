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
// chunk of the list (none when it is empty) and `*r` the record's number.
// With an index, its records are probed and the records past them
// scanned; without one, the chunks are scanned. Under the bucket's lock:
// the answer is final. `cs` as for flow_index_find.
template <class F>
static inline typename F::record *
bucket_find(flow_bucket_of<F> *b, int bucket, const typename F::key *key, typename F::chunk **last, uint32_t *r,
    flow_counts *cs)
{
	typename F::chunk *c;
	uint32_t q = 0;
	int slot = 0;
	if (b->index != nullptr) {
		typename F::record *rec = flow_index_find(&b->probe, key, F::index_hash(b->probe.seed, key), r, cs, bucket);
		if (rec != nullptr)
			return rec;
		flow_index_tail(b, &c, &q, &slot, last);
	} else {
		c = b->head;
		*last = c;
	}
	for (; c != nullptr; c = c->next, q++, slot = 0) {
		*last = c;
		for (int i = slot; i < c->count; i++)
			if (F::same(&c->records[i].key, key)) {
				*r = q * FLOW_CHUNK_RECORDS + uint32_t(i);
				return &c->records[i];
			}
	}
	return nullptr;
}

// What a lock-free lookup read of a bucket's probe: usable only when
// `slots` is not none.
template <class F>
static inline void
bucket_probe_read(const flow_bucket_of<F> *b, flow_index_probe_of<F> *p)
{
	uint32_t seq = atomic_load_acq_32(&b->probe_seq);
	p->slots = atomic_load_ptr(&b->probe.slots);
	p->seed = atomic_load_64(&b->probe.seed);
	p->mask = atomic_load_32(&b->probe.mask);
	p->chunks = atomic_load_ptr(&b->probe.chunks);
	atomic_thread_fence_acq();
	if ((seq & 1) != 0 || atomic_load_32(&b->probe_seq) != seq)
		p->slots = nullptr;
}

// The record of the key in the bucket's list as far as it is published,
// found without a lock, or none; chunks live as long as the table.
template <class F>
static inline typename F::record *
bucket_peek_list(const flow_bucket_of<F> *b, const typename F::key *key, uint32_t *r)
{
	uint32_t q = 0;
	for (typename F::chunk *c = atomic_load_acq_ptr(&b->head); c != nullptr;
	     c = atomic_load_acq_ptr(&c->next), q++) {
		int n = atomic_load_acq_32(&c->count);
		for (int i = 0; i < n; i++)
			if (F::same(&c->records[i].key, key)) {
				*r = q * FLOW_CHUNK_RECORDS + uint32_t(i);
				return &c->records[i];
			}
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
bucket_peek(const flow_bucket_of<F> *b, int bucket, const typename F::key *key, uint32_t *r,
    flow_counts *cs)
{
	if (atomic_load_ptr(&b->probe.slots) != nullptr) {
		// The network epoch keeps the index read from being freed under
		// the lookup (ip_hash_reclaim); it is entered before the probe is
		// read for good.
		struct epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		flow_index_probe_of<F> p;
		bucket_probe_read(b, &p);
		typename F::record *rec = nullptr;
		if (p.slots != nullptr)
			rec = flow_index_find(&p, key, F::index_hash(p.seed, key), r, cs, bucket);
		_epoch_exit_preempt(net_epoch_preempt, &et);
		return rec;
	}
	return bucket_peek_list(b, key, r);
}

// What a CPU that counts in a table holds there before it has counts of
// its own: none made yet (it has been the only CPU counting there), or
// none to be had (memory was short; it counts into the records until the
// table's counts are folded). Never written.
static flow_counts flow_counts_unmade, flow_counts_none;

// Makes the counts of a CPU that has counted in the table alone so far.
template <class F>
static __attribute__((noinline)) flow_counts *
flow_counts_make(flow_table_of<F> *t, int cpu)
{
	flow_counts *cs = tallix_alloc<flow_counts>();
	t->counts[cpu] = cs != nullptr ? cs : &flow_counts_none;
	return t->counts[cpu];
}

// The CPU's counts in the table if it is to count into them, else none:
// the packets then go straight into the records, with atomic additions.
// While the CPU is the only one counting in the table, the records' lines
// stay in its cache, and that is cheaper than a line of counts beside
// each record (nor does it allocate anything); once another CPU counts
// there too, every CPU keeps counts of its own.
template <class F>
static inline flow_counts *
flow_counts_mine(flow_table_of<F> *t, int cpu)
{
	flow_counts *cs = t->counts[cpu];
	if (__builtin_expect(cs == nullptr, 0)) {
		cs = t->counts[cpu] = &flow_counts_unmade;
		atomic_add_32(&t->counting_cpus, 1);
	}
	if (atomic_load_32(&t->counting_cpus) < 2)
		return nullptr;
	if (__builtin_expect(cs == &flow_counts_unmade, 0))
		cs = flow_counts_make(t, cpu);
	return cs;
}

// The count of record r of the bucket in the CPU's counts, made when they
// have none; none when memory is short. Only this CPU reads its counts
// while packets run: the old array goes at once.
static __attribute__((noinline)) flow_count *
flow_count_make(flow_counts *cs, int bucket, uint32_t r)
{
	if (cs == &flow_counts_none)
		return nullptr;
	if (cs->alloc_pause != 0) {
		// Memory was short a moment ago: the records take these packets.
		cs->alloc_pause--;
		return nullptr;
	}
	flow_count_list *l = &cs->buckets[bucket];
	if (r >= l->room) {
		uint64_t room = l->room + l->room / 4;
		if (room < uint64_t(r) + 1)
			room = uint64_t(r) + 1;
		// Whole cache lines of counts.
		room = (room + 3) & ~uint64_t(3);
		flow_count *counts = static_cast<flow_count *>(
		    malloc(room * sizeof(flow_count), M_NETGRAPH, M_NOWAIT | M_ZERO));
		if (counts == nullptr) {
			cs->alloc_pause = 1024;
			return nullptr;
		}
		if (l->counts != nullptr) {
			memcpy(counts, l->counts, l->room * sizeof(flow_count));
			free(l->counts, M_NETGRAPH);
		}
		l->counts = counts;
		l->room = uint32_t(room);
	}
	return &l->counts[r];
}

// Counts a packet of record r of the bucket: into the CPU's counts `cs`,
// when it is to use them and has memory for them, else into the record
// itself, which other CPUs may count into at once.
template <class R>
static inline void
record_count_packet(flow_counts *cs, int bucket, uint32_t r, R *rec, uint64_t len)
{
	if (cs != nullptr) {
		flow_count *c = flow_count_find(cs, bucket, r);
		if (__builtin_expect(c == nullptr, 0))
			c = flow_count_make(cs, bucket, r);
		if (__builtin_expect(c != nullptr, 1)) {
			c->packets++;
			c->bytes += len;
			return;
		}
	}
	atomic_add_32(&rec->packets, 1);
	atomic_add_64(&rec->bytes, len);
}

// The packet of a flow that the lock-free lookup did not find: looked up
// again under the bucket's lock, which decides, and counted; a record is
// made for it if the threshold and memory allow.
template <class F>
static int
account_locked(hook_priv_of<F> *hp, flow_table_of<F> *t, flow_counts *cs, int bi, const typename F::key *key,
    uint64_t len)
{
	typedef typename F::chunk chunk;
	typedef typename F::record record;
	flow_bucket_of<F> *b = &t->buckets[bi];
	// Read before any lock: a refusal then costs no write lock, and the
	// threshold is a soft limit under concurrent insertions.
	uint32_t count = atomic_load_32(&hp->info.record_count);
	uint32_t threshold = hp->info.threshold;
	chunk *last;
	uint32_t r;
	record *rec;

	if (count >= threshold) {
		// A refusal is final only once the lock has shown the flow has
		// no record; readers share the lock.
		struct rm_priotracker tracker;
		rm_rlock(&b->lock, &tracker);
		rec = bucket_find(b, bi, key, &last, &r, cs);
		rm_runlock(&b->lock, &tracker);
		if (rec == nullptr)
			return ENOMEM;
		record_count_packet(cs, bi, r, rec, len);
		return 0;
	}

	rm_wlock(&b->lock);
	rec = bucket_find(b, bi, key, &last, &r, cs);
	if (rec != nullptr) {
		rm_wunlock(&b->lock);
		record_count_packet(cs, bi, r, rec, len);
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
	r = b->records++;
	if (size_t retired = flow_index_added(b, target))
		atomic_add_64(&t->retired_bytes, retired);
	rm_wunlock(&b->lock);

	record_count_packet(cs, bi, r, rec, len);
	return 0;
}

template <class F>
int
ip_hash_account(hook_priv_of<F> *hp, const typename F::key *key, uint64_t len)
{
	flow_table_of<F> *t = hp->active_table;
	int bi = F::bucket(key, hp->info.flags);
	flow_counts *cs = flow_counts_mine(t, curcpu_get());
	uint32_t r;
	typename F::record *rec = bucket_peek(&t->buckets[bi], bi, key, &r, cs);
	if (rec != nullptr) {
		record_count_packet(cs, bi, r, rec, len);
		return 0;
	}
	return account_locked(hp, t, cs, bi, key, len);
}

// Packets whose lookups a batch starts together: enough misses in flight
// to cover the memory's latency, few enough that the lines asked for are
// still in the cache when they are used.
constexpr int FLOW_BATCH_WINDOW = 16;
// Below this many records a table stays in the nearer caches, and the
// staged lookups would only add work.
constexpr uint32_t FLOW_BATCH_STAGED_RECORDS = 2048;

template <class F>
void
ip_hash_account_batch(hook_priv_of<F> *hp, const typename F::key *keys, const uint64_t *lens, int n, int *res)
{
	typedef typename F::chunk chunk;
	typedef typename F::record record;
	flow_table_of<F> *t = hp->active_table;
	const uint32_t flags = hp->info.flags;
	const int cpu = curcpu_get();
	int bi[FLOW_BATCH_WINDOW];
	uint64_t h[FLOW_BATCH_WINDOW];
	flow_index_probe_of<F> probe[FLOW_BATCH_WINDOW];

	if (atomic_load_32(&hp->info.record_count) < FLOW_BATCH_STAGED_RECORDS) {
		for (int i = 0; i < n; i++)
			res[i] = ip_hash_account(hp, &keys[i], lens[i]);
		return;
	}
	// One epoch section for the whole batch keeps every index a probe was
	// read from readable until the batch ends (ip_hash_reclaim).
	struct epoch_tracker et;
	_epoch_enter_preempt(net_epoch_preempt, &et);
	for (int base = 0; base < n; base += FLOW_BATCH_WINDOW) {
		const int m = n - base < FLOW_BATCH_WINDOW ? n - base : FLOW_BATCH_WINDOW;
		const typename F::key *k = keys + base;

		// The buckets' lookup lines.
		for (int j = 0; j < m; j++) {
			bi[j] = F::bucket(&k[j], flags);
			prefetch_read(&t->buckets[bi[j]].head);
		}
		// Each bucket's probe, and the index entry and chunk array it
		// leads to; without an index, the list's first records.
		for (int j = 0; j < m; j++) {
			const flow_bucket_of<F> *b = &t->buckets[bi[j]];
			bucket_probe_read(b, &probe[j]);
			if (probe[j].slots != nullptr) {
				h[j] = F::index_hash(probe[j].seed, &k[j]);
				prefetch_read(&probe[j].slots[uint32_t(h[j]) & probe[j].mask]);
				prefetch_read(probe[j].chunks);
			} else if (chunk *c = atomic_load_acq_ptr(&b->head)) {
				prefetch_read(&c->count);
				prefetch_read(&c->records[0].key);
			}
		}
		// The record the first entry names, and the CPU's count of it.
		flow_counts *cs = flow_counts_mine(t, cpu);
		for (int j = 0; j < m; j++) {
			if (probe[j].slots == nullptr)
				continue;
			uint32_t e = atomic_load_acq_32(&probe[j].slots[uint32_t(h[j]) & probe[j].mask]);
			if (e == 0)
				continue;
			uint32_t r = (e & FLOW_INDEX_REF_MASK) - 1;
			record *rec = flow_index_record(&probe[j], r);
			if (cs == nullptr) {
				flow_record_prefetch_write(rec);
				continue;
			}
			flow_record_prefetch_key(rec);
			if (flow_count *c = flow_count_find(cs, bi[j], r))
				prefetch_write(c);
		}
		// In order: a record found is the key's for good, whatever came
		// since its probe was read; any other packet goes the single way,
		// whose lock decides.
		for (int j = 0; j < m; j++) {
			uint32_t r;
			record *rec = probe[j].slots != nullptr ? flow_index_find(&probe[j], &k[j], h[j], &r, cs, bi[j])
			    : bucket_peek_list(&t->buckets[bi[j]], &k[j], &r);
			if (rec != nullptr) {
				record_count_packet(cs, bi[j], r, rec, lens[base + j]);
				res[base + j] = 0;
			} else {
				res[base + j] = account_locked(hp, t, cs, bi[j], &k[j], lens[base + j]);
			}
		}
	}
	_epoch_exit_preempt(net_epoch_preempt, &et);
}

// Frees every CPU's counts in the table, adding them into the records
// first when `fold`.
template <class F>
static void
flow_counts_release(flow_table_of<F> *t, bool fold)
{
	for (int cpu = 0; cpu < MAXCPU; cpu++) {
		flow_counts *cs = t->counts[cpu];
		t->counts[cpu] = nullptr;
		if (cs == nullptr || cs == &flow_counts_unmade || cs == &flow_counts_none)
			continue;
		for (int i = 0; i < FLOW_HASH_SIZE; i++) {
			flow_count_list *l = &cs->buckets[i];
			if (l->counts == nullptr)
				continue;
			// Counts exist only for records that do.
			const flow_count *n = l->counts;
			uint32_t r = 0;
			for (typename F::chunk *c = t->buckets[i].head; fold && c != nullptr && r < l->room; c = c->next)
				for (int j = 0; j < c->count && r < l->room; j++, r++, n++) {
					c->records[j].packets += n->packets;
					c->records[j].bytes += n->bytes;
				}
			free(l->counts, M_NETGRAPH);
		}
		tallix_free(cs);
	}
	t->counting_cpus = 0;
}

template <class F>
void
ip_hash_fold(flow_table_of<F> *t)
{
	if (t != nullptr)
		flow_counts_release(t, true);
}

template <class F>
size_t
ip_hash_counts_bytes(const flow_table_of<F> *t, int *cpus)
{
	size_t n = 0;
	*cpus = 0;
	for (const flow_counts *cs : t->counts) {
		if (cs == nullptr || cs == &flow_counts_unmade || cs == &flow_counts_none)
			continue;
		++*cpus;
		n += sizeof(*cs) + alignof(flow_counts) - 1;
		for (const flow_count_list &l : cs->buckets)
			n += l.room * sizeof(flow_count);
	}
	return n;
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
	// Nothing reads the records any more: the counts go unfolded.
	flow_counts_release(t, false);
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
	template void ip_hash_fold<F>(flow_table_of<F> *);                                    \
	template size_t ip_hash_counts_bytes<F>(const flow_table_of<F> *, int *);             \
	template void ip_hash_reclaim<F>(flow_table_of<F> *);                                 \
	template void ip_hash_clear<F>(flow_table_of<F> **);                                  \
	template bool ip_hash_getnext<F>(flow_table_of<F> *, F::chunk *)
FLOW_TABLE_INSTANCE(flow4_family);
FLOW_TABLE_INSTANCE(flow6_family);
