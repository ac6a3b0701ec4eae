// ctl_state.h -- the state of one tallixctl run.
//
// One run talks to one node through one control socket; the state below
// is filled by the command line before the first exchange and lasts for
// the run. The command line writes it; the messaging and the reports
// read it.
#ifndef TALLIX_TOOL_CTL_STATE_H
#define TALLIX_TOOL_CTL_STATE_H

#include <stdint.h>
#include <stdio.h>

#include "ng_tallix.h"
#include "ng_tallix6.h"
#include "netgraph.h"

extern int ctl_sock;                    // control socket of our socket node
extern char node_path[NG_PATHSIZ];      // "name:", destination of requests
extern const char *hook_prefix;         // hooks are prefix_in, prefix_out
extern bool use_in;                     // per-hook commands go to _in
extern bool use_out;                    // ... and to _out
extern int32_t reply_timeout;           // seconds to wait for one reply
extern version_info version_reply;      // kept from the handshake
extern bool numeric_addrs;              // -n: addresses as numbers
extern FILE *record_out;                // -w: records go here, not stdout
extern const char *record_out_path;     // ... the file's name

// The node's type, told by the handshake: "tallix" (4) or "tallix6" (6).
// Every request carries the cookie of that type.
extern int node_family;
extern uint32_t node_cookie;

// The tool's own version text, printed by "stat v".
extern const char tallixctl_version[];

#endif
