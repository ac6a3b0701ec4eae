// ng_tallix_node.h -- the methods and module of the "tallix" node type.
//
// The framework reaches the node's methods through ng_tallix_typestruct,
// and the module system through ng_module_declaration; the rest is
// declared for the node's own tests.
#ifndef TALLIX_NODE_NG_TALLIX_NODE_H
#define TALLIX_NODE_NG_TALLIX_NODE_H

#include "ng_tallix_hash.h"

extern "C" const module_declaration ng_module_declaration;
extern ng_type ng_tallix_typestruct;

// The text that names the module and its source revision (VERSION reply).
extern const char rcs_id[];

// Adds what the hook's per-CPU counters hold to its blocks (the 32-bit
// packet fields wrap as they always did) and zeroes them. Run by every
// message about the hook, alone on the node; the blocks are then exact.
void ip_account_settle(hook_priv *hp);

// Freezes the active database as the checkpointed one and starts a new
// active table: 0, EINVAL (no active table, or a checkpoint is held; then
// nothing changes) or ENOMEM (the checkpoint stands, without active table).
int ip_account_checkpoint(hook_priv *hp);

// Fills the zero-filled payload of a SHOW reply with the next chunk of the
// checkpointed table; count 0 marks the end of the walk.
void ip_account_show(hook_priv *hp, flow_chunk *payload);

// The uid owning the local TCP or UDP socket of the flow, or -1.
int pcb_get_cred(const flow_key *key, struct inpcbinfo *pcbinfo);

#endif
