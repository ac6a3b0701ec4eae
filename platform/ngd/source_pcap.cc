// source_pcap.cc -- node type "pcap": a capture file replayed into the
// graph, frame by frame. A classic pcap file is mapped and its frames go
// out as mbufs around their bytes in the mapping, split at record
// boundaries among as many threads as asked for, each sending its share
// in file order; other files (pcapng) are read through libpcap, copied,
// on one thread.
#include "source_pcap.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "ng_sources.h"
#include "source_parse.h"
#include "access.h"
#include "source_common.h"
#include "source_pcapfile.h"
#include "source_pcapmap.h"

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
	.constructor = ng_pcap_constructor,
	.rcvmsg = ng_pcap_rcvmsg,
	.shutdown = ng_pcap_shutdown,
	.newhook = ng_pcap_newhook,
	.connect = ng_pcap_connect,
	.disconnect = ng_pcap_disconnect,
	.cmdlist = ng_pcap_cmdlist,
};

using steady = std::chrono::steady_clock;

constexpr int DATA_SECTION_FRAMES = 256;
// Frames handed to the hook's peer at once, as one chain.
constexpr int CHAIN_FRAMES = 32;
static_assert(DATA_SECTION_FRAMES % CHAIN_FRAMES == 0);

// What one sending thread has done; written by it alone.
struct alignas(64) part_state {
	std::atomic<uint64_t> sent{0}, refused{0}, bytes{0}, skipped{0};
};

struct pcap_priv {
	node_p node = nullptr;
	std::atomic<hook_p> hook{nullptr};

	// Settings and outcome; the replay thread writes the outcome under
	// the lock, the counters without it (it is their only writer).
	std::mutex lock;
	std::condition_variable wakeup;  // a paced wait ends early on stop
	char file[NG_PCAP_PATHSIZ] = {};
	uint32_t pace = NG_PCAP_PACE_FAST;
	uint32_t clock = NG_PCAP_CLOCK_HOST;  // the setting
	bool run_own_clock = false;           // the running replay's
	uint32_t linktype = 0;
	uint32_t state = NG_PCAP_IDLE;
	int error = 0;
	char message[NG_PCAP_MSGSIZ] = {};
	steady::time_point started, finished;

	uint32_t threads = 1;      // the setting
	uint32_t run_threads = 1;  // senders of the running or last replay
	part_state parts[NG_PCAP_MAX_THREADS];
	uint64_t replay_gen = 0;   // hook_gen when the running replay started
	std::atomic<bool> stop{false};
	std::atomic<int64_t> last_warned{0};  // console line on a refusing peer
	// Starting and joining the thread: the node's methods and
	// sources_stop (on ngd's main thread) meet here.
	std::mutex thread_lock;
	std::thread thread;
	pcapfile *pcap = nullptr;  // the replay's file, owned by its thread
	pcapmap *map = nullptr;    // or its mapping, when it is classic pcap
	ng_ID_t starter = 0;       // the connection that started it (0: the host)

	// The set file, opened once when it was named, with the rights of the
	// client that named it: every replay reads this one file, whatever
	// its path names later. Changed only by the node's message handler.
	// Whose rights opened it (rights.opener), and who connected the hook
	// (rights.connector, under lock): a replay goes only to a hook that
	// the host's own rights or its starter connected. Every connect counts
	// in hook_gen, so that a replay never follows a hook that was
	// connected again while it ran.
	int fd = -1;
	replay_rights rights;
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

// The frames of a mapping that one sender has handed out. The sender
// counts what it issues and what comes back on its own thread without a
// locked instruction; frames freed elsewhere count down `outstanding`,
// which starts at CREDIT. When the sender is done it gives back the credit
// of every frame not outstanding, and whoever brings it to zero lets go of
// the mapping.
constexpr int64_t CREDIT = int64_t{1} << 62;

struct alignas(64) frame_ref {
	pcapmap *map;
	std::atomic<int64_t> outstanding{CREDIT};
	int64_t issued = 0;      // sender only
	int64_t freed_here = 0;  // sender only
};

// The frame_ref this thread sends with, while it does.
thread_local frame_ref *tls_sending = nullptr;

void frame_ref_release(frame_ref *r)
{
	pcapmap_unref(r->map);
	delete r;
}

void frame_free(void *arg, void *)
{
	auto *r = static_cast<frame_ref *>(arg);
	if (r == tls_sending) {
		r->freed_here++;
		return;
	}
	if (r->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1)
		frame_ref_release(r);
}

frame_ref *frame_ref_start(pcapmap *map)
{
	auto *r = new (std::nothrow) frame_ref;
	if (r == nullptr)
		return nullptr;
	pcapmap_ref(map);
	r->map = map;
	tls_sending = r;
	return r;
}

void frame_ref_finish(frame_ref *r)
{
	tls_sending = nullptr;
	int64_t back = CREDIT - (r->issued - r->freed_here);
	if (r->outstanding.fetch_sub(back, std::memory_order_acq_rel) == back)
		frame_ref_release(r);
}

// How one sender's part ended.
struct part_result {
	uint32_t state = NG_PCAP_DONE;
	int error = 0;
	char message[NG_PCAP_MSGSIZ] = "";
};

void part_stop(part_result *res, int error, const char *message)
{
	res->state = NG_PCAP_STOPPED;
	res->error = error;
	size_t n = strnlen(message, sizeof(res->message) - 1);
	memmove(res->message, message, n);
	res->message[n] = '\0';
}

uint64_t sum_sent(pcap_priv *priv)
{
	uint64_t n = 0;
	for (uint32_t k = 0; k < priv->run_threads; k++)
		n += priv->parts[k].sent.load(std::memory_order_relaxed);
	return n;
}

// Sends the frames that `next` yields into the hook, as `make` wraps them,
// until the end, an error, a stop or a lost hook. `next` returns 1 for a
// frame, 0 at the end, -1 on a read error (its reason in res->message).
// The reporter (the first sender) prints the progress of all senders. A
// paced sender sends each frame when its time since the first has come on
// the monotonic clock: every frame already due goes out at once, and only
// a frame not yet due makes it wait. Frames go out in chains of up to
// CHAIN_FRAMES; a chain never waits for a frame that is not yet due.
template <class Next, class Make>
void send_frames(pcap_priv *priv, part_state *ps, bool paced, bool reporter, const char *label,
    Next next, Make make, part_result *res)
{
	steady::time_point start = steady::now(), now = start;
	steady::time_point next_report = start + std::chrono::seconds(1);
	int64_t first_ns = -1;
	uint64_t reported = 0;
	int64_t ns = 0;
	const uint8_t *data = nullptr;
	uint32_t caplen = 0;
	int r;
	auto report = [&] {
		if (!reporter)
			return;
		auto t = steady::now();
		if (t < next_report)
			return;
		uint64_t sent = sum_sent(priv);
		kern::printf("pcap %s: %llu frames sent, %llu in the last second\n", label,
		    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sent - reported));
		reported = sent;
		next_report = t + std::chrono::seconds(1);
	};
	// Refusals of this sender's frames, checked at the end of each data
	// section (while the hook it last sent on is still valid).
	refusal_watch watch;
	char watch_label[80];
	snprintf(watch_label, sizeof(watch_label), "pcap %s", label);
	const char *dlt = priv->linktype == 12 ? "data-link type 12, raw IPv4" : "data-link type 1, Ethernet";
	hook_p last_hook = nullptr;
	auto watch_refusals = [&] {
		source_watch_refusals(&watch, source_clock_ns(), ps->sent.load(std::memory_order_relaxed),
		    ps->refused.load(std::memory_order_relaxed), &priv->last_warned, watch_label, last_hook, dlt);
	};
	// The frames read and not yet sent: a chain for last_hook, sent
	// before the data section it was read in ends.
	struct mbuf *chain = nullptr;
	struct mbuf **chain_end = &chain;
	int chained = 0;
	uint64_t chain_bytes = 0;
	auto flush = [&] {
		if (chained == 0)
			return;
		int refused = 0;
		int error = kern::send_chain(last_hook, chain, &refused);
		source_count(ps->sent, static_cast<uint64_t>(chained));
		source_count(ps->bytes, chain_bytes);
		if (refused != 0) {
			source_count(ps->refused, static_cast<uint64_t>(refused));
			watch.last_error = error;
		}
		chain = nullptr;
		chain_end = &chain;
		chained = 0;
		chain_bytes = 0;
	};
	// On the capture's clock, the kernel's time on this thread is each
	// frame's stamp while it is sent: a chain holds frames of one second.
	const bool own_clock = priv->run_own_clock;
	if (own_clock)
		kern_thread_clocks.fetch_add(1);
	// Frames go out in data sections of up to DATA_SECTION_FRAMES each,
	// left before every paced wait.
	int in_section = 0;
	while ((r = next(&ns, &data, &caplen)) == 1) {
		if (paced) {
			if (first_ns < 0)
				first_ns = ns;
			auto due = start + std::chrono::nanoseconds(ns > first_ns ? ns - first_ns : 0);
			if (due > now)
				now = steady::now();
			if (due > now) {
				if (in_section > 0) {
					flush();
					watch_refusals();
					kern::data_end();
					in_section = 0;
				}
				std::unique_lock<std::mutex> g(priv->lock);
				priv->wakeup.wait_until(g, due,
				    [&] { return priv->stop.load() || priv->hook.load() == nullptr; });
				g.unlock();
				now = steady::now();
				report();
			}
		}
		if (priv->stop.load(std::memory_order_relaxed)) {
			part_stop(res, EINTR, "asked to stop");
			break;
		}
		if (in_section == 0)
			kern::data_begin();
		in_section++;
		hook_p hook = priv->hook.load(std::memory_order_acquire);
		if (hook == nullptr || priv->hook_gen.load(std::memory_order_relaxed) != priv->replay_gen) {
			part_stop(res, ENOTCONN, "hook disconnected");
			break;
		}
		if (hook != last_hook)
			flush();
		last_hook = hook;
		if (own_clock) {
			const int64_t second = ns > 0 ? ns / 1000000000 : 0;
			if (second != kern_thread_clock)
				flush();
			kern_thread_clock = second;
		}
		struct mbuf *m = make(data, caplen);
		if (m == nullptr) {
			source_count(ps->skipped, 1);
		} else {
			*chain_end = m;
			chain_end = &m->m_nextpkt;
			chain_bytes += caplen;
			if (++chained == CHAIN_FRAMES)
				flush();
		}
		if (in_section == DATA_SECTION_FRAMES) {
			flush();
			watch_refusals();
			kern::data_end();
			in_section = 0;
			report();
		}
	}
	flush();
	if (in_section > 0)
		kern::data_end();
	if (own_clock) {
		kern_thread_clock = 0;
		kern_thread_clocks.fetch_sub(1);
	}
	if (r < 0) {
		char reason[NG_PCAP_MSGSIZ + 16];
		snprintf(reason, sizeof(reason), "read error: %s", res->message);
		part_stop(res, EIO, reason);
	}
}

// One sender's share of a mapped file: the records in [begin, end).
void send_mapped(pcap_priv *priv, uint32_t index, size_t begin, size_t end, bool paced,
    const char *label, part_result *res)
{
	pcapmap *map = priv->map;
	frame_ref *ref = frame_ref_start(map);
	if (ref == nullptr) {
		part_stop(res, ENOMEM, "out of memory");
		return;
	}
	size_t off = begin;
	size_t mapped_ahead = begin;
	unsigned since_check = 0;
	auto next = [&](int64_t *ns, const uint8_t **data, uint32_t *caplen) {
		// A file cut short under the mapping reads as zeros from then on.
		if (__builtin_expect(map->shrunk->load(std::memory_order_relaxed), 0) ||
		    (++since_check % 1024 == 0 && pcapmap_file_shrank(map))) {
			snprintf(res->message, sizeof(res->message), "the file shrank during the replay");
			return -1;
		}
		if (__builtin_expect(off + PCAPMAP_RECORD_HEADER + PCAPMAP_MAX_CAPLEN > mapped_ahead, 0) &&
		    mapped_ahead < end)
			mapped_ahead = pcapmap_populate(map, mapped_ahead, end);
		int r = pcapmap_next(map, &off, end, ns, data, caplen, res->message, sizeof(res->message));
		// The next record's header and the start of its frame, while this
		// frame is accounted.
		__builtin_prefetch(map->base + off);
		__builtin_prefetch(map->base + off + 64);
		return r;
	};
	auto make = [&](const uint8_t *data, uint32_t caplen) {
		struct mbuf *m = kern::m_wrap(const_cast<uint8_t *>(data), static_cast<int>(caplen),
		    frame_free, ref);
		ref->issued += m != nullptr;
		return m;
	};
	send_frames(priv, &priv->parts[index], paced, index == 0, label, next, make, res);
	// The last frames freed may be the mapping's last hold on the file.
	if (res->state == NG_PCAP_DONE && pcapmap_file_shrank(map))
		part_stop(res, EIO, "read error: the file shrank during the replay");
	frame_ref_finish(ref);
}

// Splits a mapped file at record boundaries for n senders, walking the
// parts' record headers on n threads at once: each part starts where the
// record chain seems to resume near its share (pcapmap_resync), and the
// walk of the part before it must end exactly there, which proves it,
// since the first part starts at the first record. False, with bounds
// untouched, when a guess fails or a thread cannot be had: the caller
// then walks the file on one thread. A bad record ends the parts there,
// with its reason in *tail.
bool split_in_parallel(pcapmap *map, uint32_t n, size_t *bounds, part_result *tail)
{
	constexpr size_t SMALL = 16u << 20;  // one thread walks these fast enough
	if (map->size < SMALL)
		return false;
	size_t start[NG_PCAP_MAX_THREADS + 1];
	start[0] = PCAPMAP_FILE_HEADER;
	start[n] = map->size;
	const size_t share = (map->size - PCAPMAP_FILE_HEADER) / n;
	struct walked {
		long long end = 0;
		size_t bad = 0;
		char message[NG_PCAP_MSGSIZ] = "";
	} w[NG_PCAP_MAX_THREADS];
	auto walk = [&](uint32_t k) {
		if (k > 0)
			start[k] = pcapmap_resync(map, PCAPMAP_FILE_HEADER + share * k);
	};
	auto prove = [&](uint32_t k) {
		w[k].end = start[k] <= start[k + 1]
		    ? pcapmap_walk(map, start[k], start[k + 1], &w[k].bad, w[k].message, sizeof(w[k].message))
		    : -2;
	};
	// Both steps on every thread: guesses first, then the walks.
	for (auto step : {0, 1}) {
		std::thread helpers[NG_PCAP_MAX_THREADS];
		uint32_t made = 1;
		try {
			for (; made < n; made++)
				helpers[made] = std::thread([&, made] { step == 0 ? walk(made) : prove(made); });
		} catch (const std::exception &) {
		}
		step == 0 ? walk(0) : prove(0);
		for (uint32_t k = 1; k < made; k++)
			helpers[k].join();
		if (made < n)
			return false;
	}
	for (uint32_t k = 0; k < n; k++) {
		if (w[k].end == -1) {
			// The chain ends in this part: nothing after it is a record.
			for (uint32_t j = 0; j <= k; j++)
				bounds[j] = start[j];
			for (uint32_t j = k + 1; j <= n; j++)
				bounds[j] = w[k].bad;
			char reason[NG_PCAP_MSGSIZ + 16];
			snprintf(reason, sizeof(reason), "read error: %s", w[k].message);
			part_stop(tail, EIO, reason);
			return true;
		}
		if (w[k].end != static_cast<long long>(start[k + 1]))
			return false;
	}
	for (uint32_t k = 0; k <= n; k++)
		bounds[k] = start[k];
	return true;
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
	bool paced = priv->pace == NG_PCAP_PACE_RECORDED;
	priv->replay_gen = gen;  // before any sender starts
	if (paced)
		prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // waits end when they are due
	steady::time_point start = steady::now();
	const uint32_t n = priv->run_threads;
	part_result results[NG_PCAP_MAX_THREADS];
	part_result tail;  // what lies past the last part's end

	if (priv->map == nullptr) {
		pcapfile *p = priv->pcap;
		auto next = [&](int64_t *ns, const uint8_t **data, uint32_t *caplen) {
			int r = pcapfile_next(p, ns, data, caplen);
			if (r < 0)
				snprintf(results[0].message, sizeof(results[0].message), "%s", pcapfile_error(p));
			return r;
		};
		const int lt = static_cast<int>(priv->linktype);
		auto make = [lt](const uint8_t *data, uint32_t caplen) -> struct mbuf * {
			if (lt != PCAPFILE_SLL && lt != PCAPFILE_SLL2)
				return source_packet(data, caplen);
			// A Linux cooked frame goes out as the Ethernet frame it stands for.
			struct mbuf *m = kern::m_gethdr(static_cast<int>(caplen));
			if (m == nullptr)
				return nullptr;
			uint32_t len = pcapfile_cooked_to_ether(lt, data, caplen,
			    reinterpret_cast<uint8_t *>(m->m_data));
			if (len == 0) {
				// Shorter than its own header: sent as it is, for the peer to refuse.
				memcpy(m->m_data, data, caplen);
				len = caplen;
			}
			m->m_len = m->m_pkthdr.len = static_cast<int>(len);
			return m;
		};
		send_frames(priv, &priv->parts[0], paced, true, label, next, make, &results[0]);
		pcapfile_close(p);
		priv->pcap = nullptr;
	} else {
		size_t bounds[NG_PCAP_MAX_THREADS + 1] = {PCAPMAP_FILE_HEADER, priv->map->size};
		if (n > 1 && !split_in_parallel(priv->map, n, bounds, &tail) &&
		    pcapmap_split(priv->map, static_cast<int>(n), bounds, tail.message,
		        sizeof(tail.message)) != 0) {
			char reason[NG_PCAP_MSGSIZ + 16];
			snprintf(reason, sizeof(reason), "read error: %s", tail.message);
			part_stop(&tail, EIO, reason);
		}
		std::thread helpers[NG_PCAP_MAX_THREADS];
		bool inline_part[NG_PCAP_MAX_THREADS] = {};
		for (uint32_t k = 1; k < n; k++) {
			// No thread slot or no thread to be had: the part is sent here,
			// after the first.
			if (kern::thread_reserve() != 0) {
				inline_part[k] = true;
				continue;
			}
			try {
				helpers[k] = std::thread([&, k] {
					kern::thread_attach_reserved();
					char name[16];
					snprintf(name, sizeof(name), "pcap:%.7s/%u", label, k);
					pthread_setname_np(pthread_self(), name);
					send_mapped(priv, k, bounds[k], bounds[k + 1], false, label, &results[k]);
				});
			} catch (const std::exception &) {
				kern::thread_unreserve();
				inline_part[k] = true;
			}
		}
		send_mapped(priv, 0, bounds[0], bounds[1], paced, label, &results[0]);
		for (uint32_t k = 1; k < n; k++) {
			if (inline_part[k])
				send_mapped(priv, k, bounds[k], bounds[k + 1], false, label, &results[k]);
			else
				helpers[k].join();
		}
		pcapmap_unref(priv->map);
		priv->map = nullptr;
	}

	// The first part that stopped tells why; else what ended the walk.
	const part_result *outcome = &tail;
	for (uint32_t k = 0; k < n; k++)
		if (results[k].state != NG_PCAP_DONE) {
			outcome = &results[k];
			break;
		}
	starter_done(priv->starter);
	finish(priv, outcome->state, outcome->error, outcome->message);

	double secs = std::chrono::duration<double>(steady::now() - start).count();
	unsigned long long sent = 0, bytes = 0, refused = 0, skipped = 0;
	for (uint32_t k = 0; k < n; k++) {
		sent += priv->parts[k].sent.load();
		bytes += priv->parts[k].bytes.load();
		refused += priv->parts[k].refused.load();
		skipped += priv->parts[k].skipped.load();
	}
	char threads[32] = "";
	if (n > 1)
		snprintf(threads, sizeof(threads), " on %u threads", n);
	if (outcome->state == NG_PCAP_DONE)
		kern::printf("pcap %s: replay of %s done: %llu frames sent (%llu bytes), "
		    "%llu refused by the peer, %llu skipped, in %.3f s%s\n",
		    label, file, sent, bytes, refused, skipped, secs, threads);
	else
		kern::printf("pcap %s: replay of %s stopped (%s): %llu frames sent (%llu bytes), "
		    "%llu refused by the peer, %llu skipped, in %.3f s%s\n",
		    label, file, outcome->message, sent, bytes, refused, skipped, secs, threads);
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
// own, true and the client's credentials otherwise.
bool sender_cred(item_p item, peer_cred *out)
{
	return access_sender_client(ngi_retaddr(item), out);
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
	if (int e = access_check_replay_connector(priv->rights, ngi_retaddr(item), message, msize); e != 0)
		return e;
	uint64_t gen = priv->hook_gen.load();
	g.unlock();
	int error = access_check_replay_starter(priv->rights, ngi_retaddr(item), priv->file, priv->fd,
	    message, msize);
	if (error != 0)
		return error;
	if (priv->thread.joinable())  // the last replay, finished
		priv->thread.join();
	ng_ID_t starter_id = access_client_cred(ngi_retaddr(item), nullptr) == 0 ? ngi_retaddr(item) : 0;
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
	if (int error = kern::thread_reserve()) {
		starter_done(starter_id);
		snprintf(message, msize, error == ENOMEM ? "no memory for a thread" :
		    "no thread slot is free");
		kern::printf("pcap %s: replay refused: %s\n", label, error == ENOMEM ?
		    "no memory for a thread" : "every thread slot is taken");
		return error;
	}
	pcapfile *p = nullptr;
	error = pcapfile_open(priv->fd, priv->file, &p, message, msize);
	if (error != 0) {
		kern::thread_unreserve();
		starter_done(starter_id);
		return error;
	}
	uint32_t linktype = static_cast<uint32_t>(pcapfile_linktype(p));
	pcapmap *map = nullptr;
	error = pcapmap_open(priv->fd, priv->file, &map, message, msize);
	if (error == 0) {
		pcapfile_close(p);
		p = nullptr;
	} else if (error != ENOTSUP) {
		pcapfile_close(p);
		kern::thread_unreserve();
		starter_done(starter_id);
		return error;
	}
	message[0] = '\0';
	g.lock();
	priv->starter = starter_id;
	priv->pcap = p;
	priv->map = map;
	priv->linktype = linktype;
	priv->run_own_clock = priv->clock == NG_PCAP_CLOCK_CAPTURE;
	priv->run_threads = map != nullptr && priv->pace == NG_PCAP_PACE_FAST ? priv->threads : 1;
	priv->state = NG_PCAP_RUNNING;
	priv->error = 0;
	priv->message[0] = '\0';
	priv->started = priv->finished = steady::now();
	for (part_state &ps : priv->parts)
		ps.sent = ps.refused = ps.bytes = ps.skipped = 0;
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
		pcapmap_unref(map);
		starter_done(starter_id);
		g.lock();
		priv->pcap = nullptr;
		priv->map = nullptr;
		g.unlock();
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
		priv->rights.connector_is_host = client == nullptr;
		priv->rights.connector = client != nullptr ? *client : peer_cred{};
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
	st->threads = priv->state == NG_PCAP_IDLE ? priv->threads : priv->run_threads;
	st->clock = priv->clock;
	for (uint32_t k = 0; k < priv->run_threads; k++) {
		const part_state &ps = priv->parts[k];
		st->thread_frames[k] = ps.sent.load(std::memory_order_relaxed);
		st->frames_sent += st->thread_frames[k];
		st->frames_refused += ps.refused.load(std::memory_order_relaxed);
		st->bytes_sent += ps.bytes.load(std::memory_order_relaxed);
		st->frames_skipped += ps.skipped.load(std::memory_order_relaxed);
	}
	auto end = priv->state == NG_PCAP_RUNNING ? steady::now() : priv->finished;
	st->elapsed_usec = static_cast<uint64_t>(
	    std::chrono::duration_cast<std::chrono::microseconds>(end - priv->started).count());
	bool sees_file = access_sees(viewer, priv->rights.opener_is_host, priv->rights.opener);
	bool sees_message = access_sees(viewer, priv->message_by_host, priv->message_by);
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
	priv->rights.opener_is_host = !as_client;
	priv->rights.opener = as_client ? std::move(client) : peer_cred{};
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
		if (!source_arg_u32(msg, &pace))
			return source_done(item, EINVAL);
		if (pace != NG_PCAP_PACE_FAST && pace != NG_PCAP_PACE_RECORDED)
			return source_done(item, EINVAL);
		std::lock_guard<std::mutex> g(priv->lock);
		if (priv->state == NG_PCAP_RUNNING)
			return source_done(item, EBUSY);
		priv->pace = pace;
		return source_done(item, 0);
	}
	case NGM_PCAP_SET_CLOCK: {
		uint32_t clock;
		if (!source_arg_u32(msg, &clock) ||
		    (clock != NG_PCAP_CLOCK_HOST && clock != NG_PCAP_CLOCK_CAPTURE))
			return source_done(item, EINVAL);
		std::lock_guard<std::mutex> g(priv->lock);
		if (priv->state == NG_PCAP_RUNNING)
			return source_done(item, EBUSY);
		priv->clock = clock;
		return source_done(item, 0);
	}
	case NGM_PCAP_SET_THREADS: {
		uint32_t threads;
		if (!source_arg_u32(msg, &threads))
			return source_done(item, EINVAL);
		if (threads < 1 || threads > NG_PCAP_MAX_THREADS)
			return source_done(item, EINVAL);
		std::lock_guard<std::mutex> g(priv->lock);
		if (priv->state == NG_PCAP_RUNNING)
			return source_done(item, EBUSY);
		priv->threads = threads;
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
