// parse.cc -- control messages to text and back, by their parse types.
//
// The reader walks the text once, by the type, into a zero-filled buffer
// of the type's size; the writer walks the bytes by the type. Types are
// the node types' own static tables, so the depth of either walk is the
// types' nesting, never the input's. Every fault names the field.
#include "parse.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "../../include/netgraph/ng_wire.h"

// A conversion's reply carries a whole message, header and argument, as its own argument. With
// this equality an inner argument of NG_TEXTSIZ bytes exactly fills the largest outer one, which
// is why the limits below are all set against NG_TEXTSIZ.
static_assert(NG_TEXTSIZ + sizeof(ng_mesg) == NGW_ARGLEN_MAX);

namespace kern {

namespace {

// ---- text to binary ----------------------------------------------------------

bool word_char(char c)
{
	// The signs let numbers such as -5 and paths stand without quotes. Brackets, braces, "=" and
	// the quote are left out because they must end a word: "a=1" reads as the word a, a sign, the
	// word 1.
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
	       c == '-' || c == '.' || c == ':' || c == '/' || c == '+';
}

// All the methods share the one cursor p. Places in *out are passed as offsets, not pointers,
// since a growing array may move the buffer.
struct reader {
	const char *p, *end;
	std::vector<uint8_t> *out;
	std::string *why;

	void skip()
	{
		while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
			p++;
	}
	bool at(char c)
	{
		// Skips blanks but leaves the sign itself unread; a caller that accepts it steps over it
		// with its own p++.
		skip();
		return p < end && *p == c;
	}
	bool fail(const std::string &field, const std::string &what)
	{
		// The first fault is the one kept, as it is the most exact. *why must therefore come in
		// empty, or an older text would stand.
		if (why->empty())
			*why = field.empty() ? what : field + ": " + what;
		return false;
	}
	// What stands at the reader, for a fault: the next word or sign.
	std::string next_shown()
	{
		skip();
		if (p >= end)
			return "the end of the text";
		const char *q = p;
		while (q < end && q - p < 24 && (word_char(*q) || *q == '"'))
			q++;
		// A sign such as "}" is no word, so one character is shown by itself.
		if (q == p)
			q = p + 1;
		return "\"" + std::string(p, q) + "\"";
	}

	bool word(std::string *w)
	{
		skip();
		const char *q = p;
		while (q < end && word_char(*q))
			q++;
		// On failure p still stands at the offending sign, so the caller can show it with
		// next_shown().
		if (q == p)
			return false;
		w->assign(p, q);
		p = q;
		return true;
	}

	// A quoted string with C escapes, or a bare word.
	bool string(const std::string &field, std::string *s)
	{
		skip();
		if (p >= end)
			return fail(field, "expected a string, found the end of the text");
		if (*p != '"') {
			if (!word(s))
				return fail(field, "expected a string, found " + next_shown());
			return true;
		}
		s->clear();
		p++;
		// A backslash as the very last character leaves the loop with p at the end, and so ends in
		// the missing-quote fault below.
		while (p < end && *p != '"') {
			char c = *p++;
			if (c == '\\') {
				if (p >= end)
					break;
				c = *p++;
				switch (c) {
				case 'n': c = '\n'; break;
				case 't': c = '\t'; break;
				case 'r': c = '\r'; break;
				// Not an octal escape: \012 is a zero byte followed by "12". value() later refuses
				// any string with a zero byte inside.
				case '0': c = '\0'; break;
				case '\\': case '"': break;
				case 'x': {
					int v = 0, n = 0;
					// Two digits at most, so \x414 is "A" followed by "4". The writer puts out
					// exactly two, so a hex digit after an escaped byte is not drawn into it.
					while (n < 2 && p < end && isxdigit(static_cast<unsigned char>(*p))) {
						char h = *p++;
						// Setting bit 0x20 makes a letter lower case: "F" becomes "f", and 'f' -
						// 'a' + 10 is 15.
						v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
						n++;
					}
					if (n == 0)
						return fail(field, "\\x without hex digits");
					c = static_cast<char>(v);
					break;
				}
				default:
					return fail(field, std::string("unknown escape \\") + c);
				}
			}
			s->push_back(c);
		}
		if (p >= end)
			return fail(field, "string without its closing quote");
		p++;
		return true;
	}

	// Takes one word apart into sign, base and digits, gathers the magnitude in 64 bits, then
	// checks it against the field's width and sign before any byte is stored.
	bool integer(const ng_parse_type *t, const std::string &field, uint8_t *dst)
	{
		std::string w;
		if (!word(&w))
			return fail(field, "expected a number, found " + next_shown());
		const bool neg = w[0] == '-';
		const char *digits = w.c_str() + (neg || w[0] == '+' ? 1 : 0);
		int base = 10;
		if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
			base = 16;
			digits += 2;
		}
		// Catches a lone sign and a bare "0x", which would otherwise read as zero.
		if (*digits == '\0')
			return fail(field, "\"" + w + "\" is not a number");
		unsigned long long v = 0;
		for (const char *d = digits; *d; d++) {
			int x;
			if (*d >= '0' && *d <= '9')
				x = *d - '0';
			else if (base == 16 && isxdigit(static_cast<unsigned char>(*d)))
				x = (*d | 0x20) - 'a' + 10;
			else
				return fail(field, "\"" + w + "\" is not a number");
			// Tests before multiplying, since v * base + x could wrap. With v =
			// 1844674407370955161 in base 10, a next digit of 5 gives the largest 64-bit value and
			// passes; a 6 is refused.
			if (v > (~0ULL - static_cast<unsigned>(x)) / static_cast<unsigned>(base))
				return fail(field, "value " + w + " does not fit the field (" +
				                       std::to_string(t->size * 8) + " bits)");
			v = v * static_cast<unsigned>(base) + static_cast<unsigned>(x);
		}
		const unsigned bits = t->size * 8;
		const bool is_signed = (t->flags & NGP_SIGNED) != 0;
		bool fits;
		uint64_t raw;
		if (is_signed) {
			// The negative side reaches one further. In 8 bits lim is 128: -128 fits and is stored
			// as 0x80, while 128 does not. Hex is a magnitude too, so 0xff does not fit a signed
			// byte.
			const unsigned long long lim = 1ULL << (bits - 1);   // |min|
			fits = neg ? v <= lim : v < lim;
			raw = neg ? uint64_t(0) - v : v;
		} else {
			// The 64-bit case comes first because a shift by 64 is undefined. Any minus sign is
			// refused here, even on -0.
			fits = !neg && (bits == 64 || v < (1ULL << bits));
			raw = v;
		}
		if (!fits)
			return fail(field, "value " + w + " does not fit the field (" + std::string(is_signed ? "signed " : "unsigned ") +
			                       std::to_string(bits) + " bits)");
		std::memcpy(dst, &raw, t->size);   // little-endian host: the low bytes
		return true;
	}

	bool value(const ng_parse_type *t, const std::string &field, size_t base);

	// Fields may come in any order, parted by blanks, each at most once. One left out keeps the
	// zeros the buffer was filled with.
	bool structure(const ng_parse_type *t, const std::string &field, size_t base)
	{
		if (!at('{'))
			return fail(field, "expected \"{\", found " + next_shown());
		p++;
		int nfields = 0;
		while (t->fields[nfields].name != nullptr)
			nfields++;
		bool given[64] = {};
		// Must come before the loop, which marks given[i] for any field of the type.
		if (nfields > 64)
			return fail(field, "the type has too many fields");
		const ng_parse_field *trailing = nullptr;
		uint32_t trailing_n = 0;
		for (;;) {
			if (at('}')) {
				p++;
				break;
			}
			std::string name;
			if (!word(&name))
				return fail(field, "expected a field name or \"}\", found " + next_shown());
			int i = 0;
			while (i < nfields && name != t->fields[i].name)
				i++;
			if (i == nfields) {
				std::string known;
				for (int k = 0; k < nfields; k++)
					known += std::string(k ? ", " : "") + t->fields[k].name;
				return fail(field, "no field \"" + name + "\" (the fields are " + known + ")");
			}
			const ng_parse_field &f = t->fields[i];
			const std::string sub = field.empty() ? f.name : field + "." + f.name;
			// Without this a second trailing array would append to the first, and its count would
			// cover only its own elements.
			if (given[i])
				return fail(sub, "given twice");
			given[i] = true;
			if (!at('='))
				return fail(sub, "expected \"=\", found " + next_shown());
			p++;
			if (f.type->kind == NGP_TRAILING) {
				// The elements follow the struct, which must end the message.
				if (base != 0 || f.offset != t->size)
					return fail(sub, "a counted array inside another value");
				// The elements go at the buffer's present end; how far it grows tells how many
				// were read.
				size_t before = out->size();
				if (!value(f.type, sub, before))
					return false;
				trailing = &f;
				trailing_n = static_cast<uint32_t>((out->size() - before) / f.type->elem->size);
			} else if (!value(f.type, sub, base + f.offset)) {
				return false;
			}
		}
		// The count of a trailing array is its elements'; one given must agree.
		for (int i = 0; i < nfields; i++) {
			const ng_parse_field &f = t->fields[i];
			if (f.type->kind != NGP_TRAILING)
				continue;
			uint32_t said;
			// For a trailing array, type->count is the offset of the count field in the struct,
			// not a number of elements. The value is read back after all fields are stored, so it
			// does not matter whether count or array came first.
			std::memcpy(&said, out->data() + base + f.type->count, sizeof said);
			// An array left out counts as empty, so a count of 2 given without its array is a
			// fault.
			uint32_t have = trailing == &f ? trailing_n : 0;
			bool count_given = false;
			for (int k = 0; k < nfields; k++)
				if (t->fields[k].offset == f.type->count && given[k])
					count_given = true;
			// A count given as 0 is checked as well, which is why given[] is consulted and not
			// just the value.
			if (count_given && said != have)
				return fail(field.empty() ? f.name : field + "." + f.name,
				    "the count says " + std::to_string(said) + " elements, " + std::to_string(have) +
				        " are given");
			// A text without the count gets the right one here: two elements in the array store 2.
			std::memcpy(out->data() + base + f.type->count, &have, sizeof have);
		}
		return true;
	}

	// Elements stand in order without indexes or commas. A fixed array already has its room and
	// may be given short, the rest staying zero; a trailing one grows the buffer by a zeroed
	// element at a time.
	bool array(const ng_parse_type *t, const std::string &field, size_t base)
	{
		if (!at('['))
			return fail(field, "expected \"[\", found " + next_shown());
		p++;
		const bool counted = t->kind == NGP_TRAILING;
		const size_t esize = t->elem->size;
		for (uint32_t i = 0;; i++) {
			if (at(']')) {
				p++;
				return true;
			}
			// Tested after the closing bracket, so a full array can still end: with a count of 2,
			// "[1 2]" passes and a third element is refused.
			if (!counted && i == t->count)
				return fail(field, "more than " + std::to_string(t->count) + " elements");
			size_t where = base + i * esize;
			if (counted) {
				// Bounds the memory a long text can claim, before the buffer grows.
				if (out->size() + esize > NG_TEXTSIZ)
					return fail(field, "more elements than a message holds");
				out->resize(out->size() + esize);
			}
			if (!value(t->elem, field + "[" + std::to_string(i) + "]", where))
				return false;
		}
	}
};

// Stores one value at offset base and calls itself through structure() and array(). The room at
// base must already be there, except for a VSTRING, which sets the buffer's length itself.
bool reader::value(const ng_parse_type *t, const std::string &field, size_t base)
{
	switch (t->kind) {
	case NGP_INT:
		return integer(t, field, out->data() + base);
	case NGP_STRING:
	case NGP_VSTRING: {
		std::string s;
		if (!string(field, &s))
			return false;
		// The zero byte needs room: a field of 16 bytes takes 15 characters. A zero inside would
		// cut the string short for whoever reads it.
		if (s.size() >= t->size || std::memchr(s.data(), '\0', s.size()) != nullptr)
			return fail(field, s.size() >= t->size ? "a string of " + std::to_string(s.size()) +
			                                             " bytes does not fit (" +
			                                             std::to_string(t->size - 1) + " at most)"
			                                       : "a string with a zero byte inside");
		// This sets the length of the whole buffer, so the type fits only as the entire argument,
		// not as a field.
		if (t->kind == NGP_VSTRING)
			out->resize(s.size() + 1);
		// The ending zero is not copied; it is there from the zero fill.
		std::memcpy(out->data() + base, s.data(), s.size());
		return true;
	}
	case NGP_STRUCT:
		return structure(t, field, base);
	case NGP_ARRAY:
	case NGP_TRAILING:
		return array(t, field, base);
	}
	return fail(field, "a type the framework does not know");
}

// ---- binary to text ----------------------------------------------------------

struct writer {
	const uint8_t *data;
	size_t len;
	std::string *out;
	std::string *why;
	// Lets unparse_binary() tell ENOBUFS from bytes that do not match the type.
	bool too_long = false;

	bool fail(const std::string &field, const std::string &what)
	{
		if (why->empty())
			*why = field.empty() ? what : field + ": " + what;
		return false;
	}
	bool put(const char *s, size_t n)
	{
		// The text stays at least one byte below NG_TEXTSIZ, leaving room for the zero that
		// binary_to_ascii() adds.
		if (out->size() + n >= NG_TEXTSIZ) {
			too_long = true;
			return fail("", "the text is longer than a message holds");
		}
		out->append(s, n);
		return true;
	}
	bool put(const std::string &s) { return put(s.data(), s.size()); }

	bool integer(const ng_parse_type *t, size_t at)
	{
		uint64_t v = 0;
		std::memcpy(&v, data + at, t->size);
		char buf[32];
		// Hex is tested before the sign, so a field with both flags shows its raw bits.
		if (t->flags & NGP_HEX) {
			std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
		} else if (t->flags & NGP_SIGNED) {
			const unsigned bits = t->size * 8;
			int64_t s = static_cast<int64_t>(v);
			// Extends the sign bit over the upper bytes: 0x80 in 8 bits gets ones above it and
			// prints as -128. At 64 bits there is nothing to extend, and the shift would be
			// undefined.
			if (bits < 64 && (v >> (bits - 1)) & 1)
				s = static_cast<int64_t>(v | (~0ULL << bits));
			std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(s));
		} else {
			std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
		}
		return put(buf, std::strlen(buf));
	}

	bool string(const std::string &field, size_t at, size_t size)
	{
		const char *s = reinterpret_cast<const char *>(data + at);
		const void *z = std::memchr(s, '\0', size);
		// The search stops at the field's size, so an unended string is a fault and not a read
		// past the field.
		if (z == nullptr)
			return fail(field, "a string without its zero byte");
		size_t n = static_cast<size_t>(static_cast<const char *>(z) - s);
		std::string q = "\"";
		for (size_t i = 0; i < n; i++) {
			unsigned char c = static_cast<unsigned char>(s[i]);
			if (c == '"' || c == '\\') {
				q += '\\';
				q += static_cast<char>(c);
			} else if (c == '\n') {
				q += "\\n";
			} else if (c == '\t') {
				// Every byte outside printable ASCII becomes an escape the reader's string() takes
				// back.
				q += "\\t";
			} else if (c < 0x20 || c >= 0x7f) {
				char b[8];
				std::snprintf(b, sizeof b, "\\x%02x", c);
				q += b;
			} else {
				q += static_cast<char>(c);
			}
		}
		q += '"';
		return put(q);
	}

	// Writes the value at offset `at` and sets *end just past its bytes, trailing elements
	// included, so that the caller can compare it with the length it was given.
	bool value(const ng_parse_type *t, const std::string &field, size_t at, size_t *end);
};

bool writer::value(const ng_parse_type *t, const std::string &field, size_t at, size_t *end)
{
	switch (t->kind) {
	case NGP_INT:
		*end = at + t->size;
		return integer(t, at);
	case NGP_STRING:
		*end = at + t->size;
		return string(field, at, t->size);
	case NGP_VSTRING:
		*end = len;
		return string(field, at, len - at);
	case NGP_STRUCT: {
		if (!put("{", 1))
			return false;
		*end = at + t->size;
		for (const ng_parse_field *f = t->fields; f->name != nullptr; f++) {
			const std::string sub = field.empty() ? f->name : field + "." + f->name;
			if (!put(" ", 1) || !put(f->name, std::strlen(f->name)) || !put("=", 1))
				return false;
			// The ends of nested values are not used; a struct's own end follows from its size or
			// its trailing array.
			size_t fend;
			if (f->type->kind == NGP_TRAILING) {
				uint32_t n;
				// Copied out because the bytes may not be aligned for a uint32_t.
				std::memcpy(&n, data + at + f->type->count, sizeof n);
				const size_t esize = f->type->elem->size;
				// The product is taken in 64 bits so a huge count cannot wrap and pass. With
				// elements of 4 bytes at offset 8 and a len of 16, a count of 3 needs 20 bytes and
				// is refused, the text saying that 2 are held.
				if (at + f->offset + uint64_t(n) * esize > len)
					return fail(sub, "the count says " + std::to_string(n) + " elements, the bytes hold " +
					                     std::to_string((len - at - f->offset) / esize));
				if (!put("[", 1))
					return false;
				for (uint32_t i = 0; i < n; i++) {
					if (!put(" ", 1) ||
					    !value(f->type->elem, sub + "[" + std::to_string(i) + "]", at + f->offset + i * esize, &fend))
						return false;
				}
				if (!put(" ]", 2))
					return false;
				*end = at + f->offset + n * esize;
				continue;
			}
			if (!value(f->type, sub, at + f->offset, &fend))
				return false;
		}
		return put(" }", 2);
	}
	case NGP_ARRAY: {
		if (!put("[", 1))
			return false;
		size_t e = at;
		for (uint32_t i = 0; i < t->count; i++)
			if (!put(" ", 1) || !value(t->elem, field + "[" + std::to_string(i) + "]", at + i * t->elem->size, &e))
				return false;
		*end = at + t->count * t->elem->size;
		return put(" ]", 2);
	}
	// A trailing array is written by its struct's case above, which knows where the count is; met
	// alone it cannot be sized.
	case NGP_TRAILING:
		break;
	}
	return fail(field, "a type the framework does not know");
}

// The bytes a value of the type takes, before any trailing elements.
size_t fixed_size(const ng_parse_type *t)
{
	// A VSTRING's size is its upper limit, not a length, so it adds nothing here.
	return t->kind == NGP_VSTRING ? 0 : t->size;
}

}  // namespace

int parse_text(const ng_parse_type *t, const char *text, size_t textlen, std::vector<uint8_t> *out,
    std::string *why)
{
	try {
		// The zeros serve as values of fields left out, as string ends and as unused array
		// elements.
		out->assign(fixed_size(t), 0);
		reader r{text, text + textlen, out, why};
		if (t->kind == NGP_VSTRING)
			out->resize(1);
		if (!r.value(t, "", 0))
			return EINVAL;
		// Blanks may follow the value; anything else is a fault, so a second value is not silently
		// dropped.
		r.skip();
		if (r.p != r.end) {
			r.fail("", "unexpected " + r.next_shown() + " after the value");
			return EINVAL;
		}
		return 0;
	} catch (const std::bad_alloc &) {
		// Allocation can fail in the buffer, a name or a fault's text, so the whole body is
		// covered. *out may then be partly filled.
		return ENOMEM;
	}
}

int unparse_binary(const ng_parse_type *t, const uint8_t *data, size_t len, std::string *out,
    std::string *why)
{
	try {
		out->clear();
		// This check lets the walk read the fixed part without testing each field. More bytes than
		// the size are let through, since trailing elements may follow; a VSTRING needs at least
		// its zero byte.
		if (t->kind == NGP_VSTRING ? len == 0 || len > t->size : len < t->size) {
			*why = "an argument of " + std::to_string(len) + " bytes where the command takes " +
			       (t->kind == NGP_VSTRING ? "1 to " + std::to_string(t->size) : std::to_string(t->size));
			return EINVAL;
		}
		writer w{data, len, out, why};
		size_t end = 0;
		if (!w.value(t, "", 0, &end))
			return w.too_long ? ENOBUFS : EINVAL;
		// Finds bytes left over: a struct of 8 bytes without a trailing array passes the first
		// check with 12, but ends at 8.
		if (end != len) {
			*why = "an argument of " + std::to_string(len) + " bytes where the command takes " +
			       std::to_string(end);
			return EINVAL;
		}
		return 0;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}

}  // namespace kern
