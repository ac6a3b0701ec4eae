// access.cc -- who may do what on the host: every access decision.
#include "access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "ng_generic.h"
#include "ng_sources.h"
#include "ng_wire.h"
#include "source_pcapfile.h"

namespace {

// The accounting nodes' own messages (their control protocols,
// ng_tallix(4) and ng_tallix6(4)), which number their commands alike.
constexpr uint32_t TALLIX_NODE_COOKIE = 979555896;
constexpr uint32_t TALLIX6_NODE_COOKIE = 1688217091;

bool accounting_cookie(uint32_t cookie)
{
	return cookie == TALLIX_NODE_COOKIE || cookie == TALLIX6_NODE_COOKIE;
}

// tallixctl asks a node's version with tallix's cookie first and, when the
// node answers that it does not know it, with tallix6's: either cookie may
// reach either type, whose node refuses the one that is not its own.
bool accounting_type(const char *type)
{
	return std::strcmp(type, "tallix") == 0 || std::strcmp(type, "tallix6") == 0;
}

// Of them, those the accounting role sends: it reads and bills (a hook's
// statistics and the databases', the checkpoint, the checkpointed
// records and their clearing, the version); the settings (threshold,
// data-link type, debug level, the flags verbose, saveuid and savetime)
// are for root and the full-control group.
bool tallix_billing(uint32_t cmd)
{
	enum : uint32_t { HINFO = 1, AINFO = 2, CINFO = 3, CHECK = 4, SHOW = 5, CLEAR = 6, VERSION = 12 };
	switch (cmd) {
	case HINFO:
	case AINFO:
	case CINFO:
	case CHECK:
	case SHOW:
	case CLEAR:
	case VERSION:
		return true;
	default:
		return false;
	}
}

// The settings' names, for the console.
const char *tallix_setting(uint32_t cmd)
{
	enum : uint32_t { STHRS = 7, SETDLT = 8, DLEVEL = 9, SFLAGS = 10, CFLAGS = 11 };
	switch (cmd) {
	case STHRS:
		return "threshold";
	case SETDLT:
		return "data-link type";
	case DLEVEL:
		return "debug level";
	case SFLAGS:
		return "flags set";
	case CFLAGS:
		return "flags cleared";
	default:
		return nullptr;
	}
}

// One slot per thread: access_scope sets it and access_current_client reads it, so code deep in a
// call can learn the client without a parameter.
thread_local const peer_cred *current_client = nullptr;

socket_policy policy;

// Connections of uids other than the host's, by uid.
std::mutex connections_lock;
std::map<uid_t, int> connections_per_uid;

// The clients behind socket nodes, and the lesser clients that named
// nodes, by node ID.
struct client_entry {
	bool has_cred = false;
	peer_cred cred;
};
std::mutex clients_lock;
std::map<ng_ID_t, client_entry> clients;
std::map<ng_ID_t, uid_t> lesser_namers;

// The uid of a lesser client that named this node (or whose socket node it
// is); false for names the host's own rights set.
bool named_by_lesser(node_p node, uid_t *uid)
{
	std::lock_guard<std::mutex> g(clients_lock);
	ng_ID_t id = ng_node_id(node);
	auto it = lesser_namers.find(id);
	if (it != lesser_namers.end()) {
		*uid = it->second;
		return true;
	}
	auto c = clients.find(id);
	if (c == clients.end() || !c->second.has_cred || access_host_level(c->second.cred.uid))
		return false;
	*uid = c->second.cred.uid;
	return true;
}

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
	    "nodeinfo", "listhooks", "list", "load", "unload", "mknode", "types", "text status"};
	char buf[96];
	uint32_t cmd = msg->header.cmd;
	if (msg->header.typecookie == NGM_GENERIC_COOKIE && cmd < sizeof generic / sizeof generic[0] &&
	    generic[cmd] != nullptr)
		std::snprintf(buf, sizeof buf, "%s", generic[cmd]);
	else if (accounting_cookie(msg->header.typecookie) && tallix_setting(cmd) != nullptr)
		std::snprintf(buf, sizeof buf, "accounting setting (%s)", tallix_setting(cmd));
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

// ---- who connects --------------------------------------------------------------

void access_init(const socket_policy &p)
{
	policy = p;
}

const socket_policy &access_policy()
{
	return policy;
}

bool peer_in_group(const peer_cred &peer, gid_t group)
{
	return peer.gid == group ||
	    std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

bool peer_allowed(const peer_cred &peer, uid_t own_uid, bool has_group, gid_t group)
{
	access_groups g;
	g.has_full = has_group;
	g.full = group;
	return peer_role(peer, own_uid, g) != client_role::none;
}

client_role peer_role(const peer_cred &peer, uid_t own_uid, const access_groups &groups)
{
	if (peer_is_host_level(peer.uid, own_uid))
		return client_role::full;
	if (groups.has_full && peer_in_group(peer, groups.full))
		return client_role::full;
	if (groups.has_accounting && peer_in_group(peer, groups.accounting))
		return client_role::accounting;
	return client_role::none;
}

client_role access_role(const peer_cred &peer)
{
	access_groups groups;
	groups.has_full = policy.has_group;
	groups.full = policy.group;
	groups.has_accounting = policy.has_acct_group;
	groups.accounting = policy.acct_group;
	return peer_role(peer, policy.own_uid, groups);
}

bool access_host_level(uid_t uid)
{
	return peer_is_host_level(uid, policy.own_uid);
}

// ---- connections ----------------------------------------------------------------

int access_take_connection(const struct ucred &uc, bool host_level, int open, char *why,
    size_t whysize)
{
	int limit = host_level ? CONNECTIONS_MAX : CONNECTIONS_MAX - CONNECTIONS_RESERVED;
	if (open >= limit) {
		if (host_level)
			std::snprintf(why, whysize, "ngd: refused a connection: %d clients already\n", open);
		else
			std::snprintf(why, whysize, "ngd: refused a connection from uid %u pid %d: %d clients "
			    "already, the last %d slots are kept for root and ngd's own user\n",
			    uc.uid, uc.pid, open, CONNECTIONS_RESERVED);
		return EUSERS;
	}
	if (host_level)
		return 0;
	std::lock_guard<std::mutex> g(connections_lock);
	auto it = connections_per_uid.find(uc.uid);
	if (it != connections_per_uid.end() && it->second >= CONNECTIONS_PER_UID) {
		std::snprintf(why, whysize, "ngd: refused a connection from uid %u pid %d: that uid has %d "
		    "connections already\n", uc.uid, uc.pid, CONNECTIONS_PER_UID);
		return EUSERS;
	}
	connections_per_uid[uc.uid]++;
	return 0;
}

void access_connection_done(uid_t uid, bool host_level)
{
	if (host_level)
		return;
	std::lock_guard<std::mutex> g(connections_lock);
	if (--connections_per_uid[uid] <= 0)
		connections_per_uid.erase(uid);
}

// ---- clients behind socket nodes ---------------------------------------------------

int access_client_joined(ng_ID_t id, const peer_cred *cred)
{
	std::lock_guard<std::mutex> g(clients_lock);
	try {
		client_entry &e = clients[id];
		e.has_cred = cred != nullptr;
		if (cred != nullptr)
			e.cred = *cred;
	} catch (const std::exception &) {
		clients.erase(id);
		return ENOMEM;
	}
	return 0;
}

void access_client_left(ng_ID_t id)
{
	std::lock_guard<std::mutex> g(clients_lock);
	clients.erase(id);
	lesser_namers.erase(id);
}

int access_client_cred(ng_ID_t id, peer_cred *out)
{
	std::lock_guard<std::mutex> g(clients_lock);
	auto it = clients.find(id);
	if (it == clients.end() || !it->second.has_cred)
		return ENOENT;
	if (out != nullptr)
		*out = it->second.cred;
	return 0;
}

bool access_sender_client(ng_ID_t sender, peer_cred *out)
{
	if (access_client_cred(sender, out) != 0)
		return false;
	return out->uid != 0 && out->uid != geteuid();
}

int access_check_data_join(const peer_cred *peer, ng_ID_t id, const peer_cred *owner)
{
	if (peer == nullptr || access_host_level(peer->uid) || (owner != nullptr && owner->uid == peer->uid))
		return 0;
	kern::printf("ngd: refused uid %u pid %d: a data socket on socket node [%x] of another "
	    "client\n", peer->uid, peer->pid, id);
	return EPERM;
}

void access_note_name(ng_ID_t id, const peer_cred *namer)
{
	std::lock_guard<std::mutex> g(clients_lock);
	if (namer == nullptr) {
		lesser_namers.erase(id);
		return;
	}
	// Entries of nodes gone are dropped now and then; IDs are never reused.
	if (lesser_namers.size() >= 1024) {
		for (auto it = lesser_namers.begin(); it != lesser_namers.end();) {
			node_p n = kern::node_by_id(it->first);
			if (n != nullptr)
				ng_unref_node(n);
			it = n == nullptr ? lesser_namers.erase(it) : std::next(it);
		}
	}
	lesser_namers[id] = namer->uid;
}

int access_name_socket_node(node_p node, const char *name, const peer_cred *client)
{
	int error = kern::node_name(node, name);
	bool host_level = client == nullptr || access_host_level(client->uid);
	if (error != EEXIST || !host_level)
		return error;
	std::string path = std::string(name) + ":";
	node_p holder = nullptr;
	if (kern::path_resolve(node, path.c_str(), &holder) != 0)
		return error;
	uid_t uid;
	if (holder != node && named_by_lesser(holder, &uid)) {
		kern::node_unname(holder);
		kern::printf("ngd: name \"%s\" taken from node [%x] (named by uid %u) for the socket node "
		    "of uid %u\n", name, ng_node_id(holder), uid, client != nullptr ? client->uid : policy.own_uid);
		error = kern::node_name(node, name);
	}
	ng_unref_node(holder);
	return error;
}

// ---- messages ---------------------------------------------------------------------

int access_check_accounting(const peer_cred &peer, node_p from, const char *path,
    const ng_mesg *msg, std::string *resolved)
{
	uint32_t cookie = msg->header.typecookie, cmd = msg->header.cmd;
	if (cookie == NGM_GENERIC_COOKIE)
		return generic_read_only(cmd) ? 0 : refuse(peer, path, msg, nullptr);
	if (!accounting_cookie(cookie) && cookie != NGM_PCAP_COOKIE && cookie != NGM_IFACE_COOKIE)
		return refuse(peer, path, msg, nullptr);
	node_p node = nullptr;
	int error = kern::path_resolve(from, path, &node);
	if (error != 0)
		return error;
	const char *type = kern::node_type_name(node);
	bool ok = (accounting_cookie(cookie) && tallix_billing(cmd) && accounting_type(type)) ||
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

// Keeps the pointer, not a copy, so the client must outlive the scope. The saved value lets scopes
// nest: the inner one's end brings the outer client back.
access_scope::access_scope(const peer_cred *client) : saved_(current_client)
{
	current_client = client;
}

access_scope::~access_scope()
{
	current_client = saved_;
}

// Few enough nodes that a list of every node, with one socket node per
// connection and the interfaces' nodes, always fits in one reply.
constexpr size_t NODES_LISTED_MAX = (NGW_ARGLEN_MAX - sizeof(ngm_nodelist)) / sizeof(ngm_nodeinfo);
constexpr size_t HOST_NODES = 256 + 64;          // socket nodes, interface nodes
constexpr size_t RACING_REQUESTS = 256;          // makes checked at the same time
constexpr size_t CLIENT_NODES_MAX = NODES_LISTED_MAX - HOST_NODES - RACING_REQUESTS;
static_assert(CLIENT_NODES_MAX >= 1000);

int access_room_for_a_node()
{
	return kern::node_count() >= CLIENT_NODES_MAX + HOST_NODES ? ENOSPC : 0;
}

bool access_same_client(const peer_cred &a, const peer_cred &b)
{
	// The pid takes no part, so two processes with the same uid and groups count as one client.
	return a.uid == b.uid && a.gid == b.gid && a.groups == b.groups;
}

// ---- replays ----------------------------------------------------------------------

bool access_sees(const peer_cred *viewer, bool owner_is_host, const peer_cred &owner)
{
	return viewer == nullptr || (!owner_is_host && access_same_client(*viewer, owner));
}

int access_check_replay_connector(const replay_rights &rights, ng_ID_t sender, char *message,
    size_t msize)
{
	peer_cred starter;
	bool starter_is_client = access_sender_client(sender, &starter);
	if (rights.connector_is_host || (starter_is_client && access_same_client(starter, rights.connector)))
		return 0;
	snprintf(message, msize,
	    "hook \"%s\" was connected by another client (uid %u); connect it again to replay",
	    NG_PCAP_HOOK_OUT, static_cast<unsigned>(rights.connector.uid));
	return EPERM;
}

int access_check_replay_starter(const replay_rights &rights, ng_ID_t sender, const char *path,
    int set_fd, char *message, size_t msize)
{
	peer_cred starter;
	if (!access_sender_client(sender, &starter) ||
	    (!rights.opener_is_host && access_same_client(starter, rights.opener)))
		return 0;
	int fd;
	int error = pcapfile_open_file(path, &starter, &fd, message, msize);
	if (error != 0)
		return error;
	struct stat mine, set;
	bool same = fstat(fd, &mine) == 0 && fstat(set_fd, &set) == 0 &&
	    mine.st_dev == set.st_dev && mine.st_ino == set.st_ino;
	close(fd);
	if (!same) {
		snprintf(message, msize, "the path no longer names the file that was set; set it again");
		return EACCES;
	}
	return 0;
}
