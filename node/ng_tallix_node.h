// ng_tallix_node.h -- the methods and module of the "tallix" node type.
//
// The framework reaches the node's methods through ng_tallix_typestruct,
// and the module system through ng_module_declaration; the rest is
// declared for the node's own tests.
#ifndef TALLIX_NODE_NG_TALLIX_NODE_H
#define TALLIX_NODE_NG_TALLIX_NODE_H

#include "ng_tallix_hook.h"

extern "C" const module_declaration ng_module_declaration;
extern ng_type ng_tallix_typestruct;

// The text that names the module and its source revision (VERSION reply).
extern const char rcs_id[];

// The uid owning the local TCP or UDP socket of the flow, or -1.
int pcb_get_cred(const flow_key *key, struct inpcbinfo *pcbinfo);

#endif
