// source_pcapfile.h -- reading capture files with libpcap, kept apart from
// the kernel's headers (whose BSD names clash with the system's).
#ifndef TALLIX_NGD_SOURCE_PCAPFILE_H
#define TALLIX_NGD_SOURCE_PCAPFILE_H

#include <cstddef>
#include <cstdint>

#include "control_socket.h"

struct pcapfile;

// Link types of the files we replay: Ethernet and raw IP go downstream as
// they are; Linux cooked captures (tcpdump -i any) go as Ethernet frames
// made from their protocol field (pcapfile_cooked_to_ether).
enum { PCAPFILE_ETHER = 1, PCAPFILE_RAW = 12, PCAPFILE_SLL = 113, PCAPFILE_SLL2 = 276 };

// The Ethernet frame of a Linux cooked frame, into `out` (room for caplen
// bytes): no destination address, the link-layer source address when it
// is 6 bytes long, the frame's protocol as EtherType, then its payload.
// Its length, or 0 when the frame is shorter than its cooked header.
uint32_t pcapfile_cooked_to_ether(int linktype, const uint8_t *data, uint32_t caplen, uint8_t *out);

// Opens the file at an absolute path for reading with the file-system
// identity of `as` (uid, primary and supplementary groups), or with the
// host's own when `as` is null, and checks that it is a regular file. The
// identity is switched for the calling thread alone and switched back
// before the call returns (a failed switch back aborts the host). 0 and
// the descriptor in *fd, or an errno and the reason in message: the
// system's for a file that `as` may not open, EINVAL for a relative path
// or no regular file, EPERM when the host cannot take on the identity.
// For `as`, the path may not go through the links to open files of /proc
// and /dev/fd (ELOOP; ENOSYS on a kernel without openat2).
int pcapfile_open_file(const char *path, const peer_cred *as, int *fd, char *message,
    size_t msize);
// Reads the capture in the open file `fd` from its start, on a descriptor
// of its own (the caller keeps `fd`; one reader at a time, since they
// share the file offset), and checks it: a pcap or pcapng file of an
// Ethernet, raw-IP or Linux cooked link type. `name` is the file's name in messages.
// On failure writes the reason into message and returns an errno: EINVAL
// for no capture, EPROTONOSUPPORT for another link type.
int pcapfile_open(int fd, const char *name, pcapfile **out, char *message, size_t msize);
// PCAPFILE_ETHER, PCAPFILE_RAW, PCAPFILE_SLL or PCAPFILE_SLL2.
int pcapfile_linktype(const pcapfile *f);
// The next frame: 1 and its stamp (ns since the Epoch) and bytes, 0 at the
// end, -1 on a read error (see pcapfile_error).
int pcapfile_next(pcapfile *f, int64_t *ts_ns, const uint8_t **data, uint32_t *caplen);
const char *pcapfile_error(pcapfile *f);
void pcapfile_close(pcapfile *f);

#endif
