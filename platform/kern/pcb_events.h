// pcb_events.h -- the kernel's socket events, as the owner provider reads
// them.
//
// A BPF program (bpf/owner_events.bpf.c) reports every IPv4 socket of one
// network namespace as it gains an address and port (TCP connect just
// before the SYN, listen, accept; UDP bind and first send) and as it
// gives them up, with the socket's owner, into a ring buffer. One thread,
// the provider's, consumes the ring; any thread may look at the records
// not yet consumed, without a lock and without writing anything, which is
// what the packet path does when the socket tables miss.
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

// ---- the consumer (one thread) -----------------------------------------------

// Calls each(e) for every complete record after the consumed ones, up to
// max records, and returns the position after the last one. Nothing is
// consumed until commit(position).
template <class Fn>
uint64_t visit(size_t max, Fn each);
void commit(uint64_t position);

// ---- readers (any thread, inside the network epoch) --------------------------

// The newest records not yet consumed for sockets of proto on
// laddr:lport and, with `any`, on the any-address and lport, read in one
// pass. Each result: 1 found (and the record), 0 none, -1 the consumer
// went past the record while it was read (it is in the tables by then).
// A thread that asks again for the same pair reads only what came since.
struct pending_answer {
	int exact = 0, any = 0;
	owner_event exact_event, any_event;
};
void pending(uint8_t proto, uint32_t laddr, uint16_t lport, bool any, pending_answer *out);
// Cheap: false when there is no ring to look at.
bool readers_may_look();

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
}  // namespace detail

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
