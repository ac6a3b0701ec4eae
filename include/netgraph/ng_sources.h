// ng_sources.h -- control messages of ngd's traffic-source node types.
//
// Two node types feed traffic into a graph:
//   "iface"  one node per Linux interface, named after it ("eth0:"), made on
//            first use. Hooks in_ether, out_ether, in_ip, out_ip, in_gif and
//            out_gif give copies of the frames the interface receives (in_)
//            or sends (out_): the link-layer frame (data-link type 1), the
//            bare IPv4 packet (12), or one byte 2 then the IPv4 packet (1000).
//   "pcap"   replays a pcap or pcapng file into its one hook, "out", when
//            told to start.
// Both ngd and its clients include this header. Integers are in host byte
// order.
#ifndef TALLIX_NETGRAPH_NG_SOURCES_H
#define TALLIX_NETGRAPH_NG_SOURCES_H

#include <cstddef>
#include <cstdint>

// ---- interface capture -----------------------------------------------------

constexpr uint32_t NGM_IFACE_COOKIE = 1591310001;
constexpr char NGM_IFACE_TYPE_NAME[] = "iface";

enum : uint32_t {
	// Reply: ng_iface_stats.
	NGM_IFACE_GET_STATS = 1,
	// Argument: uint32_t, the number of capture threads (1..64). Only while
	// no hook is connected (capture not running): EBUSY otherwise.
	NGM_IFACE_SET_THREADS = 2,
	// Argument: uint32_t, milliseconds (1..NG_IFACE_HOLD_MAX_MS). Holds
	// capture: the threads finish the block of frames in hand and read no
	// more, so the kernel's ring keeps what comes meanwhile; the handler
	// returns once every packet read before it has been handed to its hook
	// (ETIMEDOUT when a thread does not pause within 2 s). Capture goes on
	// at NGM_IFACE_RELEASE or once the time has passed. A hold given while
	// one that ends later lasts leaves it and answers EALREADY (once the
	// threads have paused): its sender leaves the release to the first; one
	// given while a hold that ends sooner lasts takes its place. The
	// accounting role may hold for
	// NG_IFACE_HOLD_ACCT_MAX_MS at most (a checkpoint's moment).
	NGM_IFACE_HOLD = 3,
	// Ends a hold (no error when none lasts).
	NGM_IFACE_RELEASE = 4,
};

constexpr uint32_t NG_IFACE_HOLD_MAX_MS = 3600 * 1000;
constexpr uint32_t NG_IFACE_HOLD_ACCT_MAX_MS = 10 * 1000;

constexpr int NG_IFACE_MAX_THREADS = 64;

struct ng_iface_stats {
	uint64_t frames_in;       // frames the interface received, captured
	uint64_t frames_out;      // frames the interface sent, captured
	uint64_t bytes_in;        // their bytes as captured
	uint64_t bytes_out;
	uint64_t delivered;       // packets handed to a connected hook
	uint64_t refused;         // ... that the peer answered with an error
	uint64_t nomem;           // packets lost for want of an mbuf
	uint64_t truncated;       // frames longer than the ring could hold
	uint64_t kernel_packets;  // the kernel's count of frames for the sockets
	uint64_t kernel_drops;    // frames the kernel dropped: ring full
	uint64_t kernel_freeze;   // times the ring was frozen
	uint32_t threads;         // capture threads (configured)
	uint32_t running;         // capture threads running now
	uint32_t ifindex;         // 0 until bound to the interface, and while gone
	uint32_t flags;           // NG_IFACE_*
	uint32_t hooks;           // bit i: hook i (order below) is connected
	uint32_t reserved;
	// Per hook, in the order in_ether, in_ip, in_gif, out_ether, out_ip,
	// out_gif: packets handed to it, and those its peer refused.
	uint64_t hook_delivered[6];
	uint64_t hook_refused[6];
};

// The interface is gone (deleted, renamed or moved away): no thread
// captures; the node keeps its hooks and captures again once an
// interface of its name appears.
constexpr uint32_t NG_IFACE_GONE = 1;
// Capture is held (NGM_IFACE_HOLD).
constexpr uint32_t NG_IFACE_HELD = 2;
static_assert(sizeof(ng_iface_stats) == 208);
static_assert(offsetof(ng_iface_stats, frames_in) == 0);
static_assert(offsetof(ng_iface_stats, frames_out) == 8);
static_assert(offsetof(ng_iface_stats, bytes_in) == 16);
static_assert(offsetof(ng_iface_stats, bytes_out) == 24);
static_assert(offsetof(ng_iface_stats, delivered) == 32);
static_assert(offsetof(ng_iface_stats, refused) == 40);
static_assert(offsetof(ng_iface_stats, nomem) == 48);
static_assert(offsetof(ng_iface_stats, truncated) == 56);
static_assert(offsetof(ng_iface_stats, kernel_packets) == 64);
static_assert(offsetof(ng_iface_stats, kernel_drops) == 72);
static_assert(offsetof(ng_iface_stats, kernel_freeze) == 80);
static_assert(offsetof(ng_iface_stats, threads) == 88);
static_assert(offsetof(ng_iface_stats, running) == 92);
static_assert(offsetof(ng_iface_stats, ifindex) == 96);
static_assert(offsetof(ng_iface_stats, flags) == 100);
static_assert(offsetof(ng_iface_stats, hooks) == 104);
static_assert(offsetof(ng_iface_stats, reserved) == 108);
static_assert(offsetof(ng_iface_stats, hook_delivered) == 112);
static_assert(offsetof(ng_iface_stats, hook_refused) == 160);

// ---- pcap replay -----------------------------------------------------------

constexpr uint32_t NGM_PCAP_COOKIE = 1591310002;
constexpr char NGM_PCAP_TYPE_NAME[] = "pcap";
constexpr char NG_PCAP_HOOK_OUT[] = "out";
constexpr int NG_PCAP_PATHSIZ = 1024;   // file path, with its zero byte
constexpr int NG_PCAP_MSGSIZ = 160;     // last error text, with its zero byte

enum : uint32_t {
	// Argument: an absolute path, zero-terminated. Opens the file once, with
	// the sender's rights, and keeps it for every replay: ENOENT/EACCES,
	// EINVAL (not a capture, or a relative path),
	// EPROTONOSUPPORT (a link type other than Ethernet, raw IP or Linux
	// cooked, whose frames go out as Ethernet frames). EBUSY
	// while a replay runs.
	NGM_PCAP_SET_FILE = 1,
	// Argument: uint32_t, NG_PCAP_PACE_FAST or NG_PCAP_PACE_RECORDED.
	NGM_PCAP_SET_PACE = 2,
	// Starts the replay. EINVAL with no file set, ENOTCONN with no hook,
	// EBUSY while one runs. A finished replay may be started again.
	NGM_PCAP_START = 3,
	// Stops a running replay (no error when none runs).
	NGM_PCAP_STOP = 4,
	// Reply: ng_pcap_status.
	NGM_PCAP_GET_STATUS = 5,
	// Argument: uint32_t, 1 to NG_PCAP_MAX_THREADS: how many threads send
	// the file's frames at once (a paced replay, or a file that cannot be
	// mapped, runs on one). EBUSY while a replay runs.
	NGM_PCAP_SET_THREADS = 6,
	// Argument: uint32_t, NG_PCAP_CLOCK_HOST or NG_PCAP_CLOCK_CAPTURE: on
	// the replay's threads the kernel's clock (time_second) is the host's,
	// or the stamp of each frame as it is sent, so that what the frames
	// make (a flow's first-seen time) carries the capture's own time.
	// EBUSY while a replay runs.
	NGM_PCAP_SET_CLOCK = 7,
};

enum : uint32_t { NG_PCAP_CLOCK_HOST = 0, NG_PCAP_CLOCK_CAPTURE = 1 };

constexpr int NG_PCAP_MAX_THREADS = 64;

enum : uint32_t { NG_PCAP_PACE_FAST = 0, NG_PCAP_PACE_RECORDED = 1 };

enum : uint32_t {
	NG_PCAP_IDLE = 0,     // never started
	NG_PCAP_RUNNING = 1,
	NG_PCAP_DONE = 2,     // reached the end of the file
	NG_PCAP_STOPPED = 3,  // stopped early: asked to, hook gone, read error
};

struct ng_pcap_status {
	uint32_t state;            // NG_PCAP_*
	uint32_t pace;             // NG_PCAP_PACE_*
	uint32_t linktype;         // DLT of the file: 1 Ethernet, 12 raw IP, 113 and
	                           // 276 Linux cooked (sent as Ethernet); 0 none
	int32_t error;             // errno of the last failure, 0 for none
	uint64_t frames_sent;      // frames handed to the hook in this replay
	uint64_t frames_refused;   // ... that the peer answered with an error
	uint64_t bytes_sent;
	uint64_t frames_skipped;   // frames not sent for want of an mbuf
	uint64_t elapsed_usec;     // time the replay has taken so far
	char file[NG_PCAP_PATHSIZ];
	char message[NG_PCAP_MSGSIZ];  // last error, as text; "" for none
	uint32_t threads;          // threads of this replay (the setting before one)
	uint32_t clock;            // NG_PCAP_CLOCK_*
	uint64_t thread_frames[NG_PCAP_MAX_THREADS];  // frames each has sent
};
static_assert(sizeof(ng_pcap_status) == 1760);
static_assert(offsetof(ng_pcap_status, state) == 0);
static_assert(offsetof(ng_pcap_status, pace) == 4);
static_assert(offsetof(ng_pcap_status, linktype) == 8);
static_assert(offsetof(ng_pcap_status, error) == 12);
static_assert(offsetof(ng_pcap_status, frames_sent) == 16);
static_assert(offsetof(ng_pcap_status, frames_refused) == 24);
static_assert(offsetof(ng_pcap_status, bytes_sent) == 32);
static_assert(offsetof(ng_pcap_status, frames_skipped) == 40);
static_assert(offsetof(ng_pcap_status, elapsed_usec) == 48);
static_assert(offsetof(ng_pcap_status, file) == 56);
static_assert(offsetof(ng_pcap_status, message) == 1080);
static_assert(offsetof(ng_pcap_status, threads) == 1240);
static_assert(offsetof(ng_pcap_status, clock) == 1244);
static_assert(offsetof(ng_pcap_status, thread_frames) == 1248);

#endif
