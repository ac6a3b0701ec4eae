// compose_fixture.h -- the composition node types (vlan, tee, etf) loaded
// from their modules as the host loads them, and a "probe" node type of
// the tests' own that sends frames into a node under test and keeps every
// frame and reply that comes back, by the hook it arrived on.
#ifndef TALLIX_TESTS_NODE_COMPOSE_FIXTURE_H
#define TALLIX_TESTS_NODE_COMPOSE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/kern/kern.h"

namespace compose_test {

typedef std::vector<uint8_t> bytes;

// An Ethernet frame: addresses 02:..:01 to 02:..:02, then `tags` (each a
// TPID and a TCI), the EtherType and `payload_len` bytes that count up.
struct tag {
	uint16_t tpid, tci;
};
bytes frame(const std::vector<tag> &tags, uint16_t ethertype, size_t payload_len = 46);

// What reached the probe node.
struct probe_log {
	std::mutex lock;
	std::map<std::string, std::vector<bytes>> frames;   // by the probe's hook
	std::vector<bytes> replies;                         // reply payloads
	std::vector<uint32_t> reply_cmds;
};
probe_log &probe();

class ComposeTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// A node of the type, and the probe hooked to each of its hooks by the
	// same name. The node goes when the probe does.
	node_p make(const char *type, const std::vector<std::string> &hooks);
	// A frame into the node's hook `hook` (through the probe's hook of that
	// name), cut into buffers at `splits`; the node's result.
	int send(const char *hook, const bytes &f, const std::vector<size_t> &splits = {});
	// The same in a read-only buffer (as a capture ring or a mapped file).
	int send_readonly(const char *hook, const bytes &f);
	// A message to the node; the handler's result. Replies go to probe().
	int msg(uint32_t cookie, uint32_t cmd, const void *arg = nullptr, size_t len = 0);
	template <class T>
	int msg(uint32_t cookie, uint32_t cmd, const T &arg)
	{
		return msg(cookie, cmd, &arg, sizeof arg);
	}
	// The frames that left the node by `hook` since the last take.
	std::vector<bytes> take(const char *hook);
	// Every console line since the last look, joined.
	std::string console();

	node_p probe_ = nullptr;
	node_p node_ = nullptr;
	long base_nodes_ = 0, base_items_ = 0, base_mbufs_ = 0, base_netgraph_ = 0, base_msg_ = 0;
};

}  // namespace compose_test

#endif
