// hosttest_node.h -- the messages of the tests' node type "hosttest", which
// the host tests load as a module: it answers, refuses and counts on
// request, and says on the console when its hooks and nodes go.
#ifndef TALLIX_TESTS_E2E_HOST_HOSTTEST_NODE_H
#define TALLIX_TESTS_E2E_HOST_HOSTTEST_NODE_H

#include <stdint.h>

#define NGM_HOSTTEST_COOKIE 0x68737474u

enum {
	NGM_HOSTTEST_ECHO = 1,    // reply: the argument, unchanged
	NGM_HOSTTEST_REFUSE = 2,  // argument: int32 error number; the handler's result
	NGM_HOSTTEST_COUNT = 3,   // reply: hosttest_count
};

struct hosttest_count {
	uint64_t packets;   // packets received on any hook
	uint64_t bytes;
	uint64_t messages;  // control messages received
};

#endif
