// dualstack_test.cc -- a dual-stack link accounted by a tallix node on the
// interface node's in_ip/out_ip hooks beside a tallix6 node on in_ip6/
// out_ip6: ngd runs in one namespace of a veth pair with IPv4 and IPv6
// addresses, real traffic of both families crosses the link (ping, ping
// -6, TCP and UDP over both), and each node must count its own family,
// every packet the interface node gave it, with nothing refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>

#include "../../../include/ng_tallix.h"
#include "../../../include/ng_tallix6.h"
#include "support/netns.h"
#include "support/ngd.h"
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

	ngd_process ngd;
	ASSERT_TRUE(ngd.start(MODULE_DIR, {}, netns_exec(net.ns_a))) << ngd.log_text();
	const std::string ifp = net.if_a + ":";
	for (const std::string &cmd :
	    {"mkpeer " + ifp + " tallix in_ip a_in", "name " + ifp + "in_ip acct", "connect " + ifp + " acct: out_ip a_out",
	        "mkpeer " + ifp + " tallix6 in_ip6 a_in", "name " + ifp + "in_ip6 acct6",
	        "connect " + ifp + " acct6: out_ip6 a_out"}) {
		run_result r = ngd.ngctl(cmd);
		ASSERT_EQ(r.status, 0) << cmd << ": " << r.out << ngd.log_text();
	}
	accounting_client cl(ngd);
	ASSERT_GE(cl.cs, 0);
	struct node {
		const char *name;
		uint32_t cookie;
	};
	const node nodes[] = {{"acct", NGM_TALLIX_COOKIE}, {"acct6", NGM_TALLIX6_COOKIE}};
	for (const node &n : nodes)
		for (const char *h : {"a_in", "a_out"}) {
			ASSERT_EQ(cl.set(n.name, n.cookie, NGM_TALLIX_SETDLT, h, DLT_RAW), 0);
			ASSERT_EQ(cl.set(n.name, n.cookie, NGM_TALLIX_STHRS, h, 100000), 0);
			ASSERT_EQ(cl.set(n.name, n.cookie, NGM_TALLIX_SFLAGS, h, FLAG_VERBOSE), 0);
		}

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
