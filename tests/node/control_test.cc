// Control messages: tests of the request, replies byte for byte, the
// database states, the SHOW walk, settings and traces.
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <tuple>

#include "node_fixture.h"

namespace tallix_test {
namespace {

// Exercises the node's control messages against two hooks, one request at a time, and compares
// results, replies, console lines and the hook's own state in memory with exact expectations. The
// fixture freezes the clock and sets both hooks to raw IP, so times and byte counts can be written
// down as constants. Replies queue up at the feeder, so a test has to take or clear those it
// caused before it can claim that none arrived. SHOW keeps a position between requests, which
// makes the order and number of SHOWs part of what several tests check.
constexpr int64_t T0 = 1760000000;

class ControlTest : public NodeTest {
protected:
	void SetUp() override
	{
		NodeTest::SetUp();
		// The clock must stand still before the hooks are added: their statistics take the
		// creation time from it, and later tests expect exactly T0 there.
		kern::time_freeze(T0);
		ASSERT_EQ(add_hook("h_in"), 0);
		ASSERT_EQ(add_hook("h_out"), 0);
		// With raw IP the tests can send ipv4() output without an Ethernet header. A packet with
		// an empty UDP payload then counts 28 bytes, 20 for IP and 8 for UDP, the number all byte
		// totals below are built on.
		ASSERT_EQ(msg(NGM_TALLIX_SETDLT, "h_in", DLT_RAW), 0);
		ASSERT_EQ(msg(NGM_TALLIX_SETDLT, "h_out", DLT_RAW), 0);
	}

	// n flows through the hook: flow i goes to 10.x.y.z with i in the low
	// bits, so consecutive flows land in different buckets.
	void flows(const char *hook, int n, int first = 0, uint32_t base = 0x0a000000)
	{
		for (int i = first; i < first + n; i++) {
			ip_fields s;
			char src[16], dst[16];
			uint32_t a = base + uint32_t(i);
			snprintf(dst, sizeof(dst), "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
			snprintf(src, sizeof(src), "%u.%u.%u.%u", a & 255, (a >> 8) & 255, (a >> 16) & 255, a >> 24);
			s.src = src;
			s.dst = dst;
			s.payload = udp(1, 2);
			// A fatal failure returns from this helper only; the test that called it carries on.
			ASSERT_EQ(send(hook, ipv4(s)), 0) << i;
		}
	}
	// Walks the hook's checkpointed table with SHOW to its end: the
	// chunks in order, checking every reply on the way.
	std::vector<flow_chunk> show_all(const char *hook)
	{
		std::vector<flow_chunk> out;
		// The bound ends the loop should SHOW never answer with an empty chunk.
		for (int guard = 0; guard < 100000; guard++) {
			flow_chunk c;
			// The empty chunk that closes a walk is used up here and not returned. The SHOW after
			// it begins again at the first chunk, so a complete show_all() leaves the hook ready
			// for another walk.
			if (!show_one(hook, &c) || c.count == 0)
				break;
			out.push_back(c);
		}
		return out;
	}
	// Returns false, with *c untouched, when the request is refused or the payload has the wrong
	// size. An empty chunk is a success, so callers look at count themselves.
	bool show_one(const char *hook, flow_chunk *c)
	{
		if (msg(NGM_TALLIX_SHOW, hook) != 0)
			return false;
		reply r = take_reply();
		EXPECT_EQ(r.hdr.arglen, sizeof(flow_chunk));
		// Checked before the copy, which would otherwise read past the end of a short reply.
		if (r.payload.size() != sizeof(flow_chunk))
			return false;
		memcpy(c, r.payload.data(), sizeof(*c));
		check_image(*c);
		return true;
	}
	// A SHOW image: reserved bytes, unused slots and the link are zero.
	static void check_image(const flow_chunk &c)
	{
		// Looks at the image as raw bytes, because a stray kernel pointer or old memory would not
		// show in the named fields. Bytes 16 to 19 are left out since they hold the count.
		const uint8_t *b = reinterpret_cast<const uint8_t *>(&c);
		for (int i = 0; i < 16; i++)
			EXPECT_EQ(b[i], 0) << "reserved byte " << i;
		for (int i = 20; i < 24; i++)
			EXPECT_EQ(b[i], 0) << "reserved byte " << i;
		for (int i = 2024; i < 2032; i++)
			EXPECT_EQ(b[i], 0) << "link byte " << i;
		EXPECT_GE(c.count, 0);
		EXPECT_LE(c.count, FLOW_CHUNK_RECORDS);
		// Records of 40 bytes start at byte 24. With 3 records the unused part runs from byte 144
		// to 2023; with 50 it starts at 2024 and the loop has nothing to check.
		for (size_t i = 24 + 40 * size_t(c.count); i < 2024; i++)
			ASSERT_EQ(b[i], 0) << "unused slot byte " << i;
	}
	// The request is the first message block taken, its reply the second.
	static void fail_reply() { kern::fail_nth(kern::fault::malloc_netgraph_msg, 2); }
	// A shallow copy: it holds the table pointers, not the tables. Comparing two snapshots shows a
	// table that was replaced or a counter that moved, but not a record altered in place.
	hook_priv snapshot(const char *hook) { return *priv(hook); }
	static bool same_state(const hook_priv &a, const hook_priv &b)
	{
		return memcmp(&a, &b, sizeof(a)) == 0;
	}
};

// Builds an argument of exactly len bytes, zero filled behind the name. A len no greater than the
// name's length cuts it and leaves no terminating zero: "h_out" needs at least 6.
bytes
name_arg(const char *name, size_t len = HOOK_ARG_NAME_LEN)
{
	bytes b(len, 0);
	memcpy(b.data(), name, std::min(len, strlen(name)));
	return b;
}

// The hook first gets a threshold, tracing and three records, so that a request carried out by
// mistake has something to change and a way to show itself on the console.
TEST_F(ControlTest, RefusedRequestsChangeNothingAndGetNoReply)
{
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_out", 100), 0);
	ASSERT_EQ(msg(NGM_TALLIX_DLEVEL, "h_out", DEBUG_MESSAGES), 0);
	flows("h_out", 3);
	kern::console_take();

	// Fills the whole name field, so no zero byte can be found inside it.
	bytes unterminated(32, 'x');
	// The value starts at byte 32, so 35 bytes hold only three of its four.
	bytes value_short = name_arg("h_out", 35);
	bytes short_name = name_arg("h_out", 4);  // "h_ou", no zero byte
	struct {
		const char *what;
		uint32_t cookie;
		uint32_t cmd;
		bytes arg;
		int result;
	} cases[] = {
		{"wrong cookie, HINFO", 0x3a62d639, NGM_TALLIX_HINFO, name_arg("h_out"), EINVAL},
		{"wrong cookie, CLEAR", 1, NGM_TALLIX_CLEAR, name_arg("h_out"), EINVAL},
		{"wrong cookie, VERSION", 0, NGM_TALLIX_VERSION, name_arg("h_out"), EINVAL},
		{"cmd 0", NGM_TALLIX_COOKIE, 0, name_arg("h_out"), EINVAL},
		{"cmd 13", NGM_TALLIX_COOKIE, 13, name_arg("h_out"), EINVAL},
		{"cmd 0xffffffff", NGM_TALLIX_COOKIE, 0xffffffff, name_arg("h_out"), EINVAL},
		{"arglen 0, HINFO", NGM_TALLIX_COOKIE, NGM_TALLIX_HINFO, {}, EINVAL},
		{"arglen 0, CHECK", NGM_TALLIX_COOKIE, NGM_TALLIX_CHECK, {}, EINVAL},
		{"arglen 0, CFLAGS", NGM_TALLIX_COOKIE, NGM_TALLIX_CFLAGS, {}, EINVAL},
		{"name without zero byte", NGM_TALLIX_COOKIE, NGM_TALLIX_HINFO, unterminated, EINVAL},
		{"name cut by arglen", NGM_TALLIX_COOKIE, NGM_TALLIX_CLEAR, short_name, EINVAL},
		{"value cut by arglen", NGM_TALLIX_COOKIE, NGM_TALLIX_STHRS, value_short, EINVAL},
		{"value missing", NGM_TALLIX_COOKIE, NGM_TALLIX_SFLAGS, name_arg("h_out"), EINVAL},
		{"no such hook", NGM_TALLIX_COOKIE, NGM_TALLIX_CHECK, name_arg("h_ou"), ENOENT},
		{"hook name in other case", NGM_TALLIX_COOKIE, NGM_TALLIX_AINFO, name_arg("H_OUT"), ENOENT},
		{"empty hook name", NGM_TALLIX_COOKIE, NGM_TALLIX_SHOW, name_arg(""), ENOENT},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Taken anew for each case, so a change is reported under the case that made it.
		hook_priv before = snapshot("h_out");
		EXPECT_EQ(request(c.cmd, c.arg, c.cookie), c.result);
		EXPECT_TRUE(feeder_replies().empty());
		EXPECT_TRUE(same_state(before, snapshot("h_out")));
		// Refused before the hook was found: no trace.
		EXPECT_TRUE(kern::console_take().empty());
	}

	// A name ended within a short argument is still a name.
	EXPECT_EQ(request(NGM_TALLIX_HINFO, name_arg("h_out", 6)), 0);
	EXPECT_EQ(take_reply().hdr.arglen, sizeof(hook_info));
	// Longer arguments are fine; bytes after the name's zero are not read.
	bytes long_arg = name_arg("h_out", 40);
	// Byte 20 lies in the name field, behind the zero at byte 5. The value at byte 32 must still
	// be picked up, with four spare bytes following it.
	long_arg[20] = 'z';
	int32_t v = 77;
	memcpy(&long_arg[32], &v, 4);
	EXPECT_EQ(request(NGM_TALLIX_STHRS, long_arg), 0);
	EXPECT_EQ(priv("h_out")->info.threshold, 77u);
}

TEST_F(ControlTest, HookWithoutStateIsNotFound)
{
	hook_p h = ng_findhook(node_, "h_out");
	void *state = ng_hook_private(h);
	// Makes the hook look as if it had no accounting state, while its name can still be found.
	ng_hook_set_private(h, nullptr);
	// Relies on the hook commands being numbered without gaps from HINFO to CFLAGS. The value 1
	// gives the setting commands a complete argument, so that ENOENT is the only reason left to
	// refuse them.
	for (uint32_t cmd = NGM_TALLIX_HINFO; cmd <= NGM_TALLIX_CFLAGS; cmd++)
		EXPECT_EQ(msg(cmd, "h_out", 1), ENOENT) << cmd;
	EXPECT_TRUE(feeder_replies().empty());
	// Put back before the fixture takes the node down, as the hook's pointer is the way to its
	// state.
	ng_hook_set_private(h, state);
}

// Builds a history with known totals: four flows recorded, one refused, one more recorded. That
// makes 6 packets seen, 5 records and 1 packet over the threshold.
TEST_F(ControlTest, RepliesAreExactToTheByte)
{
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_in", 10), 0);
	ASSERT_EQ(msg(NGM_TALLIX_SFLAGS, "h_in", FLAG_SAVETIME), 0);
	flows("h_in", 4);
	// Lowering the threshold below the record count drops nothing; it only keeps new flows out.
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_in", 2), 0);  // 4 records, threshold 2
	ip_fields refused;
	refused.dst = "10.77.0.1";
	refused.payload = udp(1, 2);
	ASSERT_EQ(send("h_in", ipv4(refused)), ENOMEM);
	// Makes room for the fifth record and also clears the time of the refusal. The count of
	// refused packets stays, which is why threshold_exceeded is 0 below while exceed_packets is 1.
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_in", 10), 0);
	flows("h_in", 1, 51);
	hook_priv *hp = priv("h_in");

	// The payloads point into the live hook, so each reply has to match its memory byte for byte.
	// This works because the three queries do not change what they report.
	struct {
		uint32_t cmd;
		uint32_t arglen;
		const void *payload;
	} cases[] = {
		{NGM_TALLIX_HINFO, 48, &hp->info},
		{NGM_TALLIX_AINFO, 48, &hp->active_stats},
		{NGM_TALLIX_CINFO, 48, &hp->checkpointed_stats},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cmd);
		EXPECT_EQ(msg(c.cmd, "h_in"), 0);
		reply r = take_reply();
		const auto &h = r.hdr;
		EXPECT_EQ(h.version, NG_VERSION);
		EXPECT_EQ(h.spare[0] | h.spare[1] | h.spare[2], 0);
		EXPECT_EQ(h.arglen, c.arglen);
		EXPECT_EQ(h.cmd, c.cmd);
		EXPECT_EQ(h.flags, NGF_RESP);
		// The reply carries the token of its request, by which a sender can match the two.
		EXPECT_EQ(h.token, last_token_);
		EXPECT_EQ(h.typecookie, NGM_TALLIX_COOKIE);
		char cmdstr[32] = {};
		snprintf(cmdstr, sizeof(cmdstr), "cmd%u", c.cmd);
		// Compares all 32 bytes, so anything left behind the end of the string is found too.
		EXPECT_EQ(memcmp(h.cmdstr, cmdstr, 32), 0);
		ASSERT_EQ(r.payload.size(), c.arglen);
		EXPECT_EQ(memcmp(r.payload.data(), c.payload, c.arglen), 0);
	}

	// The hook information as the hook has it, reserved bytes zero.
	EXPECT_EQ(msg(NGM_TALLIX_HINFO, "h_in"), 0);
	reply r = take_reply();
	hook_info hi;
	memcpy(&hi, r.payload.data(), sizeof(hi));
	EXPECT_EQ(hi.total_packets, 6u);
	EXPECT_EQ(hi.total_bytes, 6u * 28);
	EXPECT_EQ(hi.record_count, 5u);
	EXPECT_EQ(hi.threshold, 10u);
	EXPECT_EQ(hi.threshold_exceeded, 0);  // STHRS reset it
	// SFLAGS adds bits to those already set: the test set only FLAG_SAVETIME, and FLAG_INCOMING
	// was on the hook before.
	EXPECT_EQ(hi.flags, FLAG_INCOMING | FLAG_SAVETIME);
	EXPECT_EQ(hi.dlt, DLT_RAW);
	EXPECT_EQ(hi.reserved0 | hi.reserved1, 0u);

	EXPECT_EQ(msg(NGM_TALLIX_AINFO, "h_in"), 0);
	r = take_reply();
	db_stats a;
	memcpy(&a, r.payload.data(), sizeof(a));
	EXPECT_EQ(a.packets, 5u);
	EXPECT_EQ(a.bytes, 5u * 28);
	EXPECT_EQ(a.exceed_packets, 1u);
	EXPECT_EQ(a.exceed_bytes, 28u);
	EXPECT_EQ(a.created, T0);
	EXPECT_EQ(a.last_updated, T0);
	EXPECT_EQ(a.reserved0 | a.reserved1, 0u);
}

TEST_F(ControlTest, VersionOnANodeWithoutHooksAndWithAnyArgument)
{
	node_p bare = nullptr;
	ASSERT_EQ(kern::node_make("tallix", &bare), 0);
	// The request helpers address node_, so swapping redirects them without further changes.
	std::swap(node_, bare);  // requests go to the bare node
	// Empty, naming no hook, and without a zero byte: arguments for which a hook command is
	// refused.
	for (const bytes &arg : {bytes{}, name_arg("nosuchhook"), bytes(32, 'x')}) {
		EXPECT_EQ(request(NGM_TALLIX_VERSION, arg), 0);
		reply r = take_reply();
		EXPECT_EQ(r.hdr.version, NG_VERSION);
		EXPECT_EQ(r.hdr.arglen, sizeof(version_info));
		EXPECT_EQ(r.hdr.cmd, NGM_TALLIX_VERSION);
		EXPECT_EQ(r.hdr.flags, NGF_RESP);
		EXPECT_EQ(r.hdr.token, last_token_);
		// 4 bytes of API version and 512 of version text.
		ASSERT_EQ(r.payload.size(), 516u);
		version_info vi;
		memcpy(&vi, r.payload.data(), sizeof(vi));
		EXPECT_EQ(vi.api_version, 3);
		size_t n = strnlen(vi.module_version, sizeof(vi.module_version));
		// Proves that a zero byte exists before the text is compared as a C string.
		ASSERT_LT(n, 512u);
		EXPECT_STREQ(vi.module_version, rcs_id);
		EXPECT_NE(std::string(vi.module_version).find("ng_tallix"), std::string::npos);
		for (size_t i = n; i < 512; i++)
			ASSERT_EQ(vi.module_version[i], 0) << i;
	}
	// Not a hook message: nothing traced.
	EXPECT_TRUE(kern::console_take().empty());
	// Swapped back before the shutdown, so that bare is again the node made here and the fixture
	// gets its own node back.
	std::swap(node_, bare);
	EXPECT_EQ(kern::node_shutdown(bare), 0);
	ng_unref_node(bare);
}

// The state is given by which of the two tables exist. CHECK needs an active table and no
// checkpoint. If the new active table cannot be allocated, the old one has still been moved, and
// CLEAR then leads to EMPTY, from where neither message brings back an active table.
TEST_F(ControlTest, DatabaseStatesAndTransitions)
{
	enum state { ACTIVE, CHECKPOINTED, CHECKPOINTED_NO_ACTIVE, EMPTY };
	auto state_of = [&]() {
		hook_priv *hp = priv("h_out");
		if (hp->active_table && !hp->checkpointed_table)
			return ACTIVE;
		if (hp->active_table)
			return CHECKPOINTED;
		return hp->checkpointed_table ? CHECKPOINTED_NO_ACTIVE : EMPTY;
	};
	// The rows form one sequence: each starts in the state the row before it left, so they cannot
	// be reordered or removed singly.
	struct {
		uint32_t cmd;
		bool fail_table;
		int result;
		state after;
	} steps[] = {
		{NGM_TALLIX_CLEAR, false, 0, ACTIVE},
		{NGM_TALLIX_CHECK, false, 0, CHECKPOINTED},
		{NGM_TALLIX_CHECK, false, EINVAL, CHECKPOINTED},
		{NGM_TALLIX_CLEAR, false, 0, ACTIVE},
		{NGM_TALLIX_CHECK, true, ENOMEM, CHECKPOINTED_NO_ACTIVE},
		{NGM_TALLIX_CHECK, false, EINVAL, CHECKPOINTED_NO_ACTIVE},
		{NGM_TALLIX_CLEAR, false, 0, EMPTY},
		{NGM_TALLIX_CHECK, false, EINVAL, EMPTY},
		{NGM_TALLIX_CLEAR, false, 0, EMPTY},
		{NGM_TALLIX_CHECK, false, EINVAL, EMPTY},
	};
	ASSERT_EQ(state_of(), ACTIVE);
	int i = 0;
	for (auto &s : steps) {
		SCOPED_TRACE(i++);
		hook_priv before = snapshot("h_out");
		// Hits the allocation of the new table; message blocks are counted under a fault of their
		// own.
		if (s.fail_table)
			kern::fail_nth(kern::fault::malloc_netgraph, 1);
		EXPECT_EQ(msg(s.cmd, "h_out"), s.result);
		kern::fail_clear();
		EXPECT_EQ(state_of(), s.after);
		// Only EINVAL promises an unchanged hook. The ENOMEM row is left out because its
		// checkpoint has taken place.
		if (s.result == EINVAL) {
			EXPECT_TRUE(same_state(before, snapshot("h_out")));
		}
		EXPECT_TRUE(feeder_replies().empty());
	}
	// Without an active table every packet is ENOMEM; the queries still
	// answer.
	ip_fields s;
	s.payload = udp(1, 2);
	EXPECT_EQ(send("h_out", ipv4(s)), ENOMEM);
	EXPECT_EQ(msg(NGM_TALLIX_SHOW, "h_out"), 0);
	// One empty image, 2032 bytes being the size of a whole chunk.
	EXPECT_EQ(take_reply().payload, bytes(2032, 0));
}

TEST_F(ControlTest, CheckpointMovesTheStatisticsAndRestartsTheCount)
{
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_out", 3), 0);
	kern::time_freeze(T0 + 10);
	flows("h_out", 3);
	ip_fields s;
	s.dst = "10.200.0.1";
	s.payload = udp(1, 2);
	EXPECT_EQ(send("h_out", ipv4(s)), ENOMEM);  // flow 4 refused
	hook_priv *hp = priv("h_out");
	flow_table *active = hp->active_table;
	// Kept for comparison: a checkpoint restarts the record count but does not forget when the
	// threshold was exceeded.
	int64_t exceeded = hp->info.threshold_exceeded;

	kern::time_freeze(T0 + 20);
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
	EXPECT_EQ(hp->checkpointed_table, active);  // moved, not copied
	EXPECT_NE(hp->active_table, nullptr);
	EXPECT_EQ(hp->info.record_count, 0u);
	EXPECT_EQ(hp->info.total_packets, 4u);
	EXPECT_EQ(hp->info.threshold, 3u);
	EXPECT_EQ(hp->info.threshold_exceeded, exceeded);

	db_stats want_a{}, want_c{};
	want_a.created = T0 + 20;
	want_c.packets = 3;
	want_c.bytes = 3 * 28;
	want_c.exceed_packets = 1;
	want_c.exceed_bytes = 28;
	want_c.created = T0;
	// The time of the checkpoint, not T0 + 10 when the last packet came.
	want_c.last_updated = T0 + 20;
	EXPECT_EQ(msg(NGM_TALLIX_AINFO, "h_out"), 0);
	EXPECT_EQ(take_reply().payload, bytes((uint8_t *)&want_a, (uint8_t *)(&want_a + 1)));
	EXPECT_EQ(msg(NGM_TALLIX_CINFO, "h_out"), 0);
	EXPECT_EQ(take_reply().payload, bytes((uint8_t *)&want_c, (uint8_t *)(&want_c + 1)));

	// The count starts again: three new flows fit, the fourth does not.
	flows("h_out", 3, 100);
	// The same flow as before. Its first packet was refused and left no record, so it counts as
	// new again and meets a table already holding three.
	EXPECT_EQ(send("h_out", ipv4(s)), ENOMEM);
	EXPECT_EQ(hp->info.record_count, 3u);

	// CLEAR zeroes the checkpointed statistics, also with nothing held.
	for (int round = 0; round < 2; round++) {
		EXPECT_EQ(msg(NGM_TALLIX_CLEAR, "h_out"), 0);
		EXPECT_EQ(hp->checkpointed_table, nullptr);
		EXPECT_EQ(msg(NGM_TALLIX_CINFO, "h_out"), 0);
		EXPECT_EQ(take_reply().payload, bytes(48, 0));
	}
}

TEST_F(ControlTest, ShowWalksTheCheckpointChunkByChunk)
{
	// Nothing checkpointed: one empty image.
	flow_chunk c;
	ASSERT_TRUE(show_one("h_out", &c));
	EXPECT_EQ(c.count, 0);

	// A checkpoint of a period without packets: count 0 at once.
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
	ASSERT_TRUE(show_one("h_out", &c));
	EXPECT_EQ(c.count, 0);
	ASSERT_EQ(msg(NGM_TALLIX_CLEAR, "h_out"), 0);

	// 120 flows over buckets, plus 60 into one bucket (a full chunk and a
	// second one).
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_out", 1000), 0);
	kern::time_freeze(T0 + 1);
	flows("h_out", 120);
	// The second packet of each flow must find the first one's record, so 60 flows add 60 records
	// and not 120. They fill one chunk of 50 and put 10 in the next.
	for (int i = 0; i < 60; i++) {
		ip_fields s;
		std::string src = "172.16.0." + std::to_string(i);
		s.src = src.c_str();
		s.dst = "192.168.1.10";
		s.payload = udp(1, 2);
		ASSERT_EQ(send("h_out", ipv4(s)), 0);
		ASSERT_EQ(send("h_out", ipv4(s)), 0);
	}
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
	flow_table *t = priv("h_out")->checkpointed_table;
	// The expected walk, read straight from the table. The copies still contain their links, which
	// SHOW blanks, so only counts and records are compared below.
	std::vector<flow_chunk> direct;
	for (int b = 0; b < FLOW_HASH_SIZE; b++)
		for (flow_chunk *ch = t->buckets[b].head; ch; ch = ch->next)
			direct.push_back(*ch);

	// The second round shows that the empty reply ending the first walk has rewound it.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		std::vector<flow_chunk> walked = show_all("h_out");
		ASSERT_EQ(walked.size(), direct.size());
		bool saw_full = false;
		for (size_t i = 0; i < walked.size(); i++) {
			// Bucket order, list order, records as made; no link leaves.
			ASSERT_EQ(walked[i].count, direct[i].count);
			EXPECT_EQ(memcmp(walked[i].records, direct[i].records, sizeof(direct[i].records)), 0);
			saw_full |= walked[i].count == 50;
		}
		EXPECT_TRUE(saw_full);
		size_t records = 0;
		for (auto &w : walked)
			records += size_t(w.count);
		EXPECT_EQ(records, 180u);
	}

	// Abandoned halfway, the walk goes on at the next SHOW.
	ASSERT_TRUE(show_one("h_out", &c));
	ASSERT_TRUE(show_one("h_out", &c));
	EXPECT_EQ(memcmp(c.records, direct[1].records, sizeof(c.records)), 0);
	// A SHOW of another hook without a checkpoint does not disturb it.
	ASSERT_TRUE(show_one("h_in", &c));
	EXPECT_EQ(c.count, 0);
	// A SHOW whose reply cannot be allocated does not move it either.
	fail_reply();
	EXPECT_EQ(msg(NGM_TALLIX_SHOW, "h_out"), ENOMEM);
	EXPECT_TRUE(feeder_replies().empty());
	kern::fail_clear();
	ASSERT_TRUE(show_one("h_out", &c));
	EXPECT_EQ(memcmp(c.records, direct[2].records, sizeof(c.records)), 0);
	// CLEAR ends it; after a new checkpoint the walk starts at the first chunk.
	ASSERT_EQ(msg(NGM_TALLIX_CLEAR, "h_out"), 0);
	ASSERT_TRUE(show_one("h_out", &c));
	EXPECT_EQ(c.count, 0);
	flows("h_out", 120);
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
	flow_table *t2 = priv("h_out")->checkpointed_table;
	int b = 0;
	// Ends because the new checkpoint holds 120 records. The old walk had gone three chunks deep,
	// so a position carried over to this table would show as a wrong first chunk.
	while (t2->buckets[b].head == nullptr)
		b++;
	ASSERT_TRUE(show_one("h_out", &c));
	EXPECT_EQ(memcmp(c.records, t2->buckets[b].head->records, sizeof(c.records)), 0);
}

// Each hook's walk keeps to its own table, also when SHOWs of two hooks
// and of two nodes interleave.
TEST_F(ControlTest, InterleavedWalksReturnEachHookItsOwnRecordsOnce)
{
	for (const char *h : {"h_in", "h_out"})
		ASSERT_EQ(msg(NGM_TALLIX_STHRS, h, 1000), 0);
	// The two address ranges do not overlap, so a record returned for the wrong hook is recognised
	// by its destination.
	flows("h_in", 300, 0, 0x0a000000);
	flows("h_out", 200, 0, 0xac100000);
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_in"), 0);
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);

	// A multiset keeps repeated destinations; a plain set would hide a record returned twice.
	std::map<std::string, std::multiset<uint32_t>> got;
	std::map<std::string, bool> done;
	for (int guard = 0; guard < 10000 && !(done["h_in"] && done["h_out"]); guard++) {
		for (const char *h : {"h_in", "h_out"}) {
			flow_chunk c;
			// A finished hook must not be asked again: its next SHOW would start a new walk and
			// add every record a second time.
			if (done[h])
				continue;
			ASSERT_TRUE(show_one(h, &c));
			if (c.count == 0)
				done[h] = true;
			for (auto &r : chunk_records(c))
				got[h].insert(ntohl(r.key.dst));
		}
	}
	for (auto [h, base, n] : {std::tuple{"h_in", 0x0a000000u, 300u}, {"h_out", 0xac100000u, 200u}}) {
		std::multiset<uint32_t> want;
		for (uint32_t i = 0; i < n; i++)
			want.insert(base + i);
		EXPECT_EQ(got[h], want) << h;
	}
}

TEST_F(ControlTest, ReplyThatCannotBeAddressedIsLost)
{
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_out", 100), 0);
	flows("h_out", 3);
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
	// The complete walk provides the expected chunks and leaves the position at the first of them.
	std::vector<flow_chunk> all = show_all("h_out");
	ASSERT_EQ(all.size(), 3u);

	// Without a return address the reply is built, then cannot be
	// addressed: the framework's error is the result, and nothing arrives.
	for (uint32_t cmd : {NGM_TALLIX_HINFO, NGM_TALLIX_VERSION, NGM_TALLIX_SHOW}) {
		SCOPED_TRACE(cmd);
		// Of the three only SHOW moves a walk, and it does so once the reply is built. That
		// differs from a reply that cannot be allocated, which leaves the position alone.
		EXPECT_EQ(request_from(nullptr, cmd, name_arg("h_out")), EINVAL);
		EXPECT_TRUE(feeder_replies().empty());
	}
	// The walk moved past the chunk whose reply was lost.
	flow_chunk c;
	ASSERT_TRUE(show_one("h_out", &c));
	EXPECT_EQ(memcmp(&c, &all[1], sizeof(c)), 0);
}

TEST_F(ControlTest, SettingsStoreTheValueAsGiven)
{
	hook_priv *hp = priv("h_in");
	// Values accumulate, so each row lists the complete settings after its message. SFLAGS adds
	// bits: 0x1 with 0x102 gives 0x103. CFLAGS takes them away: without 0x1 that leaves 0x102, and
	// -1 clears all. A value of 0 changes nothing for either. Link types are stored even when
	// unknown or negative.
	struct {
		uint32_t cmd;
		int32_t value;
		uint32_t threshold, debug, flags;
		int32_t dlt;
	} steps[] = {
		{NGM_TALLIX_STHRS, -1, 0xffffffff, 0, FLAG_INCOMING, DLT_RAW},
		{NGM_TALLIX_DLEVEL, 0x7f, 0xffffffff, 0x7f, FLAG_INCOMING, DLT_RAW},
		{NGM_TALLIX_SETDLT, 4242, 0xffffffff, 0x7f, FLAG_INCOMING, 4242},
		{NGM_TALLIX_SETDLT, -5, 0xffffffff, 0x7f, FLAG_INCOMING, -5},
		{NGM_TALLIX_SFLAGS, 0, 0xffffffff, 0x7f, FLAG_INCOMING, -5},
		{NGM_TALLIX_SFLAGS, FLAG_VERBOSE | 0x100, 0xffffffff, 0x7f, 0x103, -5},
		{NGM_TALLIX_CFLAGS, FLAG_INCOMING, 0xffffffff, 0x7f, 0x102, -5},
		{NGM_TALLIX_CFLAGS, 0, 0xffffffff, 0x7f, 0x102, -5},
		{NGM_TALLIX_CFLAGS, -1, 0xffffffff, 0x7f, 0, -5},
		{NGM_TALLIX_STHRS, 5, 5, 0x7f, 0, -5},
	};
	for (auto &s : steps) {
		SCOPED_TRACE(s.cmd);
		EXPECT_EQ(msg(s.cmd, "h_in", s.value), 0);
		EXPECT_EQ(hp->info.threshold, s.threshold);
		EXPECT_EQ(hp->info.debug_level, s.debug);
		EXPECT_EQ(hp->info.flags, s.flags);
		EXPECT_EQ(hp->info.dlt, s.dlt);
		EXPECT_TRUE(feeder_replies().empty());
	}
	// STHRS forgets the last refusal.
	ASSERT_EQ(msg(NGM_TALLIX_SETDLT, "h_in", DLT_RAW), 0);
	// With a threshold of 0 even the first flow is refused.
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_in", 0), 0);
	ip_fields s;
	s.payload = udp(1, 2);
	EXPECT_EQ(send("h_in", ipv4(s)), ENOMEM);
	EXPECT_EQ(hp->info.threshold_exceeded, T0);
	// Sets the value it already has, which shows that the reset does not depend on a change.
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_in", 0), 0);
	EXPECT_EQ(hp->info.threshold_exceeded, 0);
	kern::console_take();
}

// Whether a message is traced depends on the level before it is carried out: the DLEVEL that turns
// tracing on is silent, the one that turns it off is still printed.
TEST_F(ControlTest, TraceLinesOfEveryMessage)
{
	ASSERT_EQ(msg(NGM_TALLIX_DLEVEL, "h_out", DEBUG_MESSAGES), 0);
	EXPECT_TRUE(kern::console_take().empty());  // turned on: not traced
	// The order matters: the second CHECK fails because the first one's checkpoint is still held,
	// and the DLEVEL that ends tracing has to come last.
	struct {
		uint32_t cmd;
		int32_t value;
		const char *line;
	} cases[] = {
		{NGM_TALLIX_HINFO, 0, "NGM_TALLIX_HINFO message received for h_out\n"},
		{NGM_TALLIX_AINFO, 0, "NGM_TALLIX_A(C)INFO message received for h_out\n"},
		{NGM_TALLIX_CINFO, 0, "NGM_TALLIX_A(C)INFO message received for h_out\n"},
		{NGM_TALLIX_CHECK, 0, "NGM_TALLIX_CHECK message received for h_out\n"},
		{NGM_TALLIX_CHECK, 0, "NGM_TALLIX_CHECK message received for h_out\n"},  // fails
		{NGM_TALLIX_SHOW, 0, "NGM_TALLIX_SHOW message received for h_out\n"},
		{NGM_TALLIX_CLEAR, 0, "NGM_TALLIX_CLEAR message received for h_out\n"},
		{NGM_TALLIX_STHRS, 9, "NGM_TALLIX_STHRS message received for h_out\n"},
		{NGM_TALLIX_SETDLT, 12, "NGM_TALLIX_SETDLT message received for h_out\n"},
		{NGM_TALLIX_SFLAGS, 2, "NGM_TALLIX_(S|C)FLAGS message received for h_out\n"},
		{NGM_TALLIX_CFLAGS, 2, "NGM_TALLIX_(S|C)FLAGS message received for h_out\n"},
		{NGM_TALLIX_DLEVEL, 0, "NGM_TALLIX_DLEVEL message received for h_out\n"},  // turned off
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cmd);
		// The result is not checked, as one of these messages is meant to fail and must be traced
		// all the same.
		msg(c.cmd, "h_out", c.value);
		feeder_replies().clear();
		EXPECT_EQ(kern::console_take(), std::vector<std::string>{c.line});
	}
	// Now off: silent. Another hook's level is its own.
	EXPECT_EQ(msg(NGM_TALLIX_HINFO, "h_out"), 0);
	EXPECT_EQ(msg(NGM_TALLIX_HINFO, "h_in"), 0);
	feeder_replies().clear();
	EXPECT_TRUE(kern::console_take().empty());

	// The trace comes first, also when the reply then cannot be had.
	ASSERT_EQ(msg(NGM_TALLIX_DLEVEL, "h_in", DEBUG_MESSAGES), 0);
	for (uint32_t cmd : {NGM_TALLIX_HINFO, NGM_TALLIX_AINFO, NGM_TALLIX_CINFO, NGM_TALLIX_SHOW}) {
		// Armed again for each message, since the count includes the block of the request itself.
		fail_reply();
		EXPECT_EQ(msg(cmd, "h_in"), ENOMEM);
		EXPECT_EQ(kern::console_take().size(), 1u);
		EXPECT_TRUE(feeder_replies().empty());
	}
	fail_reply();
	// Names no hook, so it leaves no line even though h_in is being traced.
	EXPECT_EQ(request(NGM_TALLIX_VERSION, {}), ENOMEM);
	EXPECT_TRUE(feeder_replies().empty());
	EXPECT_TRUE(kern::console_take().empty());
}

}  // namespace
}  // namespace tallix_test
