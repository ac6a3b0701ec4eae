// owner_events.bpf.c -- the owners of the host's IPv4 and IPv6 sockets,
// as the kernel gives them their addresses and ports.
//
// Each event goes into one ring buffer that ngd reads, stamped in TAI (the
// capture's packet stamps are CLOCK_REALTIME, a whole number of seconds
// apart); the owner is the socket's own (sk_uid), never the current
// task's, since state changes run in softirq context. Only sockets of one network namespace (set
// before load) are reported. A record the ring has no room for is counted
// in `dropped`, and ngd's periodic reading of the socket diagnostics
// repairs what it missed.
//
//   TCP connect    sockops TCP_CONNECT_CB: address and port are set and
//                  the SYN has not left yet
//   TCP states     tp_btf/inet_sock_set_state: listen, accepted, closed
//   UDP bind       cgroup post_bind4/post_bind6: the port is chosen
//   UDP send       cgroup sendmsg4/sendmsg6 (a send with an address, after
//                  the automatic bind, before the datagram is built), and
//                  tp_btf/sock_send_length (any send, after it: connected
//                  sockets); each socket once per address and port
//   UDP source     cgroup_skb egress: the address a socket on the
//                  any-address sends from, before the datagram is queued
//                  and captured; each socket once per address
//   UDP close      cgroup sock_release
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "owner_event.h"

char LICENSE[] SEC("license") = "GPL";

#define AF_INET 2
#define AF_INET6 10
#define SOCK_DGRAM 2

// TCP states (include/net/tcp_states.h)
#define TCP_ESTABLISHED 1
#define TCP_SYN_SENT 2
#define TCP_SYN_RECV 3
#define TCP_CLOSE 7
#define TCP_LISTEN 10

const volatile __u32 target_netns = 0;
__u64 dropped = 0;
__u64 first_drop_ns = 0;   // TAI; ngd takes it (and sets it to 0)

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, 1 << 22);   // ngd may set another size
} events SEC(".maps");

// What a UDP socket was last reported with: its own address, and the
// last address it sent from while bound to the any-address.
struct udp_seen {
	__u32 laddr;
	__u16 lport;
	__u16 reported;
	__u8 src[16];
	__u16 src_port;
	__u16 src_reported;
};
struct {
	__uint(type, BPF_MAP_TYPE_SK_STORAGE);
	__uint(map_flags, BPF_F_NO_PREALLOC);
	__type(key, int);
	__type(value, struct udp_seen);
} udp_seen SEC(".maps");

extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym;

// What traffic the socket takes, and on which addresses; 0 when none the
// tables keep (a family other than IPv4 and IPv6).
struct sock_addrs {
	__u32 laddr, raddr;
	__u8 laddr6[16];
	__u8 takes;
};

static __always_inline int sock_addrs(struct sock *sk, struct sock_addrs *a)
{
	__u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);

	__builtin_memset(a, 0, sizeof(*a));
	a->laddr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
	a->raddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
	if (family == AF_INET) {
		a->takes = OWNER_TAKES_V4;
		return 1;
	}
	if (family != AF_INET6)
		return 0;
	struct in6_addr l = BPF_CORE_READ(sk, __sk_common.skc_v6_rcv_saddr);
	__builtin_memcpy(a->laddr6, &l, 16);
	struct sock_common *skc = &sk->__sk_common;
	int v6only = BPF_CORE_READ_BITFIELD_PROBED(skc, skc_ipv6only);
	__u32 w0 = l.in6_u.u6_addr32[0], w1 = l.in6_u.u6_addr32[1];
	__u32 w2 = l.in6_u.u6_addr32[2], w3 = l.in6_u.u6_addr32[3];
	if (w0 == 0 && w1 == 0 && w2 == bpf_htonl(0xffff)) {
		a->laddr = w3;   // ::ffff:a.b.c.d: IPv4 only
		a->takes = OWNER_TAKES_V4;
		return 1;
	}
	a->takes = OWNER_TAKES_V6;
	if (w0 == 0 && w1 == 0 && w2 == 0 && w3 == 0 && !v6only) {
		a->laddr = 0;   // "::" takes IPv4 too
		a->takes |= OWNER_TAKES_V4;
	}
	return 1;
}

static __always_inline int in_target_netns(struct sock *sk)
{
	return BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum) == target_netns;
}

static __always_inline void emit(struct sock *sk, __u64 cookie, const struct sock_addrs *a,
    __u8 kind, __u8 source, __u8 proto)
{
	struct owner_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
	if (e == NULL) {
		__sync_fetch_and_add(&dropped, 1);
		__sync_val_compare_and_swap(&first_drop_ns, 0, bpf_ktime_get_tai_ns());
		return;
	}
	e->cookie = cookie;
	e->time_ns = bpf_ktime_get_tai_ns();
	e->netns = target_netns;
	e->uid = BPF_CORE_READ(sk, sk_uid.val);
	e->laddr = a->laddr;
	e->raddr = a->raddr;
	__builtin_memcpy(e->laddr6, a->laddr6, 16);
	e->lport = bpf_htons(BPF_CORE_READ(sk, __sk_common.skc_num));
	e->rport = BPF_CORE_READ(sk, __sk_common.skc_dport);
	e->proto = proto;
	e->kind = kind;
	e->connected = e->rport != 0;
	e->source = source;
	e->takes = a->takes;
	__builtin_memset(e->pad, 0, sizeof(e->pad));
	bpf_ringbuf_submit(e, 0);
}

// ---- TCP ----------------------------------------------------------------

SEC("sockops")
int owner_sockops(struct bpf_sock_ops *ctx)
{
	if (ctx->op != BPF_SOCK_OPS_TCP_CONNECT_CB)
		return 1;
	struct bpf_sock *bs = ctx->sk;
	if (bs == NULL)
		return 1;
	struct tcp_sock *tp = bpf_skc_to_tcp_sock(bs);
	if (tp == NULL)
		return 1;
	struct sock *sk = (struct sock *)tp;
	struct sock_addrs a;
	if (!in_target_netns(sk) || !sock_addrs(sk, &a))
		return 1;
	emit(sk, bpf_get_socket_cookie(ctx), &a, OWNER_OPEN, OWNER_SRC_CONNECT, IPPROTO_TCP);
	return 1;
}

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(owner_tcp_state, struct sock *sk, int oldstate, int newstate)
{
	__u8 kind;

	if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP)
		return 0;
	if (newstate == TCP_LISTEN ||
	    (newstate == TCP_ESTABLISHED && (oldstate == TCP_SYN_RECV || oldstate == TCP_SYN_SENT)) ||
	    newstate == TCP_SYN_SENT)
		kind = OWNER_OPEN;
	else if (newstate == TCP_CLOSE)
		kind = OWNER_CLOSE;
	else
		return 0;
	// A connect without a bound port has none yet at SYN_SENT.
	if (BPF_CORE_READ(sk, __sk_common.skc_num) == 0)
		return 0;
	struct sock_addrs a;
	if (!in_target_netns(sk) || !sock_addrs(sk, &a))
		return 0;
	emit(sk, bpf_get_socket_cookie(sk), &a, kind, OWNER_SRC_STATE, IPPROTO_TCP);
	return 0;
}

// ---- UDP ----------------------------------------------------------------

// Reports a UDP socket once for each address and port it holds.
static __always_inline void udp_report(struct sock *sk, struct udp_seen *seen, __u64 cookie, __u8 source)
{
	struct sock_addrs a;

	if (!in_target_netns(sk) || !sock_addrs(sk, &a))
		return;
	__u16 lport = bpf_htons(BPF_CORE_READ(sk, __sk_common.skc_num));
	if (lport == 0)
		return;
	if (seen != NULL) {
		if (seen->reported && seen->laddr == a.laddr && seen->lport == lport)
			return;
		seen->laddr = a.laddr;
		seen->lport = lport;
		seen->reported = 1;
	}
	emit(sk, cookie, &a, OWNER_OPEN, source, IPPROTO_UDP);
}

static __always_inline int is_udp(struct sock *sk)
{
	return BPF_CORE_READ(sk, sk_protocol) == IPPROTO_UDP && BPF_CORE_READ(sk, sk_type) == SOCK_DGRAM;
}

static __always_inline int udp_bound(struct bpf_sock *ctx)
{
	if (ctx->protocol != IPPROTO_UDP)
		return 1;
	struct sock *sk = bpf_rdonly_cast(ctx, bpf_core_type_id_kernel(struct sock));
	struct udp_seen *seen = bpf_sk_storage_get(&udp_seen, ctx, 0, BPF_SK_STORAGE_GET_F_CREATE);
	udp_report(sk, seen, bpf_get_socket_cookie(ctx), OWNER_SRC_BIND);
	return 1;
}

SEC("cgroup/post_bind4")
int owner_udp_bind4(struct bpf_sock *ctx)
{
	return udp_bound(ctx);
}

SEC("cgroup/post_bind6")
int owner_udp_bind6(struct bpf_sock *ctx)
{
	return udp_bound(ctx);
}

static __always_inline int udp_sendmsg(struct bpf_sock_addr *ctx)
{
	struct bpf_sock *bs = ctx->sk;
	if (bs == NULL || bs->protocol != IPPROTO_UDP)
		return 1;
	struct sock *sk = bpf_rdonly_cast(bs, bpf_core_type_id_kernel(struct sock));
	struct udp_seen *seen = bpf_sk_storage_get(&udp_seen, bs, 0, BPF_SK_STORAGE_GET_F_CREATE);
	udp_report(sk, seen, bpf_get_socket_cookie(ctx), OWNER_SRC_SENDMSG);
	return 1;
}

SEC("cgroup/sendmsg4")
int owner_udp_sendmsg4(struct bpf_sock_addr *ctx)
{
	return udp_sendmsg(ctx);
}

SEC("cgroup/sendmsg6")
int owner_udp_sendmsg6(struct bpf_sock_addr *ctx)
{
	return udp_sendmsg(ctx);
}

SEC("tp_btf/sock_send_length")
int BPF_PROG(owner_udp_sent, struct sock *sk, int ret, int flags)
{
	if (ret < 0 || !is_udp(sk))
		return 0;
	struct udp_seen *seen = bpf_sk_storage_get(&udp_seen, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
	udp_report(sk, seen, bpf_get_socket_cookie(sk), OWNER_SRC_SENT);
	return 0;
}

// A socket on the any-address sends from an address the route picks: each
// new one is reported before the datagram leaves, as a binding of that
// address, so that the socket's flows are its owner's like a bound one's.
static __always_inline void udp_source(struct sock *sk, struct bpf_sock *bs, struct __sk_buff *skb,
    const __u8 *src, int v6)
{
	if (!is_udp(sk) || !in_target_netns(sk))
		return;
	struct sock_addrs a;
	if (!sock_addrs(sk, &a))
		return;
	__u16 lport = bpf_htons(BPF_CORE_READ(sk, __sk_common.skc_num));
	if (lport == 0)
		return;
	struct udp_seen *seen = bpf_sk_storage_get(&udp_seen, bs, 0, BPF_SK_STORAGE_GET_F_CREATE);
	if (seen != NULL) {
		__u64 a0, a1, b0, b1;
		__builtin_memcpy(&a0, seen->src, 8);
		__builtin_memcpy(&a1, seen->src + 8, 8);
		__builtin_memcpy(&b0, src, 8);
		__builtin_memcpy(&b1, src + 8, 8);
		if (seen->src_reported && seen->src_port == lport && a0 == b0 && a1 == b1)
			return;
		__builtin_memcpy(seen->src, src, 16);
		seen->src_port = lport;
		seen->src_reported = 1;
	}
	if (v6) {
		__builtin_memcpy(a.laddr6, src, 16);
		a.takes = OWNER_TAKES_V6;
	} else {
		__builtin_memcpy(&a.laddr, src, 4);
		a.takes = OWNER_TAKES_V4;
	}
	emit(sk, bpf_get_socket_cookie(skb), &a, OWNER_OPEN, OWNER_SRC_SOURCE, IPPROTO_UDP);
}

// Every packet leaving a socket, before the queue and the capture: only a
// UDP socket's on the any-address is looked at further.
SEC("cgroup_skb/egress")
int owner_udp_source(struct __sk_buff *skb)
{
	struct bpf_sock *bs = skb->sk;
	if (bs == NULL)
		return 1;
	bs = bpf_sk_fullsock(bs);
	if (bs == NULL || bs->protocol != IPPROTO_UDP)
		return 1;
	__u8 src[16] = {};
	if (bs->family == AF_INET) {
		if (bs->src_ip4 != 0 || skb->protocol != bpf_htons(0x0800))
			return 1;
		if (bpf_skb_load_bytes(skb, 12, src, 4) != 0)
			return 1;
		struct sock *sk = bpf_rdonly_cast(bs, bpf_core_type_id_kernel(struct sock));
		udp_source(sk, bs, skb, src, 0);
		return 1;
	}
	if (bs->family != AF_INET6)
		return 1;
	if ((bs->src_ip6[0] | bs->src_ip6[1] | bs->src_ip6[2] | bs->src_ip6[3]) != 0)
		return 1;
	struct sock *sk = bpf_rdonly_cast(bs, bpf_core_type_id_kernel(struct sock));
	if (skb->protocol == bpf_htons(0x0800)) {
		// A dual-stack socket sending to a mapped address sends IPv4.
		if (bpf_skb_load_bytes(skb, 12, src, 4) != 0)
			return 1;
		udp_source(sk, bs, skb, src, 0);
	} else if (skb->protocol == bpf_htons(0x86DD)) {
		if (bpf_skb_load_bytes(skb, 8, src, 16) != 0)
			return 1;
		udp_source(sk, bs, skb, src, 1);
	}
	return 1;
}

SEC("cgroup/sock_release")
int owner_udp_release(struct bpf_sock *ctx)
{
	if (ctx->protocol != IPPROTO_UDP)
		return 1;
	struct sock *sk = bpf_rdonly_cast(ctx, bpf_core_type_id_kernel(struct sock));
	struct sock_addrs a;
	if (!in_target_netns(sk) || !sock_addrs(sk, &a))
		return 1;
	if (BPF_CORE_READ(sk, __sk_common.skc_num) == 0)
		return 1;
	emit(sk, bpf_get_socket_cookie(ctx), &a, OWNER_CLOSE, OWNER_SRC_RELEASE, IPPROTO_UDP);
	return 1;
}
