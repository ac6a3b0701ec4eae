// flow_records.h -- the data records of IPFIX and NetFlow v9 messages,
// inline: the exporter encodes every record through them.
#ifndef TALLIX_TOOL_FLOW_RECORDS_H
#define TALLIX_TOOL_FLOW_RECORDS_H

#include <arpa/inet.h>
#include <string.h>

#include "export.h"

namespace flow_bytes {

inline unsigned char *put16(unsigned char *p, uint16_t v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
	return p + 2;
}

inline unsigned char *put32(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
	return p + 4;
}

inline unsigned char *put64(unsigned char *p, uint64_t v)
{
	p = put32(p, (uint32_t)(v >> 32));
	return put32(p, (uint32_t)v);
}

// What follows the addresses, the same in both families. ICMP and ICMPv6
// keep their type and code in the port fields of the record; here they go
// where the protocols have them.
inline unsigned char *put_rest(unsigned char *p, uint8_t proto, uint16_t sport_n, uint16_t dport_n,
    uint8_t icmp_proto, uint32_t packets, uint64_t bytes, int32_t uid, const flow_meta *m,
    uint32_t start, uint32_t end)
{
	uint16_t sport = ntohs(sport_n), dport = ntohs(dport_n), icmp = 0;
	if (proto == icmp_proto) {
		icmp = (uint16_t)((sport & 0xff) << 8 | (dport & 0xff));
		sport = dport = 0;
	}
	p = put16(p, sport);
	p = put16(p, dport);
	*p++ = proto;
	p = put16(p, icmp);
	p = put32(p, packets);
	p = put64(p, bytes);
	p = put32(p, m->ingress);
	p = put32(p, m->egress);
	*p++ = m->direction;
	p = put32(p, start);
	p = put32(p, end);
	p = put64(p, (uint64_t)start * 1000);
	p = put64(p, (uint64_t)end * 1000);
	return put32(p, (uint32_t)uid);
}

}  // namespace flow_bytes

inline unsigned char *flow_put_record6(unsigned char *p, const flow6_record *r, const flow_meta *m,
    uint32_t start, uint32_t end)
{
	memcpy(p, r->key.src, 16);
	memcpy(p + 16, r->key.dst, 16);
	return flow_bytes::put_rest(p + 32, r->key.proto, r->key.sport, r->key.dport, 58, r->packets, r->bytes,
	    r->key.uid, m, start, end);
}

inline unsigned char *flow_put_record(unsigned char *p, const flow_record *r, const flow_meta *m,
    uint32_t start, uint32_t end)
{
	memcpy(p, &r->key.src, 4);
	memcpy(p + 4, &r->key.dst, 4);
	return flow_bytes::put_rest(p + 8, r->key.proto, r->key.sport, r->key.dport, 1, r->packets, r->bytes,
	    r->key.uid, m, start, end);
}

#endif
