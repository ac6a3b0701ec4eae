// ng_tallix6_node.h -- the methods and module of the "tallix6" node type.
//
// The framework reaches the node's methods through ng_tallix6_typestruct,
// and the module system through ng_module_declaration; the rest is
// declared for the node's own tests.
#ifndef TALLIX_NODE_NG_TALLIX6_NODE_H
#define TALLIX_NODE_NG_TALLIX6_NODE_H

#include "ng_tallix_hook.h"

extern "C" const module_declaration ng_module_declaration;
extern ng_type ng_tallix6_typestruct;

// The text that names the module and its source revision (VERSION reply).
extern const char rcs6_id[];

// The uid owning the local TCP or UDP socket of the flow, or -1.
int pcb6_get_cred(const flow6_key *key, struct inpcbinfo *pcbinfo);

#endif
