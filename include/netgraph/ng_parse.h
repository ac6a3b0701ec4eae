// ng_parse.h -- the text form of control messages: parse types that
// describe a message's bytes, the command list by which a node type names
// its messages, and the two generic messages that turn text into a
// message and a message into text.
//
// A node type lists its commands (ng_type.cmdlist): each names a cookie
// and command number and gives the parse types of its argument and of its
// reply. The framework converts between the binary message and its text,
// for every node, with those types:
//
//   integer   decimal, or hex after "0x"; a minus sign only for signed
//             fields; a value must fit the field's width
//   string    "quoted" with C escapes (\" \\ \n \t \xHH), or a bare word
//             of letters, digits and "_-.:/"; it must fit its field with
//             its zero byte
//   struct    { name=value ... } in any order; fields not given are zero
//   array     [ value value ... ]; elements not given are zero
//
// Text made from a message prints every field, so that it reads back to
// the same bytes (reserved bytes, which no field covers, are zero).
#ifndef TALLIX_NETGRAPH_NG_PARSE_H
#define TALLIX_NETGRAPH_NG_PARSE_H

#include <cstddef>
#include <cstdint>

#include "ng_message.h"

// Generic messages (cookie NGM_GENERIC_COOKIE) of the conversion.
enum : uint32_t {
	// Argument: a whole message (header and argument) to the node, or a
	// reply from it. Reply: the same message with its argument as text,
	// zero-ended, and the command's name in header.cmdstr.
	NGM_BINARY2ASCII = 20,
	// Argument: a message whose header.cmdstr names a command of the node
	// and whose argument is its text (zero-ended, or the whole argument).
	// Reply: the message in binary: the command's cookie and number, the
	// header's token, and the argument. EINVAL, after a console line that
	// says what is wrong, for an unknown command or field, a value that
	// does not fit, or text that is not of the argument's form.
	NGM_ASCII2BINARY = 21,
};

// The longest text of one message, with its zero byte: what a message of
// the largest argument (128 KiB) holds after its header.
constexpr size_t NG_TEXTSIZ = 128 * 1024 - sizeof(ng_mesg);

enum ng_parse_kind : uint32_t {
	NGP_INT = 1,       // integer of `size` bytes: 1, 2, 4 or 8
	NGP_STRING = 2,    // zero-ended text in a field of `size` bytes
	NGP_STRUCT = 3,    // `fields` at their offsets; `size` bytes
	NGP_ARRAY = 4,     // `count` elements of `elem`, one after another
	// Elements of `elem` that end a struct, as many as the 32-bit field at
	// offset `count` of that struct says; the struct's size leaves them out.
	// Text to binary sets that field to the number of elements given.
	NGP_TRAILING = 5,
	// A zero-ended text that is the whole argument, at most `size` bytes
	// with its zero byte (an argument type only).
	NGP_VSTRING = 6,
};

enum : uint32_t {
	NGP_SIGNED = 1,    // NGP_INT: two's complement
	NGP_HEX = 2,       // NGP_INT: printed in hex
};

struct ng_parse_type;

struct ng_parse_field {
	const char *name;             // nullptr ends a struct's fields
	const ng_parse_type *type;
	uint32_t offset;
};

struct ng_parse_type {
	ng_parse_kind kind;
	uint32_t size;
	uint32_t flags;
	const ng_parse_field *fields;
	const ng_parse_type *elem;
	uint32_t count;
};

// The integer and string types every command list uses.
inline constexpr ng_parse_type ng_parse_uint8_type = {NGP_INT, 1, 0, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_uint16_type = {NGP_INT, 2, 0, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_hint16_type = {NGP_INT, 2, NGP_HEX, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_uint32_type = {NGP_INT, 4, 0, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_hint32_type = {NGP_INT, 4, NGP_HEX, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_int32_type = {NGP_INT, 4, NGP_SIGNED, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_uint64_type = {NGP_INT, 8, 0, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_int64_type = {NGP_INT, 8, NGP_SIGNED, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_hookbuf_type = {NGP_STRING, NG_HOOKSIZ, 0, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_nodebuf_type = {NGP_STRING, NG_NODESIZ, 0, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_typebuf_type = {NGP_STRING, NG_TYPESIZ, 0, nullptr, nullptr, 0};
inline constexpr ng_parse_type ng_parse_pathbuf_type = {NGP_STRING, NG_PATHSIZ, 0, nullptr, nullptr, 0};

// A struct type of T from its fields.
template <class T>
constexpr ng_parse_type ng_parse_struct(const ng_parse_field *fields)
{
	return {NGP_STRUCT, sizeof(T), 0, fields, nullptr, 0};
}

// A command of a node type. A list ends with an entry whose name is nullptr.
struct ng_cmdlist {
	uint32_t cookie;
	uint32_t cmd;
	const char *name;                 // as typed after the path; < NG_CMDSTRSIZ
	const ng_parse_type *mesgType;    // the argument; nullptr: none
	const ng_parse_type *respType;    // the reply; nullptr: none
};

#endif
