// record_file.cc -- the record-file reader of tallixctl and tallix-export.
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "record_file.h"

// The header line of the ledger tallix-billing keeps beside the records.
static constexpr char LEDGER_HEADER[] = "#period_start";

int record_open(record_reader *r, const char *path)
{
	memset(r, 0, sizeof *r);
	if (path == nullptr) {
		r->in = stdin;
		return 0;
	}
	r->in = fopen(path, "r");
	return r->in == nullptr ? -1 : 0;
}

static bool is_text(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (!isprint(p[i]) && !isspace(p[i]))
			return false;
	return n > 0;
}

// What the bytes of the file's start are, when its first record is no record.
static record_fault head_fault(const unsigned char *p, size_t n)
{
	if (n >= sizeof LEDGER_HEADER - 1 && memcmp(p, LEDGER_HEADER, sizeof LEDGER_HEADER - 1) == 0)
		return RECORD_FAULT_LEDGER;
	return is_text(p, n) ? RECORD_FAULT_TEXT : RECORD_FAULT_RESERVED;
}

int record_head(record_reader *r)
{
	if (r->family != 0)
		return r->fault == RECORD_FAULT_NONE ? 0 : -2;
	// The bytes of the head stay held: a tallix file's first record.
	errno = 0;
	size_t n = fread(r->part, 1, sizeof(tallix6_file_header), r->in);
	if (n < sizeof(tallix6_file_header) && ferror(r->in)) {
		if (errno == 0)
			errno = EIO;
		return -1;
	}
	r->family = 4;
	r->record_size = sizeof(flow_record);
	r->held = n;
	size_t magic = n < sizeof TALLIX6_FILE_MAGIC ? n : sizeof TALLIX6_FILE_MAGIC;
	if (n == 0 || memcmp(r->part, TALLIX6_FILE_MAGIC, magic) != 0)
		return 0;
	r->family = 6;
	r->record_size = sizeof(flow6_record);
	r->held = 0;
	if (n < sizeof(tallix6_file_header)) {
		r->fault = RECORD_FAULT_CUT_HEADER;
		r->at_end = true;
		return -2;
	}
	memcpy(&r->header, r->part, sizeof r->header);
	if (r->header.version != TALLIX6_FILE_VERSION || r->header.record_size != sizeof(flow6_record) ||
	    r->header.family != TALLIX6_FILE_FAMILY_INET6) {
		r->fault = RECORD_FAULT_HEADER;
		return -2;
	}
	r->data_start = r->offset = sizeof(tallix6_file_header);
	return 0;
}

int record_seek(record_reader *r, uint64_t offset)
{
	int rc = record_head(r);
	if (rc == -1)
		return -1;
	if (rc == -2) {
		errno = EINVAL;
		return -1;
	}
	if (offset < r->data_start)
		offset = r->data_start;
	if (fseeko(r->in, (off_t)offset, SEEK_SET) != 0)
		return -1;
	r->offset = offset;
	r->held = 0;
	r->at_end = false;
	return 0;
}

// The reserved bytes of a record of the reader's format.
static bool reserved_set(const record_reader *r, const unsigned char *rec)
{
	size_t at = r->family == 6 ? offsetof(flow6_key, reserved) : offsetof(flow_key, reserved);
	return (rec[at] | rec[at + 1] | rec[at + 2]) != 0;
}

// Counts bytes, not records, so that the bytes of a cut last record are
// known; fread gives fewer than asked only at the end or on an error.
long record_read(record_reader *r, void *recs, size_t max)
{
	int rc = record_head(r);
	if (rc < 0)
		return rc;
	if (max == 0 || r->at_end)
		return 0;
	const size_t size = r->record_size;
	unsigned char *dst = (unsigned char *)recs;
	size_t want = max * size;
	size_t have = r->held;
	memcpy(dst, r->part, have);
	errno = 0;
	size_t n = fread(dst + have, 1, want - have, r->in);
	if (n < want - have && ferror(r->in)) {
		if (errno == 0)
			errno = EIO;
		return -1;
	}
	have += n;
	size_t whole = have / size;
	for (size_t i = 0; i < whole; i++) {
		if (!reserved_set(r, dst + i * size))
			continue;
		bool first = r->offset == r->data_start && i == 0;
		r->fault = first && r->family == 4 ? head_fault(dst, have) : RECORD_FAULT_RESERVED;
		r->offset += i * size;
		r->held = 0;
		return i > 0 ? (long)i : -2;
	}
	r->held = have - whole * size;
	memcpy(r->part, dst + whole * size, r->held);
	r->offset += whole * size;
	if (whole > 0)
		return (long)whole;
	r->at_end = true;
	if (r->held == 0)
		return 0;
	bool at_start = r->offset == 0 && r->family == 4;
	r->fault = at_start && is_text(r->part, r->held) ? head_fault(r->part, r->held)
	                                                 : RECORD_FAULT_CUT;
	return -2;
}

const char *record_fault_text(const record_reader *r, const char *name, char *buf, size_t size)
{
	unsigned long long index = record_index(r);
	const char *kind = r->family == 6 ? "tallix6 " : "";
	switch (r->fault) {
	case RECORD_FAULT_NONE:
		snprintf(buf, size, "%s: a %srecord file", name, kind);
		break;
	case RECORD_FAULT_LEDGER:
		snprintf(buf, size, "%s: a billing ledger, not a record file", name);
		break;
	case RECORD_FAULT_TEXT:
		snprintf(buf, size, "%s: text, not a record file", name);
		break;
	case RECORD_FAULT_RESERVED:
		if (index == 0 && r->family == 4)
			snprintf(buf, size, "%s: not a record file (its first 40 bytes are no flow record)",
			    name);
		else
			snprintf(buf, size,
			    "%s: %srecord %llu is no flow record (its reserved bytes are set); "
			    "the file is damaged after its %llu whole records",
			    name, kind, index + 1, index);
		break;
	case RECORD_FAULT_CUT:
		snprintf(buf, size,
		    "%s: ends in a cut record (%zu bytes after its %llu whole records): "
		    "not a whole number of %zu-byte %srecords",
		    name, r->held, index, r->record_size, kind);
		break;
	case RECORD_FAULT_HEADER:
		snprintf(buf, size,
		    "%s: a tallix6 record file of format version %u, record size %u and family %u, "
		    "which this program cannot read (it reads version %u, size %zu, family %u)",
		    name, r->header.version, r->header.record_size, r->header.family,
		    TALLIX6_FILE_VERSION, sizeof(flow6_record), TALLIX6_FILE_FAMILY_INET6);
		break;
	case RECORD_FAULT_CUT_HEADER:
		snprintf(buf, size, "%s: ends within its tallix6 file header", name);
		break;
	}
	return buf;
}

void record_close(record_reader *r)
{
	if (r->in != nullptr && r->in != stdin)
		fclose(r->in);
	r->in = nullptr;
}

int record_file_family(const char *path, record_reader *r)
{
	// A file we may append to but not read is taken as it always was.
	if (record_open(r, path) < 0)
		return 0;
	int rc = record_head(r);
	int family = rc < 0 ? 6 : r->held == 0 && r->family == 4 ? 0 : r->family;
	struct stat st;
	if (rc == 0 && family != 0 && fstat(fileno(r->in), &st) == 0 && S_ISREG(st.st_mode)) {
		// The first record tells a ledger or text from records, as for
		// a reader; records appended after a cut one would never be read
		// back as they were written.
		unsigned char first[sizeof(flow6_record)];
		if (record_read(r, first, 1) != -2) {
			uint64_t data = (uint64_t)st.st_size - r->data_start;
			if (data % r->record_size != 0) {
				r->fault = RECORD_FAULT_CUT;
				r->offset = r->data_start + data / r->record_size * r->record_size;
				r->held = data % r->record_size;
			}
		}
	}
	record_close(r);
	return family;
}
