// access.h -- who may do what on the host. Every access decision is made
// here: who connects and in which role, how many connections a uid may
// hold, who joins a socket node's data socket, the names lesser clients
// set, the accounting role's messages, and who may replay which file.
//
// Root, the host's own user and the start-up commands may do anything;
// so may members of the full-control group (-g), who are thereby root for
// the graph and see the raw traffic of every interface. Members of the
// accounting group (-a) get their own socket node, may send the
// accounting node's reading and billing messages to nodes of type
// "tallix", ask the read-only generic questions, read the sources' status
// and hold an interface's capture for a few seconds (for a checkpoint);
// anything else they send is refused with EPERM and a console line.
#ifndef TALLIX_NGD_ACCESS_H
#define TALLIX_NGD_ACCESS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "../kern/kern.h"
#include "control_socket.h"

// ---- who connects --------------------------------------------------------------

struct socket_policy {
	uid_t own_uid = 0;        // this host's user, always let in
	bool has_group = false;   // members of `group` are let in too
	gid_t group = 0;
	bool has_acct_group = false;  // members of `acct_group`, for accounting only
	gid_t acct_group = 0;
	bool debug = false;       // log connections and messages
};
// Sets the policy; before the first connection.
void access_init(const socket_policy &policy);
const socket_policy &access_policy();

// What a peer may do: everything (root, our own user, the full-control
// group), accounting only (the accounting group), or nothing.
enum class client_role { none, accounting, full };
struct access_groups {
	bool has_full = false;
	gid_t full = 0;
	bool has_accounting = false;
	gid_t accounting = 0;
};
client_role peer_role(const peer_cred &peer, uid_t own_uid, const access_groups &groups);
// Root, our own user, and members of the group (primary or supplementary)
// may use the socket.
bool peer_allowed(const peer_cred &peer, uid_t own_uid, bool has_group, gid_t group);
// True when the peer is a member of the group, primary or supplementary.
bool peer_in_group(const peer_cred &peer, gid_t group);
// Root and our own user: the host's own rights.
inline bool peer_is_host_level(uid_t uid, uid_t own_uid)
{
	return uid == 0 || uid == own_uid;
}
// The role of a peer under the policy, and whether a uid has the host's
// own rights under it.
client_role access_role(const peer_cred &peer);
bool access_host_level(uid_t uid);

// ---- connections ----------------------------------------------------------------

// Client connections: at most CONNECTIONS_MAX at once, of which the last
// CONNECTIONS_RESERVED only for root and the host's own user; any other
// uid has at most CONNECTIONS_PER_UID. A refused client learns why
// (EUSERS) and the refusal is logged. The connections are threads that
// the host gives to clients: well below the kernel's thread slots, so
// that captures and replays always find theirs.
constexpr int CONNECTIONS_MAX = 256;
constexpr int CONNECTIONS_PER_UID = 32;
constexpr int CONNECTIONS_RESERVED = 64;
static_assert(CONNECTIONS_MAX > CONNECTIONS_RESERVED + CONNECTIONS_PER_UID);

// Takes a connection for the peer `uc` (`host_level`: it has the host's
// own rights) while `open` connections are served: 0, or EUSERS and the
// console line that says why in `why` (for the caller to print once it
// holds no lock). access_connection_done gives it back.
int access_take_connection(const struct ucred &uc, bool host_level, int open, char *why,
    size_t whysize);
void access_connection_done(uid_t uid, bool host_level);

// ---- clients behind socket nodes ---------------------------------------------------

// The client of each socket node, from the node's making to its
// connection's end; `cred` null for the host's own start-up commands.
// access_client_joined: 0 or ENOMEM.
int access_client_joined(ng_ID_t socket_node, const peer_cred *cred);
void access_client_left(ng_ID_t socket_node);
// The credentials of the client behind the socket node with this ID, as
// they were when it connected: 0, or ENOENT when the node is no client's
// socket (another node, one gone, or the host's own start-up commands).
// out may be null.
int access_client_cred(ng_ID_t id, peer_cred *out);
// The client on whose rights a message from node `sender` runs: true and
// its credentials for a client without the host's own rights; false for
// the host's own (its start-up commands, root, ngd's own user, or no
// client's socket node at all).
bool access_sender_client(ng_ID_t sender, peer_cred *out);

// Whether a data connection from `peer` (null: the host's own start-up
// commands) may join the socket node `id` of the client `owner` (null:
// the host's own): only the node's own client (the same uid), or one with
// the host's own rights. 0, or EPERM after a console line.
int access_check_data_join(const peer_cred *peer, ng_ID_t id, const peer_cred *owner);

// Records who set the name of a node: a lesser client (not root, not the
// host's user), or null for the host's own rights.
void access_note_name(ng_ID_t id, const peer_cred *namer);
// Names a client's socket node as it asked (`client` null: the host's own
// rights). A client with the host's own rights takes a name that a lesser
// client set (that node goes on unnamed, with a console line), so that no
// other uid can lock the host's tools out by taking the names they ask
// for. 0 or the naming's errno.
int access_name_socket_node(node_p node, const char *name, const peer_cred *client);

// Nodes that clients may make with generic requests (mkpeer, mknode), all
// clients together: ENOSPC when the graph holds as many as that, else 0.
int access_room_for_a_node();

// ---- messages ---------------------------------------------------------------------

// Checks a message that an accounting client sends from its socket node
// `from` to `path`. 0 when allowed; else EPERM (with a console line naming
// the client and what it asked) or the error of resolving the path. For a
// message to a node of a kind the check looked at, *resolved gets that
// node's "[id]:" path: the message goes to the node that was checked.
int access_check_accounting(const peer_cred &peer, node_p from, const char *path,
    const ng_mesg *msg, std::string *resolved);

// The client on whose behalf this thread carries out a control message, as
// set by its socket node: null for the host's own rights (root, the host's
// user, start-up commands, or no client at all).
const peer_cred *access_current_client();

// Sets the current client for the scope of a message.
class access_scope {
public:
	explicit access_scope(const peer_cred *client);
	~access_scope();
	access_scope(const access_scope &) = delete;
	access_scope &operator=(const access_scope &) = delete;

private:
	const peer_cred *saved_;
};

// True when two clients are the same identity: uid and every group.
bool access_same_client(const peer_cred &a, const peer_cred &b);

// ---- replays ----------------------------------------------------------------------

// Whose rights stand behind a replay's file and hook: the client that set
// the file (opened with its rights) and the one that connected the hook;
// `*_is_host` for the host's own rights.
struct replay_rights {
	bool opener_is_host = false;
	peer_cred opener;
	bool connector_is_host = true;
	peer_cred connector;
};
// Whether `viewer` (null: the host's own rights) sees what a client
// (`owner`, or the host's own rights) left in a node: the host sees
// everything, a client only its own.
bool access_sees(const peer_cred *viewer, bool owner_is_host, const peer_cred &owner);
// Whether the sender of a start message may replay. The connector's
// check: the client that connected the hook, unless it was the host's own
// rights or the starter itself, gets no replay (the frames are the file's,
// which the starter's rights opened). The starter's check: a replay
// started by another client than the one that set the file gets only a
// file it could open itself, the very one that was set (`path`, open in
// `set_fd`). Each 0, or an errno and the reason in message.
int access_check_replay_connector(const replay_rights &rights, ng_ID_t sender, char *message,
    size_t msize);
int access_check_replay_starter(const replay_rights &rights, ng_ID_t sender, const char *path,
    int set_fd, char *message, size_t msize);

#endif
