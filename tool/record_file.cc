// record_file.cc -- the record-file reader of tallixctl and tallix-export.
#include <errno.h>
#include <string.h>

#include "record_file.h"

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
	return 0;
}

// Counts bytes, not records, so that the bytes of a cut last record are
// known; fread gives fewer than asked only at the end or on an error.
long record_read(record_reader *r, flow_record *recs, size_t max)
{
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
	r->held = have - whole * sizeof(flow_record);
	memcpy(r->part, dst + whole * sizeof(flow_record), r->held);
	r->offset += whole * sizeof(flow_record);
	if (whole == 0)
		r->at_end = true;
	return (long)whole;
}

void record_close(record_reader *r)
{
	if (r->in != nullptr && r->in != stdin)
		fclose(r->in);
	r->in = nullptr;
}
