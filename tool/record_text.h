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

// An IPv6 address (16 bytes, network order) in RFC 5952 form: lower-case
// hexadecimal without leading zeros, the longest run of two or more zero
// fields (the first of equal runs) as "::", and an IPv4-mapped address
// with its IPv4 part dotted. At most 45 characters.
inline char *put_ipv6(char *p, const uint8_t a[16])
{
	static constexpr char HEX[] = "0123456789abcdef";
	unsigned words[8];
	for (int i = 0; i < 8; i++)
		words[i] = (unsigned)a[2 * i] << 8 | a[2 * i + 1];
	int best = -1, best_len = 0;
	for (int i = 0; i < 8;) {
		if (words[i] != 0) {
			i++;
			continue;
		}
		int j = i;
		while (j < 8 && words[j] == 0)
			j++;
		if (j - i > best_len && j - i >= 2) {
			best = i;
			best_len = j - i;
		}
		i = j;
	}
	bool mapped = best == 0 && best_len == 5 && words[5] == 0xffff;
	int last = mapped ? 6 : 8;
	for (int i = 0; i < last; i++) {
		if (i == best) {
			*p++ = ':';
			if (i == 0)
				*p++ = ':';
			i += best_len - 1;
			continue;
		}
		unsigned w = words[i];
		bool lead = true;
		for (int shift = 12; shift >= 0; shift -= 4) {
			unsigned d = (w >> shift) & 0xf;
			if (d == 0 && lead && shift != 0)
				continue;
			lead = false;
			*p++ = HEX[d];
		}
		if (i < last - 1 || mapped)
			*p++ = ':';
	}
	if (mapped) {
		uint32_t v4;
		__builtin_memcpy(&v4, a + 12, 4);
		p = put_dotted(p, v4);
	}
	return p;
}

// The address as one unsigned decimal number, the first byte the most
// significant (at most 39 digits).
inline char *put_ipv6_number(char *p, const uint8_t a[16])
{
	unsigned __int128 v = 0;
	for (int i = 0; i < 16; i++)
		v = v << 8 | a[i];
	char tmp[40];
	int n = 40;
	do {
		tmp[--n] = (char)('0' + (unsigned)(v % 10));
		v /= 10;
	} while (v != 0);
	for (int i = n; i < 40; i++)
		*p++ = tmp[i];
	return p;
}

#endif
