// source_capture.h -- AF_PACKET capture sockets with TPACKET_V3 rings, kept
// apart from the kernel's headers (whose BSD names clash with Linux's).
#ifndef TALLIX_NGD_SOURCE_CAPTURE_H
#define TALLIX_NGD_SOURCE_CAPTURE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

enum { CAPTURE_IN = 0, CAPTURE_OUT = 1 };

// One captured frame, valid until the callback returns. The byte before
// `net` may be written (it lies in the ring) if restored before returning.
struct capture_frame {
	uint8_t *mac;       // the link-layer frame
	uint32_t caplen;    // its bytes in the ring
	uint32_t len;       // its length on the wire
	uint8_t *net;       // the network header, or nullptr
	uint32_t netlen;    // bytes from net to the end of the frame
	bool ipv4;          // the network header is IPv4
	bool ipv6;          // ... or IPv6
	bool vlan;          // the kernel took a VLAN tag off the frame:
	uint16_t vlan_tpid; //   its protocol identifier and
	uint16_t vlan_tci;  //   control information, host order
	int dir;            // CAPTURE_IN or CAPTURE_OUT
	int64_t time_ns;    // the kernel's stamp: CLOCK_REALTIME ns
};

// What the capture loop calls: begin before a block of frames, frame for
// each, end after the block.
struct capture_sink {
	void *arg;
	void (*begin)(void *arg);
	void (*frame)(void *arg, capture_frame *f);
	void (*end)(void *arg);
};

struct capture_socket;

// Index and ARPHRD link type of an interface; 0 or an errno (ENXIO).
int capture_iface_info(const char *ifname, int *ifindex, int *arphrd);
// True for the link types whose frames are Ethernet frames.
bool capture_link_is_ether(int arphrd);

// Opens a capture socket on the interface. fanout_id: -1 for none, -2 to
// make a new fanout group (hash mode) and store its id, or the id of the
// group to join. 0 or an errno.
int capture_open(int ifindex, int *fanout_id, capture_socket **out);
// Reads the ring until `stop` is set (and capture_wake called), handing
// every frame to the sink.
void capture_loop(capture_socket *s, const std::atomic<bool> *stop, const capture_sink *sink);
// Wakes the loop so that it sees `stop`.
void capture_wake(capture_socket *s);
// Adds the kernel's counts since the last call (frames, drops, ring
// freezes) to the three counters.
void capture_kernel_stats(capture_socket *s, uint64_t *packets, uint64_t *drops, uint64_t *freeze);
void capture_close(capture_socket *s);

#endif
