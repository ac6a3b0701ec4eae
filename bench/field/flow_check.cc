// flow_check -- compares a tool's per-flow totals with the generator's truth,
// key by key, and says plainly where they differ.
//
//   flow_check [-v] [-F text|record|pmacct] [-I|-N] [-d] [-q] truth result
//
//   -v       verbose keys (protocol and ports); default: source, destination
//   -F       the result's form: text lines as `tallixctl show` prints them
//            (default), a `tallixctl show -w` record file, or pmacct's CSV
//   -I       the peer keys ICMP without type and code: fold the truth's ICMP
//            keys to ports 0 before comparing
//   -N       the peer keys ICMP as NetFlow does: source port 0, destination
//            port type * 256 + code; convert the truth's ICMP keys so
//   -d       the result may hold one key several times (a peer that exports
//            a flow in pieces): add them up; otherwise a repeated key is a
//            fault
//   -q       print only the summary line
//
// Exit status 0 when every key's packets and bytes equal the truth, 1 when
// anything differs (missing, extra or wrong keys), 2 for bad input.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "../../include/ng_tallix.h"
#include "flow_text.h"

namespace {

using flow_map = std::unordered_map<field::key, field::totals, field::key_hash>;

enum class form { text, record, pmacct };

struct options {
	bool verbose = false, fold_icmp = false, netflow_icmp = false, sum_repeats = false, quiet = false;
	form result_form = form::text;
};

[[noreturn]] void usage()
{
	fprintf(stderr, "usage: flow_check [-v] [-F text|record|pmacct] [-I|-N] [-d] [-q] truth result\n");
	exit(2);
}

bool parse_addr(const std::string &s, uint32_t *out)
{
	in_addr a;
	if (inet_pton(AF_INET, s.c_str(), &a) != 1)
		return false;
	*out = a.s_addr;
	return true;
}

bool parse_num(const std::string &s, uint64_t max, uint64_t *out)
{
	if (s.empty() || s[0] == '-' || s[0] == '+')
		return false;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s.c_str(), &end, 10);
	if (errno || *end || v > max)
		return false;
	*out = v;
	return true;
}

std::vector<std::string> split(const std::string &line, char sep)
{
	std::vector<std::string> f;
	size_t start = 0;
	for (;;) {
		size_t p = line.find(sep, start);
		f.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
		if (p == std::string::npos)
			return f;
		start = p + 1;
	}
}

struct reader {
	const char *path;
	const options &o;
	flow_map &out;
	uint64_t repeats = 0;
	bool is_truth;

	void add(const field::key &k, uint64_t packets, uint64_t bytes)
	{
		auto [it, fresh] = out.try_emplace(k);
		if (!fresh)
			repeats++;
		it->second.packets += packets;
		it->second.bytes += bytes;
	}
};

// Lines of `tallixctl show` (and of the truth files). A line that starts
// with " Accounting exceed" means the node refused flows: the run is void.
bool read_text(reader &r)
{
	FILE *f = fopen(r.path, "r");
	if (!f) {
		fprintf(stderr, "flow_check: %s: %s\n", r.path, strerror(errno));
		return false;
	}
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	unsigned lineno = 0;
	bool ok = true;
	while (ok && (n = getline(&line, &cap, f)) != -1) {
		lineno++;
		std::string s(line, size_t(n));
		while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
			s.pop_back();
		if (s.empty())
			continue;
		if (s.rfind(" Accounting exceed", 0) == 0) {
			fprintf(stderr, "flow_check: %s:%u: the node refused flows:%s\n", r.path, lineno,
			        s.c_str());
			ok = false;
			break;
		}
		auto c = split(s, '\t');
		field::key k;
		uint64_t packets, bytes, v;
		bool good;
		if (!r.o.verbose) {
			good = c.size() == 4 && parse_addr(c[0], &k.src) && parse_addr(c[1], &k.dst) &&
			       parse_num(c[2], UINT64_MAX, &packets) && parse_num(c[3], UINT64_MAX, &bytes);
		} else {
			good = c.size() == 7 && parse_addr(c[0], &k.src) && parse_num(c[1], 65535, &v) &&
			       (k.sport = uint16_t(v), parse_addr(c[2], &k.dst)) &&
			       parse_num(c[3], 65535, &v) && (k.dport = uint16_t(v), parse_num(c[4], 255, &v)) &&
			       (k.proto = uint8_t(v), parse_num(c[5], UINT64_MAX, &packets)) &&
			       parse_num(c[6], UINT64_MAX, &bytes);
		}
		if (!good) {
			fprintf(stderr, "flow_check: %s:%u: not a %s record line: %s\n", r.path, lineno,
			        r.o.verbose ? "verbose" : "plain", s.c_str());
			ok = false;
			break;
		}
		r.add(k, packets, bytes);
	}
	free(line);
	fclose(f);
	return ok;
}

// A record file of `tallixctl show -w`: bare 40-byte flow records.
bool read_records(reader &r)
{
	FILE *f = fopen(r.path, "rb");
	if (!f) {
		fprintf(stderr, "flow_check: %s: %s\n", r.path, strerror(errno));
		return false;
	}
	flow_record rec;
	uint64_t n = 0;
	bool ok = true;
	while (fread(&rec, sizeof rec, 1, f) == 1) {
		n++;
		field::key k{rec.key.src, rec.key.dst, ntohs(rec.key.sport), ntohs(rec.key.dport),
		             rec.key.proto};
		if (rec.key.uid != 0 || (!r.o.verbose && (k.proto || k.sport || k.dport))) {
			fprintf(stderr, "flow_check: %s: record %llu holds fields its hook does not key by\n",
			        r.path, (unsigned long long)n);
			ok = false;
		}
		r.add(k, rec.packets, rec.bytes);
	}
	if (ferror(f)) {
		fprintf(stderr, "flow_check: %s: %s\n", r.path, strerror(errno));
		ok = false;
	} else if (ftell(f) % long(sizeof rec) != 0) {
		fprintf(stderr, "flow_check: %s: a partial record at the end\n", r.path);
		ok = false;
	}
	fclose(f);
	return ok;
}

// pmacct's print plugin, print_output csv with print_num_protos: a header
// naming the columns, then one line per aggregate.
bool read_pmacct(reader &r)
{
	FILE *f = fopen(r.path, "r");
	if (!f) {
		fprintf(stderr, "flow_check: %s: %s\n", r.path, strerror(errno));
		return false;
	}
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	int col_src = -1, col_dst = -1, col_sport = -1, col_dport = -1, col_proto = -1, col_p = -1,
	    col_b = -1;
	bool ok = true, header = true;
	unsigned lineno = 0;
	while (ok && (n = getline(&line, &cap, f)) != -1) {
		lineno++;
		std::string s(line, size_t(n));
		while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
			s.pop_back();
		if (s.empty())
			continue;
		auto c = split(s, ',');
		if (header) {
			for (int i = 0; i < int(c.size()); i++) {
				const std::string &h = c[size_t(i)];
				if (h == "SRC_IP") col_src = i;
				else if (h == "DST_IP") col_dst = i;
				else if (h == "SRC_PORT") col_sport = i;
				else if (h == "DST_PORT") col_dport = i;
				else if (h == "PROTOCOL") col_proto = i;
				else if (h == "PACKETS") col_p = i;
				else if (h == "BYTES") col_b = i;
			}
			if (col_src < 0 || col_dst < 0 || col_p < 0 || col_b < 0 ||
			    (r.o.verbose && (col_sport < 0 || col_dport < 0 || col_proto < 0))) {
				fprintf(stderr, "flow_check: %s: header lacks the key columns: %s\n", r.path,
				        s.c_str());
				ok = false;
			}
			header = false;
			continue;
		}
		// Repeated headers appear when the plugin appends several purges.
		if (c[0] == "SRC_IP")
			continue;
		field::key k;
		uint64_t packets, bytes, v;
		auto at = [&](int i) -> const std::string & {
			static const std::string none;
			return i >= 0 && size_t(i) < c.size() ? c[size_t(i)] : none;
		};
		bool good = parse_addr(at(col_src), &k.src) && parse_addr(at(col_dst), &k.dst) &&
		            parse_num(at(col_p), UINT64_MAX, &packets) &&
		            parse_num(at(col_b), UINT64_MAX, &bytes);
		if (good && r.o.verbose) {
			good = parse_num(at(col_sport), 65535, &v) && (k.sport = uint16_t(v), true) &&
			       parse_num(at(col_dport), 65535, &v) && (k.dport = uint16_t(v), true) &&
			       parse_num(at(col_proto), 255, &v) && (k.proto = uint8_t(v), true);
		}
		if (!good) {
			fprintf(stderr, "flow_check: %s:%u: not a pmacct line: %s\n", r.path, lineno, s.c_str());
			ok = false;
			break;
		}
		r.add(k, packets, bytes);
	}
	free(line);
	fclose(f);
	return ok;
}

void print_key(const char *what, const field::key &k, const field::totals *want,
               const field::totals *got, bool verbose)
{
	char s[16], d[16];
	field::format_addr(k.src, s);
	field::format_addr(k.dst, d);
	if (verbose)
		fprintf(stderr, "  %s %s:%u > %s:%u proto %u:", what, s, k.sport, d, k.dport, k.proto);
	else
		fprintf(stderr, "  %s %s > %s:", what, s, d);
	if (want)
		fprintf(stderr, " truth %llu packets %llu bytes;", (unsigned long long)want->packets,
		        (unsigned long long)want->bytes);
	if (got)
		fprintf(stderr, " result %llu packets %llu bytes", (unsigned long long)got->packets,
		        (unsigned long long)got->bytes);
	fputc('\n', stderr);
}

}  // namespace

int main(int argc, char **argv)
{
	options o;
	int c;
	while ((c = getopt(argc, argv, "vF:INdq")) != -1) {
		switch (c) {
		case 'v': o.verbose = true; break;
		case 'F':
			if (!strcmp(optarg, "text")) o.result_form = form::text;
			else if (!strcmp(optarg, "record")) o.result_form = form::record;
			else if (!strcmp(optarg, "pmacct")) o.result_form = form::pmacct;
			else usage();
			break;
		case 'I': o.fold_icmp = true; break;
		case 'N': o.netflow_icmp = true; break;
		case 'd': o.sum_repeats = true; break;
		case 'q': o.quiet = true; break;
		default: usage();
		}
	}
	if (optind + 2 != argc)
		usage();
	flow_map truth, result;
	reader tr{argv[optind], o, truth, 0, true};
	reader rr{argv[optind + 1], o, result, 0, false};
	if (!read_text(tr))
		return 2;
	if (o.fold_icmp || o.netflow_icmp) {
		flow_map folded;
		for (auto &[k, t] : truth) {
			field::key f = k;
			if (f.proto == 1 && o.fold_icmp)
				f.sport = f.dport = 0;
			else if (f.proto == 1)
				f.dport = uint16_t(f.sport << 8 | f.dport), f.sport = 0;
			auto &d = folded[f];
			d.packets += t.packets, d.bytes += t.bytes;
		}
		truth.swap(folded);
	}
	bool read_ok = o.result_form == form::text     ? read_text(rr)
	               : o.result_form == form::record ? read_records(rr)
	                                               : read_pmacct(rr);

	uint64_t missing = 0, extra = 0, wrong = 0, shown = 0;
	field::totals tt, rt;
	std::vector<field::key> keys;
	for (auto &[k, t] : truth) {
		tt.packets += t.packets, tt.bytes += t.bytes;
		keys.push_back(k);
	}
	std::sort(keys.begin(), keys.end());
	for (auto &k : keys) {
		const field::totals &want = truth[k];
		auto it = result.find(k);
		if (it == result.end()) {
			missing++;
			if (!o.quiet && shown++ < 8)
				print_key("missing", k, &want, nullptr, o.verbose);
		} else if (it->second.packets != want.packets || it->second.bytes != want.bytes) {
			wrong++;
			if (!o.quiet && shown++ < 8)
				print_key("differs", k, &want, &it->second, o.verbose);
		}
	}
	for (auto &[k, t] : result) {
		rt.packets += t.packets, rt.bytes += t.bytes;
		if (!truth.count(k)) {
			extra++;
			if (!o.quiet && shown++ < 8)
				print_key("extra", k, nullptr, &t, o.verbose);
		}
	}
	bool repeats_bad = rr.repeats && !o.sum_repeats;
	bool equal = read_ok && !missing && !extra && !wrong && !repeats_bad;
	printf("%s: %zu keys (truth %zu), %llu packets (truth %llu), %llu bytes (truth %llu); "
	       "missing %llu, extra %llu, differing %llu, repeated %llu\n",
	       equal ? "equal" : "DIFFERENT", result.size(), truth.size(),
	       (unsigned long long)rt.packets, (unsigned long long)tt.packets,
	       (unsigned long long)rt.bytes, (unsigned long long)tt.bytes,
	       (unsigned long long)missing, (unsigned long long)extra, (unsigned long long)wrong,
	       (unsigned long long)rr.repeats);
	if (!read_ok)
		return 2;
	return equal ? 0 : 1;
}
