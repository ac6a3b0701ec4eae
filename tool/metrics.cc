// metrics.cc -- tallix-export -F prometheus: the live counters of hooks
// in the Prometheus text format, for node_exporter's textfile collector.
//
// The hooks are read as tallixctl reads them: through a socket node of
// our own, with the node's HINFO, AINFO and CINFO replies. A hook that
// cannot be read gets tallix_hook_up 0 and fails the run, so that a cron
// job keeps the last good file instead of a partial one.
#include <err.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "export.h"
#include "tallixctl.h"

// Works in two passes. metrics_main first turns each well-formed node:hook argument into a
// hook_sample through read_hook, then closes the socket and prints from the samples alone. They
// are collected first because the text format keeps all lines of one metric together under its
// HELP and TYPE, so each family walks the whole vector. read_hook goes through globals shared with
// the control code (ctl_sock, node_path, node_family), so the socket must be open before it and
// hooks are read one at a time. When up is false, only the labels may be relied on.
struct hook_sample {
	std::string labels;      // node="...",hook="..."
	bool up;
	int family;              // 4: a tallix node, 6: tallix6
	hook_info hi;
	db_stats active;
	db_stats checkpointed;
};

// A label value: backslash, quote and newline escaped.
static std::string label_value(const std::string &s)
{
	std::string out;
	for (char c : s) {
		// The backslash goes out first and the character itself follows below: a"b becomes a\"b. A
		// newline takes its own branch, since a raw one would end the sample line.
		if (c == '\\' || c == '"')
			out += '\\';
		if (c == '\n') {
			out += "\\n";
			continue;
		}
		out += c;
	}
	return out;
}

static bool read_hook(const std::string &node, const std::string &hook, hook_sample *s)
{
	snprintf(node_path, sizeof node_path, "%s:", node.c_str());
	char name[TALLIX_HOOK_NAME_SIZE];
	// snprintf writes no further than the terminator, so the zeroing is what gives the rest of the
	// fixed-size field a defined content.
	memset(name, 0, sizeof name);
	snprintf(name, sizeof name, "%s", hook.c_str());
	// A tallix or a tallix6 node: the handshake tells, and sets the
	// cookie of the queries after it.
	version_info v;
	if (ctl_handshake(name, &v) < 0)
		return false;
	s->family = node_family;
	int32_t want = node_family == 6 ? TALLIX6_API_VERSION : TALLIX_API_VERSION;
	// Checked before the queries, whose replies are taken as raw structs and would be misread if
	// the layouts differed.
	if (v.api_version != want) {
		warnx("%s: API version mismatch: got %d, expect %d", node.c_str(), v.api_version, want);
		return false;
	}
	// Stops at the first query that fails, which can leave the sample partly filled; the caller
	// must go by the result.
	return ctl_query(NGM_TALLIX_HINFO, name, &s->hi, sizeof s->hi) == 0 &&
	    ctl_query(NGM_TALLIX_AINFO, name, &s->active, sizeof s->active) == 0 &&
	    ctl_query(NGM_TALLIX_CINFO, name, &s->checkpointed, sizeof s->checkpointed) == 0;
}

// The value callback picks the number from a sample. Hooks that are down get no line, as a zero
// would look like a real reading.
template <typename F>
static void family(const std::vector<hook_sample> &samples, const char *name, const char *type,
    const char *help, F value)
{
	printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
	for (const hook_sample &s : samples)
		if (s.up)
			printf("%s{%s} %llu\n", name, s.labels.c_str(), (unsigned long long)value(s));
}

// Applies one callback to both databases, giving two lines per hook that differ in the db label.
// Values print as signed.
template <typename F>
static void db_family(const std::vector<hook_sample> &samples, const char *name, const char *help,
    F value)
{
	printf("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
	for (const hook_sample &s : samples) {
		if (!s.up)
			continue;
		printf("%s{%s,db=\"active\"} %lld\n", name, s.labels.c_str(), (long long)value(s.active));
		printf("%s{%s,db=\"checkpointed\"} %lld\n", name, s.labels.c_str(),
		    (long long)value(s.checkpointed));
	}
}

int metrics_main(int argc, char **argv)
{
	std::vector<hook_sample> samples;
	int status = 0;

	char own_name[32];
	// The process id keeps the node names of concurrent runs apart.
	snprintf(own_name, sizeof own_name, "tallixexport%d", (int)getpid());
	if (NgMkSockNode(own_name, &ctl_sock, nullptr) < 0)
		err(1, "NgMkSockNode");

	for (int i = 0; i < argc; i++) {
		const char *colon = strchr(argv[i], ':');
		// Splits at the first colon, so a:b:c is node a, hook b:c. The >= leaves room for the
		// terminator, so read_hook never truncates a name.
		if (colon == nullptr || colon == argv[i] || colon[1] == '\0' ||
		    strlen(colon + 1) >= TALLIX_HOOK_NAME_SIZE) {
			warnx("%s: want node:hook (a hook name of at most %zu characters)", argv[i],
			    TALLIX_HOOK_NAME_SIZE - 1);
			// A malformed argument gets no sample, not even an up 0, but the remaining arguments
			// are still read.
			status = 1;
			continue;
		}
		std::string node(argv[i], (size_t)(colon - argv[i])), hook(colon + 1);
		hook_sample s{};
		s.labels = "node=\"" + label_value(node) + "\",hook=\"" + label_value(hook) + "\"";
		s.up = read_hook(node, hook, &s);
		if (!s.up) {
			warnx("%s: cannot read the hook", argv[i]);
			status = 1;
		}
		samples.push_back(s);
	}
	close(ctl_sock);
	ctl_sock = -1;

	printf("# HELP tallix_hook_up Whether the hook could be read (1) or not (0).\n"
	       "# TYPE tallix_hook_up gauge\n");
	for (const hook_sample &s : samples)
		printf("tallix_hook_up{%s} %d\n", s.labels.c_str(), s.up ? 1 : 0);
	// The value is a constant 1; the information is in the type label.
	printf("# HELP tallix_hook_info The node type of the hook: tallix (IPv4) or tallix6 (IPv6).\n"
	       "# TYPE tallix_hook_info gauge\n");
	for (const hook_sample &s : samples)
		if (s.up)
			printf("tallix_hook_info{%s,type=\"%s\"} 1\n", s.labels.c_str(),
			    s.family == 6 ? NG_TALLIX6_NODE_TYPE : NG_TALLIX_NODE_TYPE);
	family(samples, "tallix_hook_packets_total", "counter",
	    "Packets that reached the hook's accounting (32 bits: it wraps).",
	    [](const hook_sample &s) { return (uint64_t)s.hi.total_packets; });
	family(samples, "tallix_hook_bytes_total", "counter",
	    "IP bytes of the packets that reached the hook's accounting.",
	    [](const hook_sample &s) { return s.hi.total_bytes; });
	family(samples, "tallix_hook_records", "gauge", "Records in the hook's active database.",
	    [](const hook_sample &s) { return (uint64_t)s.hi.record_count; });
	family(samples, "tallix_hook_threshold", "gauge",
	    "Most records the hook's active database may take.",
	    [](const hook_sample &s) { return (uint64_t)s.hi.threshold; });
	family(samples, "tallix_hook_threshold_exceeded_timestamp_seconds", "gauge",
	    "When the hook last refused a new flow; 0 never.",
	    [](const hook_sample &s) { return (uint64_t)s.hi.threshold_exceeded; });
	db_family(samples, "tallix_db_accounted_packets", "Packets counted into records of the database.",
	    [](const db_stats &d) { return (int64_t)d.packets; });
	db_family(samples, "tallix_db_accounted_bytes", "Bytes counted into records of the database.",
	    [](const db_stats &d) { return (int64_t)d.bytes; });
	db_family(samples, "tallix_db_refused_packets",
	    "Packets of new flows the database refused beyond its threshold.",
	    [](const db_stats &d) { return (int64_t)d.exceed_packets; });
	db_family(samples, "tallix_db_refused_bytes", "Bytes of the refused packets.",
	    [](const db_stats &d) { return (int64_t)d.exceed_bytes; });
	db_family(samples, "tallix_db_created_timestamp_seconds",
	    "When the database was started; 0 never.",
	    [](const db_stats &d) { return d.created; });
	db_family(samples, "tallix_db_last_updated_timestamp_seconds",
	    "The database's last accounted packet, or its checkpoint; 0 never.",
	    [](const db_stats &d) { return d.last_updated; });

	// Output is buffered, so a full disk may show only at the flush; ferror also catches an
	// earlier printf that failed.
	if (fflush(stdout) == EOF || ferror(stdout)) {
		warnx("standard output: write error");
		status = 1;
	}
	return status;
}
