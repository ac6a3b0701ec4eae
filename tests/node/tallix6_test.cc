// tallix6_test.cc -- the "tallix6" node: the IPv6 packet rules (extension
// headers, fragments, jumbograms, cut packets, malformed chains) over
// every data-link type and split chains, and its control protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "../../include/ng_tallix6.h"
#include "../../node/ng_tallix6_node.h"
#include "../../platform/kern/kern.h"
#include "support/feeder.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Stores `v` in network byte order, high byte first, whatever the host's order is. Nothing checks
// the offset, so `b` must already reach to `off + 1`.
void
put16(bytes &b, size_t off, uint16_t v)
{
	b[off] = uint8_t(v >> 8);
	b[off + 1] = uint8_t(v);
}

void
put32(bytes &b, size_t off, uint32_t v)
{
	put16(b, off, uint16_t(v >> 16));
	put16(b, off + 2, uint16_t(v));
}

bytes
cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// An IPv6 header before `rest`; plen -1 means the real payload length.
bytes
ipv6(uint8_t nh, const bytes &rest, int plen = -1, const char *src = "2001:db8::1",
    const char *dst = "2001:db8:1::a", int version = 6)
{
	bytes b(40, 0);
	b[0] = uint8_t(version << 4);
	put16(b, 4, uint16_t(plen < 0 ? rest.size() : size_t(plen)));
	b[6] = nh;
	b[7] = 64;
	EXPECT_EQ(inet_pton(AF_INET6, src, &b[8]), 1);
	EXPECT_EQ(inet_pton(AF_INET6, dst, &b[24]), 1);
	b.insert(b.end(), rest.begin(), rest.end());
	return b;
}

// An extension header of `len` bytes (a multiple of 8) leading to `nh`.
bytes
ext(uint8_t nh, size_t len = 8)
{
	bytes b(len, 0);
	b[0] = nh;
	b[1] = uint8_t(len / 8 - 1);
	if (len >= 8)
		b[2] = 1, b[3] = uint8_t(len - 4);  // a PadN over the rest
	return b;
}

// The header with its length field saying `len` bytes.
bytes
claiming(bytes b, size_t len)
{
	b[1] = uint8_t(len / 8 - 1);
	return b;
}

bytes
ah(uint8_t nh)
{
	bytes b(16, 0);  // 12 bytes of header, 4 of integrity value
	b[0] = nh;
	// This length is in 4-byte units less two, unlike the other extension headers: 16 bytes give
	// 2. Read by the 8-byte rule, the same 2 would mean 24 bytes, and the walk would miss the TCP
	// header by 8.
	b[1] = 16 / 4 - 2;
	return b;
}

bytes
frag(uint8_t nh, uint16_t offset_units, bool more)
{
	bytes b(8, 0);
	b[0] = nh;
	// The offset takes the upper 13 bits and the more-fragments flag the lowest one. An offset of
	// 185 units becomes 185 << 3 = 1480 bytes; offset 0 without the flag is an atomic fragment.
	put16(b, 2, uint16_t(offset_units << 3 | (more ? 1 : 0)));
	put32(b, 4, 0x1234);
	return b;
}

// A hop-by-hop header with a jumbo payload option.
bytes
jumbo_hbh(uint8_t nh, uint32_t length)
{
	bytes b(8, 0);
	b[0] = nh;
	b[2] = 0xc2;
	b[3] = 4;
	put32(b, 4, length);
	return b;
}

bytes
udp(uint16_t sport, uint16_t dport, size_t data = 0)
{
	bytes b(8 + data, 0xab);
	put16(b, 0, sport);
	put16(b, 2, dport);
	put16(b, 4, uint16_t(8 + data));
	return b;
}

bytes
tcp(uint16_t sport, uint16_t dport, size_t data = 0)
{
	bytes b(20 + data, 0xcd);
	put16(b, 0, sport);
	put16(b, 2, dport);
	// The data offset counts 32-bit words in the upper four bits: 5 words are the 20-byte header
	// without options.
	b[12] = 5 << 4;
	return b;
}

bytes
icmp6(uint8_t type, uint8_t code)
{
	bytes b(8, 0);
	b[0] = type;
	b[1] = code;
	return b;
}

bytes
ether(const bytes &payload, uint16_t type = 0x86dd)
{
	bytes b(14, 0x02);
	put16(b, 12, type);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

bytes
truncated(bytes b, size_t keep)
{
	b.resize(keep);
	return b;
}

struct reply {
	decltype(ng_mesg::header) hdr;
	bytes payload;
};

std::vector<reply> &
replies()
{
	static std::vector<reply> r;
	return r;
}

void
keep_reply(node_p, const ng_mesg *m)
{
	reply r;
	memcpy(&r.hdr, &m->header, sizeof(r.hdr));
	r.payload.assign(reinterpret_cast<const uint8_t *>(m->data),
	    reinterpret_cast<const uint8_t *>(m->data) + m->header.arglen);
	replies().push_back(std::move(r));
}

// Each test runs one feeder node joined to one tallix6 node. Packets and control messages go out
// through the feeder, and replies come back to it and land in `replies()`. TearDown doubles as a
// leak check for every test, refused packets and failed allocations included.
class Tallix6Test : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fault still armed by an earlier test would otherwise hit the allocations made below.
		kern::fail_clear();
		replies().clear();
		// Taken before anything is loaded or made, so the comparison in TearDown covers the
		// module, the nodes and their messages.
		base_netgraph_ = kern::malloc_inuse(M_NETGRAPH);
		kern::init();
		support::feeder_register();
		support::feeder_on_reply(keep_reply);
		ASSERT_EQ(kern::module_load(&ng_module_declaration, &mod_), 0);
		ASSERT_EQ(support::feeder_make(&feeder_), 0);
		ASSERT_EQ(kern::node_make("tallix6", &node_), 0);
		kern::console_set_sink(nullptr);
		// Throws away what was printed during set-up, so a test that reads the console sees its
		// own lines only.
		kern::console_take();
	}
	void TearDown() override
	{
		for (node_p *n : {&node_, &feeder_}) {
			// A node may already be shut down by the time this runs, so only a valid one is shut
			// down. The unref comes last because the pointer must not be used after it.
			if (ng_node_is_valid(*n))
				kern::node_shutdown(*n);
			ng_unref_node(*n);
		}
		// The module goes only once both nodes are gone, and the counts follow it, so memory the
		// module itself held must be released as well.
		EXPECT_EQ(kern::module_unload(mod_), 0);
		EXPECT_EQ(kern::zone_inuse_total(), 0);
		EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), base_netgraph_);
		EXPECT_EQ(kern::mbuf_inuse(), 0);
		EXPECT_EQ(kern::item_inuse(), 0);
	}

	// A hook with room for flows, in the given mode and data-link type.
	void hook(const char *name, uint32_t flags, int32_t dlt = DLT_RAW)
	{
		// Both ends get the same name, so `send` can look up the feeder's hook by the name the
		// node knows.
		ASSERT_EQ(kern::node_connect(feeder_, name, node_, name), 0);
		// A new hook has no threshold and would refuse every flow with ENOMEM; 1000 is far more
		// than these tests create.
		ASSERT_EQ(msg(NGM_TALLIX6_STHRS, name, 1000), 0);
		ASSERT_EQ(msg(NGM_TALLIX6_SETDLT, name, dlt), 0);
		if (flags != 0) {
			ASSERT_EQ(msg(NGM_TALLIX6_SFLAGS, name, int32_t(flags)), 0);
		}
	}
	int send(const char *name, const bytes &pkt, const std::vector<size_t> &splits = {})
	{
		// `splits` lists the byte offsets where the chain is cut into separate buffers. The chain
		// is given away with the call: nothing here frees it even on an error, and TearDown would
		// count an mbuf left behind.
		struct mbuf *m = kern::m_from_bytes(pkt.data(), pkt.size(), splits);
		return kern::send_data(kern::hook_find(feeder_, name), m);
	}
	int request(uint32_t cmd, const bytes &arg, uint32_t cookie = NGM_TALLIX6_COOKIE)
	{
		auto *m = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + arg.size(), M_NETGRAPH_MSG, M_NOWAIT));
		memset(m, 0, sizeof(ng_mesg) + arg.size());
		m->header.version = NG_VERSION;
		// The argument length is exactly `arg`'s size, so a test can send an argument of the wrong
		// length and see it refused.
		m->header.arglen = uint32_t(arg.size());
		m->header.cmd = cmd;
		m->header.flags = NGF_ORIG;
		m->header.token = 7;
		m->header.typecookie = cookie;
		if (!arg.empty())
			memcpy(m->data, arg.data(), arg.size());
		char path[32];
		// Addresses the node by its ID in hex, so control messages reach it without a hook.
		snprintf(path, sizeof(path), "[%x]:", ng_node_id(node_));
		return kern::send_msg(feeder_, path, m);
	}
	int msg(uint32_t cmd, const char *hook, int32_t value = 0, uint32_t cookie = NGM_TALLIX6_COOKIE)
	{
		// This takes the commands that carry a value to be numbered without a gap from STHRS to
		// CFLAGS. A new command with a value must fall in that range, or its value is dropped
		// here.
		bool with_value = cmd >= NGM_TALLIX6_STHRS && cmd <= NGM_TALLIX6_CFLAGS;
		bytes arg(with_value ? HOOK_ARG_VALUE_LEN : HOOK_ARG_NAME_LEN, 0);
		// Copying one byte less than the field leaves the last byte zero, so even an overlong name
		// stays terminated. The value follows the name, in host byte order.
		strncpy(reinterpret_cast<char *>(arg.data()), hook, HOOK_ARG_NAME_LEN - 1);
		if (with_value)
			memcpy(&arg[32], &value, 4);
		return request(cmd, arg, cookie);
	}
	template <class T>
	T query(uint32_t cmd, const char *hook)
	{
		// Older replies are dropped first so that the count below is this request's alone. The
		// reply must have arrived by the time `msg` returns.
		replies().clear();
		EXPECT_EQ(msg(cmd, hook), 0);
		T out{};
		EXPECT_EQ(replies().size(), 1u);
		if (!replies().empty()) {
			EXPECT_EQ(replies()[0].payload.size(), sizeof(T));
			// The copy is limited to the shorter size, so a missing or short reply fails the test
			// but leaves the rest of `out` zero. `T` must be a plain struct that can be filled by
			// `memcpy`.
			memcpy(&out, replies()[0].payload.data(), std::min(sizeof(T), replies()[0].payload.size()));
		}
		replies().clear();
		return out;
	}
	// Checkpoints the hook and reads every record of the checkpoint.
	std::vector<flow6_record> records(const char *hook)
	{
		// Only one checkpoint can be held at a time, so CHECK, the SHOW loop and CLEAR belong
		// together; without the CLEAR, the next call's CHECK would get EINVAL.
		EXPECT_EQ(msg(NGM_TALLIX6_CHECK, hook), 0);
		std::vector<flow6_record> out;
		for (;;) {
			flow6_chunk c = query<flow6_chunk>(NGM_TALLIX6_SHOW, hook);
			// An empty chunk marks the end, and comes at once when nothing was counted. A failed
			// query yields a zeroed chunk, so the loop ends then too.
			if (c.count == 0)
				break;
			out.insert(out.end(), c.records, c.records + c.count);
		}
		EXPECT_EQ(msg(NGM_TALLIX6_CLEAR, hook), 0);
		return out;
	}

	module_t mod_ = nullptr;
	node_p feeder_ = nullptr;
	node_p node_ = nullptr;
	long base_netgraph_ = 0;
};

uint16_t
be(uint16_t v)
{
	return htons(v);
}

// What a packet must give: the rcvdata result and, when it is counted,
// the record's protocol, ports and bytes.
struct packet_case {
	const char *what;
	bytes pkt;
	bool verbose;
	int result;
	uint8_t proto = 0;
	uint16_t sport = 0, dport = 0;  // host order; ICMPv6 type and code
	uint64_t length = 0;  // the record's bytes
};

std::vector<packet_case>
packet_cases()
{
	const bytes u = udp(5353, 53, 12);   // 20 bytes
	const bytes t = tcp(40000, 443, 4);  // 24 bytes
	// Expected bytes are 40 plus the payload length claimed, not the bytes present: the cut TCP
	// fragment keeps 68 bytes but counts 40 + 8 + 1400 = 1448. Ports need the whole transport
	// header, so 10 bytes of TCP are refused although its ports are there. Payload length 0 is
	// refused when a hop-by-hop header lacks the jumbo option, yet the no-next-header packet with
	// length 0 counts as 40.
	std::vector<packet_case> c = {
	    {"plain UDP: addresses only", ipv6(17, u), false, 0, 0, 0, 0, 60},
	    {"verbose UDP", ipv6(17, u), true, 0, 17, 5353, 53, 60},
	    {"verbose TCP", ipv6(6, t), true, 0, 6, 40000, 443, 64},
	    {"ICMPv6 echo: type and code", ipv6(58, icmp6(128, 0)), true, 0, 58, 128, 0, 48},
	    {"hop-by-hop, then TCP", ipv6(0, cat({ext(6), t})), true, 0, 6, 40000, 443, 72},
	    {"routing, then UDP", ipv6(43, cat({ext(17, 24), u})), true, 0, 17, 5353, 53, 84},
	    {"dest options, routing, dest options, UDP",
	        ipv6(60, cat({ext(43), ext(60), ext(17, 16), u})), true, 0, 17, 5353, 53, 92},
	    {"authentication header, then TCP", ipv6(51, cat({ah(6), t})), true, 0, 6, 40000, 443, 80},
	    {"first fragment has its ports", ipv6(44, cat({frag(17, 0, true), u})), true, 0, 17, 5353, 53, 68},
	    {"atomic fragment has its ports", ipv6(44, cat({frag(6, 0, false), t})), true, 0, 6, 40000, 443, 72},
	    {"later fragment: protocol, no ports", ipv6(44, cat({frag(17, 185, false), bytes(100, 1)})), true, 0,
	        17, 0, 0, 148},
	    {"later fragment whose data looks like ports", ipv6(44, cat({frag(6, 1, true), t})), true, 0, 6, 0,
	        0, 72},
	    {"ESP ends the walk", ipv6(50, bytes(32, 9)), true, 0, 50, 0, 0, 72},
	    {"no next header ends the walk", ipv6(59, {}), true, 0, 59, 0, 0, 40},
	    {"another protocol: no ports", ipv6(132, bytes(16, 3)), true, 0, 132, 0, 0, 56},
	    {"plain hook, jumbogram: its jumbo length", ipv6(0, cat({jumbo_hbh(17, 70008), u}), 0), false, 0, 0,
	        0, 0, 70048},
	    {"verbose jumbogram", ipv6(0, cat({jumbo_hbh(17, 70008), u}), 0), true, 0, 17, 5353, 53, 70048},
	    {"cut after its headers: its payload length",
	        truncated(ipv6(44, cat({frag(6, 0, true), tcp(1, 2, 1380)})), 40 + 8 + 20), true, 0, 6, 1, 2,
	        1448},
	    {"plain hook, cut right after the IPv6 header", truncated(ipv6(17, udp(1, 2, 500)), 40), false, 0, 0,
	        0, 0, 548},
	    {"plain hook does not walk a broken chain", ipv6(43, bytes(4, 0)), false, 0, 0, 0, 0, 44},
	    // Out of order or repeated, as long as the chain ends: counted.
	    {"hop-by-hop not first", ipv6(60, cat({ext(0), ext(17), u})), true, 0, 17, 5353, 53, 76},
	    {"fragment header twice", ipv6(44, cat({frag(44, 0, true), frag(17, 0, true), u})), true, 0, 17,
	        5353, 53, 76},
	    {"eight extension headers", ipv6(60, cat({ext(60), ext(60), ext(60), ext(60), ext(60), ext(60),
	        ext(60), ext(17), u})), true, 0, 17, 5353, 53, 124},
	    // Refused: counted nowhere.
	    {"shorter than the IPv6 header", bytes(39, 0x60), true, EINVAL},
	    {"version 4 in the IPv6 header", ipv6(17, u, -1, "::1", "::2", 4), false, EINVAL},
	    {"cut inside an extension header", truncated(ipv6(0, cat({ext(6), t})), 44), true, EINVAL},
	    {"extension header runs past the packet", ipv6(43, claiming(ext(17, 16), 64)), true, EINVAL},
	    {"extension header runs past the payload length", ipv6(60, cat({ext(17, 16), u}), 8), true, EINVAL},
	    {"cut before the TCP header is whole", truncated(ipv6(6, t), 50), true, EINVAL},
	    {"TCP header past the payload length", ipv6(6, t, 10), true, EINVAL},
	    {"nine extension headers: a chain that goes round",
	        ipv6(60, cat({ext(60), ext(60), ext(60), ext(60), ext(60), ext(60), ext(60), ext(60), ext(17), u})),
	        true, EINVAL},
	    {"payload length 0 and no jumbo option", ipv6(0, cat({ext(17), u}), 0), false, EINVAL},
	};
	return c;
}

TEST_F(Tallix6Test, PacketRulesOnEveryLinkAndSplit)
{
	struct link {
		const char *name;
		int32_t dlt;
		// Puts the link's own framing before an IPv6 packet: nothing, 14 bytes of Ethernet, or one
		// family byte.
		bytes (*wrap)(const bytes &);
	};
	const link links[] = {
	    {"raw", DLT_RAW, [](const bytes &p) { return p; }},
	    {"ether", DLT_EN10MB, [](const bytes &p) { return ether(p); }},
	    {"gif", DLT_NGGIF, [](const bytes &p) { return cat({bytes{28}, p}); }},
	};
	hook("v_in", FLAG_VERBOSE);
	hook("p_in", 0);
	for (const link &l : links) {
		// The two hooks stay connected for the whole test and only their link type changes, so
		// each round also shows that the type can be switched on a hook in use.
		ASSERT_EQ(msg(NGM_TALLIX6_SETDLT, "v_in", l.dlt), 0);
		ASSERT_EQ(msg(NGM_TALLIX6_SETDLT, "p_in", l.dlt), 0);
		for (const packet_case &c : packet_cases()) {
			const bytes frame = l.wrap(c.pkt);
			// Whole, and split into one-byte buffers up front: every
			// header read needs its pull-up.
			std::vector<size_t> bytewise;
			// A 60-byte frame gets 59 cuts and so 60 one-byte buffers. Longer frames keep
			// everything from byte 119 on in one last buffer.
			for (size_t i = 1; i < frame.size() && i < 120; i++)
				bytewise.push_back(i);
			for (const auto &splits : {std::vector<size_t>{}, bytewise}) {
				SCOPED_TRACE(std::string(l.name) + ", " + c.what + (splits.empty() ? "" : ", split"));
				const char *h = c.verbose ? "v_in" : "p_in";
				// Read before sending, because the totals run on over all the cases and a refused
				// packet must leave them as they were.
				const uint32_t before = query<hook_info>(NGM_TALLIX6_HINFO, h).total_packets;
				EXPECT_EQ(send(h, frame, splits), c.result);
				std::vector<flow6_record> got = records(h);
				if (c.result != 0) {
					EXPECT_TRUE(got.empty());
					EXPECT_EQ(query<hook_info>(NGM_TALLIX6_HINFO, h).total_packets, before);
					continue;
				}
				// `records` cleared the previous case's checkpoint, so one packet must give
				// exactly one record.
				ASSERT_EQ(got.size(), 1u);
				const flow6_record &r = got[0];
				// Compared with the bare packet rather than the frame, since 8 and 24 are address
				// offsets within the IPv6 header.
				EXPECT_EQ(memcmp(r.key.src, &c.pkt[8], 16), 0);
				EXPECT_EQ(memcmp(r.key.dst, &c.pkt[24], 16), 0);
				EXPECT_EQ(r.key.proto, c.proto);
				EXPECT_EQ(r.key.sport, be(c.sport));
				EXPECT_EQ(r.key.dport, be(c.dport));
				EXPECT_EQ(r.key.uid, 0);
				EXPECT_EQ(r.packets, 1u);
				EXPECT_EQ(r.bytes, c.length);
			}
		}
	}
	// Counters of refused packets never moved; the accounted ones went
	// into checkpoints, now cleared.
	for (const char *h : {"v_in", "p_in"}) {
		db_stats a = query<db_stats>(NGM_TALLIX6_AINFO, h);
		EXPECT_EQ(a.packets, 0u);
		// Malformed packets do not count as exceeded either; that counter is for flows refused
		// with ENOMEM.
		EXPECT_EQ(a.exceed_packets, 0u);
	}
}

TEST_F(Tallix6Test, OtherFamiliesAndLinksAreRefused)
{
	hook("h_in", FLAG_VERBOSE, DLT_EN10MB);
	const bytes p = ipv6(17, udp(1, 2));
	EXPECT_EQ(send("h_in", ether(p, 0x0800)), EINVAL);
	EXPECT_EQ(send("h_in", ether(p, 0x8100)), EINVAL);
	// One byte short of an Ethernet header, so there is no whole type field to read.
	EXPECT_EQ(send("h_in", bytes(13, 0)), EINVAL);
	ASSERT_EQ(msg(NGM_TALLIX6_SETDLT, "h_in", DLT_NGGIF), 0);
	EXPECT_EQ(send("h_in", cat({bytes{2}, p})), EINVAL);  // IPv4's family
	EXPECT_EQ(send("h_in", cat({bytes{28}, p})), 0);
	// The node takes this link type without complaint; the refusal comes only when a packet
	// arrives.
	ASSERT_EQ(msg(NGM_TALLIX6_SETDLT, "h_in", 228), 0);
	EXPECT_EQ(send("h_in", p), EINVAL);
	hook_info hi = query<hook_info>(NGM_TALLIX6_HINFO, "h_in");
	EXPECT_EQ(hi.total_packets, 1u);
	// Only the frame with family 28 was counted, as 40 + 8 bytes: the family byte is not part of
	// the length.
	EXPECT_EQ(hi.total_bytes, 48u);
}

TEST_F(Tallix6Test, FlowsSumAndTheThresholdRefusesNewOnes)
{
	// Connects by hand because `hook` would set a threshold at once, and the first packet has to
	// meet a hook without one.
	ASSERT_EQ(kern::node_connect(feeder_, "h_out", node_, "h_out"), 0);
	ASSERT_EQ(msg(NGM_TALLIX6_SETDLT, "h_out", DLT_RAW), 0);
	// A new hook takes no flow until its threshold is set.
	EXPECT_EQ(send("h_out", ipv6(17, udp(1, 2))), ENOMEM);
	ASSERT_EQ(msg(NGM_TALLIX6_STHRS, "h_out", 2), 0);
	ASSERT_EQ(msg(NGM_TALLIX6_SFLAGS, "h_out", FLAG_VERBOSE), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(send("h_out", ipv6(17, udp(1, 2, 10))), 0);
	EXPECT_EQ(send("h_out", ipv6(6, tcp(1, 2), -1, "2001:db8::1", "fe80::1")), 0);
	EXPECT_EQ(send("h_out", ipv6(6, tcp(1, 3))), ENOMEM);  // a third flow
	EXPECT_EQ(send("h_out", ipv6(17, udp(1, 2, 10))), 0);  // known: counted

	hook_info hi = query<hook_info>(NGM_TALLIX6_HINFO, "h_out");
	EXPECT_EQ(hi.record_count, 2u);
	// The total includes packets refused for lack of room: 5 accounted and 2 refused.
	EXPECT_EQ(hi.total_packets, 7u);
	EXPECT_NE(hi.threshold_exceeded, 0);
	db_stats a = query<db_stats>(NGM_TALLIX6_AINFO, "h_out");
	EXPECT_EQ(a.packets, 5u);
	// Four UDP packets of 40 + 8 + 10 = 58 bytes and one TCP packet of 60 make 292. The refused
	// ones are the first UDP packet, 48 bytes, and the third flow's TCP packet, 60.
	EXPECT_EQ(a.bytes, 4u * 58 + 60);
	EXPECT_EQ(a.exceed_packets, 2u);
	EXPECT_EQ(a.exceed_bytes, 48u + 60);

	// The statistics above must be read first, since a checkpoint takes the accounted flows out of
	// them.
	std::vector<flow6_record> got = records("h_out");
	ASSERT_EQ(got.size(), 2u);
	uint64_t sum = 0;
	for (const flow6_record &r : got)
		sum += r.bytes;
	EXPECT_EQ(sum, a.bytes);
}

TEST_F(Tallix6Test, ControlProtocolIsTallixsUnderItsOwnCookie)
{
	hook("h_in", 0);
	replies().clear();
	ASSERT_EQ(request(NGM_TALLIX6_VERSION, {}), 0);
	ASSERT_EQ(replies().size(), 1u);
	version_info vi{};
	ASSERT_EQ(replies()[0].payload.size(), sizeof(vi));
	memcpy(&vi, replies()[0].payload.data(), sizeof(vi));
	EXPECT_EQ(vi.api_version, TALLIX6_API_VERSION);
	// `rfind` with position 0 tests for a prefix, so the revision after it is free to change.
	EXPECT_EQ(std::string(vi.module_version).rfind("ng_tallix6 accounting node, revision ", 0), 0u);
	EXPECT_EQ(replies()[0].hdr.typecookie, NGM_TALLIX6_COOKIE);
	replies().clear();

	// tallix's cookie, an unknown command, an unknown hook.
	EXPECT_EQ(msg(NGM_TALLIX_HINFO, "h_in", 0, NGM_TALLIX_COOKIE), EINVAL);
	EXPECT_EQ(msg(13, "h_in"), EINVAL);
	EXPECT_EQ(msg(NGM_TALLIX6_HINFO, "nope"), ENOENT);
	// A command that needs a value, sent with the name field alone, is refused for its length.
	EXPECT_EQ(request(NGM_TALLIX6_STHRS, bytes(HOOK_ARG_NAME_LEN, 0)), EINVAL);
	// A refused request reports its error through the return value and sends no reply.
	EXPECT_TRUE(replies().empty());

	// The SHOW reply is a whole flow6_chunk, its link zero.
	ASSERT_EQ(send("h_in", ipv6(17, udp(1, 2))), 0);
	ASSERT_EQ(msg(NGM_TALLIX6_CHECK, "h_in"), 0);
	EXPECT_EQ(msg(NGM_TALLIX6_CHECK, "h_in"), EINVAL);  // one is held
	ASSERT_EQ(msg(NGM_TALLIX6_SHOW, "h_in"), 0);
	ASSERT_EQ(replies().size(), 1u);
	ASSERT_EQ(replies()[0].payload.size(), sizeof(flow6_chunk));
	flow6_chunk c;
	memcpy(&c, replies()[0].payload.data(), sizeof(c));
	EXPECT_EQ(c.count, 1);
	EXPECT_EQ(c.next, nullptr);
	EXPECT_EQ(c.records[0].bytes, 48u);

	// Message traces name tallix6's messages.
	kern::console_take();
	// The SETs before this are untraced and the level applies from the next message on, so the
	// CLEAR below gives the first line.
	ASSERT_EQ(msg(NGM_TALLIX6_DLEVEL, "h_in", DEBUG_MESSAGES | DEBUG_PACKETS), 0);
	ASSERT_EQ(msg(NGM_TALLIX6_CLEAR, "h_in"), 0);
	// This flow is never read out, so shutting the node down has to release it for TearDown's zone
	// count to reach zero.
	ASSERT_EQ(send("h_in", ipv6(17, udp(1, 2))), 0);
	std::vector<std::string> lines = kern::console_take();
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[0], "NGM_TALLIX6_CLEAR message received for h_in\n");
	EXPECT_EQ(lines[1].rfind("IPv6 packet, m_pkthdr.len = 48", 0), 0u) << lines[1];
}

TEST_F(Tallix6Test, FailedAllocationsLoseNothing)
{
	hook("h_in", FLAG_VERBOSE);
	// A chunk that cannot be had refuses the flow and counts it refused.
	kern::fail_nth(kern::fault::zone_alloc, 1);
	// The first flow on a hook needs a chunk, so the armed fault hits exactly that allocation. The
	// same packet is sent again below to show that the hook still works afterwards.
	EXPECT_EQ(send("h_in", ipv6(17, udp(1, 2))), ENOMEM);
	kern::fail_clear();
	EXPECT_EQ(send("h_in", ipv6(17, udp(1, 2))), 0);
	db_stats a = query<db_stats>(NGM_TALLIX6_AINFO, "h_in");
	EXPECT_EQ(a.packets, 1u);
	EXPECT_EQ(a.exceed_packets, 1u);
	// A pull-up that fails frees the packet: ENOBUFS, nothing counted.
	kern::fail_nth(kern::fault::pullup, 1);
	// Only 10 bytes lie in the first buffer, so reading the 40-byte IPv6 header needs a pull-up,
	// which is the call set to fail.
	std::vector<size_t> splits = {10};
	EXPECT_EQ(send("h_in", ipv6(17, udp(1, 2)), splits), ENOBUFS);
	kern::fail_clear();
	// The ENOMEM packet and the accounted one make 2; the packet lost in the pull-up is not in the
	// total.
	EXPECT_EQ(query<hook_info>(NGM_TALLIX6_HINFO, "h_in").total_packets, 2u);
}

}  // namespace
