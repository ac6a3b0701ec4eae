// record_file.cc -- the record-file reader of tallixctl and tallix-export.
#include <ctype.h>
#include <errno.h>
#include <string.h>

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

int record_seek(record_reader *r, uint64_t offset)
{
	if (fseeko(r->in, (off_t)offset, SEEK_SET) != 0)
		return -1;
	r->offset = offset;
	r->held = 0;
	r->at_end = false;
	r->fault = RECORD_FAULT_NONE;
	return 0;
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

// Counts bytes, not records, so that the bytes of a cut last record are
// known; fread gives fewer than asked only at the end or on an error.
long record_read(record_reader *r, flow_record *recs, size_t max)
{
	if (r->fault != RECORD_FAULT_NONE)
		return -2;
	if (max == 0 || r->at_end)
		return 0;
	unsigned char *dst = (unsigned char *)recs;
	size_t want = max * sizeof(flow_record);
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
	size_t whole = have / sizeof(flow_record);
	for (size_t i = 0; i < whole; i++) {
		const flow_key *k = &recs[i].key;
		if ((k->reserved[0] | k->reserved[1] | k->reserved[2]) == 0)
			continue;
		r->fault = r->offset == 0 && i == 0 ? head_fault(dst, have) : RECORD_FAULT_RESERVED;
		r->offset += i * sizeof(flow_record);
		r->held = 0;
		return i > 0 ? (long)i : -2;
	}
	r->held = have - whole * sizeof(flow_record);
	memcpy(r->part, dst + whole * sizeof(flow_record), r->held);
	r->offset += whole * sizeof(flow_record);
	if (whole > 0)
		return (long)whole;
	r->at_end = true;
	if (r->held == 0)
		return 0;
	r->fault = r->offset == 0 && is_text(r->part, r->held) ? head_fault(r->part, r->held)
	                                                       : RECORD_FAULT_CUT;
	return -2;
}

const char *record_fault_text(const record_reader *r, const char *name, char *buf, size_t size)
{
	unsigned long long index = r->offset / sizeof(flow_record);
	switch (r->fault) {
	case RECORD_FAULT_NONE:
		snprintf(buf, size, "%s: a record file", name);
		break;
	case RECORD_FAULT_LEDGER:
		snprintf(buf, size, "%s: a billing ledger, not a record file", name);
		break;
	case RECORD_FAULT_TEXT:
		snprintf(buf, size, "%s: text, not a record file", name);
		break;
	case RECORD_FAULT_RESERVED:
		if (index == 0)
			snprintf(buf, size, "%s: not a record file (its first 40 bytes are no flow record)",
			    name);
		else
			snprintf(buf, size,
			    "%s: record %llu is no flow record (its reserved bytes are set); "
			    "the file is damaged after its %llu whole records",
			    name, index + 1, index);
		break;
	case RECORD_FAULT_CUT:
		snprintf(buf, size,
		    "%s: ends in a cut record (%zu bytes after its %llu whole records): "
		    "not a whole number of %zu-byte records",
		    name, r->held, index, sizeof(flow_record));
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
