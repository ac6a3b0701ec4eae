// The socket tables as tests and the provider fill them: what a lookup
// finds, and that whole-table replacement and growth keep every entry.
#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
