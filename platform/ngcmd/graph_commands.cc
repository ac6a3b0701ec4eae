// graph_commands.cc -- the commands that build and inspect graphs, and the
// command runner that ngctl and ngd's start-up script share.
#include <ctype.h>
#include <err.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "netgraph.h"
#include "ng_generic.h"
#include "ng_parse.h"
#include "ngcmd.h"

// Runs text commands that build and inspect a node graph. A line is split into words by
// ngcmd_exec_line and passed to ngcmd_exec, which finds the command in two tables ended by a null
// name and calls its handler with the control socket and the words. Handlers copy their words into
// zeroed fixed-size structures and send them; those that need an answer go through ngcmd_query,
// which picks the reply by its token and hands the buffer over to be freed. Handlers return 0, or
// 1 after a diagnostic. This variable limits the wait in ngcmd_query.
int ngcmd_wait_ms = 5000;

namespace {

constexpr int MAX_WORDS = 64;

// Declared ahead because the handlers call it, while its body searches the tables that list those
// handlers.
int usage_of(const char *name);

// Copies a name into a fixed field; false (after a warning) when it does
// not fit.
bool put_name(char *field, size_t size, const char *what, const char *s)
{
	// The terminating zero needs a byte too: a 32-byte field takes 31 characters and refuses 32. A
	// name cut short could mean another type or hook, so it is refused instead.
	if (strlen(s) >= size) {
		warnx("%s: name too long: %s", what, s);
		return false;
	}
	snprintf(field, size, "%s", s);
	return true;
}

// For requests whose only answer is the send's own result: a refusal by the node comes back as
// errno from NgSendMsg. Turns the token into a command status, 0 or 1.
int send_only(int cs, const char *what, const char *path, uint32_t cmd, const void *arg,
    size_t arglen)
{
	if (NgSendMsg(cs, path, static_cast<int>(NGM_GENERIC_COOKIE), static_cast<int>(cmd), arg, arglen) < 0) {
		warn("%s", what);
		return 1;
	}
	return 0;
}

const char *or_unnamed(const char *name)
{
	return *name ? name : "<unnamed>";
}

void print_nodeinfo(const ngm_nodeinfo &ni)
{
	printf("  Name: %-15s Type: %-15s ID: %08x   Num hooks: %u\n", or_unnamed(ni.name), ni.type,
	    ni.id, ni.hooks);
}

// mkpeer [path] type hook peerhook
int cmd_mkpeer(int cs, int argc, char **argv)
{
	const char *path = ".";
	// With the optional path, argv moves up one word and argc drops to 4, so the check and the
	// indexes below serve both forms. For "mkpeer a: t h p", path becomes "a:" and argv[1] is then
	// "t".
	if (argc == 5)
		path = *++argv, argc--;
	if (argc != 4)
		return usage_of("mkpeer");
	// Zeroed because put_name writes only up to the terminator and the whole structure is sent.
	ngm_mkpeer mp = {};
	if (!put_name(mp.type, sizeof mp.type, "mkpeer", argv[1]) ||
	    !put_name(mp.ourhook, sizeof mp.ourhook, "mkpeer", argv[2]) ||
	    !put_name(mp.peerhook, sizeof mp.peerhook, "mkpeer", argv[3]))
		return 1;
	return send_only(cs, "mkpeer", path, NGM_MKPEER, &mp, sizeof mp);
}

// connect [path] relpath hook peerhook
int cmd_connect(int cs, int argc, char **argv)
{
	const char *path = ".";
	if (argc == 5)
		path = *++argv, argc--;
	if (argc != 4)
		return usage_of("connect");
	// The node at `path` receives the message; relpath travels inside it as text.
	ngm_connect c = {};
	if (!put_name(c.path, sizeof c.path, "connect", argv[1]) ||
	    !put_name(c.ourhook, sizeof c.ourhook, "connect", argv[2]) ||
	    !put_name(c.peerhook, sizeof c.peerhook, "connect", argv[3]))
		return 1;
	return send_only(cs, "connect", path, NGM_CONNECT, &c, sizeof c);
}

// name path name
int cmd_name(int cs, int argc, char **argv)
{
	if (argc != 3)
		return usage_of("name");
	ngm_name n = {};
	// The new name goes out as typed if it has no colon: dotted_node_names changes only words that
	// contain one.
	if (!put_name(n.name, sizeof n.name, "name", argv[2]))
		return 1;
	return send_only(cs, "name", argv[1], NGM_NAME, &n, sizeof n);
}

// rmhook [path] hook
int cmd_rmhook(int cs, int argc, char **argv)
{
	const char *path = ".";
	if (argc == 3)
		path = *++argv, argc--;
	if (argc != 2)
		return usage_of("rmhook");
	ngm_rmhook r = {};
	if (!put_name(r.ourhook, sizeof r.ourhook, "rmhook", argv[1]))
		return 1;
	return send_only(cs, "rmhook", path, NGM_RMHOOK, &r, sizeof r);
}

// shutdown path
int cmd_shutdown(int cs, int argc, char **argv)
{
	if (argc != 2)
		return usage_of("shutdown");
	// The path is required here, so a bare "shutdown" prints the usage instead of falling back to
	// "." as mkpeer does.
	return send_only(cs, "shutdown", argv[1], NGM_SHUTDOWN, nullptr, 0);
}

// mknode type [name]
int cmd_mknode(int cs, int argc, char **argv)
{
	if (argc != 2 && argc != 3)
		return usage_of("mknode");
	ngm_mknode mk = {};
	// argc is tested before argv[2] is read; without a name, mk.name stays empty.
	if (!put_name(mk.type, sizeof mk.type, "mknode", argv[1]) ||
	    (argc == 3 && !put_name(mk.name, sizeof mk.name, "mknode", argv[2])))
		return 1;
	ng_mesg *rep;
	// Waits for a reply, unlike send_only, because the new node's id comes back in it. On failure
	// rep is left unset, so there is nothing to free.
	if (ngcmd_query(cs, ".", NGM_GENERIC_COOKIE, NGM_MKNODE, &mk, sizeof mk, &rep) < 0) {
		warn("mknode");
		return 1;
	}
	// A shorter reply still counts as success; only the line with the id is left out.
	if (rep->header.arglen >= sizeof(ngm_nodeinfo)) {
		ngm_nodeinfo ni;
		memcpy(&ni, rep->data, sizeof ni);
		printf("Created node [%x] of type %s\n", ni.id, ni.type);
	}
	free(rep);
	return 0;
}

// Serves two table entries: argv[0] picks the message and also labels the usage and the warnings.
int cmd_load_unload(int cs, int argc, char **argv)
{
	bool load = strcmp(argv[0], "load") == 0;
	if (argc != 2)
		return usage_of(argv[0]);
	ngm_typename t = {};
	if (!put_name(t.type, sizeof t.type, argv[0], argv[1]))
		return 1;
	return send_only(cs, argv[0], ".", load ? NGM_LOAD : NGM_UNLOAD, &t, sizeof t);
}

// Asks the host for a list: a head of head_size bytes with its count at
// count_at, then elements of elem_size. On success *rep holds the reply
// (freed by the caller) and *count the head's count, cut to the elements
// the reply really carries.
static int query_list(int cs, const char *what, const char *path, uint32_t cmd,
    size_t head_size, size_t count_at, size_t elem_size, ng_mesg **rep, uint32_t *count)
{
	if (ngcmd_query(cs, path, NGM_GENERIC_COOKIE, cmd, nullptr, 0, rep) < 0) {
		warn("%s", what);
		return -1;
	}
	// Must come before the count is read and before the subtraction below, which is unsigned and
	// would wrap to a huge number for a short reply.
	if ((*rep)->header.arglen < head_size) {
		warnx("%s: short reply", what);
		free(*rep);
		return -1;
	}
	uint32_t n;
	memcpy(&n, (*rep)->data + count_at, sizeof n);
	// Counts whole elements only. With a head of 8 bytes, elements of 40 and arglen 100, (100 - 8)
	// / 40 gives 2, so a claimed count of 5 is cut to 2.
	uint32_t have = ((*rep)->header.arglen - head_size) / elem_size;
	*count = n < have ? n : have;
	return 0;
}

// list
int cmd_list(int cs, int argc, char **argv)
{
	(void)argv;
	if (argc != 1)
		return usage_of("list");
	ng_mesg *rep;
	uint32_t count;
	if (query_list(cs, "list", ".", NGM_LISTNODES, sizeof(ngm_nodelist),
	    offsetof(ngm_nodelist, count), sizeof(ngm_nodeinfo), &rep, &count) < 0)
		return 1;
	printf("There are %u total nodes:\n", count);
	for (uint32_t i = 0; i < count; i++) {
		ngm_nodeinfo ni;
		// Element i starts i element sizes after the head; query_list has cut count so that this
		// stays inside the reply.
		memcpy(&ni, rep->data + sizeof(ngm_nodelist) + i * sizeof ni, sizeof ni);
		print_nodeinfo(ni);
	}
	free(rep);
	return 0;
}

// show path
int cmd_show(int cs, int argc, char **argv)
{
	if (argc != 2)
		return usage_of("show");
	ng_mesg *rep;
	uint32_t count;
	if (query_list(cs, "show", argv[1], NGM_LISTHOOKS, sizeof(ngm_hooklist),
	    offsetof(ngm_hooklist, count), sizeof(ngm_linkinfo), &rep, &count) < 0)
		return 1;
	ngm_hooklist hl;
	memcpy(&hl, rep->data, sizeof hl);
	// The copied head still holds the count the node claimed; the cut one must replace it before
	// the loop uses it.
	hl.count = count;
	print_nodeinfo(hl.node);
	if (hl.count > 0) {
		printf("  %-15s %-15s %-15s %-10s %s\n", "Local hook", "Peer name", "Peer type",
		    "Peer ID", "Peer hook");
		printf("  %-15s %-15s %-15s %-10s %s\n", "----------", "---------", "---------",
		    "-------", "---------");
	}
	for (uint32_t i = 0; i < hl.count; i++) {
		ngm_linkinfo li;
		memcpy(&li, rep->data + sizeof hl + i * sizeof li, sizeof li);
		printf("  %-15s %-15s %-15s %08x   %s\n", li.ourhook, or_unnamed(li.peer.name),
		    li.peer.type, li.peer.id, li.peerhook);
	}
	free(rep);
	return 0;
}

// types
int cmd_types(int cs, int argc, char **argv)
{
	(void)argv;
	if (argc != 1)
		return usage_of("types");
	ng_mesg *rep;
	uint32_t count;
	if (query_list(cs, "types", ".", NGM_LISTTYPES, sizeof(ngm_typelist),
	    offsetof(ngm_typelist, count), sizeof(ngm_typeinfo), &rep, &count) < 0)
		return 1;
	printf("There are %u total types:\n", count);
	for (uint32_t i = 0; i < count; i++) {
		ngm_typeinfo ti;
		memcpy(&ti, rep->data + sizeof(ngm_typelist) + i * sizeof ti, sizeof ti);
		printf("  Type: %-15s Number of living nodes: %u\n", ti.type, ti.nodes);
	}
	free(rep);
	return 0;
}

// Base 0 takes decimal, 0x hex and leading-zero octal: "0x10" is 16 and "010" is 8. *out is
// written only on success.
bool parse_u32(const char *s, uint32_t *out)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s, &end, 0);
	// errno catches 64-bit overflow, end == s a word without digits, and *end trailing text. The
	// minus sign has its own test because strtoull negates such a number instead of refusing it.
	if (errno || end == s || *end || v > UINT32_MAX || *s == '-')
		return false;
	*out = static_cast<uint32_t>(v);
	return true;
}

int hexval(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = tolower(c);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// The replies that came for a message just sent: they are readable as
// soon as the send has returned. Each is allocated (free them).
std::vector<ng_mesg *> take_replies(int cs, std::vector<std::string> *from)
{
	std::vector<ng_mesg *> got;
	struct pollfd pfd = {cs, POLLIN, 0};
	while (poll(&pfd, 1, 50) > 0) {
		ng_mesg *rep;
		char path[NG_PATHSIZ];
		if (NgAllocRecvMsg(cs, &rep, path) < 0)
			break;
		got.push_back(rep);
		from->push_back(path);
	}
	return got;
}

void print_hex(const ng_mesg *rep)
{
	const unsigned char *d = reinterpret_cast<const unsigned char *>(rep->data);
	for (uint32_t off = 0; off < rep->header.arglen; off += 16) {
		printf("  %04x:", off);
		for (uint32_t k = off; k < off + 16 && k < rep->header.arglen; k++)
			printf(" %02x", d[k]);
		printf("\n");
	}
}

// msg path cookie cmd [hex bytes...]: sends a raw message and prints the
// reply, if one comes, as a header line and a hex dump.
int msg_raw(int cs, int argc, char **argv, uint32_t cookie)
{
	uint32_t cmd;
	if (!parse_u32(argv[3], &cmd)) {
		warnx("msg: cookie and cmd are numbers");
		return 1;
	}
	size_t cap = 0;
	for (int i = 4; i < argc; i++)
		cap += strlen(argv[i]) / 2 + 1;
	unsigned char *arg = static_cast<unsigned char *>(malloc(cap + 1));
	if (arg == nullptr) {
		warn("msg");
		return 1;
	}
	size_t len = 0;
	for (int i = 4; i < argc; i++) {
		const char *s = argv[i];
		if (strncmp(s, "0x", 2) == 0 || strncmp(s, "0X", 2) == 0)
			s += 2;
		size_t n = strlen(s);
		for (size_t j = 0; j < n; j += 2) {
			int hi = hexval(s[j]), lo = j + 1 < n ? hexval(s[j + 1]) : -1;
			if (hi < 0 || lo < 0) {
				warnx("msg: not a hex byte string: %s", argv[i]);
				free(arg);
				return 1;
			}
			arg[len++] = static_cast<unsigned char>(hi << 4 | lo);
		}
	}
	int token = NgSendMsg(cs, argv[1], static_cast<int>(cookie), static_cast<int>(cmd), arg, len);
	free(arg);
	if (token < 0) {
		warn("msg");
		return 1;
	}
	std::vector<std::string> from;
	for (ng_mesg *rep : take_replies(cs, &from)) {
		printf("Rec'd response cmd %u (token %u) from \"%s\": %u bytes\n", rep->header.cmd,
		    rep->header.token, from.front().c_str(), rep->header.arglen);
		from.erase(from.begin());
		print_hex(rep);
		free(rep);
	}
	return 0;
}

// Sends one generic conversion to the node at path, with a whole message
// as its argument; the reply, or nullptr after a diagnostic (the node's
// own text of the fault when it gave one).
ng_mesg *convert(int cs, const char *what, const char *path, uint32_t cmd, const ng_mesg *arg)
{
	size_t len = sizeof(ng_mesg) + arg->header.arglen;
	int token = NgSendMsg(cs, path, static_cast<int>(NGM_GENERIC_COOKIE), static_cast<int>(cmd), arg, len);
	int saved = errno;
	std::vector<std::string> from;
	ng_mesg *found = nullptr;
	for (ng_mesg *rep : take_replies(cs, &from)) {
		if (found == nullptr && rep->header.cmd == cmd && (rep->header.flags & NGF_RESP) &&
		    rep->header.typecookie == NGM_GENERIC_COOKIE &&
		    (token < 0 || rep->header.token == static_cast<uint32_t>(token)))
			found = rep;
		else
			free(rep);
	}
	if (token >= 0 && found != nullptr)
		return found;
	if (token >= 0) {
		warnx("%s %s: no reply", what, path);
	} else if (found != nullptr && found->header.arglen > 0 &&
	    memchr(found->data, '\0', found->header.arglen) != nullptr) {
		warnx("%s: %s (%s)", what, found->data, strerror(saved));
	} else {
		errno = saved;
		warn("%s %s", what, path);
	}
	free(found);
	return nullptr;
}

// A message of the command with its text: the header names the command,
// the argument is the zero-ended text.
ng_mesg *text_message(const char *name, const std::string &text)
{
	ng_mesg *m = static_cast<ng_mesg *>(calloc(1, sizeof(ng_mesg) + text.size() + 1));
	if (m == nullptr)
		return nullptr;
	m->header.version = NG_VERSION;
	m->header.arglen = static_cast<uint32_t>(text.size() + 1);
	snprintf(m->header.cmdstr, sizeof m->header.cmdstr, "%s", name);
	memcpy(m->data, text.c_str(), text.size() + 1);
	return m;
}

// msg path command [args ...]: the node turns the text into its message,
// which is sent; each reply is printed in the same text form (or as hex
// when its node has no text for it).
int msg_by_name(int cs, int argc, char **argv)
{
	const char *path = argv[1], *name = argv[2];
	if (strlen(name) >= NG_CMDSTRSIZ) {
		warnx("msg: command name too long: %s", name);
		return 1;
	}
	std::string text;
	for (int i = 3; i < argc; i++)
		text += std::string(i > 3 ? " " : "") + argv[i];
	ng_mesg *ascii = text_message(name, text);
	if (ascii == nullptr) {
		warn("msg");
		return 1;
	}
	ng_mesg *bin = convert(cs, "msg", path, NGM_ASCII2BINARY, ascii);
	free(ascii);
	if (bin == nullptr)
		return 1;
	const ng_mesg *inner = reinterpret_cast<const ng_mesg *>(bin->data);
	if (bin->header.arglen < sizeof(ng_mesg) || inner->header.arglen != bin->header.arglen - sizeof(ng_mesg)) {
		warnx("msg: %s: the conversion's reply is not a message", path);
		free(bin);
		return 1;
	}
	int token = NgSendMsg(cs, path, static_cast<int>(inner->header.typecookie),
	    static_cast<int>(inner->header.cmd), inner->data, inner->header.arglen);
	free(bin);
	if (token < 0) {
		warn("msg %s %s", path, name);
		return 1;
	}
	std::vector<std::string> from;
	std::vector<ng_mesg *> replies = take_replies(cs, &from);
	int rc = 0;
	for (size_t i = 0; i < replies.size(); i++) {
		ng_mesg *rep = replies[i];
		ng_mesg *ascii_rep = convert(cs, "msg", from[i].c_str(), NGM_BINARY2ASCII, rep);
		if (ascii_rep == nullptr) {
			printf("Rec'd response cmd %u (token %u) from \"%s\": %u bytes\n", rep->header.cmd,
			    rep->header.token, from[i].c_str(), rep->header.arglen);
			print_hex(rep);
			rc = 1;
		} else {
			const ng_mesg *t = reinterpret_cast<const ng_mesg *>(ascii_rep->data);
			char cmdstr[NG_CMDSTRSIZ + 1] = {};
			memcpy(cmdstr, t->header.cmdstr, NG_CMDSTRSIZ);
			printf("Rec'd response \"%s\" (%u) from \"%s\":\n", cmdstr, rep->header.cmd, from[i].c_str());
			size_t tl = ascii_rep->header.arglen - sizeof(ng_mesg);
			if (rep->header.arglen == 0 || tl == 0 || t->data[0] == '\0')
				printf("No arguments\n");
			else
				printf("Args:\t%.*s\n", static_cast<int>(strnlen(t->data, tl)), t->data);
			free(ascii_rep);
		}
		free(rep);
	}
	return rc;
}

// msg path command [args ...], or msg path cookie cmd [hexbytes ...]
int cmd_msg(int cs, int argc, char **argv)
{
	if (argc < 3)
		return usage_of("msg");
	uint32_t cookie;
	if (argc >= 4 && parse_u32(argv[2], &cookie))
		return msg_raw(cs, argc, argv, cookie);
	if (parse_u32(argv[2], &cookie))
		return usage_of("msg");
	return msg_by_name(cs, argc, argv);
}

int cmd_help(int cs, int argc, char **argv);

}  // namespace

const ngcmd ngcmd_graph_cmds[] = {
	{"mkpeer", cmd_mkpeer, "mkpeer [path] type hook peerhook",
	    "make a node of a type and hook it to the node at path"},
	{"connect", cmd_connect, "connect [path] relpath hook peerhook",
	    "connect a hook of the node at path to one of the node at relpath"},
	{"name", cmd_name, "name path name", "name the node at path"},
	{"rmhook", cmd_rmhook, "rmhook [path] hook", "remove a hook of the node at path"},
	{"shutdown", cmd_shutdown, "shutdown path", "shut the node at path down"},
	{"mknode", cmd_mknode, "mknode type [name]", "make a standalone node of a type"},
	{"list", cmd_list, "list", "list every node"},
	{"show", cmd_show, "show path", "show a node and its hooks"},
	{"types", cmd_types, "types", "list the node types"},
	{"load", cmd_load_unload, "load type", "load the module of a node type"},
	{"unload", cmd_load_unload, "unload type", "unload the module of a node type"},
	{"msg", cmd_msg, "msg path command [args ...] | msg path cookie cmd [hexbytes ...]",
	    "send a control message by name with text arguments (or raw) and print its reply"},
	{"help", cmd_help, "help [command]", "list the commands, or show one's usage"},
	{nullptr, nullptr, nullptr, nullptr},
};

namespace {

const ngcmd *const cmd_tables[] = {ngcmd_graph_cmds, ngcmd_source_cmds};

// Returns a pointer into the table itself, which is_graph_cmd relies on. The first match wins, so
// a graph command would hide a source command of the same name.
const ngcmd *find_cmd(const char *name)
{
	for (const ngcmd *tab : cmd_tables)
		for (const ngcmd *c = tab; c->name; c++)
			if (strcmp(c->name, name) == 0)
				return c;
	return nullptr;
}

// Returns 1 so that a handler can report wrong arguments and fail in one statement.
int usage_of(const char *name)
{
	const ngcmd *c = find_cmd(name);
	warnx("usage: %s", c ? c->usage : name);
	return 1;
}

int cmd_help(int cs, int argc, char **argv)
{
	(void)cs;
	if (argc == 2) {
		const ngcmd *c = find_cmd(argv[1]);
		if (c == nullptr) {
			warnx("help: unknown command: %s", argv[1]);
			return 1;
		}
		printf("usage: %s\n  %s\n", c->usage, c->desc);
		return 0;
	}
	printf("Available commands:\n");
	for (const ngcmd *tab : cmd_tables)
		for (const ngcmd *c = tab; c->name; c++)
			printf("  %-40s %s\n", c->usage, c->desc);
	return 0;
}

// Compares addresses, not names, so c has to come from find_cmd.
bool is_graph_cmd(const ngcmd *c)
{
	for (const ngcmd *g = ngcmd_graph_cmds; g->name; g++)
		if (g == c)
			return true;
	return false;
}

// Node names hold no dots, so an interface's node is named with '_' for
// each '.': "eth0.100:" is taken as "eth0_100:". Only the node name, before
// the first ':', changes; hook names after it keep their dots (a path's
// separators).
void dotted_node_names(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		char *colon = strchr(argv[i], ':');
		if (colon == nullptr || argv[i][0] == '[' || strncmp(argv[i], ".:", 2) == 0)
			continue;
		for (char *p = argv[i]; p < colon; p++)
			if (*p == '.')
				*p = '_';
	}
}

}  // namespace

int ngcmd_exec(int cs, int argc, char **argv)
{
	if (argc < 1)
		return 0;
	const ngcmd *c = find_cmd(argv[0]);
	if (c == nullptr) {
		warnx("unknown command: %s", argv[0]);
		return 1;
	}
	// Source commands are left out: their words include file names, and "a.b:c" must not become
	// "a_b:c". They convert interface names themselves.
	if (is_graph_cmd(c))
		dotted_node_names(argc, argv);
	return c->run(cs, argc, argv) != 0 ? 1 : 0;
}

int ngcmd_exec_line(int cs, const char *line)
{
	char buf[4096];
	// This one check also bounds the output: each word's terminator takes the place of a blank or
	// of the line's end. "a b" has 3 characters and fills 4 bytes.
	if (strlen(line) >= sizeof buf) {
		warnx("line too long");
		return 1;
	}
	char *words[MAX_WORDS];
	int n = 0;
	char *out = buf;
	const char *p = line;
	for (;;) {
		while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
			p++;
		// '#' counts only where a word would start: "a#b" is one word, while "a #b" ends after
		// "a".
		if (*p == '\0' || *p == '#')
			break;
		if (n == MAX_WORDS) {
			warnx("too many words");
			return 1;
		}
		words[n++] = out;
		bool quoted = false;
		// Quotes are dropped and may open inside a word, so a"b c"d becomes the single word "ab
		// cd", and a pair with nothing between them gives an empty word.
		while (*p && (quoted || (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n'))) {
			if (*p == '"') {
				quoted = !quoted;
				p++;
				continue;
			}
			*out++ = *p++;
		}
		if (quoted) {
			warnx("unterminated quote");
			return 1;
		}
		*out++ = '\0';
	}
	// For a blank or comment line n is 0, and ngcmd_exec returns before it looks at words.
	return ngcmd_exec(cs, n, words);
}

int ngcmd_attach(int fd, const char *name)
{
	return NgMkSockNodeOn(fd, name);
}

int ngcmd_query(int cs, const char *path, uint32_t cookie, uint32_t cmd, const void *arg,
    size_t arglen, struct ng_mesg **reply)
{
	int token = NgSendMsg(cs, path, static_cast<int>(cookie), static_cast<int>(cmd), arg, arglen);
	if (token < 0)
		return -1;
	// The start is taken once, so unrelated replies and interrupted polls use up the same limit.
	// The monotonic clock keeps changes of the system time out of it.
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		// The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2000 - 800
		// = 1200 ms.
		long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
		struct pollfd pfd = {cs, POLLIN, 0};
		// Once the time is spent, poll is skipped; a negative time-out would make it wait without
		// limit.
		int r = spent >= ngcmd_wait_ms ? 0 : poll(&pfd, 1, static_cast<int>(ngcmd_wait_ms - spent));
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -1;
		if (r == 0) {
			// poll sets no errno when it times out, and callers print errno.
			errno = ETIMEDOUT;
			return -1;
		}
		ng_mesg *rep;
		if (NgAllocRecvMsg(cs, &rep, nullptr) < 0)
			return -1;
		// On a match the buffer passes to the caller; other replies are freed and the wait goes
		// on.
		if (rep->header.token == static_cast<uint32_t>(token)) {
			*reply = rep;
			return 0;
		}
		free(rep);  // an older reply nobody waits for any more
	}
}
