// Control messages into a tallix node with two hooks: any cookie, command,
// arglen and argument bytes, from either of two senders or from none,
// mixed with packets, with the reply, table and chunk allocations failing
// where the input says.
//
// Each message is an exact allocation of header plus arglen, so a read
// past arglen is a sanitizer report. After each message the item and the
// request are gone and the replies delivered; the result and the hooks'
// state must be what the message asks for; after the input every
// allocation is back.
#include <cerrno>

#include "fuzz_host.h"

namespace {

using fuzz_host::reader;

// Made on the first input and kept for the life of the process, so they are part of the counter
// baseline, not of what one input must give back.
node_p feeder_a, feeder_b;

// A copy by value of what a message can change on one hook. The tables are kept only as present or
// not, so a snapshot never points at a table that a later message frees.
struct hook_state {
	bool exists;
	hook_info info;
	db_stats active, checkpointed;
	bool has_active, has_checkpoint;
};

// A missing hook, or one with no private data, gives the all-zero state with exists false, so two
// absent hooks compare as equal.
hook_state
state_of(node_p node, const char *name)
{
	hook_state s{};
	hook_p h = ng_findhook(node, name);
	hook_priv *hp = h ? static_cast<hook_priv *>(ng_hook_private(h)) : nullptr;
	if (hp == nullptr)
		return s;
	s.exists = true;
	// Must come before the copies, since they have to show the settled figures.
	ip_account_settle(hp);
	s.info = hp->info;
	s.active = hp->active_stats;
	s.checkpointed = hp->checkpointed_stats;
	s.has_active = hp->active_table != nullptr;
	s.has_checkpoint = hp->checkpointed_table != nullptr;
	return s;
}

bool
same(const hook_state &a, const hook_state &b)
{
	return a.exists == b.exists && memcmp(&a.info, &b.info, sizeof a.info) == 0 &&
	    memcmp(&a.active, &b.active, sizeof a.active) == 0 &&
	    memcmp(&a.checkpointed, &b.checkpointed, sizeof a.checkpointed) == 0 &&
	    a.has_active == b.has_active && a.has_checkpoint == b.has_checkpoint;
}

// The order matters: the first two entries are the hooks that get packets, and an index below
// HOOKS also indexes the snapshots. The last name is for requests that must end in ENOENT.
const char *const hook_names[] = {"a_in", "a_out", "keep", "nothere"};
constexpr int HOOKS = 3;  // the first three exist

// A packet of a small address space into a hook, framed for its data-link type.
void
send_packet(node_p tallix, reader &in)
{
	int which = in.u8() % 2;
	const char *name = hook_names[which];
	hook_priv *hp = static_cast<hook_priv *>(ng_hook_private(ng_findhook(tallix, name)));
	uint8_t ip[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17};
	// The header claims 28 to 91 bytes while only 28 are there: an input byte of 70 gives 28 + 6 =
	// 34, six more than the frame holds.
	ip[3] = uint8_t(28 + in.u8() % 64);
	ip[12] = 10;
	// Eight sources by eight destinations give at most 64 address pairs, so packets of one input
	// often fall on the same pair.
	ip[15] = in.u8() % 8;
	ip[16] = 192;
	ip[19] = in.u8() % 8;
	std::vector<uint8_t> f;
	// Read from the live hook each time, because an earlier message may have changed the type. Any
	// other type gets the bare packet.
	if (hp->info.dlt == DLT_EN10MB) {
		f.assign(14, 0);
		f[12] = 0x08;
	} else if (hp->info.dlt == DLT_NGGIF) {
		f.push_back(2);
	}
	f.insert(f.end(), ip, ip + sizeof ip);
	struct mbuf *m = kern::m_from_bytes(f.data(), f.size());
	FUZZ_CHECK(m != nullptr, "packet");
	int rc = kern::send_data(kern::hook_find(which ? feeder_b : feeder_a, name), m);
	FUZZ_CHECK(rc == 0 || rc == ENOMEM || rc == EINVAL, "packet result %d", rc);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_host::start();
	if (feeder_a == nullptr) {
		feeder_a = fuzz_host::make_feeder();
		feeder_b = fuzz_host::make_feeder();
	}
	reader in{data, size};
	// Taken after the feeders exist and before the tallix node does, so the final comparison
	// covers the node, its hooks and all they allocated.
	fuzz_host::counters base = fuzz_host::take_counters();

	node_p tallix = nullptr;
	FUZZ_CHECK(kern::node_make("tallix", &tallix) == 0, "tallix node");
	FUZZ_CHECK(kern::node_connect(feeder_a, "a_in", tallix, "a_in") == 0, "a_in");
	FUZZ_CHECK(kern::node_connect(feeder_b, "a_out", tallix, "a_out") == 0, "a_out");
	FUZZ_CHECK(kern::node_connect(feeder_a, "keep", tallix, "keep") == 0, "keep");
	char path[32];
	fuzz_host::node_path(tallix, path);
	uint32_t token = 1;

	static const kern::fault kinds[] = {kern::fault::malloc_netgraph_msg,
	    kern::fault::malloc_netgraph, kern::fault::zone_alloc};
	// Armed only after the node is wired, so an injected failure cannot trip the setup checks
	// above.
	for (kern::fault k : kinds)
		kern::fail_nth(k, in.u8() % 16);

	while (!in.empty()) {
		uint8_t op = in.u8();
		if (op % 8 == 7) {
			send_packet(tallix, in);
			continue;
		}
		// Uses the same byte as the packet choice: op 7 is a packet, op 8 is a message with no
		// sender (8 % 3 = 2).
		int from_sel = op % 3;
		node_p from = from_sel == 0 ? feeder_a : from_sel == 1 ? feeder_b : nullptr;
		uint8_t c = in.u8();
		uint32_t cookie = c < 224 ? NGM_TALLIX_COOKIE : c < 240 ? in.u32() : NGM_TALLIX_COOKIE + 1;
		uint8_t cs = in.u8();
		// Mostly 0 to 12, which is every valid command plus 0, just below the range.
		uint32_t cmd = cs < 240 ? cs % 13 + 0 : in.u32();
		uint8_t al = in.u8();
		// Lengths crowd around 36, the least that holds a 32-byte name and a 4-byte value: al 75
		// gives 35, one byte short, and al 76 gives 36.
		uint32_t arglen = al < 200 ? al % 40 : al < 250 ? 36 : in.u16() % 4096;
		// The argument: a hook name and a value, or raw bytes.
		std::vector<uint8_t> arg(arglen, 0);
		uint8_t form = in.u8();
		if (form & 0x80) {
			std::vector<uint8_t> raw = in.take(arglen);
			std::copy(raw.begin(), raw.end(), arg.begin());
		} else {
			const char *name = hook_names[form % 4];
			// No terminator is copied; it comes from the zero fill. With arglen 4, "a_in" fills
			// the argument and stays unterminated, which must be refused.
			std::copy(name, name + std::min<size_t>(arglen, strlen(name)), arg.begin());
			int32_t value = int32_t(in.u32());
			if (arglen >= 36)
				memcpy(&arg[32], &value, 4);
		}
		// Read back from the argument, so that raw bytes yield the expected value too.
		int32_t value = 0;
		if (arglen >= 36)
			memcpy(&value, &arg[32], 4);

		hook_state before[HOOKS];
		for (int i = 0; i < HOOKS; i++)
			before[i] = state_of(tallix, hook_names[i]);
		int target = -1;
		// The name must end within its first 32 bytes. This also keeps the strcmp below inside the
		// argument.
		bool named = arglen > 0 && memchr(arg.data(), 0, std::min<size_t>(arglen, 32)) != nullptr;
		for (int i = 0; named && i < HOOKS; i++)
			if (strcmp(reinterpret_cast<const char *>(arg.data()), hook_names[i]) == 0)
				target = i;

		// Counted before the request is allocated, so equal counts afterwards show that the
		// request itself was freed too.
		long msg_blocks = kern::malloc_inuse(M_NETGRAPH_MSG);
		long items = kern::item_inuse();
		long reply_fail = kern::fault_hits(kern::fault::malloc_netgraph_msg);
		ng_mesg *m = fuzz_host::make_message(cookie, cmd, token, arg.data(), arglen);
		if (m == nullptr)
			continue;  // an injected failure took the request itself
		fuzz_host::replies().clear();
		int rc = kern::send_msg(from, path, m);
		kern::quiesce();
		// A new hit since the count above means that an allocation failed during this message,
		// which for a replying command must give ENOMEM.
		bool no_reply_memory = kern::fault_hits(kern::fault::malloc_netgraph_msg) != reply_fail;
		token++;

		// Every item consumed once, the request freed, the reply delivered.
		FUZZ_CHECK(kern::item_inuse() == items, "items %ld, were %ld", kern::item_inuse(), items);
		FUZZ_CHECK(kern::malloc_inuse(M_NETGRAPH_MSG) == msg_blocks, "message blocks %ld, were %ld",
		    kern::malloc_inuse(M_NETGRAPH_MSG), msg_blocks);

		bool with_reply = cmd == 1 || cmd == 2 || cmd == 3 || cmd == 5 || cmd == 12;
		// The first matching test wins: a bad cookie hides a bad name, and a short argument hides
		// an unknown hook. Command 12 names no hook, so it skips the name tests.
		int want = 0;
		if (cookie != NGM_TALLIX_COOKIE || cmd < 1 || cmd > 12)
			want = EINVAL;
		else if (cmd != 12 && (!named || (cmd >= 7 && cmd <= 11 && arglen < 36)))
			want = EINVAL;
		else if (cmd != 12 && target < 0)
			want = ENOENT;
		else if (with_reply && no_reply_memory)
			want = ENOMEM;
		bool refused = want != 0;
		if (!refused && with_reply && from == nullptr) {
			FUZZ_CHECK(rc != 0, "a reply with no return address was sent");
			refused = true;
		} else if (!refused && cmd == NGM_TALLIX_CHECK) {
			// CHECK needs an active table and a free checkpoint place. ENOMEM is not a refusal:
			// the checkpoint was still made, but no new active table followed, as the state check
			// below demands.
			const hook_state &h = before[target];
			if (!h.has_active || h.has_checkpoint)
				FUZZ_CHECK(rc == EINVAL, "CHECK in a state that holds none: %d", rc);
			else
				FUZZ_CHECK(rc == 0 || rc == ENOMEM, "CHECK: %d", rc);
			refused = rc == EINVAL;
		} else {
			FUZZ_CHECK(rc == want, "cookie %u cmd %u arglen %u: result %d, want %d", cookie, cmd,
			    arglen, rc, want);
		}
		auto &r = fuzz_host::replies();
		if (refused || !with_reply) {
			FUZZ_CHECK(r.empty(), "cmd %u result %d sent %zu replies", cmd, rc, r.size());
		} else {
			FUZZ_CHECK(r.size() == 1 && r[0].to == ng_node_id(from), "one reply, to its sender");
			const fuzz_host::reply &rep = r[0];
			// The token was already advanced after sending, hence the minus one.
			FUZZ_CHECK(rep.hdr.token == token - 1 && rep.hdr.cmd == cmd && rep.hdr.flags == NGF_RESP &&
			        rep.hdr.typecookie == NGM_TALLIX_COOKIE,
			    "reply header");
			if (cmd == 12) {
				version_info v;
				FUZZ_CHECK(rep.payload.size() == sizeof v, "version size %zu", rep.payload.size());
				memcpy(&v, rep.payload.data(), sizeof v);
				FUZZ_CHECK(v.api_version == TALLIX_API_VERSION, "api version");
				FUZZ_CHECK(memchr(v.module_version, 0, sizeof v.module_version), "version text ends");
			} else {
				// Replies are held against the state before the message, as a query must not alter
				// what it reports.
				const hook_state &h = before[target];
				if (cmd == 1)
					FUZZ_CHECK(rep.payload.size() == 48 && !memcmp(rep.payload.data(), &h.info, 48), "HINFO");
				if (cmd == 2)
					FUZZ_CHECK(rep.payload.size() == 48 && !memcmp(rep.payload.data(), &h.active, 48), "AINFO");
				if (cmd == 3)
					FUZZ_CHECK(rep.payload.size() == 48 && !memcmp(rep.payload.data(), &h.checkpointed, 48),
					    "CINFO");
				if (cmd == 5) {
					flow_chunk ch;
					FUZZ_CHECK(rep.payload.size() == sizeof ch, "SHOW size");
					memcpy(&ch, rep.payload.data(), sizeof ch);
					FUZZ_CHECK(ch.count >= 0 && ch.count <= FLOW_CHUNK_RECORDS, "SHOW count %d", ch.count);
					FUZZ_CHECK(ch.next == nullptr, "a kernel address in a SHOW reply");
					if (!h.has_checkpoint || h.checkpointed.packets == 0)
						FUZZ_CHECK(ch.count == 0, "records without a checkpoint");
				}
			}
		}

		// What each message may change, and what it must.
		for (int i = 0; i < HOOKS; i++) {
			hook_state now = state_of(tallix, hook_names[i]);
			// Refused messages, queries and hooks other than the target must leave the state as it
			// was.
			if (refused || i != target || with_reply) {
				FUZZ_CHECK(same(before[i], now), "cmd %u (result %d) changed hook %s", cmd, rc,
				    hook_names[i]);
				continue;
			}
			// Starts from the old state, so a command that also touches some other field fails the
			// comparison.
			hook_state want_state = before[i];
			switch (cmd) {
			case NGM_TALLIX_CHECK:
				FUZZ_CHECK(now.has_checkpoint && now.checkpointed.packets == before[i].active.packets &&
				        now.checkpointed.bytes == before[i].active.bytes && now.active.packets == 0 &&
				        now.active.bytes == 0 && now.info.record_count == 0 &&
				        now.has_active == (rc == 0),
				    "CHECK moved the wrong things");
				continue;
			case NGM_TALLIX_CLEAR:
				want_state.has_checkpoint = false;
				memset(&want_state.checkpointed, 0, sizeof want_state.checkpointed);
				break;
			case NGM_TALLIX_STHRS:
				want_state.info.threshold = uint32_t(value);
				want_state.info.threshold_exceeded = 0;
				break;
			case NGM_TALLIX_SETDLT:
				want_state.info.dlt = value;
				break;
			case NGM_TALLIX_DLEVEL:
				want_state.info.debug_level = uint32_t(value);
				break;
			case NGM_TALLIX_SFLAGS:
				// Only the given bits change: flags 5 with value 2 become 7, and clearing 1 then
				// leaves 6.
				want_state.info.flags |= uint32_t(value);
				break;
			case NGM_TALLIX_CFLAGS:
				want_state.info.flags &= ~uint32_t(value);
				break;
			}
			FUZZ_CHECK(same(want_state, now), "cmd %u value %d did not do what it says", cmd, value);
		}
	}
	// Leftover faults are disarmed before the teardown, and the last reference is dropped before
	// the counters are compared.
	kern::fail_clear();
	kern::node_shutdown(tallix);
	ng_unref_node(tallix);
	fuzz_host::expect_counters(base, "after the input");
	return 0;
}
