// The text form of control messages: every declared command's argument and
// reply read back from their text to the same bytes, the faults of text
// and binary that the conversion names, and the two generic messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../include/netgraph/ng_etf.h"
#include "../../include/netgraph/ng_generic.h"
#include "../../include/netgraph/ng_tee.h"
#include "../../include/netgraph/ng_vlan.h"
#include "../../platform/ngd/source_parse.h"
#include "parse.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Every declared command list: the generic messages, the sources' and the
// composition types' (from their modules, as the host loads them).
struct declared {
	const char *type;
	const ng_cmdlist *cmds;
};

// Both tests that need the modules call this in one process, so a type that is already registered
// is not loaded again. A null result is only reported here, since gtest's fatal ASSERT forms need
// a function returning void; the type is then left out of the list.
std::vector<declared> declared_lists()
{
	kern::init();
	std::vector<declared> out = {{"generic", kern::generic_cmdlist}, {"iface", ng_iface_cmdlist},
	    {"pcap", ng_pcap_cmdlist}};
	for (auto [type, path] : {std::pair{"vlan", NG_VLAN_MODULE}, {"tee", NG_TEE_MODULE}, {"etf", NG_ETF_MODULE}}) {
		if (kern::type_find(type) == nullptr) {
			// The handle is never closed: the command lists returned point into the module, so it
			// has to stay mapped.
			void *so = dlopen(path, RTLD_NOW | RTLD_LOCAL);
			EXPECT_NE(so, nullptr) << dlerror();
			auto *decl = static_cast<const module_declaration *>(dlsym(so, MODULE_DECLARATION_SYMBOL));
			module_t mod;
			EXPECT_EQ(kern::module_load(decl, &mod), 0) << type;
		}
		ng_type *t = kern::type_find(type);
		EXPECT_NE(t, nullptr);
		if (t != nullptr)
			out.push_back({type, t->cmdlist});
	}
	return out;
}

// Bytes of a value of the type: integers across their range (extremes
// included), strings of every length with the characters that need
// escapes, counted arrays of 0 to 3 elements.
void sample(const ng_parse_type *t, bytes &buf, size_t at, std::mt19937_64 &rng, int variant)
{
	// The value is written at an offset, not through a pointer, because growing the buffer for a
	// long string or a counted element may move its storage. Only the bytes of fields are written;
	// padding and the rest of a string's field keep the zeros the caller put there.
	switch (t->kind) {
	case NGP_INT: {
		uint64_t v = rng();
		if (variant % 3 == 0)
			v = ~0ULL;   // the largest unsigned, -1 signed
		else if (variant % 3 == 1)
			v = (t->flags & NGP_SIGNED) ? 1ULL << (t->size * 8 - 1) : 0;   // the smallest
		// Takes the first size bytes of v, which on a little-endian machine are its low ones: the
		// smallest signed value of a 4-byte field is 1 << 31, read back as -2147483648.
		memcpy(buf.data() + at, &v, t->size);
		break;
	}
	case NGP_STRING:
	case NGP_VSTRING: {
		static const char chars[] = "aZ09_-.:/ \"\\\n\t\x01\x7f\xff{}[]=";
		// At most size - 1 characters, so that at least one zero byte of the field remains as the
		// string's end.
		size_t n = (variant % 4 == 0) ? t->size - 1 : rng() % t->size;
		if (t->kind == NGP_VSTRING) {
			// A string without a fixed size takes 1 to 200 characters and sets the buffer's end
			// itself, one byte past them for the zero. Nothing may follow it in the buffer.
			n = 1 + rng() % 200;
			buf.resize(at + n + 1);
		}
		// The index leaves out the array's own closing zero, so no string gets a zero byte in its
		// middle, which the text form refuses.
		for (size_t i = 0; i < n; i++)
			buf[at + i] = static_cast<uint8_t>(chars[rng() % (sizeof chars - 1)]);
		break;
	}
	case NGP_STRUCT:
		for (const ng_parse_field *f = t->fields; f->name != nullptr; f++) {
			if (f->type->kind != NGP_TRAILING) {
				sample(f->type, buf, at + f->offset, rng, variant + 1);
				continue;
			}
			// For a counted array, count is the offset of the 32-bit element count within the
			// structure, not a number of elements. That field was already filled as a plain
			// integer and is overwritten here, so it must stand before the array in the field
			// list.
			uint32_t n = static_cast<uint32_t>(variant % 4);
			memcpy(buf.data() + at + f->type->count, &n, sizeof n);
			for (uint32_t i = 0; i < n; i++) {
				// Elements are appended at the buffer's end, so the counted array has to be the
				// last thing in the value. With an 8-byte head and 40-byte elements, the first
				// starts at 8 and the second at 48.
				size_t e = buf.size();
				buf.resize(e + f->type->elem->size);
				sample(f->type->elem, buf, e, rng, variant + int(i));
			}
		}
		break;
	case NGP_ARRAY:
		// Shifting the variant by the index gives neighbours different cases: for integers at
		// variant 0, the largest, then the smallest, then a random one.
		for (uint32_t i = 0; i < t->count; i++)
			sample(t->elem, buf, at + i * t->elem->size, rng, variant + int(i));
		break;
	// Nothing to do without the enclosing structure, which holds the count; the structure case
	// above fills these arrays.
	case NGP_TRAILING:
		break;
	}
}

TEST(ParseTest, EveryDeclaredCommandReadsBackToTheSameBytes)
{
	// A fixed seed makes each run draw the same samples, so a failing variant can be run again.
	std::mt19937_64 rng(28);
	int checked = 0;
	for (const declared &d : declared_lists()) {
		ASSERT_NE(d.cmds, nullptr) << d.type;
		for (const ng_cmdlist *c = d.cmds; c->name != nullptr; c++) {
			// The name and its closing zero must both fit the header's cmdstr, by which a text
			// request names its command.
			EXPECT_LT(strlen(c->name), NG_CMDSTRSIZ);
			for (const ng_parse_type *t : {c->mesgType, c->respType}) {
				if (t == nullptr)
					continue;
				for (int variant = 0; variant < 8; variant++) {
					SCOPED_TRACE(std::string(d.type) + " " + c->name + " variant " + std::to_string(variant));
					// Starts as zeros because the comparison below covers every byte, also padding
					// and what follows a string's end, which the text doesn't carry.
					bytes bin(t->kind == NGP_VSTRING ? 0 : t->size, 0);
					sample(t, bin, 0, rng, variant);
					std::string text, why;
					ASSERT_EQ(kern::unparse_binary(t, bin.data(), bin.size(), &text, &why), 0) << why;
					bytes back;
					ASSERT_EQ(kern::parse_text(t, text.data(), text.size(), &back, &why), 0) << why << "\n" << text;
					EXPECT_EQ(back, bin) << text;
					std::string again;
					ASSERT_EQ(kern::unparse_binary(t, back.data(), back.size(), &again, &why), 0);
					EXPECT_EQ(again, text);
				}
				checked++;
			}
		}
	}
	// Counts argument and reply types, not variants, so that empty lists can't let the test pass
	// without checking anything.
	EXPECT_GT(checked, 15);
}

// The offsets are written by hand and must match pair_s: small at 0, three bytes of padding, neg
// at 4, name at 8. The null entry ends the list.
const ng_parse_field pair_fields[] = {
	{"small", &ng_parse_uint8_type, 0},
	{"neg", &ng_parse_int32_type, 4},
	{"name", &ng_parse_hookbuf_type, 8},
	{nullptr, nullptr, 0},
};
struct pair_s {
	uint8_t small;
	int32_t neg;
	char name[NG_HOOKSIZ];
};
const ng_parse_type pair_type = ng_parse_struct<pair_s>(pair_fields);
// The last 0 is the offset of n in list_s, where the number of pairs is kept.
const ng_parse_type pairs_type = {NGP_TRAILING, 0, 0, nullptr, &pair_type, 0};
// Here the last number is the count of elements; the size must agree with it, 2 elements of 2
// bytes making 4.
const ng_parse_type two_type = {NGP_ARRAY, 4, 0, nullptr, &ng_parse_uint16_type, 2};
// Only the fixed head of 8 bytes. The pairs follow it directly and have no member here.
struct list_s {
	uint32_t n;
	uint16_t two[2];
};
const ng_parse_field list_fields[] = {
	{"n", &ng_parse_uint32_type, 0},
	{"two", &two_type, 4},
	{"pair", &pairs_type, 8},
	{nullptr, nullptr, 0},
};
const ng_parse_type list_type = ng_parse_struct<list_s>(list_fields);

TEST(ParseTest, TextIsReadByItsTypeAndFaultsNameTheField)
{
	struct {
		const char *text;
		// Looked for anywhere in the message, so an entry may give just a part of it. Where a path
		// is given, it leads to the field, with elements numbered from 0.
		const char *fault;   // nullptr: accepted
	} cases[] = {
		{"{ }", nullptr},
		{"{ two=[ 0xffff 7 ] pair=[ { small=255 neg=-2147483648 name=\"a\\\"b\\x41\" } { name=bare-word.1 } ] }", nullptr},
		{"{n=1 pair=[{}]}", nullptr},
		{"{ n=2 pair=[ { } ] }", "pair: the count says 2 elements, 1 are given"},
		{"{ n=1 }", "pair: the count says 1 elements, 0 are given"},
		{"{ pair=[ { small=256 } ] }", "pair[0].small: value 256 does not fit the field (unsigned 8 bits)"},
		{"{ pair=[ { small=-1 } ] }", "pair[0].small: value -1 does not fit the field (unsigned 8 bits)"},
		{"{ pair=[ { neg=2147483648 } ] }", "pair[0].neg: value 2147483648 does not fit the field (signed 32 bits)"},
		{"{ pair=[ { neg=99999999999999999999999 } ] }", "does not fit the field"},
		{"{ pair=[ { small=12x } ] }", "pair[0].small: \"12x\" is not a number"},
		{"{ pair=[ { small=0x } ] }", "\"0x\" is not a number"},
		{"{ two=[ 1 2 3 ] }", "two: more than 2 elements"},
		{"{ colour=1 }", "no field \"colour\" (the fields are n, two, pair)"},
		{"{ n=0 n=0 }", "n: given twice"},
		{"{ n 0 }", "n: expected \"=\", found \"0\""},
		{"{ n=0", "expected a field name or \"}\", found the end of the text"},
		{"{ n=0 } x", "unexpected \"x\" after the value"},
		{"n=0", "expected \"{\", found \"n\""},
		{"{ pair=[ { name=\"0123456789012345678901234567890123\" } ] }", "pair[0].name: a string of 34 bytes does not fit (31 at most)"},
		{"{ pair=[ { name=\"a\\0b\" } ] }", "a string with a zero byte inside"},
		{"{ pair=[ { name=\"abc } ] }", "string without its closing quote"},
		{"{ pair=[ { name=\"\\q\" } ] }", "unknown escape \\q"},
		{"{ pair=[ { name={ } } ] }", "expected a string, found \"{\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		bytes out;
		std::string why;
		int error = kern::parse_text(&list_type, c.text, strlen(c.text), &out, &why);
		if (c.fault == nullptr) {
			EXPECT_EQ(error, 0) << why;
			list_s head;
			// Fatal, so that a result shorter than the head is not read past its end.
			ASSERT_GE(out.size(), sizeof head);
			memcpy(&head, out.data(), sizeof head);
			// Ties the count to the bytes: two pairs without a given n must yield n = 2 and 8 + 2
			// * 40 = 88 bytes.
			EXPECT_EQ(out.size(), sizeof head + head.n * sizeof(pair_s));
		} else {
			EXPECT_EQ(error, EINVAL);
			EXPECT_NE(why.find(c.fault), std::string::npos) << why;
		}
	}
	// The values land where the type says.
	const char *text = "{ two=[ 0xffff 7 ] pair=[ { small=255 neg=-5 name=\"a\\\"b\\x41\" } ] }";
	bytes out;
	std::string why;
	ASSERT_EQ(kern::parse_text(&list_type, text, strlen(text), &out, &why), 0);
	list_s head;
	pair_s p;
	memcpy(&head, out.data(), sizeof head);
	memcpy(&p, out.data() + sizeof head, sizeof p);
	// The text gives no n; the count comes from the one element listed.
	EXPECT_EQ(head.n, 1u);
	EXPECT_EQ(head.two[0], 0xffff);
	EXPECT_EQ(head.two[1], 7);
	EXPECT_EQ(p.small, 255);
	EXPECT_EQ(p.neg, -5);
	EXPECT_STREQ(p.name, "a\"bA");
}

TEST(ParseTest, BytesThatAreNotOfTheTypeAreRefused)
{
	// One head and one pair, 8 + 40 = 48 bytes. All zeros is a valid pair, its name being empty,
	// so only the count decides what is accepted below.
	bytes bin(sizeof(list_s) + sizeof(pair_s), 0);
	uint32_t n = 1;
	memcpy(bin.data(), &n, 4);
	std::string text, why;
	EXPECT_EQ(kern::unparse_binary(&list_type, bin.data(), bin.size(), &text, &why), 0) << why;
	n = 2;
	memcpy(bin.data(), &n, 4);
	EXPECT_EQ(kern::unparse_binary(&list_type, bin.data(), bin.size(), &text, &why), EINVAL);
	EXPECT_NE(why.find("pair: the count says 2 elements, the bytes hold 1"), std::string::npos) << why;
	// With a count of 0 the value ends after 8 bytes, and the 40 of the pair are left over.
	n = 0;
	memcpy(bin.data(), &n, 4);
	// Cleared so that the message of an earlier refusal can't satisfy the next search.
	why.clear();
	EXPECT_EQ(kern::unparse_binary(&list_type, bin.data(), bin.size(), &text, &why), EINVAL);
	EXPECT_NE(why.find("an argument of 48 bytes where the command takes 8"), std::string::npos) << why;
	why.clear();
	EXPECT_EQ(kern::unparse_binary(&list_type, bin.data(), 7, &text, &why), EINVAL);
	// A name that fills its field has no end.
	bytes name(NG_HOOKSIZ, 'x');
	why.clear();
	EXPECT_EQ(kern::unparse_binary(&ng_parse_hookbuf_type, name.data(), name.size(), &text, &why), EINVAL);
	EXPECT_NE(why.find("a string without its zero byte"), std::string::npos) << why;
	// A text longer than a message holds.
	static const ng_parse_type many = {NGP_ARRAY, 8 * 60000, 0, nullptr, &ng_parse_int64_type, 60000};
	// The bytes are well formed, 60000 whole elements; only the length of their text is refused,
	// hence ENOBUFS and not EINVAL.
	bytes big(many.size, 0xff);
	EXPECT_EQ(kern::unparse_binary(&many, big.data(), big.size(), &text, &why), ENOBUFS);
}

// A whole message: a header and its argument.
bytes message(uint32_t cookie, uint32_t cmd, uint32_t flags, const char *cmdstr, const void *arg, size_t len)
{
	ng_mesg h = {};
	h.header.version = NG_VERSION;
	h.header.arglen = static_cast<uint32_t>(len);
	h.header.cmd = cmd;
	h.header.flags = flags;
	// An arbitrary mark, checked after a conversion to show that the inner header's token is
	// carried over.
	h.header.token = 77;
	h.header.typecookie = cookie;
	snprintf(h.header.cmdstr, sizeof h.header.cmdstr, "%s", cmdstr);
	bytes b(sizeof h + len);
	memcpy(b.data(), &h, sizeof h);
	// arg may be null when len is 0, and memcpy must not be given a null pointer even for no
	// bytes.
	if (len)
		memcpy(b.data() + sizeof h, arg, len);
	return b;
}

// A request to the node carrying a whole message.
int convert(node_p node, uint32_t cmd, const bytes &inner, bytes *reply)
{
	// The message to convert travels as the argument of an outer generic request. Any cmd other
	// than NGM_ASCII2BINARY is handled as the opposite conversion.
	bytes req = message(NGM_GENERIC_COOKIE, cmd, NGF_ORIG, "", inner.data(), inner.size());
	return cmd == NGM_ASCII2BINARY ? kern::ascii_to_binary(node, reinterpret_cast<ng_mesg *>(req.data()), reply)
	                               : kern::binary_to_ascii(node, reinterpret_cast<ng_mesg *>(req.data()), reply);
}

TEST(ParseTest, GenericMessagesConvertByTheNodesTypeAndTellFaults)
{
	// Called only to have the vlan module loaded; the lists themselves are not used.
	declared_lists();
	node_p node;
	ASSERT_EQ(kern::node_make("vlan", &node), 0);
	const char *text = "{ vlan=100 hook=\"v100\" }";
	bytes reply;
	// Cookie and command number are left 0: the command is found by its name, and the reply's
	// header has both filled in. The text's length includes its closing zero.
	ASSERT_EQ(convert(node, NGM_ASCII2BINARY, message(0, 0, NGF_ORIG, "addfilter", text, strlen(text) + 1), &reply), 0);
	ASSERT_EQ(reply.size(), sizeof(ng_mesg) + sizeof(ng_vlan_filter));
	ng_mesg h;
	memcpy(&h, reply.data(), sizeof h);
	EXPECT_EQ(h.header.typecookie, NGM_VLAN_COOKIE);
	EXPECT_EQ(h.header.cmd, NGM_VLAN_ADD_FILTER);
	EXPECT_EQ(h.header.token, 77u);
	EXPECT_STREQ(h.header.cmdstr, "addfilter");
	ng_vlan_filter f;
	memcpy(&f, reply.data() + sizeof h, sizeof f);
	EXPECT_EQ(f.vlan, 100);
	EXPECT_STREQ(f.hook, "v100");

	// And back, as a request; the generic commands are the node's too.
	bytes back;
	ASSERT_EQ(convert(node, NGM_BINARY2ASCII, reply, &back), 0);
	EXPECT_STREQ(reinterpret_cast<const char *>(back.data() + sizeof(ng_mesg)), "{ vlan=100 hook=\"v100\" }");
	ASSERT_EQ(convert(node, NGM_ASCII2BINARY, message(0, 0, NGF_ORIG, "nodeinfo", "", 1), &reply), 0);
	memcpy(&h, reply.data(), sizeof h);
	EXPECT_EQ(h.header.typecookie, NGM_GENERIC_COOKIE);
	EXPECT_EQ(h.header.arglen, 0u);

	// Drops earlier console lines, since each fault below must add exactly one.
	kern::console_take();
	struct {
		uint32_t cmd;
		bytes inner;
		const char *fault;
	} faults[] = {
		{NGM_ASCII2BINARY, message(0, 0, 0, "addfiltre", "", 1), "addfiltre: no such command for a node of type vlan (its commands: addfilter delfilter gettable shutdown"},
		{NGM_ASCII2BINARY, message(0, 0, 0, "gettable", "{ }", 4), "gettable: the command takes no argument"},
		{NGM_ASCII2BINARY, message(0, 0, 0, "addfilter", "{ vlan=65536 }", 15), "addfilter: vlan: value 65536 does not fit the field (unsigned 16 bits)"},
		{NGM_ASCII2BINARY, bytes(20, 0), "ascii2binary: the argument is not one whole message"},
		{NGM_BINARY2ASCII, message(NGM_VLAN_COOKIE, 9, NGF_RESP, "", nullptr, 0), "no command 9 of cookie 1591310003 for a node of type vlan"},
		{NGM_BINARY2ASCII, message(NGM_VLAN_COOKIE, NGM_VLAN_GET_TABLE, NGF_ORIG, "", "x", 1), "gettable: an argument where the command has none"},
		{NGM_BINARY2ASCII, message(NGM_VLAN_COOKIE, NGM_VLAN_ADD_FILTER, NGF_ORIG, "", "x", 1), "addfilter: an argument of 1 bytes where the command takes 36"},
	};
	for (const auto &c : faults) {
		SCOPED_TRACE(c.fault);
		bytes why;
		// On a refusal the reply holds the fault as text instead of a message. Its last byte is
		// checked to be zero before it is read as a C string.
		EXPECT_EQ(convert(node, c.cmd, c.inner, &why), EINVAL);
		ASSERT_FALSE(why.empty());
		EXPECT_EQ(why.back(), 0);
		EXPECT_NE(std::string(reinterpret_cast<const char *>(why.data())).find(c.fault), std::string::npos)
		    << why.data();
		std::vector<std::string> lines = kern::console_take();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_NE(lines[0].find(c.fault), std::string::npos);
	}
	kern::node_shutdown(node);
	// Shutdown ends the node, but the reference from node_make is still this test's to drop.
	ng_unref_node(node);
}

}  // namespace
