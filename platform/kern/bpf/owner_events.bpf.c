// owner_events.bpf.c -- the owners of the host's IPv4 sockets, as the
// kernel gives them their addresses and ports.
//
// Each event goes into one ring buffer that ngd reads; the owner is the
// socket's own (sk_uid), never the current task's, since state changes
// run in softirq context. Only sockets of one network namespace (set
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

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, 1 << 22);   // ngd may set another size
} events SEC(".maps");

// What a UDP socket was last reported with.
struct udp_seen {
	__u32 laddr;
	__u16 lport;
	__u16 reported;
};
struct {
	__uint(type, BPF_MAP_TYPE_SK_STORAGE);
	__uint(map_flags, BPF_F_NO_PREALLOC);
	__type(key, int);
	__type(value, struct udp_seen);
} udp_seen SEC(".maps");

extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym;

// The socket's IPv4 local and remote address; 0 when it takes no IPv4
// (an IPv6 socket on an IPv6 address, or IPv6-only).
static __always_inline int sock_ipv4(struct sock *sk, __u32 *laddr, __u32 *raddr)
{
	__u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);

	*laddr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
	*raddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
	if (family == AF_INET)
		return 1;
	if (family != AF_INET6)
		return 0;
	struct sock_common *skc = &sk->__sk_common;
	if (BPF_CORE_READ_BITFIELD_PROBED(skc, skc_ipv6only))
		return 0;
	struct in6_addr a = BPF_CORE_READ(sk, __sk_common.skc_v6_rcv_saddr);
	if (a.in6_u.u6_addr32[0] != 0 || a.in6_u.u6_addr32[1] != 0)
		return 0;
	if (a.in6_u.u6_addr32[2] == 0 && a.in6_u.u6_addr32[3] == 0) {
		*laddr = 0;   // "::" takes IPv4 too
		return 1;
	}
	if (a.in6_u.u6_addr32[2] != bpf_htonl(0xffff))
		return 0;
	*laddr = a.in6_u.u6_addr32[3];
	return 1;
}

static __always_inline int in_target_netns(struct sock *sk)
{
	return BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum) == target_netns;
}

static __always_inline void emit(struct sock *sk, __u64 cookie, __u32 laddr, __u32 raddr,
    __u8 kind, __u8 source, __u8 proto)
{
	struct owner_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
	if (e == NULL) {
		__sync_fetch_and_add(&dropped, 1);
		return;
	}
	e->cookie = cookie;
	e->time_ns = bpf_ktime_get_ns();
	e->netns = target_netns;
	e->uid = BPF_CORE_READ(sk, sk_uid.val);
	e->laddr = laddr;
	e->raddr = raddr;
	e->lport = bpf_htons(BPF_CORE_READ(sk, __sk_common.skc_num));
	e->rport = BPF_CORE_READ(sk, __sk_common.skc_dport);
	e->proto = proto;
	e->kind = kind;
	e->connected = e->rport != 0;
	e->source = source;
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
	__u32 laddr, raddr;
	if (!in_target_netns(sk) || !sock_ipv4(sk, &laddr, &raddr))
		return 1;
	emit(sk, bpf_get_socket_cookie(ctx), laddr, raddr, OWNER_OPEN, OWNER_SRC_CONNECT, IPPROTO_TCP);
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
	__u32 laddr, raddr;
	if (!in_target_netns(sk) || !sock_ipv4(sk, &laddr, &raddr))
		return 0;
	emit(sk, bpf_get_socket_cookie(sk), laddr, raddr, kind, OWNER_SRC_STATE, IPPROTO_TCP);
	return 0;
}

// ---- UDP ----------------------------------------------------------------

// Reports a UDP socket once for each address and port it holds.
static __always_inline void udp_report(struct sock *sk, struct udp_seen *seen, __u64 cookie, __u8 source)
{
	__u32 laddr, raddr;

	if (!in_target_netns(sk) || !sock_ipv4(sk, &laddr, &raddr))
		return;
	__u16 lport = bpf_htons(BPF_CORE_READ(sk, __sk_common.skc_num));
	if (lport == 0)
		return;
	if (seen != NULL) {
		if (seen->reported && seen->laddr == laddr && seen->lport == lport)
			return;
		seen->laddr = laddr;
		seen->lport = lport;
		seen->reported = 1;
	}
	emit(sk, cookie, laddr, raddr, OWNER_OPEN, source, IPPROTO_UDP);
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

SEC("cgroup/sock_release")
int owner_udp_release(struct bpf_sock *ctx)
{
	if (ctx->protocol != IPPROTO_UDP)
		return 1;
	struct sock *sk = bpf_rdonly_cast(ctx, bpf_core_type_id_kernel(struct sock));
	__u32 laddr, raddr;
	if (!in_target_netns(sk) || !sock_ipv4(sk, &laddr, &raddr))
		return 1;
	if (BPF_CORE_READ(sk, __sk_common.skc_num) == 0)
		return 1;
	emit(sk, bpf_get_socket_cookie(ctx), laddr, raddr, OWNER_CLOSE, OWNER_SRC_RELEASE, IPPROTO_UDP);
	return 1;
}
