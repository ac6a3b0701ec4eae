// The module, the node type and the life of nodes and hooks.
#include <cerrno>

#include "node_fixture.h"

namespace tallix_test {
namespace {

constexpr int64_t T0 = 1770000000;

class LifecycleTest : public NodeTest {
protected:
	void SetUp() override
	{
		kern::time_freeze(T0);
		NodeTest::SetUp();
		kern::time_freeze(T0);
	}
	bool listed(node_p n)
	{
		for (auto &d : kern::node_list())
			if (d.id == ng_node_id(n))
				return true;
		return false;
	}
};

// What loading the module leaves behind: the module under its name
// (which unloading goes by), the type under its own, and nodes of it.
TEST_F(LifecycleTest, ModuleRegistersTheTallixType)
{
	EXPECT_EQ(kern::module_find("ng_tallix"), mod_);
	EXPECT_STREQ(kern::module_name(mod_), "ng_tallix");
	EXPECT_EQ(kern::type_find("tallix"), &ng_tallix_typestruct);
	EXPECT_STREQ(kern::node_type_name(node_), "tallix");
}

TEST_F(LifecycleTest, NewHookStateAndDirection)
{
	struct {
		const char *name;
		uint32_t flags;
	} cases[] = {
		{"_in", FLAG_INCOMING}, {"em0_in", FLAG_INCOMING}, {"a_in", FLAG_INCOMING},
		{"in", 0}, {"_i", 0}, {"x", 0}, {"em0_out", 0}, {"em0_IN", 0}, {"em0_In", 0},
		{"em0_in2", 0}, {"em0_in_", 0}, {"em0_inn", 0}, {"in_em0", 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(add_hook(c.name), 0);
		hook_priv *hp = priv(c.name);
		ASSERT_NE(hp, nullptr);
		EXPECT_NE(hp->active_table, nullptr);
		EXPECT_EQ(hp->checkpointed_table, nullptr);

		hook_info want_info{};
		want_info.flags = c.flags;
		want_info.dlt = 1;
		db_stats want_active{};
		want_active.created = T0;
		ASSERT_EQ(msg(NGM_TALLIX_HINFO, c.name), 0);
		EXPECT_EQ(take_reply().payload, bytes((uint8_t *)&want_info, (uint8_t *)(&want_info + 1)));
		ASSERT_EQ(msg(NGM_TALLIX_AINFO, c.name), 0);
		EXPECT_EQ(take_reply().payload, bytes((uint8_t *)&want_active, (uint8_t *)(&want_active + 1)));
		ASSERT_EQ(msg(NGM_TALLIX_CINFO, c.name), 0);
		EXPECT_EQ(take_reply().payload, bytes(48, 0));
	}
	EXPECT_EQ(ng_node_numhooks(node_), int(std::size(cases)));
}

TEST_F(LifecycleTest, NodeRemovesItselfAfterItsLastHook)
{
	ASSERT_EQ(add_hook("a_in"), 0);
	ASSERT_EQ(add_hook("a_out"), 0);
	ASSERT_EQ(kern::node_rmhook(node_, "a_in"), 0);
	EXPECT_TRUE(ng_node_is_valid(node_));
	EXPECT_TRUE(listed(node_));
	EXPECT_EQ(priv("a_out")->info.flags, 0u);
	ASSERT_EQ(kern::node_rmhook(node_, "a_out"), 0);
	EXPECT_FALSE(ng_node_is_valid(node_));
	EXPECT_FALSE(listed(node_));
	// A control message for a removed hook finds nothing.
}

TEST_F(LifecycleTest, NodeWithoutHooksStays)
{
	EXPECT_TRUE(listed(node_));
	EXPECT_EQ(request(NGM_TALLIX_VERSION, {}), 0);
	feeder_replies().clear();
	EXPECT_TRUE(ng_node_is_valid(node_));
}

TEST_F(LifecycleTest, ShutdownFreesEveryHooksStateOnce)
{
	long before = kern::malloc_inuse(M_NETGRAPH);
	// Hooks in each database state, all with records.
	const char *names[] = {"a_in", "b_out", "c_out", "d_out"};
	for (const char *n : names) {
		ASSERT_EQ(add_hook(n), 0);
		ASSERT_EQ(msg(NGM_TALLIX_SETDLT, n, DLT_RAW), 0);
		ASSERT_EQ(msg(NGM_TALLIX_STHRS, n, 100), 0);
		for (int i = 0; i < 70; i++) {
			ip_fields s;
			s.dst = "192.168.1.10";
			std::string src = "10.1.1." + std::to_string(i);
			s.src = src.c_str();
			s.payload = udp(1, 2);
			ASSERT_EQ(send(n, ipv4(s)), 0);
		}
	}
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "b_out"), 0);        // checkpointed
	kern::fail_nth(kern::fault::malloc_netgraph, 1);
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "c_out"), ENOMEM);   // no active table
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "d_out"), 0);
	ASSERT_EQ(msg(NGM_TALLIX_CLEAR, "d_out"), 0);        // active again
	// a_in hashes the 70 sources into 70 buckets; the outgoing hooks put
	// all 70 flows into two chunks of one bucket; d_out's went with CLEAR.
	EXPECT_EQ(kern::zone_inuse(tallix_zone), 70 + 2 + 2 + 0);

	ASSERT_EQ(kern::node_shutdown(node_), 0);
	EXPECT_FALSE(ng_node_is_valid(node_));
	EXPECT_FALSE(listed(node_));
	EXPECT_EQ(kern::zone_inuse(tallix_zone), 0);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), before);
	EXPECT_TRUE(listed(feeder_));
}

TEST_F(LifecycleTest, DisconnectFreesWhateverTheHookHolds)
{
	for (const char *n : {"keep", "a", "b", "c"}) {
		ASSERT_EQ(add_hook(n), 0);
		ASSERT_EQ(msg(NGM_TALLIX_STHRS, n, 10), 0);
		ASSERT_EQ(msg(NGM_TALLIX_SETDLT, n, DLT_RAW), 0);
		ip_fields s;
		s.payload = udp(1, 2);
		ASSERT_EQ(send(n, ipv4(s)), 0);
	}
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "b"), 0);
	kern::fail_nth(kern::fault::malloc_netgraph, 1);
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "c"), ENOMEM);
	long zone = kern::zone_inuse(tallix_zone);
	long blocks = kern::malloc_inuse(M_NETGRAPH);
	struct {
		const char *name;
		long chunks, blocks;  // what its removal gives back
	} cases[] = {{"a", 1, 2}, {"b", 1, 3}, {"c", 1, 2}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(kern::node_rmhook(node_, c.name), 0);
		zone -= c.chunks;
		EXPECT_EQ(kern::zone_inuse(tallix_zone), zone);
		EXPECT_GE(blocks - kern::malloc_inuse(M_NETGRAPH), c.blocks);
		blocks = kern::malloc_inuse(M_NETGRAPH);
		EXPECT_EQ(msg(NGM_TALLIX_HINFO, c.name), ENOENT);
		EXPECT_TRUE(ng_node_is_valid(node_));
	}
}

TEST_F(LifecycleTest, NewHookWithoutMemoryLeavesNothing)
{
	// The hook state is the first block newhook takes, its table the second.
	for (long nth : {1, 2}) {
		SCOPED_TRACE(nth);
		long blocks = kern::malloc_inuse(M_NETGRAPH);
		kern::fail_nth(kern::fault::malloc_netgraph, nth);
		EXPECT_EQ(kern::node_connect(feeder_, "x", node_, "h_in"), ENOMEM);
		kern::fail_clear();
		EXPECT_EQ(ng_findhook(node_, "h_in"), nullptr);
		EXPECT_EQ(ng_node_numhooks(node_), 0);
		EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), blocks);
		EXPECT_TRUE(ng_node_is_valid(node_));
	}
	// With memory the same hook comes into being.
	EXPECT_EQ(add_hook("h_in"), 0);
	EXPECT_NE(priv("h_in"), nullptr);
}

TEST_F(LifecycleTest, UnloadIsRefusedWhileANodeExists)
{
	ASSERT_EQ(add_hook("h_out"), 0);
	EXPECT_EQ(kern::module_unload(mod_), EBUSY);
	// The zone is still there: new flows still get chunks.
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_out", 10), 0);
	ASSERT_EQ(msg(NGM_TALLIX_SETDLT, "h_out", DLT_RAW), 0);
	ip_fields s;
	s.payload = udp(1, 2);
	EXPECT_EQ(send("h_out", ipv4(s)), 0);
	EXPECT_EQ(kern::zone_inuse(tallix_zone), 1);

	// Events other than load and unload change nothing.
	uma_zone_t zone = tallix_zone;
	for (int ev : {int(MOD_SHUTDOWN), int(MOD_QUIESCE), 77})
		EXPECT_EQ(ng_tallix_typestruct.mod_event(mod_, ev, &ng_tallix_typestruct), 0);
	EXPECT_EQ(tallix_zone, zone);

	remove_nodes();
	EXPECT_EQ(kern::module_unload(mod_), 0);
	mod_ = nullptr;
	EXPECT_EQ(kern::type_find("tallix"), nullptr);
	// And loads again.
	ASSERT_EQ(kern::module_load(&ng_module_declaration, &mod_), 0);
	EXPECT_NE(kern::type_find("tallix"), nullptr);
}

}  // namespace
}  // namespace tallix_test
