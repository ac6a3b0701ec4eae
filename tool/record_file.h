// record_file.h -- reading record files, as `tallixctl show -w` appends
// them: those of tallix nodes, bare 40-byte flow records with nothing
// before, between or after them, and those of tallix6 nodes, a 24-byte
// header (include/ng_tallix6.h) then 64-byte flow6 records. Shared by
// tallixctl -r and tallix-export.
//
// The reader tells the two by the header's magic and refuses what is
// neither, so that a ledger or any other file given by mistake never
// comes out as records: a record's reserved bytes are zero in every
// record a node writes, and text has no zero bytes. A file that is not a
// whole number of records ends in a cut record (a crash while appending):
// the reader hands out the whole records and then says so.
#ifndef TALLIX_TOOL_RECORD_FILE_H
#define TALLIX_TOOL_RECORD_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ng_tallix.h"
#include "ng_tallix6.h"

// Why record_read stopped short of the end of the file.
enum record_fault {
	RECORD_FAULT_NONE,
	RECORD_FAULT_LEDGER,      // the file is a billing ledger
	RECORD_FAULT_TEXT,        // the file is text
	RECORD_FAULT_RESERVED,    // record at `offset` has reserved bytes set
	RECORD_FAULT_CUT,         // bytes after the last whole record
	RECORD_FAULT_HEADER,      // a tallix6 header of a version, size or family we cannot read
	RECORD_FAULT_CUT_HEADER,  // the file ends within a tallix6 header
};

struct record_reader {
	FILE *in;
	int family;             // 4: tallix records, 6: tallix6; 0 until the head is read
	size_t record_size;     // 40 or 64
	uint64_t data_start;    // file offset of the first record: 0, or the header's 24
	uint64_t offset;        // file offset of the next whole record
	size_t held;            // bytes of a record begun but not yet whole
	unsigned char part[sizeof(flow6_record)];
	bool at_end;
	record_fault fault;
	tallix6_file_header header;  // of a tallix6 file
};

// Opens `path` for reading at offset 0; nullptr reads standard input. -1
// with errno set when the file cannot be opened.
int record_open(record_reader *r, const char *path);

// Reads the head of the file, which tells its format: 0, -1 with errno
// set on a read error, -2 with r->fault set. record_read and record_seek
// call it first; an empty file reads as tallix records.
int record_head(record_reader *r);

// Starts reading at byte `offset` of a regular file, the start of a
// record (or the end). -1 with errno set.
int record_seek(record_reader *r, uint64_t offset);

// Up to `max` whole records of r->record_size bytes into `recs`: their
// number; 0 at the end of the file; -1 with errno set on a read error; -2
// when the file holds what is not a record (r->fault says what), after
// the records before it were handed out. A cut last record is
// RECORD_FAULT_CUT, given once the records before it are out.
long record_read(record_reader *r, void *recs, size_t max);

// The one-line reason of a fault, naming the file: "NAME: a billing
// ledger, not a record file". `buf` holds it.
const char *record_fault_text(const record_reader *r, const char *name, char *buf, size_t size);

// The records before the reader's position.
inline uint64_t record_index(const record_reader *r)
{
	return r->record_size == 0 || r->offset < r->data_start
	    ? 0 : (r->offset - r->data_start) / r->record_size;
}

void record_close(record_reader *r);

// What an existing file holds, for an appender: 0 nothing (empty,
// missing, or not readable), 4 tallix records, 6 a tallix6 header to
// write after. r->fault, when set, is why nothing may be appended (its
// text by record_fault_text): the file is a ledger or text, its head is
// no record or no tallix6 header this program reads, or a regular file
// is not a whole number of records, which its last being cut leaves.
int record_file_family(const char *path, record_reader *r);

#endif
