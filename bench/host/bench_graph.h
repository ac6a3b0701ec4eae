// bench_graph.h -- the kernel side of the source benchmarks, behind plain
// functions (the kernel's BSD names clash with Linux's socket headers).
#ifndef TALLIX_BENCH_HOST_BENCH_GRAPH_H
#define TALLIX_BENCH_HOST_BENCH_GRAPH_H

#include <cstddef>
#include <cstdint>

// Starts the kernel, the source node types and the node type "feeder",
// which frees every item and counts them per thread. Idempotent.
void bench_kernel_up();
// Packets the feeder nodes have freed so far.
uint64_t bench_sink_total();
// Makes a node of the type with the name; 0 or an errno.
int bench_make_named(const char *type, const char *name);
// Connects hook_a of the node at path a to hook_b of the node at path b
// (resolving interface nodes as ngd does); 0 or an errno.
int bench_connect(const char *a, const char *hook_a, const char *b, const char *hook_b);
// Sends a message that gets no reply; the handler's result.
int bench_tell(const char *path, uint32_t cookie, uint32_t cmd, const void *arg, size_t len);
// Shuts the node at path down, if there is one.
void bench_shutdown(const char *path);
// Loads the tallix module (once) and makes a tallix node with the name.
int bench_make_tallix(const char *name);
// Sets the record threshold of a tallix node's hook; 0 or an errno.
int bench_tallix_threshold(const char *name, const char *hook, uint32_t threshold);
// Packets that have reached the hook's totals so far (read while packets
// still arrive: the counters' sums, not yet settled).
uint64_t bench_tallix_total(const char *name, const char *hook);

#endif
