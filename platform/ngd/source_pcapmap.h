// source_pcapmap.h -- classic pcap files read in place: the file is mapped
// and its records are walked where they lie, so that a frame can go out
// as an mbuf around its bytes in the mapping, without a copy.
//
// A file that shrinks while it is mapped would fault the threads that read
// the pages past its new end. A mapping therefore registers with a SIGBUS
// handler that puts a page of zeros in place of the lost one and marks the
// mapping shrunk: the read goes on, the replay sees the mark (or the new
// size) at its next record and stops with an error. Memory outside every
// mapping still gets the signal's default action.
#ifndef TALLIX_NGD_SOURCE_PCAPMAP_H
#define TALLIX_NGD_SOURCE_PCAPMAP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct pcapmap {
	const uint8_t *base;        // the mapping, `size` bytes
	size_t size;
	int fd;                     // for the size checks
	bool swapped;               // written in the other byte order
	bool nanosecond;            // stamps in ns, else in µs
	uint32_t snaplen;           // frames are cut to this many bytes
	int linktype;               // PCAPFILE_ETHER or PCAPFILE_RAW
	std::atomic<bool> *shrunk;  // set by the SIGBUS handler
	std::atomic<long> refs;
	int guard;                  // the handler's slot
	uint32_t first_sec;         // stamp of the first record, for guesses
};

constexpr size_t PCAPMAP_FILE_HEADER = 24;
constexpr size_t PCAPMAP_RECORD_HEADER = 16;
// The largest frame a record may hold, whatever the file's snap length.
constexpr uint32_t PCAPMAP_MAX_CAPLEN = 262144;

// Maps the capture of the open file `fd` (its own descriptor; the caller
// keeps `fd`) if it is a classic pcap file of an Ethernet or raw-IP link
// type, with one reference. ENOTSUP when it is anything else, for the
// caller to read it another way; else an errno and the reason in message.
int pcapmap_open(int fd, const char *name, pcapmap **out, char *message, size_t msize);
void pcapmap_ref(pcapmap *m);
void pcapmap_unref(pcapmap *m);  // the last one unmaps

// Maps in the page tables of the next stretch of [from, end) at once, not
// page by page as the walk would fault them; returns where the stretch
// ends. Only a hint: nothing is read that the walk would not read.
size_t pcapmap_populate(pcapmap *m, size_t from, size_t end);

// True once the file is shorter than the mapping (a system call: call it
// every few hundred records, not for each).
bool pcapmap_file_shrank(pcapmap *m);

// A likely record boundary at or after `from`: the first offset where a
// chain of plausible record headers starts that runs on for several
// records or to the end of the file; m->size when none is found near.
// Only a guess, for splitting the walk: pcapmap_walk proves it.
size_t pcapmap_resync(const pcapmap *m, size_t from);

// Walks the record headers from `from` (a record boundary) until the
// first boundary at or past `until`, which it returns. -1 for a bad
// record before it, with its offset in *bad and the reason in message.
long long pcapmap_walk(const pcapmap *m, size_t from, size_t until, size_t *bad, char *message,
    size_t msize);

// Where the records end for `parts` senders: bounds[0] is the first
// record, bounds[parts] the end of the last whole record before the end of
// the file or a bad record, and every bound in between the start of a
// record, near an even share of the bytes. Returns 0, or -1 with the
// reason in message when the walk met a bad record at bounds[parts].
int pcapmap_split(pcapmap *m, int parts, size_t *bounds, char *message, size_t msize);

inline uint32_t pcapmap_u32(const pcapmap *m, const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return m->swapped ? __builtin_bswap32(v) : v;
}

// The record at *off, when it starts before `end`: 1, its stamp (ns since
// the Epoch), frame and captured length, and *off past it. 0 at `end`. -1
// for a record that does not fit the file or has an impossible length,
// with the reason in message (and *off unchanged).
// The reason the record at `off` is bad, into message; returns -1.
int pcapmap_bad_record(const pcapmap *m, size_t off, char *message, size_t msize);

inline int pcapmap_next(const pcapmap *m, size_t *off, size_t end, int64_t *ts_ns,
    const uint8_t **data, uint32_t *caplen, char *message, size_t msize)
{
	size_t at = *off;
	if (at >= end)
		return 0;
	if (__builtin_expect(m->size - at < PCAPMAP_RECORD_HEADER, 0))
		return pcapmap_bad_record(m, at, message, msize);
	const uint8_t *h = m->base + at;
	uint32_t incl = pcapmap_u32(m, h + 8);
	if (__builtin_expect(incl > m->snaplen, 0)) {
		if (incl > PCAPMAP_MAX_CAPLEN)
			return pcapmap_bad_record(m, at, message, msize);
	}
	if (__builtin_expect(m->size - at - PCAPMAP_RECORD_HEADER < incl, 0))
		return pcapmap_bad_record(m, at, message, msize);
	uint32_t frac = pcapmap_u32(m, h + 4);
	*ts_ns = int64_t{pcapmap_u32(m, h)} * 1000000000 +
	    (m->nanosecond ? int64_t{frac} : int64_t{frac} * 1000);
	*data = h + PCAPMAP_RECORD_HEADER;
	// Bytes past the snap length are in the file but not in the frame.
	*caplen = incl <= m->snaplen ? incl : m->snaplen;
	*off = at + PCAPMAP_RECORD_HEADER + incl;
	return 1;
}

#endif
