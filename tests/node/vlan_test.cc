// The vlan node type: frames split by the VLAN id of their outer tag and
// tagged on the way back, and the filter messages with their refusals.
#include <cerrno>
#include <cstring>

#include "../../include/netgraph/ng_vlan.h"
#include "compose_fixture.h"

namespace compose_test {
namespace {

class VlanTest : public ComposeTest {
protected:
	void SetUp() override
	{
		ComposeTest::SetUp();
		make("vlan", {"downstream", "nomatch", "v100", "v200", "spare"});
		ASSERT_EQ(add(100, "v100"), 0);
		ASSERT_EQ(add(200, "v200"), 0);
	}
	int add(uint32_t vid, const char *hook)
	{
		ng_vlan_filter f = {};
		snprintf(f.hook, sizeof f.hook, "%s", hook);
		f.vlan = static_cast<uint16_t>(vid);
		return msg(NGM_VLAN_COOKIE, NGM_VLAN_ADD_FILTER, f);
	}
	std::vector<ng_vlan_filter> table()
	{
		probe().replies.clear();
		EXPECT_EQ(msg(NGM_VLAN_COOKIE, NGM_VLAN_GET_TABLE), 0);
		std::vector<ng_vlan_filter> out;
		if (probe().replies.size() != 1)
			return out;
		const bytes &r = probe().replies[0];
		ng_vlan_table t;
		memcpy(&t, r.data(), sizeof t);
		EXPECT_EQ(r.size(), sizeof t + t.n * sizeof(ng_vlan_filter));
		for (uint32_t i = 0; i < t.n; i++) {
			ng_vlan_filter f;
			memcpy(&f, r.data() + sizeof t + i * sizeof f, sizeof f);
			out.push_back(f);
		}
		return out;
	}
};

TEST_F(VlanTest, TrunkFramesLeaveByTheirVlansHookUntaggedOrByNomatch)
{
	const bytes plain = frame({}, 0x0800);
	const bytes plain6 = frame({}, 0x86dd);
	struct {
		const char *what;
		bytes in;
		const char *out;
		bytes want;
		std::vector<size_t> splits;
	} cases[] = {
		{"802.1Q 100", frame({{0x8100, 100}}, 0x0800), "v100", plain, {}},
		{"priority and DEI bits", frame({{0x8100, 0xf000 | 100}}, 0x86dd), "v100", plain6, {}},
		{"802.1ad outer 200 keeps the inner tag", frame({{0x88a8, 200}, {0x8100, 7}}, 0x0800), "v200",
		    frame({{0x8100, 7}}, 0x0800), {}},
		{"tag split over buffers", frame({{0x8100, 200}}, 0x0800), "v200", plain, {3, 13, 15}},
		{"untagged", plain, "nomatch", plain, {}},
		{"VLAN without filter", frame({{0x8100, 300}}, 0x0800), "nomatch", frame({{0x8100, 300}}, 0x0800), {}},
		{"inner tag 100 under outer 300", frame({{0x88a8, 300}, {0x8100, 100}}, 0x0800), "nomatch",
		    frame({{0x88a8, 300}, {0x8100, 100}}, 0x0800), {}},
		{"VLAN 0 (priority only)", frame({{0x8100, 0x2000}}, 0x0800), "nomatch",
		    frame({{0x8100, 0x2000}}, 0x0800), {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(send("downstream", c.in, c.splits), 0);
		for (const char *h : {"v100", "v200", "nomatch", "downstream", "spare"}) {
			std::vector<bytes> got = take(h);
			if (strcmp(h, c.out) == 0) {
				ASSERT_EQ(got.size(), 1u) << h;
				EXPECT_EQ(got[0], c.want);
			} else {
				EXPECT_TRUE(got.empty()) << h;
			}
		}
		// The same from a buffer the node may not write.
		EXPECT_EQ(send_readonly("downstream", c.in), 0);
		std::vector<bytes> got = take(c.out);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], c.want);
	}
}

TEST_F(VlanTest, FramesOntoTheTrunkAreTaggedWithTheirHooksVlan)
{
	const bytes plain = frame({}, 0x0800, 60);
	EXPECT_EQ(send("v100", plain, {5}), 0);
	EXPECT_EQ(send_readonly("v200", plain), 0);
	EXPECT_EQ(send("nomatch", plain), 0);
	std::vector<bytes> got = take("downstream");
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0], frame({{0x8100, 100}}, 0x0800, 60));
	EXPECT_EQ(got[1], frame({{0x8100, 200}}, 0x0800, 60));
	EXPECT_EQ(got[2], plain);
	// A hook no filter binds has no VLAN: its frames go nowhere.
	EXPECT_EQ(send("spare", plain), ENOTCONN);
	EXPECT_TRUE(take("downstream").empty());
}

TEST_F(VlanTest, FramesTooShortAreRefusedAndTold)
{
	bytes tagged_short = frame({}, 0x8100, 3);   // 17 bytes: the tag is cut
	EXPECT_EQ(send("downstream", tagged_short), EINVAL);
	EXPECT_EQ(send("downstream", bytes(10, 0)), EINVAL);
	EXPECT_NE(console().find("too short for its tag"), std::string::npos);
	for (const char *h : {"v100", "v200", "nomatch"})
		EXPECT_TRUE(take(h).empty()) << h;
	EXPECT_EQ(send("v100", bytes(13, 0)), EINVAL);
}

TEST_F(VlanTest, BadFiltersAreRefusedAndChangeNothing)
{
	const std::vector<ng_vlan_filter> before = table();
	ASSERT_EQ(before.size(), 2u);
	struct {
		uint32_t vid;
		const char *hook;
		int error;
		const char *line;
	} cases[] = {
		{0, "spare", EINVAL, "VLAN id 0 outside 1-4094"},
		{4095, "spare", EINVAL, "VLAN id 4095 outside 1-4094"},
		{300, "v100", EINVAL, "hook \"v100\" is bound to VLAN 100 already"},
		{100, "spare", EINVAL, "VLAN 100 is bound to hook \"v100\" already"},
		{300, "downstream", EINVAL, "takes no filter"},
		{300, "nomatch", EINVAL, "takes no filter"},
		{300, "absent", ENOENT, "no hook \"absent\""},
		// A name from the message makes no console line of its own.
		{300, "a\nvlan x: forged", ENOENT, "no hook \"a?vlan x: forged\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		console();
		EXPECT_EQ(add(c.vid, c.hook), c.error);
		EXPECT_NE(console().find(c.line), std::string::npos);
	}
	// An argument of the wrong size, a name without its end.
	ng_vlan_filter f;
	memset(&f, 'x', sizeof f);
	f.vlan = 300;
	EXPECT_EQ(msg(NGM_VLAN_COOKIE, NGM_VLAN_ADD_FILTER, f), EINVAL);
	EXPECT_EQ(msg(NGM_VLAN_COOKIE, NGM_VLAN_ADD_FILTER, &f, 10), EINVAL);
	EXPECT_EQ(msg(NGM_VLAN_COOKIE, NGM_VLAN_DEL_FILTER, "v100", 4), EINVAL);
	EXPECT_EQ(msg(NGM_VLAN_COOKIE, 99), EINVAL);
	EXPECT_EQ(msg(NGM_VLAN_COOKIE + 1, NGM_VLAN_GET_TABLE), EINVAL);

	const std::vector<ng_vlan_filter> after = table();
	ASSERT_EQ(after.size(), before.size());
	EXPECT_EQ(memcmp(after.data(), before.data(), after.size() * sizeof after[0]), 0);
	EXPECT_EQ(send("downstream", frame({{0x8100, 100}}, 0x0800)), 0);
	EXPECT_EQ(take("v100").size(), 1u);
}

TEST_F(VlanTest, TableListsFiltersByVlanAndFollowsDeletesAndHooks)
{
	ASSERT_EQ(add(4094, "spare"), 0);
	std::vector<ng_vlan_filter> t = table();
	ASSERT_EQ(t.size(), 3u);
	EXPECT_STREQ(t[0].hook, "v100");
	EXPECT_EQ(t[0].vlan, 100);
	EXPECT_STREQ(t[2].hook, "spare");
	EXPECT_EQ(t[2].vlan, 4094);
	EXPECT_EQ(t[0].reserved, 0);

	char name[NG_HOOKSIZ] = "v100";
	EXPECT_EQ(msg(NGM_VLAN_COOKIE, NGM_VLAN_DEL_FILTER, name), 0);
	EXPECT_EQ(msg(NGM_VLAN_COOKIE, NGM_VLAN_DEL_FILTER, name), ENOENT);
	EXPECT_EQ(send("downstream", frame({{0x8100, 100}}, 0x0800)), 0);
	EXPECT_EQ(take("nomatch").size(), 1u);
	// The VLAN and the hook are free again.
	EXPECT_EQ(add(100, "spare"), EINVAL);
	EXPECT_EQ(add(100, "v100"), 0);

	// A hook's filter goes with the hook.
	EXPECT_EQ(kern::node_rmhook(node_, "v200"), 0);
	t = table();
	ASSERT_EQ(t.size(), 2u);
	EXPECT_EQ(t[0].vlan, 100);
	EXPECT_EQ(t[1].vlan, 4094);
	EXPECT_EQ(send("downstream", frame({{0x8100, 200}}, 0x0800)), 0);
	EXPECT_EQ(take("nomatch").size(), 1u);
}

TEST_F(VlanTest, NoMemoryForTheMovedHeaderLosesOnlyTheFrame)
{
	// A read-only frame needs a new buffer for its addresses (the first
	// allocation is the frame's own).
	kern::fail_nth(kern::fault::mbuf_alloc, 2);
	EXPECT_EQ(send_readonly("downstream", frame({{0x8100, 100}}, 0x0800)), ENOBUFS);
	kern::fail_nth(kern::fault::mbuf_alloc, 2);
	EXPECT_EQ(send_readonly("v100", frame({}, 0x0800)), ENOBUFS);
	EXPECT_TRUE(take("v100").empty());
	EXPECT_TRUE(take("downstream").empty());
	EXPECT_EQ(send_readonly("downstream", frame({{0x8100, 100}}, 0x0800)), 0);
	EXPECT_EQ(take("v100").size(), 1u);
}

}  // namespace
}  // namespace compose_test
