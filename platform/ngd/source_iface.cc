// source_iface.cc -- node type "iface": a Linux interface's traffic, copied
// off AF_PACKET rings into the graph.
//
// One capture socket per thread; with several threads the sockets form a
// fanout group in hash mode, so the frames of one flow stay on one thread
// while one hook is fed from several CPUs. Every frame is copied into an
// mbuf for each connected hook that wants it and handed to the framework on
// the capturing thread.
//
// Nodes follow their interfaces by name: when the interface goes away
// (deleted, renamed, moved to another namespace) its capture threads end
// and the node waits, hooks and all; when an interface of that name
// appears, capture starts on it with the same hooks. The link watcher's
// thread tells each node concerned through a message of the host's own,
// so that the change runs alone on the node like any control message.
#include "source_iface.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "ng_sources.h"
#include "source_parse.h"
#include "source_capture.h"
#include "source_common.h"
#include "source_links.h"

namespace {

ng_constructor_t ng_iface_constructor;
ng_rcvmsg_t ng_iface_rcvmsg;
ng_shutdown_t ng_iface_shutdown;
ng_newhook_t ng_iface_newhook;
ng_connect_t ng_iface_connect;
ng_disconnect_t ng_iface_disconnect;

ng_type ng_iface_typestruct = {
	.version = NG_ABI_VERSION,
	.name = NGM_IFACE_TYPE_NAME,
	.constructor = ng_iface_constructor,
	.rcvmsg = ng_iface_rcvmsg,
	.shutdown = ng_iface_shutdown,
	.newhook = ng_iface_newhook,
	.connect = ng_iface_connect,
	.disconnect = ng_iface_disconnect,
	.cmdlist = ng_iface_cmdlist,
};

constexpr size_t IFNAME_SIZE = 16;
static_assert(IFNAME_SIZE == LINK_NAME_SIZE);

// A message only the host sends (from no node): a link changed. Argument:
// link_change.
constexpr uint32_t NGM_IFACE_LINK_CHANGED = 0x10000;
struct link_change {
	int32_t ifindex;   // the link the event was about; 0 for "look again"
	uint32_t deleted;  // it left the namespace
};
enum { FRAMING_ETHER = 0, FRAMING_IP = 1, FRAMING_GIF = 2 };
// Slots: direction * 3 + framing, then bare IPv6 at SLOT_IP6 + direction.
constexpr int SLOT_IP6 = 6;
constexpr int NSLOTS = 8;
constexpr uint8_t AF_INET_BYTE = 2;

const char *const hook_names[NSLOTS] = {
	"in_ether", "in_ip", "in_gif", "out_ether", "out_ip", "out_gif", "in_ip6", "out_ip6",
};
const char *const slot_dlt[NSLOTS] = {
	"data-link type 1, Ethernet", "data-link type 12, raw IPv4", "data-link type 1000, gif",
	"data-link type 1, Ethernet", "data-link type 12, raw IPv4", "data-link type 1000, gif",
	"data-link type 12, raw IPv6", "data-link type 12, raw IPv6",
};
static_assert(NSLOTS == NG_IFACE_HOOKS);

struct iface_priv;

// One capture thread and its counters, which only that thread writes. A
// record outlives its thread: when the interface comes back, a new thread
// takes over a record whose thread has ended, and counts on.
struct capture_thread {
	iface_priv *priv = nullptr;
	capture_socket *sock = nullptr;
	std::thread thread;
	std::atomic<bool> running{false};
	std::atomic<bool> stop{false};   // end after the block in hand
	std::atomic<bool> in_block{false};  // between a block's begin and end
	bool skip_block = false;  // told to stop while held: the block is not read
	bool link_ether = true;          // the link's frames are Ethernet frames
	std::atomic<uint64_t> frames[2] = {}, bytes[2] = {};
	std::atomic<uint64_t> delivered{0}, refused{0}, nomem{0}, truncated{0};
	// Per hook slot: packets handed over, and those the peer refused.
	std::atomic<uint64_t> hook_delivered[NSLOTS] = {}, hook_refused[NSLOTS] = {};
	refusal_watch watch[NSLOTS];
	int64_t next_watch_ns = 0;
	int64_t frame_time_ns = 0;       // the capture's stamp of the frame in hand
	decltype(mbuf::m_pkthdr.rcv_flow) frame_flow = {};   // and its IPv4 flow
	// Per hook slot: the frames of the block in hand not yet sent, as a
	// chain for chain_hook, sent when it is full and at the block's end.
	struct mbuf *chain[NSLOTS] = {};
	struct mbuf **chain_end[NSLOTS] = {};
	hook_p chain_hook[NSLOTS] = {};
	int chained[NSLOTS] = {};
};

// Frames handed to a hook's peer at once, as one chain.
constexpr int CHAIN_FRAMES = 32;

struct iface_priv {
	node_p node = nullptr;
	char ifname[IFNAME_SIZE] = {};
	int ifindex = 0;
	int arphrd = -1;
	uint32_t nthreads = 1;
	std::atomic<hook_p> slots[NSLOTS] = {};
	// run_lock guards the threads, their sockets and the kernel's counts:
	// the node's methods and sources_stop (on ngd's main thread) meet here.
	std::mutex run_lock;
	std::vector<std::unique_ptr<capture_thread>> threads;
	bool started = false;  // a hook asked for capture
	bool gone = false;     // ... but the interface is gone; it waits for it
	bool wanted = false;  // a hook came while capture was held
	// The second of the last console line on a hook that refuses all.
	std::atomic<int64_t> last_warned[NSLOTS] = {};
	// The kernel's socket statistics reset when read; their sums live here.
	uint64_t kernel_packets = 0, kernel_drops = 0, kernel_freeze = 0;
	// While capture is held: the monotonic time the hold ends (0: none).
	// Threads wait on hold_cv before a block, the frames left in the ring.
	std::atomic<int64_t> hold_until_ns{0};
	std::mutex hold_lock;
	std::condition_variable hold_cv;
};

int default_threads = 1;

// Live nodes, so that sources_stop can end their threads before shutdown;
// after it no capture starts. live_lock also guards each node's ifname and
// ifindex against the link watcher (the node's methods write them under
// it, and read them freely).
std::mutex live_lock;
std::set<iface_priv *> live;
std::atomic<bool> sources_closed{false};
// While set, new hooks do not start capture (until the start-up settings
// are in place); source_iface_release starts it.
std::atomic<bool> capture_held{false};

int slot_of(const char *name)
{
	for (int i = 0; i < NSLOTS; i++)
		if (strcmp(name, hook_names[i]) == 0)
			return i;
	return -1;
}

// Sends the frames waiting for the hook in `slot`, and counts.
void flush(capture_thread *t, int slot)
{
	const int n = t->chained[slot];
	if (n == 0)
		return;
	int refused = 0;
	int error = kern::send_chain(t->chain_hook[slot], t->chain[slot], &refused);
	source_count(t->delivered, static_cast<uint64_t>(n));
	source_count(t->hook_delivered[slot], static_cast<uint64_t>(n));
	if (refused != 0) {
		source_count(t->refused, static_cast<uint64_t>(refused));
		source_count(t->hook_refused[slot], static_cast<uint64_t>(refused));
		t->watch[slot].last_error = error;
	}
	t->chain[slot] = nullptr;
	t->chained[slot] = 0;
}

// Sends the packet (if there is one) on the hook in `slot`, with the
// frames before it, and counts.
inline void send(capture_thread *t, int slot, hook_p hook, struct mbuf *m)
{
	if (m == nullptr) {
		source_count(t->nomem, 1);
		return;
	}
	// Owners are those of the sockets at the time the frame was captured.
	m->m_pkthdr.rcv_tstmp = t->frame_time_ns;
	m->m_pkthdr.rcv_flow = t->frame_flow;
	if (t->chained[slot] != 0 && t->chain_hook[slot] != hook)
		flush(t, slot);
	if (t->chained[slot] == 0) {
		t->chain[slot] = m;
		t->chain_hook[slot] = hook;
	} else {
		*t->chain_end[slot] = m;
	}
	t->chain_end[slot] = &m->m_nextpkt;
	if (++t->chained[slot] == CHAIN_FRAMES)
		flush(t, slot);
}

// Hands one copy of the bytes to the hook in `slot`, if one is connected.
inline void deliver(capture_thread *t, int slot, const uint8_t *data, size_t len)
{
	hook_p hook = t->priv->slots[slot].load(std::memory_order_acquire);
	if (hook != nullptr)
		send(t, slot, hook, source_packet(data, len));
}

// The frame with its VLAN tag put back after the two addresses, as it
// crossed the link; nullptr when memory is short.
struct mbuf *tagged_packet(const capture_frame *f)
{
	constexpr size_t ADDRS = 12, TAG = 4;
	if (f->caplen < ADDRS)
		return source_packet(f->mac, f->caplen);
	size_t len = f->caplen + TAG;
	struct mbuf *m = kern::m_gethdr(static_cast<int>(len));
	if (m == nullptr)
		return nullptr;
	auto *d = reinterpret_cast<uint8_t *>(m->m_data);
	memcpy(d, f->mac, ADDRS);
	d[ADDRS] = static_cast<uint8_t>(f->vlan_tpid >> 8);
	d[ADDRS + 1] = static_cast<uint8_t>(f->vlan_tpid);
	d[ADDRS + 2] = static_cast<uint8_t>(f->vlan_tci >> 8);
	d[ADDRS + 3] = static_cast<uint8_t>(f->vlan_tci);
	memcpy(d + ADDRS + TAG, f->mac + ADDRS, f->caplen - ADDRS);
	m->m_len = m->m_pkthdr.len = static_cast<int>(len);
	return m;
}

// The frame's IPv4 TCP or UDP addresses and ports, for the owner lookups
// (a later fragment has none).
decltype(mbuf::m_pkthdr.rcv_flow) capture_flow(const capture_frame *f)
{
	decltype(mbuf::m_pkthdr.rcv_flow) fl = {};
	const uint8_t *ip = f->net;
	if (!f->ipv4 || ip == nullptr || f->netlen < 20 || (ip[0] >> 4) != 4)
		return fl;
	const uint32_t hlen = (ip[0] & 15u) * 4;
	const uint8_t proto = ip[9];
	if (hlen < 20 || (proto != 6 && proto != 17) || (((ip[6] << 8) | ip[7]) & 0x1fff) != 0 ||
	    f->netlen < hlen + 4)
		return fl;
	memcpy(&fl.src, ip + 12, 4);
	memcpy(&fl.dst, ip + 16, 4);
	memcpy(&fl.sport, ip + hlen, 2);
	memcpy(&fl.dport, ip + hlen + 2, 2);
	fl.proto = proto;
	return fl;
}

void on_frame(void *arg, capture_frame *f)
{
	auto *t = static_cast<capture_thread *>(arg);
	if (t->skip_block)
		return;
	t->frame_time_ns = f->time_ns;
	t->frame_flow = capture_flow(f);
	source_count(t->frames[f->dir], 1);
	source_count(t->bytes[f->dir], f->caplen);
	if (f->caplen < f->len)
		source_count(t->truncated, 1);
	int base = f->dir * 3;
	if (f->vlan) {
		// A tagged frame is no plain IPv4 frame: only the Ethernet hooks
		// get it, tag and all (its VLAN interface's node has the rest).
		hook_p hook = t->priv->slots[base + FRAMING_ETHER].load(std::memory_order_acquire);
		if (hook != nullptr && t->link_ether)
			send(t, base + FRAMING_ETHER, hook, tagged_packet(f));
		return;
	}
	if (t->link_ether)
		deliver(t, base + FRAMING_ETHER, f->mac, f->caplen);
	if (f->net == nullptr)
		return;
	if (f->ipv6) {
		deliver(t, SLOT_IP6 + f->dir, f->net, f->netlen);
		return;
	}
	if (!f->ipv4)
		return;
	deliver(t, base + FRAMING_IP, f->net, f->netlen);
	if (t->priv->slots[base + FRAMING_GIF].load(std::memory_order_relaxed) != nullptr) {
		// The byte before the IP header lies in the ring, ours until the
		// block goes back: lend it the address family.
		uint8_t saved = f->net[-1];
		f->net[-1] = AF_INET_BYTE;
		deliver(t, base + FRAMING_GIF, f->net - 1, f->netlen + 1);
		f->net[-1] = saved;
	}
}

// Waits, before a block, while capture is held. in_block is set before the
// hold is read and the holder sets the hold before it reads in_block, so
// that no block begins unseen once the holder has looked.
void hold_point(capture_thread *t)
{
	iface_priv *priv = t->priv;
	for (;;) {
		t->in_block.store(true);
		int64_t until = priv->hold_until_ns.load();
		t->skip_block = until != 0 && t->stop.load();
		if (until == 0 || t->stop.load())
			return;
		if (source_clock_ns() >= until) {
			// The holder never released it (it died, say): capture goes on.
			if (priv->hold_until_ns.compare_exchange_strong(until, 0))
				kern::printf("iface %s: capture hold ran out; capturing again\n", priv->ifname);
			return;
		}
		t->in_block.store(false);
		std::unique_lock<std::mutex> g(priv->hold_lock);
		priv->hold_cv.wait_for(g, std::chrono::milliseconds(20));
	}
}

// A block of frames is one data section: the hooks read from the slots
// stay valid until its end.
void on_begin(void *arg)
{
	hold_point(static_cast<capture_thread *>(arg));
	kern::data_begin();
}

void on_end(void *arg)
{
	// A hook whose peer refuses everything is told on the console; the
	// clock is read once a block, the hooks looked at four times a second.
	auto *t = static_cast<capture_thread *>(arg);
	// Every frame of the block reaches its hook before the block ends.
	for (int i = 0; i < NSLOTS; i++)
		flush(t, i);
	int64_t now = source_clock_ns();
	if (now >= t->next_watch_ns) {
		t->next_watch_ns = now + 250000000;
		char label[80];
		label[0] = '\0';
		for (int i = 0; i < NSLOTS; i++) {
			hook_p hook = t->priv->slots[i].load(std::memory_order_acquire);
			if (hook == nullptr)
				continue;
			if (label[0] == '\0')
				snprintf(label, sizeof(label), "iface %s", t->priv->ifname);
			source_watch_refusals(&t->watch[i], now,
			    t->hook_delivered[i].load(std::memory_order_relaxed),
			    t->hook_refused[i].load(std::memory_order_relaxed), &t->priv->last_warned[i],
			    label, hook, slot_dlt[i]);
		}
	}
	kern::data_end();
	t->in_block.store(false);
}

void capture_main(capture_thread *t)
{
	kern::thread_attach_reserved();
	// "cap:IFNAME" in top -H and in /proc, so that operators (and the
	// benchmark) see what each capture thread costs.
	char name[16];
	snprintf(name, sizeof(name), "cap:%.11s", t->priv->ifname);
	pthread_setname_np(pthread_self(), name);
	capture_sink sink = {t, on_begin, on_frame, on_end};
	capture_loop(t->sock, &t->stop, &sink);
	t->running.store(false);
}

// Tells the capture threads to end after the block in hand. Called with
// run_lock held.
void capture_signal(iface_priv *priv)
{
	for (auto &t : priv->threads) {
		t->stop.store(true);
		if (t->sock != nullptr)
			capture_wake(t->sock);
	}
	std::lock_guard<std::mutex> g(priv->hold_lock);
	priv->hold_cv.notify_all();
}

// Holds capture for `ms` and waits (2 s at most) until no thread is in a
// block: every frame read before has reached its hook. A hold that lasts
// longer already stays, and the answer is EALREADY, so that the one who
// took it is the one who releases it; one that ends sooner (its holder
// may have died) is taken over. Called with run_lock held.
// 0, EALREADY or ETIMEDOUT.
int capture_hold(iface_priv *priv, uint32_t ms)
{
	int64_t now = source_clock_ns(), until = now + int64_t{ms} * 1000000;
	int64_t held = priv->hold_until_ns.load();
	bool already = held != 0 && held > until;
	if (!already)
		priv->hold_until_ns.store(until);
	for (int i = 0; i < 2000; i++) {
		bool busy = false;
		for (auto &t : priv->threads)
			busy = busy || (t->running.load() && t->in_block.load());
		if (!busy)
			return already ? EALREADY : 0;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return ETIMEDOUT;
}

void capture_release(iface_priv *priv)
{
	priv->hold_until_ns.store(0);
	std::lock_guard<std::mutex> g(priv->hold_lock);
	priv->hold_cv.notify_all();
}

// Joins a thread and closes its socket, folding in the kernel's counts.
// Called with run_lock held.
void capture_join(iface_priv *priv, capture_thread *t)
{
	if (t->thread.joinable())
		t->thread.join();
	if (t->sock != nullptr) {
		capture_kernel_stats(t->sock, &priv->kernel_packets, &priv->kernel_drops,
		    &priv->kernel_freeze);
		capture_close(t->sock);
		t->sock = nullptr;
	}
}

// Stops and joins every capture thread and closes its socket. Called with
// run_lock held, once the node's hooks are gone (a thread may be waiting
// to deliver to a peer whose control work waits for this node).
void capture_stop(iface_priv *priv)
{
	capture_signal(priv);
	for (auto &t : priv->threads)
		capture_join(priv, t.get());
}

// Joins the threads that were told to stop and have ended, never waiting
// for one that has not. Called with run_lock held.
void capture_reap(iface_priv *priv)
{
	for (auto &t : priv->threads)
		if (t->stop.load() && !t->running.load())
			capture_join(priv, t.get());
}

// Called with run_lock held.
int capture_start(iface_priv *priv)
{
	if (sources_closed.load())
		return ESHUTDOWN;
	char label[64];
	source_node_label(priv->node, label, sizeof(label));
	capture_reap(priv);
	int fanout_id = priv->nthreads > 1 ? -2 : -1;
	int error = 0;
	// Records whose threads have ended count on; new ones beyond them.
	std::vector<capture_thread *> run;
	try {
		run.reserve(priv->nthreads);
		for (auto &t : priv->threads)
			if (run.size() < priv->nthreads && !t->thread.joinable() && t->sock == nullptr)
				run.push_back(t.get());
		while (run.size() < priv->nthreads) {
			std::unique_ptr<capture_thread> t(new capture_thread);
			t->priv = priv;
			run.push_back(t.get());
			priv->threads.push_back(std::move(t));
		}
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	for (size_t i = 0; i < run.size() && error == 0; i++)
		error = capture_open(priv->ifindex, &fanout_id, &run[i]->sock);
	if (error != 0) {
		kern::printf("iface %s: cannot capture on %s: %s\n", label, priv->ifname,
		    strerror(error));
		for (capture_thread *t : run) {
			capture_close(t->sock);
			t->sock = nullptr;
		}
		return error;
	}
	// A thread slot for each thread first, so that none starts when not all
	// can.
	size_t reserved = 0;
	int slot_error = 0;
	while (reserved < run.size() && (slot_error = kern::thread_reserve()) == 0)
		reserved++;
	if (reserved < run.size()) {
		while (reserved-- > 0)
			kern::thread_unreserve();
		kern::printf("iface %s: cannot capture on %s: %s\n", label, priv->ifname,
		    slot_error == ENOMEM ? "no memory for a thread" : "every thread slot is taken");
		for (capture_thread *t : run) {
			capture_close(t->sock);
			t->sock = nullptr;
		}
		return slot_error;
	}
	for (capture_thread *t : run) {
		t->stop.store(false);
		t->link_ether = capture_link_is_ether(priv->arphrd);
		t->running.store(true);
		try {
			t->thread = std::thread(capture_main, t);
			reserved--;
		} catch (...) {
			t->running.store(false);
			error = EAGAIN;
			break;
		}
	}
	while (reserved-- > 0)   // slots of threads that did not start
		kern::thread_unreserve();
	if (error != 0) {
		kern::printf("iface %s: cannot capture on %s: no thread\n", label, priv->ifname);
		for (capture_thread *t : run) {
			t->stop.store(true);
			if (t->sock != nullptr)
				capture_wake(t->sock);
		}
		for (capture_thread *t : run)
			capture_join(priv, t);
		return error;
	}
	priv->started = true;
	kern::printf("iface %s: capturing on %s with %u thread%s\n", label, priv->ifname,
	    priv->nthreads, priv->nthreads == 1 ? "" : "s");
	return 0;
}

// The interface a node name stands for: the interface of that name, else,
// since node names cannot hold dots, the one with each '_' read as '.'
// ("eth0_100" for the VLAN interface "eth0.100"). 0 or ENXIO.
int interface_of(const char *node_name, char *ifname)
{
	int ifindex, arphrd;
	if (node_name == nullptr || node_name[0] == '\0' || strlen(node_name) >= IFNAME_SIZE)
		return ENXIO;
	snprintf(ifname, IFNAME_SIZE, "%s", node_name);
	if (capture_iface_info(ifname, &ifindex, &arphrd) == 0)
		return 0;
	if (strchr(ifname, '_') == nullptr)
		return ENXIO;
	for (char *c = ifname; *c; c++)
		if (*c == '_')
			*c = '.';
	return capture_iface_info(ifname, &ifindex, &arphrd) == 0 ? 0 : ENXIO;
}

// Sets the interface the node follows, as the link watcher sees it.
void set_binding(iface_priv *priv, const char *ifname, int ifindex)
{
	std::lock_guard<std::mutex> g(live_lock);
	if (ifname != priv->ifname)
		snprintf(priv->ifname, sizeof(priv->ifname), "%s", ifname);
	priv->ifindex = ifindex;
}

// Binds the node to its interface: the one the resolver found, else the
// one its name stands for.
int bind_interface(iface_priv *priv)
{
	char ifname[IFNAME_SIZE];
	memcpy(ifname, priv->ifname, sizeof(ifname));
	if (ifname[0] == '\0') {
		int error = interface_of(ng_node_name(priv->node), ifname);
		if (error != 0)
			return error;
	}
	int ifindex, arphrd;
	int error = capture_iface_info(ifname, &ifindex, &arphrd);
	if (error != 0)
		return error;
	priv->arphrd = arphrd;
	set_binding(priv, ifname, ifindex);
	return 0;
}

int ng_iface_constructor(node_p node)
{
	auto *priv = new (std::nothrow) iface_priv;
	if (priv == nullptr)
		return ENOMEM;
	priv->node = node;
	priv->nthreads = static_cast<uint32_t>(default_threads);
	ng_node_set_private(node, priv);
	std::lock_guard<std::mutex> g(live_lock);
	live.insert(priv);
	return 0;
}

int ng_iface_newhook(node_p node, hook_p, const char *name)
{
	auto *priv = static_cast<iface_priv *>(ng_node_private(node));
	int slot = slot_of(name);
	if (slot < 0) {
		kern::printf("iface %s: no hook \"%s\"; the hooks are in_ether, in_ip, in_gif, in_ip6, "
		    "out_ether, out_ip, out_gif and out_ip6\n", priv->ifname, name);
		return EINVAL;
	}
	// While its interface is gone the node keeps its graph: a new hook
	// waits for the interface with the others.
	if (priv->ifindex == 0 && !priv->gone) {
		int error = bind_interface(priv);
		if (error != 0)
			return error;
	}
	// A link-layer frame is an Ethernet frame only on Ethernet-like links.
	if (slot < SLOT_IP6 && slot % 3 == FRAMING_ETHER && !capture_link_is_ether(priv->arphrd))
		return EPROTONOSUPPORT;
	std::lock_guard<std::mutex> g(priv->run_lock);
	if (capture_held.load()) {
		priv->wanted = true;
		return 0;
	}
	if (!priv->started)
		return capture_start(priv);
	return 0;
}

int ng_iface_connect(hook_p hook)
{
	auto *priv = static_cast<iface_priv *>(ng_node_private(ng_hook_node(hook)));
	int slot = slot_of(ng_hook_name(hook));
	if (slot >= 0)
		priv->slots[slot].store(hook, std::memory_order_release);
	return 0;
}

int ng_iface_disconnect(hook_p hook)
{
	auto *priv = static_cast<iface_priv *>(ng_node_private(ng_hook_node(hook)));
	int slot = slot_of(ng_hook_name(hook));
	// Threads that still hold the hook are inside a data section, where
	// its memory lasts; sending on it now gives ENOTCONN.
	if (slot >= 0 && priv->slots[slot].load() == hook)
		priv->slots[slot].store(nullptr, std::memory_order_release);
	return 0;
}

int ng_iface_shutdown(node_p node)
{
	auto *priv = static_cast<iface_priv *>(ng_node_private(node));
	{
		std::lock_guard<std::mutex> g(live_lock);
		live.erase(priv);
	}
	{
		std::lock_guard<std::mutex> g(priv->run_lock);
		capture_stop(priv);
	}
	ng_node_set_private(node, nullptr);
	delete priv;
	ng_unref_node(node);
	return 0;
}

void fill_stats(iface_priv *priv, ng_iface_stats *st)
{
	*st = {};
	std::lock_guard<std::mutex> g(priv->run_lock);
	capture_reap(priv);
	for (auto &t : priv->threads) {
		st->frames_in += t->frames[CAPTURE_IN].load(std::memory_order_relaxed);
		st->frames_out += t->frames[CAPTURE_OUT].load(std::memory_order_relaxed);
		st->bytes_in += t->bytes[CAPTURE_IN].load(std::memory_order_relaxed);
		st->bytes_out += t->bytes[CAPTURE_OUT].load(std::memory_order_relaxed);
		st->delivered += t->delivered.load(std::memory_order_relaxed);
		st->refused += t->refused.load(std::memory_order_relaxed);
		st->nomem += t->nomem.load(std::memory_order_relaxed);
		st->truncated += t->truncated.load(std::memory_order_relaxed);
		if (t->running.load() && !t->stop.load())
			st->running++;
		for (int i = 0; i < NSLOTS; i++) {
			st->hook_delivered[i] += t->hook_delivered[i].load(std::memory_order_relaxed);
			st->hook_refused[i] += t->hook_refused[i].load(std::memory_order_relaxed);
		}
	}
	for (int i = 0; i < NSLOTS; i++)
		if (priv->slots[i].load() != nullptr)
			st->hooks |= 1u << i;
	for (auto &t : priv->threads)
		capture_kernel_stats(t->sock, &priv->kernel_packets, &priv->kernel_drops,
		    &priv->kernel_freeze);
	st->kernel_packets = priv->kernel_packets;
	st->kernel_drops = priv->kernel_drops;
	st->kernel_freeze = priv->kernel_freeze;
	st->threads = priv->nthreads;
	st->ifindex = static_cast<uint32_t>(priv->ifindex);
	if (priv->gone)
		st->flags |= NG_IFACE_GONE;
	int64_t until = priv->hold_until_ns.load();
	if (until != 0 && source_clock_ns() < until)
		st->flags |= NG_IFACE_HELD;
}

// A link changed: whatever it was, look the node's interface up by name.
// One that is gone ends the capture threads (without waiting for them: one
// may be waiting to deliver to a peer whose control work waits for this
// node); one that has come back, by a new index, gets capture anew, with
// the same hooks. Runs alone on the node.
void follow_interface(iface_priv *priv, const link_change &ch)
{
	char label[64];
	source_node_label(priv->node, label, sizeof(label));
	int ifindex = 0, arphrd = -1;
	bool present = capture_iface_info(priv->ifname, &ifindex, &arphrd) == 0;
	bool ours_left = ch.deleted && ch.ifindex == priv->ifindex;
	std::lock_guard<std::mutex> g(priv->run_lock);
	capture_reap(priv);
	if (!priv->started) {
		// Not capturing: the first hook binds afresh.
		if (priv->ifindex != 0 && (ours_left || !present || ifindex != priv->ifindex))
			set_binding(priv, priv->ifname, 0);
		return;
	}
	if (!priv->gone && (ours_left || !present || ifindex != priv->ifindex)) {
		capture_signal(priv);
		kern::printf("iface %s: %s (index %d) is gone; its hooks wait for it to return\n", label,
		    priv->ifname, priv->ifindex);
		priv->gone = true;
		set_binding(priv, priv->ifname, 0);
	}
	// An event of the link that left, read while a new one of the name
	// is still being made, is not its return: that one's own event is.
	if (!priv->gone || !present || (ch.deleted && ch.ifindex == ifindex))
		return;
	if (!capture_link_is_ether(arphrd) && capture_link_is_ether(priv->arphrd) &&
	    (priv->slots[FRAMING_ETHER].load() != nullptr ||
	        priv->slots[3 + FRAMING_ETHER].load() != nullptr))
		kern::printf("iface %s: %s came back without Ethernet frames: in_ether and out_ether "
		    "get nothing\n", label, priv->ifname);
	priv->arphrd = arphrd;
	set_binding(priv, priv->ifname, ifindex);
	kern::printf("iface %s: %s is back (index %d)\n", label, priv->ifname, ifindex);
	if (capture_start(priv) == 0) {
		priv->gone = false;
	} else {
		// The next event of the link tries again.
		set_binding(priv, priv->ifname, 0);
	}
}

int ng_iface_rcvmsg(node_p node, item_p item, hook_p)
{
	auto *priv = static_cast<iface_priv *>(ng_node_private(node));
	ng_mesg *msg = ngi_msg(item);
	if (msg->header.typecookie != NGM_IFACE_COOKIE)
		return source_done(item, EINVAL);
	switch (msg->header.cmd) {
	case NGM_IFACE_GET_STATS: {
		ng_iface_stats st;
		fill_stats(priv, &st);
		return source_reply(node, item, &st, sizeof(st));
	}
	case NGM_IFACE_LINK_CHANGED: {
		link_change ch;
		if (kern::ngi_source(item) != 0)
			return source_done(item, EPERM);
		if (msg->header.arglen != sizeof(ch))
			return source_done(item, EINVAL);
		memcpy(&ch, msg->data, sizeof(ch));
		follow_interface(priv, ch);
		return source_done(item, 0);
	}
	case NGM_IFACE_SET_THREADS: {
		uint32_t n;
		if (!source_arg_u32(msg, &n))
			return source_done(item, EINVAL);
		if (n < 1 || n > NG_IFACE_MAX_THREADS)
			return source_done(item, EINVAL);
		std::lock_guard<std::mutex> g(priv->run_lock);
		if (priv->started)
			return source_done(item, EBUSY);
		priv->nthreads = n;
		return source_done(item, 0);
	}
	case NGM_IFACE_HOLD: {
		uint32_t ms;
		if (!source_arg_u32(msg, &ms) || ms < 1 || ms > NG_IFACE_HOLD_MAX_MS)
			return source_done(item, EINVAL);
		std::lock_guard<std::mutex> g(priv->run_lock);
		return source_done(item, capture_hold(priv, ms));
	}
	case NGM_IFACE_RELEASE:
		capture_release(priv);
		return source_done(item, 0);
	default:
		return source_done(item, EINVAL);
	}
}

// Makes the node "name" when there is an interface it stands for.
int resolve_interface(const char *name)
{
	char ifname[IFNAME_SIZE];
	if (interface_of(name, ifname) != 0)
		return ENOENT;
	node_p node;
	int error = kern::node_make(NGM_IFACE_TYPE_NAME, &node);
	if (error != 0)
		return error;
	auto *priv = static_cast<iface_priv *>(ng_node_private(node));
	set_binding(priv, ifname, 0);
	error = kern::node_name(node, name);
	if (error != 0) {
		kern::node_shutdown(node);
		ng_unref_node(node);
		// Another client made it first: the name resolves now.
		return error == EEXIST ? 0 : ENOENT;
	}
	ng_unref_node(node);
	return 0;
}

// The link watcher's thread: tells each node that follows the link (by
// its name or its index) to look again; every node when events were lost.
void on_link_event(const link_event &ev)
{
	std::vector<ng_ID_t> ids;
	try {
		std::lock_guard<std::mutex> g(live_lock);
		for (iface_priv *priv : live)
			if (ev.lost || (priv->ifindex != 0 && priv->ifindex == ev.ifindex) ||
			    (priv->ifname[0] != '\0' && strcmp(priv->ifname, ev.ifname) == 0))
				ids.push_back(ng_node_id(priv->node));
	} catch (const std::bad_alloc &) {
		kern::printf("ngd: link event of %s lost: no memory\n", ev.ifname);
		return;
	}
	link_change ch = {ev.lost ? 0 : ev.ifindex, ev.deleted ? 1u : 0u};
	for (ng_ID_t id : ids) {
		auto *msg = static_cast<ng_mesg *>(
		    malloc(sizeof(ng_mesg) + sizeof(ch), M_NETGRAPH_MSG, M_NOWAIT | M_ZERO));
		if (msg == nullptr) {
			kern::printf("ngd: link event of %s lost: no memory\n", ev.ifname);
			continue;
		}
		msg->header.version = NG_VERSION;
		msg->header.arglen = sizeof(ch);
		msg->header.cmd = NGM_IFACE_LINK_CHANGED;
		msg->header.flags = NGF_ORIG;
		msg->header.typecookie = NGM_IFACE_COOKIE;
		memcpy(msg->data, &ch, sizeof(ch));
		char path[32];
		snprintf(path, sizeof(path), "[%x]:", id);
		// A node that shut down in between is no longer there: ENOENT.
		kern::send_msg(nullptr, path, msg);
	}
}

}  // namespace

int source_iface_start(int threads)
{
	if (threads < 1 || threads > NG_IFACE_MAX_THREADS)
		return EINVAL;
	default_threads = threads;
	int error = kern::type_register(&ng_iface_typestruct);
	if (error != 0)
		return error;
	kern::set_name_resolver(resolve_interface);
	if (int e = link_watch_start(on_link_event); e != 0)
		kern::printf("ngd: interfaces that go away and come back are not followed: %s\n",
		    strerror(e));
	return 0;
}

void source_iface_stop()
{
	link_watch_stop();
	sources_closed.store(true);
	// Signals every node's threads and waits (10 s at most) for them to
	// end, never blocking while holding the registry: a thread may be
	// waiting for a node shutdown that needs it. The nodes' shutdown
	// joins them.
	for (int i = 0; i < 10000; i++) {
		bool running = false;
		{
			std::lock_guard<std::mutex> g(live_lock);
			for (iface_priv *priv : live) {
				std::unique_lock<std::mutex> r(priv->run_lock, std::try_to_lock);
				if (!r.owns_lock()) {
					running = true;
					continue;
				}
				capture_signal(priv);
				for (auto &t : priv->threads)
					running = running || t->running.load();
			}
		}
		if (!running)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

void source_iface_hold()
{
	capture_held.store(true);
}

void source_iface_release()
{
	capture_held.store(false);
	std::lock_guard<std::mutex> g(live_lock);
	for (iface_priv *priv : live) {
		std::lock_guard<std::mutex> r(priv->run_lock);
		if (priv->wanted && !priv->started)
			capture_start(priv);
		priv->wanted = false;
	}
}
