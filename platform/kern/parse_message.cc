// parse_message.cc -- the generic messages that turn text into a message
// and a message into text, the commands of the generic messages, and the
// lookup of a node's commands.
#include <cerrno>
#include <cstring>
#include <new>

#include "../../include/netgraph/ng_generic.h"
#include "parse.h"

namespace kern {

namespace {

// ---- the generic messages' parse types --------------------------------------

const ng_parse_field mkpeer_fields[] = {
	{"type", &ng_parse_typebuf_type, offsetof(ngm_mkpeer, type)},
	{"ourhook", &ng_parse_hookbuf_type, offsetof(ngm_mkpeer, ourhook)},
	{"peerhook", &ng_parse_hookbuf_type, offsetof(ngm_mkpeer, peerhook)},
	{nullptr, nullptr, 0},
};
const ng_parse_type mkpeer_type = ng_parse_struct<ngm_mkpeer>(mkpeer_fields);

// The names are the words used in the text, and their order is the order of writing; reading takes
// any order. The entry with a null name ends the table, and both walks run until they meet it.
const ng_parse_field connect_fields[] = {
	{"path", &ng_parse_pathbuf_type, offsetof(ngm_connect, path)},
	{"ourhook", &ng_parse_hookbuf_type, offsetof(ngm_connect, ourhook)},
	{"peerhook", &ng_parse_hookbuf_type, offsetof(ngm_connect, peerhook)},
	{nullptr, nullptr, 0},
};
const ng_parse_type connect_type = ng_parse_struct<ngm_connect>(connect_fields);

const ng_parse_field name_fields[] = {
	{"name", &ng_parse_nodebuf_type, offsetof(ngm_name, name)},
	{nullptr, nullptr, 0},
};
const ng_parse_type name_type = ng_parse_struct<ngm_name>(name_fields);

// The word in the text is "hook" though the member is ourhook; the name and the offset are
// independent.
const ng_parse_field rmhook_fields[] = {
	{"hook", &ng_parse_hookbuf_type, offsetof(ngm_rmhook, ourhook)},
	{nullptr, nullptr, 0},
};
const ng_parse_type rmhook_type = ng_parse_struct<ngm_rmhook>(rmhook_fields);

const ng_parse_field typename_fields[] = {
	{"type", &ng_parse_typebuf_type, offsetof(ngm_typename, type)},
	{nullptr, nullptr, 0},
};
// Shared by load and unload, so a field added here changes both.
const ng_parse_type typename_type = ng_parse_struct<ngm_typename>(typename_fields);

const ng_parse_field mknode_fields[] = {
	{"type", &ng_parse_typebuf_type, offsetof(ngm_mknode, type)},
	{"name", &ng_parse_nodebuf_type, offsetof(ngm_mknode, name)},
	{nullptr, nullptr, 0},
};
const ng_parse_type mknode_type = ng_parse_struct<ngm_mknode>(mknode_fields);

const ng_parse_field nodeinfo_fields[] = {
	{"name", &ng_parse_nodebuf_type, offsetof(ngm_nodeinfo, name)},
	{"type", &ng_parse_typebuf_type, offsetof(ngm_nodeinfo, type)},
	{"id", &ng_parse_hint32_type, offsetof(ngm_nodeinfo, id)},
	{"hooks", &ng_parse_uint32_type, offsetof(ngm_nodeinfo, hooks)},
	{nullptr, nullptr, 0},
};
// Serves as the reply of nodeinfo and mknode and is nested in the hook and node lists, so a change
// to its fields shows in all of these texts.
const ng_parse_type nodeinfo_type = ng_parse_struct<ngm_nodeinfo>(nodeinfo_fields);

const ng_parse_field linkinfo_fields[] = {
	{"ourhook", &ng_parse_hookbuf_type, offsetof(ngm_linkinfo, ourhook)},
	{"peerhook", &ng_parse_hookbuf_type, offsetof(ngm_linkinfo, peerhook)},
	{"peer", &nodeinfo_type, offsetof(ngm_linkinfo, peer)},
	{nullptr, nullptr, 0},
};
const ng_parse_type linkinfo_type = ng_parse_struct<ngm_linkinfo>(linkinfo_fields);
// The last member is the offset of the count in ngm_hooklist, the struct that holds the array, not
// in the element. Reader and writer both find the number of elements through it.
const ng_parse_type links_type = {NGP_TRAILING, 0, 0, nullptr, &linkinfo_type, offsetof(ngm_hooklist, count)};
// The reader takes the array only if its offset equals the struct's size, so link must stay the
// last member, with nothing between it and the struct's end.
const ng_parse_field hooklist_fields[] = {
	{"node", &nodeinfo_type, offsetof(ngm_hooklist, node)},
	{"count", &ng_parse_uint32_type, offsetof(ngm_hooklist, count)},
	{"link", &links_type, offsetof(ngm_hooklist, link)},
	{nullptr, nullptr, 0},
};
const ng_parse_type hooklist_type = ng_parse_struct<ngm_hooklist>(hooklist_fields);

// Tied to ngm_nodelist by the count's offset, so each list struct needs a trailing type of its own
// even where elements are alike.
const ng_parse_type nodes_type = {NGP_TRAILING, 0, 0, nullptr, &nodeinfo_type, offsetof(ngm_nodelist, count)};
const ng_parse_field nodelist_fields[] = {
	{"count", &ng_parse_uint32_type, offsetof(ngm_nodelist, count)},
	{"node", &nodes_type, offsetof(ngm_nodelist, node)},
	{nullptr, nullptr, 0},
};
const ng_parse_type nodelist_type = ng_parse_struct<ngm_nodelist>(nodelist_fields);

const ng_parse_field typeinfo_fields[] = {
	{"type", &ng_parse_typebuf_type, offsetof(ngm_typeinfo, type)},
	{"nodes", &ng_parse_uint32_type, offsetof(ngm_typeinfo, nodes)},
	{nullptr, nullptr, 0},
};
const ng_parse_type typeinfo_type = ng_parse_struct<ngm_typeinfo>(typeinfo_fields);
const ng_parse_type types_type = {NGP_TRAILING, 0, 0, nullptr, &typeinfo_type, offsetof(ngm_typelist, count)};
// "type" names the array here and a string inside each element, as in { count=1 type=[ {
// type="hub" nodes=2 } ] }.
const ng_parse_field typelist_fields[] = {
	{"count", &ng_parse_uint32_type, offsetof(ngm_typelist, count)},
	{"type", &types_type, offsetof(ngm_typelist, type)},
	{nullptr, nullptr, 0},
};
const ng_parse_type typelist_type = ng_parse_struct<ngm_typelist>(typelist_fields);

// ---- the conversions --------------------------------------------------------

const ng_cmdlist *find_in(const ng_cmdlist *list, const char *name, uint32_t cookie, uint32_t cmd)
{
	// With a name the numbers are ignored; with a null name cookie and number must both match. A
	// null list is an empty one, and the first match wins.
	for (const ng_cmdlist *c = list; c != nullptr && c->name != nullptr; c++)
		if (name != nullptr ? std::strcmp(c->name, name) == 0 : c->cookie == cookie && c->cmd == cmd)
			return c;
	return nullptr;
}

// A type that is not found and one without commands both give nullptr, which the callers take as
// an empty list.
const ng_cmdlist *type_cmds(node_p node)
{
	ng_type *t = type_find(node_type_name(node));
	return t != nullptr ? t->cmdlist : nullptr;
}

// A fault told on the console and kept, zero-ended, as the reply.
int refuse(node_p node, const char *what, const std::string &why, std::vector<uint8_t> *reply)
{
	const char *name = ng_node_name(node);
	// The 16 spare bytes hold the colon after a name, or the longest label for a node without one,
	// "[ffffffff]:".
	char label[NG_NODESIZ + 16];
	if (name[0] != '\0')
		std::snprintf(label, sizeof label, "%s:", name);
	else
		std::snprintf(label, sizeof label, "[%x]:", ng_node_id(node));
	std::string line = std::string(label) + " " + what + ": " + why;
	// A client's bytes (a command name) never make a line of their own.
	for (char &c : line)
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
			c = '?';
	// The line goes in as an argument, not as the format, so a % sent by a client is printed as it
	// stands.
	kern::printf("%s\n", line.c_str());
	reply->assign(line.begin(), line.end());
	reply->push_back('\0');
	// The fixed result lets callers return refuse(...) directly, with *reply already filled.
	return EINVAL;
}

}  // namespace

// The last two members are the types of the command's argument and of its reply. A nullptr means
// there is none, and the conversions then refuse one. The entry with a null name ends the list.
const ng_cmdlist generic_cmdlist[] = {
	{NGM_GENERIC_COOKIE, NGM_SHUTDOWN, "shutdown", nullptr, nullptr},
	{NGM_GENERIC_COOKIE, NGM_MKPEER, "mkpeer", &mkpeer_type, nullptr},
	{NGM_GENERIC_COOKIE, NGM_CONNECT, "connect", &connect_type, nullptr},
	{NGM_GENERIC_COOKIE, NGM_NAME, "name", &name_type, nullptr},
	{NGM_GENERIC_COOKIE, NGM_RMHOOK, "rmhook", &rmhook_type, nullptr},
	{NGM_GENERIC_COOKIE, NGM_NODEINFO, "nodeinfo", nullptr, &nodeinfo_type},
	{NGM_GENERIC_COOKIE, NGM_LISTHOOKS, "listhooks", nullptr, &hooklist_type},
	{NGM_GENERIC_COOKIE, NGM_LISTNODES, "listnodes", nullptr, &nodelist_type},
	{NGM_GENERIC_COOKIE, NGM_LOAD, "load", &typename_type, nullptr},
	{NGM_GENERIC_COOKIE, NGM_UNLOAD, "unload", &typename_type, nullptr},
	{NGM_GENERIC_COOKIE, NGM_MKNODE, "mknode", &mknode_type, &nodeinfo_type},
	{NGM_GENERIC_COOKIE, NGM_LISTTYPES, "listtypes", nullptr, &typelist_type},
	{0, 0, nullptr, nullptr, nullptr},
};

const ng_cmdlist *cmd_by_name(node_p node, const char *name)
{
	// The type's own list goes first, so a command there hides a generic one of the same name.
	const ng_cmdlist *c = find_in(type_cmds(node), name, 0, 0);
	return c != nullptr ? c : find_in(generic_cmdlist, name, 0, 0);
}

const ng_cmdlist *cmd_by_number(node_p node, uint32_t cookie, uint32_t cmd)
{
	// The generic cookie is looked up in the generic list alone; any other cookie is sought only
	// among the type's commands.
	if (cookie == NGM_GENERIC_COOKIE)
		return find_in(generic_cmdlist, nullptr, cookie, cmd);
	return find_in(type_cmds(node), nullptr, cookie, cmd);
}

// The request's argument is a message whose data is text. Its command name picks the parse type,
// parse_text() makes the bytes, and a new message around them becomes the reply.
int ascii_to_binary(node_p node, const ng_mesg *req, std::vector<uint8_t> *reply)
{
	try {
		reply->clear();
		const ng_mesg *text = reinterpret_cast<const ng_mesg *>(req->data);
		// The size test comes first: it makes the inner header readable and keeps the subtraction
		// from wrapping. The inner length must then match exactly, so an outer argument of a
		// header and 20 bytes needs an inner length of 20.
		if (req->header.arglen < sizeof(ng_mesg) ||
		    text->header.arglen != req->header.arglen - sizeof(ng_mesg))
			return refuse(node, "ascii2binary", "the argument is not one whole message", reply);
		char name[NG_CMDSTRSIZ];
		std::memcpy(name, text->header.cmdstr, sizeof name);
		// The name is used as a C string from here on, so one that fills the whole array without a
		// zero is refused first.
		if (std::memchr(name, '\0', sizeof name) == nullptr)
			return refuse(node, "ascii2binary", "a command name without its zero byte", reply);
		const ng_cmdlist *c = cmd_by_name(node, name);
		if (c == nullptr) {
			std::string known;
			// The cast turns the array into a pointer, so that both entries of the braced list
			// have one type. A null list from type_cmds() is passed over.
			for (const ng_cmdlist *l : {type_cmds(node), static_cast<const ng_cmdlist *>(generic_cmdlist)})
				for (; l != nullptr && l->name != nullptr; l++)
					known += std::string(known.empty() ? "" : " ") + l->name;
			return refuse(node, name, std::string("no such command for a node of type ") +
			                               node_type_name(node) + " (its commands: " + known + ")",
			    reply);
		}
		// The text ends at its first zero byte or at the argument's end, so the sender may leave
		// the zero out.
		const size_t textlen = strnlen(text->data, text->header.arglen);
		// The text of a reply converts by the reply's type.
		const ng_parse_type *t = (text->header.flags & NGF_RESP) ? c->respType : c->mesgType;
		std::vector<uint8_t> arg;
		if (t == nullptr) {
			for (size_t i = 0; i < textlen; i++)
				if (text->data[i] != ' ' && text->data[i] != '\t' && text->data[i] != '\n')
					return refuse(node, name, "the command takes no argument", reply);
		} else {
			std::string why;
			int error = parse_text(t, text->data, textlen, &arg, &why);
			// Only EINVAL comes with a text. Other errors return as a number, with *reply still
			// empty.
			if (error == EINVAL)
				return refuse(node, name, why, reply);
			if (error != 0)
				return error;
		}
		// The parser's own limit covers trailing elements alone; this one holds for the result of
		// any type.
		if (arg.size() > NG_TEXTSIZ)
			return refuse(node, name, "the argument is longer than a message holds", reply);
		// Starting from zeros leaves no stray bytes in the header. Command and cookie come from
		// the table entry, while flags and token are the sender's, so a reply stays a reply and
		// keeps its token.
		ng_mesg out = {};
		out.header.version = NG_VERSION;
		out.header.arglen = static_cast<uint32_t>(arg.size());
		out.header.cmd = c->cmd;
		out.header.flags = text->header.flags;
		out.header.token = text->header.token;
		out.header.typecookie = c->cookie;
		std::snprintf(out.header.cmdstr, sizeof out.header.cmdstr, "%s", c->name);
		reply->resize(sizeof out + arg.size());
		std::memcpy(reply->data(), &out, sizeof out);
		// An empty vector may have a null data(), which memcpy must not be given even for no
		// bytes.
		if (!arg.empty())
			std::memcpy(reply->data() + sizeof out, arg.data(), arg.size());
		return 0;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}

// The reverse way: cookie and number pick the command, unparse_binary() writes the text, and the
// reply is the same message with the text in place of its bytes.
int binary_to_ascii(node_p node, const ng_mesg *req, std::vector<uint8_t> *reply)
{
	try {
		reply->clear();
		const ng_mesg *bin = reinterpret_cast<const ng_mesg *>(req->data);
		// The order matters here as in ascii_to_binary(): the inner header may be read only once
		// the argument is known to hold one.
		if (req->header.arglen < sizeof(ng_mesg) || bin->header.arglen != req->header.arglen - sizeof(ng_mesg))
			return refuse(node, "binary2ascii", "the argument is not one whole message", reply);
		const ng_cmdlist *c = cmd_by_number(node, bin->header.typecookie, bin->header.cmd);
		if (c == nullptr)
			return refuse(node, "binary2ascii",
			    "no command " + std::to_string(bin->header.cmd) + " of cookie " +
			        std::to_string(bin->header.typecookie) + " for a node of type " + node_type_name(node),
			    reply);
		const ng_parse_type *t = (bin->header.flags & NGF_RESP) ? c->respType : c->mesgType;
		// Without a parse type the text stays empty, and the reply's argument is then a single
		// zero byte.
		std::string text, why;
		if (t == nullptr) {
			if (bin->header.arglen != 0)
				return refuse(node, c->name, "an argument where the command has none", reply);
		} else {
			int error = unparse_binary(t, reinterpret_cast<const uint8_t *>(bin->data), bin->header.arglen, &text, &why);
			if (error == EINVAL)
				return refuse(node, c->name, why, reply);
			// Text that is too long (ENOBUFS) and lack of memory go back as numbers, without a
			// text.
			if (error != 0)
				return error;
		}
		ng_mesg out;
		// Version, flags, token, cookie and command are kept as sent; just the name and the length
		// change.
		std::memcpy(&out, bin, sizeof out);
		// Cleared whole because snprintf writes no further than its zero, and the sender's old
		// bytes would stay behind it.
		std::memset(out.header.cmdstr, 0, sizeof out.header.cmdstr);
		std::snprintf(out.header.cmdstr, sizeof out.header.cmdstr, "%s", c->name);
		// The added one is the zero byte. The writer keeps text below NG_TEXTSIZ, so the sum does
		// not pass the limit.
		out.header.arglen = static_cast<uint32_t>(text.size() + 1);
		reply->resize(sizeof out + text.size() + 1);
		std::memcpy(reply->data(), &out, sizeof out);
		std::memcpy(reply->data() + sizeof out, text.c_str(), text.size() + 1);
		return 0;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}

}  // namespace kern
