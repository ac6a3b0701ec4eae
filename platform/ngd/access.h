// access.h -- who may do what on the host.
//
// Root, the host's own user and the start-up commands may do anything;
// so may members of the full-control group (-g), who are thereby root for
// the graph and see the raw traffic of every interface. Members of the
// accounting group (-a) get their own socket node, may send the
// accounting node's messages to nodes of type "tallix", ask the read-only
// generic questions and read the sources' status, and hold an interface's
// capture for a few seconds (for a checkpoint); anything else they send
// is refused with EPERM and a console line.
#ifndef TALLIX_NGD_ACCESS_H
#define TALLIX_NGD_ACCESS_H

#include <sys/types.h>

#include <string>

#include "../kern/kern.h"
#include "control_socket.h"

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

#endif
