// Packet decoding and accounting through a hook: results, counters, keys
// and the packet trace.
#include <algorithm>
#include <cerrno>
#include <thread>

#include "node_fixture.h"

namespace tallix_test {
namespace {

// The clock stands at this second unless a test moves it, so created, time and last_updated can be
// compared exactly.
constexpr int64_t T0 = 1750000000;

class PacketTest : public NodeTest {
protected:
	void SetUp() override
	{
		// The base SetUp thaws the clock, so the freeze must follow it, and the hook must come
		// after the freeze to be stamped T0, which expect_nothing_counted relies on.
		NodeTest::SetUp();
		kern::time_freeze(T0);
		ASSERT_EQ(add_hook("h_out"), 0);
	}
	// Settings through the control messages, as an operator makes them.
	void configure(int32_t dlt, uint32_t flags, uint32_t debug, uint32_t threshold = 1000)
	{
		// A new hook's threshold is 0 and refuses every new flow, hence the default of 1000 here.
		// Tests whose rows change the flags clear the old ones with CFLAGS -1 before calling this.
		// The console is emptied last, so that a test's next take holds just the lines its packets
		// cause.
		ASSERT_EQ(msg(NGM_TALLIX_SETDLT, "h_out", dlt), 0);
		ASSERT_EQ(msg(NGM_TALLIX_SFLAGS, "h_out", int32_t(flags)), 0);
		ASSERT_EQ(msg(NGM_TALLIX_DLEVEL, "h_out", int32_t(debug)), 0);
		ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_out", int32_t(threshold)), 0);
		kern::console_take();
	}
	hook_priv *hp() { return priv("h_out"); }
	// The one record of the active table.
	flow_record only_record()
	{
		// With no record the test is marked failed and a zeroed record is returned, so callers can
		// still read its fields.
		auto recs = table_records(hp()->active_table);
		EXPECT_EQ(recs.size(), 1u);
		return recs.empty() ? flow_record{} : recs[0];
	}
	void expect_nothing_counted()
	{
		// The four settings are copied from the hook and the rest stays zero, so the comparison
		// covers the totals, the record count and the threshold time in one go. The active
		// statistics must be zero apart from created, which has to be T0.
		hook_info zero_info{};
		zero_info.dlt = hp()->info.dlt;
		zero_info.flags = hp()->info.flags;
		zero_info.debug_level = hp()->info.debug_level;
		zero_info.threshold = hp()->info.threshold;
		EXPECT_EQ(memcmp(&hp()->info, &zero_info, sizeof(zero_info)), 0);
		db_stats zero_stats{};
		zero_stats.created = T0;
		EXPECT_EQ(memcmp(&hp()->active_stats, &zero_stats, sizeof(zero_stats)), 0);
	}
};

bytes
udp_packet(uint16_t total_len = 0)
{
	// The packet is 20 bytes of IP header, 8 of UDP header and 12 of data, 40 in all. A total_len
	// changes just the header field, never the real size.
	ip_fields s;
	s.payload = udp(5353, 53, 12);
	s.total_len = total_len;
	return ipv4(s);
}

std::string
line(const char *fmt, int a, int b = -1)
{
	char buf[128];
	// Formats with a single conversion leave b unused, which snprintf allows: surplus arguments
	// are ignored.
	snprintf(buf, sizeof(buf), fmt, a, b);
	return buf;
}

// Every row of the decoding failure table, each with its trace. The packets
// lie in one buffer here, so no pull-up changes the traced lengths.
TEST_F(PacketTest, DecodingFailures)
{
	const char *EN = "Ethernet frame, m_pkthdr.len = %d, m_len = %d\n";
	const char *ET = "Ethernet frame type = 0x%04x\n";
	const char *GF = "ng_gif frame, m_pkthdr.len = %d, m_len = %d\n";
	const char *GA = "ng_gif frame AF = 0x%04x\n";
	const char *IP = "IP packet, m_pkthdr.len = %d, m_len = %d\n";

	ip_fields v6;
	v6.version = 6;
	// The header claims 16 bytes while ipv4 still lays down 20, so this packet is refused for its
	// length field and not for being too short.
	ip_fields hl16;
	hl16.ihl = 4;
	// Each payload is one byte short of its transport header: 7 of 8 for ICMP and UDP, 19 of 20
	// for TCP. The whole packets are thus 27, 27 and 39 bytes, as the expected traces say.
	ip_fields short_icmp, short_udp, short_tcp;
	short_icmp.proto = 1;
	short_icmp.payload = bytes(7, 0);
	short_udp.proto = 17;
	short_udp.payload = bytes(7, 0);
	short_tcp.proto = 6;
	short_tcp.payload = bytes(19, 0);
	bytes p13(13, 0), eth14 = ether({});

	// The trace shows how far decoding got. A raw packet of at least 20 bytes gives the IP line
	// twice, a 19-byte one gives it once. Behind Ethernet the IP line appears once, with the 14
	// header bytes already taken off: 34 becomes 20.
	struct {
		const char *what;
		int32_t dlt;
		uint32_t flags;
		bytes pkt;
		std::vector<std::string> trace;
	} cases[] = {
		{"unknown dlt", 105, 0, ether(udp_packet()), {}},
		{"13-byte Ethernet frame", DLT_EN10MB, 0, p13, {line(EN, 13, 13)}},
		{"IPv6 EtherType", DLT_EN10MB, 0, ether(udp_packet(), 0x86dd),
		    {line(EN, 54, 54), line(ET, 0x86dd)}},
		{"VLAN EtherType", DLT_EN10MB, 0, ether(udp_packet(), 0x8100),
		    {line(EN, 54, 54), line(ET, 0x8100)}},
		{"empty gif frame", DLT_NGGIF, 0, bytes{}, {line(GF, 0, 0)}},
		{"gif AF 24", DLT_NGGIF, 0, gif(udp_packet(), 24), {line(GF, 41, 41), line(GA, 24)}},
		{"Ethernet header only", DLT_EN10MB, 0, eth14, {line(EN, 14, 14), line(ET, 0x0800)}},
		{"19-byte raw packet", DLT_RAW, 0, bytes(19, 0x45), {line(IP, 19, 19)}},
		{"gif with 19 bytes", DLT_NGGIF, 0, gif(bytes(19, 0x45)), {line(GF, 20, 20), line(GA, 2)}},
		{"IP version 6", DLT_RAW, 0, ipv4(v6), {line(IP, 20, 20), line(IP, 20, 20)}},
		{"header length 16", DLT_EN10MB, 0, ether(ipv4(hl16)),
		    {line(EN, 34, 34), line(ET, 0x0800), line(IP, 20, 20)}},
		{"verbose ICMP of 7 bytes", DLT_RAW, FLAG_VERBOSE, ipv4(short_icmp),
		    {line(IP, 27, 27), line(IP, 27, 27)}},
		{"verbose UDP of 7 bytes", DLT_RAW, FLAG_VERBOSE, ipv4(short_udp),
		    {line(IP, 27, 27), line(IP, 27, 27)}},
		{"verbose TCP of 19 bytes", DLT_RAW, FLAG_VERBOSE, ipv4(short_tcp),
		    {line(IP, 39, 39), line(IP, 39, 39)}},
	};
	// The rows share one hook without a reset of its counters. That works because no row may count
	// anything, so the check after each row also holds for those before it.
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(msg(NGM_TALLIX_CFLAGS, "h_out", -1), 0);
		configure(c.dlt, c.flags, DEBUG_PACKETS);
		EXPECT_EQ(send("h_out", c.pkt), EINVAL);
		EXPECT_EQ(kern::console_take(), c.trace);
		expect_nothing_counted();
	}
}

TEST_F(PacketTest, TraceOfAcceptedFrames)
{
	const bytes ip = udp_packet();  // 40 bytes
	struct {
		int32_t dlt;
		bytes frame;
		std::vector<std::string> trace;
	} cases[] = {
		{DLT_EN10MB, ether(ip),
		    {"Ethernet frame, m_pkthdr.len = 54, m_len = 54\n",
		     "Ethernet frame type = 0x0800\n", "IP packet, m_pkthdr.len = 40, m_len = 40\n"}},
		{DLT_RAW, ip,
		    {"IP packet, m_pkthdr.len = 40, m_len = 40\n",
		     "IP packet, m_pkthdr.len = 40, m_len = 40\n"}},
		{DLT_NGGIF, gif(ip),
		    {"ng_gif frame, m_pkthdr.len = 41, m_len = 41\n", "ng_gif frame AF = 0x0002\n",
		     "IP packet, m_pkthdr.len = 40, m_len = 40\n"}},
	};
	// The three frames wrap the same 40-byte packet: 14 more bytes make 54 for Ethernet, one more
	// makes 41 for gif.
	for (auto &c : cases) {
		SCOPED_TRACE(c.dlt);
		configure(c.dlt, 0, DEBUG_PACKETS | DEBUG_MESSAGES);
		EXPECT_EQ(send("h_out", c.frame), 0);
		EXPECT_EQ(kern::console_take(), c.trace);
	}
	// The same frames, untraced, leave the console silent.
	configure(DLT_RAW, 0, DEBUG_MESSAGES | 0xf0);
	EXPECT_EQ(send("h_out", ip), 0);
	EXPECT_TRUE(kern::console_take().empty());
	// Three traced frames and the silent one. The hook is not verbose, so they share one key of
	// addresses alone, whatever link type they came in with.
	EXPECT_EQ(hp()->active_stats.packets, 4u);
	EXPECT_EQ(only_record().packets, 4u);
}

TEST_F(PacketTest, NoActiveTableAnswersEnomemBeforeTheHeaderIsRead)
{
	configure(DLT_EN10MB, 0, 0, 10);
	ASSERT_EQ(send("h_out", ether(udp_packet())), 0);
	// The allocation made to fail is the one the checkpoint needs for a new active table. It
	// answers ENOMEM and leaves the hook with no active table, the state this test is about.
	kern::fail_nth(kern::fault::malloc_netgraph, 1);
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), ENOMEM);
	ASSERT_EQ(hp()->active_table, nullptr);
	ASSERT_EQ(msg(NGM_TALLIX_DLEVEL, "h_out", DEBUG_PACKETS), 0);
	// The copies are taken after the debug level is set, because that level is part of info and
	// would otherwise spoil the comparison below.
	hook_info before = hp()->info;
	db_stats stats_before = hp()->active_stats;

	ip_fields v6;
	v6.version = 6;
	v6.payload = udp(1, 2);
	// The second packet has IP version 6, which gives EINVAL when there is a table. ENOMEM for
	// both shows that the missing table is noticed before the version is looked at. Their sizes
	// are 14 + 40 = 54 and 14 + 28 = 42 bytes, and the trace ends with the first IP line.
	for (const bytes &pkt : {ether(udp_packet()), ether(ipv4(v6))}) {
		EXPECT_EQ(send("h_out", pkt), ENOMEM);
		int n = int(pkt.size());
		EXPECT_EQ(kern::console_take(),
		    (std::vector<std::string>{line("Ethernet frame, m_pkthdr.len = %d, m_len = %d\n", n, n),
		        "Ethernet frame type = 0x0800\n",
		        line("IP packet, m_pkthdr.len = %d, m_len = %d\n", n - 14, n - 14)}));
	}
	EXPECT_EQ(memcmp(&hp()->info, &before, sizeof(before)), 0);
	EXPECT_EQ(memcmp(&hp()->active_stats, &stats_before, sizeof(stats_before)), 0);
	// Still refused before the header: a short frame is EINVAL.
	EXPECT_EQ(send("h_out", ether(bytes(10, 0x45))), EINVAL);
}

TEST_F(PacketTest, RefusedNewFlowCountsInTotalsAndRefusals)
{
	// A new hook's threshold is 0: the first packet of every flow is
	// refused, but counts in the totals.
	ASSERT_EQ(msg(NGM_TALLIX_DLEVEL, "h_out", DEBUG_PACKETS), 0);
	// Three lengths differ here: the packet really has 40 bytes, its header claims 300 and the
	// frame is padded to 400. The counters below must show 300.
	EXPECT_EQ(send("h_out", ether(udp_packet(300), 0x0800, 400)), ENOMEM);
	EXPECT_EQ(kern::console_take().size(), 3u);
	EXPECT_EQ(hp()->info.total_packets, 1u);
	EXPECT_EQ(hp()->info.total_bytes, 300u);
	EXPECT_EQ(hp()->info.threshold_exceeded, T0);
	EXPECT_EQ(hp()->info.record_count, 0u);
	EXPECT_EQ(hp()->active_stats.packets, 0u);
	EXPECT_EQ(hp()->active_stats.bytes, 0u);
	EXPECT_EQ(hp()->active_stats.exceed_packets, 1u);
	EXPECT_EQ(hp()->active_stats.exceed_bytes, 300u);
	// No packet has entered the table yet, so a refusal alone must not set this time.
	EXPECT_EQ(hp()->active_stats.last_updated, 0);

	// Threshold 2: flows 1 and 2 count, flow 3 is refused, and the first
	// two still count afterwards.
	ASSERT_EQ(msg(NGM_TALLIX_STHRS, "h_out", 2), 0);
	// Setting a threshold also clears the time at which the old one was exceeded.
	EXPECT_EQ(hp()->info.threshold_exceeded, 0);
	kern::time_freeze(T0 + 5);
	const char *dsts[] = {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.1", "10.9.0.2"};
	// The first two destinations take the two records allowed, the third would need another and is
	// refused, and the last two find their records already there.
	int want[] = {0, 0, ENOMEM, 0, 0};
	for (int i = 0; i < 5; i++) {
		ip_fields s;
		s.dst = dsts[i];
		s.payload = udp(1, 2);
		EXPECT_EQ(send("h_out", ether(ipv4(s))), want[i]) << i;
	}
	// The totals include refused packets: one from before plus five, and 300 bytes plus five times
	// 28 (20 of IP and 8 of UDP header). The active side has the 4 accepted ones, and the refusals
	// are the first packet and the third flow, 300 + 28 bytes.
	EXPECT_EQ(hp()->info.total_packets, 6u);
	EXPECT_EQ(hp()->info.total_bytes, 300u + 5 * 28);
	EXPECT_EQ(hp()->info.record_count, 2u);
	EXPECT_EQ(hp()->info.threshold_exceeded, T0 + 5);
	EXPECT_EQ(hp()->active_stats.packets, 4u);
	EXPECT_EQ(hp()->active_stats.bytes, 4u * 28);
	EXPECT_EQ(hp()->active_stats.exceed_packets, 2u);
	EXPECT_EQ(hp()->active_stats.exceed_bytes, 300u + 28);
	EXPECT_EQ(hp()->active_stats.last_updated, T0 + 5);
}

// A chain of frames into a hook leaves it as the same frames one by one
// leave a hook of the same settings: the records, the counters, the
// refusals (decoding errors, refused flows, a failed pull-up) and the trace
// lines in order; over more frames than are accounted at once.
TEST_F(PacketTest, AChainCountsAsItsFramesOneByOne)
{
	struct frame {
		bytes data;
		std::vector<size_t> splits;
	};
	std::vector<frame> frames;
	// The remainders by 3 and by 50 together differ for every i below 150, so each well-formed
	// frame opens a flow of its own. The branches are tried in order: i = 35 gets the IPv6 type, i
	// = 65 is a 13-byte frame, and neither is split.
	for (int i = 0; i < 150; i++) {
		ip_fields s;
		char dst[32];
		snprintf(dst, sizeof(dst), "10.0.%d.%d", i % 3, i % 50);
		s.dst = dst;
		s.proto = i % 2 ? 6 : 17;
		s.payload = i % 2 ? tcp(40000, uint16_t(80 + i % 4)) : udp(5353, 53, 12);
		if (i % 7 == 0)
			frames.push_back({ether(ipv4(s), 0x86dd), {}});
		else if (i % 13 == 0)
			frames.push_back({bytes(13, 0), {}});
		else if (i % 5 == 0)
			frames.push_back({ether(ipv4(s)), {6, 20, 30}});  // pulled up
		else
			frames.push_back({ether(ipv4(s)), {}});
	}
	frames.push_back({bytes(13, 0), {}});  // the last error, after refused flows
	kern::pcb_insert(&vnet_entry_tcbinfo, ip4("10.0.1.1"), htons(81), 1234);
	ASSERT_EQ(add_hook("c_out"), 0);
	struct outcome {
		int refused = 0, last_error = 0;
		std::vector<std::string> trace;
		std::vector<flow_record> records;
		hook_info info;
		db_stats stats;
	} one, chain;
	for (const char *name : {"h_out", "c_out"}) {
		const bool chained = name[0] == 'c';
		outcome &o = chained ? chain : one;
		ASSERT_EQ(msg(NGM_TALLIX_SFLAGS, name, FLAG_VERBOSE | FLAG_SAVEUID), 0);
		ASSERT_EQ(msg(NGM_TALLIX_DLEVEL, name, DEBUG_PACKETS), 0);
		ASSERT_EQ(msg(NGM_TALLIX_STHRS, name, 40), 0);
		kern::console_take();
		// Armed anew for each hook, so that the ninth pull-up fails in both runs. The pending
		// check after sending proves that it was reached.
		kern::fail_nth(kern::fault::pullup, 9);
		if (chained) {
			// end points at the link to fill next, first head and then each packet's m_nextpkt, so
			// the chain keeps the order of frames.
			struct mbuf *head = nullptr, **end = &head;
			for (const frame &f : frames) {
				struct mbuf *m = kern::m_from_bytes(f.data.data(), f.data.size(), f.splits);
				ASSERT_NE(m, nullptr);
				*end = m;
				end = &m->m_nextpkt;
			}
			// The chain call returns the last error and gives the number of refused frames through
			// the pointer, the two values the other branch gathers by hand.
			o.last_error = kern::send_chain(kern::hook_find(feeder_, name), head, &o.refused);
		} else {
			for (const frame &f : frames) {
				int r = send(name, f.data, f.splits);
				if (r != 0) {
					o.refused++;
					o.last_error = r;
				}
			}
		}
		EXPECT_EQ(kern::fault_pending(kern::fault::pullup), 0);
		kern::fail_clear();
		o.trace = kern::console_take();
		hook_priv *p = priv(name);
		o.records = table_records(p->active_table);
		// Sorting by raw bytes makes the comparison below independent of the order in which each
		// table is walked.
		std::sort(o.records.begin(), o.records.end(), [](const flow_record &a, const flow_record &b) {
			return memcmp(&a, &b, sizeof(a)) < 0;
		});
		o.info = p->info;
		o.stats = p->active_stats;
	}
	kern::pcb_clear(&vnet_entry_tcbinfo);
	// Of the 151 frames 33 cannot be decoded: 22 with the IPv6 type, 10 of 13 bytes and the last
	// one. One more falls to the failed pull-up, and just 40 of the remaining flows fit under the
	// threshold, so the refusals go well past 40.
	EXPECT_GT(one.refused, 40);
	EXPECT_EQ(chain.refused, one.refused);
	EXPECT_EQ(one.last_error, EINVAL);
	EXPECT_EQ(chain.last_error, one.last_error);
	EXPECT_EQ(chain.trace, one.trace);
	ASSERT_EQ(chain.records.size(), 40u);
	ASSERT_EQ(chain.records.size(), one.records.size());
	EXPECT_EQ(memcmp(chain.records.data(), one.records.data(), one.records.size() * sizeof(flow_record)), 0);
	bool owned = false;
	for (const flow_record &r : one.records)
		owned = owned || r.key.uid == 1234;
	EXPECT_TRUE(owned);
	// The hooks differ only in the direction of their names (both "_out").
	EXPECT_EQ(memcmp(&chain.info, &one.info, sizeof(hook_info)), 0);
	// Times are compared too; they agree because both hooks were made and used while the clock
	// stood at T0.
	EXPECT_EQ(memcmp(&chain.stats, &one.stats, sizeof(db_stats)), 0);
}

// Packets counted on several threads at once reach the replies whole, and
// the 32-bit packet fields wrap past 2^32 - 1 as they always have.
TEST_F(PacketTest, CountsOfEveryThreadReachTheRepliesAndPacketFieldsWrap)
{
	configure(DLT_EN10MB, 0, 0);
	hook_priv *h = hp();
	// The counters start just below the wrap: 16 below 2^32 plus 40 packets gives 24 in the
	// totals, and 8 below gives 32 on the active side. The byte sums do not wrap: 1000 + 1600 and
	// 1600.
	h->info.total_packets = 0xfffffff0u;
	h->active_stats.packets = 0xfffffff8u;
	h->info.total_bytes = 1000;
	constexpr int THREADS = 4, EACH = 10;
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < EACH; i++)
				EXPECT_EQ(send("h_out", ether(udp_packet())), 0);
		});
	for (auto &t : threads)
		t.join();
	const uint32_t n = THREADS * EACH;
	ASSERT_EQ(msg(NGM_TALLIX_HINFO, "h_out"), 0);
	hook_info hi;
	memcpy(&hi, take_reply().payload.data(), sizeof(hi));
	EXPECT_EQ(hi.total_packets, uint32_t(0xfffffff0u + n));
	EXPECT_EQ(hi.total_bytes, 1000u + n * 40);
	ASSERT_EQ(msg(NGM_TALLIX_AINFO, "h_out"), 0);
	db_stats a;
	memcpy(&a, take_reply().payload.data(), sizeof(a));
	EXPECT_EQ(a.packets, uint32_t(0xfffffff8u + n));
	EXPECT_EQ(a.bytes, n * 40u);
	// A checkpoint moves the sums; the active side starts from zero.
	ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
	// Sent after the checkpoint, this packet must show up on the active side alone, while the
	// checkpointed sums stay as they were read before.
	EXPECT_EQ(send("h_out", ether(udp_packet())), 0);
	ASSERT_EQ(msg(NGM_TALLIX_CINFO, "h_out"), 0);
	db_stats c;
	memcpy(&c, take_reply().payload.data(), sizeof(c));
	EXPECT_EQ(c.packets, a.packets);
	EXPECT_EQ(c.bytes, a.bytes);
	ASSERT_EQ(msg(NGM_TALLIX_AINFO, "h_out"), 0);
	memcpy(&a, take_reply().payload.data(), sizeof(a));
	EXPECT_EQ(a.packets, 1u);
	EXPECT_EQ(a.bytes, 40u);
}

TEST_F(PacketTest, AccountedLengthIsTheIpTotalLength)
{
	configure(DLT_EN10MB, 0, 0);
	struct {
		bytes frame;
		uint64_t counted;
	} cases[] = {
		{ether(udp_packet(), 0x0800, 60), 40},          // padded frame
		{ether(udp_packet(1500)), 1500},                 // claims more than it has
		{ether(udp_packet(20)), 20},                     // claims less
		{ether(udp_packet(65535)), 65535},
	};
	// All four frames have the same key, so one record gathers 40 + 1500 + 20 + 65535 = 67095
	// bytes, and the record, the active side and the totals must agree.
	uint64_t total = 0;
	for (auto &c : cases) {
		EXPECT_EQ(send("h_out", c.frame), 0);
		total += c.counted;
		EXPECT_EQ(hp()->active_stats.bytes, total);
	}
	EXPECT_EQ(only_record().bytes, total);
	EXPECT_EQ(hp()->info.total_bytes, total);
}

// The key as built from each kind of packet, whatever buffers it lies in.
TEST_F(PacketTest, KeysFromEveryKindOfPacket)
{
	auto ip_with = [](uint8_t proto, bytes payload, uint16_t frag = 0, int ihl = 5) {
		ip_fields s;
		s.proto = proto;
		s.payload = std::move(payload);
		s.frag = frag;
		s.ihl = ihl;
		return ipv4(s);
	};
	// Ports are written as the two bytes found in the packet, so 1234 is 0x04, 0xd2. For ICMP the
	// type stands in the low byte of sport and the code in that of dport: type 3, code 4 gives {0,
	// 3} and {0, 4}.
	struct expect_key {
		uint8_t proto;
		uint8_t sport[2], dport[2];
	};
	// A fragment offset other than zero, as in 185 or 0x2001, leaves the ports zero, since such a
	// packet has no transport header. With 0x2000 or 0x4000 just a flag is set and the offset is
	// 0, so the ports are read.
	struct {
		const char *what;
		uint32_t flags;
		bytes ip;
		expect_key k;
	} cases[] = {
		{"plain hook: addresses only", 0, ip_with(6, tcp(1234, 80)), {0, {0, 0}, {0, 0}}},
		{"saveuid alone has no effect", FLAG_SAVEUID, ip_with(17, udp(53, 53)), {0, {0, 0}, {0, 0}}},
		{"TCP", FLAG_VERBOSE, ip_with(6, tcp(1234, 80, 10)), {6, {0x04, 0xd2}, {0, 80}}},
		{"UDP", FLAG_VERBOSE, ip_with(17, udp(51000, 53)), {17, {0xc7, 0x38}, {0, 53}}},
		{"ICMP echo request", FLAG_VERBOSE, ip_with(1, icmp(8, 0)), {1, {0, 8}, {0, 0}}},
		{"ICMP unreachable", FLAG_VERBOSE, ip_with(1, icmp(3, 4)), {1, {0, 3}, {0, 4}}},
		{"GRE", FLAG_VERBOSE, ip_with(47, bytes(30, 0xee)), {47, {0, 0}, {0, 0}}},
		{"protocol without payload", FLAG_VERBOSE, ip_with(50, {}), {50, {0, 0}, {0, 0}}},
		{"later fragment", FLAG_VERBOSE, ip_with(6, tcp(1234, 80), 185), {6, {0, 0}, {0, 0}}},
		{"later fragment, short", FLAG_VERBOSE, ip_with(17, bytes(3, 1), 0x2001), {17, {0, 0}, {0, 0}}},
		{"first fragment", FLAG_VERBOSE, ip_with(17, udp(7, 9, 100), 0x2000), {17, {0, 7}, {0, 9}}},
		{"don't fragment", FLAG_VERBOSE, ip_with(6, tcp(22, 2222), 0x4000), {6, {0, 22}, {0x08, 0xae}}},
		{"IP options, 24-byte header", FLAG_VERBOSE, ip_with(17, udp(1000, 2000), 0, 6),
		    {17, {0x03, 0xe8}, {0x07, 0xd0}}},
		{"IP options, 60-byte header", FLAG_VERBOSE, ip_with(6, tcp(443, 40000), 0, 15),
		    {6, {0x01, 0xbb}, {0x9c, 0x40}}},
	};
	for (auto &c : cases) {
		// One buffer; one buffer per byte; and cuts around the headers.
		std::vector<size_t> every_byte;
		for (size_t i = 1; i < c.ip.size() + 14; i++)
			every_byte.push_back(i);
		// The cuts fall one byte before the end of the Ethernet header, at its end and one byte
		// after, one byte before the end of a 20-byte IP header, inside the transport header, and
		// before the last byte.
		const std::vector<size_t> layouts[] = {{}, every_byte, {13}, {14}, {15}, {33}, {14, 35},
		    {40}, {14 + c.ip.size() - 1}};
		for (auto splits : layouts) {
			// Cuts at or past the end of the frame are dropped from this copy. The packet without
			// payload makes a 34-byte frame, for which 35 and 40 would lie outside.
			std::erase_if(splits, [&](size_t at) { return at >= c.ip.size() + 14; });
			SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(splits.size()) +
			    " cuts from " + std::to_string(splits.empty() ? 0 : splits[0]));
			ASSERT_EQ(msg(NGM_TALLIX_CFLAGS, "h_out", -1), 0);
			configure(DLT_EN10MB, c.flags, 0);
			ASSERT_EQ(send("h_out", ether(c.ip), splits), 0);
			flow_record r = only_record();
			EXPECT_EQ(r.key.src, ip4("10.0.0.1"));
			EXPECT_EQ(r.key.dst, ip4("192.168.1.10"));
			EXPECT_EQ(r.key.proto, c.k.proto);
			EXPECT_EQ(memcmp(&r.key.sport, c.k.sport, 2), 0) << ntohs(r.key.sport);
			EXPECT_EQ(memcmp(&r.key.dport, c.k.dport, 2), 0) << ntohs(r.key.dport);
			EXPECT_EQ(r.key.uid, 0);
			uint8_t reserved[3] = {0, 0, 0};
			EXPECT_EQ(memcmp(r.key.reserved, reserved, 3), 0);
			EXPECT_EQ(r.packets, 1u);
			EXPECT_EQ(r.bytes, c.ip.size());
			EXPECT_EQ(r.time, T0);
			// Start the next layout on a fresh table.
			ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
			ASSERT_EQ(msg(NGM_TALLIX_CLEAR, "h_out"), 0);
		}
	}
}

TEST_F(PacketTest, LaterFragmentsShareTheProtocolRecord)
{
	configure(DLT_RAW, FLAG_VERBOSE, 0);
	ip_fields first, later;
	first.proto = later.proto = 6;
	first.frag = 0x2000;
	first.payload = tcp(1234, 80, 100);
	// The offset counts units of 8 bytes: 15 * 8 = 120, which is where the first fragment's 20
	// header and 100 data bytes end.
	later.frag = 15;
	later.payload = bytes(60, 0);
	ASSERT_EQ(send("h_out", ipv4(first)), 0);
	ASSERT_EQ(send("h_out", ipv4(later)), 0);
	ASSERT_EQ(send("h_out", ipv4(later)), 0);
	auto recs = table_records(hp()->active_table);
	ASSERT_EQ(recs.size(), 2u);
	// The walk order is not relied on: the record with a source port is the first fragment's, and
	// the other index, 1 - with_ports, is the one both later fragments share.
	int with_ports = recs[0].key.sport != 0 ? 0 : 1;
	EXPECT_EQ(recs[with_ports].packets, 1u);
	EXPECT_EQ(recs[1 - with_ports].packets, 2u);
	EXPECT_EQ(recs[1 - with_ports].key.proto, 6);
	EXPECT_EQ(recs[1 - with_ports].key.dport, 0);
}

TEST_F(PacketTest, FailedPullupDropsThePacketAndCountsNothing)
{
	ip_fields t;
	t.proto = 6;
	t.payload = tcp(1, 2);
	// Each cut splits the header named, and the line count shows that decoding stopped there. A
	// cut at 20 leaves the Ethernet header whole but splits the IP header after 6 bytes, so two
	// lines appear; a cut at 5 lets through just the first.
	struct {
		const char *what;
		int32_t dlt;
		uint32_t flags;
		bytes frame;
		std::vector<size_t> splits;
		size_t trace_lines;
	} cases[] = {
		{"Ethernet header", DLT_EN10MB, 0, ether(ipv4(t)), {5}, 1},
		{"IP header", DLT_EN10MB, 0, ether(ipv4(t)), {20}, 2},
		{"raw IP header", DLT_RAW, 0, ipv4(t), {19}, 1},
		{"TCP header", DLT_RAW, FLAG_VERBOSE, ipv4(t), {20, 30}, 2},
		{"IP header after gif", DLT_NGGIF, 0, gif(ipv4(t)), {10}, 2},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(msg(NGM_TALLIX_CFLAGS, "h_out", -1), 0);
		configure(c.dlt, c.flags, DEBUG_PACKETS);
		kern::fail_nth(kern::fault::pullup, 1);
		EXPECT_EQ(send("h_out", c.frame, c.splits), ENOBUFS);
		EXPECT_EQ(kern::console_take().size(), c.trace_lines);
		expect_nothing_counted();
		// The packet must be released when its pull-up fails, along with the item that carried it.
		EXPECT_EQ(kern::mbuf_inuse(), 0);
		EXPECT_EQ(kern::item_inuse(), 0);
		kern::fail_clear();
		// The same frame in the same buffers counts once pull-ups work.
		EXPECT_EQ(send("h_out", c.frame, c.splits), 0);
		EXPECT_EQ(hp()->active_stats.packets, 1u);
		ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
		ASSERT_EQ(msg(NGM_TALLIX_CLEAR, "h_out"), 0);
		// The totals outlast a checkpoint and a clear, but expect_nothing_counted wants them zero
		// in the next row.
		hp()->info.total_packets = 0;
		hp()->info.total_bytes = 0;
		hp()->active_stats.created = T0;
	}
}

TEST_F(PacketTest, HeaderChecksumTtlAndOptionsAreNotExamined)
{
	configure(DLT_RAW, 0, 0);
	// Both packets have the same addresses, so they must end in one record. The checksum in a is
	// not a computed one either, as ipv4 leaves it zero.
	bytes a = udp_packet(), b = a;
	b[10] = 0xde;  // checksum
	b[11] = 0xad;
	b[8] = 0;      // TTL
	EXPECT_EQ(send("h_out", a), 0);
	EXPECT_EQ(send("h_out", b), 0);
	EXPECT_EQ(only_record().packets, 2u);
}

// The owner of the local socket, for TCP and UDP on a verbose hook that
// saves uids.
TEST_F(PacketTest, OwnerOfTheLocalSocket)
{
	struct pcb {
		inpcbinfo *table;
		const char *addr;
		uint16_t port;
		uint32_t uid;
	};
	struct {
		const char *what;
		uint8_t proto;
		std::vector<pcb> pcbs;
		// -1 means a lookup that found no owner. 0 is root here, but it is also what a key holds
		// when no lookup was made.
		int32_t uid;
	} cases[] = {
		{"to a local socket", 6, {{&vnet_entry_tcbinfo, "192.168.1.10", 80, 1001}}, 1001},
		{"from a local socket", 6, {{&vnet_entry_tcbinfo, "10.0.0.1", 40000, 1002}}, 1002},
		{"both: the destination wins", 17,
		    {{&vnet_entry_udbinfo, "10.0.0.1", 40000, 7}, {&vnet_entry_udbinfo, "192.168.1.10", 80, 8}},
		    8},
		{"no socket", 17, {}, -1},
		{"socket of the other protocol", 17, {{&vnet_entry_tcbinfo, "192.168.1.10", 80, 5}}, -1},
		{"bound to any address", 17, {{&vnet_entry_udbinfo, "0.0.0.0", 80, 9}}, -1},
		{"any address, then the sender", 17,
		    {{&vnet_entry_udbinfo, "0.0.0.0", 80, 9}, {&vnet_entry_udbinfo, "10.0.0.1", 40000, 10}},
		    10},
		{"bound to another address", 6, {{&vnet_entry_tcbinfo, "192.168.1.11", 80, 3}}, -1},
		{"root owns it", 6, {{&vnet_entry_tcbinfo, "192.168.1.10", 80, 0}}, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		kern::pcb_clear(&vnet_entry_tcbinfo);
		kern::pcb_clear(&vnet_entry_udbinfo);
		for (auto &p : c.pcbs)
			kern::pcb_insert(p.table, ip4(p.addr), htons(p.port), p.uid);
		configure(DLT_RAW, FLAG_VERBOSE | FLAG_SAVEUID, 0);
		ip_fields s;
		s.proto = c.proto;
		s.payload = c.proto == 6 ? tcp(40000, 80) : udp(40000, 80);
		ASSERT_EQ(send("h_out", ipv4(s)), 0);
		EXPECT_EQ(only_record().key.uid, c.uid);
		// Checkpoint and clear leave an empty active table, so that only_record finds just the
		// next row's record.
		ASSERT_EQ(msg(NGM_TALLIX_CHECK, "h_out"), 0);
		ASSERT_EQ(msg(NGM_TALLIX_CLEAR, "h_out"), 0);
	}
	kern::pcb_clear(&vnet_entry_tcbinfo);
	kern::pcb_clear(&vnet_entry_udbinfo);

	// ICMP and other protocols are never looked up.
	ip_fields s;
	// The hook is still verbose and saving uids from the last row, so the uid of 0 below, rather
	// than -1, shows that no lookup took place.
	s.proto = 1;
	s.payload = icmp(8, 0);
	ASSERT_EQ(send("h_out", ipv4(s)), 0);
	EXPECT_EQ(only_record().key.uid, 0);
}

TEST_F(PacketTest, SettingsTakeEffectWithTheNextPacket)
{
	configure(DLT_RAW, 0, 0);
	ip_fields s;
	s.proto = 6;
	s.payload = tcp(1234, 80);
	ASSERT_EQ(send("h_out", ipv4(s)), 0);
	// The same packet now gets a second key: the first had protocol and ports zero, this one has
	// 6, 1234 and 80.
	ASSERT_EQ(msg(NGM_TALLIX_SFLAGS, "h_out", FLAG_VERBOSE), 0);
	ASSERT_EQ(send("h_out", ipv4(s)), 0);
	auto recs = table_records(hp()->active_table);
	ASSERT_EQ(recs.size(), 2u);  // the older record keeps its plain key
	// An unknown link type is accepted as a setting; the error comes with the next packet, which
	// is left out of the totals.
	ASSERT_EQ(msg(NGM_TALLIX_SETDLT, "h_out", 2000), 0);
	EXPECT_EQ(send("h_out", ipv4(s)), EINVAL);
	EXPECT_EQ(hp()->info.total_packets, 2u);
}

}  // namespace
}  // namespace tallix_test
