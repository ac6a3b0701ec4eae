// pcb_sockdiag.h -- the host's local sockets, as the Linux kernel lists them.
//
// The provider keeps vnet_entry_tcbinfo and vnet_entry_udbinfo filled with
// the IPv4 and IPv6 sockets of the network namespace it was started in:
// from the kernel's socket events where it can, and from dumps through
// NETLINK_SOCK_DIAG (local address, local port, owner uid), together with
// the namespace's local addresses (NETLINK_ROUTE). A background thread
// refreshes them every interval; a lookup that misses on a local address
// asks for an early refresh, at a bounded rate, and never waits for it.
// Every binding keeps when it began and ended (pcb_table.h).
//
// The start/stop entry points are declared in kern.h; this header holds
// what the lookup and the tests share with the provider.
#ifndef TALLIX_PLATFORM_KERN_PCB_SOCKDIAG_H
#define TALLIX_PLATFORM_KERN_PCB_SOCKDIAG_H

#include <atomic>
#include <cstdint>
#include <vector>

namespace kern::sockdiag {

// One local socket, address and port in network byte order. `connected`
// sockets have a peer; a listening or merely bound one has none.
enum : uint8_t { TAKES_V4 = 1, TAKES_V6 = 2 };
struct sock_entry {
	uint32_t laddr;        // with TAKES_V4: the IPv4 address it takes (0: any)
	uint16_t lport;
	bool connected;
	uint32_t uid;
	uint64_t cookie = 0;   // the kernel's, as its socket events carry it
	bool orphan = false;   // closed by its process, still closing: owner unknown
	uint8_t takes = TAKES_V4;
	uint8_t laddr6[16] = {};   // an IPv6 socket's own address
	uint32_t raddr = 0;        // a connected socket's IPv4 peer
	uint16_t rport = 0;
};
struct addr6 {
	uint8_t b[16];
};

// Netlink sockets to the kernel's socket diagnostics and routing. They
// answer for the network namespace of the thread that opens them.
// Return a descriptor, or -errno.
int diag_open();
int route_open();

// Appends the IPv4 and IPv6 sockets of one protocol (IPPROTO_TCP or
// IPPROTO_UDP), each with the traffic it takes: an AF_INET6 socket on a
// mapped address takes IPv4 alone, one dual-stack on "::" both. TCP
// sockets in TIME_WAIT and pending connections have no owner and are left
// out. 0 or an errno.
int dump_sockets(int fd, int proto, std::vector<sock_entry> *out);

// Appends the IPv4 (IPv6) addresses configured on the namespace's
// interfaces.
int dump_local_addrs(int fd, std::vector<uint32_t> *out);
int dump_local_addrs6(int fd, std::vector<addr6> *out);

// Orders IPv4 entries by (laddr, lport) and keeps one per pair: a socket
// without a peer (a listener, an unconnected UDP socket) before the
// connected ones that share its address, else the first dumped.
void dedupe(std::vector<sock_entry> *entries);

// ---- what the lookup calls -------------------------------------------------

// True when the provider publishes the tables and knows the namespace's
// local addresses; a miss on any other address is expected (the far end
// of a flow, or forwarded traffic) and asks for nothing.
bool addr_is_local(uint32_t laddr);
bool addr6_is_local(const uint8_t laddr[16]);

// A lookup found nothing for a local address: ask the provider for an
// early refresh. Cheap and wait-free; wakes the provider at most once per
// refresh.
void note_miss();

}  // namespace kern::sockdiag

#endif
