// floor_loop -- the floor of the field benchmark: the least a per-flow
// accountant must do. One loop reads a capture with libpcap, decodes
// Ethernet and IPv4 as the tallix node does, and adds each packet's IP total
// length to its flow in an open-addressing hash table.
//
//   floor_loop [-m] [-v] [-o totals] capture.pcap
//
// -m maps the file and walks its records itself instead (classic pcap,
// either byte order): what a user could write in an afternoon.
// -v keys by protocol and ports (ICMP type and code; later fragments under
// ports 0), as a verbose hook does; the default keys by the two addresses.
// -o writes the totals in the form `tallixctl show` prints. The run's
// figures go to standard error.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "flow_text.h"

namespace {

struct slot {
	uint32_t src, dst;
	uint16_t sport, dport;
	uint8_t proto, used;
	uint32_t packets;
	uint64_t bytes;
};

struct table {
	std::vector<slot> slots;
	size_t mask, used = 0;

	explicit table(size_t cap) : slots(cap), mask(cap - 1) {}

	static uint64_t hash(uint32_t src, uint32_t dst, uint32_t ports, uint8_t proto)
	{
		// Both words through a full 64-bit finaliser: addresses differ
		// mostly in their last octets, which a bare multiply leaves high.
		uint64_t h = (uint64_t(src) << 32 | dst) ^ ((uint64_t(ports) << 8 | proto) * 0x9E3779B97F4A7C15ull);
		h ^= h >> 33;
		h *= 0xFF51AFD7ED558CCDull;
		h ^= h >> 33;
		h *= 0xC4CEB9FE1A85EC53ull;
		return h ^ (h >> 33);
	}
	void grow()
	{
		table bigger(slots.size() * 2);
		for (const slot &s : slots)
			if (s.used) {
				slot *d = bigger.find(s.src, s.dst, s.sport, s.dport, s.proto);
				*d = s;
			}
		bigger.used = used;
		*this = std::move(bigger);
	}
	// The slot of the key, or the empty slot where it belongs.
	slot *find(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto)
	{
		size_t i = hash(src, dst, uint32_t(sport) << 16 | dport, proto) & mask;
		for (;;) {
			slot *s = &slots[i];
			if (!s->used || (s->src == src && s->dst == dst && s->sport == sport &&
			                 s->dport == dport && s->proto == proto))
				return s;
			i = (i + 1) & mask;
		}
	}
	void add(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto,
	         uint16_t len)
	{
		slot *s = find(src, dst, sport, dport, proto);
		if (!s->used) {
			if ((used + 1) * 2 > slots.size()) {
				grow();
				s = find(src, dst, sport, dport, proto);
			}
			*s = slot{src, dst, sport, dport, proto, 1, 0, 0};
			used++;
		}
		s->packets++;
		s->bytes += len;
	}
};

inline uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// The records of a mapped classic pcap file, one after the other.
struct mapped_file {
	const uint8_t *base = nullptr;
	size_t size = 0, off = 24;
	bool swapped = false;

	bool open(const char *path)
	{
		int fd = ::open(path, O_RDONLY);
		struct stat st;
		if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 24)
			return false;
		size = size_t(st.st_size);
		void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
		close(fd);
		if (p == MAP_FAILED)
			return false;
		madvise(p, size, MADV_SEQUENTIAL);
		base = static_cast<const uint8_t *>(p);
		uint32_t magic;
		memcpy(&magic, base, 4);
		swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
		return swapped || magic == 0xa1b2c3d4 || magic == 0xa1b23c4d;
	}
	uint32_t u32(const uint8_t *p) const
	{
		uint32_t v;
		memcpy(&v, p, 4);
		return swapped ? __builtin_bswap32(v) : v;
	}
	// The next frame, or false at the end (or a record cut short).
	bool next(const uint8_t **data, uint32_t *caplen)
	{
		if (size - off < 16)
			return false;
		uint32_t incl = u32(base + off + 8);
		if (size - off - 16 < incl)
			return false;
		*data = base + off + 16;
		*caplen = incl;
		off += 16 + size_t(incl);
		return true;
	}
};

}  // namespace

int main(int argc, char **argv)
{
	bool verbose = false, mapped = false;
	const char *out = nullptr;
	int c;
	while ((c = getopt(argc, argv, "mvo:")) != -1) {
		switch (c) {
		case 'm': mapped = true; break;
		case 'v': verbose = true; break;
		case 'o': out = optarg; break;
		default:
			fprintf(stderr, "usage: floor_loop [-v] [-o totals] capture.pcap\n");
			return 2;
		}
	}
	if (optind + 1 != argc) {
		fprintf(stderr, "usage: floor_loop [-v] [-o totals] capture.pcap\n");
		return 2;
	}
	char err[PCAP_ERRBUF_SIZE];
	auto start = std::chrono::steady_clock::now();
	mapped_file mf;
	pcap_t *p = nullptr;
	if (mapped) {
		if (!mf.open(argv[optind])) {
			fprintf(stderr, "floor_loop: %s: cannot map a classic pcap file\n", argv[optind]);
			return 1;
		}
		goto walk;
	}
	{
	// A large stdio buffer: libpcap reads each record with fread, and
	// frames larger than the default buffer would each cost a read call.
	FILE *in = fopen(argv[optind], "rb");
	if (!in) {
		perror(argv[optind]);
		return 1;
	}
	static char inbuf[1 << 22];
	setvbuf(in, inbuf, _IOFBF, sizeof inbuf);
	p = pcap_fopen_offline(in, err);
	if (!p) {
		fprintf(stderr, "floor_loop: %s\n", err);
		return 1;
	}
	if (pcap_datalink(p) != DLT_EN10MB) {
		fprintf(stderr, "floor_loop: %s: not an Ethernet capture\n", argv[optind]);
		return 1;
	}
	}
walk:
	table t(1 << 16);
	uint64_t frames = 0, skipped = 0;
	struct pcap_pkthdr *h;
	const u_char *d;
	uint32_t len = 0;
	int rc = 0;
	while (mapped ? (mf.next(&d, &len) ? 1 : 0) : (rc = pcap_next_ex(p, &h, &d)) == 1) {
		frames++;
		if (!mapped)
			len = h->caplen;
		if (len < 14 + 20 || rd16(d + 12) != 0x0800) {
			skipped++;
			continue;
		}
		const uint8_t *ip = d + 14;
		uint32_t hl = (ip[0] & 0x0F) * 4u;
		if ((ip[0] >> 4) != 4 || hl < 20) {
			skipped++;
			continue;
		}
		uint32_t src, dst;
		memcpy(&src, ip + 12, 4);
		memcpy(&dst, ip + 16, 4);
		uint16_t iplen = rd16(ip + 2);
		if (!verbose) {
			t.add(src, dst, 0, 0, 0, iplen);
			continue;
		}
		uint8_t proto = ip[9];
		uint16_t sport = 0, dport = 0;
		if ((rd16(ip + 6) & 0x1FFF) == 0) {
			uint32_t rest = len - 14 > hl ? len - 14 - hl : 0;
			const uint8_t *l4 = ip + hl;
			uint32_t need = proto == 6 ? 20 : (proto == 1 || proto == 17) ? 8 : 0;
			if (rest < need) {
				skipped++;
				continue;
			}
			if (proto == 6 || proto == 17)
				sport = rd16(l4), dport = rd16(l4 + 2);
			else if (proto == 1)
				sport = l4[0], dport = l4[1];
		}
		t.add(src, dst, sport, dport, proto, iplen);
	}
	if (rc == -1) {
		fprintf(stderr, "floor_loop: %s\n", pcap_geterr(p));
		return 1;
	}
	if (p != nullptr)
		pcap_close(p);
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	if (out) {
		FILE *f = fopen(out, "w");
		if (!f) {
			perror(out);
			return 1;
		}
		for (const slot &s : t.slots)
			if (s.used)
				field::write_line(f, field::key{s.src, s.dst, s.sport, s.dport, s.proto},
				                  field::totals{s.packets, s.bytes}, verbose);
		if (fclose(f) != 0) {
			perror(out);
			return 1;
		}
	}
	fprintf(stderr, "floor_loop: %llu frames, %llu not accounted, %zu keys, %.3f s, %.0f frames/s\n",
	        (unsigned long long)frames, (unsigned long long)skipped, t.used, secs,
	        double(frames) / secs);
	return 0;
}
