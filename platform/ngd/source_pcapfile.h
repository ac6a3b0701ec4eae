// source_pcapfile.h -- reading capture files with libpcap, kept apart from
// the kernel's headers (whose BSD names clash with the system's).
#ifndef TALLIX_NGD_SOURCE_PCAPFILE_H
#define TALLIX_NGD_SOURCE_PCAPFILE_H

#include <cstddef>
#include <cstdint>

struct pcapfile;

// Link types of the files we replay, as delivered downstream.
enum { PCAPFILE_ETHER = 1, PCAPFILE_RAW = 12 };

// Opens a pcap or pcapng file by absolute path and checks it: a regular
// file of an Ethernet or raw-IP link type. On failure writes the reason
// into message and returns an errno: the system's for an unreadable
// file, EINVAL for a relative path or a file that is no capture,
// EPROTONOSUPPORT for another link type.
int pcapfile_open(const char *path, pcapfile **out, char *message, size_t msize);
// PCAPFILE_ETHER or PCAPFILE_RAW.
int pcapfile_linktype(const pcapfile *f);
// The next frame: 1 and its stamp (ns since the Epoch) and bytes, 0 at the
// end, -1 on a read error (see pcapfile_error).
int pcapfile_next(pcapfile *f, int64_t *ts_ns, const uint8_t **data, uint32_t *caplen);
const char *pcapfile_error(pcapfile *f);
void pcapfile_close(pcapfile *f);

#endif
