// The socket tables as tests and the provider fill them: what a lookup
// finds, and that whole-table replacement and growth keep every entry.
#include <gtest/gtest.h>

#include <vector>

#include "kern_private.h"
#include "pcb_table.h"
#include "pcb_test_util.h"

using namespace pcbtest;

namespace {

// Both tables are shared by the tests, so each one starts and ends with them empty; a leftover
// entry would otherwise answer a later test's lookup.
struct TableTest : testing::Test {
	void SetUp() override
	{
		kern::pcb_clear(&vnet_entry_tcbinfo);
		kern::pcb_clear(&vnet_entry_udbinfo);
	}
	void TearDown() override { SetUp(); }
};

TEST_F(TableTest, LookupTakesExactMatchThenAnyAddress)
{
	kern::pcb_insert(&vnet_entry_udbinfo, ip("10.0.0.1"), htons(80), 1001);
	kern::pcb_insert(&vnet_entry_udbinfo, 0, htons(53), 1002);
	kern::pcb_insert(&vnet_entry_udbinfo, ip("10.0.0.1"), htons(53), 1003);

	// Ports are in host order here and converted at the call. A uid of -1 means no block is
	// expected; found_addr is then not read, so it may be null.
	struct {
		const char *addr;
		uint16_t port;
		int flags;
		long uid;
		const char *found_addr;
	} cases[] = {
	    {"10.0.0.1", 80, INPLOOKUP_WILDCARD, 1001, "10.0.0.1"},
	    {"10.0.0.1", 53, INPLOOKUP_WILDCARD, 1003, "10.0.0.1"},  // exact beats any
	    {"10.0.0.2", 53, INPLOOKUP_WILDCARD, 1002, "0.0.0.0"},   // any-address socket
	    {"10.0.0.2", 53, 0, -1, nullptr},                        // no wildcard asked
	    {"10.0.0.2", 80, INPLOOKUP_WILDCARD, -1, nullptr},       // bound elsewhere
	    {"10.0.0.1", 81, INPLOOKUP_WILDCARD, -1, nullptr},
	    {"0.0.0.0", 53, INPLOOKUP_WILDCARD, 1002, "0.0.0.0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.addr << ":" << c.port << " flags " << c.flags);
		// The lookup is spelled out because the lookup() helper always allows wildcards, while
		// these cases vary the flags. The block found may be read only until the epoch is left, so
		// the checks come before the exit.
		epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		inpcb *inp = in_pcblookup_local(&vnet_entry_udbinfo, ip(c.addr), htons(c.port), -1, c.flags,
		    thread0.td_ucred);
		if (c.uid < 0) {
			EXPECT_EQ(inp, nullptr);
		} else {
			ASSERT_NE(inp, nullptr);
			EXPECT_EQ(inp->inp_laddr, ip(c.found_addr));
			EXPECT_EQ(inp->inp_lport, htons(c.port));
			ASSERT_NE(inp->inp_socket, nullptr);
			ASSERT_NE(inp->inp_socket->so_cred, nullptr);
			EXPECT_EQ(long(inp->inp_socket->so_cred->cr_uid), c.uid);
		}
		_epoch_exit_preempt(net_epoch_preempt, &et);
	}
	// The protocols' tables are apart.
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("10.0.0.1"), htons(80)).uid, -1);
}

TEST_F(TableTest, InsertReplacesAndReplaceDropsWhatItLacks)
{
	kern::pcb_insert(&vnet_entry_tcbinfo, ip("10.0.0.1"), htons(22), 1);
	kern::pcb_insert(&vnet_entry_tcbinfo, ip("10.0.0.1"), htons(23), 2);
	// The second insert on port 22 must take over from uid 1 without disturbing its neighbour on
	// port 23.
	kern::pcb_insert(&vnet_entry_tcbinfo, ip("10.0.0.1"), htons(22), 3);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("10.0.0.1"), htons(22)).uid, 3);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("10.0.0.1"), htons(23)).uid, 2);

	kern::pcb_replace(&vnet_entry_tcbinfo, {{ip("10.0.0.9"), htons(22), 7}});
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("10.0.0.1"), htons(22)).uid, -1);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("10.0.0.1"), htons(23)).uid, -1);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("10.0.0.9"), htons(22)).uid, 7);

	kern::pcb_clear(&vnet_entry_tcbinfo);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("10.0.0.9"), htons(22)).uid, -1);
}

// Many sockets on few addresses and on every port: each is found with its
// own owner, and nothing else is, however long the probe chains get.
TEST_F(TableTest, LargeTablesFindEveryEntryAndNothingElse)
{
	std::vector<kern::pcb_entry> entries;
	for (uint32_t a = 1; a <= 4; a++)
		for (uint32_t p = 1; p <= 20000; p++)
			entries.push_back({htonl(0x0a000000 | a), htons(uint16_t(p)), a * 100000 + p});
	kern::pcb_replace(&vnet_entry_tcbinfo, entries);
	for (const auto &e : entries) {
		owner o = lookup(&vnet_entry_tcbinfo, e.laddr, e.lport);
		ASSERT_EQ(o.uid, long(e.uid));
		ASSERT_EQ(o.laddr, e.laddr);
	}
	// Misses of both kinds: unlisted ports on a listed address, then a listed port on an unlisted
	// address.
	for (uint32_t p = 20001; p <= 30000; p++)
		ASSERT_EQ(lookup(&vnet_entry_tcbinfo, htonl(0x0a000001), htons(uint16_t(p))).uid, -1);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, htonl(0x0a000005), htons(1)).uid, -1);

	// A copy-and-add keeps them all.
	kern::pcb_insert(&vnet_entry_tcbinfo, htonl(0x0a000005), htons(1), 5);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, htonl(0x0a000005), htons(1)).uid, 5);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, htonl(0x0a000003), htons(777)).uid, 300777);
}

// Bindings with their lifetimes: a lookup for a packet of a given time
// takes the socket that held the address and port then; two owners at
// once, or a time when events were lost, give no owner.
TEST_F(TableTest, PacketTimePicksTheSocketThatHeldThePair)
{
	namespace tab = kern::pcbtab;
	inpcbinfo *u = &vnet_entry_udbinfo;
	const uint32_t a = ip("127.0.0.1");
	{
		std::lock_guard<std::mutex> g(tab::writer_lock());
		// A port given up by one user at 200 and taken by another at once.
		tab::close(u, tab::open(u, tab::V4, a, nullptr, htons(5000), 1001, 100, 1), 200);
		tab::open(u, tab::V4, a, nullptr, htons(5000), 1002, 200, 2);
		// A port shared by two owners from 150 (SO_REUSEADDR), and one
		// shared by two sockets of one owner.
		tab::open(u, tab::V4, a, nullptr, htons(6000), 1003, 100, 3);
		tab::open(u, tab::V4, a, nullptr, htons(6000), 0, 150, 4);
		tab::open(u, tab::V4, a, nullptr, htons(7000), 1005, 100, 5);
		tab::open(u, tab::V4, a, nullptr, htons(7000), 1005, 150, 6);
		// A listener on the any-address.
		tab::open(u, tab::V4, 0, nullptr, htons(8000), 1006, 100, 7);
	}
	tab::loss_begin(300);
	tab::loss_end(400);
	struct {
		uint16_t port;
		int64_t when;   // 0: no packet time
		long uid;       // -1: a block with no socket; -2: no block
	} cases[] = {
	    {5000, 150, 1001}, {5000, 199, 1001}, {5000, 200, 1002}, {5000, 1000, 1002},
	    {5000, 50, -2},                     // before anyone held it
	    {5000, 0, 1002},                    // no time: who holds it now
	    {6000, 120, 1003}, {6000, 160, -1}, // shared by two owners: no owner
	    {7000, 160, 1005},                  // two sockets, one owner
	    {5000, 350, -1}, {7000, 399, -1},   // events lost then
	    {5000, 400, 1002},
	    {8000, 160, 1006},                  // through the wildcard: laddr 0
	    {8000, 50, -2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "port " << c.port << " at " << c.when);
		kern::detail::pcb_packet_time_ns = c.when;
		epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		inpcb *inp = in_pcblookup_local(u, a, htons(c.port), -1, INPLOOKUP_WILDCARD, thread0.td_ucred);
		if (c.uid == -2) {
			EXPECT_EQ(inp, nullptr);
		} else {
			ASSERT_NE(inp, nullptr);
			EXPECT_EQ(inp->inp_laddr, c.port == 8000 ? 0u : a);
			if (c.uid == -1) {
				EXPECT_EQ(inp->inp_socket, nullptr);
			} else {
				EXPECT_EQ(long(inp->inp_socket->so_cred->cr_uid), c.uid);
			}
		}
		_epoch_exit_preempt(net_epoch_preempt, &et);
	}
	kern::detail::pcb_packet_time_ns = 0;
	tab::loss_clear();

	// Closed bindings older than what is kept are forgotten; a packet of
	// their time then finds no owner rather than a later one.
	{
		std::lock_guard<std::mutex> g(tab::writer_lock());
		tab::prune(u, 250, 1000);
		EXPECT_EQ(tab::count(u).closed, 0u);
	}
	kern::detail::pcb_packet_time_ns = 150;
	EXPECT_EQ(lookup(u, a, htons(5000)).uid, -1);
	kern::detail::pcb_packet_time_ns = 0;
}

// Sockets of different owners on one port at once, told apart by the peer
// of the packet being delivered: a connected socket takes its own peer's
// packets, a socket with no peer the others'; without the packet's flow,
// or between two sockets with no peer, no owner.
TEST_F(TableTest, ThePacketsPeerTellsSharedPortsApart)
{
	namespace tab = kern::pcbtab;
	inpcbinfo *t = &vnet_entry_tcbinfo;
	const uint32_t a = ip("127.0.0.1"), far = ip("10.0.0.9");
	{
		std::lock_guard<std::mutex> g(tab::writer_lock());
		tab::open(t, tab::V4, a, nullptr, htons(9000), 1007, 100, 1, tab::peer_of(far, htons(80)));
		tab::open(t, tab::V4, a, nullptr, htons(9000), 1008, 100, 2, tab::peer_of(far, htons(81)));
		tab::open(t, tab::V4, a, nullptr, htons(9001), 1009, 100, 3);   // a listener
		tab::open(t, tab::V4, a, nullptr, htons(9001), 1010, 100, 4, tab::peer_of(far, htons(82)));
		tab::open(t, tab::V4, a, nullptr, htons(9002), 1011, 100, 5);
		tab::open(t, tab::V4, a, nullptr, htons(9002), 1012, 100, 6);
	}
	struct {
		uint16_t port, peer_port;   // peer_port 0: the packet's flow not known
		bool outgoing;
		long uid;
	} cases[] = {
	    {9000, 80, false, 1007}, {9000, 81, true, 1008}, {9000, 83, false, -1}, {9000, 0, false, -1},
	    {9001, 82, false, 1010}, {9001, 99, true, 1009},
	    {9002, 80, false, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "port " << c.port << " peer " << c.peer_port);
		kern::detail::pcb_packet_time_ns = 200;
		kern::detail::pcb_packet_flow = {};
		if (c.peer_port != 0) {
			auto &f = kern::detail::pcb_packet_flow;
			f.proto = 6;
			(c.outgoing ? f.src : f.dst) = a;
			(c.outgoing ? f.sport : f.dport) = htons(c.port);
			(c.outgoing ? f.dst : f.src) = far;
			(c.outgoing ? f.dport : f.sport) = htons(c.peer_port);
		}
		EXPECT_EQ(lookup(t, a, htons(c.port)).uid, c.uid);
	}
	kern::detail::pcb_packet_time_ns = 0;
	kern::detail::pcb_packet_flow = {};
}

// IPv6 sockets are found by in6_pcblookup_local; a dual-stack socket on
// "::" by both lookups, an IPv6-only one by the IPv6 lookup alone, and a
// v4-mapped address is looked up as IPv4.
TEST_F(TableTest, Ipv6AndDualStackBindings)
{
	inpcbinfo *t = &vnet_entry_tcbinfo;
	auto entry6 = [](const char *addr, uint16_t port, uint32_t uid) {
		kern::pcb_entry e{0, htons(port), uid};
		e.v6 = true;
		inet_pton(AF_INET6, addr, e.laddr6);
		return e;
	};
	kern::pcb_replace(t, {
	    entry6("fd00::1", 80, 2001),
	    entry6("::", 443, 2002),                     // dual stack: both views
	    kern::pcb_entry{0, htons(443), 2002},
	    entry6("::", 22, 2003),                      // IPv6 only
	    kern::pcb_entry{ip("10.0.0.1"), htons(25), 2004},
	});
	struct {
		const char *addr;
		uint16_t port;
		long uid;
		const char *found;   // nullptr: nothing
	} cases[] = {
	    {"fd00::1", 80, 2001, "fd00::1"},
	    {"fd00::2", 80, -1, nullptr},
	    {"fd00::1", 443, 2002, "::"},
	    {"fd00::1", 22, 2003, "::"},
	    {"::ffff:10.0.0.1", 25, 2004, "::ffff:10.0.0.1"},
	    {"fd00::1", 25, -1, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.addr << " port " << c.port);
		owner6 o = lookup6(t, c.addr, htons(c.port));
		EXPECT_EQ(o.uid, c.uid);
		EXPECT_EQ(o.found, c.found != nullptr);
		if (c.found != nullptr && o.found) {
			EXPECT_EQ(text6(o.laddr), c.found);
		}
	}
	EXPECT_EQ(lookup(t, ip("10.0.0.1"), htons(443)).uid, 2002) << "dual stack, IPv4";
	EXPECT_EQ(lookup(t, ip("10.0.0.1"), htons(22)).uid, -1) << "IPv6 only";
}

}  // namespace
