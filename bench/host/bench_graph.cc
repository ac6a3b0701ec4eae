// bench_graph.cc -- the kernel side of the source benchmarks.
#include "bench_graph.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kern.h"
#include "sources.h"
#include "support/feeder.h"
#include "../../node/ng_tallix_node.h"

// Builds and drives node graphs for the benchmarks: nodes are made and named, hooks joined,
// messages sent and packet totals read. Later calls find a node again by its path, so no node
// pointer is handed to the caller. bench_kernel_up has to run first, since it starts the kernel
// and registers the feeder type.
void bench_kernel_up()
{
	static bool up = false;
	if (up)
		return;
	kern::init();
	kern::console_set_sink([](const std::string &) {});
	support::feeder_register();
	support::feeder_count_data(true);
	sources_options opts;
	sources_start(opts);
	// The sources' threads end before the program's statics go (a
	// joinable thread left to its destructor ends the program).
	std::atexit(sources_stop);
	up = true;
}

uint64_t bench_sink_total()
{
	return support::feeder_data_total();
}

int bench_make_named(const char *type, const char *name)
{
	node_p node;
	int error = kern::node_make(type, &node);
	if (error != 0)
		return error;
	// A node that cannot take its name is shut down, as no caller could address it; the reference
	// is dropped either way.
	error = kern::node_name(node, name);
	if (error != 0)
		kern::node_shutdown(node);
	ng_unref_node(node);
	return error;
}

int bench_connect(const char *a, const char *hook_a, const char *b, const char *hook_b)
{
	node_p na, nb;
	int error = kern::path_resolve(nullptr, a, &na);
	if (error != 0)
		return error;
	error = kern::path_resolve(nullptr, b, &nb);
	// A reference to b exists only if its lookup succeeded, while a's is released on both paths.
	if (error == 0) {
		error = kern::node_connect(na, hook_a, nb, hook_b);
		ng_unref_node(nb);
	}
	ng_unref_node(na);
	return error;
}

int bench_tell(const char *path, uint32_t cookie, uint32_t cmd, const void *arg, size_t len)
{
	auto *msg = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + len, M_NETGRAPH_MSG, M_NOWAIT | M_ZERO));
	if (msg == nullptr)
		return ENOMEM;
	msg->header.version = NG_VERSION;
	// Counts the argument alone, without the header: a 4-byte argument gives 4.
	msg->header.arglen = static_cast<uint32_t>(len);
	msg->header.cmd = cmd;
	msg->header.typecookie = cookie;
	if (len > 0)
		memcpy(msg->data, arg, len);
	return kern::send_msg(nullptr, path, msg);
}

void bench_shutdown(const char *path)
{
	node_p node;
	if (kern::path_resolve(nullptr, path, &node) == 0) {
		kern::node_shutdown(node);
		ng_unref_node(node);
	}
}

int bench_make_tallix(const char *name)
{
	static module_t mod;
	// The static remembers a load made here; module_find covers a module that was loaded
	// elsewhere.
	if (mod == nullptr && kern::module_find("ng_tallix") == nullptr) {
		int error = kern::module_load(&ng_module_declaration, &mod);
		if (error != 0)
			return error;
	}
	return bench_make_named("tallix", name);
}

int bench_tallix_threshold(const char *name, const char *hook, uint32_t threshold)
{
	hook_arg arg{};
	snprintf(arg.hook_name, sizeof(arg.hook_name), "%s", hook);
	// The cast keeps the bits, so 0xffffffff is stored as -1.
	arg.value = static_cast<int32_t>(threshold);
	std::string path = std::string(name) + ":";
	return bench_tell(path.c_str(), NGM_TALLIX_COOKIE, NGM_TALLIX_STHRS, &arg, sizeof(arg));
}

uint64_t bench_tallix_total(const char *name, const char *hook)
{
	node_p node = nullptr;
	std::string path = std::string(name) + ":";
	if (kern::path_resolve(nullptr, path.c_str(), &node) != 0)
		return 0;
	// A missing node, hook or private record also reads as 0, just like a hook without packets.
	uint64_t n = 0;
	hook_p h = ng_findhook(node, hook);
	auto *hp = h != nullptr ? static_cast<hook_priv *>(ng_hook_private(h)) : nullptr;
	if (hp != nullptr)
		n = hp->info.total_packets + counter_u64_fetch(hp->counters[HC_TOTAL_PACKETS]);
	// Held until here so that the node stays referenced while its hook's counters are read.
	ng_unref_node(node);
	return n;
}
