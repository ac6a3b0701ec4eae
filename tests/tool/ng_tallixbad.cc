// ng_tallixbad.cc -- node type "tallixbad": speaks the tallix control
// protocol, but misbehaves on purpose so that tests can walk every error
// path of tallixctl's exchanges. The hook prefix of a request (its hook
// name without "_in" or "_out") picks the behaviour:
//
//   v2         the version reply carries API version 2
//   verout     ... but only when the version query names "verout_out"
//   lagging    each query is answered with the previous query's token
//              (the first gets no reply at all), as if it came late
//   silent     no query but the version query gets a reply
//   short      48-byte replies carry only 40 bytes
//   long       48-byte replies carry 64 bytes, the first 48 the right ones
//   showshort  SHOW replies carry 2000 bytes; showlong 2040
//   count51    SHOW replies claim 51 records
//   noin       every request for "noin_in" is refused with ENOENT
//   rN, rNx    a well-behaved hook whose checkpointed database holds N
//              records; with x it has also refused 4 packets (400 bytes)
//   uneven     a well-behaved walk of 173 records in chunks of 50, 7,
//              1, 50, 50, 13 and 2, as a table's buckets give them
//
// Any other prefix is well-behaved with 3 records. Settings are kept per
// hook name and reported by HINFO, which also counts the checkpoints
// (total_packets), the clears (total_bytes) and all requests (record_count)
// that reached that name. No hook needs to exist.
#include <cstdlib>
#include <cstring>

#include "ng_kern.h"
#include "ng_tallix.h"

namespace {

constexpr int MAX_NAMES = 32;

struct bad_hook {
	char name[TALLIX_HOOK_NAME_SIZE];  // "" for a free slot
	hook_info info;
	int walked;                        // records of the walk already sent
};

struct bad_node {
	bad_hook hooks[MAX_NAMES];
	bool lag_pending;                  // "lagging": a query waits
	uint32_t lag_token;
	uint32_t lag_cmd;
	ng_ID_t lag_retaddr;
};

int bad_constructor(node_p node)
{
	void *p = malloc(sizeof(bad_node), M_NETGRAPH, M_NOWAIT | M_ZERO);
	if (p == nullptr)
		return ENOMEM;
	memset(p, 0, sizeof(bad_node));
	ng_node_set_private(node, p);
	return 0;
}

int bad_shutdown(node_p node)
{
	free(ng_node_private(node), M_NETGRAPH);
	ng_node_set_private(node, nullptr);
	ng_unref_node(node);
	return 0;
}

int bad_newhook(node_p, hook_p, const char *)
{
	return 0;
}

int bad_rcvdata(hook_p, item_p item)
{
	ng_free_item(item);
	return 0;
}

int bad_disconnect(hook_p)
{
	return 0;
}

bad_hook *hook_state(bad_node *bn, const char *name)
{
	bad_hook *free_slot = nullptr;
	for (auto &h : bn->hooks) {
		if (h.name[0] == '\0') {
			if (free_slot == nullptr)
				free_slot = &h;
		} else if (strcmp(h.name, name) == 0) {
			return &h;
		}
	}
	if (free_slot == nullptr)
		return nullptr;
	memset(free_slot, 0, sizeof *free_slot);
	strcpy(free_slot->name, name);
	free_slot->info.threshold = 1000;
	free_slot->info.dlt = DLT_EN10MB;
	size_t len = strlen(name);
	if (len >= 3 && strcmp(name + len - 3, "_in") == 0)
		free_slot->info.flags = FLAG_INCOMING;
	return free_slot;
}

// The prefix of a hook name: everything before its last '_'.
void prefix_of(const char *name, char out[TALLIX_HOOK_NAME_SIZE])
{
	const char *us = strrchr(name, '_');
	size_t n = us != nullptr ? (size_t)(us - name) : strlen(name);
	memcpy(out, name, n);
	out[n] = '\0';
}

// Records of a well-behaved walk, numbered from 0.
flow_record walk_record(int i)
{
	flow_record r{};
	r.key.src = __builtin_bswap32(0x0a000001);           // 10.0.0.1
	r.key.dst = __builtin_bswap32(0x0a010000 + (uint32_t)i);  // 10.1.x.y
	r.key.proto = 17;
	r.key.sport = __builtin_bswap16((uint16_t)(1000 + i));
	r.key.dport = __builtin_bswap16(53);
	r.key.uid = 1000 + i;
	r.packets = (uint32_t)i + 1;
	r.time = 1700000000 + i;
	r.bytes = 100u * ((uint64_t)i + 1);
	return r;
}

int send_reply(node_p node, item_p item, ng_ID_t to, uint32_t token, uint32_t cmd,
    const void *payload, uint32_t len)
{
	ng_mesg *resp = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + len, M_NETGRAPH_MSG, M_NOWAIT));
	if (resp == nullptr) {
		ng_free_item(item);
		return ENOMEM;
	}
	memset(static_cast<void *>(resp), 0, sizeof(ng_mesg) + len);
	resp->header.version = NG_VERSION;
	resp->header.arglen = len;
	resp->header.cmd = cmd;
	resp->header.flags = NGF_RESP;
	resp->header.token = token;
	resp->header.typecookie = NGM_TALLIX_COOKIE;
	if (payload != nullptr)
		memcpy(resp->data, payload, len);
	ngi_set_retaddr(item, 0);
	ngi_set_msg(item, resp);
	int error = ng_address_ID(node, item, to, 0);
	if (error != 0)
		return error;
	return ng_snd_item(item, NG_QUEUE);
}

int bad_rcvmsg(node_p node, item_p item, hook_p)
{
	bad_node *bn = static_cast<bad_node *>(ng_node_private(node));
	ng_mesg *msg = ngi_msg(item);
	ngi_set_msg(item, nullptr);
	const uint32_t cmd = msg->header.cmd;
	const uint32_t token = msg->header.token;
	const ng_ID_t retaddr = ngi_retaddr(item);

	int error = 0;
	char name[TALLIX_HOOK_NAME_SIZE] = "";
	char prefix[TALLIX_HOOK_NAME_SIZE] = "";
	int32_t value = 0;
	bad_hook *h = nullptr;
	// The largest payload any reply carries, and the one being built.
	alignas(8) unsigned char payload[sizeof(flow_chunk) + 64];
	uint32_t len = 0;

	if (msg->header.typecookie != NGM_TALLIX_COOKIE || cmd < 1 || cmd > NGM_TALLIX_VERSION ||
	    msg->header.arglen < HOOK_ARG_NAME_LEN ||
	    memchr(msg->data, '\0', HOOK_ARG_NAME_LEN) == nullptr) {
		error = EINVAL;
		goto refuse;
	}
	memcpy(name, msg->data, HOOK_ARG_NAME_LEN);
	prefix_of(name, prefix);
	if (cmd >= NGM_TALLIX_STHRS && cmd <= NGM_TALLIX_CFLAGS) {
		if (msg->header.arglen < HOOK_ARG_VALUE_LEN) {
			error = EINVAL;
			goto refuse;
		}
		memcpy(&value, msg->data + HOOK_ARG_NAME_LEN, sizeof value);
	}
	memset(payload, 0, sizeof payload);

	if (cmd == NGM_TALLIX_VERSION) {
		version_info vi{};
		vi.api_version = strcmp(prefix, "v2") == 0 || strcmp(name, "verout_out") == 0
		    ? 2 : TALLIX_API_VERSION;
		strcpy(vi.module_version, "ng_tallixbad test module");
		free(msg, M_NETGRAPH_MSG);
		return send_reply(node, item, retaddr, token, cmd, &vi, sizeof vi);
	}

	if (strcmp(name, "noin_in") == 0) {
		error = ENOENT;
		goto refuse;
	}
	h = hook_state(bn, name);
	if (h == nullptr) {
		error = ENOMEM;
		goto refuse;
	}
	h->info.record_count++;

	switch (cmd) {
	case NGM_TALLIX_HINFO:
		memcpy(payload, &h->info, sizeof h->info);
		len = sizeof h->info;
		break;
	case NGM_TALLIX_AINFO:
	case NGM_TALLIX_CINFO: {
		db_stats st{};
		st.packets = 10 * (cmd == NGM_TALLIX_AINFO ? 1 : 2);
		st.bytes = 1000 * (cmd == NGM_TALLIX_AINFO ? 1 : 2);
		size_t pl = strlen(prefix);
		if (prefix[0] == 'r' && pl > 1 && prefix[pl - 1] == 'x') {
			st.exceed_packets = 4;
			st.exceed_bytes = 400;
		}
		memcpy(payload, &st, sizeof st);
		len = sizeof st;
		break;
	}
	case NGM_TALLIX_SHOW: {
		int total = 3;
		if (prefix[0] == 'r' && prefix[1] >= '0' && prefix[1] <= '9')
			total = atoi(prefix + 1);
		flow_chunk *c = reinterpret_cast<flow_chunk *>(payload);
		int n = total - h->walked;
		if (n > FLOW_CHUNK_RECORDS)
			n = FLOW_CHUNK_RECORDS;
		if (strcmp(prefix, "uneven") == 0) {
			static const int sizes[] = {50, 7, 1, 50, 50, 13, 2};
			int at = 0;
			n = 0;
			for (int size : sizes) {
				if (at == h->walked) {
					n = size;
					break;
				}
				at += size;
			}
		}
		for (int i = 0; i < n; i++)
			c->records[i] = walk_record(h->walked + i);
		c->count = n;
		h->walked = n > 0 ? h->walked + n : 0;  // the next walk starts anew
		if (strcmp(prefix, "count51") == 0) {
			for (int i = 0; i < FLOW_CHUNK_RECORDS; i++)
				c->records[i] = walk_record(i);
			c->count = 51;
		}
		len = sizeof(flow_chunk);
		if (strcmp(prefix, "showshort") == 0)
			len = 2000;
		else if (strcmp(prefix, "showlong") == 0)
			len = 2040;
		break;
	}
	case NGM_TALLIX_CHECK:
		h->info.total_packets++;
		break;
	case NGM_TALLIX_CLEAR:
		h->info.total_bytes++;
		break;
	case NGM_TALLIX_STHRS:
		h->info.threshold = (uint32_t)value;
		break;
	case NGM_TALLIX_SETDLT:
		h->info.dlt = value;
		break;
	case NGM_TALLIX_DLEVEL:
		h->info.debug_level = (uint32_t)value;
		break;
	case NGM_TALLIX_SFLAGS:
		h->info.flags |= (uint32_t)value;
		break;
	case NGM_TALLIX_CFLAGS:
		h->info.flags &= ~(uint32_t)value;
		break;
	}
	free(msg, M_NETGRAPH_MSG);

	if (len == 0) {  // commands and settings get no reply
		ng_free_item(item);
		return 0;
	}
	if (strcmp(prefix, "silent") == 0) {
		ng_free_item(item);
		return 0;
	}
	if (strcmp(prefix, "lagging") == 0) {
		bool had = bn->lag_pending;
		uint32_t late_token = bn->lag_token, late_cmd = bn->lag_cmd;
		ng_ID_t late_to = bn->lag_retaddr;
		bn->lag_pending = true;
		bn->lag_token = token;
		bn->lag_cmd = cmd;
		bn->lag_retaddr = retaddr;
		if (!had) {
			ng_free_item(item);
			return 0;
		}
		return send_reply(node, item, late_to, late_token, late_cmd, payload, len);
	}
	if (len == sizeof(hook_info)) {
		if (strcmp(prefix, "short") == 0)
			len = 40;
		else if (strcmp(prefix, "long") == 0)
			len = 64;
	}
	return send_reply(node, item, retaddr, token, cmd, payload, len);

refuse:
	free(msg, M_NETGRAPH_MSG);
	ng_free_item(item);
	return error;
}

ng_type bad_type = {
	.version = NG_ABI_VERSION,
	.name = "tallixbad",
	.mod_event = nullptr,
	.constructor = bad_constructor,
	.rcvmsg = bad_rcvmsg,
	.close = nullptr,
	.shutdown = bad_shutdown,
	.newhook = bad_newhook,
	.findhook = nullptr,
	.connect = nullptr,
	.rcvdata = bad_rcvdata,
	.disconnect = bad_disconnect,
	.cmdlist = nullptr,
};

}  // namespace

NETGRAPH_INIT(tallixbad, &bad_type);
