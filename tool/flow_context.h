// flow_context.h -- what IPFIX and NetFlow v9 records carry that the
// record files do not hold: the observation domain, the interface and
// direction of the hook, and the billing periods of the records.
#ifndef TALLIX_TOOL_FLOW_CONTEXT_H
#define TALLIX_TOOL_FLOW_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "export.h"

// The observation domain of a file's records: -o when given; else, for a
// file named NODE.HOOK.YYYY-MM-DD.rec, the CRC-32 (IEEE 802.3, zlib's) of
// "NODE:HOOK"; else 0.
uint32_t flow_domain(const export_file *f);
uint32_t flow_crc32(const char *s, size_t n);

// The domain, direction and interface of a file's records. The interface
// is asked of ngd once per hook and run; 0 when ngd does not answer, or
// the hook's peer is not an interface node.
flow_meta flow_file_meta(const export_file *f);
void flow_context_close();

// One billing period of a record file, as the ledger tells it: the
// records up to end_offset (bytes from the file's start) are its own.
struct flow_period {
	uint64_t end_offset;
	int64_t start;           // the checkpointed database's creation, 0 unknown
	int64_t end;             // its last update: the period's end
	bool source_known;       // the ledger names what fed the hook
	char iface[64];          // ... an interface node of this name; "" another kind
};

// The index of the interface whose ngd node is named `node`, asked of ngd
// once per name and run; 0 when ngd does not answer or has no such node.
uint32_t flow_interface_index(const char *node);

// The periods of a file, from billing.YYYY-MM-DD.ledger in its folder,
// in order; none when there is no such ledger or the file's name does
// not tell its node and hook. The ledger's tenth field names the node
// and hook that fed the hook in the period ("iface:eth0/in_ether"). Its records begin after `header` bytes and
// take `record_size` each.
void flow_load_periods(const export_file *f, size_t header, size_t record_size,
    std::vector<flow_period> *out);

#endif
