// ng_tee.h -- the "tee" node type: a tap on a path.
//
// Hooks: "left", "right", "left2right", "right2left". A frame from left
// leaves by right, and a copy by left2right; one from right leaves by
// left, and a copy by right2left. A frame into left2right leaves by
// right, one into right2left by left. Hooks that are not connected are
// skipped.
//
// Integers are in host byte order.
#ifndef TALLIX_NETGRAPH_NG_TEE_H
#define TALLIX_NETGRAPH_NG_TEE_H

#include <cstddef>
#include <cstdint>

constexpr char NG_TEE_NODE_TYPE[] = "tee";
constexpr uint32_t NGM_TEE_COOKIE = 1591310004;

constexpr char NG_TEE_HOOK_RIGHT[] = "right";
constexpr char NG_TEE_HOOK_LEFT[] = "left";
constexpr char NG_TEE_HOOK_RIGHT2LEFT[] = "right2left";
constexpr char NG_TEE_HOOK_LEFT2RIGHT[] = "left2right";

enum : uint32_t {
	NGM_TEE_GET_STATS = 1,     // reply: ng_tee_stats
	NGM_TEE_CLR_STATS = 2,     // sets every count to zero
	NGM_TEE_GETCLR_STATS = 3,  // reply: ng_tee_stats, then zero
};

// One hook's counts since the hook was made or the counts cleared:
// frames (and their bytes) that arrived on it, and those sent out of it.
struct ng_tee_hookstat {
	uint64_t inOctets;
	uint64_t inFrames;
	uint64_t outOctets;
	uint64_t outFrames;
};
static_assert(sizeof(ng_tee_hookstat) == 32);
static_assert(offsetof(ng_tee_hookstat, inOctets) == 0);
static_assert(offsetof(ng_tee_hookstat, inFrames) == 8);
static_assert(offsetof(ng_tee_hookstat, outOctets) == 16);
static_assert(offsetof(ng_tee_hookstat, outFrames) == 24);

struct ng_tee_stats {
	ng_tee_hookstat right;
	ng_tee_hookstat left;
	ng_tee_hookstat right2left;
	ng_tee_hookstat left2right;
};
static_assert(sizeof(ng_tee_stats) == 128);
static_assert(offsetof(ng_tee_stats, right) == 0);
static_assert(offsetof(ng_tee_stats, left) == 32);
static_assert(offsetof(ng_tee_stats, right2left) == 64);
static_assert(offsetof(ng_tee_stats, left2right) == 96);

#endif
