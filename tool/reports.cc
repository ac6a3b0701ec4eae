// reports.cc -- tallixctl's stat reports, the show listing and the
// record file.
#include <arpa/inet.h>
#include <err.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "record_file.h"
#include "record_text.h"
#include "tallixctl.h"

const char *format_date(int64_t t, char *buf, size_t size)
{
	if (t == 0)
		return "Never";
	time_t tt = (time_t)t;
	struct tm tm;
	// A time beyond what the calendar can show is printed as its count.
	if (localtime_r(&tt, &tm) == nullptr || strftime(buf, size, "%Y/%m/%d %H:%M:%S", &tm) == 0)
		snprintf(buf, size, "%ld", (long)t);
	return buf;
}

// Prints a hook_info (kind NGM_TALLIX_HINFO) or a db_stats block
// (NGM_TALLIX_AINFO, NGM_TALLIX_CINFO) of the "_in" (which == 0) or the
// "_out" hook.
void ip_print_stat(uint32_t kind, const void *block, int which)
{
	const char *side = which == 0 ? "in" : "out";
	char date[64];

	if (kind == NGM_TALLIX_HINFO) {
		hook_info hi;
		memcpy(&hi, block, sizeof hi);
		printf("hook name:\t\t\t%s_%s\n", hook_prefix, side);
		printf("expected traffic type:\t\t%s\n",
		    (hi.flags & FLAG_INCOMING) ? "incoming" : "outgoing");
		printf("debug level:\t\t\t0x%08x\n", hi.debug_level);
		printf("flags:\n");
		if (hi.flags & FLAG_VERBOSE)
			printf("\t- verbose mode\n");
		if (hi.flags & FLAG_SAVEUID)
			printf("\t- save uids\n");
		if (hi.flags & FLAG_SAVETIME)
			printf("\t- save time\n");
		printf("data-link type:\t\t\t%d (%s)\n", hi.dlt, dlt_to_name(hi.dlt));
		printf("number of hash records:\t\t%u\n", hi.record_count);
		printf("hash records threshold:\t\t%u\n", hi.threshold);
		printf("threshold was exceeded:\t\t%s\n",
		    format_date(hi.threshold_exceeded, date, sizeof date));
		printf("total number of packets:\t%u\n", hi.total_packets);
		printf("total number of bytes:\t\t%lu\n", (unsigned long)hi.total_bytes);
		return;
	}

	db_stats st;
	memcpy(&st, block, sizeof st);
	printf("hook name:\t\t%s_%s\n", hook_prefix, side);
	printf("database type:\t\t%s\n", kind == NGM_TALLIX_CINFO ? "checkpointed" : "active");
	printf("accounted:\t\tpackets: %u\tbytes: %lu\n", st.packets, (unsigned long)st.bytes);
	printf("exceed threshold:\tpackets: %u\tbytes: %lu\n", st.exceed_packets,
	    (unsigned long)st.exceed_bytes);
	printf("database was created:\t%s\n", format_date(st.created, date, sizeof date));
	printf("database last updated:\t%s\n", format_date(st.last_updated, date, sizeof date));
}

// stat a|c|h|v: the active or checkpointed statistics or the hook
// information of the selected hooks, or the versions.
int ip_ctl_stat(uint32_t, int argc, char **argv)
{
	if (argc < 1) {
		warnx("stat: missing arg");
		return -1;
	}
	uint32_t kind;
	switch (argv[0][0]) {
	case 'a':
		kind = NGM_TALLIX_AINFO;
		break;
	case 'c':
		kind = NGM_TALLIX_CINFO;
		break;
	case 'h':
		kind = NGM_TALLIX_HINFO;
		break;
	case 'v':
		printf("Version: %s\n", tallixctl_version);
		printf("Kernel module version: %.*s\n",
		    (int)strnlen(version_reply.module_version, sizeof version_reply.module_version),
		    version_reply.module_version);
		printf("NG_tallix API version: %d\n", version_reply.api_version);
		return 0;
	default:
		warnx("stat: unknow stat type: %s", argv[0]);
		return -1;
	}

	// hook_info and db_stats are both 48 bytes.
	static_assert(sizeof(hook_info) == sizeof(db_stats));
	unsigned char block[sizeof(hook_info)];
	for (int which = 0; which < 2; which++) {
		if (!(which == 0 ? use_in : use_out))
			continue;
		if (ip_account_info(kind, block, sizeof block, which) == 0)
			ip_print_stat(kind, block, which);
	}
	return 0;
}

// Address text: dotted quad (RFC 5952 for IPv6), or with -n the address
// as one number.
static char *put_address(char *p, uint32_t addr)
{
	if (numeric_addrs)
		return put_unsigned(p, ntohl(addr));
	return put_dotted(p, addr);
}

static char *put_address(char *p, const uint8_t (&addr)[TALLIX6_ADDR_SIZE])
{
	if (numeric_addrs)
		return put_ipv6_number(p, addr);
	return put_ipv6(p, addr);
}

// The longest line: two addresses, two ports, the protocol, packets,
// bytes, uid and time, eight tabs and the newline.
static constexpr size_t RECORD_LINE_MAX = 2 * 45 + 2 * 5 + 3 + 10 + 20 + 11 + 20 + 8 + 1;

// One record's line, its columns chosen by the record flags.
template <typename R>
static char *put_record_line(char *p, const R *r, uint32_t flags)
{
	p = put_address(p, r->key.src);
	*p++ = '\t';
	if (flags & FLAG_VERBOSE) {
		p = put_unsigned(p, ntohs(r->key.sport));
		*p++ = '\t';
	}
	p = put_address(p, r->key.dst);
	*p++ = '\t';
	if (flags & FLAG_VERBOSE) {
		p = put_unsigned(p, ntohs(r->key.dport));
		*p++ = '\t';
		p = put_unsigned(p, r->key.proto);
		*p++ = '\t';
	}
	p = put_unsigned(p, r->packets);
	*p++ = '\t';
	p = put_unsigned(p, r->bytes);
	if (flags & FLAG_SAVEUID) {
		*p++ = '\t';
		p = put_signed(p, r->key.uid);
	}
	if (flags & FLAG_SAVETIME) {
		*p++ = '\t';
		p = put_signed(p, r->time);
	}
	*p++ = '\n';
	return p;
}

// A tallix6 record file begins with its header: written before the first
// records that go into an empty file.
static bool record_out_ready()
{
	if (node_family != 6)
		return true;
	// The stream is unbuffered: the file's size is what it holds.
	struct stat st;
	if (fstat(fileno(record_out), &st) < 0) {
		warn("fstat");
		return false;
	}
	if (st.st_size != 0)
		return true;
	tallix6_file_header h{};
	memcpy(h.magic, TALLIX6_FILE_MAGIC, sizeof h.magic);
	h.version = TALLIX6_FILE_VERSION;
	h.record_size = sizeof(flow6_record);
	h.family = TALLIX6_FILE_FAMILY_INET6;
	if (fwrite(&h, sizeof h, 1, record_out) != 1) {
		warn("short write");
		return false;
	}
	return true;
}

// The records of a chunk image: appended to the record file with -w,
// else printed as text lines whose columns the record flags choose.
// The lines of a chunk are formatted by hand and written at once: a
// listing of a million flows should take a moment, not seconds.
template <typename C>
static void print_chunk(const C *chunk, uint32_t flags)
{
	int n = chunk->count;
	if (n < 1)
		return;
	if (n > FLOW_CHUNK_RECORDS)
		n = FLOW_CHUNK_RECORDS;

	if (record_out != nullptr) {
		if (!record_out_ready())
			return;
		if (fwrite(chunk->records, sizeof chunk->records[0], (size_t)n, record_out) < (size_t)n)
			warn("short write");
		return;
	}

	char lines[FLOW_CHUNK_RECORDS * RECORD_LINE_MAX];
	char *p = lines;
	for (int i = 0; i < n; i++)
		p = put_record_line(p, &chunk->records[i], flags);
	fwrite(lines, 1, (size_t)(p - lines), stdout);
}

void ip_print_chunk(const flow_chunk *chunk, uint32_t flags)
{
	print_chunk(chunk, flags);
}

void ip_print_chunk6(const flow6_chunk *chunk, uint32_t flags)
{
	print_chunk(chunk, flags);
}

// Lists the checkpointed records of one hook, one SHOW reply at a time,
// until the reply with count 0; then the line on refused packets. A
// tallix6 node's replies carry flow6 chunks.
template <typename C>
static void show_hook(int which, void (*print)(const C *, uint32_t))
{
	db_stats cinfo;
	hook_info hinfo;
	if (ip_account_info(NGM_TALLIX_CINFO, &cinfo, sizeof cinfo, which) < 0)
		return;
	if (ip_account_info(NGM_TALLIX_HINFO, &hinfo, sizeof hinfo, which) < 0)
		return;
	uint32_t flags = hinfo.flags;

	hook_arg arg;
	hook_name_field(which, arg.hook_name);
	union {
		ng_mesg msg;
		unsigned char bytes[sizeof(ng_mesg) + sizeof(C)];
	} reply;
	C chunk;

	int token = ctl_start(NGM_TALLIX_SHOW, &arg, HOOK_ARG_NAME_LEN);
	for (;;) {
		if (token < 0) {
			warn("NgSendMsg(NGM_TALLIX_SHOW)");
			return;
		}
		memset(&reply, 0, sizeof reply);
		int stage;
		if (ctl_finish(token, &reply.msg, sizeof reply, &stage) < 0) {
			if (stage == NG_SENDRECV_SEND)
				warn("NgSendMsg(NGM_TALLIX_SHOW)");
			else if (stage == NG_SENDRECV_RECV)
				warn("NgRecvMsg(NG_TALLIX_SHOW)");
			return;
		}
		if (reply.msg.header.token != (uint32_t)token) {
			warnx("NgRecvMsg(NGM_TALLIX_SHOW): token mismatch");
			return;
		}
		if (reply.msg.header.arglen != sizeof(C)) {
			warnx("NgRecvMsg(NGM_TALLIX_SHOW): arglen too small");
			return;
		}
		memcpy(&chunk, reply.bytes + sizeof(ng_mesg), sizeof chunk);
		if (chunk.count == 0) {
			if (cinfo.exceed_packets != 0)
				printf(" Accounting exceed threshold by %u packets (%lu bytes)\n",
				    cinfo.exceed_packets, (unsigned long)cinfo.exceed_bytes);
			return;
		}
		// An image holds 50 records; a count beyond them describes none.
		if (chunk.count < 0 || chunk.count > FLOW_CHUNK_RECORDS) {
			warnx("NgRecvMsg(NGM_TALLIX_SHOW): bad record count %d", chunk.count);
			return;
		}
		// A chunk with records: the walk goes on. The next request is on
		// its way while this chunk is printed.
		token = ctl_start(NGM_TALLIX_SHOW, &arg, HOOK_ARG_NAME_LEN);
		int e = errno;
		print(&chunk, flags);
		errno = e;
	}
}

void ip_show_hook(int which)
{
	if (node_family == 6)
		show_hook(which, ip_print_chunk6);
	else
		show_hook(which, ip_print_chunk);
}

int ip_ctl_show(uint32_t, int, char **)
{
	// The records of one node type never go into the other's file, nor
	// into a ledger, text, or a file whose last record is cut: what came
	// after it would be read back shifted, as records that never were.
	if (record_out != nullptr) {
		const char *type = node_family == 6 ? NG_TALLIX6_NODE_TYPE : NG_TALLIX_NODE_TYPE;
		record_reader in;
		int in_file = record_file_family(record_out_path, &in);
		if (in.fault != RECORD_FAULT_NONE) {
			char why[512];
			warnx("%s; the records of this %s node are not appended to it",
			    record_fault_text(&in, record_out_path, why, sizeof why), type);
			return 0;
		}
		if (in_file != 0 && in_file != node_family) {
			warnx("%s: %s; the records of this %s node are not appended to it",
			    record_out_path, in_file == 6 ? "a tallix6 record file" : "a tallix record file",
			    type);
			return 0;
		}
	}
	if (use_in)
		ip_show_hook(0);
	if (use_out)
		ip_show_hook(1);
	return 0;
}

// The records of an open record file as text lines, 50 per read: 0 at
// its end, -1 on a read error (errno set), -2 when the file holds what
// is not a record (in->fault says what). The lines of the records before
// a failure stay printed. tallix and tallix6 files alike.
int record_print(record_reader *in, uint32_t flags)
{
	int rc = record_head(in);
	if (rc < 0)
		return rc;
	static flow_chunk chunk;
	static flow6_chunk chunk6;
	for (;;) {
		long n = in->family == 6 ? record_read(in, chunk6.records, FLOW_CHUNK_RECORDS)
		                         : record_read(in, chunk.records, FLOW_CHUNK_RECORDS);
		if (n < 0)
			return (int)n;
		if (n == 0)
			return 0;
		if (in->family == 6) {
			chunk6.count = (int32_t)n;
			ip_print_chunk6(&chunk6, flags);
		} else {
			chunk.count = (int32_t)n;
			ip_print_chunk(&chunk, flags);
		}
	}
}

// -r: prints a record file, of a tallix node (bare 40-byte records) or
// of a tallix6 node (its header, then 64-byte records). A file that is
// neither (a ledger, text) or ends in a cut record is named and ends the
// run with status 1, after the lines of its whole records.
void ip_read_records(const char *file, const char *flags_text)
{
	record_reader in;
	if (record_open(&in, file) < 0)
		err(1, "fopen");
	uint32_t flags;
	number_fault fault = read_number(flags_text, &flags);
	if (fault != NUMBER_OK)
		errx(1, "-f: %s: %s", flags_text, number_fault_text(fault));
	int rc = record_print(&in, flags);
	if (rc == -1)
		err(1, "fread");
	if (rc == -2) {
		char why[512];
		fflush(stdout);
		errx(1, "%s", record_fault_text(&in, file, why, sizeof why));
	}
	record_close(&in);
}
