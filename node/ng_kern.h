// ng_kern.h -- the kernel facilities the accounting node runs on.
//
// This is the node's only window on its kernel: the Netgraph framework,
// mbufs, read-mostly locks, a mutex, zones, no-wait malloc, atomics, the
// network epoch with the local-socket lookup, the clock and the console.
// Names and arguments follow the kernel's own. Framework objects (nodes,
// hooks, items, modules, zones, epochs) are opaque; the node reaches them
// through the functions below. The kernel library (platform/kern)
// implements every declaration here.
//
// Error numbers are the host's <cerrno> values.
#ifndef TALLIX_NODE_NG_KERN_H
#define TALLIX_NODE_NG_KERN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The control message header (struct ng_mesg) and its limits.
#include "../include/netgraph/ng_message.h"

// ---------------------------------------------------------------------------
// Netgraph
// ---------------------------------------------------------------------------

typedef uint32_t ng_ID_t;

struct ng_node;
struct ng_hook;
struct ng_item;
typedef ng_node *node_p;
typedef ng_hook *hook_p;
typedef ng_item *item_p;

constexpr uint32_t NG_ABI_VERSION = 12;  // framework interface version
constexpr int NG_QUEUE = 1;              // ng_snd_item: queue, deliver later

// Modules. A loadable module exports one `module_declaration` under the
// name MODULE_DECLARATION_SYMBOL; loading it runs `init(data)`, which for
// a node type is module_register_init, and that calls the data's event
// handler with MOD_LOAD.
struct module;
typedef module *module_t;
typedef int (*modeventhand_t)(module_t mod, int what, void *arg);

enum modeventtype { MOD_LOAD = 0, MOD_UNLOAD = 1, MOD_SHUTDOWN = 2, MOD_QUIESCE = 3 };

struct moduledata_t {
	const char *name;
	modeventhand_t evhand;
	void *priv;
};

struct mod_depend {
	int md_ver_minimum;
	int md_ver_preferred;
	int md_ver_maximum;
};

struct mod_dependency {
	const char *name;
	mod_depend version;
};

enum sysinit_sub_id { SI_SUB_PSEUDO = 0x7000000 };
enum sysinit_elem_order { SI_ORDER_MIDDLE = 0x1000000 };

struct module_declaration {
	const char *name;                 // module name
	moduledata_t *data;               // handed to init
	void (*init)(const void *data);   // start-up registration
	int subsystem;                    // start-up stage
	int order;                        // order within the stage
	const mod_dependency *depends;    // ended by an entry with no name
};
constexpr char MODULE_DECLARATION_SYMBOL[] = "ng_module_declaration";
// The kernel versions a module is built for.
constexpr int NG_KERNEL_VERSION = 1502000;
constexpr int NG_KERNEL_VERSION_MAX = 1599999;

// Registers a module from its moduledata and sends it MOD_LOAD.
void module_register_init(const void *data);

// Node type methods.
typedef int ng_constructor_t(node_p node);
typedef int ng_close_t(node_p node);
typedef int ng_shutdown_t(node_p node);
typedef int ng_newhook_t(node_p node, hook_p hook, const char *name);
typedef hook_p ng_findhook_t(node_p node, const char *name);
typedef int ng_connect_t(hook_p hook);
typedef int ng_rcvmsg_t(node_p node, item_p item, hook_p lasthook);
typedef int ng_rcvdata_t(hook_p hook, item_p item);
typedef int ng_disconnect_t(hook_p hook);
struct ng_cmdlist;

// A node type descriptor; the slots in the framework's order.
struct ng_type {
	uint32_t version;                 // NG_ABI_VERSION
	const char *name;
	modeventhand_t mod_event;
	ng_constructor_t *constructor;
	ng_rcvmsg_t *rcvmsg;
	ng_close_t *close;
	ng_shutdown_t *shutdown;
	ng_newhook_t *newhook;
	ng_findhook_t *findhook;
	ng_connect_t *connect;
	ng_rcvdata_t *rcvdata;
	ng_disconnect_t *disconnect;
	const ng_cmdlist *cmdlist;
	// The framework's own; a type leaves them zero.
	ng_type *next_type;
	int refs;
};

// Module event handler of node types: MOD_LOAD registers the type, then
// calls its mod_event; MOD_UNLOAD is refused with EBUSY while a node of
// the type exists, else calls its mod_event and unregisters the type.
int ng_mod_event(module_t mod, int event, void *data);

// Nodes and hooks.
void *ng_node_private(node_p node);
void ng_node_set_private(node_p node, void *priv);
ng_ID_t ng_node_id(node_p node);
const char *ng_node_name(node_p node);   // "" when unnamed
int ng_node_numhooks(node_p node);
bool ng_node_is_valid(node_p node);      // false once removal has begun
void *ng_hook_private(hook_p hook);
void ng_hook_set_private(hook_p hook, void *priv);
node_p ng_hook_node(hook_p hook);
const char *ng_hook_name(hook_p hook);
hook_p ng_hook_peer(hook_p hook);

hook_p ng_findhook(node_p node, const char *name);  // or nullptr
int ng_rmnode_self(node_p node);   // remove the node; ends in its shutdown
void ng_unref_node(node_p node);   // drop a reference; the last one frees

// Items. An item carries a packet or a control message; a message item
// also carries its return address (the sender's node ID, 0 for none).
struct mbuf *ngi_m(item_p item);
void ngi_set_m(item_p item, struct mbuf *m);
ng_mesg *ngi_msg(item_p item);
void ngi_set_msg(item_p item, ng_mesg *msg);
ng_ID_t ngi_retaddr(item_p item);
void ngi_set_retaddr(item_p item, ng_ID_t id);

// Frees the item and whatever packet or message it still carries.
void ng_free_item(item_p item);
// Addresses the item to the node with ID `id`, with return address
// `retaddr`. 0 on success; otherwise an error number, and the item is gone.
int ng_address_ID(node_p here, item_p item, ng_ID_t id, ng_ID_t retaddr);
// Sends an addressed item; with NG_QUEUE it is delivered after the current
// handler has returned. Consumes the item in every case.
int ng_snd_item(item_p item, int flags);

// Packets on. A node passes a packet out of one of its own hooks to the
// peer's rcvdata; the result is the peer's (0 when the peer node is busy
// with a control message and the packet waits for it). The packet is
// consumed in every case; ENOTCONN when the hook has no peer.
int ng_send_data(hook_p hook, struct mbuf *m);
// The same with the packet of a data item; the item is freed.
int ng_fwd_item(item_p item, hook_p hook);
#define NG_SEND_DATA_ONLY(error, hook, m) ((error) = ng_send_data((hook), (m)))
#define NG_FWD_ITEM_HOOK(error, item, hook) ((error) = ng_fwd_item((item), (hook)))

// ---------------------------------------------------------------------------
// mbufs
// ---------------------------------------------------------------------------

constexpr int M_PKTHDR = 0x2;  // m_flags: the head of a packet

struct mbuf {
	struct mbuf *m_next;   // next buffer of the packet
	char *m_data;          // first byte of this buffer's data
	int m_len;             // bytes of data in this buffer
	int m_flags;
	struct {
		int len;           // bytes in the whole chain; valid in the head
		int64_t rcv_tstmp; // when it crossed the capture: CLOCK_REALTIME ns, 0 unknown
		struct {           // the IPv4 TCP or UDP flow, as captured (proto 0: none)
			uint32_t src, dst;
			uint16_t sport, dport;
			uint8_t proto;
		} rcv_flow;        // network order; tells apart sockets on one port by peer
	} m_pkthdr;
	// Storage, the kernel's own: m_data lies within [m_buf, m_buf+m_size).
	char *m_buf;
	int m_size;
	void *m_ext;
};

template <class T>
inline T mtod(const struct mbuf *m)
{
	return reinterpret_cast<T>(m->m_data);
}

// Makes the first len bytes contiguous in the head; returns the (perhaps
// new) head, or nullptr after freeing the whole chain.
struct mbuf *m_pullup(struct mbuf *m, int len);
// Trims len bytes from the front of the packet; the head stays.
void m_adj(struct mbuf *m, int len);
void m_freem(struct mbuf *m);
// A copy of the whole packet in buffers of its own, which may be written;
// nullptr when memory is short (`how` is M_NOWAIT).
struct mbuf *m_dup(const struct mbuf *m, int how);
// Puts len bytes (at most 256) of room in front of the packet and
// returns the new head, whose first len bytes are contiguous and
// writable; nullptr after freeing the chain when memory is short.
struct mbuf *m_prepend(struct mbuf *m, int len, int how);

// True when the data of this buffer may be written in place: a buffer
// around a caller's memory (a capture ring, a mapped file) is read-only.
inline bool M_WRITABLE(const struct mbuf *m)
{
	return m->m_ext == nullptr;
}

// Room in front of the buffer's data that may be written.
inline int M_LEADINGSPACE(const struct mbuf *m)
{
	return M_WRITABLE(m) ? static_cast<int>(m->m_data - m->m_buf) : 0;
}

// M_PREPEND(m, len, how): as m_prepend, in place when the head has room.
inline struct mbuf *m_prepend_fast(struct mbuf *m, int len, int how)
{
	if (M_LEADINGSPACE(m) >= len) {
		m->m_data -= len;
		m->m_len += len;
		m->m_pkthdr.len += len;
		return m;
	}
	return m_prepend(m, len, how);
}
#define M_PREPEND(m, len, how) ((m) = m_prepend_fast((m), (len), (how)))

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

// Read-mostly lock. Readers share and never write a cache line that other
// readers write; a writer excludes everyone. The layout is the kernel's;
// where it lies is its user's (the line it shares is written by writers
// only, so what writers change goes well beside it).
struct rmlock {
	std::atomic<uint32_t> rm_writer;  // a writer holds or waits
	uint32_t rm_pad0;
	void *rm_impl;                    // the kernel's slow path
	const char *rm_name;
};
struct rm_priotracker {
	void *rmp_slot[4];
};
void rm_init(struct rmlock *rm, const char *name);
void rm_destroy(struct rmlock *rm);
void rm_rlock(struct rmlock *rm, struct rm_priotracker *tracker);
void rm_runlock(struct rmlock *rm, struct rm_priotracker *tracker);
void rm_wlock(struct rmlock *rm);
void rm_wunlock(struct rmlock *rm);

// Sleepable mutex.
struct mtx {
	void *mtx_impl;
	const char *mtx_name;
};
constexpr int MTX_DEF = 0;
void mtx_init(struct mtx *m, const char *name, const char *type, int opts);
void mtx_destroy(struct mtx *m);
void mtx_lock(struct mtx *m);
void mtx_unlock(struct mtx *m);

// Atomic operations on plain fields that several CPUs change at once.
inline void atomic_add_32(uint32_t *p, uint32_t v)
{
	std::atomic_ref<uint32_t>(*p).fetch_add(v, std::memory_order_relaxed);
}
inline void atomic_add_64(uint64_t *p, uint64_t v)
{
	std::atomic_ref<uint64_t>(*p).fetch_add(v, std::memory_order_relaxed);
}
inline uint32_t atomic_load_32(const uint32_t *p)
{
	return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(p)).load(std::memory_order_relaxed);
}
inline uint64_t atomic_load_64(const uint64_t *p)
{
	return std::atomic_ref<uint64_t>(*const_cast<uint64_t *>(p)).load(std::memory_order_relaxed);
}
inline int64_t atomic_load_64(const int64_t *p)
{
	return std::atomic_ref<int64_t>(*const_cast<int64_t *>(p)).load(std::memory_order_relaxed);
}
inline void atomic_store_32(uint32_t *p, uint32_t v)
{
	std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_relaxed);
}
// A plain 64-bit store that may race with other stores; the last one wins.
inline void atomic_store_64(int64_t *p, int64_t v)
{
	std::atomic_ref<int64_t>(*p).store(v, std::memory_order_relaxed);
}
inline void atomic_store_64(uint64_t *p, uint64_t v)
{
	std::atomic_ref<uint64_t>(*p).store(v, std::memory_order_relaxed);
}
// Adds and returns the value before the addition.
inline uint64_t atomic_fetchadd_64(uint64_t *p, uint64_t v)
{
	return std::atomic_ref<uint64_t>(*p).fetch_add(v, std::memory_order_relaxed);
}
// Stores src when the field holds expect; nonzero when it did.
inline int atomic_cmpset_64(int64_t *p, int64_t expect, int64_t src)
{
	return std::atomic_ref<int64_t>(*p).compare_exchange_strong(expect, src, std::memory_order_relaxed);
}
// Returns the value and leaves zero in its place.
inline uint64_t atomic_readandclear_64(uint64_t *p)
{
	return std::atomic_ref<uint64_t>(*p).exchange(0, std::memory_order_relaxed);
}
// A pointer that readers may load while a writer stores it.
template <class T>
inline T *atomic_load_ptr(T *const *p)
{
	return std::atomic_ref<T *>(*const_cast<T **>(p)).load(std::memory_order_relaxed);
}
template <class T>
inline void atomic_store_ptr(T **p, std::type_identity_t<T> *v)
{
	std::atomic_ref<T *>(*p).store(v, std::memory_order_relaxed);
}
// Publication without a lock: what a CPU wrote before a releasing store is
// seen by any CPU whose acquiring load reads that store's value.
inline uint32_t atomic_load_acq_32(const uint32_t *p)
{
	return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(p)).load(std::memory_order_acquire);
}
inline int32_t atomic_load_acq_32(const int32_t *p)
{
	return std::atomic_ref<int32_t>(*const_cast<int32_t *>(p)).load(std::memory_order_acquire);
}
inline void atomic_store_rel_32(uint32_t *p, uint32_t v)
{
	std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_release);
}
inline void atomic_store_rel_32(int32_t *p, int32_t v)
{
	std::atomic_ref<int32_t>(*p).store(v, std::memory_order_release);
}
template <class T>
inline T *atomic_load_acq_ptr(T *const *p)
{
	return std::atomic_ref<T *>(*const_cast<T **>(p)).load(std::memory_order_acquire);
}
template <class T>
inline void atomic_store_rel_ptr(T **p, std::type_identity_t<T> *v)
{
	std::atomic_ref<T *>(*p).store(v, std::memory_order_release);
}
// Orders the loads before it before the loads after it (a reader's side of
// a sequence count), and the stores likewise for a writer.
inline void atomic_thread_fence_acq()
{
	std::atomic_thread_fence(std::memory_order_acquire);
}
inline void atomic_thread_fence_rel()
{
	std::atomic_thread_fence(std::memory_order_release);
}

// Hints that a line is about to be read, or written: they start loading it
// and never fault, whatever the address.
inline void prefetch_read(const void *p)
{
	__builtin_prefetch(p, 0);
}
inline void prefetch_write(const void *p)
{
#if defined(__x86_64__)
	// PREFETCHW, which every amd64 CPU runs (as a hint or as a no-op); the
	// compiler emits it only when told the target has it.
	__asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
#else
	__builtin_prefetch(p, 1);
#endif
}

// ---------------------------------------------------------------------------
// Per-CPU counters
// ---------------------------------------------------------------------------

// A 64-bit counter kept once per CPU: a CPU adds to its own copy with a
// plain add, no locked instruction, and the copies of one CPU lie together,
// away from every other CPU's, so CPUs that count into the same counter
// never share a cache line. A read sums the copies. In this kernel every
// thread that enters it is a CPU of its own.
typedef uint64_t *counter_u64_t;

// A counter at zero; nullptr when counters run short.
counter_u64_t counter_u64_alloc(int flags);
void counter_u64_free(counter_u64_t c);
// The sum of every CPU's copy. Settled only while nothing adds to it.
uint64_t counter_u64_fetch(counter_u64_t c);
// Sets every CPU's copy to zero; only while nothing adds to it.
void counter_u64_zero(counter_u64_t c);

// This CPU's distance from a counter to its own copy; 0 until the thread
// has entered the kernel (pcpu_counter_offset_slow then makes it so).
extern __thread uintptr_t pcpu_counter_offset __attribute__((tls_model("initial-exec")));
uintptr_t pcpu_counter_offset_slow();

inline void counter_u64_add(counter_u64_t c, int64_t v)
{
	uintptr_t off = pcpu_counter_offset;
	if (__builtin_expect(off == 0, 0))
		off = pcpu_counter_offset_slow();
	// Only this CPU writes its copy; readers may load it at any time.
	// The offset may point either way: the add is on integers, modulo 2^64.
	std::atomic_ref<uint64_t> mine(*reinterpret_cast<uint64_t *>(reinterpret_cast<uintptr_t>(c) + off));
	mine.store(mine.load(std::memory_order_relaxed) + uint64_t(v), std::memory_order_relaxed);
}

// The CPU the caller runs on, 0 to MAXCPU - 1. In this kernel a CPU is a
// thread slot: one thread holds it at a time, and it passes to another
// thread only after its last one has left the kernel, so state kept per
// CPU is written by one thread at a time. -1 until the thread has entered
// the kernel (pcpu_cpuid_slow then makes it so).
constexpr int MAXCPU = 1024;
extern __thread int pcpu_cpuid __attribute__((tls_model("initial-exec")));
int pcpu_cpuid_slow();

inline int curcpu_get()
{
	int id = pcpu_cpuid;
	if (__builtin_expect(id < 0, 0))
		id = pcpu_cpuid_slow();
	return id;
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

constexpr int M_NOWAIT = 0x0001;
constexpr int M_WAITOK = 0x0002;
constexpr int M_ZERO = 0x0100;

// Allocation types, counted per type by the kernel.
struct malloc_type;
extern malloc_type *const M_NETGRAPH;      // node and hook state, tables
extern malloc_type *const M_NETGRAPH_MSG;  // control messages

// Kernel malloc: overloads of the C library's names, told apart by the
// type argument. With M_NOWAIT a shortage gives nullptr at once.
void *malloc(size_t size, malloc_type *type, int flags);
void free(void *addr, malloc_type *type);

// Zones of fixed-size items.
typedef struct uma_zone *uma_zone_t;
typedef int (*uma_ctor)(void *mem, int size, void *arg, int flags);
typedef void (*uma_dtor)(void *mem, int size, void *arg);
typedef int (*uma_init)(void *mem, int size, int flags);
typedef void (*uma_fini)(void *mem, int size);
constexpr int UMA_ALIGN_PTR = sizeof(void *) - 1;

uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor,
    uma_init init, uma_fini fini, int align, uint32_t flags);
void uma_zdestroy(uma_zone_t zone);
void *uma_zalloc_arg(uma_zone_t zone, void *arg, int flags);
void uma_zfree_arg(uma_zone_t zone, void *item, void *arg);

// ---------------------------------------------------------------------------
// Replies and module declarations
// ---------------------------------------------------------------------------

// Replies. A node answers a request with a message of its own that
// carries the request's command, token, cookie and command text, flagged
// NGF_RESP, and sends it back to the request's return address.

// A response to `req` with `arglen` zero bytes of argument, or nullptr
// when memory is short. `how` is M_NOWAIT or M_WAITOK.
inline ng_mesg *ng_mkresponse(const ng_mesg *req, uint32_t arglen, int how)
{
	void *p = malloc(sizeof(ng_mesg) + arglen, M_NETGRAPH_MSG, how | M_ZERO);
	if (p == nullptr)
		return nullptr;
	ng_mesg *resp = static_cast<ng_mesg *>(p);
	resp->header.version = NG_VERSION;
	resp->header.arglen = arglen;
	resp->header.cmd = req->header.cmd;
	resp->header.flags = NGF_RESP;
	resp->header.token = req->header.token;
	resp->header.typecookie = req->header.typecookie;
	memcpy(resp->header.cmdstr, req->header.cmdstr, sizeof resp->header.cmdstr);
	return resp;
}

// Sends `resp` to the return address of the request item, after the
// current handler has returned; the item's own message, if it still
// carries one, is freed. Consumes the item and the response in every
// case; with no response (nullptr) the item is only freed. 0 or an error
// number.
inline int ng_respond_msg(node_p here, item_p item, ng_mesg *resp)
{
	if (resp == nullptr) {
		ng_free_item(item);
		return 0;
	}
	ng_mesg *req = ngi_msg(item);
	ngi_set_msg(item, resp);
	if (req != nullptr)
		free(req, M_NETGRAPH_MSG);
	const int error = ng_address_ID(here, item, ngi_retaddr(item), 0);
	if (error != 0)
		return error;
	return ng_snd_item(item, NG_QUEUE);
}

#define NG_MKRESPONSE(resp, req, arglen, how) ((resp) = ng_mkresponse((req), (arglen), (how)))
#define NG_RESPOND_MSG(error, here, item, resp) ((error) = ng_respond_msg((here), (item), (resp)))

// The module of a node type, in one line at file scope:
// NETGRAPH_INIT(foo, &ng_foo_typestruct) declares module "ng_foo", which
// registers the type on load and needs this framework's interface.
#define NETGRAPH_INIT(typename, typestructp)                                          \
	static moduledata_t ng_##typename##_mod = {                                       \
	    "ng_" #typename, ng_mod_event, (typestructp)};                                \
	static const mod_dependency ng_##typename##_depends[] = {                         \
	    {"kernel", {NG_KERNEL_VERSION, NG_KERNEL_VERSION, NG_KERNEL_VERSION_MAX}},    \
	    {"netgraph", {NG_ABI_VERSION, NG_ABI_VERSION, NG_ABI_VERSION}},               \
	    {nullptr, {0, 0, 0}},                                                         \
	};                                                                                \
	extern "C" __attribute__((visibility("default")))                                 \
	const module_declaration ng_module_declaration = {                                \
	    "ng_" #typename, &ng_##typename##_mod, module_register_init,                   \
	    SI_SUB_PSEUDO, SI_ORDER_MIDDLE, ng_##typename##_depends}

// ---------------------------------------------------------------------------
// Network stack: the epoch and the local-socket lookup
// ---------------------------------------------------------------------------

typedef struct epoch *epoch_t;
struct epoch_tracker {
	void *et_slot[4];
};
extern epoch_t net_epoch_preempt;
void _epoch_enter_preempt(epoch_t epoch, struct epoch_tracker *et);
void _epoch_exit_preempt(epoch_t epoch, struct epoch_tracker *et);
// Returns once every thread that was inside the epoch at the call has left
// it; the caller's own section, if any, is not waited for.
void epoch_wait_preempt(epoch_t epoch);

// A socket's credentials. Named apart from the C library's `ucred`
// (peer credentials of a local socket), which the host includes too.
struct kern_ucred {
	uint32_t cr_uid;
};
struct socket {
	struct kern_ucred *so_cred;
};
// A protocol control block: a local socket. Address and port in network
// byte order.
// A socket found for an IPv6 address has its local address in
// in6p_laddr (and inp_laddr 0); one found for IPv4 has both, in6p_laddr
// as the mapped ::ffff:a.b.c.d. A socket whose owner cannot be told (two
// owners on one address and port at the packet's time) has no socket.
struct inpcb {
	uint32_t inp_laddr;
	uint16_t inp_lport;
	struct socket *inp_socket;
	uint8_t in6p_laddr[16];
};
struct inpcbinfo;  // a protocol's table of control blocks
struct thread {
	struct kern_ucred *td_ucred;
};

extern struct inpcbinfo vnet_entry_tcbinfo;  // TCP of the current stack
extern struct inpcbinfo vnet_entry_udbinfo;  // UDP of the current stack
extern struct thread thread0;

constexpr int INPLOOKUP_WILDCARD = 1;

// The control block bound to laddr:lport, or with INPLOOKUP_WILDCARD one
// bound to the any-address on lport; nullptr when there is none. For a
// packet being delivered, the socket that held the pair when the packet
// crossed the capture. Call only inside net_epoch_preempt; the result is
// valid until the epoch is left.
struct inpcb *in_pcblookup_local(struct inpcbinfo *pcbinfo, uint32_t laddr,
    uint16_t lport, int fib, int lookupflags, struct kern_ucred *cred);

// The same for IPv6: laddr is the 16-byte address in network byte order.
// A dual-stack socket bound to the IPv6 any-address is found here too.
struct inpcb *in6_pcblookup_local(struct inpcbinfo *pcbinfo,
    const uint8_t laddr[16], uint16_t lport, int fib, int lookupflags,
    struct kern_ucred *cred);

// A hook starts (+1) or stops (-1) looking owners up. The host lists its
// sockets only while some hook does; the first one may wait a moment for
// the lists to be fresh. Call outside the network epoch.
void in_pcb_owner_demand(int delta);

// ---------------------------------------------------------------------------
// Clock and console
// ---------------------------------------------------------------------------

// A thread may run on a clock of its own: a capture replayed in its own
// time sets the stamp of each frame it sends here (seconds since the
// Epoch; 0 for none), and counts itself in kern_thread_clocks meanwhile.
extern thread_local int64_t kern_thread_clock;
extern std::atomic<int> kern_thread_clocks;

// Seconds since the Epoch, coarse and cheap to read: the wall clock, or on
// a thread with a clock of its own, that clock.
struct kern_clock {
	std::atomic<int64_t> wall;
	int64_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept
	{
		if (__builtin_expect(kern_thread_clocks.load(std::memory_order_relaxed) != 0, 0) &&
		    kern_thread_clock != 0)
			return kern_thread_clock;
		return wall.load(order);
	}
	void store(int64_t t, std::memory_order order = std::memory_order_seq_cst) noexcept
	{
		wall.store(t, order);
	}
};
extern kern_clock time_second;

namespace kern {
// The kernel console; a line is complete at its newline.
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace kern

#endif
