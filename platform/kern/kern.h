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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../node/ng_kern.h"

namespace kern {

// ---- start and stop --------------------------------------------------------

// Starts the clock ticker. Idempotent; call it again after fork. Loading a
// module starts it too; before that time_second holds the start-up time.
void init();
// Shuts every node down, unloads every module, stops the ticker.
void shutdown_all();
// Runs work this thread deferred and frees framework memory whose grace
// period has passed (hooks and nodes are freed after one). Tests call it
// before counting node_inuse and hook_inuse; framework calls do it too.
void quiesce();

// ---- threads -----------------------------------------------------------------

// Every thread that calls into the kernel holds one of a fixed number of
// slots, taken at its first call. The host's threads take theirs before
// they take on work, so that a shortage refuses the work instead of
// stalling the thread: thread_attach takes one for the calling thread now
// (0, also when it has one; EAGAIN when none is free, ENOMEM when a slot
// never used before would be needed and there is no memory for its per-CPU
// counters). A thread that starts another reserves a slot for it first
// (EAGAIN or ENOMEM likewise); the new thread then takes it with
// thread_attach_reserved, which cannot fail; thread_unreserve gives back
// one that no thread will take.
int thread_attach();
int thread_reserve();
void thread_attach_reserved();
void thread_unreserve();
// Slots neither taken nor reserved.
int threads_free();

// ---- modules and types -----------------------------------------------------

// Loads a module from its declaration (as the host does after dlopen), runs
// its start-up registration; returns 0 or an errno: EEXIST (a module or
// type of that name is already there), ENOEXEC (its "netgraph" dependency
// excludes this framework's version), EINVAL (a type record of another
// version), or the error of the type's own MOD_LOAD handler.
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
std::vector<std::string> type_list();
// Called when a node of an unknown type is asked for; it may load a module
// that registers the type and return 0, or return an errno (ENXIO).
void set_type_loader(std::function<int(const char *type)> loader);

// Called when a path names a node "name:" that does not exist; it may make
// that node (the host makes interface nodes this way) and return 0, or
// return ENOENT.
void set_name_resolver(std::function<int(const char *name)> resolver);

// ---- generic messages --------------------------------------------------------

// The framework answers every request of the generic cookie (ng_generic.h)
// sent to any node, from any node: send_msg carries it out on the node its
// path names and sends the reply, if the request has one, to the sender
// (NGM_TEXT_STATUS alone goes to the node's rcvmsg). A request without a
// return address is carried out and gets no reply.
// The host lends the few things that only it can do; an empty callback is
// not there (loading then fails with EOPNOTSUPP, checks let everything by).
struct generic_host {
	// Loading and unloading a type's module (NGM_LOAD, NGM_UNLOAD); the
	// types that loaded modules registered, which the list of types shows
	// also when they have no node.
	std::function<int(const char *type)> load_type, unload_type;
	std::function<std::vector<std::string>()> module_types;
	// The host's checks: before a request makes a node (mkpeer, mknode), 0
	// or the errno that refuses it; after a request named a node.
	std::function<int()> may_make_node;
	std::function<void(ng_ID_t id)> node_named;
};
void set_generic_host(generic_host host);

// ---- nodes, hooks and paths ------------------------------------------------

// Creates a node of the type (loading it if needed); the caller holds one
// reference in *out, released with ng_unref_node. EINVAL for a type
// without a constructor (nodes the host makes itself), ENXIO for an
// unknown type, or the constructor's error.
int node_make(const char *type, node_p *out);
// Names or renames a node: 1 to 31 bytes, none of ".:[]" or blanks.
int node_name(node_p node, const char *name);   // EEXIST, EINVAL, ENXIO
// Takes a node's name away; it is then known by its ID alone.
void node_unname(node_p node);
// Resolves "name:", "[id]:" (hex ID), ".:" or "." (`here`), "name:hook"
// (the node at the other end of that hook; "a.b" follows several hooks)
// and a bare "hook" relative to `here`; takes a reference on the node
// found. ENOENT if none, EINVAL for a malformed path.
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

// The generic operations above take the writer gates of the nodes they
// change. Called from inside a node method (where the thread already holds
// a gate) they are deferred until that method and the delivery that called
// it have returned, and then return 0 at once.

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
size_t node_count();   // nodes in the graph now
int node_hooks(node_p node, std::vector<hook_desc> *out);
node_desc node_describe(node_p node);

// ---- delivery --------------------------------------------------------------

// Delivers the packet to the peer of `hook` (a hook of the sending node)
// through the peer node's gate; returns the peer's rcvdata result. The
// packet is consumed in every case. ENOTCONN when the hook has no peer.
// A thread outside any node method waits while a control operation runs
// on the peer node; inside one (forwarding) the packet is held on the node
// instead and delivered when the control operation ends (result 0).
//
// `hook` must stay valid during the call: it is when the caller runs in a
// method of the hook's node, or when it read the hook pointer (say, from
// its node's private state, set by newhook and cleared by disconnect)
// between data_begin and data_end.
int send_data(hook_p hook, struct mbuf *m);
// The same for a chain of packets linked through m_nextpkt, in one pass
// through the peer's gate: a peer whose type has a rcvchain method gets
// them in one call, any other one packet after the other through its
// rcvdata. *refused counts the packets that were answered with an error
// (every one of them when none could be delivered), and the result is
// the last such error, 0 when there was none. Held on a node busy with a
// control operation, the chain waits there whole (result 0). Consumes
// every packet.
int send_chain(hook_p hook, struct mbuf *chain, int *refused);
// A data section: hooks and nodes seen inside it are not freed before it
// ends. Cheap (a per-thread counter); may nest; no control operation of
// this thread may wait inside it.
void data_begin();
void data_end();
// Finds a hook of a node by name for send_data; null if none. The pointer
// is only good inside the data section it was found in (or while nothing
// can remove the hook): another thread's rmhook frees it after the next
// grace period.
hook_p hook_find(node_p node, const char *name);
// Finds the node's hook by name and sends the packet out of it, inside one
// data section, so that a concurrent rmhook cannot free the hook under the
// delivery. Consumes the packet; ENOTCONN when there is no such hook.
int send_data(node_p node, const char *hookname, struct mbuf *m);

// Delivers a control message from node `from` (may be null: no return
// address) to the node at `path` (resolved relative to `from`), running
// its rcvmsg alone on that node (a generic request: see generic_host). Called inside a node method, delivery is
// deferred like the generic operations' and the result is 0.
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
// A packet head with room for `size` contiguous bytes (m_len 0), taken
// from a per-thread cache when size is at most 2048; nullptr when short.
struct mbuf *m_gethdr(int size);
// A packet around the caller's buffer; free_fn(arg, buf) runs when the
// mbuf is freed, on the freeing thread. Pull-ups never write into the
// buffer. The mbuf header comes from the thread's cache.
struct mbuf *m_wrap(void *buf, int len, void (*free_fn)(void *arg, void *buf), void *arg);

// ---- allocation accounting and fault injection -----------------------------

long malloc_inuse(malloc_type *type);        // blocks in use of the type
long zone_inuse(uma_zone_t zone);            // items out of the zone
long zone_inuse_total();                     // items out of every zone
long mbuf_inuse();                           // mbufs in use
long item_inuse();                           // items in use
long node_inuse();                           // node records not yet freed
long hook_inuse();                           // hook records not yet freed
long counter_inuse();                        // per-CPU counters allocated

// A further allocation type for the platform's own use, counted like the
// node's (never made to fail by fail_nth).
malloc_type *malloc_type_define(const char *name);

enum class fault {
	malloc_netgraph,       // malloc(.., M_NETGRAPH, ..)
	malloc_netgraph_msg,   // malloc(.., M_NETGRAPH_MSG, ..)
	zone_alloc,            // uma_zalloc_arg
	pullup,                // m_pullup (fails even when no copy is needed)
	mbuf_alloc,            // new mbufs: m_from_bytes, m_gethdr, m_wrap, pull-up heads
	framework_alloc,       // nodes, hooks and items
	// The host's own C++ allocations (operator new, which then throws
	// std::bad_alloc) on the threads it started for clients, captures and
	// replays: outside framework calls, and inside a host_alloc_scope.
	host_alloc,
	// The per-CPU counters' region of a thread slot never handed out
	// before: the thread that needs the slot is refused it (EAGAIN).
	counter_region,
	count_
};
// Marks host code that runs inside a framework call (a host node type's
// methods) as a place where host_alloc faults apply.
struct host_alloc_scope {
	host_alloc_scope();
	~host_alloc_scope();
	host_alloc_scope(const host_alloc_scope &) = delete;
	host_alloc_scope &operator=(const host_alloc_scope &) = delete;
};
// Makes the n-th next allocation of that kind fail (1 = the next one);
// 0 cancels. Counts per kind, in this process.
void fail_nth(fault kind, long n);
void fail_clear();
long fault_pending(fault kind);   // allocations left before the failure; 0 when done
long fault_hits(fault kind);      // failures injected so far

// ---- clock and console -----------------------------------------------------

// Freezes time_second at t (tests); unfreeze with time_thaw.
void time_freeze(int64_t t);
void time_thaw();

// Where console lines go (the host: its standard error). Each call gets
// one complete line, with its newline.
void console_set_sink(std::function<void(const std::string &line)> sink);
// Lines printed since the last console_take (tests).
std::vector<std::string> console_take();
// Console lines dropped because no memory could be had for them. The next
// line that can be printed is preceded by one that says how many.
long console_dropped();

// ---- control blocks of local sockets -----------------------------------------

// Adds a local socket to a table, or replaces the one bound to the same
// address and port (laddr 0: the any-address). Network byte order.
void pcb_insert(inpcbinfo *table, uint32_t laddr, uint16_t lport, uint32_t uid);
struct pcb_entry {
	uint32_t laddr;
	uint16_t lport;
	uint32_t uid;
	bool closed = false;   // gone, lingering with its owner
	bool v6 = false;       // an IPv6 socket's address, in laddr6
	uint8_t laddr6[16] = {};
};
// Replaces a whole table at once (a provider's fresh snapshot).
void pcb_replace(inpcbinfo *table, const std::vector<pcb_entry> &entries);
void pcb_clear(inpcbinfo *table);

// The host's provider: fills the TCP and UDP tables with the IPv4 sockets
// of the network namespace of the calling thread (owner uid, local address
// and port, from the Linux kernel's socket diagnostics), and refreshes
// them every `interval` from its own thread (every four dumps' length if
// that is longer), and earlier, at most every 20 ms (or ten dumps'
// length), when a lookup misses on a local address. A new socket is in
// the tables at most one interval plus one dump after it was made; a
// closed one stays for two intervals after its last dump, unless a new
// socket takes its address and port. Until it is started the tables hold
// only what pcb_insert and pcb_replace put there; start replaces them,
// stop empties them. EBUSY when running, else the errno of the netlink
// socket or of the first dump.
//
// With `events`, the provider also reads the kernel's socket events where
// it can (pcb_events.h): a socket is then in the tables, or in the events
// a lookup reads, before its first packet; a closed one stays for two
// intervals after its close. Where it cannot, it says why on the console
// and polls. With `on_demand`, it dumps only while pcb_owner_demand says
// some hook looks owners up (and once at start).
struct pcb_provider_options {
	std::chrono::milliseconds interval{250};
	bool events = true;
	bool on_demand = false;
	size_t ring_bytes = 0;   // the events' ring; 0: the program's own size
	bool quiet = false;      // no console line on the source used
};
int pcb_provider_start(const pcb_provider_options &opts);
// Polling only, quietly, always dumping.
int pcb_provider_start(std::chrono::milliseconds interval = std::chrono::milliseconds(250));
void pcb_provider_stop();
struct pcb_provider_stats {
	long refreshes;        // dumps published, the first one included
	long miss_refreshes;   // of them, those a miss asked for early
	long tcp_sockets;      // entries of the last good dump
	long udp_sockets;
	long last_dump_us;     // how long the last refresh took
	bool events_on;        // the kernel's socket events are read
	long events;           // events applied
	long events_dropped;   // events the ring had no room for
	long publishes;        // tables rebuilt from events
};
// Hooks that start (+1) or stop (-1) looking owners up. When the first
// one starts, waits (three seconds at most) for a fresh dump.
void pcb_owner_demand(int delta);
pcb_provider_stats pcb_provider_get_stats();

// The kernel's socket events of the calling thread's network namespace
// alone, read by no provider: lookups then look at the events not yet
// read (benchmarks of that path). 0, or an errno with *why saying what is
// missing. Detach outside the network epoch, with no provider running.
int pcb_events_attach(std::string *why);
void pcb_events_detach();

// Waits until every thread inside the epoch when it was called has left.
// Call it outside that epoch.
void epoch_wait(epoch_t epoch);

}  // namespace kern

#endif
