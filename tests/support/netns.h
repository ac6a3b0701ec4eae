// netns.h -- network namespaces of the test's own: a pair joined by a veth
// pair, threads that run inside one, a reference sniffer on an interface
// and frames sent as they are.
#ifndef TALLIX_TESTS_SUPPORT_NETNS_H
#define TALLIX_TESTS_SUPPORT_NETNS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace support {

// A unique word for this process and call, for names of namespaces and
// interfaces (at most 15 bytes with a short prefix).
std::string unique_tag();

// Two namespaces, "a" and "b", joined by a veth pair with fixed addresses
// (.1 and .2 of the /24 `net`) and neighbours, IPv6 off: the only frames
// on the link are the test's.
struct netns_pair {
	std::string ns_a, ns_b, if_a, if_b;
	std::string addr_a, addr_b;
	std::string mac_a = "02:77:00:00:00:01", mac_b = "02:77:00:00:00:02";
	bool ok = false;
	std::string error;

	explicit netns_pair(const std::string &net = "10.77.0");
	~netns_pair();
	netns_pair(const netns_pair &) = delete;
	netns_pair &operator=(const netns_pair &) = delete;
	std::string in_a(const std::string &cmd) const { return "ip netns exec " + ns_a + " " + cmd; }
	std::string in_b(const std::string &cmd) const { return "ip netns exec " + ns_b + " " + cmd; }
};

// The wrapper that runs a program in the network namespace `ns`.
inline std::vector<std::string> netns_exec(const std::string &ns)
{
	return {"ip", "netns", "exec", ns};
}

// Enters the network namespace `ns` on the calling thread; true on success.
bool enter_netns(const std::string &ns);

// Runs fn(entered) on a thread that has entered the network namespace `ns`.
template <class Fn>
std::thread thread_in_netns(const std::string &ns, Fn fn)
{
	return std::thread([ns, fn]() mutable { fn(enter_netns(ns)); });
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

	void start(const std::string &ns, const std::string &ifname);
	void finish();
	~sniffer() { finish(); }
};

// Sends the frames as they are through an AF_PACKET socket on `ifname` in
// namespace `ns`; the number sent.
int inject_frames(const std::string &ns, const std::string &ifname,
    const std::vector<std::vector<uint8_t>> &frames);

}  // namespace support

#endif
