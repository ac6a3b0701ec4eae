// dualstack_test.cc -- both families accounted side by side, a tallix node
// for IPv4 beside a tallix6 node for IPv6:
// - a dual-stack capture (TCP, UDP, ICMP and ICMPv6; hop-by-hop, routing,
//   destination-options and fragment headers; first and later fragments; a
//   few malformed packets) replayed through an etf node must give the
//   flows tshark reads in it, packets and bytes, plain and verbose;
// - on a live link, ngd runs in one namespace of a veth pair with IPv4 and
//   IPv6 addresses, real traffic of both families crosses it (ping, ping
//   -6, TCP and UDP over both) and each node must count its own family off
//   the interface node's in_ip/out_ip and in_ip6/out_ip6 hooks, every
//   packet it was given, with nothing refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "../../../include/ng_tallix.h"
#include "../../../include/ng_tallix6.h"
#include "support/netns.h"
#include "support/ngd.h"
#include "support/pcap.h"
#include "traffic_harness.h"

using namespace support;

namespace {

const char *const ADDR6_A = "fd77::1";
const char *const ADDR6_B = "fd77::2";

// What a node's records sum to, by protocol, ports and direction hook.
struct flow_sums {
	uint64_t packets = 0, bytes = 0;
};

struct accounting_client : traffic::client {
	using traffic::client::client;

	int set(const char *node, uint32_t cookie, uint32_t cmd, const char *hook, int32_t value)
	{
		hook_arg a{};
		snprintf(a.hook_name, sizeof a.hook_name, "%s", hook);
		a.value = value;
		char path[64];
		snprintf(path, sizeof path, "%s:", node);
		return NgSendMsg(cs, path, static_cast<int>(cookie), static_cast<int>(cmd), &a, sizeof a) < 0
		    ? errno
		    : 0;
	}
	int info(const char *node, uint32_t cookie, const char *hook, hook_info *out)
	{
		hook_arg a{};
		snprintf(a.hook_name, sizeof a.hook_name, "%s", hook);
		char path[64];
		snprintf(path, sizeof path, "%s:", node);
		return request(path, cookie, NGM_TALLIX_HINFO, &a, HOOK_ARG_NAME_LEN, out, sizeof *out);
	}
	// Checkpoints the hook and walks its records: fn(record) for each.
	template <class Chunk, class Fn>
	int records(const char *node, uint32_t cookie, const char *hook, Fn fn)
	{
		char path[64];
		snprintf(path, sizeof path, "%s:", node);
		hook_arg a{};
		snprintf(a.hook_name, sizeof a.hook_name, "%s", hook);
		if (NgSendMsg(cs, path, static_cast<int>(cookie), NGM_TALLIX_CHECK, &a, HOOK_ARG_NAME_LEN) < 0)
			return errno;
		for (int i = 0; i < 10000; i++) {
			static Chunk c;
			int error = request(path, cookie, NGM_TALLIX_SHOW, &a, HOOK_ARG_NAME_LEN, &c, sizeof c);
			if (error != 0)
				return error;
			if (c.count == 0)
				return 0;
			for (int r = 0; r < c.count; r++)
				fn(c.records[r]);
		}
		return E2BIG;
	}
};

// A hook_arg in hexadecimal, for ngctl's raw msg.
std::string
hook_arg_hex(const char *hook, int32_t value)
{
	hook_arg a{};
	snprintf(a.hook_name, sizeof a.hook_name, "%s", hook);
	a.value = value;
	std::string hex;
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&a);
	for (size_t i = 0; i < sizeof a; i++) {
		char b[3];
		snprintf(b, sizeof b, "%02x", p[i]);
		hex += b;
	}
	return hex;
}

// The frames each hook of the interface node delivered and how many its
// peer refused, from ngctl ifstats.
std::map<std::string, std::pair<uint64_t, uint64_t>>
hook_stats(const ngd_process &ngd, const std::string &ifname)
{
	std::map<std::string, std::pair<uint64_t, uint64_t>> out;
	run_result r = ngd.ngctl("ifstats " + ifname);
	size_t at = 0;
	while ((at = r.out.find("  hook ", at)) != std::string::npos) {
		char name[16];
		unsigned long long delivered, refused;
		if (sscanf(r.out.c_str() + at, "  hook %15s %llu frames delivered, %llu refused", name, &delivered,
		        &refused) == 3)
			out[name] = {delivered, refused};
		at++;
	}
	return out;
}

TEST(DualStack, EachFamilyToItsOwnNodeWithNothingRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: makes network namespaces and captures";
	netns_pair net("10.78.0");
	ASSERT_TRUE(net.ok) << net.error;
	// The pair comes with IPv6 off; this link gets it, with fixed
	// addresses and neighbours, and without router or duplicate-address
	// chatter.
	for (const auto &[ns, ifname, addr, peer, mac] :
	    {std::tuple{net.ns_a, net.if_a, ADDR6_A, ADDR6_B, net.mac_b},
	        std::tuple{net.ns_b, net.if_b, ADDR6_B, ADDR6_A, net.mac_a}}) {
		std::string conf = "/proc/sys/net/ipv6/conf/";
		run_result r = sh("ip netns exec " + ns + " sh -c 'echo 0 > " + conf + ifname + "/accept_dad; echo 0 > " +
		    conf + ifname + "/router_solicitations; echo 0 > " + conf + "all/disable_ipv6; echo 0 > " + conf +
		    ifname + "/disable_ipv6' && ip -n " + ns + " -6 addr add " + addr + "/64 dev " + ifname +
		    " nodad && ip -n " + ns + " -6 neigh replace " + peer + " lladdr " + mac + " nud permanent dev " +
		    ifname);
		ASSERT_EQ(r.status, 0) << r.out;
	}

	// The graph comes from start-up commands, the hooks' settings from a
	// settings program; capture begins once it has succeeded, so that no
	// frame meets a hook that takes no flow yet.
	const std::string ifp = net.if_a + ":";
	struct node {
		const char *name;
		uint32_t cookie;
	};
	const node nodes[] = {{"acct", NGM_TALLIX_COOKIE}, {"acct6", NGM_TALLIX6_COOKIE}};
	ngd_process ngd;
	std::vector<std::string> args;
	for (const std::string &cmd :
	    {"mkpeer " + ifp + " tallix in_ip a_in", "name " + ifp + "in_ip acct", "connect " + ifp + " acct: out_ip a_out",
	        "mkpeer " + ifp + " tallix6 in_ip6 a_in", "name " + ifp + "in_ip6 acct6",
	        "connect " + ifp + " acct6: out_ip6 a_out"})
		args.insert(args.end(), {"-e", cmd});
	std::string settings = "#!/bin/sh\nset -e\n";
	for (const node &n : nodes)
		for (const char *h : {"a_in", "a_out"})
			for (auto [cmd, value] : {std::pair{NGM_TALLIX_SETDLT, DLT_RAW}, std::pair{NGM_TALLIX_STHRS, 100000},
			         std::pair{NGM_TALLIX_SFLAGS, int32_t(FLAG_VERBOSE)}})
				settings += std::string(ngctl_program) + " msg " + n.name + ": " + std::to_string(n.cookie) + " " +
				    std::to_string(cmd) + " " + hook_arg_hex(h, value) + "\n";
	const std::string program = ngd.dir + "/settings.sh";
	ASSERT_TRUE(write_file(program, settings));
	ASSERT_EQ(chmod(program.c_str(), 0755), 0);
	args.insert(args.end(), {"-p", program});
	ASSERT_TRUE(ngd.start(MODULE_DIR, args, netns_exec(net.ns_a))) << ngd.log_text();
	for (int i = 0; i < 200 && ngd.log_text().find("done; interfaces capture") == std::string::npos; i++)
		sleep_ms(50);
	ASSERT_NE(ngd.log_text().find("done; interfaces capture"), std::string::npos) << ngd.log_text();
	accounting_client cl(ngd);
	ASSERT_GE(cl.cs, 0);
	// A hook the interface node does not have is refused with its reason.
	run_result bad = ngd.ngctl("mkpeer " + ifp + " tallix6 in_ipv6 x_in");
	EXPECT_NE(bad.status, 0) << bad.out;
	EXPECT_NE(ngd.log_text().find("no hook \"in_ipv6\"; the hooks are"), std::string::npos) << ngd.log_text();

	// Traffic of both families, bounded in count and time.
	const std::string a4 = net.addr_a, a6 = ADDR6_A;
	sh(net.in_b("ping -q -c 10 -i 0.01 -W 1 " + a4));
	sh(net.in_b("ping -6 -q -c 10 -i 0.01 -W 1 " + a6));
	for (const std::string &addr : {a4, a6}) {
		sh(net.in_a("timeout 10 nc -l " + addr + " 5001") + " >/dev/null &");
		for (int i = 0; i < 50; i++) {
			if (sh(net.in_a("ss -Hltn 'sport = :5001'")).out.find("5001") != std::string::npos)
				break;
			sleep_ms(20);
		}
		sh("head -c 100000 /dev/urandom | " + net.in_b("timeout 10 nc -N " + addr + " 5001"));
		sh(net.in_b("sh -c 'for i in $(seq 20); do echo datagram$i | timeout 2 nc -u -q0 " + addr +
		    " 5002; done'"));
	}

	// Each node has everything its hooks were given (ngd may lag on a
	// busy machine: 10 s at most), and no hook refused anything.
	std::map<std::string, std::pair<uint64_t, uint64_t>> st;
	const std::pair<const char *, const char *> hooks[] = {
	    {"in_ip", "a_in"}, {"out_ip", "a_out"}, {"in_ip6", "a_in"}, {"out_ip6", "a_out"}};
	bool settled = false;
	for (int tries = 0; tries < 200 && !settled; tries++) {
		sleep_ms(50);
		st = hook_stats(ngd, net.if_a);
		settled = true;
		for (int i = 0; i < 4; i++) {
			hook_info hi{};
			const node &n = nodes[i / 2];
			ASSERT_EQ(cl.info(n.name, n.cookie, hooks[i].second, &hi), 0);
			settled = settled && st.count(hooks[i].first) && hi.total_packets == st[hooks[i].first].first;
		}
	}
	EXPECT_TRUE(settled) << ngd.ngctl("ifstats " + net.if_a).out;
	for (const auto &[iface_hook, tallix_hook] : hooks) {
		SCOPED_TRACE(iface_hook);
		EXPECT_EQ(st[iface_hook].second, 0u) << "frames refused";
		EXPECT_GE(st[iface_hook].first, 20u);  // the pings and more
	}

	// The flows of each family: the pings exactly, every datagram, the
	// TCP stream's bytes, and not one packet of the other family.
	std::map<std::string, flow_sums> v4, v6;
	for (const char *h : {"a_in", "a_out"}) {
		const bool in = strcmp(h, "a_in") == 0;
		auto add = [&](std::map<std::string, flow_sums> &to, uint8_t proto, uint16_t sport, uint16_t dport,
		               uint32_t packets, uint64_t bytes) {
			char key[64];
			// TCP and UDP by the port on our side; the others by type and code.
			if (proto == 6 || proto == 17)
				snprintf(key, sizeof key, "%s %u %u", h, proto, ntohs(in ? dport : sport));
			else
				snprintf(key, sizeof key, "%s %u %u %u", h, proto, ntohs(sport), ntohs(dport));
			to[key].packets += packets;
			to[key].bytes += bytes;
		};
		ASSERT_EQ(cl.records<flow_chunk>("acct", NGM_TALLIX_COOKIE, h,
		              [&](const flow_record &r) {
			              add(v4, r.key.proto, r.key.sport, r.key.dport, r.packets, r.bytes);
		              }),
		    0);
		ASSERT_EQ(cl.records<flow6_chunk>("acct6", NGM_TALLIX6_COOKIE, h,
		              [&](const flow6_record &r) {
			              add(v6, r.key.proto, r.key.sport, r.key.dport, r.packets, r.bytes);
		              }),
		    0);
	}
	EXPECT_EQ(v4["a_in 1 8 0"].packets, 10u);   // echo requests
	EXPECT_EQ(v4["a_out 1 0 0"].packets, 10u);  // echo replies
	EXPECT_EQ(v6["a_in 58 128 0"].packets, 10u);
	EXPECT_EQ(v6["a_out 58 129 0"].packets, 10u);
	EXPECT_EQ(v4["a_in 17 5002"].packets, 20u);
	EXPECT_EQ(v6["a_in 17 5002"].packets, 20u);
	EXPECT_GT(v4["a_in 6 5001"].bytes, 100000u);
	EXPECT_GT(v6["a_in 6 5001"].bytes, 100000u);
	EXPECT_GT(v4["a_out 6 5001"].packets, 0u);
	EXPECT_GT(v6["a_out 6 5001"].packets, 0u);
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

}  // namespace

// ---- the capture and tshark's reading of it ---------------------------------

namespace {

typedef std::vector<uint8_t> bytes;

bytes
operator+(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

void
be16(bytes &b, size_t at, uint16_t v)
{
	b[at] = uint8_t(v >> 8);
	b[at + 1] = uint8_t(v);
}

bytes
ether(uint16_t type, const bytes &payload)
{
	bytes f = {0x02, 0x77, 0, 0, 0, 2, 0x02, 0x77, 0, 0, 0, 1, uint8_t(type >> 8), uint8_t(type)};
	return f + payload;
}

bytes
ip4(uint8_t src, uint8_t proto, const bytes &payload, uint16_t frag = 0, int ihl = 5)
{
	bytes h(20, 0);
	h[0] = uint8_t(0x40 | ihl);
	be16(h, 2, uint16_t(20 + payload.size()));
	be16(h, 6, frag);
	h[8] = 64;
	h[9] = proto;
	const uint8_t addrs[8] = {10, 1, 0, src, 10, 2, 0, 1};
	memcpy(&h[12], addrs, 8);
	return h + payload;
}

bytes
ip6(uint8_t src, uint8_t nh, const bytes &payload, int plen = -1)
{
	bytes h(40, 0);
	h[0] = 0x60;
	be16(h, 4, uint16_t(plen < 0 ? payload.size() : size_t(plen)));
	h[6] = nh;
	h[7] = 64;
	inet_pton(AF_INET6, "2001:db8:1::", &h[8]);
	h[23] = src;
	inet_pton(AF_INET6, "2001:db8:2::1", &h[24]);
	return h + payload;
}

bytes
udp(uint16_t sport, uint16_t dport, size_t data)
{
	bytes b(8 + data, 0xab);
	be16(b, 0, sport);
	be16(b, 2, dport);
	be16(b, 4, uint16_t(8 + data));
	be16(b, 6, 0);
	return b;
}

bytes
tcp(uint16_t sport, uint16_t dport, size_t data)
{
	bytes b(20 + data, 0xcd);
	be16(b, 0, sport);
	be16(b, 2, dport);
	b[12] = 0x50;
	b[13] = 0x18;
	be16(b, 14, 1000);
	be16(b, 16, 0);
	be16(b, 18, 0);
	return b;
}

bytes
icmp(uint8_t type, size_t data)
{
	bytes b(8 + data, 0x11);
	b[0] = type;
	b[1] = 0;
	b[2] = b[3] = 0;
	return b;
}

// A hop-by-hop or destination-options header of PadN leading to nh.
bytes
options(uint8_t nh, size_t len = 8)
{
	bytes b(len, 0);
	b[0] = nh;
	b[1] = uint8_t(len / 8 - 1);
	b[2] = 1;
	b[3] = uint8_t(len - 4);
	return b;
}

// A type 2 routing header (one home address).
bytes
routing(uint8_t nh)
{
	bytes b(24, 0);
	b[0] = nh;
	b[1] = 2;
	b[2] = 2;
	b[3] = 1;
	inet_pton(AF_INET6, "2001:db8:3::9", &b[8]);
	return b;
}

bytes
fragment(uint8_t nh, uint16_t offset_units, bool more)
{
	bytes b(8, 0);
	b[0] = nh;
	be16(b, 2, uint16_t(offset_units << 3 | (more ? 1 : 0)));
	b[7] = 0x42;
	return b;
}

// The dual-stack capture: well-formed flows of both families, with every
// kind of extension header and fragment, and a few malformed packets. The
// UDP ports are ones tshark has no dissector for: its "malformed" is then
// about the IP layers only.
std::vector<pcap_frame>
dual_stack_frames()
{
	std::vector<bytes> v;
	for (int i = 0; i < 6; i++) {
		v.push_back(ether(0x0800, ip4(1, 6, tcp(40000, 443, 100 * i))));
		v.push_back(ether(0x0800, ip4(2, 17, udp(41000, 41001, 10 + i))));
		v.push_back(ether(0x86dd, ip6(1, 6, tcp(40000, 443, 100 * i))));
		v.push_back(ether(0x86dd, ip6(2, 17, udp(41000, 41001, 10 + i))));
	}
	for (int i = 0; i < 3; i++) {
		v.push_back(ether(0x0800, ip4(3, 1, icmp(8, 56))));
		v.push_back(ether(0x86dd, ip6(3, 58, icmp(128, 56))));
		v.push_back(ether(0x86dd, ip6(4, 0, options(17) + udp(7000, 7001, 20 * i))));
		v.push_back(ether(0x86dd, ip6(5, 43, routing(6) + tcp(8000, 80, 30 * i))));
		v.push_back(ether(0x86dd, ip6(6, 60, options(6, 16) + tcp(8001, 22, 5))));
		v.push_back(ether(0x86dd, ip6(7, 0, options(60) + options(43) + routing(17) + udp(9, 9, 4))));
	}
	// Fragments: the first has its ports, later ones count under the
	// protocol alone.
	v.push_back(ether(0x0800, ip4(4, 17, udp(6000, 6001, 1000), 0x2000)));
	v.push_back(ether(0x0800, ip4(4, 17, bytes(500, 7), 126)));
	v.push_back(ether(0x86dd, ip6(8, 44, fragment(17, 0, true) + udp(6000, 6001, 1000))));
	v.push_back(ether(0x86dd, ip6(8, 44, fragment(17, 126, true) + bytes(1000, 7))));
	v.push_back(ether(0x86dd, ip6(8, 44, fragment(17, 252, false) + bytes(300, 7))));
	// Malformed: an IPv4 header of 16 bytes; an IPv6 chain that runs past
	// the packet, one cut before its TCP header is whole, one whose
	// options run past the payload length.
	v.push_back(ether(0x0800, ip4(9, 17, udp(1, 2, 8), 0, 4)));
	bytes past = options(17, 64);
	past.resize(16);
	v.push_back(ether(0x86dd, ip6(9, 0, past)));
	v.push_back(ether(0x86dd, ip6(10, 6, tcp(1, 2, 0), 10)));
	v.push_back(ether(0x86dd, ip6(11, 60, options(17, 16) + udp(1, 2, 0), 8)));
	std::vector<pcap_frame> frames;
	for (size_t i = 0; i < v.size(); i++)
		frames.push_back({1700000000u, uint32_t(i), v[i]});
	return frames;
}

struct sums {
	uint64_t packets = 0, bytes = 0;
	bool operator==(const sums &o) const { return packets == o.packets && bytes == o.bytes; }
};
typedef std::map<std::string, sums> flow_table_text;

// How a failed comparison of two tables prints each flow's sums.
std::ostream &
operator<<(std::ostream &os, const sums &s)
{
	return os << s.packets << " packets, " << s.bytes << " bytes";
}

std::string
flow_text(const std::string &src, const std::string &dst, bool verbose, unsigned proto, unsigned sport,
    unsigned dport)
{
	std::string k = src + " > " + dst;
	if (verbose)
		k += " " + std::to_string(proto) + " " + std::to_string(sport) + " " + std::to_string(dport);
	return k;
}

// The flows tshark reads in the capture, IPv4 and IPv6 apart. Verbose:
// by protocol and ports (ICMP type and code), later fragments by protocol
// alone; a packet tshark calls malformed is one the nodes refuse. Plain:
// by addresses only; an IPv6 hook then reads nothing past the IPv6 header,
// so only a malformed IPv4 header is refused.
void
tshark_flows(const std::string &capture, bool verbose, flow_table_text *v4, flow_table_text *v6)
{
	static const char *const fields[] = {"eth.type", "ip.src", "ip.dst", "ip.proto", "ip.len", "ip.hdr_len",
	    "ip.frag_offset", "ipv6.src", "ipv6.dst", "ipv6.plen", "ipv6.fraghdr.offset", "ipv6.fraghdr.nxt",
	    "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "icmp.type", "icmp.code", "icmpv6.type",
	    "icmpv6.code", "_ws.malformed"};
	enum { ETYPE, SRC4, DST4, PROTO4, LEN4, HLEN4, FRAG4, SRC6, DST6, PLEN6, FRAG6, FRAGNXT6, TSP, TDP, USP,
	    UDP_, ISP, IDP, I6SP, I6DP, MALFORMED, NFIELDS };
	std::string cmd = "tshark -n -r " + capture + " -o ip.defragment:FALSE -o ipv6.defragment:FALSE -T fields";
	for (const char *f : fields)
		cmd += std::string(" -e ") + f;
	run_result t = sh(cmd + " -E occurrence=f 2>/dev/null");
	ASSERT_EQ(t.status, 0) << t.out;
	std::istringstream in(t.out);
	int lines = 0;
	for (std::string line; std::getline(in, line); lines++) {
		std::vector<std::string> f;
		std::stringstream ls(line);
		for (std::string c; std::getline(ls, c, '\t');)
			f.push_back(c);
		f.resize(NFIELDS);
		auto num = [&](int i) { return f[i].empty() ? 0u : unsigned(std::stoul(f[i], nullptr, 0)); };
		unsigned proto = 0, sport = 0, dport = 0;
		if (!f[TSP].empty())
			proto = 6, sport = num(TSP), dport = num(TDP);
		else if (!f[USP].empty())
			proto = 17, sport = num(USP), dport = num(UDP_);
		else if (!f[ISP].empty())
			proto = 1, sport = num(ISP), dport = num(IDP);
		else if (!f[I6SP].empty())
			proto = 58, sport = num(I6SP), dport = num(I6DP);
		const bool malformed = !f[MALFORMED].empty();
		if (f[ETYPE] == "0x0800") {
			if (num(HLEN4) < 20 || (verbose && malformed))
				continue;
			if (num(FRAG4) != 0)
				proto = num(PROTO4), sport = dport = 0;
			sums &s = (*v4)[flow_text(f[SRC4], f[DST4], verbose, num(PROTO4), sport, dport)];
			s.packets++;
			s.bytes += num(LEN4);
		} else if (f[ETYPE] == "0x86dd") {
			if (verbose && malformed)
				continue;
			if (!f[FRAG6].empty() && num(FRAG6) != 0)
				proto = num(FRAGNXT6), sport = dport = 0;
			sums &s = (*v6)[flow_text(f[SRC6], f[DST6], verbose, proto, sport, dport)];
			s.packets++;
			s.bytes += 40 + num(PLEN6);
		}
	}
	EXPECT_GT(lines, 0);
}

std::string
addr_text(int family, const void *a)
{
	char buf[INET6_ADDRSTRLEN];
	return inet_ntop(family, a, buf, sizeof buf) ? buf : "?";
}

TEST(DualStack, CaptureOfBothFamiliesCountsWhatTsharkCounts)
{
	if (sh("command -v tshark").status != 0)
		GTEST_SKIP() << "tshark is not installed (scripts/packages.txt)";
	ngd_process ngd;
	ASSERT_TRUE(ngd.start(MODULE_DIR)) << ngd.log_text();
	const std::string capture = ngd.dir + "/dual.pcap";
	ASSERT_TRUE(write_file(capture, pcap_bytes(1, dual_stack_frames())));
	std::string script;
	for (const char *line :
	    {"mknode pcap rp", "mkpeer rp: etf out downstream", "name rp:out split", "mkpeer split: tallix ip4 dual_in",
	        "name split:ip4 acct", "mkpeer split: tallix6 ip6 dual_in", "name split:ip6 acct6",
	        "msg split: setfilter { matchhook=\"ip4\" ethertype=0x0800 }",
	        "msg split: setfilter { matchhook=\"ip6\" ethertype=0x86dd }"})
		script += std::string(line) + "\n";
	ASSERT_TRUE(write_file(ngd.dir + "/graph.ngctl", bytes(script.begin(), script.end())));
	run_result r = ngd.ngctl({"-f", ngd.dir + "/graph.ngctl"});
	ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();
	accounting_client cl(ngd);
	ASSERT_GE(cl.cs, 0);
	ASSERT_EQ(cl.set("acct", NGM_TALLIX_COOKIE, NGM_TALLIX_STHRS, "dual_in", 1000), 0);
	ASSERT_EQ(cl.set("acct6", NGM_TALLIX6_COOKIE, NGM_TALLIX_STHRS, "dual_in", 1000), 0);

	for (bool verbose : {false, true}) {
		SCOPED_TRACE(verbose ? "verbose" : "plain");
		if (verbose) {
			ASSERT_EQ(cl.set("acct", NGM_TALLIX_COOKIE, NGM_TALLIX_SFLAGS, "dual_in", FLAG_VERBOSE), 0);
			ASSERT_EQ(cl.set("acct6", NGM_TALLIX6_COOKIE, NGM_TALLIX_SFLAGS, "dual_in", FLAG_VERBOSE), 0);
		}
		r = ngd.ngctl({"replay", "-w", "rp:", capture});
		ASSERT_EQ(r.status, 0) << r.out << ngd.log_text();

		flow_table_text want4, want6, got4, got6;
		tshark_flows(capture, verbose, &want4, &want6);
		ASSERT_EQ(cl.records<flow_chunk>("acct", NGM_TALLIX_COOKIE, "dual_in", [&](const flow_record &x) {
			sums &s = got4[flow_text(addr_text(AF_INET, &x.key.src), addr_text(AF_INET, &x.key.dst), verbose,
			    x.key.proto, ntohs(x.key.sport), ntohs(x.key.dport))];
			s.packets += x.packets;
			s.bytes += x.bytes;
		}), 0);
		ASSERT_EQ(cl.records<flow6_chunk>("acct6", NGM_TALLIX6_COOKIE, "dual_in", [&](const flow6_record &x) {
			sums &s = got6[flow_text(addr_text(AF_INET6, x.key.src), addr_text(AF_INET6, x.key.dst), verbose,
			    x.key.proto, ntohs(x.key.sport), ntohs(x.key.dport))];
			s.packets += x.packets;
			s.bytes += x.bytes;
		}), 0);
		EXPECT_EQ(got4, want4);
		EXPECT_EQ(got6, want6);
		EXPECT_GE(want6.size(), 9u);
		for (const char *n : {"acct", "acct6"}) {
			hook_arg a{};
			snprintf(a.hook_name, sizeof a.hook_name, "dual_in");
			char path[16];
			snprintf(path, sizeof path, "%s:", n);
			NgSendMsg(cl.cs, path, int(strcmp(n, "acct") == 0 ? NGM_TALLIX_COOKIE : NGM_TALLIX6_COOKIE),
			    NGM_TALLIX_CLEAR, &a, HOOK_ARG_NAME_LEN);
		}
	}
	EXPECT_EQ(ngd.stop(), 0) << ngd.log_text();
}

}  // namespace
