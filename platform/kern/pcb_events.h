// pcb_events.h -- the kernel's socket events, as the owner provider reads
// them.
//
// A BPF program (bpf/owner_events.bpf.c) reports every IPv4 and IPv6
// socket of one network namespace as it gains an address and port (TCP
// connect just before the SYN, listen, accept; UDP bind, and each address
// a UDP socket first sends from) and as it gives them up, with the
// socket's owner and a TAI time stamp, into a ring buffer. One thread,
// the provider's, consumes the ring; any thread may look at the records
// not yet consumed, without a lock and without writing anything, which is
// what the packet path does to see the newest bindings.
#ifndef TALLIX_PLATFORM_KERN_PCB_EVENTS_H
#define TALLIX_PLATFORM_KERN_PCB_EVENTS_H

#include <linux/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bpf/owner_event.h"

namespace kern::events {

// True when this build has the BPF program.
bool built();

// Loads the program for the network namespace `netns` (inode number),
// with a ring of `ring_bytes` (a power of two, at least a page; 0: the
// default), and attaches it. 0 or an errno, with *why saying what is
// missing. *attached names what was attached ("TCP connect, ...").
int open(uint32_t netns, size_t ring_bytes, std::string *why, std::string *attached);
// Detaches and unloads; waits until no reader looks at the ring. Call
// outside the network epoch, with no consumer running.
void close();
bool is_open();

// The ring's descriptor, readable when records wait.
int ring_fd();
// Records the program could not write for want of room, since open.
uint64_t dropped();
// The TAI stamp of the first record lost since the last call, or 0.
uint64_t first_drop_take();

// ---- the consumer (one thread) -----------------------------------------------

// Calls each(e) for every complete record after the consumed ones, up to
// max records, and returns the position after the last one. Nothing is
// consumed until commit(position).
template <class Fn>
uint64_t visit(size_t max, Fn each);
void commit(uint64_t position);

// ---- readers (any thread, inside the network epoch) --------------------------

// Cheap: false when there is no ring to look at.
bool readers_may_look();

// Records one lookup may read; a longer backlog leaves it unsure.
constexpr int PENDING_SCAN_MAX = 4096;

// Calls each(e) for the records the consumer has not taken yet, oldest
// first, up to the first one stamped later than `until_tai` (TAI ns) by
// more than the skew between CPUs. Returns true when that view is whole:
// every such record was read, none overwritten meanwhile. The records
// before the first one read are in the tables. Call inside the network
// epoch, with readers_may_look().
template <class Fn>
bool pending_scan(uint64_t until_tai, Fn each);

// ---- inside --------------------------------------------------------------------

namespace detail {
struct ring {
	volatile unsigned long *consumer_pos;
	const volatile unsigned long *producer_pos;
	const uint8_t *data;
	uint64_t mask;
};
extern ring the_ring;
constexpr uint32_t BUSY_BIT = 1u << 31;
constexpr uint32_t DISCARD_BIT = 1u << 30;
constexpr uint32_t HDR_SIZE = 8;
inline uint32_t record_size(uint32_t len)
{
	return ((len & ~(BUSY_BIT | DISCARD_BIT)) + HDR_SIZE + 7) & ~7u;
}
constexpr uint64_t SKEW_NS = 2000000;
}  // namespace detail

template <class Fn>
bool pending_scan(uint64_t until_tai, Fn each)
{
	const detail::ring &r = detail::the_ring;
	const uint64_t start = __atomic_load_n(r.consumer_pos, __ATOMIC_ACQUIRE);
	const uint64_t prod = __atomic_load_n(r.producer_pos, __ATOMIC_ACQUIRE);
	const uint64_t limit = until_tai > UINT64_MAX - detail::SKEW_NS ? UINT64_MAX : until_tai + detail::SKEW_NS;
	uint64_t pos = start;
	int budget = PENDING_SCAN_MAX;
	bool whole = false;
	for (;;) {
		if (pos >= prod) {
			whole = true;
			break;
		}
		if (budget-- <= 0)
			break;
		const uint8_t *h = r.data + (pos & r.mask);
		const uint32_t len = __atomic_load_n(reinterpret_cast<const uint32_t *>(h), __ATOMIC_ACQUIRE);
		if (len & detail::BUSY_BIT) {
			// Reserved, not written yet: a socket event of this very moment,
			// after any packet already captured.
			whole = true;
			break;
		}
		if (!(len & detail::DISCARD_BIT) && len >= sizeof(owner_event)) {
			const auto *e = reinterpret_cast<const owner_event *>(h + detail::HDR_SIZE);
			const uint64_t t = __atomic_load_n(&e->time_ns, __ATOMIC_RELAXED);
			if (t > limit) {
				whole = true;
				break;
			}
			each(*e);
		}
		pos += detail::record_size(len);
	}
	// The producer reuses room only behind the consumer; a record read is
	// whole as long as the producer has not come round to it.
	const uint64_t prod_now = __atomic_load_n(r.producer_pos, __ATOMIC_ACQUIRE);
	return whole && prod_now - start <= r.mask + 1;
}

template <class Fn>
uint64_t visit(size_t max, Fn each)
{
	const detail::ring &r = detail::the_ring;
	uint64_t cons = __atomic_load_n(r.consumer_pos, __ATOMIC_ACQUIRE);
	const uint64_t prod = __atomic_load_n(r.producer_pos, __ATOMIC_ACQUIRE);
	for (size_t n = 0; cons < prod && n < max; n++) {
		const uint8_t *h = r.data + (cons & r.mask);
		const uint32_t len = __atomic_load_n(reinterpret_cast<const uint32_t *>(h), __ATOMIC_ACQUIRE);
		if (len & detail::BUSY_BIT)
			break;
		if (!(len & detail::DISCARD_BIT) && len >= sizeof(owner_event))
			each(*reinterpret_cast<const owner_event *>(h + detail::HDR_SIZE));
		cons += detail::record_size(len);
	}
	return cons;
}

}  // namespace kern::events

#endif
