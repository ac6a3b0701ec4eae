// feeder.cc -- the node type "feeder" of in-process tests and benchmarks.
#include "feeder.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace support {

namespace {

std::atomic<feeder_reply_fn> reply_fn{nullptr};
std::atomic<bool> counting{false};

// Each delivering thread counts in a cache line of its own, so that the
// count adds no sharing of its own to what a benchmark measures.
struct alignas(64) data_slot {
	std::atomic<uint64_t> packets{0};
};
std::mutex slots_lock;
std::vector<data_slot *> slots;

data_slot *my_slot()
{
	thread_local data_slot *mine = nullptr;
	if (mine == nullptr) {
		mine = new data_slot;
		std::lock_guard<std::mutex> g(slots_lock);
		slots.push_back(mine);
	}
	return mine;
}

int feeder_constructor(node_p)
{
	return 0;
}

int feeder_newhook(node_p, hook_p, const char *)
{
	return 0;
}

// A feeder stays when its hooks go; the test shuts it down.
int feeder_disconnect(hook_p)
{
	return 0;
}

int feeder_shutdown(node_p node)
{
	ng_unref_node(node);
	return 0;
}

int feeder_rcvdata(hook_p, item_p item)
{
	if (counting.load(std::memory_order_relaxed)) {
		data_slot *s = my_slot();
		s->packets.store(s->packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
	}
	ng_free_item(item);
	return 0;
}

int feeder_rcvmsg(node_p node, item_p item, hook_p)
{
	feeder_reply_fn fn = reply_fn.load();
	if (fn != nullptr)
		fn(node, ngi_msg(item));
	ng_free_item(item);
	return 0;
}

ng_type feeder = {
	.version = NG_ABI_VERSION,
	.name = "feeder",
	.mod_event = nullptr,
	.constructor = feeder_constructor,
	.rcvmsg = feeder_rcvmsg,
	.close = nullptr,
	.shutdown = feeder_shutdown,
	.newhook = feeder_newhook,
	.findhook = nullptr,
	.connect = nullptr,
	.rcvdata = feeder_rcvdata,
	.disconnect = feeder_disconnect,
	.cmdlist = nullptr,
};

}  // namespace

void feeder_register()
{
	kern::init();
	if (kern::type_find(feeder.name) == nullptr)
		kern::type_register(&feeder);
}

ng_type *feeder_type()
{
	return &feeder;
}

int feeder_make(node_p *out)
{
	feeder_register();
	return kern::node_make(feeder.name, out);
}

void feeder_on_reply(feeder_reply_fn fn)
{
	reply_fn.store(fn);
}

void feeder_count_data(bool on)
{
	counting.store(on);
}

uint64_t feeder_data_total()
{
	std::lock_guard<std::mutex> g(slots_lock);
	uint64_t n = 0;
	for (data_slot *s : slots)
		n += s->packets.load(std::memory_order_relaxed);
	return n;
}

}  // namespace support
