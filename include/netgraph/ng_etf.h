// ng_etf.h -- the "etf" node type: Ethernet frames split by EtherType.
//
// Hooks: "downstream", "nomatch", and any other name, which gets the
// frames of the EtherType a filter binds it to. A frame from downstream
// whose EtherType (the one after the source address) matches a filter
// leaves by that filter's hook unchanged; the others leave by nomatch.
// A frame into any other hook leaves by downstream.
//
// Integers are in host byte order.
#ifndef TALLIX_NETGRAPH_NG_ETF_H
#define TALLIX_NETGRAPH_NG_ETF_H

#include <cstddef>
#include <cstdint>

#include "ng_message.h"

constexpr char NG_ETF_NODE_TYPE[] = "etf";
constexpr uint32_t NGM_ETF_COOKIE = 1591310005;

constexpr char NG_ETF_HOOK_DOWNSTREAM[] = "downstream";
constexpr char NG_ETF_HOOK_NOMATCH[] = "nomatch";

enum : uint32_t {
	// Reply: ng_etf_stats.
	NGM_ETF_GET_STATUS = 1,
	// Argument: ng_etf_filter. Binds an existing hook (neither downstream
	// nor nomatch) to an EtherType. EINVAL when the EtherType has a filter
	// already or the hook is a fixed one; ENOENT when there is no such
	// hook. A hook may take several EtherTypes; its filters go with it.
	NGM_ETF_SET_FILTER = 2,
};

struct ng_etf_filter {
	char matchhook[NG_HOOKSIZ];
	uint16_t ethertype;
	uint16_t reserved;
};
static_assert(sizeof(ng_etf_filter) == 36);
static_assert(offsetof(ng_etf_filter, matchhook) == 0);
static_assert(offsetof(ng_etf_filter, ethertype) == 32);
static_assert(offsetof(ng_etf_filter, reserved) == 34);

// Frames since the node was made.
struct ng_etf_stats {
	uint64_t packets_in;   // frames from downstream
	uint64_t packets_out;  // frames sent out of downstream
};
static_assert(sizeof(ng_etf_stats) == 16);
static_assert(offsetof(ng_etf_stats, packets_in) == 0);
static_assert(offsetof(ng_etf_stats, packets_out) == 8);

#endif
