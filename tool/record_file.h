// record_file.h -- reading record files: bare 40-byte flow records with
// nothing before, between or after them, as `tallixctl show -w` appends
// them. Shared by tallixctl -r and tallix-export.
//
// A file whose size is not a whole number of records ends in a cut
// record (a crash while appending): the reader hands out the whole
// records and, at the end, says how many bytes were left over.
#ifndef TALLIX_TOOL_RECORD_FILE_H
#define TALLIX_TOOL_RECORD_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ng_tallix.h"

struct record_reader {
	FILE *in;
	uint64_t offset;        // file offset of the next whole record
	size_t held;            // bytes of a record begun but not yet whole
	unsigned char part[sizeof(flow_record)];
	bool at_end;
};

// Opens `path` for reading at record offset 0; nullptr reads standard
// input. -1 with errno set when the file cannot be opened.
int record_open(record_reader *r, const char *path);

// Starts reading at byte `offset` (a multiple of 40) of a regular file.
// -1 with errno set.
int record_seek(record_reader *r, uint64_t offset);

// Up to `max` whole records into `recs`: their number, 0 at the end of
// the file, -1 with errno set on a read error.
long record_read(record_reader *r, flow_record *recs, size_t max);

// After record_read gave 0: the bytes after the last whole record.
inline size_t record_tail(const record_reader *r) { return r->held; }

void record_close(record_reader *r);

#endif
