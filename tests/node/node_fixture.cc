/*
 * Builds the frames and control messages the node tests send, and sets up and takes down the
 * module, the tallix node and the feeder node around each test. SetUp notes the allocation counts
 * before the module loads, and TearDown compares them after nodes and module are gone. Requests
 * pass through request_from to the node's path, and the replies the feeder receives collect in one
 * static list that take_reply empties. A hook has the same name on both nodes, so send finds the
 * feeder's end by the tallix hook's name.
 */
#include "node_fixture.h"

#include <cerrno>
#include <cstdio>

#include "support/feeder.h"

namespace tallix_test {

uint32_t
ip4(const char *dotted)
{
	unsigned o[4];
	char end;
	EXPECT_EQ(sscanf(dotted, "%u.%u.%u.%u%c", &o[0], &o[1], &o[2], &o[3], &end), 4) << dotted;
	uint8_t b[4] = {uint8_t(o[0]), uint8_t(o[1]), uint8_t(o[2]), uint8_t(o[3])};
	uint32_t a;
	memcpy(&a, b, 4);
	return a;
}

static void
put16(bytes &b, size_t off, uint16_t v)
{
	b[off] = uint8_t(v >> 8);
	b[off + 1] = uint8_t(v);
}

bytes
ipv4(const ip_fields &s)
{
	size_t hlen = size_t(s.ihl) * 4;
	// An ihl of 4 gives hlen 16, but the buffer still gets 20 bytes, because the addresses below
	// are written up to byte 19.
	bytes b(hlen < 20 ? 20 : hlen, 0);
	b[0] = uint8_t(s.version << 4 | (s.ihl & 0x0f));
	put16(b, 2, s.total_len ? s.total_len : uint16_t(b.size() + s.payload.size()));
	put16(b, 6, s.frag);
	b[8] = 64;
	b[9] = s.proto;
	uint32_t src = ip4(s.src), dst = ip4(s.dst);
	memcpy(&b[12], &src, 4);
	memcpy(&b[16], &dst, 4);
	b.insert(b.end(), s.payload.begin(), s.payload.end());
	return b;
}

bytes
udp(uint16_t sport, uint16_t dport, size_t data)
{
	bytes b(8 + data, 0xab);
	put16(b, 0, sport);
	put16(b, 2, dport);
	put16(b, 4, uint16_t(8 + data));
	put16(b, 6, 0);
	return b;
}

bytes
tcp(uint16_t sport, uint16_t dport, size_t data)
{
	bytes b(20 + data, 0xcd);
	put16(b, 0, sport);
	put16(b, 2, dport);
	b[12] = 5 << 4;
	return b;
}

bytes
icmp(uint8_t type, uint8_t code)
{
	bytes b(8, 0);
	b[0] = type;
	b[1] = code;
	return b;
}

bytes
ether(const bytes &payload, uint16_t ethertype, size_t pad_to)
{
	bytes b(14, 0);
	for (int i = 0; i < 6; i++) {
		b[i] = uint8_t(0x02 + i);
		b[6 + i] = uint8_t(0x12 + i);
	}
	put16(b, 12, ethertype);
	b.insert(b.end(), payload.begin(), payload.end());
	if (b.size() < pad_to)
		b.resize(pad_to, 0);
	return b;
}

bytes
gif(const bytes &payload, uint8_t af)
{
	bytes b{af};
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

std::vector<flow_record>
chunk_records(const flow_chunk &c)
{
	return std::vector<flow_record>(c.records, c.records + c.count);
}

std::vector<flow_record>
table_records(flow_table *t)
{
	std::vector<flow_record> out;
	ip_hash_fold(t);
	flow_chunk c;
	while (ip_hash_getnext(t, &c)) {
		// The same c is filled again by the next call, so its records are copied out first.
		auto r = chunk_records(c);
		out.insert(out.end(), r.begin(), r.end());
	}
	return out;
}

// ---- the feeder node type ----------------------------------------------------

std::vector<reply> &
feeder_replies()
{
	static std::vector<reply> replies;
	return replies;
}

static void
keep_reply(node_p, const ng_mesg *m)
{
	reply r;
	memcpy(&r.hdr, &m->header, sizeof(r.hdr));
	r.payload.assign(reinterpret_cast<const uint8_t *>(m->data),
	    reinterpret_cast<const uint8_t *>(m->data) + m->header.arglen);
	feeder_replies().push_back(std::move(r));
}

// ---- fixture -----------------------------------------------------------------

void
NodeTest::load_module()
{
	kern::init();
	support::feeder_register();
	support::feeder_on_reply(keep_reply);
	ASSERT_EQ(kern::module_load(&ng_module_declaration, &mod_), 0);
}

void
NodeTest::make_node()
{
	ASSERT_EQ(support::feeder_make(&feeder_), 0);
	ASSERT_EQ(kern::node_make("tallix", &node_), 0);
}

void
NodeTest::SetUp()
{
	kern::fail_clear();
	kern::time_thaw();
	feeder_replies().clear();
	// The baselines come before load_module, so a block that the module keeps after unloading
	// shows up in TearDown too.
	base_netgraph_ = kern::malloc_inuse(M_NETGRAPH);
	base_msg_ = kern::malloc_inuse(M_NETGRAPH_MSG);
	load_module();
	make_node();
	// Traces are read from console_take; keep the test output clean.
	kern::console_set_sink(nullptr);
	kern::console_take();
}

void
NodeTest::remove_nodes()
{
	for (node_p *n : {&node_, &feeder_}) {
		if (*n == nullptr)
			continue;
		// A node that removed itself with its last hook is no longer valid and is not shut down
		// again, but the fixture's reference must still be dropped. The pointers become null, so a
		// test may call this before TearDown does.
		if (ng_node_is_valid(*n))
			kern::node_shutdown(*n);
		ng_unref_node(*n);
		*n = nullptr;
	}
}

void
NodeTest::TearDown()
{
	kern::fail_clear();
	kern::time_thaw();
	remove_nodes();
	// mod_ is null if the test unloaded the module itself. The nodes must be gone by now, as
	// unloading answers EBUSY while one exists.
	if (mod_ != nullptr) {
		EXPECT_EQ(kern::module_unload(mod_), 0);
	}
	// Nothing the node took stays behind.
	EXPECT_EQ(kern::zone_inuse_total(), 0);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), base_netgraph_);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH_MSG), base_msg_);
	EXPECT_EQ(kern::mbuf_inuse(), 0);
	EXPECT_EQ(kern::item_inuse(), 0);
}

int
NodeTest::add_hook(const char *name)
{
	return kern::node_connect(feeder_, name, node_, name);
}

hook_priv *
NodeTest::priv(const char *name)
{
	hook_p h = ng_findhook(node_, name);
	hook_priv *hp = h ? static_cast<hook_priv *>(ng_hook_private(h)) : nullptr;
	// Settling happens on each call, so fetch the pointer again after sending before reading
	// counters through it.
	if (hp != nullptr)
		ip_account_settle(hp);
	return hp;
}

int
NodeTest::send(const char *name, const bytes &pkt, const std::vector<size_t> &splits)
{
	hook_p h = kern::hook_find(feeder_, name);
	EXPECT_NE(h, nullptr) << name;
	// data() of an empty vector may be null, so a zero-length packet is built from this byte's
	// address instead.
	static const uint8_t nothing = 0;
	struct mbuf *m = kern::m_from_bytes(pkt.empty() ? &nothing : pkt.data(), pkt.size(), splits);
	EXPECT_NE(m, nullptr);
	return kern::send_data(h, m);
}

int
NodeTest::request(uint32_t cmd, const bytes &arg, uint32_t cookie)
{
	return request_from(feeder_, cmd, arg, cookie);
}

int
NodeTest::request_from(node_p from, uint32_t cmd, const bytes &arg, uint32_t cookie)
{
	ng_mesg *m = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + arg.size(), M_NETGRAPH_MSG, M_NOWAIT));
	EXPECT_NE(m, nullptr);
	memset(m, 0, sizeof(ng_mesg) + arg.size());
	m->header.version = NG_VERSION;
	m->header.arglen = uint32_t(arg.size());
	m->header.cmd = cmd;
	m->header.flags = NGF_ORIG;
	m->header.token = last_token_ = next_token_++;
	m->header.typecookie = cookie;
	snprintf(m->header.cmdstr, sizeof(m->header.cmdstr), "cmd%u", cmd);
	if (!arg.empty())
		memcpy(m->data, arg.data(), arg.size());
	char path[32];
	snprintf(path, sizeof(path), "[%x]:", ng_node_id(node_));
	return kern::send_msg(from, path, m);
}

int
NodeTest::msg(uint32_t cmd, const char *hook, int32_t value)
{
	// Commands in this range carry a 4-byte value at offset 32, behind the name; for others the
	// value argument is ignored. The name is cut to leave a terminating zero.
	bool with_value = cmd >= NGM_TALLIX_STHRS && cmd <= NGM_TALLIX_CFLAGS;
	bytes arg(with_value ? HOOK_ARG_VALUE_LEN : HOOK_ARG_NAME_LEN, 0);
	strncpy(reinterpret_cast<char *>(arg.data()), hook, HOOK_ARG_NAME_LEN - 1);
	if (with_value)
		memcpy(&arg[32], &value, 4);
	return request(cmd, arg);
}

reply
NodeTest::take_reply()
{
	auto &r = feeder_replies();
	// With no reply the test is marked failed and an empty reply is returned. The list is cleared
	// either way, so the next take counts afresh.
	EXPECT_EQ(r.size(), 1u) << "replies since the last take";
	reply out{};
	if (!r.empty())
		out = r.back();
	r.clear();
	return out;
}

}  // namespace tallix_test
