// export6.cc -- whether a record file is a tallix6 one: a header
// (include/ng_tallix6.h), then 64-byte flow6_record images. The reader of
// record_file.h reads both kinds; this only tells them apart where a file
// is looked at by descriptor.
#include <string.h>
#include <unistd.h>

#include "export.h"

bool tallix6_file(int fd)
{
	tallix6_file_header h;
	if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h)
		return false;
	return memcmp(h.magic, TALLIX6_FILE_MAGIC, sizeof h.magic) == 0;
}
