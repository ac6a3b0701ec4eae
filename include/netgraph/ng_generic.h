// ng_generic.h -- the generic control messages that every node answers:
// building, naming and taking apart graphs, listing them, and loading
// node types. The framework carries them out on the addressed node, for
// every node type; the host lends it only module loading and its checks.
//
// Each message is addressed to a node by path like any other; "the node"
// below is that node. Names are zero-ended within their fields. Replies
// are sent only by the messages marked "reply".
#ifndef TALLIX_NETGRAPH_NG_GENERIC_H
#define TALLIX_NETGRAPH_NG_GENERIC_H

#include <cstddef>
#include <cstdint>

#include "ng_message.h"

constexpr uint32_t NGM_GENERIC_COOKIE = 0x6e67656e;  // "ngen"

constexpr size_t NGG_NAMESIZ = NG_NODESIZ;   // node, hook and type names
constexpr size_t NGG_PATHSIZ = NG_PATHSIZ;
static_assert(NG_HOOKSIZ == NGG_NAMESIZ && NG_TYPESIZ == NGG_NAMESIZ);

enum : uint32_t {
	NGM_SHUTDOWN = 1,   // no argument: shut the node down
	NGM_MKPEER = 2,     // ngm_mkpeer: a new node of a type, hooked to the node
	NGM_CONNECT = 3,    // ngm_connect: hook the node to another one
	NGM_NAME = 4,       // ngm_name: name the node
	NGM_RMHOOK = 5,     // ngm_rmhook: remove one of the node's hooks
	NGM_NODEINFO = 6,   // no argument; reply: ngm_nodeinfo
	NGM_LISTHOOKS = 7,  // no argument; reply: ngm_hooklist
	NGM_LISTNODES = 8,  // no argument; reply: ngm_nodelist of every node
	NGM_LOAD = 9,       // ngm_typename: load the module of a node type
	NGM_UNLOAD = 10,    // ngm_typename: unload it (EBUSY while nodes exist)
	NGM_MKNODE = 11,    // ngm_mknode: a standalone node; reply: ngm_nodeinfo
	NGM_LISTTYPES = 12, // no argument; reply: ngm_typelist
	// No argument; reply: the node's state as a zero-ended text. The only
	// generic message the node answers itself (a node without it: EINVAL).
	NGM_TEXT_STATUS = 13,
};

struct ngm_mkpeer {
	char type[NGG_NAMESIZ];
	char ourhook[NGG_NAMESIZ];    // the hook on the node
	char peerhook[NGG_NAMESIZ];   // the hook on the new node
};
static_assert(sizeof(ngm_mkpeer) == 96);
static_assert(offsetof(ngm_mkpeer, ourhook) == 32);
static_assert(offsetof(ngm_mkpeer, peerhook) == 64);

struct ngm_connect {
	char path[NGG_PATHSIZ];       // the other node, relative to the node
	char ourhook[NGG_NAMESIZ];
	char peerhook[NGG_NAMESIZ];
};
static_assert(sizeof(ngm_connect) == 576);
static_assert(offsetof(ngm_connect, ourhook) == 512);
static_assert(offsetof(ngm_connect, peerhook) == 544);

struct ngm_name {
	char name[NGG_NAMESIZ];
};
static_assert(sizeof(ngm_name) == 32);

struct ngm_rmhook {
	char ourhook[NGG_NAMESIZ];
};
static_assert(sizeof(ngm_rmhook) == 32);

struct ngm_typename {
	char type[NGG_NAMESIZ];
};
static_assert(sizeof(ngm_typename) == 32);

struct ngm_mknode {
	char type[NGG_NAMESIZ];
	char name[NGG_NAMESIZ];       // "" for an unnamed node
};
static_assert(sizeof(ngm_mknode) == 64);
static_assert(offsetof(ngm_mknode, name) == 32);

struct ngm_nodeinfo {
	char name[NGG_NAMESIZ];       // "" when unnamed
	char type[NGG_NAMESIZ];
	uint32_t id;
	uint32_t hooks;
};
static_assert(sizeof(ngm_nodeinfo) == 72);
static_assert(offsetof(ngm_nodeinfo, type) == 32);
static_assert(offsetof(ngm_nodeinfo, id) == 64);
static_assert(offsetof(ngm_nodeinfo, hooks) == 68);

struct ngm_linkinfo {
	char ourhook[NGG_NAMESIZ];
	char peerhook[NGG_NAMESIZ];
	ngm_nodeinfo peer;
};
static_assert(sizeof(ngm_linkinfo) == 136);
static_assert(offsetof(ngm_linkinfo, peerhook) == 32);
static_assert(offsetof(ngm_linkinfo, peer) == 64);

struct ngm_hooklist {
	ngm_nodeinfo node;
	uint32_t count;               // entries in link[]
	uint32_t reserved;
	ngm_linkinfo link[];
};
static_assert(sizeof(ngm_hooklist) == 80);
static_assert(offsetof(ngm_hooklist, count) == 72);
static_assert(offsetof(ngm_hooklist, reserved) == 76);
static_assert(offsetof(ngm_hooklist, link) == 80);

struct ngm_nodelist {
	uint32_t count;
	uint32_t reserved;
	ngm_nodeinfo node[];
};
static_assert(sizeof(ngm_nodelist) == 8);
static_assert(offsetof(ngm_nodelist, reserved) == 4);
static_assert(offsetof(ngm_nodelist, node) == 8);

struct ngm_typeinfo {
	char type[NGG_NAMESIZ];
	uint32_t nodes;               // nodes of the type
	uint32_t reserved;
};
static_assert(sizeof(ngm_typeinfo) == 40);
static_assert(offsetof(ngm_typeinfo, nodes) == 32);
static_assert(offsetof(ngm_typeinfo, reserved) == 36);

struct ngm_typelist {
	uint32_t count;
	uint32_t reserved;
	ngm_typeinfo type[];
};
static_assert(sizeof(ngm_typelist) == 8);
static_assert(offsetof(ngm_typelist, reserved) == 4);
static_assert(offsetof(ngm_typelist, type) == 8);

#endif
