// parse.h -- the framework's conversion between control messages and
// their text (include/netgraph/ng_parse.h), for every node whose type
// lists its commands, and for the generic messages.
//
// Everything here takes what any permitted client sends: the text and the
// binary are checked against the parse types and nothing is trusted; the
// results are bounded by the largest message. No function throws.
#ifndef TALLIX_PLATFORM_KERN_PARSE_H
#define TALLIX_PLATFORM_KERN_PARSE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../../include/netgraph/ng_parse.h"
#include "kern.h"

namespace kern {

// The commands of the generic messages.
extern const ng_cmdlist generic_cmdlist[];

// The bytes of a value of type `t` written as `text`: 0, or EINVAL with
// *why saying what is wrong (the field, and how), or ENOMEM.
int parse_text(const ng_parse_type *t, const char *text, size_t textlen, std::vector<uint8_t> *out,
    std::string *why);
// The text of the `len` bytes at `data` as a value of type `t`: 0, or
// EINVAL with *why (bytes that are not of the type), ENOBUFS (text
// longer than a message holds) or ENOMEM.
int unparse_binary(const ng_parse_type *t, const uint8_t *data, size_t len, std::string *out,
    std::string *why);

// A command of the node's type, or a generic one; nullptr when none.
const ng_cmdlist *cmd_by_name(node_p node, const char *name);
const ng_cmdlist *cmd_by_number(node_p node, uint32_t cookie, uint32_t cmd);

// NGM_ASCII2BINARY and NGM_BINARY2ASCII addressed to `node`: 0 with the
// reply's argument in *reply, or an error number. On EINVAL *reply holds
// the text of the fault (zero-ended), which has also gone to the console.
int ascii_to_binary(node_p node, const ng_mesg *req, std::vector<uint8_t> *reply);
int binary_to_ascii(node_p node, const ng_mesg *req, std::vector<uint8_t> *reply);

}  // namespace kern

#endif
