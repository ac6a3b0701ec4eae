// stress_client.h -- a control client of the host through libnetgraph,
// for the stress tests. This header names no type of the library or of
// the kernel, so that kernel-side test files can use it too.
#ifndef TALLIX_TESTS_STRESS_STRESS_CLIENT_H
#define TALLIX_TESTS_STRESS_STRESS_CLIENT_H

#include <cstddef>
#include <cstdint>

namespace stress {

struct client {
	int cs = -1;
};

// Makes a socket node at the host NGD_SOCKET names: 0 or an errno.
int client_open(client *c, const char *name = nullptr);
void client_close(client *c);

// One request and, when `reply` is given, its reply's payload (up to
// `cap` bytes, its length in *got). 0, or the errno of the send (the
// handler's refusal among them); ETIMEDOUT when a reply that the result
// promised did not come within `wait_ms`.
int client_request(client *c, const char *path, uint32_t cookie, uint32_t cmd, const void *arg,
    size_t arglen, void *reply = nullptr, size_t cap = 0, size_t *got = nullptr, int wait_ms = 5000);

// A tallix request with the usual argument: the hook name, and a value
// for the settings.
int tallix_request(client *c, const char *node, const char *hook, uint32_t cmd, int32_t value = 0,
    void *reply = nullptr, size_t cap = 0, size_t *got = nullptr);

}  // namespace stress

#endif
