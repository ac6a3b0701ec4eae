// fuzz_host.h -- what the fuzz targets share: a loaded tallix module on the
// user-space kernel, a feeder node that sends into a tallix node and keeps
// its replies, a reader over the fuzzer's bytes, and the check that every
// allocation of an input has been given back.
#ifndef TALLIX_TESTS_FUZZ_FUZZ_HOST_H
#define TALLIX_TESTS_FUZZ_FUZZ_HOST_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../include/ng_tallix.h"
#include "../../node/ng_tallix_node.h"
#include "../../platform/kern/kern.h"
#include "fuzz_check.h"

namespace fuzz_host {

// A reply that reached a feeder node.
struct reply {
	decltype(ng_mesg::header) hdr;
	std::vector<uint8_t> payload;
	ng_ID_t to;   // the feeder it reached
};

// Loads the module and registers the feeder type, once per process; the
// console is silenced.
void start();
module_t module();

// A new feeder node (with the caller's reference).
node_p make_feeder();
// Replies collected since the last clear.
std::vector<reply> &replies();

// The kernel's allocation counters, to compare before and after an input.
struct counters {
	long zone, netgraph, msg, mbufs, items;
};
counters take_counters();
// Aborts unless every counter is back where `base` was.
void expect_counters(const counters &base, const char *when);

// A message of exactly sizeof(ng_mesg) + arglen bytes from kernel malloc,
// so that a read past arglen lands outside the block.
ng_mesg *make_message(uint32_t cookie, uint32_t cmd, uint32_t token, const void *arg, uint32_t arglen);

// "[id]:" of a node.
void node_path(node_p node, char out[32]);

// Shuts down every node that is not one of `keep` (IDs).
void remove_nodes_except(const std::vector<ng_ID_t> &keep);

}  // namespace fuzz_host

#endif
