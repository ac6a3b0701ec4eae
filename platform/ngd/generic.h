// generic.h -- the generic control messages (NGM_GENERIC_COOKIE), carried
// out by the host on the kernel's graph operations.
#ifndef TALLIX_NGD_GENERIC_H
#define TALLIX_NGD_GENERIC_H

#include <cstddef>
#include <functional>
#include <string>

#include "../kern/kern.h"

// Takes a reply's payload; `sender` is the node the reply comes from.
using generic_reply = std::function<void(node_p sender, const void *payload, size_t len)>;

// Carries out a generic message that node `from` sends to `path`.
// Returns 0 or an errno: ENOENT for an unknown path, EINVAL for a bad
// command or argument, or the operation's own error. Replies go to `reply`.
int generic_message(node_p from, const char *path, const ng_mesg *msg, const generic_reply &reply);

// The path by which clients see a node: "name:" or "[id]:".
std::string node_path_of(ng_ID_t id);

#endif
