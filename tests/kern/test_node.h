// test_node.h -- a small node type of the kernel tests' own ("ktest"),
// which records what the framework does to it, and a fixture that loads
// it as a module and checks that every test leaves nothing behind.
#ifndef TALLIX_TESTS_KERN_TEST_NODE_H
#define TALLIX_TESTS_KERN_TEST_NODE_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kern.h"

namespace ktest {

constexpr uint32_t COOKIE = 0x6b746573;
constexpr uint32_t CMD_PING = 1;     // no reply
constexpr uint32_t CMD_ECHO = 2;     // replies with the same argument

// What the framework did to one hook of a test node.
struct hook_rec {
	int created = 0;
	int disconnects = 0;
	int numhooks_at_disconnect = -1;
	bool node_valid_at_disconnect = true;
	std::atomic<bool> gone{false};   // disconnect has run
};

struct tnode {
	node_p node = nullptr;
	ng_ID_t id = 0;
	std::map<std::string, hook_rec> hooks;
	int shutdowns = 0;
	int hooks_at_shutdown = -1;
	int disconnects_before_shutdown = 0;
	bool rmself_on_last = false;   // like the accounting node
	int msgs = 0;
	bool in_handler = false;
	std::vector<std::vector<uint8_t>> replies;   // payloads of replies received
	std::vector<bool> replier_was_in_handler;
	std::atomic<long> packets{0};
	std::atomic<long> after_disconnect{0};   // packets on a hook already gone
	// Chains a "kchain" node was handed, and the packets' first bytes in
	// the order it saw them (its default answer: 0 for a first byte 0,
	// else the byte as an error number).
	std::atomic<long> chain_calls{0};
	std::mutex seen_mtx;
	std::vector<uint8_t> seen;
	// Overrides; null for the defaults above.
	std::function<int(hook_p, item_p)> on_data;
	std::function<int(hook_p, item_p, int *)> on_chain;
	std::function<int(node_p, item_p)> on_msg;
};

extern ng_type type;            // "ktest", all methods
extern ng_type bare_type;       // "kbare": constructor only
extern ng_type chain_type;      // "kchain": ktest's methods and a rcvchain
extern module_declaration module_decl;

tnode *state(node_p node);
tnode *state_by_id(ng_ID_t id);   // also after the node has gone

ng_mesg *make_msg(uint32_t cmd, const void *arg = nullptr, size_t len = 0,
    uint32_t cookie = COOKIE, uint32_t flags = NGF_ORIG);

class KernTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// A test node, named when name is not empty; the fixture holds the
	// creation reference.
	node_p make(const char *name = "");
	hook_p hook(node_p node, const char *name);
	int send(node_p from, const char *hook, const std::vector<uint8_t> &bytes);

	long base_nodes_ = 0, base_hooks_ = 0, base_items_ = 0, base_mbufs_ = 0;
	long base_netgraph_ = 0, base_msg_ = 0;
	module_t mod_ = nullptr;
	std::vector<node_p> held_;
};

}  // namespace ktest

#endif
