// ng_tallix.h -- the control protocol of the "tallix" accounting node.
//
// Shared by the node and by its clients (tallixctl). Every block here is a
// wire format: its size and field offsets are fixed and proved below.
// Integers are in host byte order; IPv4 addresses and ports stay in network
// byte order, as in the packet. Times are signed seconds since the Epoch,
// 0 meaning never. Reserved bytes are zero in everything the node sends.
#ifndef TALLIX_NG_TALLIX_H
#define TALLIX_NG_TALLIX_H

#include <cstddef>
#include <cstdint>

constexpr char NG_TALLIX_NODE_TYPE[] = "tallix";

// Type cookie carried by every request (and echoed in every reply).
constexpr uint32_t NGM_TALLIX_COOKIE = 979555896;  // 0x3A62D638

// Control API version reported by NGM_TALLIX_VERSION.
constexpr int32_t TALLIX_API_VERSION = 3;

// Message numbers (the `cmd` of the message header).
enum : uint32_t {
	NGM_TALLIX_HINFO = 1,    // hook_info of a hook
	NGM_TALLIX_AINFO = 2,    // db_stats of the active database
	NGM_TALLIX_CINFO = 3,    // db_stats of the checkpointed database
	NGM_TALLIX_CHECK = 4,    // checkpoint (no reply)
	NGM_TALLIX_SHOW = 5,     // next chunk of the checkpointed database
	NGM_TALLIX_CLEAR = 6,    // discard the checkpointed database (no reply)
	NGM_TALLIX_STHRS = 7,    // set the record threshold (no reply)
	NGM_TALLIX_SETDLT = 8,   // set the data-link type (no reply)
	NGM_TALLIX_DLEVEL = 9,   // set the debug level (no reply)
	NGM_TALLIX_SFLAGS = 10,  // set flag bits (no reply)
	NGM_TALLIX_CFLAGS = 11,  // clear flag bits (no reply)
	NGM_TALLIX_VERSION = 12, // version_info
};

// Hook flags (hook_info.flags).
enum : uint32_t {
	FLAG_INCOMING = 1,  // the hook carries incoming traffic
	FLAG_VERBOSE = 2,   // keys hold protocol and ports (ICMP type and code)
	FLAG_SAVEUID = 4,   // verbose keys of TCP/UDP hold the local socket's uid
	FLAG_SAVETIME = 8,  // clients print the record times
};

// Debug bits (hook_info.debug_level).
enum : uint32_t {
	DEBUG_MESSAGES = 1,  // trace every control message
	DEBUG_PACKETS = 8,   // trace packet decoding
};

// Data-link types of the frames a hook takes.
constexpr int32_t DLT_EN10MB = 1;     // Ethernet
constexpr int32_t DLT_RAW = 12;       // bare IPv4 packets
constexpr int32_t DLT_NGGIF = 1000;   // one address-family byte, then IPv4

constexpr int FLOW_HASH_SIZE = 512;     // buckets per flow table
constexpr int FLOW_CHUNK_RECORDS = 50;  // records per chunk

constexpr size_t TALLIX_HOOK_NAME_SIZE = 32;
constexpr size_t TALLIX_MODULE_VERSION_SIZE = 512;

// Argument of every request. `value` is read by messages 7 to 11 only;
// their argument is 36 bytes, every other request's is 32.
struct hook_arg {
	char hook_name[TALLIX_HOOK_NAME_SIZE];
	int32_t value;
};
constexpr uint32_t HOOK_ARG_NAME_LEN = offsetof(hook_arg, value);  // 32
constexpr uint32_t HOOK_ARG_VALUE_LEN = sizeof(hook_arg);          // 36

// Reply to NGM_TALLIX_VERSION.
struct version_info {
	int32_t api_version;
	char module_version[TALLIX_MODULE_VERSION_SIZE];  // zero-terminated
};

// A hook's totals and settings; reply to NGM_TALLIX_HINFO.
struct hook_info {
	uint32_t total_packets;    // packets that reached accounting
	uint32_t reserved0;
	uint64_t total_bytes;      // their IP total lengths
	uint32_t record_count;     // records in the active table
	uint32_t debug_level;      // DEBUG_* bits
	uint32_t threshold;        // most records the active table may take
	uint32_t reserved1;
	int64_t threshold_exceeded;  // time of the last refused new flow
	uint32_t flags;            // FLAG_* bits
	int32_t dlt;               // DLT_* of the frames on the hook
};

// Statistics of one database; reply to NGM_TALLIX_AINFO and _CINFO.
struct db_stats {
	uint32_t packets;          // packets counted into records
	uint32_t reserved0;
	uint64_t bytes;
	uint32_t exceed_packets;   // packets refused: no record, none made
	uint32_t reserved1;
	uint64_t exceed_bytes;
	int64_t created;           // start of the database
	int64_t last_updated;      // last accounted packet, or the checkpoint
};

// The key of a flow: bytes 0 to 19 of its record, compared byte-wise.
struct flow_key {
	uint32_t src;              // network order
	uint32_t dst;              // network order
	uint8_t proto;             // 0 unless the hook is verbose
	uint8_t reserved[3];
	uint16_t sport;            // network order; ICMP type for ICMP
	uint16_t dport;            // network order; ICMP code for ICMP
	int32_t uid;               // local socket owner, -1 none, 0 not looked up
};

// One flow of one database; also the unit of the record file.
struct flow_record {
	flow_key key;
	uint32_t packets;
	int64_t time;              // first packet of the flow in this database
	uint64_t bytes;
};

// A block of records in a bucket's list; the SHOW reply payload.
struct flow_chunk {
	uint8_t reserved0[16];
	int32_t count;             // records in use, 0 to 50
	uint32_t reserved1;
	flow_record records[FLOW_CHUNK_RECORDS];
	flow_chunk *next;          // bucket link; zero in a SHOW reply
};

// Whole sizes of the replies, message header included.
constexpr size_t NG_TALLIX_MSG_HEADER_SIZE = 56;

// -- layout proofs --------------------------------------------------------
static_assert(sizeof(hook_arg) == 36);
static_assert(offsetof(hook_arg, hook_name) == 0);
static_assert(offsetof(hook_arg, value) == 32);

static_assert(sizeof(version_info) == 516);
static_assert(offsetof(version_info, api_version) == 0);
static_assert(offsetof(version_info, module_version) == 4);

static_assert(sizeof(hook_info) == 48);
static_assert(offsetof(hook_info, total_packets) == 0);
static_assert(offsetof(hook_info, total_bytes) == 8);
static_assert(offsetof(hook_info, record_count) == 16);
static_assert(offsetof(hook_info, debug_level) == 20);
static_assert(offsetof(hook_info, threshold) == 24);
static_assert(offsetof(hook_info, threshold_exceeded) == 32);
static_assert(offsetof(hook_info, flags) == 40);
static_assert(offsetof(hook_info, dlt) == 44);

static_assert(sizeof(db_stats) == 48);
static_assert(offsetof(db_stats, packets) == 0);
static_assert(offsetof(db_stats, bytes) == 8);
static_assert(offsetof(db_stats, exceed_packets) == 16);
static_assert(offsetof(db_stats, exceed_bytes) == 24);
static_assert(offsetof(db_stats, created) == 32);
static_assert(offsetof(db_stats, last_updated) == 40);

static_assert(sizeof(flow_key) == 20);
static_assert(offsetof(flow_key, src) == 0);
static_assert(offsetof(flow_key, dst) == 4);
static_assert(offsetof(flow_key, proto) == 8);
static_assert(offsetof(flow_key, reserved) == 9);
static_assert(offsetof(flow_key, sport) == 12);
static_assert(offsetof(flow_key, dport) == 14);
static_assert(offsetof(flow_key, uid) == 16);

static_assert(sizeof(flow_record) == 40);
static_assert(offsetof(flow_record, key) == 0);
static_assert(offsetof(flow_record, packets) == 20);
static_assert(offsetof(flow_record, time) == 24);
static_assert(offsetof(flow_record, bytes) == 32);

static_assert(sizeof(flow_chunk) == 2032);
static_assert(offsetof(flow_chunk, count) == 16);
static_assert(offsetof(flow_chunk, records) == 24);
static_assert(offsetof(flow_chunk, next) == 2024);

static_assert(NG_TALLIX_MSG_HEADER_SIZE + sizeof(hook_info) == 104);
static_assert(NG_TALLIX_MSG_HEADER_SIZE + sizeof(flow_chunk) == 2088);
static_assert(NG_TALLIX_MSG_HEADER_SIZE + sizeof(version_info) == 572);

#endif
