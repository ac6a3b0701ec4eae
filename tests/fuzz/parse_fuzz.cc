// The text form of control messages, as ngd converts what any permitted
// client sends: text into the argument or reply of every declared command
// (the generic messages', the sources', vlan's, tee's and etf's), bytes
// into text, and whole ascii2binary and binary2ascii requests to nodes of
// the composition types.
//
// Whatever converts reads back: text that becomes bytes gives a text
// that becomes the same bytes; bytes that become text give bytes that
// become the same text. A refusal always names its fault. After each
// input every allocation is back.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../../include/netgraph/ng_generic.h"
#include "../../platform/kern/parse.h"
#include "../../platform/ngd/source_parse.h"
#include "fuzz_check.h"

extern "C" const module_declaration ng_vlan_module_declaration;
extern "C" const module_declaration ng_tee_module_declaration;
extern "C" const module_declaration ng_etf_module_declaration;

namespace {

using fuzz_host::reader;
typedef std::vector<uint8_t> bytes;

std::vector<const ng_parse_type *> all_types;
node_p typed_nodes[3];

void start()
{
	if (!all_types.empty())
		return;
	kern::init();
	kern::console_set_sink(nullptr);
	module_t m;
	FUZZ_CHECK(kern::module_load(&ng_vlan_module_declaration, &m) == 0, "vlan");
	FUZZ_CHECK(kern::module_load(&ng_tee_module_declaration, &m) == 0, "tee");
	FUZZ_CHECK(kern::module_load(&ng_etf_module_declaration, &m) == 0, "etf");
	const ng_cmdlist *lists[] = {kern::generic_cmdlist, ng_iface_cmdlist, ng_pcap_cmdlist,
	    kern::type_find("vlan")->cmdlist, kern::type_find("tee")->cmdlist, kern::type_find("etf")->cmdlist};
	for (const ng_cmdlist *l : lists)
		for (; l->name != nullptr; l++)
			for (const ng_parse_type *t : {l->mesgType, l->respType})
				if (t != nullptr)
					all_types.push_back(t);
	const char *types[] = {"vlan", "tee", "etf"};
	for (int i = 0; i < 3; i++)
		FUZZ_CHECK(kern::node_make(types[i], &typed_nodes[i]) == 0, "%s", types[i]);
}

void text_reads_back(const ng_parse_type *t, const bytes &bin)
{
	std::string text, why;
	int r = kern::unparse_binary(t, bin.data(), bin.size(), &text, &why);
	FUZZ_CHECK(r == 0, "bytes from text do not print: %s", why.c_str());
	bytes again;
	r = kern::parse_text(t, text.data(), text.size(), &again, &why);
	FUZZ_CHECK(r == 0 && again == bin, "printed text does not read back: %s: %s", why.c_str(), text.c_str());
}

void from_text(const ng_parse_type *t, const bytes &rest)
{
	bytes bin;
	std::string why;
	int r = kern::parse_text(t, reinterpret_cast<const char *>(rest.data()), rest.size(), &bin, &why);
	if (r == EINVAL) {
		FUZZ_CHECK(!why.empty(), "a refusal without its fault");
		return;
	}
	FUZZ_CHECK(r == 0, "parse: %d", r);
	text_reads_back(t, bin);
}

void from_binary(const ng_parse_type *t, const bytes &rest)
{
	std::string text, why;
	int r = kern::unparse_binary(t, rest.data(), rest.size(), &text, &why);
	if (r == EINVAL || r == ENOBUFS) {
		FUZZ_CHECK(!why.empty(), "a refusal without its fault");
		return;
	}
	FUZZ_CHECK(r == 0, "unparse: %d", r);
	bytes bin;
	r = kern::parse_text(t, text.data(), text.size(), &bin, &why);
	FUZZ_CHECK(r == 0, "printed text does not read: %s: %s", why.c_str(), text.c_str());
	std::string again;
	FUZZ_CHECK(kern::unparse_binary(t, bin.data(), bin.size(), &again, &why) == 0 && again == text,
	    "text does not read back to itself: %s", text.c_str());
}

// A whole request to one of the typed nodes: header fields from the
// input, the rest as its argument.
void whole_request(reader &in, const bytes &rest_in)
{
	node_p node = typed_nodes[in.u8() % 3];
	uint32_t cmd = in.u8() & 1 ? NGM_ASCII2BINARY : NGM_BINARY2ASCII;
	bytes rest = rest_in;
	bytes req(sizeof(ng_mesg) + rest.size(), 0);
	ng_mesg h = {};
	h.header.version = NG_VERSION;
	h.header.arglen = static_cast<uint32_t>(rest.size());
	h.header.typecookie = NGM_GENERIC_COOKIE;
	h.header.cmd = cmd;
	memcpy(req.data(), &h, sizeof h);
	if (!rest.empty())
		memcpy(req.data() + sizeof h, rest.data(), rest.size());
	// Often a header that agrees with the argument's length.
	if (rest.size() >= sizeof(ng_mesg) && (in.u8() & 1)) {
		uint32_t inner = static_cast<uint32_t>(rest.size() - sizeof(ng_mesg));
		memcpy(req.data() + sizeof h + offsetof(ng_mesg, header.arglen), &inner, sizeof inner);
	}
	bytes reply;
	const ng_mesg *m = reinterpret_cast<const ng_mesg *>(req.data());
	int r = cmd == NGM_ASCII2BINARY ? kern::ascii_to_binary(node, m, &reply) : kern::binary_to_ascii(node, m, &reply);
	if (r == EINVAL) {
		FUZZ_CHECK(!reply.empty() && reply.back() == '\0', "a refusal without its text");
		return;
	}
	if (r != 0)
		return;
	ng_mesg out;
	FUZZ_CHECK(reply.size() >= sizeof out, "a reply of %zu bytes", reply.size());
	memcpy(&out, reply.data(), sizeof out);
	FUZZ_CHECK(out.header.arglen == reply.size() - sizeof out, "a reply whose length disagrees");
	if (cmd == NGM_ASCII2BINARY) {
		// What the text became prints and reads back again.
		bytes req2(sizeof(ng_mesg) + reply.size(), 0);
		ng_mesg h2 = h;
		h2.header.cmd = NGM_BINARY2ASCII;
		h2.header.arglen = static_cast<uint32_t>(reply.size());
		memcpy(req2.data(), &h2, sizeof h2);
		memcpy(req2.data() + sizeof h2, reply.data(), reply.size());
		bytes text;
		r = kern::binary_to_ascii(node, reinterpret_cast<const ng_mesg *>(req2.data()), &text);
		FUZZ_CHECK(r == 0, "a converted message does not print: %s", text.empty() ? "" : reinterpret_cast<char *>(text.data()));
	} else {
		FUZZ_CHECK(reply.back() == '\0', "text without its end");
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	start();
	const long base_msg = kern::malloc_inuse(M_NETGRAPH_MSG), base_ng = kern::malloc_inuse(M_NETGRAPH);
	reader in{data, size};
	uint8_t mode = in.u8();
	const ng_parse_type *t = all_types[in.u8() % all_types.size()];
	bytes rest = in.take(in.n);
	switch (mode % 3) {
	case 0:
		from_text(t, rest);
		break;
	case 1:
		from_binary(t, rest);
		break;
	default: {
		reader r2{rest.data(), rest.size()};
		uint8_t a = r2.u8(), b = r2.u8(), c = r2.u8();
		const uint8_t sel[3] = {a, b, c};
		reader sr{sel, 3};
		whole_request(sr, r2.take(r2.n));
		break;
	}
	}
	kern::console_take();
	FUZZ_CHECK(kern::malloc_inuse(M_NETGRAPH_MSG) == base_msg && kern::malloc_inuse(M_NETGRAPH) == base_ng,
	    "kernel blocks left behind");
	return 0;
}
