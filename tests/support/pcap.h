// pcap.h -- capture files and packets written by tests and benchmarks:
// classic pcap and pcapng bytes, and a numbered IPv4/UDP packet bare or in
// an Ethernet frame.
#ifndef TALLIX_TESTS_SUPPORT_PCAP_H
#define TALLIX_TESTS_SUPPORT_PCAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace support {

struct pcap_frame {
	uint32_t sec, usec;
	std::vector<uint8_t> data;
};

// Little-endian integers appended to a byte vector.
void put32(std::vector<uint8_t> &v, uint32_t x);
void put16(std::vector<uint8_t> &v, uint16_t x);

// A classic pcap file (microsecond stamps, little-endian) of the link type.
std::vector<uint8_t> pcap_bytes(uint32_t linktype, const std::vector<pcap_frame> &frames);

// A pcapng file: one section, one interface of the link type (microsecond
// stamps, the default), enhanced packet blocks.
std::vector<uint8_t> pcapng_bytes(uint16_t linktype, const std::vector<pcap_frame> &frames);

// A bare IPv4/UDP packet of `payload` bytes from 10.77.<n> to 10.77.255.1
// whose contents depend on `n`.
std::vector<uint8_t> ipv4_udp(uint32_t n, size_t payload);

// The packet in an Ethernet frame from 02:77::1 to 02:77::2.
std::vector<uint8_t> ether_ipv4(const std::vector<uint8_t> &ip);

}  // namespace support

#endif
