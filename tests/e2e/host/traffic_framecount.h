// traffic_framecount.h -- the messages of the tests' counting node type
// "framecount": per hook, the frames and bytes it received, the sum of
// their CRC-32s (a fingerprint of the multiset of frames) and the CRC-32s
// of the first frames in arrival order.
#ifndef TALLIX_TESTS_E2E_HOST_TRAFFIC_FRAMECOUNT_H
#define TALLIX_TESTS_E2E_HOST_TRAFFIC_FRAMECOUNT_H

#include <stddef.h>
#include <stdint.h>

#define NGM_FRAMECOUNT_COOKIE 1591310099u

enum {
	// Argument: the hook name, zero-terminated. Reply: framecount_counts.
	// ENOENT for a hook the node does not have.
	NGM_FRAMECOUNT_GET = 1,
};

#define FRAMECOUNT_SEQ 1024

struct framecount_counts {
	uint64_t frames;
	uint64_t bytes;
	uint64_t crc_sum;          // sum of the frames' CRC-32s, modulo 2^64
	uint32_t nseq;             // entries of seq filled (at most FRAMECOUNT_SEQ)
	uint32_t reserved;
	uint32_t seq[FRAMECOUNT_SEQ];  // CRC-32s of the first frames, in order
};
static_assert(sizeof(struct framecount_counts) == 32 + 4 * FRAMECOUNT_SEQ, "framecount_counts");

struct framecount_crc_table {
	uint32_t t[256];
	constexpr framecount_crc_table() : t()
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
			t[i] = c;
		}
	}
};
inline constexpr framecount_crc_table framecount_crc = {};

// CRC-32 (IEEE 802.3, as zlib computes it), continued from `crc`.
inline uint32_t framecount_crc32(uint32_t crc, const uint8_t *p, size_t n)
{
	crc = ~crc;
	while (n--)
		crc = framecount_crc.t[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

#endif
