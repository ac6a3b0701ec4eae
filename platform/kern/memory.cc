// memory.cc -- kernel malloc with per-type counts, zones, fault injection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kern_private.h"

struct malloc_type {
	const char *name;
	std::atomic<long> inuse;
	kern::fault kind;       // the fault kind that hits this type
	bool injectable;
};

namespace {

malloc_type mt_netgraph{"netgraph", {0}, kern::fault::malloc_netgraph, true};
malloc_type mt_netgraph_msg{"netgraph_msg", {0}, kern::fault::malloc_netgraph_msg, true};

// Each block starts with its type, so that a free with the wrong type is
// caught instead of silently skewing the counts.
struct alignas(16) block_head {
	malloc_type *type;
	uint64_t magic;
};
constexpr uint64_t BLOCK_MAGIC = 0x6b6d616c6c6f6321ULL;

}  // namespace

namespace {

// The host's reserve. When an allocation of the kernel's own (malloc(9),
// zones) finds no memory, the reserve goes back to the C library and the
// node's allocations are refused until it can be taken again: the node
// refuses flows, while the host's own threads (clients, console, replays)
// keep the memory they need to go on answering.
constexpr size_t HOST_RESERVE = 16u << 20;
std::mutex reserve_mtx;
void *reserve_block = nullptr;
std::atomic<bool> reserve_made{false};
std::atomic<bool> reserve_spent{false};
std::atomic<unsigned> reserve_refusals{0};

void reserve_spend()
{
	std::lock_guard<std::mutex> g(reserve_mtx);
	if (reserve_block != nullptr) {
		std::free(reserve_block);
		reserve_block = nullptr;
		reserve_spent.store(true, std::memory_order_relaxed);
	}
}

// True when kernel allocations may go on: the reserve is in hand (now or
// again; tried once in a while, since each try asks the system).
bool reserve_held()
{
	if (__builtin_expect(!reserve_spent.load(std::memory_order_relaxed), 1))
		return true;
	if (reserve_refusals.fetch_add(1, std::memory_order_relaxed) % 4096 != 0)
		return false;
	std::lock_guard<std::mutex> g(reserve_mtx);
	if (reserve_block == nullptr)
		reserve_block = std::malloc(HOST_RESERVE);
	if (reserve_block == nullptr)
		return false;
	reserve_spent.store(false, std::memory_order_relaxed);
	return true;
}

// Kernel memory: nullptr when short, the reserve spent then. Gated
// allocations (zones and M_NETGRAPH: what the node holds on to) are
// refused while the reserve is spent; messages are not, since replies are
// how the host goes on answering.
void *kernel_alloc(size_t size, size_t align, bool zero, bool gated)
{
	if (__builtin_expect(!reserve_made.load(std::memory_order_acquire), 0)) {
		std::lock_guard<std::mutex> g(reserve_mtx);
		if (!reserve_made.load(std::memory_order_relaxed)) {
			reserve_block = std::malloc(HOST_RESERVE);
			reserve_made.store(true, std::memory_order_release);
		}
	}
	if (gated && !reserve_held())
		return nullptr;
	void *p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
	          : zero ? std::calloc(1, size) : std::malloc(size);
	if (p == nullptr)
		reserve_spend();
	return p;
}

}  // namespace

malloc_type *const M_NETGRAPH = &mt_netgraph;
malloc_type *const M_NETGRAPH_MSG = &mt_netgraph_msg;

using namespace kern::detail;

void *malloc(size_t size, malloc_type *type, int flags)
{
	if (type->injectable && fault_hit(type->kind))
		return nullptr;
	void *raw = kernel_alloc(sizeof(block_head) + size, 0, (flags & M_ZERO) != 0, type == M_NETGRAPH);
	if (raw == nullptr)
		return nullptr;
	block_head *h = static_cast<block_head *>(raw);
	h->type = type;
	h->magic = BLOCK_MAGIC;
	type->inuse.fetch_add(1, std::memory_order_relaxed);
	return h + 1;
}

void free(void *addr, malloc_type *type)
{
	if (addr == nullptr)
		return;
	block_head *h = static_cast<block_head *>(addr) - 1;
	if (h->magic != BLOCK_MAGIC) {
		kern::printf("free: %p was not allocated by malloc(9)\n", addr);
		std::abort();
	}
	if (h->type != type) {
		kern::printf("free: block of type %s freed as type %s\n", h->type->name, type->name);
		type = h->type;
	}
	h->magic = 0;
	type->inuse.fetch_sub(1, std::memory_order_relaxed);
	std::free(h);
}

// ---- zones -----------------------------------------------------------------

struct uma_zone {
	char name[32];
	size_t size;
	size_t align;          // alignment in bytes
	std::atomic<long> inuse{0};
};

namespace {
std::mutex zones_mtx;
auto &zones = *new std::vector<uma_zone *>;
auto &dead_zones = *new std::vector<uma_zone *>;   // destroyed with items still out
}

uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor, uma_dtor, uma_init, uma_fini,
    int align, uint32_t)
{
	uma_zone *z = new (std::nothrow) uma_zone;
	if (z == nullptr)
		return nullptr;
	std::snprintf(z->name, sizeof z->name, "%s", name ? name : "");
	z->size = size ? size : 1;
	z->align = static_cast<size_t>(align) + 1;
	if (z->align < alignof(std::max_align_t))
		z->align = alignof(std::max_align_t);
	std::lock_guard<std::mutex> g(zones_mtx);
	zones.push_back(z);
	return z;
}

void uma_zdestroy(uma_zone_t zone)
{
	if (zone == nullptr)
		return;
	long out = zone->inuse.load();
	{
		std::lock_guard<std::mutex> g(zones_mtx);
		std::erase(zones, zone);
		if (out != 0)
			dead_zones.push_back(zone);   // items may still come back
	}
	if (out != 0)
		kern::printf("uma_zdestroy: zone \"%s\" destroyed with %ld items in use\n", zone->name, out);
	else
		delete zone;
}

void *uma_zalloc_arg(uma_zone_t zone, void *, int flags)
{
	if (fault_hit(kern::fault::zone_alloc))
		return nullptr;
	void *p = kernel_alloc(zone->size, zone->align, false, true);
	if (p == nullptr)
		return nullptr;
	if (flags & M_ZERO)
		std::memset(p, 0, zone->size);
	zone->inuse.fetch_add(1, std::memory_order_relaxed);
	return p;
}

void uma_zfree_arg(uma_zone_t zone, void *item, void *)
{
	if (item == nullptr)
		return;
	zone->inuse.fetch_sub(1, std::memory_order_relaxed);
	std::free(item);
}

// ---- fault injection ---------------------------------------------------------

namespace kern::detail {

std::atomic<int> faults_armed{0};

namespace {
constexpr int FAULT_KINDS = static_cast<int>(fault::count_);
std::atomic<long> fault_countdown[FAULT_KINDS];
std::atomic<long> fault_hits_total[FAULT_KINDS];

void faults_rearm()
{
	int armed = 0;
	for (auto &c : fault_countdown)
		armed += c.load() > 0;
	faults_armed.store(armed);
}
}  // namespace

bool fault_hit_slow(fault kind)
{
	int k = static_cast<int>(kind);
	long c = fault_countdown[k].load();
	while (c > 0) {
		if (fault_countdown[k].compare_exchange_weak(c, c - 1)) {
			if (c != 1)
				return false;
			fault_hits_total[k].fetch_add(1);
			faults_rearm();
			return true;
		}
	}
	return false;
}

}  // namespace kern::detail

namespace kern {

void fail_nth(fault kind, long n)
{
	fault_countdown[static_cast<int>(kind)].store(n > 0 ? n : 0);
	faults_rearm();
}

void fail_clear()
{
	for (auto &c : fault_countdown)
		c.store(0);
	faults_rearm();
}

long fault_pending(fault kind)
{
	return fault_countdown[static_cast<int>(kind)].load();
}

long fault_hits(fault kind)
{
	return fault_hits_total[static_cast<int>(kind)].load();
}

malloc_type *malloc_type_define(const char *name)
{
	// Types live as long as the process, like the kernel's static ones.
	malloc_type *t = new malloc_type{name, {0}, fault::malloc_netgraph, false};
	static std::mutex mtx;
	static auto &all = *new std::vector<malloc_type *>;
	std::lock_guard<std::mutex> g(mtx);
	all.push_back(t);
	return t;
}

long malloc_inuse(malloc_type *type)
{
	return type->inuse.load();
}

long zone_inuse(uma_zone_t zone)
{
	return zone->inuse.load();
}

long zone_inuse_total()
{
	std::lock_guard<std::mutex> g(zones_mtx);
	long n = 0;
	for (uma_zone *z : zones)
		n += z->inuse.load();
	for (uma_zone *z : dead_zones)
		n += z->inuse.load();
	return n;
}

}  // namespace kern

// ---- the host's C++ allocations ------------------------------------------------
//
// operator new and delete go through malloc, so that the host_alloc fault
// can make operator new fail where the host must cope with it.

namespace kern::detail {
thread_local bool tls_host_thread = false;
thread_local int tls_host_alloc_scope = 0;
}  // namespace kern::detail

kern::host_alloc_scope::host_alloc_scope() { tls_host_alloc_scope++; }
kern::host_alloc_scope::~host_alloc_scope() { tls_host_alloc_scope--; }

namespace {

inline bool host_alloc_fails()
{
	if (__builtin_expect(faults_armed.load(std::memory_order_relaxed) == 0, 1) || !tls_host_thread)
		return false;
	thread_slot *s = tls_slot;
	if (s != nullptr && s->in_call > 0 && tls_host_alloc_scope == 0)
		return false;
	return fault_hit_slow(kern::fault::host_alloc);
}

void *host_new(std::size_t size)
{
	if (host_alloc_fails())
		throw std::bad_alloc();
	void *p = std::malloc(size ? size : 1);
	if (p == nullptr)
		throw std::bad_alloc();
	return p;
}

void *host_new_nothrow(std::size_t size) noexcept
{
	if (host_alloc_fails())
		return nullptr;
	return std::malloc(size ? size : 1);
}

}  // namespace

void *operator new(std::size_t size) { return host_new(size); }
void *operator new[](std::size_t size) { return host_new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return host_new_nothrow(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return host_new_nothrow(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
