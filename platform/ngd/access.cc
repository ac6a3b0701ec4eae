// access.cc -- the accounting role's message check.
#include "access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ng_generic.h"
#include "ng_sources.h"

namespace {

// The accounting node's own messages (its control protocol, ng_tallix(4)).
constexpr uint32_t TALLIX_NODE_COOKIE = 979555896;
constexpr const char *TALLIX_NODE_TYPE = "tallix";

thread_local const peer_cred *current_client = nullptr;

bool generic_read_only(uint32_t cmd)
{
	return cmd == NGM_NODEINFO || cmd == NGM_LISTHOOKS || cmd == NGM_LISTNODES ||
	    cmd == NGM_LISTTYPES;
}

// The interface node's statistics, and a hold short enough to take a
// checkpoint's moment (billing), with its release.
bool iface_allowed(const ng_mesg *msg)
{
	uint32_t ms = 0;
	switch (msg->header.cmd) {
	case NGM_IFACE_GET_STATS:
	case NGM_IFACE_RELEASE:
		return true;
	case NGM_IFACE_HOLD:
		if (msg->header.arglen != sizeof(ms))
			return false;
		std::memcpy(&ms, msg->data, sizeof(ms));
		return ms <= NG_IFACE_HOLD_ACCT_MAX_MS;
	}
	return false;
}

// What a refused message asked for, for the console.
std::string describe(const ng_mesg *msg, const char *type)
{
	static const char *const generic[] = {nullptr, "shutdown", "mkpeer", "connect", "name", "rmhook",
	    "nodeinfo", "listhooks", "list", "load", "unload", "mknode", "types"};
	char buf[96];
	uint32_t cmd = msg->header.cmd;
	if (msg->header.typecookie == NGM_GENERIC_COOKIE && cmd < sizeof generic / sizeof generic[0] &&
	    generic[cmd] != nullptr)
		std::snprintf(buf, sizeof buf, "%s", generic[cmd]);
	else if (msg->header.typecookie == NGM_PCAP_COOKIE)
		std::snprintf(buf, sizeof buf, "replay control (cmd %u)", cmd);
	else if (msg->header.typecookie == NGM_IFACE_COOKIE)
		std::snprintf(buf, sizeof buf, "capture control (cmd %u)", cmd);
	else
		std::snprintf(buf, sizeof buf, "cookie %u cmd %u", msg->header.typecookie, cmd);
	std::string s = buf;
	if (type != nullptr)
		s += std::string(" to a node of type ") + type;
	return s;
}

int refuse(const peer_cred &peer, const char *path, const ng_mesg *msg, const char *type)
{
	kern::printf("ngd: refused uid %u pid %d (accounting role): %s at \"%.64s\": not permitted\n",
	    peer.uid, peer.pid, describe(msg, type).c_str(), path);
	return EPERM;
}

}  // namespace

int access_check_accounting(const peer_cred &peer, node_p from, const char *path,
    const ng_mesg *msg, std::string *resolved)
{
	uint32_t cookie = msg->header.typecookie, cmd = msg->header.cmd;
	if (cookie == NGM_GENERIC_COOKIE)
		return generic_read_only(cmd) ? 0 : refuse(peer, path, msg, nullptr);
	if (cookie != TALLIX_NODE_COOKIE && cookie != NGM_PCAP_COOKIE && cookie != NGM_IFACE_COOKIE)
		return refuse(peer, path, msg, nullptr);
	node_p node = nullptr;
	int error = kern::path_resolve(from, path, &node);
	if (error != 0)
		return error;
	const char *type = kern::node_type_name(node);
	bool ok = (cookie == TALLIX_NODE_COOKIE && std::strcmp(type, TALLIX_NODE_TYPE) == 0) ||
	    (cookie == NGM_PCAP_COOKIE && cmd == NGM_PCAP_GET_STATUS &&
	        std::strcmp(type, NGM_PCAP_TYPE_NAME) == 0) ||
	    (cookie == NGM_IFACE_COOKIE && iface_allowed(msg) &&
	        std::strcmp(type, NGM_IFACE_TYPE_NAME) == 0);
	char id[24];
	std::snprintf(id, sizeof id, "[%x]:", ng_node_id(node));
	if (ok)
		*resolved = id;
	else
		error = refuse(peer, path, msg, type);
	ng_unref_node(node);
	return error;
}

const peer_cred *access_current_client()
{
	return current_client;
}

access_scope::access_scope(const peer_cred *client) : saved_(current_client)
{
	current_client = client;
}

access_scope::~access_scope()
{
	current_client = saved_;
}

bool access_same_client(const peer_cred &a, const peer_cred &b)
{
	return a.uid == b.uid && a.gid == b.gid && a.groups == b.groups;
}
