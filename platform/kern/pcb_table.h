// pcb_table.h -- the tables of local sockets as the owner provider keeps
// them: every binding of an address and port with the time it began and
// the time it ended, so that a packet is matched to the socket that held
// its address and port when the packet crossed the capture.
//
// Times are CLOCK_REALTIME nanoseconds, the clock of the capture's packet
// stamps. A table has one writer at a time (writer_lock); lookups read it
// inside the network epoch without a lock.
#ifndef TALLIX_PLATFORM_KERN_PCB_TABLE_H
#define TALLIX_PLATFORM_KERN_PCB_TABLE_H

#include <cstddef>
#include <cstdint>
#include <mutex>

struct inpcbinfo;

namespace kern::pcbtab {

constexpr int64_t NEVER = INT64_MAX;    // not closed (yet)
constexpr int64_t ALWAYS = INT64_MIN;   // held since before anything was known

// Which lookups find a binding: in_pcblookup_local (IPv4, an IPv6
// socket's mapped or dual-stack any-address too) or in6_pcblookup_local.
enum view : uint8_t { V4 = 4, V6 = 6 };

struct rec;

std::mutex &writer_lock();

// Adds a binding of view v: a4 (network order) for V4, a6 for V6.
// nullptr when memory is short. Hold writer_lock.
// `peer` is a connected IPv4 socket's remote address and port,
// peer_of(raddr, rport); 0 for one without a peer.
rec *open(inpcbinfo *t, view v, uint32_t a4, const uint8_t *a6, uint16_t lport, uint32_t uid,
    int64_t opened_ns, uint64_t cookie, uint64_t peer = 0);
// A binding's socket connected (or not) since.
void set_peer(rec *r, uint64_t peer);
// A binding the socket lists found first began earlier, as its event says.
void set_opened(rec *r, int64_t opened_ns);
inline uint64_t peer_of(uint32_t raddr, uint16_t rport)
{
	return rport == 0 ? 0 : (uint64_t(raddr) << 16 | rport | uint64_t(1) << 48);
}
// Ends a binding at closed_ns (a time before now is fine). Hold writer_lock.
void close(inpcbinfo *t, rec *r, int64_t closed_ns);
// Ends a binding at a time not known: it lingers for lookups that carry
// no packet time only.
void close_untimed(inpcbinfo *t, rec *r);
// Forgets closed bindings that ended before `before_ns`, and the oldest
// ones beyond `max_closed`; frees them once no lookup can see them. Call
// outside the network epoch, holding writer_lock.
void prune(inpcbinfo *t, int64_t before_ns, size_t max_closed);
// Forgets every binding of the table. Hold writer_lock.
void clear(inpcbinfo *t);

struct counts {
	size_t open, closed, bytes;
};
counts count(inpcbinfo *t);

// Events lost from `start_ns` on: lookups for packets of that time get no
// owner (an ambiguous answer) until loss_end says from when the tables
// are whole again. A few of the latest periods are kept.
void loss_begin(int64_t start_ns);
void loss_end(int64_t end_ns);
void loss_clear();

// The packet time of the lookup on this thread: set by the framework for
// the packet being delivered (0: none, the tables as they stand now).
int64_t packet_time();

// TAI minus REALTIME, whole seconds in nanoseconds: the kernel's socket
// events are stamped in TAI. Re-read by the provider now and then.
extern int64_t tai_offset_ns;
void tai_offset_refresh();

int64_t now_ns();

}  // namespace kern::pcbtab

#endif
