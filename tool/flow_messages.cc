// flow_messages.cc -- the bytes of IPFIX (RFC 7011) and NetFlow v9 (RFC
// 3954) messages: headers, the data template, the sampling options and
// the data records. Both protocols carry the same fields under the same
// element numbers; they differ in the header, the set IDs, how an options
// template is laid out, and what the sequence number counts.
#include <arpa/inet.h>
#include <string.h>

#include "export.h"
#include "flow_records.h"

namespace {

using namespace flow_bytes;

struct field {
	uint16_t ie;
	uint16_t size;
};

// The data template, in record order, without the uid (last, and
// enterprise-specific in IPFIX).
constexpr field DATA_FIELDS[] = {
    {8, 4},     // sourceIPv4Address
    {12, 4},    // destinationIPv4Address
    {7, 2},     // sourceTransportPort
    {11, 2},    // destinationTransportPort
    {4, 1},     // protocolIdentifier
    {32, 2},    // icmpTypeCodeIPv4
    {2, 4},     // packetDeltaCount, in 4 of its 8 bytes
    {1, 8},     // octetDeltaCount
    {10, 4},    // ingressInterface
    {14, 4},    // egressInterface
    {61, 1},    // flowDirection
    {150, 4},   // flowStartSeconds
    {151, 4},   // flowEndSeconds
    {152, 8},   // flowStartMilliseconds: the same times, for
    {153, 8},   // flowEndMilliseconds: collectors that read only these
};
// The same for tallix6 records.
constexpr field DATA6_FIELDS[] = {
    {27, 16},   // sourceIPv6Address
    {28, 16},   // destinationIPv6Address
    {7, 2},     // sourceTransportPort
    {11, 2},    // destinationTransportPort
    {4, 1},     // protocolIdentifier
    {139, 2},   // icmpTypeCodeIPv6
    {2, 4},     // packetDeltaCount
    {1, 8},     // octetDeltaCount
    {10, 4},    // ingressInterface
    {14, 4},    // egressInterface
    {61, 1},    // flowDirection
    {150, 4},   // flowStartSeconds
    {151, 4},   // flowEndSeconds
    {152, 8},   // flowStartMilliseconds
    {153, 8},   // flowEndMilliseconds
};
constexpr int DATA_FIELD_COUNT = sizeof DATA_FIELDS / sizeof DATA_FIELDS[0] + 1;
static_assert(sizeof DATA6_FIELDS == sizeof DATA_FIELDS);
constexpr size_t UID_SIZE = 4;

template <size_t N>
constexpr size_t record_size(const field (&fs)[N])
{
	size_t n = UID_SIZE;
	for (const field &f : fs)
		n += f.size;
	return n;
}
static_assert(record_size(DATA_FIELDS) == FLOW_DATA_RECORD_SIZE);
static_assert(record_size(DATA6_FIELDS) == FLOW_DATA6_RECORD_SIZE);

// The sampling options: one packet in one, every packet counted.
// IPFIX scopes them to the observation domain; NetFlow v9 to the
// exporting system.
constexpr uint16_t OBSERVATION_DOMAIN_ID = 149;
constexpr field IPFIX_OPTION_FIELDS[] = {
    {34, 4},    // samplingInterval: 1
    {35, 1},    // samplingAlgorithm: 1, deterministic
    {304, 2},   // selectorAlgorithm: 1, systematic count-based
    {305, 4},   // samplingPacketInterval: 1
    {306, 4},   // samplingPacketSpace: 0
};
constexpr field NF9_OPTION_FIELDS[] = {
    {34, 4},    // SAMPLING_INTERVAL: 1
    {35, 1},    // SAMPLING_ALGORITHM: 1, deterministic
};
constexpr uint16_t NF9_SCOPE_SYSTEM = 1;

template <size_t N>
constexpr size_t fields_size(const field (&fs)[N])
{
	size_t n = 0;
	for (const field &f : fs)
		n += f.size;
	return n;
}

constexpr size_t pad4(size_t n) { return (n + 3) & ~(size_t)3; }

unsigned char *put_fields(unsigned char *p, const field *fs, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		p = put16(p, fs[i].ie);
		p = put16(p, fs[i].size);
	}
	return p;
}

// -- IPFIX ------------------------------------------------------------------------

constexpr uint16_t IPFIX_TEMPLATE_SET = 2;
constexpr uint16_t IPFIX_OPTIONS_TEMPLATE_SET = 3;
// Both data templates in one set.
constexpr size_t IPFIX_DATA_TEMPLATE_SET_SIZE =
    4 + 2 * (4 + (DATA_FIELD_COUNT - 1) * 4 + 8);
constexpr size_t IPFIX_OPTIONS_TEMPLATE_SET_SIZE =
    4 + 6 + 4 + sizeof IPFIX_OPTION_FIELDS / sizeof IPFIX_OPTION_FIELDS[0] * 4;
constexpr size_t IPFIX_OPTIONS_DATA_SET_SIZE = 4 + 4 + fields_size(IPFIX_OPTION_FIELDS);

unsigned char *ipfix_templates(unsigned char *p, uint32_t domain)
{
	p = put16(p, IPFIX_TEMPLATE_SET);
	p = put16(p, (uint16_t)IPFIX_DATA_TEMPLATE_SET_SIZE);
	for (int family = 0; family < 2; family++) {
		p = put16(p, family == 0 ? FLOW_TEMPLATE_ID : FLOW_TEMPLATE6_ID);
		p = put16(p, DATA_FIELD_COUNT);
		p = put_fields(p, family == 0 ? DATA_FIELDS : DATA6_FIELDS,
		    sizeof DATA_FIELDS / sizeof DATA_FIELDS[0]);
		// The uid of the socket's owner: signed32, enterprise-specific.
		p = put16(p, (uint16_t)(0x8000 | FLOW_UID_ELEMENT));
		p = put16(p, UID_SIZE);
		p = put32(p, xopt.enterprise);
	}

	constexpr size_t nopt = sizeof IPFIX_OPTION_FIELDS / sizeof IPFIX_OPTION_FIELDS[0];
	p = put16(p, IPFIX_OPTIONS_TEMPLATE_SET);
	p = put16(p, (uint16_t)IPFIX_OPTIONS_TEMPLATE_SET_SIZE);
	p = put16(p, FLOW_OPTIONS_TEMPLATE_ID);
	p = put16(p, (uint16_t)(1 + nopt));   // fields
	p = put16(p, 1);                      // of them scope fields
	p = put16(p, OBSERVATION_DOMAIN_ID);
	p = put16(p, 4);
	p = put_fields(p, IPFIX_OPTION_FIELDS, nopt);

	p = put16(p, FLOW_OPTIONS_TEMPLATE_ID);
	p = put16(p, (uint16_t)IPFIX_OPTIONS_DATA_SET_SIZE);
	p = put32(p, domain);
	p = put32(p, 1);
	*p++ = 1;
	p = put16(p, 1);
	p = put32(p, 1);
	return put32(p, 0);
}

void ipfix_header(unsigned char *msg, size_t len, unsigned, uint32_t sequence, uint32_t domain,
    time_t now, uint32_t)
{
	unsigned char *h = put16(msg, IPFIX_VERSION);
	h = put16(h, (uint16_t)len);
	h = put32(h, (uint32_t)now);
	h = put32(h, sequence);
	put32(h, domain);
}

// -- NetFlow v9 ---------------------------------------------------------------------
// No enterprise numbers: the uid goes as field type 0x8000 | 1, the
// number it has in IPFIX with the enterprise bit set, which no v9 field
// type uses. Flowsets are padded to 4 bytes.

constexpr uint16_t NF9_TEMPLATE_FLOWSET = 0;
constexpr uint16_t NF9_OPTIONS_TEMPLATE_FLOWSET = 1;
constexpr size_t NF9_DATA_TEMPLATE_SIZE = 4 + 2 * (4 + DATA_FIELD_COUNT * 4);
constexpr size_t NF9_OPTIONS_TEMPLATE_SIZE =
    pad4(4 + 6 + 4 + sizeof NF9_OPTION_FIELDS / sizeof NF9_OPTION_FIELDS[0] * 4);
constexpr size_t NF9_OPTIONS_DATA_SIZE = pad4(4 + 4 + fields_size(NF9_OPTION_FIELDS));

unsigned char *pad_to(unsigned char *start, unsigned char *p, size_t size)
{
	while ((size_t)(p - start) < size)
		*p++ = 0;
	return p;
}

unsigned char *nf9_templates(unsigned char *p, uint32_t domain)
{
	p = put16(p, NF9_TEMPLATE_FLOWSET);
	p = put16(p, (uint16_t)NF9_DATA_TEMPLATE_SIZE);
	for (int family = 0; family < 2; family++) {
		p = put16(p, family == 0 ? FLOW_TEMPLATE_ID : FLOW_TEMPLATE6_ID);
		p = put16(p, DATA_FIELD_COUNT);
		p = put_fields(p, family == 0 ? DATA_FIELDS : DATA6_FIELDS,
		    sizeof DATA_FIELDS / sizeof DATA_FIELDS[0]);
		p = put16(p, (uint16_t)(0x8000 | FLOW_UID_ELEMENT));
		p = put16(p, UID_SIZE);
	}

	constexpr size_t nopt = sizeof NF9_OPTION_FIELDS / sizeof NF9_OPTION_FIELDS[0];
	unsigned char *start = p;
	p = put16(p, NF9_OPTIONS_TEMPLATE_FLOWSET);
	p = put16(p, (uint16_t)NF9_OPTIONS_TEMPLATE_SIZE);
	p = put16(p, FLOW_OPTIONS_TEMPLATE_ID);
	p = put16(p, 4);                      // bytes of scope fields
	p = put16(p, (uint16_t)(nopt * 4));   // bytes of option fields
	p = put16(p, NF9_SCOPE_SYSTEM);
	p = put16(p, 4);
	p = put_fields(p, NF9_OPTION_FIELDS, nopt);
	p = pad_to(start, p, NF9_OPTIONS_TEMPLATE_SIZE);

	start = p;
	p = put16(p, FLOW_OPTIONS_TEMPLATE_ID);
	p = put16(p, (uint16_t)NF9_OPTIONS_DATA_SIZE);
	p = put32(p, domain);
	p = put32(p, 1);
	*p++ = 1;
	return pad_to(start, p, NF9_OPTIONS_DATA_SIZE);
}

// The header's count is of every record in the packet, template records
// included: two data templates, an options template and an options record.
void nf9_header(unsigned char *msg, size_t, unsigned records, uint32_t sequence, uint32_t domain,
    time_t now, uint32_t uptime_ms)
{
	unsigned char *h = put16(msg, NETFLOW9_VERSION);
	h = put16(h, (uint16_t)records);
	h = put32(h, uptime_ms);
	h = put32(h, (uint32_t)now);
	h = put32(h, sequence);
	put32(h, domain);
}

}  // namespace

const flow_protocol ipfix_protocol = {
    "IPFIX",
    IPFIX_HEADER_SIZE,
    IPFIX_DATA_TEMPLATE_SET_SIZE + IPFIX_OPTIONS_TEMPLATE_SET_SIZE + IPFIX_OPTIONS_DATA_SET_SIZE,
    0,
    false,
    ipfix_templates,
    ipfix_header,
};

const flow_protocol netflow9_protocol = {
    "NetFlow v9",
    NETFLOW9_HEADER_SIZE,
    NF9_DATA_TEMPLATE_SIZE + NF9_OPTIONS_TEMPLATE_SIZE + NF9_OPTIONS_DATA_SIZE,
    4,
    true,
    nf9_templates,
    nf9_header,
};
