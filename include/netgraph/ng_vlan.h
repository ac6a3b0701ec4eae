// ng_vlan.h -- the "vlan" node type: a VLAN trunk split by VLAN id.
//
// Hooks: "downstream" (the trunk), "nomatch", and any other name, which
// carries the frames of the VLAN a filter binds it to. A frame from
// downstream whose outer tag (802.1Q, EtherType 0x8100, or 802.1ad,
// 0x88A8) carries the VLAN id of a filter leaves by that filter's hook
// with the tag removed; untagged frames and those of other VLANs leave by
// nomatch unchanged. A frame into a filter's hook leaves by downstream
// tagged (802.1Q) with its VLAN id; one into nomatch leaves unchanged.
// The priority and drop-eligible bits of a tag take no part in matching.
//
// Integers are in host byte order.
#ifndef TALLIX_NETGRAPH_NG_VLAN_H
#define TALLIX_NETGRAPH_NG_VLAN_H

#include <cstddef>
#include <cstdint>

#include "ng_message.h"

constexpr char NG_VLAN_NODE_TYPE[] = "vlan";
constexpr uint32_t NGM_VLAN_COOKIE = 1591310003;

constexpr char NG_VLAN_HOOK_DOWNSTREAM[] = "downstream";
constexpr char NG_VLAN_HOOK_NOMATCH[] = "nomatch";

constexpr uint16_t NG_VLAN_VID_MIN = 1;
constexpr uint16_t NG_VLAN_VID_MAX = 4094;

enum : uint32_t {
	// Argument: ng_vlan_filter. Binds an existing hook (neither downstream
	// nor nomatch) to a VLAN id. EINVAL for an id outside 1-4094, a hook
	// or an id already bound, or one of the two fixed hooks; ENOENT when
	// the node has no such hook.
	NGM_VLAN_ADD_FILTER = 1,
	// Argument: a hook name (NG_HOOKSIZ bytes, zero-ended). Unbinds that
	// hook; ENOENT when no filter has it.
	NGM_VLAN_DEL_FILTER = 2,
	// Reply: ng_vlan_table, the filters in order of VLAN id.
	NGM_VLAN_GET_TABLE = 3,
};

struct ng_vlan_filter {
	char hook[NG_HOOKSIZ];
	uint16_t vlan;        // VLAN id, 1-4094
	uint16_t reserved;
};
static_assert(sizeof(ng_vlan_filter) == 36);
static_assert(offsetof(ng_vlan_filter, hook) == 0);
static_assert(offsetof(ng_vlan_filter, vlan) == 32);
static_assert(offsetof(ng_vlan_filter, reserved) == 34);

struct ng_vlan_table {
	uint32_t n;           // entries in filter[]
	uint32_t reserved;
	ng_vlan_filter filter[];
};
static_assert(sizeof(ng_vlan_table) == 8);
static_assert(offsetof(ng_vlan_table, n) == 0);
static_assert(offsetof(ng_vlan_table, filter) == 8);

#endif
