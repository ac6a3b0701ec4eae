// host_socket.h -- the C library's socket declarations, for files that
// also include the kernel's headers.
//
// Both the C library (with _GNU_SOURCE, which g++ always sets) and the
// kernel's ng_kern.h define a `struct ucred`; this header renames the C
// library's to `linux_ucred`. Include it before any other header.
#ifndef TALLIX_NGD_HOST_SOCKET_H
#define TALLIX_NGD_HOST_SOCKET_H

#define ucred linux_ucred
#include <sys/socket.h>
#include <sys/un.h>
#undef ucred

#endif
