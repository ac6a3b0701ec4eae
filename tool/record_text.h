// record_text.h -- the number and address texts of record lines, written
// by hand: listing or exporting a million records should take a moment,
// and printf's parsing of its format costs more than the record does.
#ifndef TALLIX_TOOL_RECORD_TEXT_H
#define TALLIX_TOOL_RECORD_TEXT_H

#include <arpa/inet.h>
#include <stdint.h>

// Two decimal digits of each value below 100.
struct digit_pairs {
	char text[200];
	constexpr digit_pairs() : text()
	{
		for (int i = 0; i < 100; i++) {
			text[2 * i] = (char)('0' + i / 10);
			text[2 * i + 1] = (char)('0' + i % 10);
		}
	}
};
inline constexpr digit_pairs DIGIT_PAIRS;

// Decimal digits of v at p; returns the end.
inline char *put_unsigned(char *p, uint64_t v)
{
	char tmp[20];
	int n = 20;
	while (v >= 100) {
		unsigned pair = (unsigned)(v % 100);
		v /= 100;
		tmp[--n] = DIGIT_PAIRS.text[2 * pair + 1];
		tmp[--n] = DIGIT_PAIRS.text[2 * pair];
	}
	if (v >= 10) {
		tmp[--n] = DIGIT_PAIRS.text[2 * v + 1];
		tmp[--n] = DIGIT_PAIRS.text[2 * v];
	} else {
		tmp[--n] = (char)('0' + v);
	}
	for (int i = n; i < 20; i++)
		*p++ = tmp[i];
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

// The text of each octet, "0" to "255", four bytes each, and its length.
struct octet_texts {
	char text[256][4];
	unsigned char len[256];
	constexpr octet_texts() : text(), len()
	{
		for (int i = 0; i < 256; i++) {
			int n = 0;
			if (i >= 100)
				text[i][n++] = (char)('0' + i / 100);
			if (i >= 10)
				text[i][n++] = (char)('0' + i / 10 % 10);
			text[i][n++] = (char)('0' + i % 10);
			len[i] = (unsigned char)n;
		}
	}
};
inline constexpr octet_texts OCTET_TEXTS;

// Dotted quad of an address in network order (at most 15 characters).
inline char *put_dotted(char *p, uint32_t addr)
{
	uint32_t a = ntohl(addr);
	for (int shift = 24; shift >= 0; shift -= 8) {
		unsigned o = (a >> shift) & 0xff;
		// Four bytes at once; the length says how many count.
		__builtin_memcpy(p, OCTET_TEXTS.text[o], 4);
		p += OCTET_TEXTS.len[o];
		*p++ = '.';
	}
	return p - 1;
}

#endif
