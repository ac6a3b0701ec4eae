// pcap.cc -- capture files and packets written by tests and benchmarks.
#include "pcap.h"

#include <cstring>

namespace support {

// Builds capture files and packets in memory as byte vectors. The two file builders append header
// fields through put32 and put16, low byte first whatever the host's byte order, and copy each
// frame's data in unchanged. ipv4_udp makes a packet with its fields in network order, and
// ether_ipv4 can put a 14-byte Ethernet header before it; the link type given to a file builder
// has to match that choice.
void put32(std::vector<uint8_t> &v, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void put16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back(static_cast<uint8_t>(x));
	v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> pcap_bytes(uint32_t linktype, const std::vector<pcap_frame> &frames)
{
	std::vector<uint8_t> v;
	put32(v, 0xa1b2c3d4);
	put16(v, 2);
	put16(v, 4);
	put32(v, 0);
	put32(v, 0);
	put32(v, 262144);
	put32(v, linktype);
	for (const auto &f : frames) {
		put32(v, f.sec);
		put32(v, f.usec);
		put32(v, static_cast<uint32_t>(f.data.size()));
		put32(v, static_cast<uint32_t>(f.data.size()));
		v.insert(v.end(), f.data.begin(), f.data.end());
	}
	return v;
}

std::vector<uint8_t> pcapng_bytes(uint16_t linktype, const std::vector<pcap_frame> &frames)
{
	std::vector<uint8_t> v;
	put32(v, 0x0a0d0d0a);  // section header
	put32(v, 28);
	put32(v, 0x1a2b3c4d);
	put16(v, 1);
	put16(v, 0);
	// A section length of all ones means "not specified", so blocks can follow without their total
	// being known here.
	put32(v, 0xffffffff);
	put32(v, 0xffffffff);
	put32(v, 28);
	put32(v, 1);  // interface description
	put32(v, 20);
	put16(v, linktype);
	put16(v, 0);
	put32(v, 262144);
	put32(v, 20);
	for (const auto &f : frames) {
		// Block data is padded to four bytes, and 32 counts the seven fields before it and the
		// length repeated after it: 29 bytes of data give padded 32 and len 64.
		uint32_t padded = (static_cast<uint32_t>(f.data.size()) + 3) & ~3u;
		uint32_t len = 32 + padded;
		uint64_t ts = uint64_t{f.sec} * 1000000 + f.usec;
		put32(v, 6);
		put32(v, len);
		put32(v, 0);
		put32(v, static_cast<uint32_t>(ts >> 32));
		put32(v, static_cast<uint32_t>(ts));
		put32(v, static_cast<uint32_t>(f.data.size()));
		put32(v, static_cast<uint32_t>(f.data.size()));
		v.insert(v.end(), f.data.begin(), f.data.end());
		v.resize(v.size() + (padded - f.data.size()), 0);
		put32(v, len);
	}
	return v;
}

std::vector<uint8_t> ipv4_udp(uint32_t n, size_t payload)
{
	std::vector<uint8_t> p(28 + payload);
	// The length field has 16 bits, so payload can be at most 65507.
	uint16_t total = static_cast<uint16_t>(p.size());
	p[0] = 0x45;
	p[2] = static_cast<uint8_t>(total >> 8);
	p[3] = static_cast<uint8_t>(total);
	p[4] = static_cast<uint8_t>(n >> 8);
	p[5] = static_cast<uint8_t>(n);
	p[8] = 64;
	p[9] = 17;
	uint8_t src[4] = {10, 77, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
	uint8_t dst[4] = {10, 77, 255, 1};
	memcpy(&p[12], src, 4);
	memcpy(&p[16], dst, 4);
	p[20] = 0x30;
	p[21] = 0x39;
	p[22] = 0x00;
	p[23] = 0x35;
	p[24] = static_cast<uint8_t>((8 + payload) >> 8);
	p[25] = static_cast<uint8_t>(8 + payload);
	for (size_t i = 0; i < payload; i++)
		p[28 + i] = static_cast<uint8_t>(n * 31 + i);
	return p;
}

std::vector<uint8_t> ether_ipv4(const std::vector<uint8_t> &ip)
{
	std::vector<uint8_t> f = {0x02, 0x77, 0, 0, 0, 2, 0x02, 0x77, 0, 0, 0, 1, 0x08, 0x00};
	f.insert(f.end(), ip.begin(), ip.end());
	return f;
}

}  // namespace support
