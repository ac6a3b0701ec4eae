// owner_event.h -- what the socket-owner program writes into its ring
// buffer, one record per socket that gains or loses an address and port.
// Shared by the BPF program (after vmlinux.h) and the host (after
// <linux/types.h>). Addresses and ports in network byte order.
#ifndef TALLIX_PLATFORM_KERN_BPF_OWNER_EVENT_H
#define TALLIX_PLATFORM_KERN_BPF_OWNER_EVENT_H

enum owner_event_kind {
	OWNER_OPEN = 1,    // the socket holds the address and lport from now on
	OWNER_CLOSE = 2,   // the socket gave up lport (every address of it)
};

// Which traffic the socket takes on its address.
enum owner_event_takes {
	OWNER_TAKES_V4 = 1,   // IPv4 to `laddr` (0: any): AF_INET, mapped or dual-stack
	OWNER_TAKES_V6 = 2,   // IPv6 to `laddr6` (all zero: any)
};

struct owner_event {
	__u64 cookie;      // the socket's cookie, as socket diagnostics list it
	__u64 time_ns;     // CLOCK_TAI when written
	__u32 netns;       // inode number of the socket's network namespace
	__u32 uid;         // sk_uid
	__u32 laddr;
	__u32 raddr;
	__u8 laddr6[16];
	__u16 lport;
	__u16 rport;
	__u8 proto;        // 6 or 17
	__u8 kind;
	__u8 connected;    // has a peer
	__u8 source;       // which attach point wrote it (OWNER_SRC_*)
	__u8 takes;        // OWNER_TAKES_*
	__u8 pad[7];
};

enum owner_event_source {
	OWNER_SRC_CONNECT = 1,   // sockops, just before the SYN
	OWNER_SRC_STATE = 2,     // TCP state change
	OWNER_SRC_BIND = 3,      // UDP bind
	OWNER_SRC_SENDMSG = 4,   // UDP send with an address, before the datagram
	OWNER_SRC_SENT = 5,      // UDP send, after it (where the one before cannot attach)
	OWNER_SRC_RELEASE = 6,   // UDP socket closed
	OWNER_SRC_SOURCE = 7,    // UDP send from the any-address: the address it leaves from
};

#endif
