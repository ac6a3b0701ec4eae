// traffic_gen -- writes a deterministic, realistic Ethernet capture (pcap)
// and beside it the true per-flow totals that an accounting node must
// report for it.
//
//   traffic_gen [-p packets] [-f flows] [-r seed] [-s snaplen] [-k skew] -o PREFIX
//
// Writes PREFIX.pcap, PREFIX.hosts (totals per source and destination),
// PREFIX.flows (totals per verbose key: protocol, ports or ICMP type and
// code, later fragments under ports 0), PREFIX.tuples (the same with every
// fragment under its datagram's ports, as a reassembling accountant keys
// it), the same three with the suffix .wire whose bytes are those of the
// frames after the Ethernet header (padding of short frames included, as
// tools that count the frame report them), and PREFIX.meta (key=value
// counts).
// Bytes are IP total lengths. The truth comes from the generator's own
// model of each packet, not from decoding the bytes it wrote.
//
// The mix: heavy-tailed flow sizes (many one-packet mice, a few elephants),
// about 80% TCP, 15% UDP, 4% ICMP and 1% GRE packets, fragmented UDP and
// ICMP datagrams, IP options on some flows, addresses from a few /16s,
// short frames padded to 60 bytes, and some IPv6 and ARP frames that carry
// no IPv4 and count nowhere.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "../support/rng.h"
#include "flow_text.h"

namespace {

using bench::rng;

enum kind : uint8_t { K_TCP, K_UDP, K_ICMP, K_GRE, K_COUNT };
constexpr double kind_share[K_COUNT] = {0.80, 0.15, 0.04, 0.01};
constexpr uint8_t kind_proto[K_COUNT] = {6, 17, 1, 47};

struct flow {
	uint32_t src, dst;     // network order
	uint16_t sport, dport; // host order; ICMP: type, code
	uint8_t kind;
	uint8_t ihl;           // header length in bytes: 20, or 24 with an option
	uint8_t frags;         // fragments per datagram, 0 when not fragmented
	uint8_t bulk;          // mostly full-size packets
	uint32_t packets;      // packets this flow sends in the capture
	uint32_t sent;
	uint16_t last_len;     // IP length of the last fragment of each datagram
	uint16_t ident;        // identification of the current datagram
};

struct options {
	uint64_t packets = 5000000;
	uint32_t flows = 100000;
	uint64_t seed = 1;
	uint32_t snaplen = 128;  // headers, as accounting captures are taken
	const char *prefix = nullptr;
};

void usage()
{
	fprintf(stderr,
	        "usage: traffic_gen [-p packets] [-f flows] [-r seed] [-s snaplen] -o prefix\n");
	exit(2);
}

bool parse_u64(const char *s, uint64_t *out)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s, &end, 10);
	if (errno || end == s || *end || s[0] == '-')
		return false;
	*out = v;
	return true;
}

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint32_t v;
	uint8_t bytes[4] = {a, b, c, d};
	memcpy(&v, bytes, 4);
	return v;
}

// The /16s the hosts live in: clients in four, servers in two.
constexpr uint8_t client_nets[][2] = {{10, 1}, {10, 20}, {172, 16}, {192, 168}};
constexpr uint8_t server_nets[][2] = {{198, 18}, {100, 64}};

void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

uint16_t ip_checksum(const uint8_t *h, int len)
{
	uint32_t sum = 0;
	for (int i = 0; i < len; i += 2)
		sum += uint32_t(h[i]) << 8 | h[i + 1];
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return uint16_t(~sum);
}

struct pcap_out {
	FILE *f;
	std::vector<uint8_t> buf;
	uint32_t snaplen;
	uint64_t frame_bytes = 0;

	bool open(const std::string &path, uint32_t snap)
	{
		snaplen = snap;
		f = fopen(path.c_str(), "wb");
		if (!f)
			return false;
		setvbuf(f, nullptr, _IOFBF, 1 << 22);
		uint8_t hdr[24] = {};
		uint32_t magic = 0xA1B2C3D4, snap32 = snap, link = 1;  // DLT_EN10MB
		uint16_t vmaj = 2, vmin = 4;
		memcpy(hdr, &magic, 4);
		memcpy(hdr + 4, &vmaj, 2);
		memcpy(hdr + 6, &vmin, 2);
		memcpy(hdr + 16, &snap32, 4);
		memcpy(hdr + 20, &link, 4);
		return fwrite(hdr, 1, 24, f) == 24;
	}
	void record(uint64_t ts_us, const uint8_t *frame, uint32_t len)
	{
		uint32_t cap = std::min(len, snaplen);
		uint32_t rec[4] = {uint32_t(ts_us / 1000000), uint32_t(ts_us % 1000000), cap, len};
		fwrite(rec, 1, 16, f);
		fwrite(frame, 1, cap, f);
		frame_bytes += len;
	}
	bool close() { return fflush(f) == 0 && !ferror(f) && fclose(f) == 0; }
};

// Distributes the packets over the flows: every flow has one; about 45%
// stay mice of one packet, 25% get a few more, and the rest share what is
// left by a Pareto weight, so a few flows become elephants.
void size_flows(std::vector<flow> &flows, uint64_t ipv4_packets, rng &r)
{
	uint64_t extra = ipv4_packets - flows.size();
	std::vector<double> weight(flows.size(), 0.0);
	double wsum = 0;
	for (size_t i = 0; i < flows.size(); i++) {
		flows[i].packets = 1;
		double u = r.unit();
		if (u < 0.45)
			continue;
		if (u < 0.70) {
			uint32_t more = std::min<uint64_t>(extra, r.range(1, 5));
			flows[i].packets += more;
			extra -= more;
			continue;
		}
		double w = std::pow(1.0 - r.unit(), -1.0 / 1.15);
		weight[i] = std::min(w, 1e7);
		wsum += weight[i];
	}
	if (wsum == 0) {
		flows[0].packets += uint32_t(extra);
		return;
	}
	uint64_t given = 0;
	for (size_t i = 0; i < flows.size(); i++) {
		if (weight[i] == 0)
			continue;
		uint64_t n = uint64_t(double(extra) * weight[i] / wsum);
		n = std::min<uint64_t>(n, 0xFFFFFFF0u - flows[i].packets);
		flows[i].packets += uint32_t(n);
		given += n;
	}
	for (size_t i = 0; given < extra; i = (i + 1) % flows.size())
		if (weight[i] != 0 && flows[i].packets < 0xFFFFFFF0u)
			flows[i].packets++, given++;
}

// Picks each flow's protocol so that the packet shares follow kind_share:
// in random order, a flow goes to the kind furthest below its share.
void assign_kinds(std::vector<flow> &flows, rng &r)
{
	std::vector<uint32_t> order(flows.size());
	for (uint32_t i = 0; i < order.size(); i++)
		order[i] = i;
	for (size_t i = order.size(); i > 1; i--)
		std::swap(order[i - 1], order[r.below(uint32_t(i))]);
	double have[K_COUNT] = {};
	double total = 0;
	for (uint32_t i : order) {
		double s = flows[i].packets;
		int best = 0;
		double best_gap = -1e300;
		for (int k = 0; k < K_COUNT; k++) {
			double gap = kind_share[k] * (total + s) - have[k];
			if (gap > best_gap)
				best_gap = gap, best = k;
		}
		flows[i].kind = uint8_t(best);
		have[best] += s;
		total += s;
	}
}

void make_endpoints(std::vector<flow> &flows, rng &r)
{
	uint32_t nclients = std::max<uint32_t>(500, uint32_t(flows.size() / 10));
	uint32_t nservers = std::max<uint32_t>(50, uint32_t(flows.size() / 200));
	std::vector<uint32_t> clients(nclients), servers(nservers);
	for (auto &c : clients) {
		auto &n = client_nets[r.below(4)];
		c = addr(n[0], n[1], uint8_t(r.below(256)), uint8_t(r.range(1, 254)));
	}
	for (auto &s : servers) {
		auto &n = server_nets[r.below(2)];
		s = addr(n[0], n[1], uint8_t(r.below(256)), uint8_t(r.range(1, 254)));
	}
	static const uint16_t tcp_ports[] = {443, 443, 443, 80, 80, 22, 25, 993, 3306, 8080};
	static const uint16_t udp_ports[] = {53, 53, 53, 123, 443, 4789, 5060, 514};
	static const uint16_t icmp_types[][2] = {{8, 0}, {0, 0}, {3, 3}, {3, 1}, {11, 0}, {8, 0}};
	for (auto &f : flows) {
		uint32_t c = clients[r.below(nclients)];
		double u = r.unit();
		uint32_t s = servers[std::min<uint32_t>(nservers - 1, uint32_t(nservers * u * u * u))];
		bool to_server = r.below(2) == 0;
		f.src = to_server ? c : s;
		f.dst = to_server ? s : c;
		uint16_t eph = uint16_t(r.range(32768, 60999));
		uint16_t svc = 0;
		switch (f.kind) {
		case K_TCP: svc = tcp_ports[r.below(10)]; break;
		case K_UDP: svc = udp_ports[r.below(8)]; break;
		default: break;
		}
		if (f.kind == K_TCP || f.kind == K_UDP) {
			f.sport = to_server ? eph : svc;
			f.dport = to_server ? svc : eph;
		} else if (f.kind == K_ICMP) {
			auto &tc = icmp_types[r.below(6)];
			f.sport = tc[0], f.dport = tc[1];
		} else {
			f.sport = f.dport = 0;
		}
		f.ihl = r.below(100) < 3 ? 24 : 20;
		f.bulk = f.packets >= 20 && r.below(10) < 8;
		f.frags = 0;
		if ((f.kind == K_UDP && r.below(100) < 4) || (f.kind == K_ICMP && r.below(100) < 10))
			f.frags = uint8_t(r.range(2, 5));
		f.last_len = uint16_t(f.ihl + 8 * r.range(1, 150));
		f.sent = 0;
	}
}

// The IP total length of the flow's next (non-fragmented) packet.
uint16_t next_length(const flow &f, rng &r)
{
	uint16_t l4min = f.kind == K_TCP ? 20 : f.kind == K_GRE ? 4 : 8;
	uint16_t floor = uint16_t(f.ihl + l4min);
	switch (f.kind) {
	case K_TCP:
		if (f.bulk) {
			uint32_t u = r.below(100);
			if (u < 50)
				return 1500;
			if (u < 90)
				return floor;
			return uint16_t(r.range(floor + 1, 1499));
		} else {
			double u = r.unit();
			return uint16_t(floor + uint32_t(u * u * u * (1500 - floor)));
		}
	case K_UDP:
		if (f.dport == 53 || f.sport == 53)
			return uint16_t(r.range(floor + 20, 512));
		if (f.dport == 123 || f.sport == 123)
			return uint16_t(f.ihl + 56);
		return uint16_t(r.range(floor + 20, 1472));
	case K_ICMP:
		return uint16_t(f.sport == 8 || f.sport == 0 ? f.ihl + 64 : f.ihl + 36);
	default:
		return uint16_t(r.range(floor + 20, 1476));
	}
}

// Per key: packets, IP total-length bytes, and the bytes of the frames
// after their Ethernet header (IP length plus padding of short frames),
// which is what tools that count the frame report.
struct count3 {
	uint64_t packets = 0, bytes = 0, wire = 0;
};
using truth_map = std::unordered_map<field::key, count3, field::key_hash>;

struct truth {
	truth_map hosts, flows, tuples;
	// Identifications come from one counter per source and destination,
	// as hosts number their datagrams, so that fragments of different
	// flows between the same hosts never share one.
	std::unordered_map<uint64_t, uint16_t> idents;
	uint16_t next_ident(uint32_t src, uint32_t dst) { return idents[uint64_t(src) << 32 | dst]++; }
	void add(const field::key &hk, const field::key &vk, const field::key &tk, uint16_t len,
	         uint32_t wire)
	{
		for (auto *c : {&hosts[hk], &flows[vk], &tuples[tk]})
			c->packets++, c->bytes += len, c->wire += wire;
	}
};

bool write_truth(const std::string &path, const truth_map &m, bool verbose, bool wire)
{
	std::vector<std::pair<field::key, count3>> v(m.begin(), m.end());
	std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.first < b.first; });
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return false;
	for (auto &[k, t] : v)
		field::write_line(f, k, field::totals{t.packets, wire ? t.wire : t.bytes}, verbose);
	return fflush(f) == 0 && !ferror(f) && fclose(f) == 0;
}

// Builds one IPv4 frame of flow f into buf; returns the frame length and
// counts the packet into the truth under both keys.
uint32_t build_ipv4(flow &f, rng &r, uint8_t *buf, truth &t)
{
	uint16_t iplen;
	uint16_t fragoff = 0;  // in 8-byte units
	bool more = false;
	if (f.frags) {
		uint32_t j = f.sent % f.frags;
		// The fragments of one datagram share its identification.
		if (j == 0)
			f.ident = t.next_ident(f.src, f.dst);
		uint16_t payload = uint16_t((1500 - f.ihl) & ~7u);
		fragoff = uint16_t(j * payload / 8);
		more = j + 1 < f.frags;
		iplen = more ? uint16_t(f.ihl + payload) : f.last_len;
	} else {
		iplen = next_length(f, r);
		f.ident = t.next_ident(f.src, f.dst);
	}
	f.sent++;

	uint32_t framelen = std::max<uint32_t>(60, 14u + iplen);
	memset(buf, 0, framelen);
	static const uint8_t macs[12] = {0x02, 0, 0x5e, 0x10, 0, 1, 0x02, 0, 0x5e, 0x10, 0, 2};
	memcpy(buf, macs, 12);
	put16(buf + 12, 0x0800);
	uint8_t *ip = buf + 14;
	ip[0] = uint8_t(0x40 | (f.ihl / 4));
	put16(ip + 2, iplen);
	put16(ip + 4, f.ident);
	put16(ip + 6, uint16_t((more ? 0x2000 : 0) | fragoff | (f.frags ? 0 : 0x4000)));
	ip[8] = 64;
	ip[9] = kind_proto[f.kind];
	memcpy(ip + 12, &f.src, 4);
	memcpy(ip + 16, &f.dst, 4);
	if (f.ihl == 24)
		ip[20] = 0x94, ip[21] = 0x04;  // router alert
	put16(ip + 10, ip_checksum(ip, f.ihl));

	uint8_t *l4 = ip + f.ihl;
	field::key hk{f.src, f.dst, 0, 0, 0};
	field::key vk{f.src, f.dst, 0, 0, kind_proto[f.kind]};
	if (fragoff == 0) {
		switch (f.kind) {
		case K_TCP:
			put16(l4, f.sport), put16(l4 + 2, f.dport);
			put16(l4 + 4, uint16_t(f.sent));
			l4[12] = 0x50;
			l4[13] = f.sent == 1 ? 0x02 : 0x10;
			put16(l4 + 14, 65535);
			vk.sport = f.sport, vk.dport = f.dport;
			break;
		case K_UDP:
			put16(l4, f.sport), put16(l4 + 2, f.dport);
			put16(l4 + 4, uint16_t(f.frags ? 8 + 3000 : iplen - f.ihl));
			vk.sport = f.sport, vk.dport = f.dport;
			break;
		case K_ICMP:
			l4[0] = uint8_t(f.sport), l4[1] = uint8_t(f.dport);
			vk.sport = f.sport, vk.dport = f.dport;
			break;
		default:
			put16(l4 + 2, 0x0800);  // GRE carrying IPv4
			break;
		}
	}
	// What an accountant that reassembles reports: every fragment under
	// its datagram's ports.
	field::key tk{f.src, f.dst, f.sport, f.dport, kind_proto[f.kind]};
	t.add(hk, vk, tk, iplen, framelen - 14);
	return framelen;
}

// Frames without IPv4 that every tool must pass over: IPv6 and ARP.
uint32_t build_other(uint64_t n, rng &r, uint8_t *buf)
{
	static const uint8_t macs[12] = {0x02, 0, 0x5e, 0x10, 0, 3, 0x02, 0, 0x5e, 0x10, 0, 4};
	if (n % 8 < 5) {
		uint16_t payload = uint16_t(r.range(8, 1200));
		uint32_t framelen = 14 + 40 + payload;
		memset(buf, 0, framelen);
		memcpy(buf, macs, 12);
		put16(buf + 12, 0x86DD);
		uint8_t *ip6 = buf + 14;
		ip6[0] = 0x60;
		put16(ip6 + 4, payload);
		ip6[6] = 17;
		ip6[7] = 64;
		ip6[8] = 0x20, ip6[9] = 0x01, ip6[10] = 0x0d, ip6[11] = 0xb8, ip6[23] = uint8_t(n);
		ip6[24] = 0x20, ip6[25] = 0x01, ip6[26] = 0x0d, ip6[27] = 0xb8, ip6[39] = 1;
		put16(ip6 + 40, 5353), put16(ip6 + 42, 5353), put16(ip6 + 44, payload);
		return framelen;
	}
	memset(buf, 0, 60);
	memset(buf, 0xFF, 6);
	memcpy(buf + 6, macs + 6, 6);
	put16(buf + 12, 0x0806);
	uint8_t *arp = buf + 14;
	put16(arp, 1), put16(arp + 2, 0x0800);
	arp[4] = 6, arp[5] = 4;
	put16(arp + 6, 1);
	uint32_t spa = addr(10, 1, 0, 1), tpa = addr(10, 1, uint8_t(n >> 8), uint8_t(n));
	memcpy(arp + 14, &spa, 4);
	memcpy(arp + 24, &tpa, 4);
	return 60;
}

}  // namespace

int main(int argc, char **argv)
{
	options o;
	int c;
	uint64_t v;
	while ((c = getopt(argc, argv, "p:f:r:s:o:")) != -1) {
		switch (c) {
		case 'p':
			if (!parse_u64(optarg, &o.packets) || o.packets == 0)
				usage();
			break;
		case 'f':
			if (!parse_u64(optarg, &v) || v == 0 || v > 50000000)
				usage();
			o.flows = uint32_t(v);
			break;
		case 'r':
			if (!parse_u64(optarg, &o.seed))
				usage();
			break;
		case 's':
			if (!parse_u64(optarg, &v) || v < 64 || v > 65535)
				usage();
			o.snaplen = uint32_t(v);
			break;
		case 'o': o.prefix = optarg; break;
		default: usage();
		}
	}
	if (!o.prefix || optind != argc)
		usage();

	uint64_t other = o.packets / 125;  // 0.8% IPv6 and ARP
	uint64_t ipv4 = o.packets - other;
	if (ipv4 < o.flows) {
		fprintf(stderr, "traffic_gen: %llu IPv4 packets cannot make %u flows\n",
		        (unsigned long long)ipv4, o.flows);
		return 2;
	}
	rng r{o.seed * 0x2545F4914F6CDD1Dull + 7};
	std::vector<flow> flows(o.flows);
	size_flows(flows, ipv4, r);
	assign_kinds(flows, r);
	make_endpoints(flows, r);

	// One slot per frame, shuffled: a flow's packets spread over the
	// capture, in order within the flow. UINT32_MAX marks a non-IPv4 frame.
	std::vector<uint32_t> slots;
	slots.reserve(o.packets);
	for (uint32_t i = 0; i < o.flows; i++)
		slots.insert(slots.end(), flows[i].packets, i);
	slots.insert(slots.end(), other, UINT32_MAX);
	for (size_t i = slots.size(); i > 1; i--)
		std::swap(slots[i - 1], slots[r.next() % i]);

	std::string prefix = o.prefix;
	pcap_out out;
	if (!out.open(prefix + ".pcap", o.snaplen)) {
		fprintf(stderr, "traffic_gen: %s.pcap: %s\n", o.prefix, strerror(errno));
		return 1;
	}
	truth t;
	uint8_t frame[1600];
	uint64_t ts = 1766000000ull * 1000000, n_other = 0, ip_bytes = 0;
	uint64_t kind_packets[K_COUNT] = {}, fragments = 0, with_options = 0;
	for (uint32_t s : slots) {
		ts += r.range(1, 20);
		uint32_t len;
		if (s == UINT32_MAX) {
			len = build_other(n_other++, r, frame);
		} else {
			flow &f = flows[s];
			len = build_ipv4(f, r, frame, t);
			ip_bytes += uint16_t(frame[16] << 8 | frame[17]);
			kind_packets[f.kind]++;
			fragments += f.frags != 0;
			with_options += f.ihl == 24;
		}
		out.record(ts, frame, len);
	}
	if (!out.close()) {
		fprintf(stderr, "traffic_gen: writing %s.pcap: %s\n", o.prefix, strerror(errno));
		return 1;
	}
	bool written = true;
	for (int wire = 0; wire < 2; wire++) {
		std::string w = wire ? ".wire" : "";
		written = written && write_truth(prefix + ".hosts" + w, t.hosts, false, wire) &&
		          write_truth(prefix + ".flows" + w, t.flows, true, wire) &&
		          write_truth(prefix + ".tuples" + w, t.tuples, true, wire);
	}
	if (!written) {
		fprintf(stderr, "traffic_gen: writing the truth: %s\n", strerror(errno));
		return 1;
	}
	uint32_t maxflow = 0;
	for (auto &f : flows)
		maxflow = std::max(maxflow, f.packets);
	FILE *m = fopen((prefix + ".meta").c_str(), "w");
	if (!m)
		return 1;
	fprintf(m,
	        "frames=%llu\nipv4_packets=%llu\nother_frames=%llu\nflows=%u\nhost_keys=%zu\n"
	        "flow_keys=%zu\nip_bytes=%llu\nframe_bytes=%llu\ntcp=%llu\nudp=%llu\nicmp=%llu\n"
	        "gre=%llu\nfragmented=%llu\nwith_options=%llu\nlargest_flow=%u\nseed=%llu\n"
	        "snaplen=%u\n",
	        (unsigned long long)o.packets, (unsigned long long)ipv4, (unsigned long long)other,
	        o.flows, t.hosts.size(), t.flows.size(), (unsigned long long)ip_bytes,
	        (unsigned long long)out.frame_bytes, (unsigned long long)kind_packets[K_TCP],
	        (unsigned long long)kind_packets[K_UDP], (unsigned long long)kind_packets[K_ICMP],
	        (unsigned long long)kind_packets[K_GRE], (unsigned long long)fragments,
	        (unsigned long long)with_options, maxflow, (unsigned long long)o.seed, o.snaplen);
	return fclose(m) == 0 ? 0 : 1;
}
