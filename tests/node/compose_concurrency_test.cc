// The composition node types with frames on several threads at once:
// tee's counts stay exact, and vlan's filters change while frames cross.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "../../include/netgraph/ng_tee.h"
#include "../../include/netgraph/ng_vlan.h"
#include "compose_fixture.h"

namespace compose_test {
namespace {

// Drives a tee node and a vlan node from several threads at once and checks that frames are
// neither lost, duplicated nor altered. Both tests join their senders before they read the probe's
// log, so the totals are final by then.
constexpr int THREADS = 4;
constexpr int FRAMES = 5000;

TEST_F(ComposeTest, TeeCountsEveryFrameOfThreadsSendingAtOnce)
{
	make("tee", {"left", "right", "left2right"});
	const bytes f = frame({}, 0x0800, 60);
	std::vector<std::thread> senders;
	std::atomic<int> failed{0};
	for (int t = 0; t < THREADS; t++)
		senders.emplace_back([&] {
			// Even rounds send into right and odd ones into left, so each thread gives each side
			// 2500 frames.
			for (int i = 0; i < FRAMES; i++)
				if (send(i % 2 ? "left" : "right", f) != 0)
					failed++;
		});
	for (std::thread &t : senders)
		t.join();
	EXPECT_EQ(failed.load(), 0);
	probe().replies.clear();
	ASSERT_EQ(msg(NGM_TEE_COOKIE, NGM_TEE_GET_STATS), 0);
	ng_tee_stats st;
	ASSERT_EQ(probe().replies.size(), 1u);
	memcpy(&st, probe().replies[0].data(), sizeof st);
	// 4 * 5000 / 2 = 10000 frames a side. The split is equal only while FRAMES is even.
	const uint64_t half = uint64_t(THREADS) * FRAMES / 2;
	EXPECT_EQ(st.left.inFrames, half);
	EXPECT_EQ(st.right.inFrames, half);
	EXPECT_EQ(st.right.outFrames, half);
	EXPECT_EQ(st.left2right.outFrames, half);
	EXPECT_EQ(st.left2right.outOctets, half * f.size());
	EXPECT_EQ(take("right").size(), half);
	EXPECT_EQ(take("left2right").size(), half);
	EXPECT_EQ(take("left").size(), half);
}

TEST_F(ComposeTest, VlanFiltersChangeWhileFramesCross)
{
	make("vlan", {"downstream", "nomatch", "v100"});
	const bytes tagged = frame({{0x8100, 100}}, 0x0800);
	std::atomic<bool> stop{false};
	std::vector<std::thread> senders;
	std::atomic<long> sent{0};
	for (int t = 0; t < THREADS; t++)
		senders.emplace_back([&] {
			while (!stop.load()) {
				// The send must succeed with or without the filter, because nomatch is connected
				// too.
				EXPECT_EQ(send("downstream", tagged), 0);
				sent++;
			}
		});
	ng_vlan_filter f = {};
	snprintf(f.hook, sizeof f.hook, "v100");
	f.vlan = 100;
	for (int i = 0; i < 500; i++) {
		// While the filter exists, frames tagged 100 leave by v100; between rounds they leave by
		// nomatch.
		EXPECT_EQ(msg(NGM_VLAN_COOKIE, NGM_VLAN_ADD_FILTER, f), 0);
		EXPECT_EQ(msg(NGM_VLAN_COOKIE, NGM_VLAN_DEL_FILTER, f.hook, sizeof f.hook), 0);
	}
	stop = true;
	for (std::thread &t : senders)
		t.join();
	// Every frame left by one hook or the other, whole.
	std::vector<bytes> matched = take("v100"), other = take("nomatch");
	EXPECT_EQ(long(matched.size() + other.size()), sent.load());
	// A matched frame comes out without its tag, an unmatched one just as it was sent.
	for (const bytes &b : matched)
		ASSERT_EQ(b, frame({}, 0x0800));
	for (const bytes &b : other)
		ASSERT_EQ(b, tagged);
}

}  // namespace
}  // namespace compose_test
