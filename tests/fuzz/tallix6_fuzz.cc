// Packets and control messages into a tallix6 hook, mixed: any data-link
// type and flags, any bytes split into buffers where the input says, any
// cookie, command, argument length and bytes, with pull-ups, chunk, table
// and reply allocations failing where the input says.
//
// Every packet is decoded a second time here, from its flat bytes, and the
// node's result and counters must agree with that reading; every message
// must give a result the protocol allows and a reply of the right size,
// and leave the hook as the message says. At the end of the input the
// active table holds exactly the flows counted since the last checkpoint,
// and every allocation is given back.
#include <algorithm>
#include <cerrno>
#include <map>

#include "../../include/ng_tallix6.h"
#include "../../node/ng_tallix6_node.h"
#include "fuzz_host.h"

namespace {

using fuzz_host::reader;

node_p feeder, node;

constexpr int NO_TABLE = -1;  // would have been accounted, had there been a table

struct decoded {
	int rc;  // EINVAL, NO_TABLE, or 0 (to be accounted)
	flow6_key key;
	uint64_t len;
};

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

// The jumbo payload length among the first 64 bytes of a hop-by-hop
// header's options, or 0.
uint64_t
jumbo(const uint8_t *h, size_t hlen)
{
	size_t scan = std::min<size_t>(hlen, 64);
	for (size_t at = 2; at < scan;) {
		if (h[at] == 0) {
			at++;
			continue;
		}
		if (at + 2 > scan)
			break;
		if (h[at] == 0xc2 && h[at + 1] == 4 && at + 6 <= scan)
			return be32(h + at + 2);
		at += 2 + size_t(h[at + 1]);
	}
	return 0;
}

// The frame as an operator reads it with the IPv6 rules.
decoded
decode(const std::vector<uint8_t> &b, int32_t dlt, uint32_t flags, bool has_table)
{
	decoded d{EINVAL, {}, 0};
	size_t off = 0;
	switch (dlt) {
	case DLT_EN10MB:
		if (b.size() < 14 || be16(&b[12]) != 0x86dd)
			return d;
		off = 14;
		break;
	case DLT_RAW:
		break;
	case DLT_NGGIF:
		if (b.size() < 1 || b[0] != 28)
			return d;
		off = 1;
		break;
	default:
		return d;
	}
	if (b.size() - off < 40)
		return d;
	if (!has_table) {
		d.rc = NO_TABLE;
		return d;
	}
	const uint8_t *ip = &b[off];
	if (ip[0] >> 4 != 6)
		return d;
	memcpy(d.key.src, ip + 8, 16);
	memcpy(d.key.dst, ip + 24, 16);
	uint64_t payload = be16(ip + 4);
	uint8_t nh = ip[6];
	const bool verbose = flags & FLAG_VERBOSE;
	const uint8_t *p = ip + 40;
	const size_t avail = b.size() - off - 40;
	size_t at = 0;
	int headers = 0;
	if (verbose || (payload == 0 && nh == 0)) {
		for (;;) {
			if (nh == 0 || nh == 43 || nh == 44 || nh == 60 || nh == 51) {
				if (++headers > 8 || avail - at < 8)
					return d;
				const uint8_t *h = p + at;
				size_t hlen = nh == 44 ? 8 : nh == 51 ? (size_t(h[1]) + 2) * 4 : (size_t(h[1]) + 1) * 8;
				if (hlen > avail - at)
					return d;
				if (nh == 0 && at == 0 && payload == 0)
					payload = jumbo(h, hlen);
				if (at + hlen > payload)
					return d;
				if (!verbose)
					break;
				if (nh == 44 && (be16(h + 2) & 0xfff8) != 0) {
					d.key.proto = h[0];
					break;
				}
				at += hlen;
				nh = h[0];
				continue;
			}
			d.key.proto = nh;
			size_t need = nh == 6 ? 20 : nh == 17 ? 8 : nh == 58 ? 4 : 0;
			if (need == 0)
				break;
			if (avail - at < need || at + need > payload)
				return d;
			const uint8_t *t = p + at;
			if (nh == 58) {
				d.key.sport = __builtin_bswap16(t[0]);
				d.key.dport = __builtin_bswap16(t[1]);
			} else {
				memcpy(&d.key.sport, t, 2);
				memcpy(&d.key.dport, t + 2, 2);
				// No local socket is known to this kernel.
				if (flags & FLAG_SAVEUID)
					d.key.uid = -1;
			}
			break;
		}
	}
	d.len = 40 + payload;
	d.rc = 0;
	return d;
}

struct sums {
	uint64_t packets = 0, bytes = 0;
};
// By key and bucket: a hook whose flags change hashes a key anew, and a
// flow then gets a second record in another bucket.
using flow_map = std::map<std::pair<std::vector<uint8_t>, int>, sums>;

std::vector<uint8_t>
key_bytes(const flow6_key &k)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&k);
	return std::vector<uint8_t>(p, p + sizeof k);
}

int
send_message(uint32_t cookie, uint32_t cmd, const void *arg, uint32_t arglen)
{
	ng_mesg *m = fuzz_host::make_message(cookie, cmd, 1, arg, arglen);
	FUZZ_CHECK(m != nullptr, "request");
	char path[32];
	fuzz_host::node_path(node, path);
	return kern::send_msg(feeder, path, m);
}

int
request(uint32_t cmd, const char *hook, int32_t value)
{
	hook_arg arg{};
	snprintf(arg.hook_name, sizeof arg.hook_name, "%s", hook);
	arg.value = value;
	return send_message(NGM_TALLIX6_COOKIE, cmd, &arg, sizeof arg);
}

void
setup()
{
	fuzz_host::start();
	feeder = fuzz_host::make_feeder();
	FUZZ_CHECK(kern::node_make("tallix6", &node) == 0, "tallix6 node");
	// A hook that stays, so that the node outlives the hooks of each input.
	FUZZ_CHECK(kern::node_connect(feeder, "keep", node, "keep") == 0, "keep hook");
}

uint32_t
reply_size(uint32_t cmd)
{
	switch (cmd) {
	case NGM_TALLIX6_HINFO:
		return sizeof(hook_info);
	case NGM_TALLIX6_AINFO:
	case NGM_TALLIX6_CINFO:
		return sizeof(db_stats);
	case NGM_TALLIX6_SHOW:
		return sizeof(flow6_chunk);
	case NGM_TALLIX6_VERSION:
		return sizeof(version_info);
	default:
		return 0;
	}
}

// One control message of the input, to the input's hook or to none; the
// model's flows go when the message starts a new active table.
void
one_message(reader &in, const char *name, hook6_priv *hp, flow_map *flows)
{
	uint8_t sel = in.u8();
	uint32_t cookie = sel & 0x80 ? (sel & 0x40 ? NGM_TALLIX_COOKIE : in.u32()) : NGM_TALLIX6_COOKIE;
	uint32_t cmd = in.u8() % 16;
	uint8_t how = in.u8();
	static const uint32_t lens[] = {0, HOOK_ARG_NAME_LEN, HOOK_ARG_VALUE_LEN, 40};
	uint32_t arglen = (how & 4) ? in.u8() % 48 : lens[how & 3];
	uint8_t arg[48] = {};
	const char *target = (how & 8) ? "nothere" : name;
	if (how & 16) {
		std::vector<uint8_t> raw = in.take(arglen);
		if (!raw.empty())
			memcpy(arg, raw.data(), raw.size());
		// The node's lasting hook is no input's to change.
		if (strncmp(reinterpret_cast<const char *>(arg), "keep", 5) == 0)
			arg[0] = 'K';
	} else {
		snprintf(reinterpret_cast<char *>(arg), HOOK_ARG_NAME_LEN, "%s", target);
		int32_t value = int32_t(in.u32());
		memcpy(arg + 32, &value, 4);
	}
	// A reply, or a new table, that memory cannot give.
	kern::fault fail = (how & 32) ? kern::fault::malloc_netgraph_msg : kern::fault::malloc_netgraph;
	bool inject = how & 64;

	ip_account_settle(hp);
	hook_info info0 = hp->info;
	bool had_table = hp->active_table != nullptr;
	fuzz_host::replies().clear();
	ng_mesg *m = fuzz_host::make_message(cookie, cmd, 1, arg, arglen);
	FUZZ_CHECK(m != nullptr, "request");
	char path[32];
	fuzz_host::node_path(node, path);
	if (inject)
		kern::fail_nth(fail, 1);
	int rc = kern::send_msg(feeder, path, m);
	if (inject)
		kern::fail_nth(fail, 0);
	ip_account_settle(hp);

	FUZZ_CHECK(rc == 0 || rc == EINVAL || rc == ENOENT || rc == ENOMEM, "message result %d", rc);
	auto &r = fuzz_host::replies();
	const bool ours = cookie == NGM_TALLIX6_COOKIE && cmd >= 1 && cmd <= NGM_TALLIX6_VERSION;
	if (!ours)
		FUZZ_CHECK(rc == EINVAL, "a foreign message answered %d", rc);
	if (rc != 0 || reply_size(cmd) == 0 || !ours) {
		FUZZ_CHECK(r.empty() || (ours && cmd == NGM_TALLIX6_CHECK), "%zu replies to a refused message", r.size());
	} else {
		FUZZ_CHECK(r.size() == 1, "%zu replies", r.size());
		FUZZ_CHECK(r[0].payload.size() == reply_size(cmd), "reply of %zu bytes to %u", r[0].payload.size(), cmd);
		if (cmd == NGM_TALLIX6_SHOW) {
			flow6_chunk c;
			memcpy(&c, r[0].payload.data(), sizeof c);
			FUZZ_CHECK(c.count >= 0 && c.count <= FLOW_CHUNK_RECORDS && c.next == nullptr, "show chunk");
		}
	}
	r.clear();
	if (rc != 0 && cmd != NGM_TALLIX6_CHECK)
		FUZZ_CHECK(memcmp(&info0, &hp->info, sizeof info0) == 0, "a refused message changed the hook");
	if (ours && cmd == NGM_TALLIX6_CHECK && (rc == 0 || rc == ENOMEM)) {
		FUZZ_CHECK(had_table, "checkpoint without an active table");
		FUZZ_CHECK((rc == 0) == (hp->active_table != nullptr), "table after a checkpoint, rc %d", rc);
		FUZZ_CHECK(hp->info.record_count == 0, "records of a new table");
		flows->clear();
	}
}

// One packet of the input, checked against its flat reading.
void
one_packet(reader &in, hook_p fh, hook6_priv *hp, flow_map *flows)
{
	size_t want = in.u16() % 1600;
	size_t nsplit = in.u8() % 5;
	std::vector<size_t> cuts;
	for (size_t i = 0; i < nsplit; i++)
		cuts.push_back(in.u16());
	std::vector<uint8_t> pkt = in.take(want);
	std::vector<size_t> splits;
	for (size_t c : cuts) {
		c = pkt.empty() ? 0 : c % pkt.size();
		if (c != 0)
			splits.push_back(c);
	}
	std::sort(splits.begin(), splits.end());
	splits.erase(std::unique(splits.begin(), splits.end()), splits.end());

	ip_account_settle(hp);
	decoded d = decode(pkt, hp->info.dlt, hp->info.flags, hp->active_table != nullptr);
	hook_info info0 = hp->info;
	db_stats stats0 = hp->active_stats;
	long pullup_hits = kern::fault_hits(kern::fault::pullup);
	long zone_hits = kern::fault_hits(kern::fault::zone_alloc);
	static const uint8_t nothing = 0;
	struct mbuf *m = kern::m_from_bytes(pkt.empty() ? &nothing : pkt.data(), pkt.size(), splits);
	FUZZ_CHECK(m != nullptr, "packet");
	int rc = kern::send_data(fh, m);
	ip_account_settle(hp);
	bool pullup_failed = kern::fault_hits(kern::fault::pullup) != pullup_hits;
	bool zone_failed = kern::fault_hits(kern::fault::zone_alloc) != zone_hits;

	FUZZ_CHECK(pullup_failed == (rc == ENOBUFS), "rc %d, pull-up failed %d", rc, pullup_failed);
	if (!pullup_failed) {
		int want_rc = d.rc == NO_TABLE ? ENOMEM : d.rc;
		FUZZ_CHECK(rc == want_rc || (want_rc == 0 && rc == ENOMEM), "rc %d, the frame says %d", rc, want_rc);
	}
	if (rc != 0 && (rc != ENOMEM || d.rc == NO_TABLE)) {
		FUZZ_CHECK(memcmp(&info0, &hp->info, sizeof info0) == 0, "hook info changed, rc %d", rc);
		FUZZ_CHECK(memcmp(&stats0, &hp->active_stats, sizeof stats0) == 0, "active stats changed, rc %d", rc);
		return;
	}
	FUZZ_CHECK(hp->info.total_packets == info0.total_packets + 1, "total packets");
	FUZZ_CHECK(hp->info.total_bytes == info0.total_bytes + d.len, "total bytes");
	auto key = std::make_pair(key_bytes(d.key), ip_hash_index(&d.key, info0.flags));
	bool known = flows->count(key) != 0;
	if (rc == 0) {
		FUZZ_CHECK(known || info0.record_count < info0.threshold, "new flow past the threshold");
		FUZZ_CHECK(hp->info.record_count == info0.record_count + (known ? 0 : 1), "record count");
		FUZZ_CHECK(hp->active_stats.bytes == stats0.bytes + d.len, "active bytes");
		(*flows)[key].packets++;
		(*flows)[key].bytes += d.len;
	} else {
		FUZZ_CHECK(!known, "a packet of a known flow was refused");
		FUZZ_CHECK(zone_failed || info0.record_count >= info0.threshold, "refused below the threshold");
		FUZZ_CHECK(hp->active_stats.exceed_bytes == stats0.exceed_bytes + d.len, "refused bytes");
	}
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (feeder == nullptr)
		setup();
	reader in{data, size};
	static const int32_t dlts[] = {DLT_EN10MB, DLT_RAW, DLT_NGGIF};
	uint8_t sel = in.u8();
	int32_t dlt = (sel & 3) < 3 ? int32_t(dlts[sel & 3]) : int32_t(in.u32());
	uint8_t fl = in.u8();
	uint32_t flags = fl & 0x0f;
	uint32_t debug = fl & 0x10 ? uint32_t(DEBUG_PACKETS) : 0u;
	const char *name = fl & 0x20 ? "x_in" : "x_out";
	uint8_t th = in.u8();
	uint32_t threshold = th == 255 ? 1000000 : th;
	long pullup_nth = in.u8();
	long zone_nth = in.u8();

	fuzz_host::counters base = fuzz_host::take_counters();
	FUZZ_CHECK(kern::node_connect(feeder, name, node, name) == 0, "hook %s", name);
	hook_p fh = kern::hook_find(feeder, name);
	hook6_priv *hp = static_cast<hook6_priv *>(ng_hook_private(ng_findhook(node, name)));
	FUZZ_CHECK(fh && hp, "hook state");
	FUZZ_CHECK(request(NGM_TALLIX6_SETDLT, name, dlt) == 0, "setdlt");
	FUZZ_CHECK(request(NGM_TALLIX6_SFLAGS, name, int32_t(flags)) == 0, "sflags");
	FUZZ_CHECK(request(NGM_TALLIX6_DLEVEL, name, int32_t(debug)) == 0, "dlevel");
	FUZZ_CHECK(request(NGM_TALLIX6_STHRS, name, int32_t(threshold)) == 0, "sthrs");
	kern::fail_nth(kern::fault::pullup, pullup_nth);
	kern::fail_nth(kern::fault::zone_alloc, zone_nth);

	flow_map flows;
	while (!in.empty()) {
		if (in.u8() & 1)
			one_message(in, name, hp, &flows);
		else
			one_packet(in, fh, hp, &flows);
	}
	kern::fail_clear();

	// The active table against the flows counted since the last checkpoint.
	if (hp->active_table != nullptr) {
		std::map<std::vector<uint8_t>, sums> counted, held;
		for (const auto &f : flows) {
			counted[f.first.first].packets += f.second.packets;
			counted[f.first.first].bytes += f.second.bytes;
		}
		uint64_t records = 0;
		flow6_chunk c;
		ip_hash_fold(hp->active_table);
		while (ip_hash_getnext(hp->active_table, &c)) {
			FUZZ_CHECK(c.count >= 1 && c.count <= FLOW_CHUNK_RECORDS, "chunk count %d", c.count);
			for (int i = 0; i < c.count; i++) {
				const flow6_record &r = c.records[i];
				held[key_bytes(r.key)].packets += r.packets;
				held[key_bytes(r.key)].bytes += r.bytes;
				records++;
			}
		}
		FUZZ_CHECK(records == flows.size(), "%lu records for %zu flows", (unsigned long)records, flows.size());
		FUZZ_CHECK(records == hp->info.record_count, "record_count");
		FUZZ_CHECK(held.size() == counted.size(), "keys in the table");
		for (const auto &h : held) {
			auto it = counted.find(h.first);
			FUZZ_CHECK(it != counted.end(), "a record of a flow never counted");
			FUZZ_CHECK(it->second.packets == h.second.packets && it->second.bytes == h.second.bytes, "record sums");
		}
	}
	request(NGM_TALLIX6_CLEAR, name, 0);
	fuzz_host::replies().clear();
	FUZZ_CHECK(kern::node_rmhook(node, name) == 0, "rmhook");
	fuzz_host::expect_counters(base, "after the input");
	return 0;
}
