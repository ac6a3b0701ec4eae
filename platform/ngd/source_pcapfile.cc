// source_pcapfile.cc -- capture files through libpcap.
#include "source_pcapfile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

struct pcapfile {
	pcap_t *p;
	int linktype;
};

namespace {

// A thread's file-system identity: what the kernel checks file access
// against. Switched with raw system calls, which act on the calling thread
// alone; the C library's wrappers of setgroups and its kin change every
// thread of the process, and the host's other threads must keep theirs.
struct fs_identity {
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
};

// setfsuid and setfsgid answer the identity in force; -1 changes nothing.
uid_t fsuid_now()
{
	return static_cast<uid_t>(syscall(SYS_setfsuid, -1));
}

gid_t fsgid_now()
{
	return static_cast<gid_t>(syscall(SYS_setfsgid, -1));
}

int fs_identity_get(fs_identity *out)
{
	long n = syscall(SYS_getgroups, 0, nullptr);
	if (n < 0)
		return errno;
	out->groups.resize(static_cast<size_t>(n));
	n = syscall(SYS_getgroups, n, out->groups.data());
	if (n < 0)
		return errno;
	out->groups.resize(static_cast<size_t>(n));
	out->uid = fsuid_now();
	out->gid = fsgid_now();
	return 0;
}

// Groups first and the user last: once the thread's fsuid is no longer
// root it has lost the right to read any file, not the right to switch.
int fs_identity_set(uid_t uid, gid_t gid, const gid_t *groups, size_t ngroups)
{
	if (syscall(SYS_setgroups, ngroups, groups) != 0)
		return errno;
	syscall(SYS_setfsgid, gid);
	if (fsgid_now() != gid)
		return EPERM;
	syscall(SYS_setfsuid, uid);
	if (fsuid_now() != uid)
		return EPERM;
	return 0;
}

// Back to the host's own identity. Going on under a client's would open
// files for others with its rights, or deny the host its own: abort.
void fs_identity_restore(const fs_identity &own)
{
	syscall(SYS_setfsuid, own.uid);
	syscall(SYS_setfsgid, own.gid);
	if (fsuid_now() != own.uid || fsgid_now() != own.gid ||
	    syscall(SYS_setgroups, own.groups.size(), own.groups.data()) != 0) {
		fprintf(stderr, "ngd: cannot take back the host's own file-system identity: %s\n",
		    strerror(errno));
		abort();
	}
}

// Opens the path, for a client without the links to open files that
// /proc and /dev give (/proc/PID/fd/N, /proc/self/root, /dev/fd/N and the
// like): through them ngd would reach its own descriptors and those of
// other processes, files the client could not open itself. Only openat2
// can resolve a path so; where the kernel lacks it, a client opens nothing.
int open_path(const char *path, bool client)
{
	// Non-blocking, so that a FIFO in place of a file cannot hold us up.
	int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
	if (!client)
		return open(path, flags);
	struct open_how how = {};
	how.flags = static_cast<uint64_t>(flags);
	how.resolve = RESOLVE_NO_MAGICLINKS;
	return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int open_regular(const char *path, bool client, int *out, char *message, size_t msize)
{
	int fd = open_path(path, client);
	if (fd < 0) {
		int error = errno;
		if (client && error == ELOOP)
			snprintf(message, msize, "%s: %s (a client's path may not go through the links to "
			    "open files of /proc or /dev/fd)", path, strerror(error));
		else if (client && error == ENOSYS)
			snprintf(message, msize, "%s: this kernel cannot open a client's file safely (no "
			    "openat2)", path);
		else
			snprintf(message, msize, "%s: %s", path, strerror(error));
		return error;
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		snprintf(message, msize, "%s: not a regular file", path);
		return EINVAL;
	}
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	*out = fd;
	return 0;
}

}  // namespace

int pcapfile_open_file(const char *path, const peer_cred *as, int *fd, char *message,
    size_t msize)
{
	if (path[0] != '/') {
		snprintf(message, msize, "%s: not an absolute path", path);
		return EINVAL;
	}
	if (as == nullptr)
		return open_regular(path, false, fd, message, msize);
	fs_identity own;
	int error = fs_identity_get(&own);
	if (error != 0) {
		snprintf(message, msize, "%s: cannot read the host's identity: %s", path, strerror(error));
		return error;
	}
	error = fs_identity_set(as->uid, as->gid, as->groups.data(), as->groups.size());
	if (error == 0)
		error = open_regular(path, true, fd, message, msize);
	else
		snprintf(message, msize, "%s: cannot open files as uid %u: %s", path,
		    static_cast<unsigned>(as->uid), strerror(error));
	fs_identity_restore(own);
	return error;
}

int pcapfile_open(int file_fd, const char *name, pcapfile **out, char *message, size_t msize)
{
	int fd = fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
	if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
		int error = errno;
		if (fd >= 0)
			close(fd);
		snprintf(message, msize, "%s: %s", name, strerror(error));
		return error;
	}
	FILE *fp = fdopen(fd, "rb");
	if (fp == nullptr) {
		int error = errno;
		close(fd);
		snprintf(message, msize, "%s: %s", name, strerror(error));
		return error;
	}
	// Large reads: the replay is bound by how fast the file comes in.
	setvbuf(fp, nullptr, _IOFBF, 1 << 20);
	char errbuf[PCAP_ERRBUF_SIZE] = {};
	pcap_t *p = pcap_fopen_offline_with_tstamp_precision(fp, PCAP_TSTAMP_PRECISION_NANO, errbuf);
	if (p == nullptr) {
		fclose(fp);
		snprintf(message, msize, "%s: not a pcap or pcapng file (%s)", name, errbuf);
		return EINVAL;
	}
	int dlt = pcap_datalink(p), linktype;
	if (dlt == DLT_EN10MB) {
		linktype = PCAPFILE_ETHER;
	} else if (dlt == DLT_RAW || dlt == DLT_IPV4) {
		linktype = PCAPFILE_RAW;
	} else if (dlt == DLT_LINUX_SLL) {
		linktype = PCAPFILE_SLL;
	} else if (dlt == DLT_LINUX_SLL2) {
		linktype = PCAPFILE_SLL2;
	} else {
		const char *dlt_name = pcap_datalink_val_to_name(dlt);
		snprintf(message, msize,
		    "%s: link type %d (%s) is not supported; only Ethernet, raw IP and Linux cooked captures replay",
		    name, dlt, dlt_name != nullptr ? dlt_name : "unknown");
		pcap_close(p);
		return EPROTONOSUPPORT;
	}
	auto *f = new (std::nothrow) pcapfile{p, linktype};
	if (f == nullptr) {
		pcap_close(p);
		snprintf(message, msize, "out of memory");
		return ENOMEM;
	}
	*out = f;
	return 0;
}

uint32_t pcapfile_cooked_to_ether(int linktype, const uint8_t *data, uint32_t caplen, uint8_t *out)
{
	// SLL: packet type, link type, address length, 8 address bytes,
	// protocol. SLL2: protocol, reserved, interface, link type, packet
	// type, address length, 8 address bytes.
	const uint32_t head = linktype == PCAPFILE_SLL2 ? 20 : 16;
	constexpr uint32_t ETHER = 14;
	if (caplen < head)
		return 0;
	const uint8_t *proto = linktype == PCAPFILE_SLL2 ? data : data + 14;
	const uint8_t *addr = linktype == PCAPFILE_SLL2 ? data + 12 : data + 6;
	unsigned addr_len = linktype == PCAPFILE_SLL2 ? data[11] : (unsigned(data[4]) << 8 | data[5]);
	memset(out, 0, 12);
	if (addr_len == 6)
		memcpy(out + 6, addr, 6);
	memcpy(out + 12, proto, 2);
	memmove(out + ETHER, data + head, caplen - head);
	return caplen - head + ETHER;
}

int pcapfile_linktype(const pcapfile *f)
{
	return f->linktype;
}

int pcapfile_next(pcapfile *f, int64_t *ts_ns, const uint8_t **data, uint32_t *caplen)
{
	pcap_pkthdr *hdr;
	const u_char *bytes;
	int r = pcap_next_ex(f->p, &hdr, &bytes);
	if (r == 1) {
		// tv_usec holds nanoseconds: the file was opened at that precision.
		*ts_ns = int64_t{hdr->ts.tv_sec} * 1000000000 + hdr->ts.tv_usec;
		*data = bytes;
		*caplen = hdr->caplen;
		return 1;
	}
	return r == PCAP_ERROR_BREAK ? 0 : -1;
}

const char *pcapfile_error(pcapfile *f)
{
	return pcap_geterr(f->p);
}

void pcapfile_close(pcapfile *f)
{
	if (f == nullptr)
		return;
	pcap_close(f->p);
	delete f;
}
