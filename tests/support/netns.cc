// netns.cc -- network namespaces of the test's own.
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "run.h"

namespace support {

// Five digits of the pid and two of a counter: pid 4123456 on its third call gives "2345602". The
// counter part repeats after 100 calls. Seven characters plus a four-letter prefix make 11, within
// the 15 Linux allows an interface name.
std::string unique_tag()
{
	static std::atomic<int> n{0};
	char buf[16];
	snprintf(buf, sizeof buf, "%05d%02d", static_cast<int>(getpid() % 100000), n++ % 100);
	return buf;
}

netns_pair::netns_pair(const std::string &net) : addr_a(net + ".1"), addr_b(net + ".2")
{
	std::string tag = unique_tag();
	ns_a = "tlxa" + tag;
	ns_b = "tlxb" + tag;
	if_a = "tva" + tag;
	if_b = "tvb" + tag;
	// (A kernel without IPv6 makes no IPv6 frames anyway.)
	const std::string no_ipv6 =
	    "[ ! -d /proc/sys/net/ipv6 ] || { echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
	    "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; }";
	// The order matters: both namespaces must exist before the veth pair is made across them, and
	// IPv6 is turned off before that so the new interfaces inherit the default. Permanent
	// neighbour entries spare the link any ARP between the two addresses.
	const std::vector<std::string> steps = {
		"ip netns add " + ns_a,
		"ip netns add " + ns_b,
		"ip -n " + ns_a + " link set lo up",
		"ip -n " + ns_b + " link set lo up",
		"ip netns exec " + ns_a + " sh -c '" + no_ipv6 + "'",
		"ip netns exec " + ns_b + " sh -c '" + no_ipv6 + "'",
		"ip link add " + if_a + " address " + mac_a + " netns " + ns_a + " type veth peer name " +
		    if_b + " address " + mac_b + " netns " + ns_b,
		"ip -n " + ns_a + " addr add " + addr_a + "/24 dev " + if_a,
		"ip -n " + ns_b + " addr add " + addr_b + "/24 dev " + if_b,
		"ip -n " + ns_a + " neigh replace " + addr_b + " lladdr " + mac_b + " nud permanent dev " + if_a,
		"ip -n " + ns_b + " neigh replace " + addr_a + " lladdr " + mac_a + " nud permanent dev " + if_b,
		"ip -n " + ns_a + " link set " + if_a + " up",
		"ip -n " + ns_b + " link set " + if_b + " up",
	};
	// The first failing step ends the setup with ok still false and error holding the command and
	// its output. The destructor runs regardless and deletes whichever namespaces were made.
	for (const auto &s : steps) {
		run_result r = sh(s);
		if (r.status != 0) {
			error = s + ": " + r.out;
			return;
		}
	}
	ok = true;
}

netns_pair::~netns_pair()
{
	sh("ip netns del " + ns_a);
	sh("ip netns del " + ns_b);
}

bool enter_netns(const std::string &ns)
{
	// setns moves only the calling thread, which is why callers go through a thread of their own.
	int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
	bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
	if (fd >= 0)
		close(fd);
	return in;
}

void sniffer::start(const std::string &ns, const std::string &ifname)
{
	// The thread writes frames and kernel_drops without a lock, so they may be read only after
	// finish has joined it.
	thread = thread_in_netns(ns, [this, ifname](bool in) {
		int fd = in ? socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)) : -1;
		if (fd < 0) {
			failed = true;
			// Set on failure too, or start would wait forever.
			ready = true;
			return;
		}
		int big = 64 << 20;
		setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
		sockaddr_ll sll{};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = htons(ETH_P_ALL);
		sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
		if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0)
			failed = true;
		ready = true;
		std::vector<uint8_t> buf(1 << 17);
		while (!failed) {
			pollfd pfd = {fd, POLLIN, 0};
			// stop is looked at only when no frame came for 20 ms, so frames already queued are
			// still collected before the thread ends.
			if (poll(&pfd, 1, 20) <= 0) {
				if (stop)
					break;
				continue;
			}
			sockaddr_ll from{};
			socklen_t fl = sizeof from;
			ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
			if (n < 0)
				continue;
			if (from.sll_pkttype == PACKET_OUTGOING)
				frames[1].emplace_back(buf.begin(), buf.begin() + n);
			else if (from.sll_pkttype != PACKET_LOOPBACK)
				frames[0].emplace_back(buf.begin(), buf.begin() + n);
		}
		// Reading these statistics also resets them, so they are taken once, after the last frame.
		tpacket_stats st{};
		socklen_t sl = sizeof st;
		if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0)
			kernel_drops = st.tp_drops;
		close(fd);
	});
	while (!ready)
		sleep_ms(1);
}

void sniffer::finish()
{
	stop = true;
	if (thread.joinable())
		thread.join();
}

int inject_frames(const std::string &ns, const std::string &ifname,
    const std::vector<std::vector<uint8_t>> &frames)
{
	int sent = 0;
	std::thread t = thread_in_netns(ns, [&](bool in) {
		// Protocol 0 keeps this socket from receiving anything; it only sends. A namespace or
		// socket failure leaves the count at 0.
		int fd = in ? socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0) : -1;
		if (fd < 0)
			return;
		sockaddr_ll to{};
		to.sll_family = AF_PACKET;
		to.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
		to.sll_halen = 6;
		for (const auto &f : frames)
			if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
			    static_cast<ssize_t>(f.size()))
				sent++;
		close(fd);
	});
	t.join();
	return sent;
}

}  // namespace support
