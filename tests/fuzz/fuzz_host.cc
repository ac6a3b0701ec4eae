/*
 * Shared state and helpers for the fuzz targets. start() loads the module once and hooks
 * keep_reply into the feeder type, so a reply reaching a feeder is copied into the vector that
 * replies() returns. A target takes counters before its input, builds nodes and messages, removes
 * what it made, and then has expect_counters compare against the first reading.
 */
#include "fuzz_host.h"

#include <cerrno>

#include "support/feeder.h"

namespace fuzz_host {

namespace {

// Set by the module load at the end of start(); non-null makes later calls return at once.
module_t mod;
// With TALLIX_REPLY_LOG set, every reply is also written there, one line of
// hex per reply, on a frozen clock: two builds that log the same lines for
// the same inputs answer byte for byte alike.
FILE *reply_log;

void
log_reply(const ng_mesg *m)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(m);
	size_t len = sizeof(ng_mesg) + m->header.arglen;
	// The module text names the build's revision.
	if (m->header.cmd == NGM_TALLIX_VERSION && len > sizeof(ng_mesg) + sizeof(uint32_t))
		len = sizeof(ng_mesg) + sizeof(uint32_t);
	for (size_t i = 0; i < len; i++)
		fprintf(reply_log, "%02x", p[i]);
	fputc('\n', reply_log);
}

// Copies header and payload, so a kept reply holds no pointer into the message. The payload length
// is taken from the header's arglen.
void
keep_reply(node_p node, const ng_mesg *m)
{
	FUZZ_CHECK(m != nullptr, "a message item without its message");
	reply r;
	memcpy(&r.hdr, &m->header, sizeof r.hdr);
	const uint8_t *data = reinterpret_cast<const uint8_t *>(m->data);
	r.payload.assign(data, data + m->header.arglen);
	r.to = ng_node_id(node);
	if (reply_log != nullptr)
		log_reply(m);
	replies().push_back(std::move(r));
}

}  // namespace

void
start()
{
	if (mod != nullptr)
		return;
	kern::init();
	kern::console_set_sink(nullptr);
	if (const char *log = getenv("TALLIX_REPLY_LOG")) {
		reply_log = fopen(log, "w");
		FUZZ_CHECK(reply_log != nullptr, "reply log %s", log);
		// Fully buffered, so lines reach the file in blocks and not reply by reply.
		setvbuf(reply_log, nullptr, _IOFBF, 1 << 16);
		kern::time_freeze(1700000000);
	}
	support::feeder_register();
	support::feeder_on_reply(keep_reply);
	FUZZ_CHECK(kern::module_load(&ng_module_declaration, &mod) == 0, "module load");
}

module_t
module()
{
	return mod;
}

node_p
make_feeder()
{
	node_p n = nullptr;
	FUZZ_CHECK(support::feeder_make(&n) == 0, "feeder node");
	return n;
}

std::vector<reply> &
replies()
{
	static std::vector<reply> r;
	return r;
}

counters
take_counters()
{
	kern::quiesce();
	// Console lines are kept until taken; drop them so they do not pile up.
	kern::console_take();
	// The order must match the fields of counters: zone, netgraph, msg, mbufs, items.
	return counters{kern::zone_inuse_total(), kern::malloc_inuse(M_NETGRAPH),
	    kern::malloc_inuse(M_NETGRAPH_MSG), kern::mbuf_inuse(), kern::item_inuse()};
}

// The match is exact: a count below the base fails just as a leak does.
void
expect_counters(const counters &base, const char *when)
{
	counters now = take_counters();
	FUZZ_CHECK(now.zone == base.zone, "%s: zone items %ld, were %ld", when, now.zone, base.zone);
	FUZZ_CHECK(now.netgraph == base.netgraph, "%s: M_NETGRAPH blocks %ld, were %ld", when,
	    now.netgraph, base.netgraph);
	FUZZ_CHECK(now.msg == base.msg, "%s: M_NETGRAPH_MSG blocks %ld, were %ld", when, now.msg,
	    base.msg);
	FUZZ_CHECK(now.mbufs == base.mbufs, "%s: mbufs %ld, were %ld", when, now.mbufs, base.mbufs);
	FUZZ_CHECK(now.items == base.items, "%s: items %ld, were %ld", when, now.items, base.items);
}

ng_mesg *
make_message(uint32_t cookie, uint32_t cmd, uint32_t token, const void *arg, uint32_t arglen)
{
	ng_mesg *m = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + arglen, M_NETGRAPH_MSG, M_NOWAIT));
	if (m == nullptr)
		return nullptr;
	// Only the header is cleared; the copy below fills the payload. With arglen 0, arg is not read
	// and may be null.
	memset(m, 0, sizeof(ng_mesg));
	m->header.version = NG_VERSION;
	m->header.arglen = arglen;
	m->header.cmd = cmd;
	m->header.flags = NGF_ORIG;
	m->header.token = token;
	m->header.typecookie = cookie;
	snprintf(m->header.cmdstr, sizeof m->header.cmdstr, "cmd%u", cmd);
	if (arglen)
		memcpy(m->data, arg, arglen);
	return m;
}

void
node_path(node_p node, char out[32])
{
	// The ID is in hex: node 26 gives "[1a]:".
	snprintf(out, 32, "[%x]:", ng_node_id(node));
}

void
remove_nodes_except(const std::vector<ng_ID_t> &keep)
{
	for (const kern::node_desc &d : kern::node_list()) {
		bool kept = false;
		for (ng_ID_t id : keep)
			kept = kept || id == d.id;
		if (kept)
			continue;
		// Looked up again by ID, because shutting down an earlier node may have taken this one
		// with it. The reference gained here is dropped below, whether or not the node was still
		// valid.
		node_p n = kern::node_by_id(d.id);
		if (n == nullptr)
			continue;
		if (ng_node_is_valid(n))
			kern::node_shutdown(n);
		ng_unref_node(n);
	}
	kern::quiesce();
}

}  // namespace fuzz_host
