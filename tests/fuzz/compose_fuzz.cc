// Frames and control messages into the composition node types (vlan, tee,
// etf), each hooked to a probe node that sends into every hook and keeps
// what comes out: any frame bytes, cut into buffers anywhere, in writable
// or read-only buffers; any cookie, command and argument; hooks removed
// and made again; allocations failing where the input says.
//
// After each step: every frame left by the hook its node's own table
// names, with exactly the bytes it should carry; tee's counts are the
// frames that crossed it. After the input every allocation is back.
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../include/netgraph/ng_etf.h"
#include "../../include/netgraph/ng_tee.h"
#include "../../include/netgraph/ng_vlan.h"
#include "../../platform/kern/kern.h"
#include "fuzz_check.h"

// Input bytes drive up to 64 steps against three freshly made nodes, all wired to one probe node.
// A step sends a frame, sends a control message or remakes a hook, and the probe's receive
// callbacks fill the global `got` and `replies`, which the checks read as soon as the send
// returns. What a vlan node should do is read from its own table just before the frame, while etf
// and tee are compared with a model kept here. Each frame check also empties `got`, so the next
// step starts with nothing left over.
extern "C" const module_declaration ng_vlan_module_declaration;
extern "C" const module_declaration ng_tee_module_declaration;
extern "C" const module_declaration ng_etf_module_declaration;

namespace {

using fuzz_host::reader;
typedef std::vector<uint8_t> bytes;

// ---- the probe ---------------------------------------------------------------

std::map<std::string, std::vector<bytes>> got;   // frames by the probe's hook
std::vector<bytes> replies;

int probe_ok(node_p) { return 0; }
int probe_newhook(node_p, hook_p, const char *) { return 0; }
int probe_disconnect(hook_p) { return 0; }
int probe_shutdown(node_p node)
{
	// This drops the node's own reference; the one the harness got from node_make is dropped at
	// the end of the input.
	ng_unref_node(node);
	return 0;
}
int probe_rcvdata(hook_p hook, item_p item)
{
	// The chain is flattened into a copy before the item is freed, so later comparisons don't
	// depend on how the frame was cut into buffers.
	got[ng_hook_name(hook)].push_back(kern::m_to_bytes(ngi_m(item)));
	ng_free_item(item);
	return 0;
}
int probe_rcvmsg(node_p, item_p item, hook_p)
{
	const ng_mesg *m = ngi_msg(item);
	FUZZ_CHECK(m != nullptr, "a message item without its message");
	replies.emplace_back(m->data, m->data + m->header.arglen);
	ng_free_item(item);
	return 0;
}
ng_type probe_type = {
	.version = NG_ABI_VERSION,
	.name = "probe",
	.constructor = probe_ok,
	.rcvmsg = probe_rcvmsg,
	.shutdown = probe_shutdown,
	.newhook = probe_newhook,
	.rcvdata = probe_rcvdata,
	.disconnect = probe_disconnect,
};

void start()
{
	static bool started;
	// The fuzzer calls the entry point many times in one process. Types and modules stay loaded
	// between inputs, and since this runs before the base counts are taken, what loading allocates
	// is not counted as a leak.
	if (started)
		return;
	started = true;
	kern::init();
	kern::console_set_sink(nullptr);
	module_t m;
	FUZZ_CHECK(kern::module_load(&ng_vlan_module_declaration, &m) == 0, "vlan");
	FUZZ_CHECK(kern::module_load(&ng_tee_module_declaration, &m) == 0, "tee");
	FUZZ_CHECK(kern::module_load(&ng_etf_module_declaration, &m) == 0, "etf");
	FUZZ_CHECK(kern::type_register(&probe_type) == 0, "probe");
}

// ---- the graph -----------------------------------------------------------------

struct graph_node {
	const char *type;
	std::vector<const char *> hooks;   // the probe's hook "<prefix><name>" on each
	// All three nodes share the probe, and both vlan and etf have a "downstream", so the prefix
	// keeps them apart as "v_downstream" and "e_downstream".
	const char *prefix;
	node_p node = nullptr;
};

// The order is fixed: `op % 3` indexes this array and the cookies table alike, and the checks
// recognise a node's type by its address here.
graph_node nodes[3] = {
	{"vlan", {"downstream", "nomatch", "a", "b", "c"}, "v_"},
	{"tee", {"left", "right", "left2right", "right2left"}, "t_"},
	{"etf", {"downstream", "nomatch", "a", "b", "c"}, "e_"},
};
node_p probe;

std::string probe_hook(const graph_node &g, const char *hook)
{
	return std::string(g.prefix) + hook;
}

// Returns the error of the send, or ENOMEM if no mbuf could be built; the vlan and etf checks then
// demand that nothing came out. `splits` has no effect on a read-only frame, which is a single
// buffer.
int send_frame(const graph_node &g, const char *hook, const bytes &f, const std::vector<size_t> &splits, bool readonly)
{
	static bytes keep;
	struct mbuf *m;
	if (readonly) {
		keep = f;
		// The mbuf points straight into `keep`, which is static so that it outlives the call. The
		// vector owns the bytes, so the free callback does nothing.
		m = kern::m_wrap(keep.data(), static_cast<int>(keep.size()), [](void *, void *) {}, nullptr);
	} else {
		m = kern::m_from_bytes(f.data(), f.size(), splits);
	}
	if (m == nullptr)
		return ENOMEM;
	int r = kern::send_data(probe, probe_hook(g, hook).c_str(), m);
	if (readonly)
		FUZZ_CHECK(keep == f, "a read-only buffer was written");
	return r;
}

int send_msg(const graph_node &g, uint32_t cookie, uint32_t cmd, const bytes &arg)
{
	// M_NOWAIT lets an injected failure show up as a null pointer, reported as ENOMEM, instead of
	// a wait.
	ng_mesg *m = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + arg.size(), M_NETGRAPH_MSG, M_NOWAIT | M_ZERO));
	if (m == nullptr)
		return ENOMEM;
	m->header.version = NG_VERSION;
	m->header.arglen = static_cast<uint32_t>(arg.size());
	m->header.cmd = cmd;
	m->header.typecookie = cookie;
	if (!arg.empty())
		memcpy(m->data, arg.data(), arg.size());
	char path[32];
	// The nodes have no names, so they are addressed by ID in hex: ID 31 gives "[1f]:".
	snprintf(path, sizeof path, "[%x]:", ng_node_id(g.node));
	return kern::send_msg(probe, path, m);
}

// Removes and returns the one frame that left by this hook. An empty result means either no frame
// or an empty frame; more than one frame fails the check.
bytes take(const graph_node &g, const char *hook)
{
	std::vector<bytes> &v = got[probe_hook(g, hook)];
	FUZZ_CHECK(v.size() <= 1, "%zu frames out of %s for one in", v.size(), hook);
	bytes b = v.empty() ? bytes() : v[0];
	v.clear();
	return b;
}

// Called after take() has removed the expected frame, this finds any copy that went out elsewhere.
bool any_out(const graph_node &g)
{
	for (const char *h : g.hooks)
		if (!got[probe_hook(g, h)].empty())
			return true;
	return false;
}

// The vlan node's own table: VLAN id to hook.
std::map<uint16_t, std::string> vlan_table(const graph_node &g)
{
	replies.clear();
	std::map<uint16_t, std::string> t;
	if (send_msg(g, NGM_VLAN_COOKIE, NGM_VLAN_GET_TABLE, {}) != 0 || replies.size() != 1)
		return t;   // no memory for it: nothing to compare
	const bytes &r = replies[0];
	ng_vlan_table head;
	FUZZ_CHECK(r.size() >= sizeof head, "short table");
	memcpy(&head, r.data(), sizeof head);
	// The length must match the filter count exactly before the loop uses `n` to step through the
	// reply.
	FUZZ_CHECK(r.size() == sizeof head + head.n * sizeof(ng_vlan_filter), "table of %u filters in %zu bytes", head.n, r.size());
	for (uint32_t i = 0; i < head.n; i++) {
		ng_vlan_filter f;
		memcpy(&f, r.data() + sizeof head + i * sizeof f, sizeof f);
		// VLAN IDs 0 and 4095 are reserved, so neither may be in the table. The name must be
		// terminated within its field before the next line reads it as a string.
		FUZZ_CHECK(f.vlan >= 1 && f.vlan <= 4094 && memchr(f.hook, 0, sizeof f.hook), "filter %u", i);
		FUZZ_CHECK(t.emplace(f.vlan, f.hook).second, "VLAN %u twice", f.vlan);
	}
	return t;
}

// Reads a big-endian field, so 0x81 0x00 gives 0x8100. The caller must have checked that the frame
// reaches past `at + 1`.
uint16_t be16(const bytes &f, size_t at)
{
	return uint16_t(f[at] << 8 | f[at + 1]);
}

// `table` must be the one read before the frame was sent. Frames from downstream lose their tag if
// its VLAN is bound, those from nomatch pass unchanged, and those from a bound hook gain a tag.
void check_vlan(const graph_node &g, const char *hook, const bytes &f, int r, const std::map<uint16_t, std::string> &table)
{
	if (r == ENOMEM || r == ENOBUFS) {
		FUZZ_CHECK(!any_out(g), "a frame out after %d", r);
		return;
	}
	if (strcmp(hook, "downstream") == 0) {
		bool tagged = f.size() >= 14 && (be16(f, 12) == 0x8100 || be16(f, 12) == 0x88a8);
		// Two addresses and a type take 14 bytes, and a tag adds 4. A 16-byte frame of type 0x8100
		// is therefore too short and must be refused with EINVAL.
		if (f.size() < 14 || (tagged && f.size() < 18)) {
			FUZZ_CHECK(r == EINVAL && !any_out(g), "short frame: %d", r);
			return;
		}
		// Only the low 12 bits are the VLAN ID; the priority bits above them must not affect the
		// choice, so 0x2002 looks up VLAN 2.
		auto it = tagged ? table.find(be16(f, 14) & 0xfff) : table.end();
		if (it != table.end()) {
			// Bytes 12 to 15 are the tag. A 60-byte frame for a bound VLAN must come out as 56
			// bytes, with the inner type right after the addresses.
			bytes want(f.begin(), f.begin() + 12);
			want.insert(want.end(), f.begin() + 16, f.end());
			FUZZ_CHECK(r == 0 && take(g, it->second.c_str()) == want, "VLAN frame to %s: %d", it->second.c_str(), r);
		} else {
			FUZZ_CHECK(take(g, "nomatch") == f, "frame to nomatch: %d", r);
		}
	} else if (strcmp(hook, "nomatch") == 0) {
		FUZZ_CHECK(take(g, "downstream") == f, "nomatch to downstream: %d", r);
	} else {
		// Looks the table up backwards, from hook to VLAN. Zero can mean "unbound" because
		// vlan_table() accepts no ID below 1.
		uint16_t vid = 0;
		for (const auto &[v, h] : table)
			if (h == hook)
				vid = v;
		if (vid == 0 || f.size() < 14) {
			FUZZ_CHECK(r != 0 && !any_out(g), "frame into an unbound hook: %d", r);
			return;
		}
		// The new tag goes between the addresses and the old type with priority zero: VLAN 2
		// inserts 81 00 00 02, whether or not the frame already had a tag.
		bytes want(f.begin(), f.begin() + 12);
		want.insert(want.end(), {0x81, 0x00, uint8_t(vid >> 8), uint8_t(vid)});
		want.insert(want.end(), f.begin() + 12, f.end());
		FUZZ_CHECK(r == 0 && take(g, "downstream") == want, "tagged frame from %s: %d", hook, r);
	}
	FUZZ_CHECK(!any_out(g), "a frame out of a second hook");
}

// etf's filters as the successful setfilter messages made them.
std::map<uint16_t, std::string> etf_model;

// etf never changes a frame: it only picks the hook, by the EtherType at byte 12 for frames from
// downstream. A tag's 0x8100 is looked up there like any other type.
void check_etf(const graph_node &g, const char *hook, const bytes &f, int r)
{
	if (r == ENOMEM || r == ENOBUFS) {
		FUZZ_CHECK(!any_out(g), "a frame out after %d", r);
		return;
	}
	if (strcmp(hook, "downstream") != 0) {
		FUZZ_CHECK(take(g, "downstream") == f, "frame from %s: %d", hook, r);
	} else if (f.size() < 14) {
		FUZZ_CHECK(r == EINVAL, "short frame: %d", r);
	} else {
		auto it = etf_model.find(be16(f, 12));
		FUZZ_CHECK(take(g, it != etf_model.end() ? it->second.c_str() : "nomatch") == f, "frame of 0x%04x: %d", be16(f, 12), r);
	}
	FUZZ_CHECK(!any_out(g), "a frame out of a second hook");
}

// tee: the frames sent into each hook and those that came out, by hook,
// in the order of ng_tee_stats.
uint64_t tee_in[4], tee_out[4], tee_in_bytes[4], tee_out_bytes[4];

// The order matches `hs` in check_tee(), not the order of the node's hooks. Callers use the result
// as an index unchecked, so they may pass only tee's four hook names.
int tee_index(const char *hook)
{
	static const char *const order[] = {"right", "left", "right2left", "left2right"};
	for (int i = 0; i < 4; i++)
		if (strcmp(order[i], hook) == 0)
			return i;
	return -1;
}

// Which hooks a frame leaves by is not prescribed: every copy must equal the input, and the node's
// counters must agree with what was seen. After a message it is called with a nonzero `r`, so no
// frame is counted as sent in.
void check_tee(const graph_node &g, const char *hook, const bytes &f, int r)
{
	if (r == 0) {
		tee_in[tee_index(hook)]++;
		tee_in_bytes[tee_index(hook)] += f.size();
	}
	for (const char *h : g.hooks) {
		std::vector<bytes> &v = got[probe_hook(g, h)];
		for (const bytes &b : v) {
			FUZZ_CHECK(b == f, "a different frame out of %s", h);
			tee_out[tee_index(h)]++;
			tee_out_bytes[tee_index(h)] += b.size();
		}
		v.clear();
	}
	replies.clear();
	if (send_msg(g, NGM_TEE_COOKIE, NGM_TEE_GET_STATS, {}) != 0 || replies.size() != 1)
		return;
	ng_tee_stats st;
	FUZZ_CHECK(replies[0].size() == sizeof st, "stats of %zu bytes", replies[0].size());
	memcpy(&st, replies[0].data(), sizeof st);
	const ng_tee_hookstat *hs[4] = {&st.right, &st.left, &st.right2left, &st.left2right};
	for (int i = 0; i < 4; i++) {
		FUZZ_CHECK(hs[i]->inFrames == tee_in[i] && hs[i]->inOctets == tee_in_bytes[i], "tee in %d", i);
		FUZZ_CHECK(hs[i]->outFrames == tee_out[i] && hs[i]->outOctets == tee_out_bytes[i], "tee out %d", i);
	}
}

bytes frame_from(reader &in)
{
	// The length is 0 to 79, but fewer bytes may be left in the input, so the tests below go by
	// `f.size()`.
	size_t len = in.u8() % 80;
	bytes f = in.take(len);
	// Often a tag or an EtherType worth matching.
	uint8_t shape = in.u8();
	// Example: shape 0x61 writes type 0x8100, priority bits 0x20 and VLAN 1 + 1 = 2. The top two
	// bits keep IDs within 1 to 4, so that frames and filters have a chance to meet.
	if (f.size() >= 18 && (shape & 3) != 0) {
		f[12] = (shape & 4) ? 0x88 : 0x81;
		f[13] = (shape & 4) ? 0xa8 : 0x00;
		f[14] = shape & 0x30;
		f[15] = uint8_t(1 + (shape >> 6));
	} else if (f.size() >= 14 && (shape & 8) != 0) {
		f[12] = (shape & 16) ? 0x86 : 0x08;
		f[13] = (shape & 16) ? 0xdd : 0x00;
	}
	return f;
}

void connect_all()
{
	for (graph_node &g : nodes) {
		FUZZ_CHECK(kern::node_make(g.type, &g.node) == 0, "%s", g.type);
		for (const char *h : g.hooks)
			FUZZ_CHECK(kern::node_connect(probe, probe_hook(g, h).c_str(), g.node, h) == 0, "%s %s", g.type, h);
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	start();
	// Lets work left by an earlier input settle before the base counts are taken, as is done again
	// before they are compared.
	kern::quiesce();
	const long base_mbufs = kern::mbuf_inuse(), base_items = kern::item_inuse();
	const long base_ng = kern::malloc_inuse(M_NETGRAPH), base_msg = kern::malloc_inuse(M_NETGRAPH_MSG);
	const long base_nodes = kern::node_inuse();
	FUZZ_CHECK(kern::node_make("probe", &probe) == 0, "probe");
	connect_all();
	got.clear();
	etf_model.clear();
	memset(tee_in, 0, sizeof tee_in);
	memset(tee_out, 0, sizeof tee_out);
	memset(tee_in_bytes, 0, sizeof tee_in_bytes);
	memset(tee_out_bytes, 0, sizeof tee_out_bytes);

	reader in{data, size};
	for (int step = 0; step < 64 && !in.empty(); step++) {
		// One byte holds several choices. For example 0x45 is 69: 69 % 3 = 0 picks vlan, (69 >> 2)
		// % 5 = 2 picks a message, and bit 0x40 makes an allocation fail. Bit 0x80 means a
		// read-only frame or an arbitrary cookie.
		uint8_t op = in.u8();
		graph_node &g = nodes[op % 3];
		const char *hook = g.hooks[in.u8() % g.hooks.size()];
		switch ((op >> 2) % 5) {
		case 0:
		case 1: {   // a frame
			bytes f = frame_from(in);
			std::vector<size_t> splits;
			// Up to three cuts of 0 to 23 put buffer boundaries in and around the Ethernet and
			// VLAN headers, where a node reads its fields.
			for (int k = in.u8() % 4; k > 0; k--)
				splits.push_back(in.u8() % 24);
			bool readonly = (op & 0x80) != 0;
			std::map<uint16_t, std::string> table;
			if (&g == &nodes[0])
				table = vlan_table(g);
			if (op & 0x40)
				kern::fail_nth(kern::fault::mbuf_alloc, 2 + in.u8() % 3);
			int r = send_frame(g, hook, f, splits, readonly);
			// The failure is disarmed before the checks, because check_tee() sends a message of
			// its own.
			kern::fail_clear();
			if (&g == &nodes[0])
				check_vlan(g, hook, f, r, table);
			else if (&g == &nodes[1])
				check_tee(g, hook, f, r);
			else
				check_etf(g, hook, f, r);
			break;
		}
		case 2:
		case 3: {   // a message
			static const uint32_t cookies[] = {NGM_VLAN_COOKIE, NGM_TEE_COOKIE, NGM_ETF_COOKIE};
			uint32_t cookie = (op & 0x80) ? in.u32() : cookies[op % 3];
			uint32_t cmd = in.u8() % 5;
			bytes arg;
			if (in.u8() & 1) {
				// A well-formed filter for a hook of the node.
				arg.assign(36, 0);
				snprintf(reinterpret_cast<char *>(arg.data()), 32, "%s", hook);
				// The range 0 to 4099 runs just past both ends of the valid VLAN IDs, so refusals
				// are exercised too.
				uint16_t v = in.u16() % 4100;
				memcpy(arg.data() + 32, &v, 2);
			} else {
				arg = in.take(in.u8() % 48);
			}
			if (op & 0x40)
				kern::fail_nth(kern::fault::malloc_netgraph_msg, 1 + in.u8() % 2);
			replies.clear();
			int r = send_msg(g, cookie, cmd, arg);
			kern::fail_clear();
			FUZZ_CHECK(replies.size() <= 1, "%zu replies", replies.size());
			// The model changes only when the node accepted the filter. A second filter on the
			// same EtherType must be refused, so a failed emplace is an error.
			if (&g == &nodes[2] && r == 0 && cookie == NGM_ETF_COOKIE && cmd == NGM_ETF_SET_FILTER) {
				ng_etf_filter f;
				memcpy(&f, arg.data(), sizeof f);
				FUZZ_CHECK(etf_model.emplace(f.ethertype, f.matchhook).second, "a second filter on 0x%04x", f.ethertype);
			}
			if (&g == &nodes[1] && r == 0 && cookie == NGM_TEE_COOKIE &&
			    (cmd == NGM_TEE_CLR_STATS || cmd == NGM_TEE_GETCLR_STATS)) {
				memset(tee_in, 0, sizeof tee_in);
				memset(tee_out, 0, sizeof tee_out);
				memset(tee_in_bytes, 0, sizeof tee_in_bytes);
				memset(tee_out_bytes, 0, sizeof tee_out_bytes);
			}
			// The counters are compared after every message to tee, since one that was refused or
			// did not clear them must leave them as they were.
			if (&g == &nodes[1])
				check_tee(g, "left", {}, 1);
			break;
		}
		case 4: {   // a hook removed and made again
			if (&g == &nodes[1] && (strcmp(hook, "left") == 0 || strcmp(hook, "right") == 0))
				break;   // the node keeps two hooks, so it stays
			if (&g != &nodes[1] && strcmp(hook, "downstream") == 0)
				break;
			FUZZ_CHECK(kern::node_rmhook(g.node, hook) == 0, "rmhook %s", hook);
			FUZZ_CHECK(kern::node_connect(probe, probe_hook(g, hook).c_str(), g.node, hook) == 0, "again %s", hook);
			// Filters go with the hook they name, and the new hook of that name starts without
			// any. vlan needs no such step, as its table is read afresh before each frame.
			if (&g == &nodes[2])
				for (auto it = etf_model.begin(); it != etf_model.end();)
					it = it->second == hook ? etf_model.erase(it) : std::next(it);
			if (&g == &nodes[1]) {
				int i = tee_index(hook);
				tee_in[i] = tee_out[i] = tee_in_bytes[i] = tee_out_bytes[i] = 0;
			}
			break;
		}
		}
	}

	// Only the probe is shut down. The three nodes lose all their hooks with it and are expected
	// to go away by themselves, which the node count below verifies.
	kern::node_shutdown(probe);
	ng_unref_node(probe);
	for (graph_node &g : nodes) {
		ng_unref_node(g.node);
		g.node = nullptr;
	}
	kern::quiesce();
	kern::console_take();
	FUZZ_CHECK(kern::node_inuse() == base_nodes, "nodes %ld, were %ld", kern::node_inuse(), base_nodes);
	FUZZ_CHECK(kern::mbuf_inuse() == base_mbufs, "mbufs %ld, were %ld", kern::mbuf_inuse(), base_mbufs);
	FUZZ_CHECK(kern::item_inuse() == base_items, "items %ld, were %ld", kern::item_inuse(), base_items);
	FUZZ_CHECK(kern::malloc_inuse(M_NETGRAPH) == base_ng, "M_NETGRAPH blocks");
	FUZZ_CHECK(kern::malloc_inuse(M_NETGRAPH_MSG) == base_msg, "M_NETGRAPH_MSG blocks");
	return 0;
}
