// records.h -- flow records and chunk images for the tool's tests, and
// the usage line tallixctl prints.
#ifndef TALLIX_TESTS_TOOL_RECORDS_H
#define TALLIX_TESTS_TOOL_RECORDS_H

#include <arpa/inet.h>

#include <vector>

#include "ng_tallix.h"

constexpr char USAGE[] =
    "usage: tallixctl [-n][-io] [-w file] [-r file] [-f flags] [-d level] [-T seconds] "
    "nodename[:hookprefix] command [args]\n";

// Addresses and ports are stored in network byte order, while uid, packets, time and bytes keep
// the order of the machine. Port 443 is thus held as the bytes 01 bb.
inline flow_record record(const char *src, const char *dst, uint8_t proto, uint16_t sport,
    uint16_t dport, int32_t uid, uint32_t packets, int64_t time, uint64_t bytes)
{
	flow_record r{};
	inet_pton(AF_INET, src, &r.key.src);
	inet_pton(AF_INET, dst, &r.key.dst);
	r.key.proto = proto;
	r.key.sport = htons(sport);
	r.key.dport = htons(dport);
	r.key.uid = uid;
	r.packets = packets;
	r.time = time;
	r.bytes = bytes;
	return r;
}

inline flow_chunk chunk_of(const std::vector<flow_record> &records)
{
	flow_chunk c{};
	// The count keeps the full length of the list, although at most FLOW_CHUNK_RECORDS records are
	// copied.
	c.count = (int32_t)records.size();
	for (size_t i = 0; i < records.size() && i < FLOW_CHUNK_RECORDS; i++)
		c.records[i] = records[i];
	return c;
}

#endif
