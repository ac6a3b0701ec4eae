// flow_context.cc -- what IPFIX and NetFlow v9 records carry beyond the
// record file's own fields: the observation domain of a node and hook,
// the interface that feeds the hook, its direction, and the billing
// period each record belongs to.
//
// Record files hold none of this. The domain is a function of the names;
// the direction is the hook's name; the periods are read from the ledger
// that tallix-billing writes beside the record files, whose lines say, in
// order, how many records each period of a hook appended and which node
// fed the hook. The index of an interface is asked of ngd: of the
// interface node the ledger names for the period, or, without a ledger,
// of the hook's peer as the graph stands during the export.
#include <err.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "export.h"
#include "flow_context.h"
#include "ng_generic.h"
#include "ng_sources.h"
#include "tallixctl.h"

// CRC-32 of IEEE 802.3, as zlib's crc32() and Python's zlib.crc32 give it.
uint32_t flow_crc32(const char *s, size_t n)
{
	uint32_t c = 0xffffffffu;
	for (size_t i = 0; i < n; i++) {
		c ^= (unsigned char)s[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
	}
	return ~c;
}

uint32_t flow_domain(const export_file *f)
{
	if (xopt.domain_set || f->node[0] == '\0')
		return xopt.domain;
	std::string name = std::string(f->node) + ":" + f->hook;
	return flow_crc32(name.data(), name.size());
}

// -- interfaces, from ngd ---------------------------------------------------------

static bool ngd_failed;

// One reply to a request just sent, into a buffer of the library's. An
// ngd that does not answer in time is not asked again this run.
static ng_mesg *receive_reply(int token)
{
	if (ip_account_wait() != 1) {
		warnx("ngd does not answer: the interfaces of the hooks go as 0");
		ngd_failed = true;
		return nullptr;
	}
	ng_mesg *reply = nullptr;
	char path[NG_PATHSIZ];
	if (NgAllocRecvMsg(ctl_sock, &reply, path) < 0)
		return nullptr;
	if (reply->header.token != (uint32_t)token) {
		free(reply);
		return nullptr;
	}
	return reply;
}

static bool ngd_open()
{
	if (ngd_failed)
		return false;
	if (ctl_sock < 0) {
		char own_name[32];
		snprintf(own_name, sizeof own_name, "tallixexport%d", (int)getpid());
		// Bounds the connection to an ngd that is stopped or hung.
		if (reply_timeout > 0)
			NgSetTimeout(reply_timeout * 1000);
		if (NgMkSockNode(own_name, &ctl_sock, nullptr) < 0) {
			warn("ngd: the interfaces of the hooks go as 0");
			ngd_failed = true;
			return false;
		}
	}
	return true;
}

// The ifindex of the interface node at `path`, 0 when none answers.
static uint32_t iface_index(const char *path)
{
	if (ngd_failed)
		return 0;
	int token = NgSendMsg(ctl_sock, path, (int)NGM_IFACE_COOKIE, NGM_IFACE_GET_STATS, nullptr, 0);
	ng_mesg *reply = token < 0 ? nullptr : receive_reply(token);
	if (reply == nullptr)
		return 0;
	uint32_t ifindex = 0;
	if (reply->header.arglen >= sizeof(ng_iface_stats))
		ifindex = ((const ng_iface_stats *)reply->data)->ifindex;
	free(reply);
	return ifindex;
}

uint32_t flow_interface_index(const char *node)
{
	static std::map<std::string, uint32_t> known;
	auto it = known.find(node);
	if (it != known.end())
		return it->second;
	uint32_t ifindex = 0;
	if (ngd_open()) {
		char path[NG_PATHSIZ];
		snprintf(path, sizeof path, "%s:", node);
		ifindex = iface_index(path);
	}
	known.emplace(node, ifindex);
	return ifindex;
}

// The index of the interface whose node feeds NODE:HOOK; 0 when another
// kind of node does (a capture file) or none, or ngd cannot tell.
static uint32_t lookup_interface(const char *node, const char *hook)
{
	if (!ngd_open())
		return 0;
	char path[NG_PATHSIZ];
	snprintf(path, sizeof path, "%s:", node);
	int token = NgSendMsg(ctl_sock, path, (int)NGM_GENERIC_COOKIE, NGM_LISTHOOKS, nullptr, 0);
	ng_mesg *reply = token < 0 ? nullptr : receive_reply(token);
	if (reply == nullptr)
		return 0;   // the node is gone: no interface to name
	const ngm_hooklist *hl = (const ngm_hooklist *)reply->data;
	size_t room = reply->header.arglen;
	char peer_path[NG_PATHSIZ] = "";
	if (room >= sizeof(ngm_hooklist)) {
		size_t n = (room - sizeof(ngm_hooklist)) / sizeof(ngm_linkinfo);
		for (size_t i = 0; i < n && i < hl->count; i++) {
			const ngm_linkinfo &l = hl->link[i];
			if (strncmp(l.ourhook, hook, NGG_NAMESIZ) == 0 &&
			    strncmp(l.peer.type, NGM_IFACE_TYPE_NAME, NGG_NAMESIZ) == 0)
				snprintf(peer_path, sizeof peer_path, "[%x]:", l.peer.id);
		}
	}
	free(reply);
	return peer_path[0] == '\0' ? 0 : iface_index(peer_path);
}

flow_meta flow_file_meta(const export_file *f)
{
	static std::map<std::string, uint32_t> known;
	flow_meta m{};
	m.domain = flow_domain(f);
	size_t hl = strlen(f->hook);
	m.direction = hl >= 4 && strcmp(f->hook + hl - 4, "_out") == 0 ? 1 : 0;
	if (f->node[0] == '\0')
		return m;
	std::string key = std::string(f->node) + ":" + f->hook;
	auto it = known.find(key);
	if (it == known.end())
		it = known.emplace(key, lookup_interface(f->node, f->hook)).first;
	(m.direction == 1 ? m.egress : m.ingress) = it->second;
	return m;
}

void flow_context_close()
{
	if (ctl_sock >= 0)
		close(ctl_sock);
	ctl_sock = -1;
}

// -- billing periods, from the ledger ------------------------------------------------

static bool parse_utc(const char *s, int64_t *t)
{
	struct tm tm = {};
	const char *end = strptime(s, "%Y-%m-%dT%H:%M:%SZ", &tm);
	if (end == nullptr || *end != '\0')
		return false;
	*t = (int64_t)timegm(&tm);
	return true;
}

void flow_load_periods(const export_file *f, size_t header, size_t record_size,
    std::vector<flow_period> *out)
{
	out->clear();
	size_t nl = strlen(f->name);
	// NODE.HOOK.YYYY-MM-DD.rec: the node and hook are known only then.
	if (f->node[0] == '\0' || f->path == nullptr || nl < 15)
		return;
	std::string dir = f->path;
	size_t slash = dir.rfind('/');
	dir = slash == std::string::npos ? "." : dir.substr(0, slash);
	std::string ledger = dir + "/billing." + std::string(f->name + nl - 14, 10) + ".ledger";
	FILE *in = fopen(ledger.c_str(), "r");
	if (in == nullptr)
		return;
	char line[1024];
	uint64_t offset = header;
	while (fgets(line, sizeof line, in) != nullptr) {
		if (line[0] == '#')
			continue;
		line[strcspn(line, "\n")] = '\0';
		char *fields[10];
		char *save = nullptr, *p = line;
		int n = 0;
		for (; n < 10 && (fields[n] = strtok_r(p, "\t", &save)) != nullptr; n++)
			p = nullptr;
		if (n < 5 || strcmp(fields[2], f->node) != 0 || strcmp(fields[3], f->hook) != 0)
			continue;
		char *end;
		unsigned long long records = strtoull(fields[4], &end, 10);
		if (*end != '\0' || records == 0)
			continue;
		flow_period period{};
		offset += records * record_size;
		period.end_offset = offset;
		if (!parse_utc(fields[0], &period.start))
			period.start = 0;
		if (!parse_utc(fields[1], &period.end))
			period.end = 0;
		if (n == 10 && strcmp(fields[9], "-") != 0) {
			period.source_known = true;
			if (strncmp(fields[9], "iface:", 6) == 0)
				snprintf(period.iface, sizeof period.iface, "%.*s",
				    (int)strcspn(fields[9] + 6, "/"), fields[9] + 6);
		}
		out->push_back(period);
	}
	fclose(in);
}
