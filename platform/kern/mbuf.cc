// mbuf.cc -- packet buffers: chains, pull-up, trimming, a per-thread cache.
//
// A buffer is one allocation: the mbuf record followed by its storage. The
// common size (one Ethernet frame and more) is kept on a per-thread free
// list, so that a host thread that wraps captured frames allocates nothing
// in the steady state.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kern_private.h"

using namespace kern::detail;

namespace {

constexpr int MBUF_STD_SIZE = 2048;
constexpr int MBUF_MAX_SIZE = 1 << 20;

enum box_kind : uint32_t { BOX_STD = 1, BOX_BIG = 2, BOX_EXT = 3 };

// The mbuf must stay the first member: callers hold only a pointer to it, and mbuf_free casts that
// pointer back to the whole box.
struct mbuf_box {
	struct mbuf m;
	uint32_t kind;
	void (*ext_free)(void *arg, void *buf);
	void *ext_arg;
	alignas(16) char storage[];
};

inline void count_alloc(thread_slot *s)
{
	own_count(s->mbufs_alloc);
}

inline void count_free(thread_slot *s)
{
	own_count(s->mbufs_freed);
}

// Resets each field the code here relies on, because a box from a free list still carries its last
// use and a link written over its start.
inline void box_setup(mbuf_box *b, uint32_t kind, char *buf, int size)
{
	b->m.m_next = nullptr;
	b->m.m_data = buf;
	b->m.m_len = 0;
	b->m.m_flags = 0;
	b->m.m_pkthdr.len = 0;
	b->m.m_pkthdr.rcv_tstmp = 0;
	b->m.m_pkthdr.rcv_flow = {};
	b->m.m_buf = buf;
	b->m.m_size = size;
	b->m.m_ext = nullptr;
	b->m.m_nextpkt = nullptr;
	b->kind = kind;
	b->ext_free = nullptr;
	b->ext_arg = nullptr;
}

// One buffer with room for at least `size` bytes, or nullptr.
struct mbuf *mbuf_alloc(int size)
{
	// A size of 0 is valid and still yields a full standard buffer. The fault check comes last, so
	// a bad size does not use up an armed fault.
	if (size < 0 || size > MBUF_MAX_SIZE || fault_hit(kern::fault::mbuf_alloc))
		return nullptr;
	thread_slot *s = self();
	mbuf_box *b;
	if (size <= MBUF_STD_SIZE) {
		if (s->mbuf_cache != nullptr) {
			b = reinterpret_cast<mbuf_box *>(s->mbuf_cache);
			s->mbuf_cache = s->mbuf_cache->next;
			s->mbuf_cached--;
		} else {
			b = static_cast<mbuf_box *>(std::malloc(sizeof(mbuf_box) + MBUF_STD_SIZE));
			if (b == nullptr)
				return nullptr;
		}
		// m_size gets the real capacity, not the size asked for, so m_pullup can later use the
		// slack.
		box_setup(b, BOX_STD, b->storage, MBUF_STD_SIZE);
	} else {
		b = static_cast<mbuf_box *>(std::malloc(sizeof(mbuf_box) + size));
		if (b == nullptr)
			return nullptr;
		box_setup(b, BOX_BIG, b->storage, size);
	}
	count_alloc(s);
	return &b->m;
}

// Frees one buffer (not the rest of its chain).
void mbuf_free(struct mbuf *m)
{
	mbuf_box *b = reinterpret_cast<mbuf_box *>(m);
	thread_slot *s = self();
	// Counted on the freeing thread's slot, which may not be the allocating one. One slot's
	// difference can therefore be negative; only the sum over all slots means anything.
	count_free(s);
	switch (b->kind) {
	case BOX_STD:
		// Only standard boxes enter this list, so mbuf_alloc can reuse any entry without checking
		// its capacity.
		if (s->mbuf_cached < CACHE_MAX) {
			cached_obj *c = reinterpret_cast<cached_obj *>(b);
			c->next = s->mbuf_cache;
			s->mbuf_cache = c;
			s->mbuf_cached++;
			return;
		}
		break;
	case BOX_EXT:
		// This must run before the box is cached, since the link overwrites the box's start. It
		// passes m_buf, as m_data may have been moved by trimming.
		if (b->ext_free != nullptr)
			b->ext_free(b->ext_arg, b->m.m_buf);
		if (s->ext_cached < CACHE_MAX) {
			cached_obj *c = reinterpret_cast<cached_obj *>(b);
			c->next = s->ext_cache;
			s->ext_cache = c;
			s->ext_cached++;
			return;
		}
		break;
	default:
		break;
	}
	std::free(b);
}

}  // namespace

namespace kern::detail {

// Leaves the counts alone: a cached box was already counted as freed when it entered its list.
void mbuf_cache_drain(thread_slot *s)
{
	while (s->mbuf_cache != nullptr) {
		cached_obj *c = s->mbuf_cache;
		s->mbuf_cache = c->next;
		std::free(c);
	}
	s->mbuf_cached = 0;
	while (s->ext_cache != nullptr) {
		cached_obj *c = s->ext_cache;
		s->ext_cache = c->next;
		std::free(c);
	}
	s->ext_cached = 0;
}

}  // namespace kern::detail

void m_freem(struct mbuf *m)
{
	while (m != nullptr) {
		// Read before the free, which may overwrite or release the record.
		struct mbuf *next = m->m_next;
		mbuf_free(m);
		m = next;
	}
}

// Makes the first len bytes contiguous in the returned head. On nullptr the whole chain has been
// freed, so the caller must drop its old pointer either way.
struct mbuf *m_pullup(struct mbuf *m, int len)
{
	if (fault_hit(kern::fault::pullup) || len <= 0 || len > m->m_pkthdr.len || len > MBUF_STD_SIZE) {
		m_freem(m);
		return nullptr;
	}
	if (m->m_len >= len)
		return m;
	struct mbuf *head = m;
	struct mbuf *from = m->m_next;
	// Wrapped storage is never gathered into, as it belongs to someone else. Otherwise the room
	// runs from m_data, so bytes trimmed off the front do not count.
	bool room = m->m_ext == nullptr && (m->m_buf + m->m_size) - m->m_data >= len;
	if (!room) {
		// A new head takes the packet header; the old one becomes the
		// first buffer to gather from.
		head = mbuf_alloc(MBUF_STD_SIZE);
		if (head == nullptr) {
			m_freem(m);
			return nullptr;
		}
		head->m_flags = m->m_flags;
		head->m_pkthdr = m->m_pkthdr;
		head->m_nextpkt = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m->m_flags &= ~M_PKTHDR;
		from = m;
	}
	int need = len - head->m_len;
	// With 10 bytes in the head, len 40 and a next buffer of 60, need is 30: the head grows to 40
	// and the next buffer keeps its last 30. Emptied buffers are freed on the way.
	while (need > 0 && from != nullptr) {
		int take = std::min(need, from->m_len);
		std::memcpy(head->m_data + head->m_len, from->m_data, static_cast<size_t>(take));
		head->m_len += take;
		from->m_data += take;
		from->m_len -= take;
		need -= take;
		if (from->m_len == 0) {
			struct mbuf *next = from->m_next;
			mbuf_free(from);
			from = next;
		}
	}
	head->m_next = from;
	return head;
}

// Positive len trims the front, negative the tail. The first buffer is never freed, even when
// emptied, so the caller's pointer stays valid.
void m_adj(struct mbuf *m, int len)
{
	if (m == nullptr || len == 0)
		return;
	if (len > 0) {
		int left = len;
		for (struct mbuf *n = m; n != nullptr && left > 0; n = n->m_next) {
			int take = std::min(left, n->m_len);
			n->m_data += take;
			n->m_len -= take;
			left -= take;
		}
		// Subtracts only what was really removed, in case len exceeded the chain.
		if (m->m_flags & M_PKTHDR)
			m->m_pkthdr.len -= len - left;
		return;
	}
	// Negative: trim from the tail, keeping the first `keep` bytes.
	int total = 0;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next)
		total += n->m_len;
	int keep = std::max(0, total + len);
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.len = keep;
	// For buffers of 60 and 40 and len -30, keep starts at 70; the first buffer passes whole, the
	// second is cut to 10, and anything after it is freed.
	for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
		if (n->m_len >= keep) {
			n->m_len = keep;
			m_freem(n->m_next);
			n->m_next = nullptr;
			return;
		}
		keep -= n->m_len;
	}
}

namespace kern {

struct mbuf *m_gethdr(int size)
{
	struct mbuf *m = mbuf_alloc(size);
	if (m != nullptr)
		m->m_flags = M_PKTHDR;
	return m;
}

// Wraps the caller's bytes without copying. On nullptr free_fn has not been called, so the caller
// still owns buf.
struct mbuf *m_wrap(void *buf, int len, void (*free_fn)(void *arg, void *buf), void *arg)
{
	if (len < 0 || fault_hit(fault::mbuf_alloc))
		return nullptr;
	thread_slot *s = self();
	mbuf_box *b;
	if (s->ext_cache != nullptr) {
		b = reinterpret_cast<mbuf_box *>(s->ext_cache);
		s->ext_cache = s->ext_cache->next;
		s->ext_cached--;
	} else {
		b = static_cast<mbuf_box *>(std::malloc(sizeof(mbuf_box)));
		if (b == nullptr)
			return nullptr;
	}
	box_setup(b, BOX_EXT, static_cast<char *>(buf), len);
	b->ext_free = free_fn;
	b->ext_arg = arg;
	b->m.m_ext = b;
	b->m.m_flags = M_PKTHDR;
	b->m.m_len = len;
	b->m.m_pkthdr.len = len;
	count_alloc(s);
	return &b->m;
}

struct mbuf *m_from_bytes(const void *data, size_t len, const std::vector<size_t> &splits)
{
	const char *p = static_cast<const char *>(data);
	if (len > static_cast<size_t>(MBUF_MAX_SIZE))
		return nullptr;
	std::vector<size_t> cuts;
	for (size_t s : splits)
		if (s > 0 && s < len)
			cuts.push_back(s);
	std::sort(cuts.begin(), cuts.end());
	cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
	// For len 100 and splits 60, 20, 60, 0, the cuts are 20, 60, 100, giving buffers of 20, 40 and
	// 40. The final cut also ensures one buffer when len is 0, so head is set after the loop.
	cuts.push_back(len);

	struct mbuf *head = nullptr, *tail = nullptr;
	size_t start = 0;
	for (size_t end : cuts) {
		int n = static_cast<int>(end - start);
		struct mbuf *m = mbuf_alloc(n);
		if (m == nullptr) {
			m_freem(head);
			return nullptr;
		}
		if (end > start)
			std::memcpy(m->m_data, p + start, end - start);
		m->m_len = n;
		if (head == nullptr)
			head = m;
		else
			tail->m_next = m;
		tail = m;
		start = end;
	}
	head->m_flags |= M_PKTHDR;
	head->m_pkthdr.len = static_cast<int>(len);
	return head;
}

// Goes by each buffer's m_len, not the packet header's length; a null chain gives an empty vector.
std::vector<uint8_t> m_to_bytes(const struct mbuf *m)
{
	std::vector<uint8_t> out;
	for (; m != nullptr; m = m->m_next)
		out.insert(out.end(), m->m_data, m->m_data + m->m_len);
	return out;
}

long mbuf_inuse()
{
	return inuse_sum(retired_mbufs_alloc, retired_mbufs_freed, &thread_slot::mbufs_alloc, &thread_slot::mbufs_freed);
}

}  // namespace kern
