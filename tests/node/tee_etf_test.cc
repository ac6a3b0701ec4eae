// The tee and etf node types: where each frame goes, what their
// statistics say, and the refusals of etf's filters.
#include <cerrno>
#include <cstring>

#include "../../include/netgraph/ng_etf.h"
#include "../../include/netgraph/ng_tee.h"
#include "compose_fixture.h"

namespace compose_test {
namespace {

ng_tee_stats tee_stats(ComposeTest *, const bytes &reply)
{
	ng_tee_stats st;
	EXPECT_EQ(reply.size(), sizeof st);
	memcpy(&st, reply.data(), sizeof st);
	return st;
}

class TeeTest : public ComposeTest {
protected:
	ng_tee_stats stats(uint32_t cmd = NGM_TEE_GET_STATS)
	{
		probe().replies.clear();
		EXPECT_EQ(msg(NGM_TEE_COOKIE, cmd), 0);
		EXPECT_EQ(probe().replies.size(), 1u);
		return tee_stats(this, probe().replies.empty() ? bytes() : probe().replies[0]);
	}
};

TEST_F(TeeTest, EachDirectionPassesAndItsTapGetsACopy)
{
	make("tee", {"left", "right", "left2right", "right2left"});
	const bytes a = frame({}, 0x0800, 50), b = frame({}, 0x86dd, 100), c = frame({}, 0x0806, 28);
	EXPECT_EQ(send("left", a, {7}), 0);
	EXPECT_EQ(send_readonly("left", a), 0);
	EXPECT_EQ(send("right", b), 0);
	EXPECT_EQ(send("left2right", c), 0);
	EXPECT_EQ(send("right2left", c), 0);

	EXPECT_EQ(take("right"), (std::vector<bytes>{a, a, c}));
	EXPECT_EQ(take("left2right"), (std::vector<bytes>{a, a}));
	EXPECT_EQ(take("left"), (std::vector<bytes>{b, c}));
	EXPECT_EQ(take("right2left"), (std::vector<bytes>{b}));

	ng_tee_stats st = stats(NGM_TEE_GETCLR_STATS);
	const uint64_t la = a.size(), lb = b.size(), lc = c.size();
	EXPECT_EQ(st.left.inFrames, 2u);
	EXPECT_EQ(st.left.inOctets, 2 * la);
	EXPECT_EQ(st.left.outFrames, 2u);
	EXPECT_EQ(st.left.outOctets, lb + lc);
	EXPECT_EQ(st.right.inFrames, 1u);
	EXPECT_EQ(st.right.inOctets, lb);
	EXPECT_EQ(st.right.outFrames, 3u);
	EXPECT_EQ(st.right.outOctets, 2 * la + lc);
	EXPECT_EQ(st.left2right.inFrames, 1u);
	EXPECT_EQ(st.left2right.outFrames, 2u);
	EXPECT_EQ(st.left2right.outOctets, 2 * la);
	EXPECT_EQ(st.right2left.inFrames, 1u);
	EXPECT_EQ(st.right2left.outFrames, 1u);
	EXPECT_EQ(st.right2left.outOctets, lb);

	st = stats();
	ng_tee_stats zero = {};
	EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0) << "getclrstats cleared nothing";
	EXPECT_EQ(send("left", a), 0);
	EXPECT_EQ(msg(NGM_TEE_COOKIE, NGM_TEE_CLR_STATS), 0);
	st = stats();
	EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0) << "clrstats cleared nothing";
	EXPECT_EQ(msg(NGM_TEE_COOKIE, 77), EINVAL);
}

TEST_F(TeeTest, MissingHooksAreSkipped)
{
	make("tee", {"left", "left2right"});
	const bytes a = frame({}, 0x0800);
	EXPECT_EQ(send("left", a), 0);
	EXPECT_EQ(take("left2right"), (std::vector<bytes>{a}));
	EXPECT_EQ(send("left2right", a), 0);
	EXPECT_TRUE(take("left").empty());
	ng_tee_stats st = stats();
	EXPECT_EQ(st.left.inFrames, 1u);
	EXPECT_EQ(st.right.outFrames, 0u);
	EXPECT_EQ(st.left2right.outFrames, 1u);
	// No copy when memory is short; the frame still passes.
	ASSERT_EQ(kern::node_connect(probe_, "right", node_, "right"), 0);
	kern::fail_nth(kern::fault::mbuf_alloc, 2);
	EXPECT_EQ(send("left", a), 0);
	EXPECT_EQ(take("right").size(), 1u);
	EXPECT_TRUE(take("left2right").empty());
	// Only the four hooks are made.
	EXPECT_EQ(kern::node_connect(probe_, "middle", node_, "middle"), EINVAL);
	EXPECT_NE(console().find("no hook \"middle\""), std::string::npos);
}

class EtfTest : public ComposeTest {
protected:
	void SetUp() override
	{
		ComposeTest::SetUp();
		make("etf", {"downstream", "nomatch", "ip4", "ip6", "arp"});
		ASSERT_EQ(set(0x0800, "ip4"), 0);
		ASSERT_EQ(set(0x86dd, "ip6"), 0);
	}
	int set(uint16_t type, const char *hook)
	{
		ng_etf_filter f = {};
		snprintf(f.matchhook, sizeof f.matchhook, "%s", hook);
		f.ethertype = type;
		return msg(NGM_ETF_COOKIE, NGM_ETF_SET_FILTER, f);
	}
};

TEST_F(EtfTest, FramesLeaveByTheirEtherTypesHookAndOthersByNomatch)
{
	const bytes v4 = frame({}, 0x0800), v6 = frame({}, 0x86dd), arp = frame({}, 0x0806, 28);
	const bytes tagged = frame({{0x8100, 5}}, 0x0800);
	EXPECT_EQ(send("downstream", v4, {13}), 0);
	EXPECT_EQ(send_readonly("downstream", v6), 0);
	EXPECT_EQ(send("downstream", arp), 0);
	EXPECT_EQ(send("downstream", tagged), 0);
	EXPECT_EQ(send("downstream", bytes(13, 0)), EINVAL);
	EXPECT_EQ(take("ip4"), (std::vector<bytes>{v4}));
	EXPECT_EQ(take("ip6"), (std::vector<bytes>{v6}));
	EXPECT_EQ(take("nomatch"), (std::vector<bytes>{arp, tagged}));
	// Into any other hook: out of downstream, unchanged.
	EXPECT_EQ(send("ip6", v6), 0);
	EXPECT_EQ(send("nomatch", arp), 0);
	EXPECT_EQ(send("arp", arp), 0);
	EXPECT_EQ(take("downstream"), (std::vector<bytes>{v6, arp, arp}));

	probe().replies.clear();
	ASSERT_EQ(msg(NGM_ETF_COOKIE, NGM_ETF_GET_STATUS), 0);
	ASSERT_EQ(probe().replies.size(), 1u);
	ng_etf_stats st;
	ASSERT_EQ(probe().replies[0].size(), sizeof st);
	memcpy(&st, probe().replies[0].data(), sizeof st);
	EXPECT_EQ(st.packets_in, 5u);
	EXPECT_EQ(st.packets_out, 3u);
}

TEST_F(EtfTest, BadFiltersAreRefusedAndChangeNothing)
{
	struct {
		uint16_t type;
		const char *hook;
		int error;
		const char *line;
	} cases[] = {
		{0x86dd, "arp", EINVAL, "EtherType 0x86dd goes to hook \"ip6\" already"},
		{0x0806, "downstream", EINVAL, "takes no filter"},
		{0x0806, "nomatch", EINVAL, "takes no filter"},
		{0x0806, "absent", ENOENT, "no hook \"absent\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		console();
		EXPECT_EQ(set(c.type, c.hook), c.error);
		EXPECT_NE(console().find(c.line), std::string::npos);
	}
	EXPECT_EQ(msg(NGM_ETF_COOKIE, NGM_ETF_SET_FILTER, "ip4", 4), EINVAL);
	EXPECT_EQ(send("downstream", frame({}, 0x86dd)), 0);
	EXPECT_EQ(take("ip6").size(), 1u);
	EXPECT_TRUE(take("arp").empty());
	// One hook may take several EtherTypes; its filters go with it.
	EXPECT_EQ(set(0x0806, "ip4"), 0);
	EXPECT_EQ(send("downstream", frame({}, 0x0806)), 0);
	EXPECT_EQ(take("ip4").size(), 1u);
	EXPECT_EQ(kern::node_rmhook(node_, "ip4"), 0);
	EXPECT_EQ(set(0x0800, "arp"), 0);
	EXPECT_EQ(send("downstream", frame({}, 0x0806)), 0);
	EXPECT_EQ(take("nomatch").size(), 1u);
}

}  // namespace
}  // namespace compose_test
