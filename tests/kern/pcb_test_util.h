// pcb_test_util.h -- sockets and lookups for the socket-table tests.
#ifndef TALLIX_TESTS_KERN_PCB_TEST_UTIL_H
#define TALLIX_TESTS_KERN_PCB_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <functional>
#include <thread>

#include "kern.h"

namespace pcbtest {

inline uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

// A socket that closes with its owner.
struct fd_guard {
	int fd = -1;
	fd_guard() = default;
	explicit fd_guard(int f) : fd(f) {}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	fd_guard(fd_guard &&o) noexcept : fd(o.fd) { o.fd = -1; }
	~fd_guard() { reset(); }
	void reset()
	{
		if (fd >= 0)
			::close(fd);
		fd = -1;
	}
};

// Local port (network order) of a bound socket.
inline uint16_t local_port(int fd)
{
	sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
	if (ss.ss_family == AF_INET6)
		return reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port;
	return reinterpret_cast<sockaddr_in *>(&ss)->sin_port;
}

// A socket bound to addr:port (port in host order; 0 picks one).
inline fd_guard bound4(int type, const char *addr, uint16_t port = 0)
{
	fd_guard s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
	int one = 1;
	setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = ip(addr);
	if (::bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
		s.reset();
	return s;
}

// What the node's owner lookup sees: the uid of the block found for
// laddr:lport (wildcard allowed), its local address, or -1 and 0.
struct owner {
	long uid;
	uint32_t laddr;
};
inline owner lookup(inpcbinfo *table, uint32_t laddr, uint16_t lport)
{
	epoch_tracker et;
	owner o{-1, 0};
	_epoch_enter_preempt(net_epoch_preempt, &et);
	inpcb *inp = in_pcblookup_local(table, laddr, lport, -1, INPLOOKUP_WILDCARD, thread0.td_ucred);
	if (inp != nullptr && inp->inp_socket != nullptr && inp->inp_socket->so_cred != nullptr)
		o = owner{long(inp->inp_socket->so_cred->cr_uid), inp->inp_laddr};
	_epoch_exit_preempt(net_epoch_preempt, &et);
	return o;
}

// The same for IPv6 (in6_pcblookup_local), with the found address.
struct owner6 {
	long uid;
	bool found;   // a block, perhaps with no socket (owner not known)
	uint8_t laddr[16];
};
inline owner6 lookup6(inpcbinfo *table, const char *addr, uint16_t lport)
{
	uint8_t a[16];
	inet_pton(AF_INET6, addr, a);
	epoch_tracker et;
	owner6 o{-1, false, {}};
	_epoch_enter_preempt(net_epoch_preempt, &et);
	inpcb *inp = in6_pcblookup_local(table, a, lport, -1, INPLOOKUP_WILDCARD, thread0.td_ucred);
	if (inp != nullptr) {
		o.found = true;
		std::memcpy(o.laddr, inp->in6p_laddr, 16);
		if (inp->inp_socket != nullptr && inp->inp_socket->so_cred != nullptr)
			o.uid = long(inp->inp_socket->so_cred->cr_uid);
	}
	_epoch_exit_preempt(net_epoch_preempt, &et);
	return o;
}

inline std::string text6(const uint8_t a[16])
{
	char buf[INET6_ADDRSTRLEN];
	return inet_ntop(AF_INET6, a, buf, sizeof(buf)) ? buf : "?";
}

// A socket of the family bound to addr:port (host order; 0 picks one);
// v6only for AF_INET6: 1, 0 or -1 (left as the system has it).
inline fd_guard bound6(int type, const char *addr, uint16_t port = 0, int v6only = -1)
{
	fd_guard s(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
	if (v6only >= 0)
		setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
	sockaddr_in6 sa{};
	sa.sin6_family = AF_INET6;
	sa.sin6_port = htons(port);
	inet_pton(AF_INET6, addr, &sa.sin6_addr);
	if (::bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
		s.reset();
	return s;
}

// Polls `done` until it holds or the time is up.
inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()> &done)
{
	auto end = std::chrono::steady_clock::now() + limit;
	for (;;) {
		if (done())
			return true;
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}

}  // namespace pcbtest

#endif
