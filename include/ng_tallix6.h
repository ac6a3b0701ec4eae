// ng_tallix6.h -- the control protocol and record file of the "tallix6"
// accounting node, the IPv6 sibling of "tallix".
//
// Contract. tallix6 speaks tallix's protocol with its own cookie: every
// message number, argument and reply block is tallix's (include/ng_tallix.h:
// hook_arg, version_info, hook_info, db_stats, the FLAG_*, DEBUG_* and DLT_*
// values, FLOW_HASH_SIZE and FLOW_CHUNK_RECORDS), except that a flow is a
// flow6_record and a SHOW reply carries a flow6_chunk. For tallix6, DLT_RAW
// means bare IPv6 packets and DLT_NGGIF a family byte of 28 (FreeBSD's
// AF_INET6) before the IPv6 packet. Integers are in host byte order;
// addresses and ports in network byte order, as in the packet.
//
// A tallix6 record file is one tallix6_file_header at offset 0, then
// flow6_record images, nothing between or after them. A writer appending to
// an existing file writes the header only when the file is empty. A reader
// refuses a file whose header it does not know (magic, version, record size
// or family) and one whose length after the header is not a whole number of
// records. The header cannot be mistaken for a tallix record: its bytes 9 to
// 11 are never zero, where a tallix record's reserved bytes always are. The
// 40-byte tallix record file stays headerless.
#ifndef TALLIX_NG_TALLIX6_H
#define TALLIX_NG_TALLIX6_H

#include <cstddef>
#include <cstdint>

#include "ng_tallix.h"

constexpr char NG_TALLIX6_NODE_TYPE[] = "tallix6";

// Type cookie carried by every tallix6 request (and echoed in every reply).
constexpr uint32_t NGM_TALLIX6_COOKIE = 1688217091;  // 0x64A02603

// Control API version reported by NGM_TALLIX6_VERSION.
constexpr int32_t TALLIX6_API_VERSION = 1;

// Message numbers: tallix's, one for one.
enum : uint32_t {
	NGM_TALLIX6_HINFO = NGM_TALLIX_HINFO,      // hook_info of a hook
	NGM_TALLIX6_AINFO = NGM_TALLIX_AINFO,      // db_stats, active database
	NGM_TALLIX6_CINFO = NGM_TALLIX_CINFO,      // db_stats, checkpointed
	NGM_TALLIX6_CHECK = NGM_TALLIX_CHECK,      // checkpoint (no reply)
	NGM_TALLIX6_SHOW = NGM_TALLIX_SHOW,        // next flow6_chunk
	NGM_TALLIX6_CLEAR = NGM_TALLIX_CLEAR,      // discard checkpointed (no reply)
	NGM_TALLIX6_STHRS = NGM_TALLIX_STHRS,      // set the threshold (no reply)
	NGM_TALLIX6_SETDLT = NGM_TALLIX_SETDLT,    // set the data-link type
	NGM_TALLIX6_DLEVEL = NGM_TALLIX_DLEVEL,    // set the debug level
	NGM_TALLIX6_SFLAGS = NGM_TALLIX_SFLAGS,    // set flag bits
	NGM_TALLIX6_CFLAGS = NGM_TALLIX_CFLAGS,    // clear flag bits
	NGM_TALLIX6_VERSION = NGM_TALLIX_VERSION,  // version_info
};

// The family byte of a DLT_NGGIF frame that carries IPv6.
constexpr uint8_t TALLIX6_GIF_AF_INET6 = 28;

constexpr size_t TALLIX6_ADDR_SIZE = 16;

// The key of an IPv6 flow: bytes 0 to 43 of its record, compared byte-wise.
struct flow6_key {
	uint8_t src[TALLIX6_ADDR_SIZE];  // network order
	uint8_t dst[TALLIX6_ADDR_SIZE];  // network order
	uint8_t proto;             // upper-layer protocol; 0 unless verbose
	uint8_t reserved[3];
	uint16_t sport;            // network order; ICMPv6 type for ICMPv6
	uint16_t dport;            // network order; ICMPv6 code for ICMPv6
	int32_t uid;               // local socket owner, -1 none, 0 not looked up
};

// One IPv6 flow of one database; also the unit of the record file.
struct flow6_record {
	flow6_key key;
	uint32_t packets;
	int64_t time;              // first packet of the flow in this database
	uint64_t bytes;            // 40 + payload length (or jumbo length)
};

// A block of records in a bucket's list; the SHOW reply payload.
struct flow6_chunk {
	uint8_t reserved0[16];
	int32_t count;             // records in use, 0 to 50
	uint32_t reserved1;
	flow6_record records[FLOW_CHUNK_RECORDS];
	flow6_chunk *next;         // bucket link; zero in a SHOW reply
};

// The header that begins every tallix6 record file.
constexpr char TALLIX6_FILE_MAGIC[12] = {
	'\x89', 'T', 'A', 'L', 'L', 'I', 'X', '6', '\r', '\n', '\x1a', '\n'};
constexpr uint32_t TALLIX6_FILE_VERSION = 1;
constexpr uint32_t TALLIX6_FILE_FAMILY_INET6 = 6;  // the IP version

struct tallix6_file_header {
	char magic[12];            // TALLIX6_FILE_MAGIC
	uint32_t version;          // TALLIX6_FILE_VERSION
	uint32_t record_size;      // sizeof(flow6_record), 64
	uint32_t family;           // TALLIX6_FILE_FAMILY_INET6
};

// -- layout proofs --------------------------------------------------------
static_assert(sizeof(flow6_key) == 44);
static_assert(offsetof(flow6_key, src) == 0);
static_assert(offsetof(flow6_key, dst) == 16);
static_assert(offsetof(flow6_key, proto) == 32);
static_assert(offsetof(flow6_key, reserved) == 33);
static_assert(offsetof(flow6_key, sport) == 36);
static_assert(offsetof(flow6_key, dport) == 38);
static_assert(offsetof(flow6_key, uid) == 40);

static_assert(sizeof(flow6_record) == 64);
static_assert(offsetof(flow6_record, key) == 0);
static_assert(offsetof(flow6_record, packets) == 44);
static_assert(offsetof(flow6_record, time) == 48);
static_assert(offsetof(flow6_record, bytes) == 56);

static_assert(sizeof(flow6_chunk) == 3232);
static_assert(offsetof(flow6_chunk, count) == 16);
static_assert(offsetof(flow6_chunk, records) == 24);
static_assert(offsetof(flow6_chunk, next) == 3224);

static_assert(sizeof(tallix6_file_header) == 24);
static_assert(offsetof(tallix6_file_header, magic) == 0);
static_assert(offsetof(tallix6_file_header, version) == 12);
static_assert(offsetof(tallix6_file_header, record_size) == 16);
static_assert(offsetof(tallix6_file_header, family) == 20);
static_assert(TALLIX6_FILE_MAGIC[9] != 0 && TALLIX6_FILE_MAGIC[10] != 0 && TALLIX6_FILE_MAGIC[11] != 0);

static_assert(NG_TALLIX_MSG_HEADER_SIZE + sizeof(flow6_chunk) == 3288);

#endif
