// ng_tallix_hook.cc -- hook state and control messages of the accounting
// node types, for both families.
#include "ng_tallix_hook.h"

template <class F>
int
tallix_mod_event(int event, const char *zone_name, const char *walk_lock_name)
{
	switch (event) {
	case MOD_LOAD:
		F::zone() = uma_zcreate(zone_name, sizeof(typename F::chunk), nullptr, nullptr,
		    nullptr, nullptr, UMA_ALIGN_PTR, 0);
		mtx_init(&F::walk_lock(), walk_lock_name, nullptr, MTX_DEF);
		break;
	case MOD_UNLOAD:
		// The framework refuses the unload while a node exists, so every
		// chunk is back in the zone by now.
		mtx_destroy(&F::walk_lock());
		uma_zdestroy(F::zone());
		F::zone() = nullptr;
		break;
	default:
		break;
	}
	return 0;
}

template <class F>
int
tallix_newhook(node_p node, hook_p hook, const char *name)
{
	hook_priv_of<F> *hp = tallix_alloc<hook_priv_of<F>>();
	if (hp == nullptr)
		return ENOMEM;
	hp->active_table = ip_hash_alloc<F>();
	if (hp->active_table == nullptr) {
		tallix_free(hp);
		return ENOMEM;
	}
	for (int i = 0; i < HC_COUNT; i++) {
		hp->counters[i] = counter_u64_alloc(M_NOWAIT);
		if (hp->counters[i] == nullptr) {
			while (i-- > 0)
				counter_u64_free(hp->counters[i]);
			ip_hash_clear(&hp->active_table);
			tallix_free(hp);
			return ENOMEM;
		}
	}
	hp->checkpointed_table = nullptr;
	hp->hook = hook;
	hp->node = node;
	hp->active_stats.created = tallix_now();
	hp->info.dlt = DLT_EN10MB;
	hp->info.debug_level = 0;

	size_t len = strlen(name);
	if (len >= 3 && memcmp(name + len - 3, "_in", 3) == 0)
		hp->info.flags = FLAG_INCOMING;

	ng_hook_set_private(hook, hp);
	return 0;
}

// Only verbose hooks that save uids look owners up.
static inline bool
looks_up_owners(uint32_t flags)
{
	return (flags & (FLAG_VERBOSE | FLAG_SAVEUID)) == (FLAG_VERBOSE | FLAG_SAVEUID);
}

// Tells the kernel when a hook starts or stops looking owners up.
static void
set_hook_flags(hook_info *info, uint32_t flags)
{
	const bool before = looks_up_owners(info->flags);
	info->flags = flags;
	if (before != looks_up_owners(flags))
		in_pcb_owner_demand(before ? -1 : 1);
}

template <class F>
int
tallix_disconnect(hook_p hook)
{
	hook_priv_of<F> *hp = static_cast<hook_priv_of<F> *>(ng_hook_private(hook));
	if (hp != nullptr) {
		set_hook_flags(&hp->info, 0);
		ip_hash_clear(&hp->checkpointed_table);
		ip_hash_clear(&hp->active_table);
		// Emptied before the free: whatever still reaches the hook finds
		// no state rather than freed state.
		ng_hook_set_private(hook, nullptr);
		for (counter_u64_t c : hp->counters)
			counter_u64_free(c);
		tallix_free(hp);
	}

	node_p node = ng_hook_node(hook);
	if (ng_node_numhooks(node) == 0 && ng_node_is_valid(node))
		ng_rmnode_self(node);
	return 0;
}

// Moves a counter's sum into a field and starts the counter again.
template <class T>
static inline void
settle(T *field, counter_u64_t c)
{
	*field = T(*field + T(counter_u64_fetch(c)));
	counter_u64_zero(c);
}

template <class F>
void
ip_account_settle(hook_priv_of<F> *hp)
{
	settle(&hp->info.total_packets, hp->counters[HC_TOTAL_PACKETS]);
	settle(&hp->info.total_bytes, hp->counters[HC_TOTAL_BYTES]);
	settle(&hp->active_stats.packets, hp->counters[HC_PACKETS]);
	settle(&hp->active_stats.bytes, hp->counters[HC_BYTES]);
	settle(&hp->active_stats.exceed_packets, hp->counters[HC_EXCEED_PACKETS]);
	settle(&hp->active_stats.exceed_bytes, hp->counters[HC_EXCEED_BYTES]);
}

template <class F>
int
ip_account_checkpoint(hook_priv_of<F> *hp)
{
	if (hp->active_table == nullptr || hp->checkpointed_table != nullptr)
		return EINVAL;

	ip_account_settle(hp);
	// The records take what every CPU counted into them.
	ip_hash_fold(hp->active_table);

	hp->checkpointed_table = hp->active_table;

	const int64_t t = tallix_now();
	db_stats *a = &hp->active_stats;
	db_stats *c = &hp->checkpointed_stats;
	c->packets = a->packets;
	c->bytes = a->bytes;
	c->exceed_packets = a->exceed_packets;
	c->exceed_bytes = a->exceed_bytes;
	c->created = a->created;
	c->last_updated = t;

	a->packets = 0;
	a->bytes = 0;
	a->exceed_packets = 0;
	a->exceed_bytes = 0;
	a->last_updated = 0;
	a->created = t;

	// The checkpoint stands even when no new active table can be had.
	hp->active_table = ip_hash_alloc<F>();
	hp->info.record_count = 0;
	return hp->active_table != nullptr ? 0 : ENOMEM;
}

template <class F>
void
ip_account_show(hook_priv_of<F> *hp, typename F::chunk *payload)
{
	if (hp->checkpointed_table == nullptr || hp->checkpointed_stats.packets == 0)
		return;
	payload->count = 0;
	ip_hash_getnext(hp->checkpointed_table, payload);
	// The chunk link is a kernel address; it never leaves the node.
	memset(static_cast<void *>(&payload->next), 0, sizeof(payload->next));
}

// What each control message carries.
enum tallix_msg_arg {
	MSG_ARG_NONE,        // no argument
	MSG_ARG_HOOK,        // a hook name
	MSG_ARG_HOOK_VALUE,  // a hook_arg: a hook name and a value
};

// The argument of each command, by command number less one.
static constexpr tallix_msg_arg tallix_msg_args[NGM_TALLIX_VERSION] = {
	MSG_ARG_HOOK,        // HINFO
	MSG_ARG_HOOK,        // AINFO
	MSG_ARG_HOOK,        // CINFO
	MSG_ARG_HOOK,        // CHECK
	MSG_ARG_HOOK,        // SHOW
	MSG_ARG_HOOK,        // CLEAR
	MSG_ARG_HOOK_VALUE,  // STHRS
	MSG_ARG_HOOK_VALUE,  // SETDLT
	MSG_ARG_HOOK_VALUE,  // DLEVEL
	MSG_ARG_HOOK_VALUE,  // SFLAGS
	MSG_ARG_HOOK_VALUE,  // CFLAGS
	MSG_ARG_NONE,        // VERSION
};

// The payload of each command's reply; 0 for none.
template <class F>
static uint32_t
tallix_reply_len(uint32_t cmd)
{
	switch (cmd) {
	case NGM_TALLIX_HINFO:
		return sizeof(hook_info);
	case NGM_TALLIX_AINFO:
	case NGM_TALLIX_CINFO:
		return sizeof(db_stats);
	case NGM_TALLIX_SHOW:
		return sizeof(typename F::chunk);
	case NGM_TALLIX_VERSION:
		return sizeof(version_info);
	default:
		return 0;
	}
}

// Checks the request and finds the accounting state of the hook it names.
// The argument is never read past arglen.
template <class F>
static int
tallix_msg_hook(const tallix_type_desc *type, node_p node, tallix_msg_arg arg,
    const ng_mesg *msg, hook_priv_of<F> **hpp)
{
	const uint32_t arglen = msg->header.arglen;

	if (arglen == 0)
		return EINVAL;
	size_t namelen = arglen < HOOK_ARG_NAME_LEN ? arglen : HOOK_ARG_NAME_LEN;
	if (memchr(msg->data, '\0', namelen) == nullptr)
		return EINVAL;
	if (arg == MSG_ARG_HOOK_VALUE && arglen < HOOK_ARG_VALUE_LEN)
		return EINVAL;

	hook_p hook = ng_findhook(node, msg->data);
	if (hook == nullptr)
		return ENOENT;
	hook_priv_of<F> *hp = static_cast<hook_priv_of<F> *>(ng_hook_private(hook));
	if (hp == nullptr)
		return ENOENT;

	if (hp->info.debug_level & DEBUG_MESSAGES)
		kern::printf(type->traces[msg->header.cmd - 1], ng_hook_name(hook));
	ip_account_settle(hp);
	// Indexes that packets replaced go once their lookups have ended.
	ip_hash_reclaim(hp->active_table);
	ip_hash_reclaim(hp->checkpointed_table);
	*hpp = hp;
	return 0;
}

template <class F>
int
tallix_rcvmsg(const tallix_type_desc *type, node_p node, item_p item)
{
	ng_mesg *msg = ngi_msg(item);
	ngi_set_msg(item, nullptr);

	hook_priv_of<F> *hp = nullptr;
	ng_mesg *resp = nullptr;
	int32_t value = 0;
	int error = 0;
	const uint32_t cmd = msg->header.cmd;
	uint32_t reply_len;

	if (msg->header.typecookie != type->cookie || cmd < 1 || cmd > NGM_TALLIX_VERSION) {
		error = EINVAL;
		goto refuse;
	}
	if (tallix_msg_args[cmd - 1] != MSG_ARG_NONE) {
		error = tallix_msg_hook(type, node, tallix_msg_args[cmd - 1], msg, &hp);
		if (error != 0)
			goto refuse;
		if (tallix_msg_args[cmd - 1] == MSG_ARG_HOOK_VALUE)
			memcpy(&value, msg->data + offsetof(hook_arg, value), sizeof(value));
	}

	reply_len = tallix_reply_len<F>(cmd);
	if (reply_len != 0) {
		NG_MKRESPONSE(resp, msg, reply_len, M_NOWAIT);
		if (resp == nullptr) {
			error = ENOMEM;
			goto refuse;
		}
	}

	// What the message changes.
	switch (cmd) {
	case NGM_TALLIX_CHECK:
		error = ip_account_checkpoint(hp);
		break;
	case NGM_TALLIX_CLEAR:
		ip_hash_clear(&hp->checkpointed_table);
		memset(&hp->checkpointed_stats, 0, sizeof(hp->checkpointed_stats));
		break;
	case NGM_TALLIX_STHRS:
		hp->info.threshold = uint32_t(value);
		hp->info.threshold_exceeded = 0;
		break;
	case NGM_TALLIX_SETDLT:
		hp->info.dlt = value;
		break;
	case NGM_TALLIX_DLEVEL:
		hp->info.debug_level = uint32_t(value);
		break;
	case NGM_TALLIX_SFLAGS:
		set_hook_flags(&hp->info, hp->info.flags | uint32_t(value));
		break;
	case NGM_TALLIX_CFLAGS:
		set_hook_flags(&hp->info, hp->info.flags & ~uint32_t(value));
		break;
	}
	if (resp == nullptr)
		goto refuse;

	// What it answers.
	switch (cmd) {
	case NGM_TALLIX_HINFO:
		memcpy(resp->data, &hp->info, sizeof(hp->info));
		break;
	case NGM_TALLIX_AINFO:
		memcpy(resp->data, &hp->active_stats, sizeof(hp->active_stats));
		break;
	case NGM_TALLIX_CINFO:
		memcpy(resp->data, &hp->checkpointed_stats, sizeof(hp->checkpointed_stats));
		break;
	case NGM_TALLIX_SHOW:
		ip_account_show(hp, reinterpret_cast<typename F::chunk *>(resp->data));
		break;
	case NGM_TALLIX_VERSION: {
		version_info *vi = reinterpret_cast<version_info *>(resp->data);
		vi->api_version = type->api_version;
		// The reply is zero-filled: the text stays terminated.
		strncpy(vi->module_version, type->module_version, sizeof(vi->module_version) - 1);
		break;
	}
	}
	NG_RESPOND_MSG(error, node, item, resp);
	free(msg, M_NETGRAPH_MSG);
	return error;

refuse:
	ng_free_item(item);
	free(msg, M_NETGRAPH_MSG);
	return error;
}

#define TALLIX_HOOK_INSTANCE(F)                                                         \
	template int tallix_mod_event<F>(int, const char *, const char *);                  \
	template int tallix_newhook<F>(node_p, hook_p, const char *);                       \
	template int tallix_disconnect<F>(hook_p);                                          \
	template int tallix_rcvmsg<F>(const tallix_type_desc *, node_p, item_p);            \
	template void ip_account_settle<F>(hook_priv_of<F> *);                              \
	template int ip_account_checkpoint<F>(hook_priv_of<F> *);                           \
	template void ip_account_show<F>(hook_priv_of<F> *, F::chunk *)
TALLIX_HOOK_INSTANCE(flow4_family);
TALLIX_HOOK_INSTANCE(flow6_family);
