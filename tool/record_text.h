// record_text.h -- the number and address texts of record lines, written
// by hand: listing or exporting a million records should take a moment,
// and printf's parsing of its format costs more than the record does.
#ifndef TALLIX_TOOL_RECORD_TEXT_H
#define TALLIX_TOOL_RECORD_TEXT_H

#include <arpa/inet.h>
#include <stdint.h>

// Decimal digits of v at p; returns the end.
inline char *put_unsigned(char *p, uint64_t v)
{
	char tmp[20];
	int n = 0;
	do {
		tmp[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v != 0);
	while (n > 0)
		*p++ = tmp[--n];
	return p;
}

inline char *put_signed(char *p, int64_t v)
{
	if (v < 0) {
		*p++ = '-';
		return put_unsigned(p, 0 - (uint64_t)v);
	}
	return put_unsigned(p, (uint64_t)v);
}

// Dotted quad of an address in network order (at most 15 characters).
inline char *put_dotted(char *p, uint32_t addr)
{
	uint32_t a = ntohl(addr);
	for (int shift = 24; shift > 0; shift -= 8) {
		p = put_unsigned(p, (a >> shift) & 0xff);
		*p++ = '.';
	}
	return put_unsigned(p, a & 0xff);
}

#endif
