// source_pcapfile.cc -- capture files through libpcap.
#include "source_pcapfile.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

struct pcapfile {
	pcap_t *p;
	int linktype;
};

int pcapfile_open(const char *path, pcapfile **out, char *message, size_t msize)
{
	if (path[0] != '/') {
		snprintf(message, msize, "%s: not an absolute path", path);
		return EINVAL;
	}
	// Non-blocking, so that a FIFO in place of a file cannot hold us up.
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		int error = errno;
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
	FILE *fp = fdopen(fd, "rb");
	if (fp == nullptr) {
		int error = errno;
		close(fd);
		snprintf(message, msize, "%s: %s", path, strerror(error));
		return error;
	}
	// Large reads: the replay is bound by how fast the file comes in.
	setvbuf(fp, nullptr, _IOFBF, 1 << 20);
	char errbuf[PCAP_ERRBUF_SIZE] = {};
	pcap_t *p = pcap_fopen_offline_with_tstamp_precision(fp, PCAP_TSTAMP_PRECISION_NANO, errbuf);
	if (p == nullptr) {
		fclose(fp);
		snprintf(message, msize, "%s: not a pcap or pcapng file (%s)", path, errbuf);
		return EINVAL;
	}
	int dlt = pcap_datalink(p), linktype;
	if (dlt == DLT_EN10MB) {
		linktype = PCAPFILE_ETHER;
	} else if (dlt == DLT_RAW || dlt == DLT_IPV4) {
		linktype = PCAPFILE_RAW;
	} else {
		const char *name = pcap_datalink_val_to_name(dlt);
		snprintf(message, msize,
		    "%s: link type %d (%s) is not supported; only Ethernet and raw IP captures replay",
		    path, dlt, name != nullptr ? name : "unknown");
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
