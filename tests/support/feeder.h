// feeder.h -- the node type "feeder" of in-process tests and benchmarks:
// it sends packets and control messages into the node under test, frees
// every packet that reaches it and hands each message (the replies) to a
// handler of the test's, if one is set.
#ifndef TALLIX_TESTS_SUPPORT_FEEDER_H
#define TALLIX_TESTS_SUPPORT_FEEDER_H

#include <cstdint>

#include "kern.h"

namespace support {

// Starts the kernel (if need be) and registers the type, once per process.
void feeder_register();

// The type itself (for a test that unregisters it).
ng_type *feeder_type();

// A new feeder node with the caller's reference; 0 or an errno.
int feeder_make(node_p *out);

// Called with each message that reaches a feeder node, on the thread
// that delivers it, before the message is freed; nullptr: none (the
// message is just freed).
using feeder_reply_fn = void (*)(node_p to, const ng_mesg *msg);
void feeder_on_reply(feeder_reply_fn fn);

// Counts the packets that reach feeder nodes, per delivering thread (off
// by default: a count adds work to every packet).
void feeder_count_data(bool on);
// Packets counted so far (read while packets may still arrive).
uint64_t feeder_data_total();

}  // namespace support

#endif
