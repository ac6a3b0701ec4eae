// export6.cc -- tallix6 record files in tallix-export: a header, then
// 64-byte flow6_record images (include/ng_tallix6.h). Positions count
// bytes from the file's start, as for tallix files, so that the first
// record is at byte 24.
#include <err.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export.h"

static constexpr size_t HEADER = sizeof(tallix6_file_header);
static constexpr size_t BATCH = 1024;

bool tallix6_file(int fd)
{
	tallix6_file_header h;
	if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h)
		return false;
	return memcmp(h.magic, TALLIX6_FILE_MAGIC, sizeof h.magic) == 0;
}

uint64_t tallix6_whole(uint64_t size)
{
	return size < HEADER ? 0 : size - (size - HEADER) % sizeof(flow6_record);
}

int export_tallix6(const export_format *fmt, export_file *f, int fd, bool *format_failed)
{
	tallix6_file_header h;
	if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h || h.version != TALLIX6_FILE_VERSION ||
	    h.record_size != sizeof(flow6_record) || h.family != TALLIX6_FILE_FAMILY_INET6) {
		warnx("%s: a tallix6 record file of a version this tallix-export does not know", f->name);
		return -1;
	}
	if (fmt->put6 == nullptr) {
		warnx("%s: a tallix6 record file; -F %s does not take IPv6 records", f->name, fmt->name);
		return -1;
	}
	if (f->start < HEADER)
		f->start = f->delivered = HEADER;
	if ((f->start - HEADER) % sizeof(flow6_record) != 0) {
		warnx("%s: the position %llu is not at a record", f->name, (unsigned long long)f->start);
		return -1;
	}
	static flow6_record recs[BATCH];
	uint64_t at = f->start;
	int rc = 0;
	if (fmt->begin(f, stdout) < 0) {
		*format_failed = true;
		return -1;
	}
	for (;;) {
		if (export_stop) {
			warnx("%s: interrupted; the export stops after record %llu", f->name,
			    (unsigned long long)((at - HEADER) / sizeof(flow6_record)));
			*format_failed = true;
			return -1;
		}
		ssize_t got = pread(fd, recs, sizeof recs, (off_t)at);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			warn("%s: read", f->name);
			rc = -1;
			break;
		}
		size_t n = (size_t)got / sizeof(flow6_record);
		if (n == 0) {
			if (got != 0) {
				warnx("%s: record %llu is cut short (%zd of %zu bytes); "
				      "the records before it are exported",
				    f->name, (unsigned long long)((at - HEADER) / sizeof(flow6_record) + 1), got,
				    sizeof(flow6_record));
				rc = -1;
			}
			break;
		}
		if (fmt->put6(f, recs, n) < 0) {
			*format_failed = true;
			return -1;
		}
		at += n * sizeof(flow6_record);
	}
	if (fmt->end(f) < 0) {
		*format_failed = true;
		return -1;
	}
	return rc;
}
