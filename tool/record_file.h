// record_file.h -- reading record files: bare 40-byte flow records with
// nothing before, between or after them, as `tallixctl show -w` appends
// them. Shared by tallixctl -r and tallix-export.
//
// The reader refuses what is not a record file, so that a ledger or any
// other file given by mistake never comes out as records: a record's
// reserved bytes (9 to 11) are zero in every record a node writes, and
// text has no zero bytes. A file whose size is not a whole number of
// records ends in a cut record (a crash while appending): the reader
// hands out the whole records and then says so.
#ifndef TALLIX_TOOL_RECORD_FILE_H
#define TALLIX_TOOL_RECORD_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ng_tallix.h"

// Why record_read stopped short of the end of the file.
enum record_fault {
	RECORD_FAULT_NONE,
	RECORD_FAULT_LEDGER,      // the file is a billing ledger
	RECORD_FAULT_TEXT,        // the file is text
	RECORD_FAULT_RESERVED,    // record `offset / 40` has reserved bytes set
	RECORD_FAULT_CUT,         // bytes after the last whole record
};

struct record_reader {
	FILE *in;
	uint64_t offset;        // file offset of the next whole record
	size_t held;            // bytes of a record begun but not yet whole
	unsigned char part[sizeof(flow_record)];
	bool at_end;
	record_fault fault;
};

// Opens `path` for reading at record offset 0; nullptr reads standard
// input. -1 with errno set when the file cannot be opened.
int record_open(record_reader *r, const char *path);

// Starts reading at byte `offset` (a multiple of 40) of a regular file.
// -1 with errno set.
int record_seek(record_reader *r, uint64_t offset);

// Up to `max` whole records into `recs`: their number; 0 at the end of the
// file; -1 with errno set on a read error; -2 when the file holds what is
// not a record (r->fault says what), after the records before it were
// handed out. A cut last record is RECORD_FAULT_CUT, given once the
// records before it are out.
long record_read(record_reader *r, flow_record *recs, size_t max);

// The one-line reason of a fault, naming the file: "NAME: a billing
// ledger, not a record file". `buf` holds it.
const char *record_fault_text(const record_reader *r, const char *name, char *buf, size_t size);

void record_close(record_reader *r);

#endif
