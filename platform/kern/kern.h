// kern.h -- the user-space kernel, as its host (ngd) and tests drive it.
//
// The node's view of the kernel is node/ng_kern.h; this header adds what
// the host needs around it: starting the kernel, loading modules, building
// graphs, delivering packets and messages, and the hooks that tests use to
// inspect counters, freeze the clock, read the console and inject
// allocation failures. All functions are thread-safe unless they say not.
//
// Error results are errno values (0 for success).
#ifndef TALLIX_PLATFORM_KERN_KERN_H
#define TALLIX_PLATFORM_KERN_KERN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../node/ng_kern.h"

namespace kern {

// ---- start and stop --------------------------------------------------------

// Starts the clock ticker. Idempotent. Everything else may be used before
// it (time_second then holds the time of the first use).
void init();
// Shuts every node down, unloads every module, stops the ticker.
void shutdown_all();

// ---- modules and types -----------------------------------------------------

// Loads a module from its declaration (as the host does after dlopen), runs
// its start-up registration; returns 0 or an errno (EEXIST: a type of that
// name is already there).
int module_load(const module_declaration *decl, module_t *out);
// Sends MOD_UNLOAD; EBUSY while a node of a type the module registered
// exists. On success the module is gone.
int module_unload(module_t mod);
module_t module_find(const char *name);
const char *module_name(module_t mod);

// Registers a type that is built into the host (socket nodes, sources).
int type_register(ng_type *type);
int type_unregister(ng_type *type);
ng_type *type_find(const char *name);
// Called when a node of an unknown type is asked for; it may load a module
// that registers the type and return 0, or return an errno (ENXIO).
void set_type_loader(std::function<int(const char *type)> loader);

// Called when a path names a node "name:" that does not exist; it may make
// that node (the host makes interface nodes this way) and return 0, or
// return ENOENT.
void set_name_resolver(std::function<int(const char *name)> resolver);

// ---- nodes, hooks and paths ------------------------------------------------

// Creates a node of the type (loading it if needed); the caller holds one
// reference in *out, released with ng_unref_node.
int node_make(const char *type, node_p *out);
int node_name(node_p node, const char *name);   // EEXIST, EINVAL
// Resolves "name:", "[id]:", ".:" (relative to `here`) and "name:hook" (the
// peer of that hook); takes a reference on the node found. ENOENT if none.
int path_resolve(node_p here, const char *path, node_p *out);
node_p node_by_id(ng_ID_t id);                 // with a reference, or null
const char *node_type_name(node_p node);
// Creates hooks ourhook on `node` and peerhook on a new node of `type`,
// connected to each other (the newhook methods run on both).
int node_mkpeer(node_p node, const char *ourhook, const char *type, const char *peerhook);
int node_connect(node_p a, const char *hook_a, node_p b, const char *hook_b);
int node_rmhook(node_p node, const char *hook);
// Marks the node invalid, removes every hook, calls its shutdown.
int node_shutdown(node_p node);

struct hook_desc {
	std::string name, peer_name, peer_type;
	ng_ID_t peer_id;
	std::string peer_node_name;
};
struct node_desc {
	std::string name, type;
	ng_ID_t id;
	int hooks;
};
std::vector<node_desc> node_list();
int node_hooks(node_p node, std::vector<hook_desc> *out);
node_desc node_describe(node_p node);

// ---- delivery --------------------------------------------------------------

// Delivers the packet to the peer of `hook` (a hook of the sending node)
// through the peer node's gate; returns the peer's rcvdata result. The
// packet is consumed in every case. ENOTCONN when the hook has no peer.
int send_data(hook_p hook, struct mbuf *m);
// Finds a hook of a node by name for send_data; null if none.
hook_p hook_find(node_p node, const char *name);

// Delivers a control message from node `from` to the node at `path`
// (resolved relative to `from`), running its rcvmsg alone on that node.
// Takes the message (allocated with malloc(.., M_NETGRAPH_MSG, ..)); its
// return address is `from`. Returns the handler's result. Replies that the
// handler queued are delivered to their destinations' rcvmsg after the
// handler has returned, before send_msg returns; a socket node keeps them
// until its client has been told the result.
int send_msg(node_p from, const char *path, ng_mesg *msg, hook_p lasthook = nullptr);

// The node that sent a delivered message item (its ID), for socket nodes
// that pass replies on with the sender's path.
ng_ID_t ngi_source(item_p item);

// ---- mbufs -----------------------------------------------------------------

// A packet of the bytes, split into buffers at the given offsets (each
// offset starts a new buffer). nullptr when memory is short.
struct mbuf *m_from_bytes(const void *data, size_t len, const std::vector<size_t> &splits = {});
// Copies the whole packet out.
std::vector<uint8_t> m_to_bytes(const struct mbuf *m);

// ---- allocation accounting and fault injection -----------------------------

long malloc_inuse(malloc_type *type);        // blocks in use of the type
long zone_inuse(uma_zone_t zone);            // items out of the zone
long zone_inuse_total();                     // items out of every zone
long mbuf_inuse();                           // mbufs in use
long item_inuse();                           // items in use

enum class fault { malloc_netgraph, malloc_netgraph_msg, zone_alloc, pullup, mbuf_alloc };
// Makes the n-th next allocation of that kind fail (1 = the next one);
// 0 cancels. Counts per kind, in this process.
void fail_nth(fault kind, long n);
void fail_clear();

// ---- clock and console -----------------------------------------------------

// Freezes time_second at t (tests); unfreeze with time_thaw.
void time_freeze(int64_t t);
void time_thaw();

// Where console lines go (the host: its standard error). Each call gets
// one complete line, with its newline.
void console_set_sink(std::function<void(const std::string &line)> sink);
// Lines printed since the last console_take (tests).
std::vector<std::string> console_take();

// ---- control blocks of local sockets -----------------------------------------

// Adds or removes a local socket in a table (tests and the host's provider).
void pcb_insert(inpcbinfo *table, uint32_t laddr, uint16_t lport, uint32_t uid);
void pcb_clear(inpcbinfo *table);

}  // namespace kern

#endif
