// source_capture.cc -- AF_PACKET capture: one socket, one TPACKET_V3 ring.
#include "source_capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

namespace {

// A block is retired after 10 ms so that slow traffic is not held back,
// so at low rates the ring holds one 10 ms period per block: 64 blocks
// ride out 640 ms without the capture thread (a loaded host), where 8
// blocks of the same 8 MiB held 80 ms. A 128 KiB block still takes a
// 64 KiB GSO frame.
constexpr unsigned RING_BLOCK_SIZE = 1u << 17;
constexpr unsigned RING_BLOCK_NR = 64;
constexpr unsigned RING_FRAME_SIZE = 2048;
constexpr unsigned RING_RETIRE_MS = 10;

}  // namespace

// Each member starts in a state that means "not acquired", so capture_close can undo a
// capture_open that failed halfway.
struct capture_socket {
	int fd = -1;
	int wake = -1;  // eventfd: look at the stop flag
	uint8_t *ring = nullptr;
	size_t ring_size = 0;
};

// *ifindex and *arphrd are written only on success, so a caller's values survive an error.
int capture_iface_info(const char *ifname, int *ifindex, int *arphrd)
{
	unsigned idx = if_nametoindex(ifname);
	if (idx == 0)
		return ENXIO;
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return errno;
	ifreq ifr = {};
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
	// errno is saved here because close may overwrite it.
	int error = ioctl(s, SIOCGIFHWADDR, &ifr) == 0 ? 0 : errno;
	close(s);
	if (error != 0)
		return error;
	*ifindex = static_cast<int>(idx);
	*arphrd = ifr.ifr_hwaddr.sa_family;
	return 0;
}

bool capture_link_is_ether(int arphrd)
{
	return arphrd == ARPHRD_ETHER || arphrd == ARPHRD_LOOPBACK;
}

// Either *out receives a fully set up socket, which the caller ends with capture_close, or what
// was taken so far is released and *out stays untouched.
int capture_open(int ifindex, int *fanout_id, capture_socket **out)
{
	auto *s = new (std::nothrow) capture_socket;
	if (s == nullptr)
		return ENOMEM;
	int error = 0;
	// Protocol 0: nothing is queued before the socket is bound below.
	s->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
	if (s->fd < 0) {
		error = errno;
		capture_close(s);
		return error;
	}
	int version = TPACKET_V3;
	tpacket_req3 req = {};
	req.tp_block_size = RING_BLOCK_SIZE;
	req.tp_block_nr = RING_BLOCK_NR;
	req.tp_frame_size = RING_FRAME_SIZE;
	// The kernel insists that this equals frames per block times blocks: 131072 / 2048 * 64 =
	// 4096. TPACKET_V3 packs packets at their own length, so 2048 does not limit one packet.
	req.tp_frame_nr = RING_BLOCK_SIZE / RING_FRAME_SIZE * RING_BLOCK_NR;
	req.tp_retire_blk_tov = RING_RETIRE_MS;
	sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(ETH_P_ALL);
	sll.sll_ifindex = ifindex;
	// Declared ahead of the first goto, as C++ forbids jumping forward past an initialisation in
	// the same scope.
	void *ring = MAP_FAILED;
	// The version goes first, since it decides how the kernel reads the ring request and cannot
	// change once a ring exists.
	if (setsockopt(s->fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
	    setsockopt(s->fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
		goto fail;
	s->ring_size = size_t{RING_BLOCK_SIZE} * RING_BLOCK_NR;
	ring = mmap(nullptr, s->ring_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
	    s->fd, 0);
	if (ring == MAP_FAILED)
		goto fail;
	s->ring = static_cast<uint8_t *>(ring);
	if (bind(s->fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0)
		goto fail;
	if (*fanout_id != -1) {
		// A group id of the kernel's choosing, so that we never join a
		// group of another program by chance.
		int arg = *fanout_id == -2
		    ? (PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_UNIQUEID) << 16
		    : (PACKET_FANOUT_HASH << 16) | *fanout_id;
		if (setsockopt(s->fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) != 0)
			goto fail;
		if (*fanout_id == -2) {
			// The group id is in the low 16 bits, below the mode and flags. Storing it over -2
			// makes the next call with the same variable join this group.
			int got = 0;
			socklen_t len = sizeof(got);
			if (getsockopt(s->fd, SOL_PACKET, PACKET_FANOUT, &got, &len) != 0)
				goto fail;
			*fanout_id = got & 0xffff;
		}
	}
	s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (s->wake < 0)
		goto fail;
	*out = s;
	return 0;
fail:
	error = errno;
	capture_close(s);
	return error;
}

void capture_loop(capture_socket *s, const std::atomic<bool> *stop, const capture_sink *sink)
{
	unsigned block = 0;
	// The eventfd is never read, so it stays readable: a wake sent just before poll still ends the
	// wait. Hence stop must be set before capture_wake.
	pollfd pfd[2] = {{s->fd, POLLIN | POLLERR, 0}, {s->wake, POLLIN, 0}};
	while (!stop->load(std::memory_order_relaxed)) {
		auto *bd = reinterpret_cast<tpacket_block_desc *>(
		    s->ring + size_t{block} * RING_BLOCK_SIZE);
		// Acquire order keeps the reads of the block's contents after the status that hands it to
		// us.
		uint32_t status = __atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
		if ((status & TP_STATUS_USER) == 0) {
			int n = poll(pfd, 2, 1000);
			if (n < 0 && errno != EINTR)
				break;
			if (pfd[0].revents & POLLERR) {
				// A pending socket error (the interface went down);
				// reading it clears it.
				int err = 0;
				socklen_t len = sizeof(err);
				getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
			}
			continue;
		}
		sink->begin(sink->arg);
		uint32_t npkts = bd->hdr.bh1.num_pkts;
		auto *h = reinterpret_cast<tpacket3_hdr *>(
		    reinterpret_cast<uint8_t *>(bd) + bd->hdr.bh1.offset_to_first_pkt);
		for (uint32_t i = 0; i < npkts; i++) {
			auto *sll = reinterpret_cast<sockaddr_ll *>(
			    reinterpret_cast<uint8_t *>(h) + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
			capture_frame f;
			f.mac = reinterpret_cast<uint8_t *>(h) + h->tp_mac;
			f.caplen = h->tp_snaplen;
			f.len = h->tp_len;
			f.time_ns = int64_t(h->tp_sec) * 1000000000 + h->tp_nsec;
			f.net = nullptr;
			f.netlen = 0;
			// Offsets count from the packet's own header. With tp_mac 82, tp_net 96 and 60 bytes
			// captured, net starts 14 bytes into the frame and netlen is 46. If the capture ends
			// at or before the network header, net stays null.
			if (h->tp_net >= h->tp_mac && uint32_t(h->tp_net - h->tp_mac) < f.caplen) {
				f.net = reinterpret_cast<uint8_t *>(h) + h->tp_net;
				f.netlen = f.caplen - (h->tp_net - h->tp_mac);
			}
			f.ipv4 = sll->sll_protocol == htons(ETH_P_IP);
			f.ipv6 = sll->sll_protocol == htons(ETH_P_IPV6);
			f.vlan = (h->tp_status & TP_STATUS_VLAN_VALID) != 0;
			f.vlan_tci = static_cast<uint16_t>(h->hv1.tp_vlan_tci);
			f.vlan_tpid = (h->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0
			    ? static_cast<uint16_t>(h->hv1.tp_vlan_tpid)
			    : static_cast<uint16_t>(ETH_P_8021Q);
			bool keep = true;
			switch (sll->sll_pkttype) {
			case PACKET_OUTGOING:
				f.dir = CAPTURE_OUT;
				break;
			case PACKET_HOST:
			case PACKET_BROADCAST:
			case PACKET_MULTICAST:
			case PACKET_OTHERHOST:
				f.dir = CAPTURE_IN;
				break;
			default:
				keep = false;  // looped back to us: never crossed the link
			}
			if (keep)
				sink->frame(sink->arg, &f);
			// After the last packet h is not read again, because num_pkts ends the loop.
			h = reinterpret_cast<tpacket3_hdr *>(
			    reinterpret_cast<uint8_t *>(h) + h->tp_next_offset);
		}
		sink->end(sink->arg);
		// Release order completes our accesses before the kernel may refill the block.
		__atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
		block = (block + 1) % RING_BLOCK_NR;
	}
}

void capture_wake(capture_socket *s)
{
	uint64_t one = 1;
	// The write cannot block; it fails when the counter is full, which already leaves the eventfd
	// readable.
	ssize_t n = write(s->wake, &one, sizeof(one));
	(void)n;
}

// The kernel zeroes its counts at each read, hence the additions. A null socket or a failed call
// leaves the totals as they were.
void capture_kernel_stats(capture_socket *s, uint64_t *packets, uint64_t *drops, uint64_t *freeze)
{
	tpacket_stats_v3 st = {};
	socklen_t len = sizeof(st);
	if (s == nullptr || getsockopt(s->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0)
		return;
	*packets += st.tp_packets;
	*drops += st.tp_drops;
	*freeze += st.tp_freeze_q_cnt;
}

// Accepts null and half-opened sockets. The thread in capture_loop must have ended first, since
// this unmaps the ring it reads.
void capture_close(capture_socket *s)
{
	if (s == nullptr)
		return;
	if (s->ring != nullptr)
		munmap(s->ring, s->ring_size);
	if (s->fd >= 0)
		close(s->fd);
	if (s->wake >= 0)
		close(s->wake);
	delete s;
}
