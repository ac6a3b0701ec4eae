// export.cc -- tallix-export: the command line, the record files and
// their positions, and the CSV and JSON formats.
//
// The record files stay the one source of truth: an export only reads
// them, so that any export can be done again. With -P the run keeps, per
// file, how far its records have been exported, and the next run goes on
// from there.
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "export.h"
#include "record_file.h"
#include "record_text.h"
#include "tallixctl.h"

#ifndef TALLIX_GIT_REVISION
#define TALLIX_GIT_REVISION "unknown"
#endif
static constexpr char TALLIX_REVISION[] = TALLIX_GIT_REVISION;

export_options xopt;
volatile sig_atomic_t export_stop;

static void print_usage(FILE *out)
{
	fprintf(out,
	    "usage: %s -F csv|json [-H host] [-d dir] [-P state [-b]] [file ...]\n"
	    "       %s -F ipfix|netflow9 -c host:port [-t udp|tcp] [-o domain] [-E enterprise]\n"
	    "                   [-m size] [-R count] [-r rate] [-w seconds] [-T seconds]\n"
	    "                   [-P state [-b]] [file ...]\n"
	    "       %s -F prometheus [-T seconds] node:hook ...\n"
	    "       %s -h | --help | --version\n",
	    program_invocation_short_name, program_invocation_short_name,
	    program_invocation_short_name, program_invocation_short_name);
}

[[noreturn]] static void usage()
{
	print_usage(stderr);
	exit(1);
}

// A decimal option value within [min, max], or a fatal error.
static uint64_t number_option(int ch, const char *text, uint64_t min, uint64_t max)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || v < min || v > max)
		errx(1, "-%c: bad value %s (want %llu to %llu)", ch, text,
		    (unsigned long long)min, (unsigned long long)max);
	return v;
}

// -- what a file name tells ----------------------------------------------------

static void name_parts(export_file *f)
{
	static regex_t billing_name;
	static bool compiled;
	if (!compiled) {
		if (regcomp(&billing_name, "^([^.]+)\\.(.+)\\.[0-9]{4}-[0-9]{2}-[0-9]{2}\\.rec$",
		        REG_EXTENDED) != 0)
			errx(1, "regcomp");
		compiled = true;
	}
	regmatch_t m[3];
	f->node[0] = f->hook[0] = '\0';
	if (regexec(&billing_name, f->name, 3, m, 0) != 0)
		return;
	snprintf(f->node, sizeof f->node, "%.*s", (int)(m[1].rm_eo - m[1].rm_so), f->name + m[1].rm_so);
	snprintf(f->hook, sizeof f->hook, "%.*s", (int)(m[2].rm_eo - m[2].rm_so), f->name + m[2].rm_so);
}

// -- positions (-P) --------------------------------------------------------------
// A text file: a comment line, then one line per record file, "exported
// output-size name": the bytes of the file exported, and with -d the size
// of its output file once they were written there.

struct position {
	std::string name;
	uint64_t exported;
	uint64_t out_size;
};
static std::vector<position> positions;
static const char *state_path;

// "sequence DESTINATION DOMAIN NEXT" lines of the same file.
struct sequence_entry {
	std::string destination;
	uint32_t domain;
	uint32_t next;
};
static std::vector<sequence_entry> sequences;

static sequence_entry *find_sequence(const char *destination, uint32_t domain)
{
	for (sequence_entry &e : sequences)
		if (e.domain == domain && e.destination == destination)
			return &e;
	return nullptr;
}

uint32_t sequence_next(const char *destination, uint32_t domain)
{
	const sequence_entry *e = find_sequence(destination, domain);
	return e != nullptr ? e->next : 0;
}

void sequence_note(const char *destination, uint32_t domain, uint32_t next)
{
	if (state_path == nullptr)
		return;
	sequence_entry *e = find_sequence(destination, domain);
	if (e == nullptr)
		sequences.push_back({destination, domain, next});
	else
		e->next = next;
}

static position *find_position(const char *name)
{
	for (position &p : positions)
		if (p.name == name)
			return &p;
	return nullptr;
}

static void load_positions()
{
	std::string lock = std::string(state_path) + ".lock";
	int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
	if (fd < 0)
		err(1, "%s", lock.c_str());
	// Held until exit: one export at a time per state.
	if (flock(fd, LOCK_EX | LOCK_NB) < 0)
		errx(1, "%s: another export is using this state", state_path);

	FILE *in = fopen(state_path, "r");
	if (in == nullptr) {
		if (errno == ENOENT)
			return;
		err(1, "%s", state_path);
	}
	char line[PATH_MAX + 64];
	int n = 0;
	while (fgets(line, sizeof line, in) != nullptr) {
		n++;
		if (line[0] == '#' || line[0] == '\n')
			continue;
		unsigned long long exported, out_size;
		int at = 0;
		size_t len = strcspn(line, "\n");
		line[len] = '\0';
		if (strncmp(line, "sequence ", 9) == 0) {
			char dest[PATH_MAX];
			unsigned domain, next;
			if (sscanf(line, "sequence %4095s %u %u %n", dest, &domain, &next, &at) != 3 ||
			    line[at] != '\0')
				errx(1, "%s: line %d: bad sequence number", state_path, n);
			sequences.push_back({dest, domain, next});
			continue;
		}
		if (sscanf(line, "%llu %llu %n", &exported, &out_size, &at) != 2 || line[at] == '\0')
			errx(1, "%s: line %d: bad position", state_path, n);
		positions.push_back({line + at, exported, out_size});
	}
	if (ferror(in))
		err(1, "%s", state_path);
	fclose(in);
}

// Written aside, made durable, then put in place: a crash leaves the old
// positions or the new ones.
static int save_positions()
{
	std::string tmp = std::string(state_path) + ".tmp";
	FILE *out = fopen(tmp.c_str(), "w");
	if (out == nullptr) {
		warn("%s", tmp.c_str());
		return -1;
	}
	fprintf(out, "# tallix-export positions: bytes exported, output size, record file\n");
	for (const position &p : positions)
		fprintf(out, "%llu %llu %s\n", (unsigned long long)p.exported,
		    (unsigned long long)p.out_size, p.name.c_str());
	for (const sequence_entry &e : sequences)
		fprintf(out, "sequence %s %u %u\n", e.destination.c_str(), e.domain, e.next);
	if (fflush(out) == EOF || fsync(fileno(out)) < 0) {
		warn("%s", tmp.c_str());
		fclose(out);
		return -1;
	}
	fclose(out);
	if (rename(tmp.c_str(), state_path) < 0) {
		warn("rename %s", state_path);
		return -1;
	}
	std::string dir = state_path;
	size_t slash = dir.rfind('/');
	dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
	return 0;
}

static void note_position(const export_file *f)
{
	if (state_path == nullptr)
		return;
	position *p = find_position(f->name);
	if (p == nullptr) {
		positions.push_back({f->name, f->delivered, f->out_size});
		return;
	}
	p->exported = f->delivered;
	p->out_size = f->out_size;
}

// -- text formats ------------------------------------------------------------------

static FILE *text_out;
static bool header_written;   // on standard output: one header for the run
static char file_suffix[512];  // host, node and hook columns of the current file
static size_t file_suffix_len;
static uint64_t text_handed;   // bytes of the file handed over

static constexpr size_t TEXT_BATCH = 1024;
static constexpr size_t TEXT_LINE_MAX = 224 + sizeof file_suffix;
static char text_buf[TEXT_BATCH * TEXT_LINE_MAX];

static bool put_civil_date(char **pp, int64_t days);

// ISO 8601 UTC of a time, from the days since the Epoch without gmtime:
// the civil calendar of H. Hinnant's days_from_civil, inverted. Years
// outside 0 to 9999 have no such text: false.
static bool put_iso_time(char **pp, int64_t t)
{
	int64_t days = t / 86400, secs = t % 86400;
	if (secs < 0) {
		secs += 86400;
		days--;
	}
	// The records of a file share a few days: the date is made once.
	static int64_t cached_day = INT64_MIN;
	static char cached_date[11];
	static bool cached_ok;
	if (days != cached_day) {
		cached_day = days;
		char *q = cached_date;
		cached_ok = put_civil_date(&q, days);
	}
	if (!cached_ok)
		return false;
	char *p = *pp;
	memcpy(p, cached_date, 10);
	p += 10;
	auto two = [&p](int64_t v) {
		*p++ = (char)('0' + v / 10);
		*p++ = (char)('0' + v % 10);
	};
	*p++ = 'T';
	two(secs / 3600);
	*p++ = ':';
	two(secs / 60 % 60);
	*p++ = ':';
	two(secs % 60);
	*p++ = 'Z';
	*pp = p;
	return true;
}

// YYYY-MM-DD of a day since the Epoch, or false outside 0 to 9999.
static bool put_civil_date(char **pp, int64_t days)
{
	int64_t z = days + 719468;
	int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	int64_t doe = z - era * 146097;
	int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int64_t y = yoe + era * 400;
	int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	int64_t mp = (5 * doy + 2) / 153;
	int64_t d = doy - (153 * mp + 2) / 5 + 1;
	int64_t m = mp < 10 ? mp + 3 : mp - 9;
	if (m <= 2)
		y++;
	if (y < 0 || y > 9999)
		return false;
	char *p = *pp;
	auto two = [&p](int64_t v) {
		*p++ = (char)('0' + v / 10);
		*p++ = (char)('0' + v % 10);
	};
	two(y / 100);
	two(y % 100);
	*p++ = '-';
	two(m);
	*p++ = '-';
	two(d);
	*pp = p;
	return true;
}

// RFC 4180: a field with a comma, quote or line break goes in quotes,
// its quotes doubled. A text that a spreadsheet would take for a formula
// (=, +, -, @, a tab or a carriage return first: a node named
// =HYPERLINK(...)) gets a single quote before it, which makes it text.
static size_t csv_field(char *p, size_t room, const char *s)
{
	size_t n = 0;
	bool quote = strpbrk(s, ",\"\r\n") != nullptr;
	auto put = [&](char c) {
		if (n + 1 < room)
			p[n++] = c;
	};
	if (quote)
		put('"');
	if (*s != '\0' && strchr("=+-@\t\r", *s) != nullptr)
		put('\'');
	for (; *s != '\0'; s++) {
		if (*s == '"')
			put('"');
		put(*s);
	}
	if (quote)
		put('"');
	return n;
}

// A JSON string, or null for an empty text.
static size_t json_field(char *p, size_t room, const char *s)
{
	if (*s == '\0')
		return (size_t)snprintf(p, room, "null");
	size_t n = 0;
	auto put = [&](const char *t) {
		size_t l = strlen(t);
		if (n + l < room) {
			memcpy(p + n, t, l);
			n += l;
		}
	};
	put("\"");
	for (; *s != '\0'; s++) {
		unsigned char c = (unsigned char)*s;
		char esc[8];
		if (c == '"' || c == '\\') {
			esc[0] = '\\';
			esc[1] = (char)c;
			esc[2] = '\0';
		} else if (c < 0x20) {
			snprintf(esc, sizeof esc, "\\u%04x", c);
		} else {
			esc[0] = (char)c;
			esc[1] = '\0';
		}
		put(esc);
	}
	put("\"");
	return n;
}

static int text_begin(export_file *f, FILE *out, bool json)
{
	text_out = out;
	text_handed = f->start;
	const char *host = xopt.host != nullptr ? xopt.host : "";
	char *p = file_suffix;
	size_t room = sizeof file_suffix - 8;
	const char *fields[3] = {host, f->node, f->hook};
	static const char *const keys[3] = {",\"host\":", ",\"node\":", ",\"hook\":"};
	for (int i = 0; i < 3; i++) {
		if (json) {
			size_t l = strlen(keys[i]);
			memcpy(p, keys[i], l);
			p += l;
			p += json_field(p, room - (size_t)(p - file_suffix), fields[i]);
		} else {
			*p++ = ',';
			p += csv_field(p, room - (size_t)(p - file_suffix), fields[i]);
		}
	}
	if (json)
		*p++ = '}';
	*p++ = '\n';
	file_suffix_len = (size_t)(p - file_suffix);

	// Standard output takes one header; an output file of -d one at its top.
	bool header = !json && (out == stdout ? !header_written : ftello(out) == 0);
	if (header) {
		fputs("src,dst,sport,dport,proto,packets,bytes,uid,time,host,node,hook\n", out);
		if (out == stdout)
			header_written = true;
	}
	return 0;
}

static int csv_begin(export_file *f, FILE *out) { return text_begin(f, out, false); }
static int json_begin(export_file *f, FILE *out) { return text_begin(f, out, true); }

static int text_write(char *end)
{
	size_t len = (size_t)(end - text_buf);
	if (fwrite(text_buf, 1, len, text_out) != len) {
		warn("write");
		return -1;
	}
	return 0;
}

// An address of either family: dotted quad, or IPv6 in RFC 5952 form.
static char *put_addr(char *p, uint32_t a) { return put_dotted(p, a); }
static char *put_addr(char *p, const uint8_t (&a)[TALLIX6_ADDR_SIZE]) { return put_ipv6(p, a); }

template <typename R>
static int csv_put(export_file *, const R *recs, size_t n)
{
	char *p = text_buf;
	for (size_t i = 0; i < n; i++) {
		const R *r = &recs[i];
		p = put_addr(p, r->key.src);
		*p++ = ',';
		p = put_addr(p, r->key.dst);
		*p++ = ',';
		p = put_unsigned(p, ntohs(r->key.sport));
		*p++ = ',';
		p = put_unsigned(p, ntohs(r->key.dport));
		*p++ = ',';
		p = put_unsigned(p, r->key.proto);
		*p++ = ',';
		p = put_unsigned(p, r->packets);
		*p++ = ',';
		p = put_unsigned(p, r->bytes);
		*p++ = ',';
		p = put_signed(p, r->key.uid);
		*p++ = ',';
		if (r->time != 0)
			put_iso_time(&p, r->time);
		memcpy(p, file_suffix, file_suffix_len);
		p += file_suffix_len;
	}
	text_handed += n * sizeof(R);
	return text_write(p);
}

static char *put_text(char *p, const char *s)
{
	size_t l = strlen(s);
	memcpy(p, s, l);
	return p + l;
}

template <typename R>
static int json_put(export_file *, const R *recs, size_t n)
{
	char *p = text_buf;
	for (size_t i = 0; i < n; i++) {
		const R *r = &recs[i];
		p = put_text(p, "{\"src\":\"");
		p = put_addr(p, r->key.src);
		p = put_text(p, "\",\"dst\":\"");
		p = put_addr(p, r->key.dst);
		p = put_text(p, "\",\"sport\":");
		p = put_unsigned(p, ntohs(r->key.sport));
		p = put_text(p, ",\"dport\":");
		p = put_unsigned(p, ntohs(r->key.dport));
		p = put_text(p, ",\"proto\":");
		p = put_unsigned(p, r->key.proto);
		p = put_text(p, ",\"packets\":");
		p = put_unsigned(p, r->packets);
		p = put_text(p, ",\"bytes\":");
		p = put_unsigned(p, r->bytes);
		p = put_text(p, ",\"uid\":");
		p = put_signed(p, r->key.uid);
		p = put_text(p, ",\"time\":");
		char *mark = p;
		*p++ = '"';
		if (r->time != 0 && put_iso_time(&p, r->time)) {
			*p++ = '"';
		} else {
			p = put_text(mark, "null");
		}
		memcpy(p, file_suffix, file_suffix_len);
		p += file_suffix_len;
	}
	text_handed += n * sizeof(R);
	return text_write(p);
}

// The lines are out of the process, and with -d on the disk, before the
// position says so.
static int text_end(export_file *f)
{
	if (fflush(text_out) == EOF) {
		warn("write");
		return -1;
	}
	if (text_out != stdout && fsync(fileno(text_out)) < 0) {
		warn("fsync");
		return -1;
	}
	f->delivered = text_handed;
	f->out_size = text_out == stdout ? 0 : (uint64_t)ftello(text_out);
	return 0;
}

static int text_finish() { return 0; }

const export_format csv_format = {"csv", ".csv", csv_begin, csv_put<flow_record>, text_end,
    text_finish, csv_put<flow6_record>};
const export_format json_format = {"json", ".json", json_begin, json_put<flow_record>, text_end,
    text_finish, json_put<flow6_record>};

// -- the run -------------------------------------------------------------------------

static const export_format *const formats[] = {&csv_format, &json_format, &ipfix_format,
    &netflow9_format};

static bool to_collector(const export_format *fmt)
{
	return fmt == &ipfix_format || fmt == &netflow9_format;
}

static void on_signal(int) { export_stop = 1; }

// -d: the output file of a record file, cut back to what the positions
// say was written (a run that died after writing, before saving them).
static FILE *open_output(const export_format *fmt, export_file *f, const position *p)
{
	std::string base = f->name;
	if (base.size() > 4 && base.compare(base.size() - 4, 4, ".rec") == 0)
		base.resize(base.size() - 4);
	std::string path = std::string(xopt.out_dir) + "/" + base + fmt->suffix;
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0) {
		warn("%s", path.c_str());
		return nullptr;
	}
	struct stat st;
	if (fstat(fd, &st) == 0 && p != nullptr && (uint64_t)st.st_size > p->out_size &&
	    ftruncate(fd, (off_t)p->out_size) < 0) {
		warn("%s", path.c_str());
		close(fd);
		return nullptr;
	}
	FILE *out = fdopen(fd, "a");
	if (out == nullptr) {
		warn("%s", path.c_str());
		close(fd);
		return nullptr;
	}
	fseeko(out, 0, SEEK_END);
	return out;
}

static uint64_t output_size(const export_format *fmt, const export_file *f)
{
	if (xopt.out_dir == nullptr)
		return 0;
	std::string base = f->name;
	if (base.size() > 4 && base.compare(base.size() - 4, 4, ".rec") == 0)
		base.resize(base.size() - 4);
	struct stat st;
	std::string path = std::string(xopt.out_dir) + "/" + base + fmt->suffix;
	return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// A read that stopped: an error of the file's, or what is no record.
// Nothing past the last sound record goes out, and the position stays
// before the fault, so that a mended file goes on from there.
static void read_failed(const record_reader *in, const export_file *f, long n)
{
	if (n == -1) {
		warn("%s: read", f->name);
		return;
	}
	char why[512];
	record_fault_text(in, f->name, why, sizeof why);
	uint64_t sound = in->record_size == 0 || in->offset < f->start
	    ? 0 : (in->offset - f->start) / in->record_size;
	if (sound == 0)
		warnx("%s; nothing of it is exported", why);
	else
		warnx("%s; the %llu records before it are exported", why, (unsigned long long)sound);
}

// One record file: from its position (or its start) to its end. Returns
// -1 when the file could not be read whole, or the format failed; the
// position then covers the records that went out.
static int export_one(const export_format *fmt, export_file *f, bool baseline, bool *format_failed)
{
	record_reader in;
	if (record_open(&in, f->path) < 0) {
		warn("%s", f->name);
		return -1;
	}
	struct stat st;
	uint64_t size = 0;
	bool regular = fstat(fileno(in.in), &st) == 0 && S_ISREG(st.st_mode);
	if (regular)
		size = (uint64_t)st.st_size;
	// The head tells a tallix file from a tallix6 one, whose header the
	// positions count.
	long head = record_head(&in);
	if (head < 0) {
		read_failed(&in, f, head);
		record_close(&in);
		return -1;
	}
	f->family = in.family;
	uint64_t whole = size < in.data_start ? in.data_start
	    : size - (size - in.data_start) % in.record_size;

	position *p = state_path != nullptr ? find_position(f->name) : nullptr;
	f->known = p != nullptr;
	f->start = 0;
	if (baseline) {
		// Marks what the file holds now as exported, and exports nothing.
		if (p == nullptr) {
			f->delivered = whole;
			f->out_size = output_size(fmt, f);
			note_position(f);
		}
		record_close(&in);
		return 0;
	}
	if (p != nullptr) {
		f->start = p->exported;
		if (regular && f->start > size) {
			warnx("%s: the file has %llu bytes, fewer than the %llu exported; going on from its end",
			    f->name, (unsigned long long)size, (unsigned long long)f->start);
			f->start = whole;
		}
		if (f->start > in.data_start && (f->start - in.data_start) % in.record_size != 0) {
			warnx("%s: the position %llu is within a record; going on from the record's start",
			    f->name, (unsigned long long)f->start);
			f->start -= (f->start - in.data_start) % in.record_size;
		}
	}
	if (f->start < in.data_start)
		f->start = in.data_start;
	f->delivered = f->start;
	f->out_size = p != nullptr ? p->out_size : 0;
	// From here on the position of the file is known.
	f->visited = true;
	// Nothing new: no output file is opened, nor made.
	if (regular && p != nullptr && f->start == size) {
		record_close(&in);
		return 0;
	}
	if (f->start != 0 && record_seek(&in, f->start) < 0) {
		warn("%s", f->name);
		record_close(&in);
		return -1;
	}

	if (in.family == 6 && fmt->put6 == nullptr) {
		warnx("%s: IPv6 records, which -F %s does not carry", f->name, fmt->name);
		record_close(&in);
		return -1;
	}
	// A file that is no record file is refused before any output is made.
	static union {
		flow_record v4[TEXT_BATCH];
		flow6_record v6[TEXT_BATCH];
	} recs;
	long n = record_read(&in, &recs, TEXT_BATCH);
	if (n < 0) {
		read_failed(&in, f, n);
		record_close(&in);
		return -1;
	}

	FILE *out = stdout;
	if (xopt.out_dir != nullptr && !to_collector(fmt)) {
		out = open_output(fmt, f, p);
		if (out == nullptr) {
			record_close(&in);
			*format_failed = true;
			return -1;
		}
	}

	int rc = 0;
	if (fmt->begin(f, out) < 0) {
		rc = -1;
		*format_failed = true;
	}
	while (rc == 0 && n > 0) {
		if (export_stop) {
			warnx("%s: interrupted; the export stops after record %llu", f->name,
			    (unsigned long long)(record_index(&in) - (uint64_t)n));
			rc = -1;
			*format_failed = true;
			break;
		}
		if ((in.family == 6 ? fmt->put6(f, recs.v6, (size_t)n) : fmt->put(f, recs.v4, (size_t)n)) < 0) {
			rc = -1;
			*format_failed = true;
			break;
		}
		n = record_read(&in, &recs, TEXT_BATCH);
		if (n < 0) {
			read_failed(&in, f, n);
			rc = -1;
		}
	}
	if (!*format_failed && fmt->end(f) < 0) {
		rc = -1;
		*format_failed = true;
	}
	if (out != stdout && fclose(out) == EOF) {
		warn("%s: output", f->name);
		rc = -1;
	}
	record_close(&in);
	return rc;
}

int export_main(int argc, char **argv)
{
	const char *format_name = nullptr;
	const char *transport = "udp";
	bool baseline = false;
	int reply_secs = 1;
	int ch;

	xopt = export_options{};
	xopt.enterprise = IPFIX_DOC_ENTERPRISE;
	xopt.refresh = 20;
	xopt.timeout = 10;
	// What a collector with default socket buffers takes over UDP
	// without losing any; 0 sends as fast as the socket goes.
	xopt.rate = 200000;
	static const option long_options[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	while ((ch = getopt_long(argc, argv, "+E:F:H:P:R:T:bc:d:hm:o:r:t:w:", long_options,
	            nullptr)) != -1) {
		switch (ch) {
		case 'h':
			print_usage(stdout);
			exit(0);
		case 'V':
			printf("tallix-export %s\n", TALLIX_REVISION);
			exit(0);
		case 'E':
			xopt.enterprise = (uint32_t)number_option(ch, optarg, 1, UINT32_MAX);
			break;
		case 'F':
			format_name = optarg;
			break;
		case 'H':
			xopt.host = optarg;
			break;
		case 'P':
			state_path = optarg;
			break;
		case 'R':
			xopt.refresh = (unsigned)number_option(ch, optarg, 1, 1000000);
			break;
		case 'T':
			reply_secs = (int)number_option(ch, optarg, 0, 3600);
			break;
		case 'b':
			baseline = true;
			break;
		case 'c':
			xopt.collector = optarg;
			break;
		case 'd':
			xopt.out_dir = optarg;
			break;
		case 'm':
			xopt.max_message = (size_t)number_option(ch, optarg, 512, 65535);
			break;
		case 'o':
			xopt.domain = (uint32_t)number_option(ch, optarg, 0, UINT32_MAX);
			xopt.domain_set = true;
			break;
		case 'r':
			xopt.rate = number_option(ch, optarg, 0, UINT64_MAX / 2);
			break;
		case 't':
			transport = optarg;
			break;
		case 'w':
			xopt.timeout = (int)number_option(ch, optarg, 1, 3600);
			break;
		default:
			usage();
		}
	}
	argc -= optind;
	argv += optind;

	if (format_name == nullptr)
		usage();
	if (strcmp(format_name, "prometheus") == 0) {
		if (argc < 1)
			usage();
		reply_timeout = reply_secs;
		return metrics_main(argc, argv);
	}
	const export_format *fmt = nullptr;
	for (const export_format *f : formats)
		if (strcmp(f->name, format_name) == 0)
			fmt = f;
	if (fmt == nullptr)
		errx(1, "-F: unknown format %s (want csv, json, ipfix, netflow9 or prometheus)",
		    format_name);
	if (to_collector(fmt)) {
		if (xopt.collector == nullptr)
			errx(1, "-F %s needs a collector: -c host:port", fmt->name);
		if (strcmp(transport, "tcp") == 0)
			xopt.tcp = true;
		else if (strcmp(transport, "udp") != 0)
			errx(1, "-t: unknown transport %s (want udp or tcp)", transport);
		if (xopt.tcp && fmt == &netflow9_format)
			errx(1, "-t tcp: NetFlow v9 goes over UDP");
		if (xopt.out_dir != nullptr)
			errx(1, "-d: %s goes to the collector, not to files", fmt->name);
		// Bounds each question to ngd about the interfaces of the hooks.
		reply_timeout = reply_secs;
	}
	if (baseline && state_path == nullptr)
		errx(1, "-b needs -P state");

	std::vector<export_file> files;
	for (int i = 0; i < argc; i++) {
		export_file f{};
		bool is_stdin = strcmp(argv[i], "-") == 0;
		f.path = is_stdin ? nullptr : argv[i];
		const char *slash = strrchr(argv[i], '/');
		f.name = slash != nullptr ? slash + 1 : argv[i];
		if ((is_stdin || *f.name == '\0') && (state_path != nullptr || xopt.out_dir != nullptr))
			errx(1, "-P and -d need record files by name, not %s", argv[i]);
		name_parts(&f);
		files.push_back(f);
	}
	if (files.empty()) {
		if (state_path != nullptr || xopt.out_dir != nullptr)
			errx(1, "-P and -d need record files by name, not standard input");
		export_file f{};
		f.name = "-";
		files.push_back(f);
	}
	if (state_path != nullptr)
		load_positions();

	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);

	int status = 0;
	bool format_failed = false;
	for (export_file &f : files) {
		if (export_one(fmt, &f, baseline, &format_failed) < 0)
			status = 1;
		if (!baseline && f.visited)
			note_position(&f);
		if (state_path != nullptr && save_positions() < 0)
			status = 1;
		// A collector that failed takes nothing more this run.
		if (format_failed)
			break;
	}
	if (!baseline) {
		if (fmt->finish() < 0)
			status = 1;
		for (export_file &f : files)
			if (f.visited)
				note_position(&f);
		if (state_path != nullptr && save_positions() < 0)
			status = 1;
	}
	if (!to_collector(fmt) && (fflush(stdout) == EOF || ferror(stdout))) {
		warnx("standard output: write error");
		status = 1;
	}
	return status;
}
