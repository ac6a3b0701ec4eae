// source_commands.cc -- the commands of ngd's traffic sources: capture
// statistics of interface nodes, and pcap replay.
#include <err.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "netgraph.h"
#include "ng_generic.h"
#include "ng_sources.h"
#include "ngcmd.h"

namespace {

// Declared ahead of its definition because cmd_hold_release, when stopping everything, runs the
// replaystop command itself.
int cmd_replaystop(int cs, int argc, char **argv);

// Prints the syntax line and returns 1, so a command can end with "return usage(...)" and fail in
// one step.
int usage(const char *text)
{
	warnx("usage: %s", text);
	return 1;
}

// "eth0" and "eth0:" both name the node eth0.
void node_path(const char *arg, char *path, size_t size)
{
	size_t n = strlen(arg);
	// The colon is added only when it is missing, so a path that has already been through here
	// comes out unchanged. cmd_hold_release depends on this when it hands "[1f]:" to
	// cmd_replaystop.
	snprintf(path, size, "%s%s", arg, n > 0 && arg[n - 1] == ':' ? "" : ":");
}

// An interface node's path: node names hold no dots, so "eth0.100" is the
// node "eth0_100".
void iface_path(const char *arg, char *path, size_t size)
{
	node_path(arg, path, size);
	// Works on the copy in path, so argv keeps the name as typed and cmd_ifstats can still print
	// "eth0.100" in its heading.
	for (char *c = path; *c; c++)
		if (*c == '.')
			*c = '_';
}

// The node as messages name it: its path without the colon.
const char *label(const char *path)
{
	// The result lives in one static buffer that the next call overwrites. Use it at once, and at
	// most once per message: two calls within one printf would both show the same name.
	static char buf[NG_PATHSIZ];
	snprintf(buf, sizeof(buf), "%.*s", static_cast<int>(sizeof(buf)) - 1, path);
	size_t n = strlen(buf);
	// A lone ":" is kept, so the label does not become empty.
	if (n > 1 && buf[n - 1] == ':')
		buf[n - 1] = '\0';
	return buf;
}

// Sends a request and waits for its reply, of exactly `len` payload bytes,
// into `out`. 0, or 1 after a diagnostic.
// With `quiet`, fails without a diagnostic.
int query(int cs, const char *what, const char *path, uint32_t cookie, uint32_t cmd, void *out,
    size_t len, bool quiet = false)
{
	// The token returned here is what ties a reply to this request, since other messages may be
	// waiting on the same socket.
	int token = NgSendMsg(cs, path, static_cast<int>(cookie), static_cast<int>(cmd), nullptr, 0);
	if (token < 0) {
		if (!quiet)
			warn("%s: %s", what, label(path));
		return 1;
	}
	for (;;) {
		struct pollfd pfd = {cs, POLLIN, 0};
		// The time limit is per message: each pass starts a new wait of ngcmd_wait_ms, also after
		// a message that was not ours.
		int n = poll(&pfd, 1, ngcmd_wait_ms);
		if (n <= 0) {
			// A poll that times out returns 0 and sets no errno, so one is supplied for warn to
			// print.
			if (n == 0)
				errno = ETIMEDOUT;
			if (!quiet)
				warn("%s: %s: no reply", what, label(path));
			return 1;
		}
		ng_mesg *rep;
		if (NgAllocRecvMsg(cs, &rep, nullptr) < 0) {
			if (!quiet)
				warn("%s: %s", what, label(path));
			return 1;
		}
		// Token, cookie and command must all match. Anything else read from the socket is freed
		// and dropped, and the loop waits again.
		bool ours = rep->header.token == static_cast<uint32_t>(token) &&
		    rep->header.typecookie == cookie && rep->header.cmd == cmd;
		// The length must be exact, because the payload is copied straight over a caller's struct.
		// A shorter reply would leave part of that struct unset, and a longer one would overrun
		// it.
		if (ours && rep->header.arglen != len) {
			if (!quiet)
				warnx("%s: %s: reply of %u bytes, expected %zu", what, label(path),
				    rep->header.arglen, len);
			free(rep);
			return 1;
		}
		if (ours)
			memcpy(out, rep->data, len);
		free(rep);
		if (ours)
			return 0;
	}
}

// Sends without waiting for a reply message and drops the token. On -1 errno is still the one
// NgSendMsg left, and callers choose their diagnostic by it (EBUSY, EALREADY), so nothing may
// disturb it in between.
int send_arg(int cs, const char *path, uint32_t cookie, uint32_t cmd, const void *arg, size_t len)
{
	return NgSendMsg(cs, path, static_cast<int>(cookie), static_cast<int>(cmd), arg, len) < 0 ? -1 : 0;
}

// Gives printf's %llu the exact type it needs, as uint64_t is unsigned long on some platforms and
// unsigned long long on others.
unsigned long long u(uint64_t v)
{
	return static_cast<unsigned long long>(v);
}

// ifstats IFNAME
int cmd_ifstats(int cs, int argc, char **argv)
{
	if (argc != 2)
		return usage("ifstats ifname");
	char path[NG_PATHSIZ];
	iface_path(argv[1], path, sizeof(path));
	ng_iface_stats st;
	if (query(cs, "ifstats", path, NGM_IFACE_COOKIE, NGM_IFACE_GET_STATS, &st, sizeof(st)) != 0)
		return 1;
	printf("Interface %s (index %u), %u capture thread%s, %u running%s%s\n", argv[1], st.ifindex,
	    st.threads, st.threads == 1 ? "" : "s", st.running,
	    st.flags & NG_IFACE_GONE ? "; interface gone, its hooks wait for it to return" : "",
	    st.flags & NG_IFACE_HELD ? "; capture held" : "");
	printf("  received: %llu frames, %llu bytes\n", u(st.frames_in), u(st.bytes_in));
	printf("  sent:     %llu frames, %llu bytes\n", u(st.frames_out), u(st.bytes_out));
	printf("  hooks:    %llu packets delivered, %llu refused by the peer, %llu lost for want of memory\n",
	    u(st.delivered), u(st.refused), u(st.nomem));
	printf("  kernel:   %llu frames, %llu dropped (ring full), %llu ring freezes, %llu truncated\n",
	    u(st.kernel_packets), u(st.kernel_drops), u(st.kernel_freeze), u(st.truncated));
	// The order is that of the bits in st.hooks and of the hook_delivered and hook_refused arrays.
	// With st.hooks at 0x5, bits 0 and 2 are set, so in_ether and in_gif are listed. A hook whose
	// bit is clear is still listed if it delivered frames earlier.
	static const char *const hooks[6] = {"in_ether", "in_ip", "in_gif", "out_ether", "out_ip", "out_gif"};
	for (int i = 0; i < 6; i++)
		if ((st.hooks & (1u << i)) || st.hook_delivered[i] != 0)
			printf("  hook %-9s %llu frames delivered, %llu refused by the peer%s\n", hooks[i],
			    u(st.hook_delivered[i]), u(st.hook_refused[i]),
			    (st.hooks & (1u << i)) ? "" : " (not connected now)");
	return 0;
}

// capthreads IFNAME N
int cmd_capthreads(int cs, int argc, char **argv)
{
	if (argc != 3)
		return usage("capthreads ifname count");
	char *end;
	// strtoul reports overflow only through errno, so it is cleared first.
	errno = 0;
	unsigned long n = strtoul(argv[2], &end, 10);
	// end == argv[2] catches an empty or non-numeric word, and *end catches trailing text such as
	// "4x". A word like "-1" wraps to a huge unsigned value and fails the upper bound.
	if (errno != 0 || *end != '\0' || end == argv[2] || n < 1 || n > NG_IFACE_MAX_THREADS) {
		warnx("capthreads: count must be 1 to %d: %s", NG_IFACE_MAX_THREADS, argv[2]);
		return 1;
	}
	char path[NG_PATHSIZ];
	iface_path(argv[1], path, sizeof(path));
	uint32_t count = static_cast<uint32_t>(n);
	if (send_arg(cs, path, NGM_IFACE_COOKIE, NGM_IFACE_SET_THREADS, &count, sizeof(count)) != 0) {
		// EBUSY gets its own text because the remedy is a matter of order: the thread count has to
		// be set before a hook starts the capture.
		if (errno == EBUSY)
			warnx("capthreads: %s: capture already running; set the count before the first hook",
			    label(path));
		else
			warn("capthreads: %s", label(path));
		return 1;
	}
	return 0;
}

// Every node of the given type, as "[id]:" paths; -1 after a diagnostic.
int nodes_of_type(int cs, const char *what, const char *type, char (*paths)[NG_PATHSIZ], int max)
{
	ng_mesg *rep;
	if (ngcmd_query(cs, ".", NGM_GENERIC_COOKIE, NGM_LISTNODES, nullptr, 0, &rep) < 0) {
		warn("%s: list", what);
		return -1;
	}
	// count stays 0 when the reply is too short to hold the list header, so the loop below does
	// not run.
	uint32_t count = 0;
	if (rep->header.arglen >= sizeof(ngm_nodelist))
		memcpy(&count, rep->data + offsetof(ngm_nodelist, count), sizeof(count));
	// The number of entries that really fit in the payload. For a reply shorter than the header
	// the subtraction gives 0 instead of wrapping round. The loop stops at the smallest of this,
	// the count the reply claims and the caller's max.
	uint32_t have = (rep->header.arglen - (rep->header.arglen >= sizeof(ngm_nodelist)
	    ? sizeof(ngm_nodelist) : rep->header.arglen)) / sizeof(ngm_nodeinfo);
	int n = 0;
	for (uint32_t i = 0; i < count && i < have && n < max; i++) {
		ngm_nodeinfo ni;
		// Entries are copied out rather than read in place, which avoids any demand on the
		// alignment of the payload.
		memcpy(&ni, rep->data + sizeof(ngm_nodelist) + i * sizeof ni, sizeof ni);
		if (strncmp(ni.type, type, sizeof ni.type) == 0)
			snprintf(paths[n++], NG_PATHSIZ, "[%x]:", ni.id);
	}
	free(rep);
	return n;
}

// hold [-t seconds] ifname ... | hold -A [-t seconds]
// release ifname ... | release -A
int cmd_hold_release(int cs, int argc, char **argv)
{
	// Both table entries lead here and only argv[0] tells them apart, so renaming "hold" in the
	// table means changing this comparison too.
	bool hold = strcmp(argv[0], "hold") == 0;
	const char *use = hold ? "hold [-t seconds] -A | ifname ..." : "release -A | ifname ...";
	bool all = false;
	// The default hold, in seconds. release accepts no -t and never sends the value.
	unsigned long secs = 5;
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		if (strcmp(argv[i], "-A") == 0) {
			all = true;
		} else if (hold && strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
			char *end;
			errno = 0;
			secs = strtoul(argv[++i], &end, 10);
			// Requiring a leading digit rejects the signs and blanks that strtoul would accept.
			// The upper bound also keeps the conversion to milliseconds below within
			// NG_IFACE_HOLD_MAX_MS.
			if (errno != 0 || *end != '\0' || argv[i][0] < '0' || argv[i][0] > '9' || secs < 1 ||
			    secs > NG_IFACE_HOLD_MAX_MS / 1000) {
				warnx("hold: -t takes seconds from 1 to %u: %s", NG_IFACE_HOLD_MAX_MS / 1000, argv[i]);
				return 1;
			}
		} else {
			return usage(use);
		}
	}
	// Exactly one of -A and a list of names must be given. "hold -A eth0" makes both sides true
	// and a bare "hold" makes both false, and either way the usage line is printed.
	if (all == (i < argc))
		return usage(use);
	constexpr int MAXN = 256;
	// Static to keep a table of 256 paths off the stack. It is filled a second time below with the
	// replay nodes, once the interface nodes are done with.
	static char paths[MAXN][NG_PATHSIZ];
	int n = 0;
	if (all) {
		n = nodes_of_type(cs, argv[0], NGM_IFACE_TYPE_NAME, paths, MAXN);
		if (n < 0)
			return 1;
	} else {
		for (; i < argc && n < MAXN; i++)
			iface_path(argv[i], paths[n++], NG_PATHSIZ);
	}
	int rc = 0;
	uint32_t ms = static_cast<uint32_t>(secs * 1000);
	// A failure on one node sets rc but does not end the loop, so the remaining nodes are still
	// held or released.
	for (int k = 0; k < n; k++) {
		int r = hold ? send_arg(cs, paths[k], NGM_IFACE_COOKIE, NGM_IFACE_HOLD, &ms, sizeof(ms))
		             : send_arg(cs, paths[k], NGM_IFACE_COOKIE, NGM_IFACE_RELEASE, nullptr, 0);
		// EALREADY means a longer hold is in force, which already covers what was asked for. It is
		// reported but does not make the command fail.
		if (r != 0 && hold && errno == EALREADY) {
			warnx("hold: %s: capture was held already, for longer; that hold stays",
			    label(paths[k]));
		} else if (r != 0) {
			warn("%s: %s", argv[0], label(paths[k]));
			rc = 1;
		}
	}
	// Only "hold -A" goes on to the replays. Named interfaces and release end here.
	if (!all || !hold)
		return rc;
	// A stop holds everything that feeds the graph: replays end too.
	n = nodes_of_type(cs, argv[0], NGM_PCAP_TYPE_NAME, paths, MAXN);
	if (n < 0)
		return 1;
	for (int k = 0; k < n; k++) {
		ng_pcap_status st;
		if (query(cs, "hold", paths[k], NGM_PCAP_COOKIE, NGM_PCAP_GET_STATUS, &st, sizeof(st)) != 0) {
			rc = 1;
			continue;
		}
		// Skips nodes with no replay under way, so only running ones get a stop request and the
		// wait that follows it.
		if (st.state != NG_PCAP_RUNNING)
			continue;
		// Built like a command line, with the name first and a closing nullptr. The "[id]:" path
		// passes through node_path unchanged.
		char *args[] = {const_cast<char *>("replaystop"), paths[k], nullptr};
		rc |= cmd_replaystop(cs, 2, args);
	}
	return rc;
}

const char *state_name(uint32_t state)
{
	switch (state) {
	case NG_PCAP_IDLE:
		return "idle";
	case NG_PCAP_RUNNING:
		return "running";
	case NG_PCAP_DONE:
		return "done";
	case NG_PCAP_STOPPED:
		return "stopped";
	}
	return "unknown";
}

const char *linktype_name(uint32_t linktype)
{
	switch (linktype) {
	case 1:
		return "Ethernet";
	case 12:
		return "raw IP";
	case 113:
		return "Linux cooked, sent as Ethernet";
	case 276:
		return "Linux cooked v2, sent as Ethernet";
	}
	return "no link type";
}

void print_status(const char *path, const ng_pcap_status &st)
{
	printf("Replay %s %s", path, state_name(st.state));
	// The file, link type, pace and clock are printed only when the node has a file set.
	if (st.file[0] != '\0')
		printf(", file %s (%s), %s pace%s", st.file, linktype_name(st.linktype),
		    st.pace == NG_PCAP_PACE_RECORDED ? "recorded" : "full",
		    st.clock == NG_PCAP_CLOCK_CAPTURE ? ", the capture's clock" : "");
	printf("\n");
	printf("  %llu frames sent (%llu bytes), %llu refused by the peer, %llu skipped, in %.3f s\n",
	    u(st.frames_sent), u(st.bytes_sent), u(st.frames_refused), u(st.frames_skipped),
	    static_cast<double>(st.elapsed_usec) / 1e6);
	if (st.message[0] != '\0')
		printf("  last error: %s\n", st.message);
	// With a single thread the breakdown would repeat the total. The second loop bound keeps k
	// inside thread_frames whatever thread count the node reports.
	if (st.threads > 1 && st.state != NG_PCAP_IDLE)
		for (uint32_t k = 0; k < st.threads && k < NG_PCAP_MAX_THREADS; k++)
			printf("  thread %u: %llu frames sent\n", k, u(st.thread_frames[k]));
}

// After a refused request: the node's own words, when it kept some.
void warn_refusal(int cs, const char *what, const char *path, int error)
{
	ng_pcap_status st;
	// The error arrives as a parameter because the query here may change errno. The node's message
	// is used only if st.error equals this error, as it could otherwise belong to an earlier
	// failure. The query is quiet, so if it fails the user sees just the one diagnostic below.
	// ENOENT goes straight to the plain errno text.
	if (error != ENOENT &&
	    query(cs, what, path, NGM_PCAP_COOKIE, NGM_PCAP_GET_STATUS, &st, sizeof(st), true) == 0 &&
	    st.message[0] != '\0' && st.error == error) {
		warnx("%s: %s: %s", what, label(path), st.message);
		return;
	}
	errno = error;
	warn("%s: %s", what, label(path));
}

// replaystat NODE
int cmd_replaystat(int cs, int argc, char **argv)
{
	if (argc != 2)
		return usage("replaystat node");
	char path[NG_PATHSIZ];
	node_path(argv[1], path, sizeof(path));
	ng_pcap_status st;
	if (query(cs, "replaystat", path, NGM_PCAP_COOKIE, NGM_PCAP_GET_STATUS, &st, sizeof(st)) != 0)
		return 1;
	print_status(path, st);
	return 0;
}

// Set by the signal handler and polled by replay_wait. sig_atomic_t is the type a handler may
// write, and volatile makes the loop read it afresh.
volatile sig_atomic_t interrupted = 0;

// Sets a flag and nothing more, since sending a message or printing is not allowed in a signal
// handler. replay_wait does that work when it sees the flag.
void on_interrupt(int)
{
	interrupted = 1;
}

// How far a replay has come, for its progress line: the share of the file
// is read from the bytes sent and a frame header's size per frame.
struct replay_progress {
	bool tty = false;
	off_t file_size = 0;
	int frame_overhead = 16;  // pcap; pcapng blocks take about 32
	double next_line = 0;     // elapsed seconds of the next plain line
	bool shown = false;       // a line in place is on the terminal
};

void progress_init(replay_progress *pr, const char *file)
{
	pr->tty = isatty(STDOUT_FILENO) != 0;
	pr->next_line = 5;
	struct stat sb;
	// If stat fails, file_size stays 0. progress_done then returns 0, the time left shows as "?"
	// and polling stays at its slowest rate.
	if (stat(file, &sb) == 0)
		pr->file_size = sb.st_size;
	if (FILE *f = fopen(file, "rb")) {
		unsigned char magic[4];
		// The block type that opens a pcapng file. It reads the same in either byte order, so one
		// comparison is enough.
		if (fread(magic, 1, 4, f) == 4 && magic[0] == 0x0a && magic[1] == 0x0d &&
		    magic[2] == 0x0d && magic[3] == 0x0a)
			pr->frame_overhead = 32;
		fclose(f);
	}
}

// The share of the file a replay has sent, 0 to 1 (0 when unknown).
double progress_done(const replay_progress *pr, const ng_pcap_status &st)
{
	if (pr->file_size <= 0)
		return 0;
	uint64_t frames = st.frames_sent + st.frames_skipped;
	// For example, 1000 frames of 100 bytes in a pcap file of 232000 bytes: 100000 + 1000 * 16 =
	// 116000, which is 0.5. Skipped frames count with their header only, as their bytes are not in
	// bytes_sent.
	double done = static_cast<double>(st.bytes_sent + frames * pr->frame_overhead) /
	    static_cast<double>(pr->file_size);
	// The overhead per frame is an estimate, so the sum can exceed the file size; the cap keeps
	// the remaining time from turning negative.
	return done > 1 ? 1 : done;
}

// How long to sleep before asking again whether the replay has ended:
// 20 ms while it has far to go, less as its end comes near (half the time
// it should still take, 1 ms at least), so that a waiting script goes on
// soon after the last frame.
long next_poll_ns(const replay_progress *pr, const ng_pcap_status &st)
{
	// The upper limit must stay below one second, because replay_wait puts the result into tv_nsec
	// with tv_sec at 0.
	constexpr long most = 20 * 1000 * 1000, least = 1000 * 1000;
	double secs = static_cast<double>(st.elapsed_usec) / 1e6;
	double done = progress_done(pr, st);
	// Too early to extrapolate, and the test also prevents a division by zero below.
	if (done <= 0.001 || secs <= 0)
		return most;
	// The time left is elapsed * (1 - done) / done. At 0.01 s and half done, 0.01 s remain, and
	// half of that is a sleep of 5000000 ns. At 0.009 s and 0.9 done the half is 0.5 ms, which is
	// raised to 1 ms.
	double half_rest_ns = secs * (1 - done) / done * 0.5e9;
	if (half_rest_ns >= most)
		return most;
	return half_rest_ns <= least ? least : static_cast<long>(half_rest_ns);
}

void progress_show(replay_progress *pr, const ng_pcap_status &st)
{
	double secs = static_cast<double>(st.elapsed_usec) / 1e6;
	// Output to a file or pipe gets a whole line about every 5 seconds of replay time, instead of
	// one for each poll.
	if (!pr->tty && secs < pr->next_line)
		return;
	double done = progress_done(pr, st);
	char left[32] = "?";
	if (done > 0.001 && secs > 0.2) {
		// At 30 s and 25% done this gives 30 * 0.75 / 0.25 = 90 s, shown as 1:30.
		double rest = secs * (1 - done) / done;
		snprintf(left, sizeof(left), "%d:%02d", static_cast<int>(rest) / 60, static_cast<int>(rest) % 60);
	}
	double rate = secs > 0 ? static_cast<double>(st.frames_sent) / secs : 0;
	char line[200];
	snprintf(line, sizeof(line), "%llu frames, %.1f MB, %.0f frames/s, %.0f%% of the file, %s left",
	    u(st.frames_sent), static_cast<double>(st.bytes_sent) / 1e6, rate, done * 100, left);
	if (pr->tty) {
		// The carriage return goes back over the previous line, and the escape sequence clears
		// what a longer one would leave at the end.
		printf("\r%s\033[K", line);
		pr->shown = true;
	} else {
		printf("%s\n", line);
		pr->next_line = secs + 5;
	}
	// The line in place has no newline, so without a flush it could sit in the stdio buffer
	// unseen.
	fflush(stdout);
}

// Waits for the replay to end, showing progress; Ctrl-C stops it. The
// final status in *st: 0, or 1 after a diagnostic.
int replay_wait(int cs, const char *path, const char *file, ng_pcap_status *st)
{
	replay_progress pr;
	progress_init(&pr, file);
	struct sigaction sa = {}, old_int, old_term;
	sa.sa_handler = on_interrupt;
	sigemptyset(&sa.sa_mask);
	// Cleared before the handlers go in, so a signal from an earlier replay in this process does
	// not stop this one.
	interrupted = 0;
	sigaction(SIGINT, &sa, &old_int);
	sigaction(SIGTERM, &sa, &old_term);
	int rc = 0;
	bool stopping = false;
	struct timespec stop_asked = {};
	for (;;) {
		// stopping makes sure the stop request goes out once. The loop then keeps asking for the
		// status, so that *st ends up holding the totals after the stop.
		if (interrupted && !stopping) {
			stopping = true;
			clock_gettime(CLOCK_MONOTONIC, &stop_asked);
			if (send_arg(cs, path, NGM_PCAP_COOKIE, NGM_PCAP_STOP, nullptr, 0) != 0) {
				warn("replay: %s: cannot stop it", label(path));
				rc = 1;
				break;
			}
		}
		if (query(cs, "replay", path, NGM_PCAP_COOKIE, NGM_PCAP_GET_STATUS, st, sizeof(*st)) != 0) {
			rc = 1;
			break;
		}
		if (st->state != NG_PCAP_RUNNING)
			break;
		// A stopped replay ends within a frame; say so if it does not
		// within 5 seconds.
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		// Only whole seconds are compared, so this gives up between 5 and 6 seconds after the
		// request.
		if (stopping && now.tv_sec - stop_asked.tv_sec > 5) {
			warnx("replay: %s: still running after it was told to stop", label(path));
			rc = 1;
			break;
		}
		progress_show(&pr, *st);
		struct timespec ts = {0, next_poll_ns(&pr, *st)};
		// A signal cuts the sleep short, so the flag is looked at without delay.
		nanosleep(&ts, nullptr);
	}
	if (pr.shown) {
		printf("\r\033[K");
		fflush(stdout);
	}
	// Each way out of the loop is a break rather than a return, so the caller's signal handling is
	// put back here in every case.
	sigaction(SIGINT, &old_int, nullptr);
	sigaction(SIGTERM, &old_term, nullptr);
	if (stopping && rc == 0)
		fprintf(stderr, "ngctl: replay: %s: stopped; the totals so far:\n", label(path));
	// A replay stopped by the user also returns 0, because *st is valid. cmd_replay turns it into
	// a failure by looking at the state.
	return rc;
}

// Why a replay asked for several threads runs on one: a paced replay,
// a pcapng file, or another that cannot be read in place.
const char *one_thread_reason(const char *file, bool paced)
{
	if (paced)
		return "a paced replay";
	unsigned char magic[4] = {};
	if (FILE *f = fopen(file, "rb")) {
		size_t n = fread(magic, 1, 4, f);
		fclose(f);
		if (n == 4 && magic[0] == 0x0a && magic[1] == 0x0d && magic[2] == 0x0d && magic[3] == 0x0a)
			return "a pcapng file";
	}
	// The fallback for whatever the two tests above did not explain, a file that could not be
	// opened included.
	return "a file of this link type";
}

// The data-link type a tallix node's hook expects, read with its HINFO
// (the node's public protocol, ng_tallix(4)): 0 when the peer is no tallix
// node or does not say.
uint32_t peer_hook_dlt(int cs, const char *path)
{
	constexpr uint32_t TALLIX_COOKIE = 979555896, TALLIX_HINFO = 1;
	constexpr size_t HOOK_NAME = 32, HINFO_SIZE = 48, HINFO_DLT = 44;
	ng_mesg *rep;
	// ngcmd_query is used here because the length of a hook list varies, while query accepts one
	// fixed length.
	if (ngcmd_query(cs, path, NGM_GENERIC_COOKIE, NGM_LISTHOOKS, nullptr, 0, &rep) < 0)
		return 0;
	ngm_hooklist hl;
	ngm_linkinfo li = {};
	bool found = false;
	if (rep->header.arglen >= sizeof hl + sizeof li) {
		memcpy(&hl, rep->data, sizeof hl);
		memcpy(&li, rep->data + sizeof hl, sizeof li);
		// Only the first hook in the list is looked at. The length test above comes first, so hl
		// and li are read only when the reply really holds both.
		found = hl.count >= 1 && strncmp(li.peer.type, "tallix", sizeof li.peer.type) == 0;
	}
	free(rep);
	if (!found)
		return 0;
	// The name buffer is zeroed and sent whole, all 32 bytes, with at most 31 characters of hook
	// name so that it stays terminated.
	char peer[NG_PATHSIZ], name[HOOK_NAME] = {};
	snprintf(peer, sizeof peer, "[%x]:", li.peer.id);
	snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), li.peerhook);
	if (ngcmd_query(cs, peer, TALLIX_COOKIE, TALLIX_HINFO, name, sizeof name, &rep) < 0)
		return 0;
	int32_t dlt = 0;
	// The value is the last four bytes of the reply (44 + 4 = 48), so the exact length test also
	// keeps the copy in bounds.
	if (rep->header.arglen == HINFO_SIZE)
		memcpy(&dlt, rep->data + HINFO_DLT, sizeof dlt);
	free(rep);
	return dlt > 0 ? static_cast<uint32_t>(dlt) : 0;
}

const char *dlt_name(uint32_t dlt)
{
	return dlt == 1 ? "Ethernet" : dlt == 12 ? "raw IP" : dlt == 1000 ? "gif frames" : "another type";
}

// After a replay whose frames the peer refused: the hint when its hook
// expects another data-link type than the capture has.
void hint_refusals(int cs, const char *path, const ng_pcap_status &st)
{
	if (st.frames_refused == 0)
		return;
	uint32_t want = peer_hook_dlt(cs, path);
	// A capture of link type 113 therefore counts as 1. If the hook wants 1 as well, the types
	// agree, the refusals have some other cause and no hint is printed.
	uint32_t have = st.linktype == 12 ? 12 : 1;  // Linux cooked goes out as Ethernet
	if (want == 0 || want == have)
		return;
	fprintf(stderr, "ngctl: replay: %s: %llu refused by the peer: its hook expects %s; this capture is %s\n",
	    label(path), u(st.frames_refused), dlt_name(want), dlt_name(have));
}

// replay [-p] [-w] [-c] [-j threads] NODE FILE
int cmd_replay(int cs, int argc, char **argv)
{
	const char *use = "replay [-p] [-w] [-c] [-j threads] node file";
	bool paced = false, wait = false, capture_clock = false;
	uint32_t threads = 1;
	int i = 1;
	// A bare "-" ends the options and is taken as an argument. Letters can be grouped, so "-pw"
	// equals "-p -w".
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		for (const char *o = argv[i] + 1; *o; o++) {
			if (*o == 'p') {
				paced = true;
			} else if (*o == 'w') {
				wait = true;
			} else if (*o == 'c') {
				capture_clock = true;
			} else if (*o == 'j') {
				// -jN or -j N
				const char *v = o[1] != '\0' ? o + 1 : (i + 1 < argc ? argv[++i] : nullptr);
				char *end = nullptr;
				// Overflow needs no errno check: strtol then returns LONG_MAX or LONG_MIN, and
				// both fall outside the range tested next.
				long n = v != nullptr ? strtol(v, &end, 10) : 0;
				if (v == nullptr || *v == '\0' || *end != '\0' || n < 1 || n > NG_PCAP_MAX_THREADS) {
					warnx("replay: -j takes a number of threads from 1 to %d", NG_PCAP_MAX_THREADS);
					return usage(use);
				}
				threads = static_cast<uint32_t>(n);
				// The rest of this word was the number, as in "-pj4", so its digits must not be
				// scanned as option letters.
				break;
			} else {
				return usage(use);
			}
		}
	}
	if (argc - i != 2)
		return usage(use);
	char path[NG_PATHSIZ];
	node_path(argv[i], path, sizeof(path));
	// ngd opens the file itself, from its own working directory.
	char file[PATH_MAX];
	if (realpath(argv[i + 1], file) == nullptr) {
		warn("replay: %s", argv[i + 1]);
		return 1;
	}
	// The path is sent with its terminating zero, so its length must stay at least one below
	// NG_PCAP_PATHSIZ.
	if (strlen(file) >= NG_PCAP_PATHSIZ) {
		warnx("replay: %s: path longer than %d bytes", file, NG_PCAP_PATHSIZ - 1);
		return 1;
	}
	if (send_arg(cs, path, NGM_PCAP_COOKIE, NGM_PCAP_SET_FILE, file, strlen(file) + 1) != 0) {
		warn_refusal(cs, "replay", path, errno);
		return 1;
	}
	// Pace, threads and clock are sent on every run, defaults included, so the result does not
	// depend on how the node was set before. All of them go out ahead of the start request, and
	// the first refusal ends the command.
	uint32_t pace = paced ? NG_PCAP_PACE_RECORDED : NG_PCAP_PACE_FAST;
	if (send_arg(cs, path, NGM_PCAP_COOKIE, NGM_PCAP_SET_PACE, &pace, sizeof(pace)) != 0) {
		warn_refusal(cs, "replay", path, errno);
		return 1;
	}
	if (send_arg(cs, path, NGM_PCAP_COOKIE, NGM_PCAP_SET_THREADS, &threads, sizeof(threads)) != 0) {
		warn_refusal(cs, "replay", path, errno);
		return 1;
	}
	uint32_t clock = capture_clock ? NG_PCAP_CLOCK_CAPTURE : NG_PCAP_CLOCK_HOST;
	if (send_arg(cs, path, NGM_PCAP_COOKIE, NGM_PCAP_SET_CLOCK, &clock, sizeof(clock)) != 0) {
		warn_refusal(cs, "replay", path, errno);
		return 1;
	}
	if (send_arg(cs, path, NGM_PCAP_COOKIE, NGM_PCAP_START, nullptr, 0) != 0) {
		warn_refusal(cs, "replay", path, errno);
		return 1;
	}
	if (threads > 1) {
		ng_pcap_status st;
		// The node decides how many threads it really uses, so it is asked after the start. The
		// query is quiet because a failure here costs only this note, not the replay.
		if (query(cs, "replay", path, NGM_PCAP_COOKIE, NGM_PCAP_GET_STATUS, &st, sizeof(st), true) == 0 &&
		    st.threads == 1)
			fprintf(stderr, "ngctl: replay: %s is %s: it replays on one thread (-j %u applies to "
			    "classic pcap files replayed at full pace)\n", file, one_thread_reason(file, paced),
			    threads);
	}
	// Without -w success means only that the node accepted the start. How the replay ends is left
	// to replaystat.
	if (!wait)
		return 0;
	ng_pcap_status st;
	if (replay_wait(cs, path, file, &st) != 0)
		return 1;
	print_status(path, st);
	hint_refusals(cs, path, st);
	// Only a replay that ran to its end counts as success, so a script using -w sees 1 after a
	// Ctrl-C. Refused frames alone do not change the result.
	return st.state == NG_PCAP_DONE ? 0 : 1;
}

// replaystop NODE
int cmd_replaystop(int cs, int argc, char **argv)
{
	if (argc != 2)
		return usage("replaystop node");
	char path[NG_PATHSIZ];
	node_path(argv[1], path, sizeof(path));
	if (send_arg(cs, path, NGM_PCAP_COOKIE, NGM_PCAP_STOP, nullptr, 0) != 0) {
		warn("replaystop: %s", label(path));
		return 1;
	}
	// The replay ends within a frame; return once it has.
	for (int i = 0; i < 250; i++) {
		ng_pcap_status st;
		if (query(cs, "replaystop", path, NGM_PCAP_COOKIE, NGM_PCAP_GET_STATUS, &st, sizeof(st)) != 0)
			return 1;
		if (st.state != NG_PCAP_RUNNING)
			return 0;
		struct timespec ts = {0, 20 * 1000 * 1000};
		nanosleep(&ts, nullptr);
	}
	warnx("replaystop: %s: still running", label(path));
	return 1;
}

}  // namespace

// hold and release share one function, which reads its own name from argv[0]. The row of nullptr
// must stay last, as it is what ends the table.
const ngcmd ngcmd_source_cmds[] = {
	{"ifstats", cmd_ifstats, "ifstats ifname",
	    "capture statistics of an interface node, with the kernel's drop counts"},
	{"capthreads", cmd_capthreads, "capthreads ifname count",
	    "set an interface node's capture threads (before its first hook)"},
	{"hold", cmd_hold_release, "hold [-t seconds] -A | ifname ...",
	    "hold interface nodes' capture for that long (5 s): what was read reaches its hook, the rest "
	    "waits in the kernel's ring; -A: every interface node, and running replays are stopped"},
	{"release", cmd_hold_release, "release -A | ifname ...", "let held interface nodes capture again"},
	{"replay", cmd_replay, "replay [-p] [-w] [-c] [-j threads] node file",
	    "replay a pcap file into a pcap node (-p: recorded pace, -w: wait, show progress and "
	    "totals; Ctrl-C stops it; -c: the node's clock is the frames' own time; -j: send on that "
	    "many threads at once)"},
	{"replaystat", cmd_replaystat, "replaystat node", "show a pcap node's replay status and totals"},
	{"replaystop", cmd_replaystop, "replaystop node", "stop a pcap node's replay"},
	{nullptr, nullptr, nullptr, nullptr},
};
