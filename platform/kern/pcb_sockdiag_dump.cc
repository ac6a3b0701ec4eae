// pcb_sockdiag_dump.cc -- the namespace's sockets and addresses, as the
// kernel's socket diagnostics and routing netlink list them.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "pcb_sockdiag.h"

namespace kern::sockdiag {

namespace {

constexpr int TCP_STATE_TIME_WAIT = 6;
constexpr int TCP_STATE_NEW_SYN_RECV = 12;
constexpr size_t DUMP_BUFSIZE = 64 * 1024;

// ---- netlink dumps ---------------------------------------------------------

int nl_open(int proto)
{
	int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, proto);
	if (fd < 0)
		return -errno;
	// A dump that never ends must not stall the refresher for good.
	struct timeval tv{2, 0};
	(void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

std::atomic<uint32_t> next_seq{1};

// Sends a dump request and hands every answer message to `each`, until
// the kernel says done. 0 or an errno.
int nl_dump(int fd, struct nlmsghdr *req, const std::function<void(const struct nlmsghdr *)> &each)
{
	const uint32_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);
	req->nlmsg_seq = seq;
	struct sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (::sendto(fd, req, req->nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
	        sizeof(kernel)) < 0)
		return errno;

	std::vector<char> buf(DUMP_BUFSIZE);
	for (;;) {
		struct sockaddr_nl from{};
		struct iovec iov{buf.data(), buf.size()};
		struct msghdr mh{};
		mh.msg_name = &from;
		mh.msg_namelen = sizeof(from);
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		ssize_t n = ::recvmsg(fd, &mh, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno == EAGAIN ? ETIMEDOUT : errno;
		}
		if (mh.msg_flags & MSG_TRUNC)
			return EMSGSIZE;
		if (from.nl_pid != 0)   // only the kernel answers dumps
			continue;
		int len = static_cast<int>(n);
		for (auto *h = reinterpret_cast<const struct nlmsghdr *>(buf.data()); NLMSG_OK(h, len);
		     h = NLMSG_NEXT(h, len)) {
			if (h->nlmsg_seq != seq)
				continue;   // a late answer to an earlier, abandoned dump
			if (h->nlmsg_type == NLMSG_DONE)
				return 0;
			if (h->nlmsg_type == NLMSG_ERROR) {
				if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
					return EPROTO;
				int error = -static_cast<const struct nlmsgerr *>(NLMSG_DATA(h))->error;
				if (error != 0)
					return error;
				continue;
			}
			each(h);
		}
	}
}

// The value of a u8 attribute after an inet_diag message, or -1.
int diag_attr_u8(const struct nlmsghdr *h, int type)
{
	int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(struct inet_diag_msg)));
	auto *a = reinterpret_cast<const struct rtattr *>(
	    static_cast<const char *>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(struct inet_diag_msg)));
	for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
		if (a->rta_type == type && RTA_PAYLOAD(a) >= 1)
			return *static_cast<const uint8_t *>(RTA_DATA(a));
	return -1;
}

// The socket an inet_diag message describes; false when it has no port
// or no owner (TIME_WAIT, a pending connection).
bool diag_entry(const struct nlmsghdr *h, sock_entry *e)
{
	if ((h->nlmsg_type != SOCK_DIAG_BY_FAMILY && h->nlmsg_type != TCPDIAG_GETSOCK) ||
	    h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
		return false;
	auto *m = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(h));
	if (m->idiag_state == TCP_STATE_TIME_WAIT || m->idiag_state == TCP_STATE_NEW_SYN_RECV)
		return false;
	if (m->id.idiag_sport == 0)
		return false;
	e->lport = m->id.idiag_sport;
	e->uid = m->idiag_uid;
	e->cookie = uint64_t(m->id.idiag_cookie[0]) | uint64_t(m->id.idiag_cookie[1]) << 32;
	// A TCP socket its process has closed (FIN_WAIT, LAST_ACK) has no
	// file, and the diagnostics name root as its owner.
	e->orphan = m->idiag_inode == 0;
	e->connected = m->id.idiag_dport != 0;
	e->rport = m->id.idiag_dport;
	e->raddr = m->idiag_family == AF_INET ? m->id.idiag_dst[0] : m->id.idiag_dst[3];
	std::memset(e->laddr6, 0, sizeof(e->laddr6));
	if (m->idiag_family == AF_INET) {
		e->laddr = m->id.idiag_src[0];
		e->takes = TAKES_V4;
		return true;
	}
	if (m->idiag_family != AF_INET6)
		return false;
	const uint32_t *a = m->id.idiag_src;
	std::memcpy(e->laddr6, a, 16);
	e->laddr = 0;
	if (a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff)) {   // ::ffff:a.b.c.d
		e->laddr = a[3];
		e->takes = TAKES_V4;
		return true;
	}
	e->takes = TAKES_V6;
	// Bound to "::" takes IPv4 too, unless the socket is IPv6-only.
	if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && diag_attr_u8(h, INET_DIAG_SKV6ONLY) == 0)
		e->takes |= TAKES_V4;
	return true;
}

constexpr uint32_t TCP_STATES = ~((1u << TCP_STATE_TIME_WAIT) | (1u << TCP_STATE_NEW_SYN_RECV));

// A TCP dump walks the kernel's whole connection hash, whatever the
// socket count; the older request form walks it once for both address
// families, where the newer one takes a walk per family.
int dump_tcp_both(int fd, std::vector<sock_entry> *out)
{
	struct {
		struct nlmsghdr nlh;
		struct inet_diag_req r;
	} req{};
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = TCPDIAG_GETSOCK;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.r.idiag_family = AF_INET;
	req.r.idiag_states = TCP_STATES;
	return nl_dump(fd, &req.nlh, [out](const struct nlmsghdr *h) {
		sock_entry e;
		if (diag_entry(h, &e))
			out->push_back(e);
	});
}

int dump_family(int fd, int family, int proto, std::vector<sock_entry> *out)
{
	struct {
		struct nlmsghdr nlh;
		struct inet_diag_req_v2 r;
	} req{};
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.r.sdiag_family = static_cast<uint8_t>(family);
	req.r.sdiag_protocol = static_cast<uint8_t>(proto);
	req.r.idiag_states = ~0u;
	if (proto == IPPROTO_TCP)
		req.r.idiag_states = TCP_STATES;
	return nl_dump(fd, &req.nlh, [out](const struct nlmsghdr *h) {
		sock_entry e;
		if (diag_entry(h, &e))
			out->push_back(e);
	});
}

}  // namespace

int diag_open()
{
	return nl_open(NETLINK_SOCK_DIAG);
}

int route_open()
{
	return nl_open(NETLINK_ROUTE);
}

int dump_sockets(int fd, int proto, std::vector<sock_entry> *out)
{
	if (proto == IPPROTO_TCP) {
		size_t had = out->size();
		if (dump_tcp_both(fd, out) == 0)
			return 0;
		out->resize(had);
	}
	int error = dump_family(fd, AF_INET, proto, out);
	if (error != 0)
		return error;
	// A kernel without IPv6 has no dual-stack sockets to list.
	error = dump_family(fd, AF_INET6, proto, out);
	return error == ENOENT || error == EAFNOSUPPORT || error == EINVAL ? 0 : error;
}

int dump_local_addrs(int fd, std::vector<uint32_t> *out)
{
	struct {
		struct nlmsghdr nlh;
		struct ifaddrmsg ifa;
	} req{};
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = RTM_GETADDR;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.ifa.ifa_family = AF_INET;
	return nl_dump(fd, &req.nlh, [out](const struct nlmsghdr *h) {
		if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
			return;
		auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
		if (ifa->ifa_family != AF_INET)
			return;
		int len = static_cast<int>(IFA_PAYLOAD(h));
		for (auto *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len))
			if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) >= 4) {
				uint32_t addr;
				std::memcpy(&addr, RTA_DATA(a), sizeof(addr));
				out->push_back(addr);
			}
	});
}

int dump_local_addrs6(int fd, std::vector<addr6> *out)
{
	struct {
		struct nlmsghdr nlh;
		struct ifaddrmsg ifa;
	} req{};
	req.nlh.nlmsg_len = sizeof(req);
	req.nlh.nlmsg_type = RTM_GETADDR;
	req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.ifa.ifa_family = AF_INET6;
	int error = nl_dump(fd, &req.nlh, [out](const struct nlmsghdr *h) {
		if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
			return;
		auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
		if (ifa->ifa_family != AF_INET6)
			return;
		int len = static_cast<int>(IFA_PAYLOAD(h));
		for (auto *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len))
			if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) >= 16) {
				addr6 x;
				std::memcpy(x.b, RTA_DATA(a), 16);
				out->push_back(x);
			}
	});
	// A kernel without IPv6 has no such addresses.
	return error == EAFNOSUPPORT || error == EINVAL ? 0 : error;
}

void dedupe(std::vector<sock_entry> *entries)
{
	std::stable_sort(entries->begin(), entries->end(), [](const sock_entry &a, const sock_entry &b) {
		if (a.laddr != b.laddr)
			return a.laddr < b.laddr;
		if (a.lport != b.lport)
			return a.lport < b.lport;
		return !a.connected && b.connected;
	});
	entries->erase(std::unique(entries->begin(), entries->end(),
	                   [](const sock_entry &a, const sock_entry &b) {
		                   return a.laddr == b.laddr && a.lport == b.lport;
	                   }),
	    entries->end());
}

}  // namespace kern::sockdiag
