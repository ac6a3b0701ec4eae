// Frames into a tallix hook: any data-link type and flag combination, any
// bytes, packets split into buffers where the input says, pull-ups and
// chunk allocations that fail where the input says.
//
// Every packet is decoded a second time here, from its bytes alone, and
// the node's result and counters must agree with that reading: a
// malformed frame counts nothing, an accounted one adds to its record and
// the active statistics, a refused one to the refusals only, a failed
// pull-up counts nothing. At the end of the input the table must hold
// exactly the flows and sums counted, and every allocation is given back.
#include <cerrno>
#include <algorithm>
#include <map>

#include "fuzz_host.h"

namespace {

using fuzz_host::reader;

node_p feeder, tallix;

constexpr int NO_TABLE = -1;  // would have been accounted, had there been a table

struct decoded {
	int rc;          // EINVAL, NO_TABLE, or 0 (to be accounted)
	flow_key key;
	uint16_t len;
};

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// The frame as an operator reads it: link header, IPv4 header, and for
// verbose hooks the transport fields of first fragments.
decoded
decode(const std::vector<uint8_t> &b, int32_t dlt, uint32_t flags, bool has_table)
{
	decoded d{EINVAL, {}, 0};
	size_t off = 0;
	switch (dlt) {
	case DLT_EN10MB:
		if (b.size() < 14 || be16(&b[12]) != 0x0800)
			return d;
		off = 14;
		break;
	case DLT_RAW:
		break;
	case DLT_NGGIF:
		if (b.size() < 1 || b[0] != 2)
			return d;
		off = 1;
		break;
	default:
		return d;
	}
	size_t rem = b.size() - off;
	if (rem < 20)
		return d;
	if (!has_table) {
		d.rc = NO_TABLE;
		return d;
	}
	const uint8_t *ip = &b[off];
	size_t hl = size_t(ip[0] & 0x0f) * 4;
	if (ip[0] >> 4 != 4 || hl < 20)
		return d;
	memcpy(&d.key.src, ip + 12, 4);
	memcpy(&d.key.dst, ip + 16, 4);
	d.len = be16(ip + 2);
	if (flags & FLAG_VERBOSE) {
		d.key.proto = ip[9];
		if ((be16(ip + 6) & 0x1fff) == 0) {
			const uint8_t *t = ip + hl;
			size_t trem = rem > hl ? rem - hl : 0;
			switch (ip[9]) {
			case 1:
				if (trem < 8)
					return d;
				d.key.sport = __builtin_bswap16(t[0]);
				d.key.dport = __builtin_bswap16(t[1]);
				break;
			case 6:
			case 17:
				if (trem < (ip[9] == 6 ? 20u : 8u))
					return d;
				memcpy(&d.key.sport, t, 2);
				memcpy(&d.key.dport, t + 2, 2);
				// No local socket is known to this kernel.
				if (flags & FLAG_SAVEUID)
					d.key.uid = -1;
				break;
			}
		}
	}
	d.rc = 0;
	return d;
}

struct sums {
	uint64_t packets = 0, bytes = 0;
};
using flow_map = std::map<std::vector<uint8_t>, sums>;

std::vector<uint8_t>
key_bytes(const flow_key &k)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&k);
	return std::vector<uint8_t>(p, p + sizeof k);
}

int
request(uint32_t cmd, const char *hook, int32_t value)
{
	hook_arg arg{};
	snprintf(arg.hook_name, sizeof arg.hook_name, "%s", hook);
	arg.value = value;
	ng_mesg *m = fuzz_host::make_message(NGM_TALLIX_COOKIE, cmd, 1, &arg, sizeof arg);
	FUZZ_CHECK(m != nullptr, "request");
	char path[32];
	fuzz_host::node_path(tallix, path);
	return kern::send_msg(feeder, path, m);
}

void
setup()
{
	fuzz_host::start();
	feeder = fuzz_host::make_feeder();
	FUZZ_CHECK(kern::node_make("tallix", &tallix) == 0, "tallix node");
	// A hook that stays, so that the node outlives the hooks of each input.
	FUZZ_CHECK(kern::node_connect(feeder, "keep", tallix, "keep") == 0, "keep hook");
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
	bool drop_table = fl & 0x40;
	uint8_t th = in.u8();
	uint32_t threshold = th == 255 ? 1000000 : th;
	long pullup_nth = in.u8();
	long zone_nth = in.u8();

	fuzz_host::counters base = fuzz_host::take_counters();
	FUZZ_CHECK(kern::node_connect(feeder, name, tallix, name) == 0, "hook %s", name);
	hook_p fh = kern::hook_find(feeder, name);
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(ng_findhook(tallix, name)));
	FUZZ_CHECK(fh && hp, "hook state");
	FUZZ_CHECK(request(NGM_TALLIX_SETDLT, name, dlt) == 0, "setdlt");
	FUZZ_CHECK(request(NGM_TALLIX_SFLAGS, name, int32_t(flags)) == 0, "sflags");
	FUZZ_CHECK(request(NGM_TALLIX_DLEVEL, name, int32_t(debug)) == 0, "dlevel");
	FUZZ_CHECK(request(NGM_TALLIX_STHRS, name, int32_t(threshold)) == 0, "sthrs");
	if (drop_table) {
		// A checkpoint whose new table could not be had: no active table.
		kern::fail_nth(kern::fault::malloc_netgraph, 1);
		FUZZ_CHECK(request(NGM_TALLIX_CHECK, name, 0) == ENOMEM, "check without memory");
		kern::fail_clear();
		FUZZ_CHECK(hp->active_table == nullptr, "active table after a failed checkpoint");
	}
	uint32_t all_flags = hp->info.flags;
	kern::fail_nth(kern::fault::pullup, pullup_nth);
	kern::fail_nth(kern::fault::zone_alloc, zone_nth);

	flow_map flows;
	while (!in.empty()) {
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

		decoded d = decode(pkt, dlt, all_flags, hp->active_table != nullptr);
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
			FUZZ_CHECK(rc == want_rc || (want_rc == 0 && rc == ENOMEM), "rc %d, the frame says %d",
			    rc, want_rc);
		}
		if (rc != 0 && (rc != ENOMEM || d.rc == NO_TABLE)) {
			FUZZ_CHECK(memcmp(&info0, &hp->info, sizeof info0) == 0, "hook info changed, rc %d", rc);
			FUZZ_CHECK(memcmp(&stats0, &hp->active_stats, sizeof stats0) == 0,
			    "active stats changed, rc %d", rc);
			continue;
		}
		// Accounted or refused: the totals take it either way.
		FUZZ_CHECK(hp->info.total_packets == info0.total_packets + 1, "total packets");
		FUZZ_CHECK(hp->info.total_bytes == info0.total_bytes + d.len, "total bytes");
		auto key = key_bytes(d.key);
		bool known = flows.count(key) != 0;
		if (rc == 0) {
			FUZZ_CHECK(known || info0.record_count < info0.threshold,
			    "new flow past the threshold: %u records, threshold %u", info0.record_count,
			    info0.threshold);
			FUZZ_CHECK(hp->info.record_count == info0.record_count + (known ? 0 : 1), "record count");
			FUZZ_CHECK(hp->active_stats.packets == stats0.packets + 1, "active packets");
			FUZZ_CHECK(hp->active_stats.bytes == stats0.bytes + d.len, "active bytes");
			FUZZ_CHECK(hp->active_stats.exceed_packets == stats0.exceed_packets, "refusals moved");
			flows[key].packets++;
			flows[key].bytes += d.len;
		} else {
			FUZZ_CHECK(!known, "a packet of a known flow was refused");
			FUZZ_CHECK(zone_failed || info0.record_count >= info0.threshold,
			    "refused below the threshold (%u of %u) with memory", info0.record_count,
			    info0.threshold);
			FUZZ_CHECK(hp->info.record_count == info0.record_count, "record count of a refusal");
			FUZZ_CHECK(hp->active_stats.packets == stats0.packets, "active packets of a refusal");
			FUZZ_CHECK(hp->active_stats.exceed_packets == stats0.exceed_packets + 1, "refused packets");
			FUZZ_CHECK(hp->active_stats.exceed_bytes == stats0.exceed_bytes + d.len, "refused bytes");
			FUZZ_CHECK(hp->info.threshold_exceeded != 0, "time of the refusal");
		}
	}
	kern::fail_clear();

	// The table against the flows counted, and the hook's sums.
	const db_stats &st = hp->active_stats;
	FUZZ_CHECK(hp->info.total_packets == st.packets + st.exceed_packets, "total = accounted + refused");
	FUZZ_CHECK(hp->info.total_bytes == st.bytes + st.exceed_bytes, "total bytes = accounted + refused");
	if (hp->active_table != nullptr) {
		flow_table *t = hp->active_table;
		ip_hash_fold(t);
		uint64_t packets = 0, bytes = 0, records = 0;
		flow_chunk c;
		while (ip_hash_getnext(t, &c)) {
			FUZZ_CHECK(c.count >= 1 && c.count <= FLOW_CHUNK_RECORDS, "chunk count %d", c.count);
			for (int i = 0; i < c.count; i++) {
				const flow_record &r = c.records[i];
				auto it = flows.find(key_bytes(r.key));
				FUZZ_CHECK(it != flows.end(), "a record of a flow never counted");
				FUZZ_CHECK(it->second.packets == r.packets && it->second.bytes == r.bytes,
				    "record %lu/%lu, counted %lu/%lu", (unsigned long)r.packets,
				    (unsigned long)r.bytes, (unsigned long)it->second.packets,
				    (unsigned long)it->second.bytes);
				packets += r.packets;
				bytes += r.bytes;
				records++;
			}
		}
		FUZZ_CHECK(records == flows.size(), "%lu records for %zu flows", (unsigned long)records,
		    flows.size());
		FUZZ_CHECK(records == hp->info.record_count, "record_count %u, table %lu",
		    hp->info.record_count, (unsigned long)records);
		FUZZ_CHECK(packets == st.packets && bytes == st.bytes, "records sum to %lu/%lu, stats %u/%lu",
		    (unsigned long)packets, (unsigned long)bytes, st.packets, (unsigned long)st.bytes);
	}
	// What an operator reads of it: the replies go to the feeder (and to
	// the reply log, when kept).
	for (uint32_t cmd : {NGM_TALLIX_HINFO, NGM_TALLIX_AINFO, NGM_TALLIX_CHECK, NGM_TALLIX_HINFO,
	         NGM_TALLIX_AINFO, NGM_TALLIX_CINFO})
		request(cmd, name, 0);
	for (int i = 0; i < 1000; i++) {
		fuzz_host::replies().clear();
		request(NGM_TALLIX_SHOW, name, 0);
		auto &r = fuzz_host::replies();
		if (r.empty() || r[0].payload.size() < sizeof(flow_chunk) ||
		    reinterpret_cast<const flow_chunk *>(r[0].payload.data())->count == 0)
			break;
	}
	request(NGM_TALLIX_CLEAR, name, 0);
	request(NGM_TALLIX_CINFO, name, 0);
	fuzz_host::replies().clear();
	FUZZ_CHECK(kern::node_rmhook(tallix, name) == 0, "rmhook");
	fuzz_host::expect_counters(base, "after the input");
	return 0;
}
