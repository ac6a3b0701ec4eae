// source_pcap.cc -- node type "pcap": a capture file replayed into the
// graph by one thread, frame by frame, in file order.
#include "source_pcap.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../libnetgraph/ng_sources.h"
#include "access.h"
#include "socket_node.h"
#include "source_common.h"
#include "source_pcapfile.h"

namespace {

ng_constructor_t ng_pcap_constructor;
ng_rcvmsg_t ng_pcap_rcvmsg;
ng_shutdown_t ng_pcap_shutdown;
ng_newhook_t ng_pcap_newhook;
ng_connect_t ng_pcap_connect;
ng_disconnect_t ng_pcap_disconnect;

ng_type ng_pcap_typestruct = {
	.version = NG_ABI_VERSION,
	.name = NGM_PCAP_TYPE_NAME,
	.mod_event = nullptr,
	.constructor = ng_pcap_constructor,
	.rcvmsg = ng_pcap_rcvmsg,
	.close = nullptr,
	.shutdown = ng_pcap_shutdown,
	.newhook = ng_pcap_newhook,
	.findhook = nullptr,
	.connect = ng_pcap_connect,
	.rcvdata = nullptr,
	.disconnect = ng_pcap_disconnect,
	.cmdlist = nullptr,
};

using steady = std::chrono::steady_clock;

constexpr int DATA_SECTION_FRAMES = 256;

struct pcap_priv {
	node_p node = nullptr;
	std::atomic<hook_p> hook{nullptr};

	// Settings and outcome; the replay thread writes the outcome under
	// the lock, the counters without it (it is their only writer).
	std::mutex lock;
	std::condition_variable wakeup;  // a paced wait ends early on stop
	char file[NG_PCAP_PATHSIZ] = {};
	uint32_t pace = NG_PCAP_PACE_FAST;
	uint32_t linktype = 0;
	uint32_t state = NG_PCAP_IDLE;
	int error = 0;
	char message[NG_PCAP_MSGSIZ] = {};
	steady::time_point started, finished;

	std::atomic<uint64_t> sent{0}, refused{0}, bytes{0}, skipped{0};
	std::atomic<bool> stop{false};
	std::atomic<int64_t> last_warned{0};  // console line on a refusing peer
	// Starting and joining the thread: the node's methods and
	// sources_stop (on ngd's main thread) meet here.
	std::mutex thread_lock;
	std::thread thread;
	pcapfile *pcap = nullptr;  // the replay's file, owned by its thread
	ng_ID_t starter = 0;       // the connection that started it (0: the host)

	// The set file, opened once when it was named, with the rights of the
	// client that named it: every replay reads this one file, whatever
	// its path names later. Changed only by the node's message handler.
	int fd = -1;
	bool opener_is_host = false;  // opened with the host's own rights
	peer_cred opener;             // else whose rights opened it

	// Who connected the hook (under lock): a replay goes only to a hook
	// that the host's own rights or its starter connected. Every connect
	// counts in hook_gen, so that a replay never follows a hook that was
	// connected again while it ran.
	bool connector_is_host = true;
	peer_cred connector;
	std::atomic<uint64_t> hook_gen{0};
	// Whose request the status message answers (under lock): only that
	// client, and the host's own rights, read it.
	bool message_by_host = true;
	peer_cred message_by;
};

std::mutex live_lock;
std::set<pcap_priv *> live;

// Replays running per client connection that started them: a client that
// starts replays on node after node gets a refusal (EAGAIN) at this many,
// long before the host runs out of threads.
constexpr int REPLAYS_PER_CLIENT = 32;
std::mutex starters_lock;
std::map<ng_ID_t, int> replays_by_starter;
std::atomic<bool> sources_closed{false};  // after sources_stop: no replay starts

void add(std::atomic<uint64_t> &c, uint64_t v)
{
	c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

void starter_done(ng_ID_t starter)
{
	if (starter == 0)
		return;
	std::lock_guard<std::mutex> g(starters_lock);
	if (--replays_by_starter[starter] <= 0)
		replays_by_starter.erase(starter);
}

void finish(pcap_priv *priv, uint32_t state, int error, const char *message)
{
	std::lock_guard<std::mutex> g(priv->lock);
	priv->state = state;
	priv->error = error;
	snprintf(priv->message, sizeof(priv->message), "%s", message);
	priv->finished = steady::now();
}

void replay_loop(pcap_priv *priv, uint64_t gen)
{
	char label[64], file[NG_PCAP_PATHSIZ];
	source_node_label(priv->node, label, sizeof(label));
	{
		std::lock_guard<std::mutex> g(priv->lock);
		memcpy(file, priv->file, sizeof(file));
	}
	kern::thread_attach_reserved();
	char tname[16];
	snprintf(tname, sizeof(tname), "pcap:%.10s", label);
	pthread_setname_np(pthread_self(), tname);
	pcapfile *p = priv->pcap;
	bool paced = priv->pace == NG_PCAP_PACE_RECORDED;
	steady::time_point start = steady::now(), next_report = start + std::chrono::seconds(1);
	int64_t first_ns = -1;
	uint64_t reported = 0;
	uint32_t state = NG_PCAP_DONE;
	int error = 0;
	char message[NG_PCAP_MSGSIZ] = "";
	refusal_watch watch;
	char watch_label[80];
	snprintf(watch_label, sizeof(watch_label), "pcap %s", label);
	const char *dlt = pcapfile_linktype(p) == 12 ? "data-link type 12, raw IPv4" : "data-link type 1, Ethernet";

	int64_t ns;
	const uint8_t *data;
	uint32_t caplen;
	int r;
	// Frames go out in data sections of up to DATA_SECTION_FRAMES each,
	// left before every paced wait.
	int in_section = 0;
	while ((r = pcapfile_next(p, &ns, &data, &caplen)) == 1) {
		if (paced) {
			if (in_section > 0) {
				kern::data_end();
				in_section = 0;
			}
			if (first_ns < 0)
				first_ns = ns;
			auto due = start + std::chrono::nanoseconds(ns > first_ns ? ns - first_ns : 0);
			std::unique_lock<std::mutex> g(priv->lock);
			priv->wakeup.wait_until(g, due,
			    [&] { return priv->stop.load() || priv->hook.load() == nullptr; });
		}
		if (priv->stop.load(std::memory_order_relaxed)) {
			state = NG_PCAP_STOPPED;
			error = EINTR;
			snprintf(message, sizeof(message), "asked to stop");
			break;
		}
		if (in_section == 0)
			kern::data_begin();
		in_section++;
		hook_p hook = priv->hook.load(std::memory_order_acquire);
		if (hook == nullptr || priv->hook_gen.load(std::memory_order_relaxed) != gen) {
			state = NG_PCAP_STOPPED;
			error = ENOTCONN;
			snprintf(message, sizeof(message), "hook disconnected");
			break;
		}
		struct mbuf *m = source_packet(data, caplen);
		if (m == nullptr) {
			add(priv->skipped, 1);
		} else {
			int res = kern::send_data(hook, m);
			add(priv->sent, 1);
			add(priv->bytes, caplen);
			if (res != 0) {
				add(priv->refused, 1);
				watch.last_error = res;
			}
		}
		if (in_section == DATA_SECTION_FRAMES || paced) {
			source_watch_refusals(&watch, source_clock_ns(), priv->sent.load(std::memory_order_relaxed),
			    priv->refused.load(std::memory_order_relaxed), &priv->last_warned, watch_label, hook,
			    dlt);
			kern::data_end();
			in_section = 0;
			auto now = steady::now();
			if (now >= next_report) {
				uint64_t sent = priv->sent.load(std::memory_order_relaxed);
				kern::printf("pcap %s: %llu frames sent, %llu in the last second\n", label,
				    static_cast<unsigned long long>(sent),
				    static_cast<unsigned long long>(sent - reported));
				reported = sent;
				next_report = now + std::chrono::seconds(1);
			}
		}
	}
	if (in_section > 0)
		kern::data_end();
	if (r < 0) {
		state = NG_PCAP_STOPPED;
		error = EIO;
		snprintf(message, sizeof(message), "read error: %s", pcapfile_error(p));
	}
	pcapfile_close(p);
	priv->pcap = nullptr;
	starter_done(priv->starter);
	finish(priv, state, error, message);

	double secs = std::chrono::duration<double>(steady::now() - start).count();
	unsigned long long sent = priv->sent.load(), bytes = priv->bytes.load(),
			   refused = priv->refused.load(), skipped = priv->skipped.load();
	if (state == NG_PCAP_DONE)
		kern::printf("pcap %s: replay of %s done: %llu frames sent (%llu bytes), "
		    "%llu refused by the peer, %llu skipped, in %.3f s\n",
		    label, file, sent, bytes, refused, skipped, secs);
	else
		kern::printf("pcap %s: replay of %s stopped (%s): %llu frames sent (%llu bytes), "
		    "%llu refused by the peer, %llu skipped, in %.3f s\n",
		    label, file, message, sent, bytes, refused, skipped, secs);
}

// Ends a running replay and waits for its thread.
// Tells a running replay to end; it does within one frame. Never waits:
// the thread may itself be waiting to deliver to a node whose control
// operation waits for this one.
void replay_signal(pcap_priv *priv)
{
	{
		std::lock_guard<std::mutex> g(priv->lock);
		priv->stop.store(true);
	}
	priv->wakeup.notify_all();
}

// Ends the replay and waits for its thread (at shutdown, hooks gone).
void replay_stop(pcap_priv *priv)
{
	std::lock_guard<std::mutex> t(priv->thread_lock);
	replay_signal(priv);
	if (priv->thread.joinable())
		priv->thread.join();
}

// Whose rights a message's sender has for files: false for the host's
// own (its start-up commands, root, and ngd's own user), true and the
// client's credentials otherwise.
bool sender_cred(item_p item, peer_cred *out)
{
	if (socket_node_client_cred(ngi_retaddr(item), out) != 0)
		return false;
	return out->uid != 0 && out->uid != geteuid();
}

bool same_cred(const peer_cred &a, const peer_cred &b)
{
	return a.uid == b.uid && a.gid == b.gid && a.groups == b.groups;
}

// A replay started by another client than the one that set the file: it
// gets only a file it could open itself, the very one that was set.
int check_starter(pcap_priv *priv, item_p item, char *message, size_t msize)
{
	peer_cred starter;
	if (!sender_cred(item, &starter) ||
	    (!priv->opener_is_host && same_cred(starter, priv->opener)))
		return 0;
	int fd;
	int error = pcapfile_open_file(priv->file, &starter, &fd, message, msize);
	if (error != 0)
		return error;
	struct stat mine, set;
	bool same = fstat(fd, &mine) == 0 && fstat(priv->fd, &set) == 0 &&
	    mine.st_dev == set.st_dev && mine.st_ino == set.st_ino;
	close(fd);
	if (!same) {
		snprintf(message, msize, "the path no longer names the file that was set; set it again");
		return EACCES;
	}
	return 0;
}

// The client that connected the hook, unless it was the host's own
// rights or the starter itself, gets no replay: the frames are the file's,
// which the starter's rights opened.
int check_connector(pcap_priv *priv, item_p item, char *message, size_t msize)
{
	peer_cred starter;
	bool starter_is_client = sender_cred(item, &starter);
	if (priv->connector_is_host || (starter_is_client && same_cred(starter, priv->connector)))
		return 0;
	snprintf(message, msize,
	    "hook \"%s\" was connected by another client (uid %u); connect it again to replay",
	    NG_PCAP_HOOK_OUT, static_cast<unsigned>(priv->connector.uid));
	return EPERM;
}

int replay_start(pcap_priv *priv, item_p item, char *message, size_t msize)
{
	std::lock_guard<std::mutex> t(priv->thread_lock);
	if (sources_closed.load())
		return ESHUTDOWN;
	std::unique_lock<std::mutex> g(priv->lock);
	if (priv->state == NG_PCAP_RUNNING)
		return EBUSY;
	if (priv->file[0] == '\0') {
		snprintf(message, msize, "no file set");
		return EINVAL;
	}
	if (priv->hook.load() == nullptr) {
		snprintf(message, msize, "hook \"%s\" is not connected", NG_PCAP_HOOK_OUT);
		return ENOTCONN;
	}
	if (int e = check_connector(priv, item, message, msize); e != 0)
		return e;
	uint64_t gen = priv->hook_gen.load();
	g.unlock();
	int error = check_starter(priv, item, message, msize);
	if (error != 0)
		return error;
	if (priv->thread.joinable())  // the last replay, finished
		priv->thread.join();
	ng_ID_t starter_id = socket_node_client_cred(ngi_retaddr(item), nullptr) == 0 ? ngi_retaddr(item) : 0;
	if (starter_id != 0) {
		std::lock_guard<std::mutex> sg(starters_lock);
		if (replays_by_starter[starter_id] >= REPLAYS_PER_CLIENT) {
			snprintf(message, msize, "this client runs %d replays already", REPLAYS_PER_CLIENT);
			return EAGAIN;
		}
		replays_by_starter[starter_id]++;
	}
	char label[64];
	source_node_label(priv->node, label, sizeof(label));
	if (kern::thread_reserve() != 0) {
		starter_done(starter_id);
		snprintf(message, msize, "no thread slot is free");
		kern::printf("pcap %s: replay refused: every thread slot is taken\n", label);
		return EAGAIN;
	}
	pcapfile *p = nullptr;
	error = pcapfile_open(priv->fd, priv->file, &p, message, msize);
	if (error != 0) {
		kern::thread_unreserve();
		starter_done(starter_id);
		return error;
	}
	g.lock();
	priv->starter = starter_id;
	priv->pcap = p;
	priv->linktype = static_cast<uint32_t>(pcapfile_linktype(p));
	priv->state = NG_PCAP_RUNNING;
	priv->error = 0;
	priv->message[0] = '\0';
	priv->started = priv->finished = steady::now();
	priv->sent = priv->refused = priv->bytes = priv->skipped = 0;
	priv->stop.store(false);
	{
		peer_cred starter;
		priv->message_by_host = !sender_cred(item, &starter);
		priv->message_by = priv->message_by_host ? peer_cred{} : std::move(starter);
	}
	g.unlock();
	try {
		priv->thread = std::thread(replay_loop, priv, gen);
	} catch (const std::exception &e) {
		kern::thread_unreserve();
		pcapfile_close(p);
		priv->pcap = nullptr;
		starter_done(starter_id);
		snprintf(message, msize, "no thread for the replay: %s", e.what());
		kern::printf("pcap %s: replay refused: %s\n", label, message);
		finish(priv, NG_PCAP_STOPPED, EAGAIN, message);
		return EAGAIN;
	}
	return 0;
}

int ng_pcap_constructor(node_p node)
{
	auto *priv = new (std::nothrow) pcap_priv;
	if (priv == nullptr)
		return ENOMEM;
	priv->node = node;
	ng_node_set_private(node, priv);
	std::lock_guard<std::mutex> g(live_lock);
	live.insert(priv);
	return 0;
}

int ng_pcap_newhook(node_p, hook_p, const char *name)
{
	return strcmp(name, NG_PCAP_HOOK_OUT) == 0 ? 0 : EINVAL;
}

int ng_pcap_connect(hook_p hook)
{
	auto *priv = static_cast<pcap_priv *>(ng_node_private(ng_hook_node(hook)));
	const peer_cred *client = access_current_client();
	{
		std::lock_guard<std::mutex> g(priv->lock);
		priv->connector_is_host = client == nullptr;
		priv->connector = client != nullptr ? *client : peer_cred{};
	}
	priv->hook_gen.fetch_add(1);
	priv->hook.store(hook, std::memory_order_release);
	return 0;
}

int ng_pcap_disconnect(hook_p hook)
{
	auto *priv = static_cast<pcap_priv *>(ng_node_private(ng_hook_node(hook)));
	// The replay thread sends inside a data section: the hook's memory
	// outlasts its last use, and the thread stops when it finds no hook.
	if (priv->hook.load() == hook) {
		std::lock_guard<std::mutex> g(priv->lock);  // a paced wait ends now
		priv->hook.store(nullptr, std::memory_order_release);
	}
	priv->wakeup.notify_all();
	return 0;
}

int ng_pcap_shutdown(node_p node)
{
	auto *priv = static_cast<pcap_priv *>(ng_node_private(node));
	{
		std::lock_guard<std::mutex> g(live_lock);
		live.erase(priv);
	}
	replay_stop(priv);
	if (priv->fd >= 0)
		close(priv->fd);
	ng_node_set_private(node, nullptr);
	delete priv;
	ng_unref_node(node);
	return 0;
}

// The status as `viewer` may see it (null: the host's own rights): the
// file's name only for the client that set it, the message only for the
// client whose request it answers, the error number for everyone.
void fill_status(pcap_priv *priv, ng_pcap_status *st, const peer_cred *viewer)
{
	*st = {};
	std::lock_guard<std::mutex> g(priv->lock);
	st->state = priv->state;
	st->pace = priv->pace;
	st->linktype = priv->linktype;
	st->error = priv->error;
	st->frames_sent = priv->sent.load(std::memory_order_relaxed);
	st->frames_refused = priv->refused.load(std::memory_order_relaxed);
	st->bytes_sent = priv->bytes.load(std::memory_order_relaxed);
	st->frames_skipped = priv->skipped.load(std::memory_order_relaxed);
	auto end = priv->state == NG_PCAP_RUNNING ? steady::now() : priv->finished;
	st->elapsed_usec = static_cast<uint64_t>(
	    std::chrono::duration_cast<std::chrono::microseconds>(end - priv->started).count());
	bool sees_file = viewer == nullptr || (!priv->opener_is_host && same_cred(*viewer, priv->opener));
	bool sees_message =
	    viewer == nullptr || (!priv->message_by_host && same_cred(*viewer, priv->message_by));
	if (sees_file)
		memcpy(st->file, priv->file, sizeof(st->file));
	if (sees_message)
		memcpy(st->message, priv->message, sizeof(st->message));
	else if (priv->error != 0)
		snprintf(st->message, sizeof(st->message), "%s", strerror(priv->error));
}

// Keeps the reason of a refused request where the status query finds it,
// and on the console.
int refuse(pcap_priv *priv, item_p item, int error, const char *message)
{
	if (message[0] != '\0') {
		char label[64];
		source_node_label(priv->node, label, sizeof(label));
		kern::printf("pcap %s: %s\n", label, message);
		peer_cred by;
		bool by_host = !sender_cred(item, &by);
		std::lock_guard<std::mutex> g(priv->lock);
		priv->error = error;
		snprintf(priv->message, sizeof(priv->message), "%s", message);
		priv->message_by_host = by_host;
		priv->message_by = by_host ? peer_cred{} : std::move(by);
	}
	return source_done(item, error);
}

// Opens the named file with the rights of the client that named it, and
// keeps it for the replays to come.
int set_file(pcap_priv *priv, item_p item, char *message, size_t msize)
{
	const ng_mesg *msg = ngi_msg(item);
	size_t len = strnlen(msg->data, msg->header.arglen);
	if (len == 0 || len == msg->header.arglen) {
		snprintf(message, msize, "file name missing or not terminated");
		return EINVAL;
	}
	if (len >= NG_PCAP_PATHSIZ) {
		snprintf(message, msize, "file name longer than %d bytes", NG_PCAP_PATHSIZ - 1);
		return ENAMETOOLONG;
	}
	{
		std::lock_guard<std::mutex> g(priv->lock);
		if (priv->state == NG_PCAP_RUNNING)
			return EBUSY;
	}
	peer_cred client;
	bool as_client = sender_cred(item, &client);
	int fd;
	int error = pcapfile_open_file(msg->data, as_client ? &client : nullptr, &fd, message, msize);
	if (error != 0)
		return error;
	pcapfile *p = nullptr;
	error = pcapfile_open(fd, msg->data, &p, message, msize);
	if (error != 0) {
		close(fd);
		return error;
	}
	int linktype = pcapfile_linktype(p);
	pcapfile_close(p);
	if (priv->fd >= 0)
		close(priv->fd);
	priv->fd = fd;
	priv->opener_is_host = !as_client;
	priv->opener = as_client ? std::move(client) : peer_cred{};
	std::lock_guard<std::mutex> g(priv->lock);
	priv->linktype = static_cast<uint32_t>(linktype);
	memcpy(priv->file, msg->data, len + 1);
	priv->error = 0;
	priv->message[0] = '\0';
	priv->message_by_host = true;
	return 0;
}

int ng_pcap_rcvmsg(node_p node, item_p item, hook_p)
{
	auto *priv = static_cast<pcap_priv *>(ng_node_private(node));
	ng_mesg *msg = ngi_msg(item);
	char message[NG_PCAP_MSGSIZ] = "";
	if (msg->header.typecookie != NGM_PCAP_COOKIE)
		return source_done(item, EINVAL);
	switch (msg->header.cmd) {
	case NGM_PCAP_SET_FILE: {
		int error = set_file(priv, item, message, sizeof(message));
		return error != 0 ? refuse(priv, item, error, message) : source_done(item, 0);
	}
	case NGM_PCAP_SET_PACE: {
		uint32_t pace;
		if (msg->header.arglen != sizeof(pace))
			return source_done(item, EINVAL);
		memcpy(&pace, msg->data, sizeof(pace));
		if (pace != NG_PCAP_PACE_FAST && pace != NG_PCAP_PACE_RECORDED)
			return source_done(item, EINVAL);
		std::lock_guard<std::mutex> g(priv->lock);
		if (priv->state == NG_PCAP_RUNNING)
			return source_done(item, EBUSY);
		priv->pace = pace;
		return source_done(item, 0);
	}
	case NGM_PCAP_START: {
		int error = replay_start(priv, item, message, sizeof(message));
		return error != 0 ? refuse(priv, item, error, message) : source_done(item, 0);
	}
	case NGM_PCAP_STOP:
		replay_signal(priv);
		return source_done(item, 0);
	case NGM_PCAP_GET_STATUS: {
		auto *st = new (std::nothrow) ng_pcap_status;
		if (st == nullptr)
			return source_done(item, ENOMEM);
		peer_cred viewer;
		bool as_client = sender_cred(item, &viewer);
		fill_status(priv, st, as_client ? &viewer : nullptr);
		int error = source_reply(node, item, st, sizeof(*st));
		delete st;
		return error;
	}
	default:
		return source_done(item, EINVAL);
	}
}

}  // namespace

int source_pcap_start()
{
	return kern::type_register(&ng_pcap_typestruct);
}

void source_pcap_stop()
{
	sources_closed.store(true);
	{
		std::lock_guard<std::mutex> g(live_lock);
		for (pcap_priv *priv : live)
			replay_signal(priv);
	}
	// Waits (10 s at most) for the replays to end, without holding the
	// registry: a thread may be waiting for a node shutdown that needs it.
	for (int i = 0; i < 10000; i++) {
		bool running = false;
		{
			std::lock_guard<std::mutex> g(live_lock);
			for (pcap_priv *priv : live) {
				std::lock_guard<std::mutex> s(priv->lock);
				running = running || priv->state == NG_PCAP_RUNNING;
			}
		}
		if (!running)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}
