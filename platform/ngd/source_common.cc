// source_common.cc -- replies and labels for the source node types.
#include "source_common.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Answers control messages, names nodes for console lines and reports hooks whose peer refuses all
// frames. A request item is used up on every path: it either carries the reply back or is freed
// through source_done, so callers must not touch it afterwards. The refusal check compares running
// totals with those at the start of a window of at least a second; threads feeding one hook share
// just the time of its last line.
int source_reply(node_p node, item_p item, const void *data, size_t len)
{
	ng_mesg *resp;
	NG_MKRESPONSE(resp, ngi_msg(item), static_cast<uint32_t>(len), M_NOWAIT);
	if (resp == nullptr)
		return source_done(item, ENOMEM);
	if (len > 0)
		memcpy(resp->data, data, len);
	int error;
	NG_RESPOND_MSG(error, node, item, resp);
	return error;
}

int source_done(item_p item, int error)
{
	ng_free_item(item);
	return error;
}

void source_node_label(node_p node, char *buf, size_t size)
{
	const char *name = ng_node_name(node);
	if (name != nullptr && name[0] != '\0')
		snprintf(buf, size, "%s", name);
	else
		snprintf(buf, size, "[%x]", ng_node_id(node));
}

// Advances in steps of a kernel tick from an arbitrary start, so it serves for intervals and must
// not be compared with capture_frame's wall-clock time_ns.
int64_t source_clock_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// What an accounting hook means by its refusal (ng_tallix(4)).
const char *refusal_cause(int error)
{
	switch (error) {
	case EINVAL:
		return " (frames its data-link type does not take, or not IPv4: see tallixctl stat h)";
	case ENOMEM:
		return " (new flows refused: its threshold is reached, 0 on a new hook, or memory ran out: "
		       "see tallixctl stat h)";
	case ENOBUFS:
		return " (no buffer for the frame's headers)";
	}
	return "";
}

}  // namespace

void source_watch_refusals(refusal_watch *w, int64_t now_ns, uint64_t given, uint64_t refused,
    std::atomic<int64_t> *last_warned, const char *label, hook_p hook, const char *dlt)
{
	constexpr int64_t SECOND = 1000000000;
	// A total below its baseline would wrap the unsigned subtraction below, so the window starts
	// afresh.
	if (w->start_ns == 0 || given < w->given_at_start) {
		*w = {given, refused, now_ns, 0};
		return;
	}
	if (now_ns - w->start_ns < SECOND)
		return;
	uint64_t n = given - w->given_at_start, r = refused - w->refused_at_start;
	// Saved before the reset below clears it.
	int error = w->last_error;
	*w = {given, refused, now_ns, 0};
	// A second of a few stray frames (a neighbour discovery frame on an
	// Ethernet hook of an IPv4 node, say) is no fault worth a line.
	constexpr uint64_t FEW = 10;
	if (n < FEW || r != n)
		return;
	int64_t sec = now_ns / SECOND + 1;  // never 0, which means "not yet"
	int64_t last = last_warned->load(std::memory_order_relaxed);
	// Of several threads that see the same old value, one wins the exchange and prints. A line at
	// second 100 keeps the hook quiet until 160.
	if ((last != 0 && sec - last < 60) ||
	    !last_warned->compare_exchange_strong(last, sec, std::memory_order_relaxed))
		return;
	char peer[96] = "its peer";
	if (hook_p p = ng_hook_peer(hook); p != nullptr) {
		char node[40];
		source_node_label(ng_hook_node(p), node, sizeof(node));
		snprintf(peer, sizeof(peer), "%s:%s", node, ng_hook_name(p));
	}
	kern::printf("%s: hook %s (%s) to %s: all %llu frames of the last second refused%s%s%s\n",
	    label, ng_hook_name(hook), dlt, peer, static_cast<unsigned long long>(n),
	    error != 0 ? ": " : "", error != 0 ? strerror(error) : "", refusal_cause(error));
}
