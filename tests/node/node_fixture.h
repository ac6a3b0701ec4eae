// node_fixture.h -- a loaded ng_tallix module, one tallix node wired to a
// small "feeder" node that sends it packets and control messages and
// catches its replies, and builders for the frames the node decodes.
#ifndef TALLIX_TESTS_NODE_NODE_FIXTURE_H
#define TALLIX_TESTS_NODE_NODE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../include/ng_tallix.h"
#include "../../node/ng_tallix_node.h"
#include "../../platform/kern/kern.h"

namespace tallix_test {

typedef std::vector<uint8_t> bytes;

uint32_t ip4(const char *dotted);  // network order

// Byte order of the host (little-endian) to network and back.
inline uint16_t htons(uint16_t v) { return __builtin_bswap16(v); }
inline uint16_t ntohs(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }

// An IPv4 packet. total_len 0 means the real length; ihl is in 32-bit
// words (options are zero bytes).
struct ip_fields {
	const char *src = "10.0.0.1";
	const char *dst = "192.168.1.10";
	uint8_t proto = 17;
	int ihl = 5;
	int version = 4;
	uint16_t frag = 0;       // bytes 6-7: flags and fragment offset
	uint16_t total_len = 0;
	bytes payload;           // transport header and data
};
bytes ipv4(const ip_fields &s);
bytes udp(uint16_t sport, uint16_t dport, size_t data = 0);
bytes tcp(uint16_t sport, uint16_t dport, size_t data = 0);
bytes icmp(uint8_t type, uint8_t code);
bytes ether(const bytes &payload, uint16_t ethertype = 0x0800, size_t pad_to = 0);
bytes gif(const bytes &payload, uint8_t af = 2);

// Every record of a chunk image, and every record of a table by walking it.
std::vector<flow_record> chunk_records(const flow_chunk &c);
std::vector<flow_record> table_records(flow_table *t);

// A reply the feeder got, split into header and payload.
struct reply {
	decltype(ng_mesg::header) hdr;
	bytes payload;
};

class NodeTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Adds hook `name` to the tallix node, connected to a feeder hook of
	// the same name. The newhook result (0 or ENOMEM).
	int add_hook(const char *name);
	hook_priv *priv(const char *name);
	// Sends a packet into the tallix hook `name`; the rcvdata result.
	int send(const char *name, const bytes &pkt, const std::vector<size_t> &splits = {});

	// Sends a request carrying `arg` (arglen = its size) with this cookie;
	// the handler's result. Replies collect in replies_.
	int request(uint32_t cmd, const bytes &arg, uint32_t cookie = NGM_TALLIX_COOKIE);
	// The same from another node, or from none (no return address).
	int request_from(node_p from, uint32_t cmd, const bytes &arg, uint32_t cookie = NGM_TALLIX_COOKIE);
	// The usual request: hook name, and a value for messages 7 to 11.
	int msg(uint32_t cmd, const char *hook, int32_t value = 0);
	reply take_reply();  // the only reply since the last take

	void load_module();
	void make_node();
	void remove_nodes();

	module_t mod_ = nullptr;
	node_p feeder_ = nullptr;
	node_p node_ = nullptr;
	uint32_t next_token_ = 100;
	uint32_t last_token_ = 0;
	long base_netgraph_ = 0, base_msg_ = 0;
};

// The replies that reached feeder nodes, in order.
std::vector<reply> &feeder_replies();

}  // namespace tallix_test

#endif
