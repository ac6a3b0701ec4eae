// field_data.h -- a generated capture and its truth, loaded into memory for
// the in-process benchmarks. Plain data only: the benchmark that uses it
// also includes the node's kernel header, which no system network header
// may meet.
#ifndef TALLIX_BENCH_FIELD_FIELD_DATA_H
#define TALLIX_BENCH_FIELD_FIELD_DATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace field {

struct frames {
	std::vector<uint8_t> bytes;
	std::vector<uint64_t> offset;  // of each frame in bytes
	std::vector<uint32_t> length;  // captured length of each frame
};

// Reads every frame of an Ethernet pcap file; "" or the reason it failed.
std::string load_frames(const std::string &path, frames *out);

struct truth_entry {
	uint32_t src, dst;          // network order
	uint16_t sport, dport;      // numbers
	uint8_t proto;
	uint64_t packets, bytes;
};

// Reads a truth file of the generator (.hosts, or .flows when verbose).
std::string load_truth(const std::string &path, bool verbose, std::vector<truth_entry> *out);

}  // namespace field

#endif
