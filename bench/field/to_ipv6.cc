// to_ipv6 -- the IPv6 version of a field capture: every IPv4 frame of a
// traffic_gen capture rewritten as the IPv6 packet that carries the same
// transport, so that tallix6 can be measured beside tallix on the same
// flows.
//
//   to_ipv6 IN.pcap OUT_PREFIX
//
// Writes OUT_PREFIX.pcap and OUT_PREFIX.meta (key=value: frames, bytes,
// the IPv6 packets and the sum of their sizes above the link layer, 40
// plus the payload length, which a tallix6 hook must total). Addresses map
// one to one: a.b.c.d becomes 2001:db8::a.b.c.d, so the flows, and the
// number of records each key form makes, are the IPv4 capture's. IP
// options become a hop-by-hop header, a fragment (offset or more
// fragments) a fragment header with the same offset, so the walk over the
// extension headers is measured too; ICMP becomes ICMPv6 with its type
// and code. Frames that carry no IPv4 are left
// out. The snap length of the input is kept as its cut: a frame holds at
// most its input's captured bytes plus the headers the rewrite adds.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

struct pcap_header {
	uint32_t magic;
	uint16_t major, minor;
	int32_t zone;
	uint32_t sigfigs, snaplen, linktype;
};
struct record_header {
	uint32_t sec, usec, caplen, len;
};
static_assert(sizeof(pcap_header) == 24 && sizeof(record_header) == 16);

}  // namespace

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: to_ipv6 IN.pcap OUT_PREFIX\n");
		return 2;
	}
	FILE *in = fopen(argv[1], "rb");
	if (in == nullptr) {
		fprintf(stderr, "to_ipv6: %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	const std::string prefix = argv[2];
	FILE *out = fopen((prefix + ".pcap").c_str(), "wb");
	if (out == nullptr) {
		fprintf(stderr, "to_ipv6: %s.pcap: %s\n", prefix.c_str(), strerror(errno));
		return 1;
	}
	pcap_header ph;
	if (fread(&ph, sizeof ph, 1, in) != 1 || ph.magic != 0xa1b2c3d4 || ph.linktype != 1) {
		fprintf(stderr, "to_ipv6: %s: not a little-endian Ethernet pcap file\n", argv[1]);
		return 1;
	}
	ph.snaplen += 40;
	fwrite(&ph, sizeof ph, 1, out);

	uint64_t frames = 0, packets = 0, bytes = 0, with_options = 0, fragments = 0;
	std::vector<uint8_t> f(65536 + 64), g(65536 + 128);
	record_header rh;
	while (fread(&rh, sizeof rh, 1, in) == 1) {
		if (rh.caplen > 65536 || fread(f.data(), 1, rh.caplen, in) != rh.caplen) {
			fprintf(stderr, "to_ipv6: %s: cut short\n", argv[1]);
			return 1;
		}
		frames++;
		if (rh.caplen < 14 + 20 || be16(&f[12]) != 0x0800)
			continue;
		const uint8_t *ip = &f[14];
		const uint32_t ihl = (ip[0] & 0x0f) * 4u;
		const uint32_t total = be16(ip + 2);
		if (ip[0] >> 4 != 4 || ihl < 20 || total < ihl || rh.caplen < 14 + ihl)
			continue;
		const uint16_t frag = be16(ip + 6);
		const bool fragmented = (frag & 0x3fff) != 0;

		// Ethernet, then the IPv6 header, then the extension headers.
		memcpy(g.data(), f.data(), 12);
		put16(&g[12], 0x86dd);
		uint8_t *h6 = &g[14];
		memset(h6, 0, 40);
		h6[0] = 0x60;
		h6[7] = ip[8];
		static const uint8_t prefix6[12] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0};
		memcpy(h6 + 8, prefix6, 12);
		memcpy(h6 + 20, ip + 12, 4);
		memcpy(h6 + 24, prefix6, 12);
		memcpy(h6 + 36, ip + 16, 4);
		uint8_t *at = h6 + 40;
		uint8_t *next = h6 + 6;
		if (ihl > 20) {
			*next = 0;
			memset(at, 0, 8);
			at[2] = 1;  // PadN over the rest
			at[3] = 4;
			next = at;
			at += 8;
			with_options++;
		}
		if (fragmented) {
			*next = 44;
			memset(at, 0, 8);
			put16(at + 2, uint16_t((frag & 0x1fff) << 3 | ((frag & 0x2000) ? 1 : 0)));
			memcpy(at + 6, ip + 4, 2);
			next = at;
			at += 8;
			fragments++;
		}
		// ICMP becomes ICMPv6 with the same type and code, so that its
		// flows keep their keys.
		*next = ip[9] == 1 ? 58 : ip[9];
		const uint32_t ext = uint32_t(at - (h6 + 40));
		const uint32_t payload = total - ihl;
		put16(h6 + 4, uint16_t(ext + payload));
		// The transport bytes the input kept.
		const uint32_t kept = rh.caplen - 14 - ihl < payload ? rh.caplen - 14 - ihl : payload;
		memcpy(at, ip + ihl, kept);
		record_header oh = rh;
		oh.caplen = 14 + 40 + ext + kept;
		oh.len = 14 + 40 + ext + payload;
		fwrite(&oh, sizeof oh, 1, out);
		fwrite(g.data(), 1, oh.caplen, out);
		packets++;
		bytes += 40 + ext + payload;
	}
	if (ferror(in) || fclose(out) != 0) {
		fprintf(stderr, "to_ipv6: %s\n", strerror(errno));
		return 1;
	}
	fclose(in);
	FILE *m = fopen((prefix + ".meta").c_str(), "w");
	if (m == nullptr)
		return 1;
	fprintf(m, "input_frames=%llu\nframes=%llu\nbytes=%llu\nwith_options=%llu\nfragments=%llu\n",
	    (unsigned long long)frames, (unsigned long long)packets, (unsigned long long)bytes,
	    (unsigned long long)with_options, (unsigned long long)fragments);
	fclose(m);
	return 0;
}
