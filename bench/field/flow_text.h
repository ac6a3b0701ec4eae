// flow_text.h -- per-flow totals as the field benchmark writes and compares
// them: the same tab-separated lines as `tallixctl show` prints.
//
//   hosts key:   src \t dst \t packets \t bytes
//   verbose key: src \t sport \t dst \t dport \t proto \t packets \t bytes
//
// Addresses are dotted quads; ports (ICMP type and code) are decimal.
#ifndef TALLIX_BENCH_FIELD_FLOW_TEXT_H
#define TALLIX_BENCH_FIELD_FLOW_TEXT_H

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace field {

// A flow key in host-friendly form: addresses as read from the packet
// (network order in memory), ports and protocol as numbers.
struct key {
	uint32_t src = 0, dst = 0;  // network order
	uint16_t sport = 0, dport = 0;
	uint8_t proto = 0;

	bool operator==(const key &o) const
	{
		return src == o.src && dst == o.dst && sport == o.sport && dport == o.dport &&
		       proto == o.proto;
	}
	bool operator<(const key &o) const
	{
		uint32_t a = ntohl(src), b = ntohl(o.src);
		if (a != b)
			return a < b;
		a = ntohl(dst), b = ntohl(o.dst);
		if (a != b)
			return a < b;
		if (proto != o.proto)
			return proto < o.proto;
		if (sport != o.sport)
			return sport < o.sport;
		return dport < o.dport;
	}
};

struct key_hash {
	size_t operator()(const key &k) const
	{
		uint64_t h = (uint64_t(k.src) << 32 | k.dst) ^
		             ((uint64_t(k.sport) << 24 | uint64_t(k.dport) << 8 | k.proto) * 0x9E3779B97F4A7C15ull);
		h ^= h >> 33;
		h *= 0xFF51AFD7ED558CCDull;
		h ^= h >> 33;
		h *= 0xC4CEB9FE1A85EC53ull;
		return size_t(h ^ (h >> 33));
	}
};

struct totals {
	uint64_t packets = 0, bytes = 0;
};

inline void format_addr(uint32_t a, char out[16])
{
	const uint8_t *b = reinterpret_cast<const uint8_t *>(&a);
	snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

inline void write_line(FILE *f, const key &k, const totals &t, bool verbose)
{
	char s[16], d[16];
	format_addr(k.src, s);
	format_addr(k.dst, d);
	if (verbose)
		fprintf(f, "%s\t%u\t%s\t%u\t%u\t%llu\t%llu\n", s, k.sport, d, k.dport, k.proto,
		        (unsigned long long)t.packets, (unsigned long long)t.bytes);
	else
		fprintf(f, "%s\t%s\t%llu\t%llu\n", s, d, (unsigned long long)t.packets,
		        (unsigned long long)t.bytes);
}

}  // namespace field

#endif
