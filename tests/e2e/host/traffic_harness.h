// traffic_harness.h -- what the traffic tests and benchmarks stand on: shell
// commands, a pair of network namespaces joined by a veth pair, an ngd of
// the test's own and a client of the counting node (where NGD_PATH names
// the program), a reference sniffer and a pcap writer.
#ifndef TALLIX_TESTS_E2E_HOST_TRAFFIC_HARNESS_H
#define TALLIX_TESTS_E2E_HOST_TRAFFIC_HARNESS_H

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "netgraph.h"
#include "traffic_framecount.h"

namespace traffic {

inline void sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

struct cmd_result {
	int status = -1;  // exit status, or -1
	std::string out;  // standard output and error
};

// Runs a shell command; its exit status and output.
inline cmd_result sh(const std::string &cmd)
{
	cmd_result r;
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	if (p == nullptr)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		r.out.append(buf, n);
	int st = pclose(p);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

// A unique word for this process and call, for names of namespaces and
// interfaces (at most 15 bytes with a short prefix).
inline std::string unique_tag()
{
	static std::atomic<int> n{0};
	char buf[16];
	snprintf(buf, sizeof buf, "%05d%02d", static_cast<int>(getpid() % 100000), n++ % 100);
	return buf;
}

// Two namespaces, "a" and "b", joined by a veth pair with fixed addresses
// and neighbours, IPv6 off: the only frames on the link are the test's.
struct netns_pair {
	std::string ns_a, ns_b, if_a, if_b;
	std::string addr_a = "10.77.0.1", addr_b = "10.77.0.2";
	std::string mac_a = "02:77:00:00:00:01", mac_b = "02:77:00:00:00:02";
	bool ok = false;
	std::string error;

	netns_pair()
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
		for (const auto &s : steps) {
			cmd_result r = sh(s);
			if (r.status != 0) {
				error = s + ": " + r.out;
				return;
			}
		}
		ok = true;
	}
	~netns_pair()
	{
		sh("ip netns del " + ns_a);
		sh("ip netns del " + ns_b);
	}
	std::string in_a(const std::string &cmd) const { return "ip netns exec " + ns_a + " " + cmd; }
	std::string in_b(const std::string &cmd) const { return "ip netns exec " + ns_b + " " + cmd; }
};

// Runs fn on a thread that has entered the network namespace `ns`.
template <class Fn>
std::thread thread_in_netns(const std::string &ns, Fn fn)
{
	return std::thread([ns, fn]() mutable {
		int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
		bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
		if (fd >= 0)
			close(fd);
		fn(in);
	});
}

#ifdef NGD_PATH
// An ngd on a socket in a temporary folder, optionally inside a namespace.
struct ngd_proc {
	std::string dir, sock, log;
	pid_t pid = -1;

	bool start(const std::vector<std::string> &extra, const std::string &netns = "")
	{
		char tmpl[] = "/tmp/tallix-traffic-XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			return false;
		dir = tmpl;
		sock = dir + "/ngd.sock";
		log = dir + "/ngd.log";
		pid = fork();
		if (pid == 0) {
			int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (fd >= 0) {
				dup2(fd, 1);
				dup2(fd, 2);
			}
			std::vector<std::string> args;
			if (!netns.empty())
				args = {"ip", "netns", "exec", netns};
			for (const char *a : {NGD_PATH, "-s", sock.c_str(), "-m", TRAFFIC_MODULE_DIR})
				args.push_back(a);
			args.insert(args.end(), extra.begin(), extra.end());
			std::vector<char *> argv;
			for (auto &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		for (int i = 0; i < 1000; i++) {
			if (connectable())
				return true;
			int st;
			if (waitpid(pid, &st, WNOHANG) == pid) {
				pid = -1;
				return false;
			}
			sleep_ms(10);
		}
		return false;
	}

	bool connectable() const
	{
		int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
		bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
		close(fd);
		return ok;
	}

	cmd_result ngctl(const std::string &args) const
	{
		return sh(std::string(NGCTL_PATH) + " -s " + sock + " " + args);
	}

	std::string log_text() const { return sh("cat " + log).out; }

	// Stops ngd with SIGTERM; its exit status, or -1.
	int stop()
	{
		int status = -1;
		if (pid > 0) {
			kill(pid, SIGTERM);
			int st;
			if (waitpid(pid, &st, 0) == pid && WIFEXITED(st))
				status = WEXITSTATUS(st);
			pid = -1;
		}
		return status;
	}

	~ngd_proc()
	{
		stop();
		if (!dir.empty())
			sh("rm -rf " + dir);
	}
};

// A control socket of the test's own, to query counting nodes.
struct client {
	int cs = -1;

	explicit client(const ngd_proc &ngd)
	{
		setenv("NGD_SOCKET", ngd.sock.c_str(), 1);
		if (NgMkSockNode(nullptr, &cs, nullptr) != 0)
			cs = -1;
	}
	~client()
	{
		if (cs >= 0)
			close(cs);
	}

	// The reply to a request without argument or with `arg`; 0 or an errno.
	int request(const char *path, uint32_t cookie, uint32_t cmd, const void *arg, size_t arglen,
	    void *out, size_t outlen)
	{
		int token = NgSendMsg(cs, path, static_cast<int>(cookie), static_cast<int>(cmd), arg, arglen);
		if (token < 0)
			return errno;
		for (;;) {
			pollfd pfd = {cs, POLLIN, 0};
			if (poll(&pfd, 1, 5000) <= 0)
				return ETIMEDOUT;
			std::vector<char> buf(sizeof(ng_mesg) + outlen + 64);
			int n = NgRecvMsg(cs, reinterpret_cast<ng_mesg *>(buf.data()), buf.size(), nullptr);
			if (n < 0)
				return errno;
			auto *rep = reinterpret_cast<ng_mesg *>(buf.data());
			if (rep->header.token != static_cast<uint32_t>(token))
				continue;
			if (rep->header.arglen != outlen)
				return EBADMSG;
			memcpy(out, rep->data, outlen);
			return 0;
		}
	}

	int counts(const char *node, const char *hook, framecount_counts *out)
	{
		char path[64];
		snprintf(path, sizeof path, "%s:", node);
		return request(path, NGM_FRAMECOUNT_COOKIE, NGM_FRAMECOUNT_GET, hook, strlen(hook) + 1,
		    out, sizeof *out);
	}
};

#endif  // NGD_PATH

// What one side of a link should have delivered on one hook.
struct expected {
	uint64_t frames = 0, bytes = 0, crc_sum = 0;
	std::vector<uint32_t> seq;

	void add(const uint8_t *p, size_t n)
	{
		uint32_t crc = framecount_crc32(0, p, n);
		frames++;
		bytes += n;
		crc_sum += crc;
		if (seq.size() < FRAMECOUNT_SEQ)
			seq.push_back(crc);
	}
};

// The three framings of one link-layer (Ethernet) frame, added to the
// expectations of the hooks that would carry it.
inline void expect_framings(const uint8_t *frame, size_t n, expected *ether, expected *ip,
    expected *gif)
{
	ether->add(frame, n);
	if (n > 14 && frame[12] == 0x08 && frame[13] == 0x00) {
		ip->add(frame + 14, n - 14);
		std::vector<uint8_t> g(frame + 13, frame + n);
		g[0] = 2;
		gif->add(g.data(), g.size());
	}
}

// A plain AF_PACKET socket on an interface, in a thread in its namespace:
// the reference for what crossed the link. Frames are kept by direction
// (0: received, 1: sent).
struct sniffer {
	std::atomic<bool> stop{false}, ready{false};
	std::atomic<bool> failed{false};
	std::vector<std::vector<uint8_t>> frames[2];
	uint64_t kernel_drops = 0;
	std::thread thread;

	void start(const std::string &ns, const std::string &ifname)
	{
		thread = thread_in_netns(ns, [this, ifname](bool in) {
			int fd = in ? socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)) : -1;
			if (fd < 0) {
				failed = true;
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
				if (poll(&pfd, 1, 20) <= 0) {
					if (stop)
						break;
					continue;
				}
				sockaddr_ll from{};
				socklen_t fl = sizeof from;
				ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0,
				    reinterpret_cast<sockaddr *>(&from), &fl);
				if (n < 0)
					continue;
				if (from.sll_pkttype == PACKET_OUTGOING)
					frames[1].emplace_back(buf.begin(), buf.begin() + n);
				else if (from.sll_pkttype != PACKET_LOOPBACK)
					frames[0].emplace_back(buf.begin(), buf.begin() + n);
			}
			tpacket_stats st{};
			socklen_t sl = sizeof st;
			if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0)
				kernel_drops = st.tp_drops;
			close(fd);
		});
		while (!ready)
			sleep_ms(1);
	}
	void finish()
	{
		stop = true;
		if (thread.joinable())
			thread.join();
	}
	~sniffer() { finish(); }
};

// Sends the frames as they are through an AF_PACKET socket on `ifname` in
// namespace `ns`; the number sent.
inline int inject_frames(const std::string &ns, const std::string &ifname,
    const std::vector<std::vector<uint8_t>> &frames)
{
	int sent = 0;
	std::thread t = thread_in_netns(ns, [&](bool in) {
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

// ---- pcap and pcapng files -------------------------------------------------

struct pcap_frame {
	uint32_t sec, usec;
	std::vector<uint8_t> data;
};

inline void put32(std::vector<uint8_t> &v, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void put16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back(static_cast<uint8_t>(x));
	v.push_back(static_cast<uint8_t>(x >> 8));
}

// A classic pcap file (microsecond stamps, little-endian) of link type dlt.
inline std::vector<uint8_t> pcap_bytes(uint32_t linktype, const std::vector<pcap_frame> &frames)
{
	std::vector<uint8_t> v;
	put32(v, 0xa1b2c3d4);
	put16(v, 2);
	put16(v, 4);
	put32(v, 0);
	put32(v, 0);
	put32(v, 262144);
	put32(v, linktype);
	for (const auto &f : frames) {
		put32(v, f.sec);
		put32(v, f.usec);
		put32(v, static_cast<uint32_t>(f.data.size()));
		put32(v, static_cast<uint32_t>(f.data.size()));
		v.insert(v.end(), f.data.begin(), f.data.end());
	}
	return v;
}

// A pcapng file: one section, one interface of link type `linktype`
// (microsecond stamps, the default), enhanced packet blocks.
inline std::vector<uint8_t> pcapng_bytes(uint16_t linktype, const std::vector<pcap_frame> &frames)
{
	std::vector<uint8_t> v;
	put32(v, 0x0a0d0d0a);  // section header
	put32(v, 28);
	put32(v, 0x1a2b3c4d);
	put16(v, 1);
	put16(v, 0);
	put32(v, 0xffffffff);
	put32(v, 0xffffffff);
	put32(v, 28);
	put32(v, 1);  // interface description
	put32(v, 20);
	put16(v, linktype);
	put16(v, 0);
	put32(v, 262144);
	put32(v, 20);
	for (const auto &f : frames) {
		uint32_t padded = (static_cast<uint32_t>(f.data.size()) + 3) & ~3u;
		uint32_t len = 32 + padded;
		uint64_t ts = uint64_t{f.sec} * 1000000 + f.usec;
		put32(v, 6);
		put32(v, len);
		put32(v, 0);
		put32(v, static_cast<uint32_t>(ts >> 32));
		put32(v, static_cast<uint32_t>(ts));
		put32(v, static_cast<uint32_t>(f.data.size()));
		put32(v, static_cast<uint32_t>(f.data.size()));
		v.insert(v.end(), f.data.begin(), f.data.end());
		v.resize(v.size() + (padded - f.data.size()), 0);
		put32(v, len);
	}
	return v;
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	return fclose(f) == 0 && ok;
}

// A bare IPv4/UDP packet of `payload` bytes whose contents depend on `n`.
inline std::vector<uint8_t> ipv4_udp(uint32_t n, size_t payload)
{
	std::vector<uint8_t> p(28 + payload);
	uint16_t total = static_cast<uint16_t>(p.size());
	p[0] = 0x45;
	p[2] = static_cast<uint8_t>(total >> 8);
	p[3] = static_cast<uint8_t>(total);
	p[4] = static_cast<uint8_t>(n >> 8);
	p[5] = static_cast<uint8_t>(n);
	p[8] = 64;
	p[9] = 17;
	uint8_t src[4] = {10, 77, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
	uint8_t dst[4] = {10, 77, 255, 1};
	memcpy(&p[12], src, 4);
	memcpy(&p[16], dst, 4);
	p[20] = 0x30;
	p[21] = 0x39;
	p[22] = 0x00;
	p[23] = 0x35;
	p[24] = static_cast<uint8_t>((8 + payload) >> 8);
	p[25] = static_cast<uint8_t>(8 + payload);
	for (size_t i = 0; i < payload; i++)
		p[28 + i] = static_cast<uint8_t>(n * 31 + i);
	return p;
}

// The same packet in an Ethernet frame.
inline std::vector<uint8_t> ether_ipv4(const std::vector<uint8_t> &ip)
{
	std::vector<uint8_t> f = {0x02, 0x77, 0, 0, 0, 2, 0x02, 0x77, 0, 0, 0, 1, 0x08, 0x00};
	f.insert(f.end(), ip.begin(), ip.end());
	return f;
}

}  // namespace traffic

#endif
