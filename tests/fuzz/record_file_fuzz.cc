// Record files into tallixctl -r, and chunk images into the record
// printer with -w: any bytes, any flags text, numeric or dotted addresses.
//
// Every sound record of the file (up to the first whose reserved bytes
// are set) gives one line with the columns its flags call for, whose
// packets and bytes are the record's; a torn tail or a record that is no
// record stops the file with a fault; with -w the file gets the records'
// bytes exactly.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "record_file.h"
#include "tallixctl.h"

namespace {

using fuzz_host::reader;

int
memfile(const char *name)
{
	int fd = memfd_create(name, MFD_CLOEXEC);
	FUZZ_CHECK(fd >= 0, "memfd: %s", strerror(errno));
	return fd;
}

std::string
contents(int fd)
{
	std::string s;
	char buf[65536];
	ssize_t n;
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, size_t(n));
	return s;
}

// Runs fn with the standard output going to a fresh memory file; returns
// what it printed.
template <class F>
std::string
captured(F fn)
{
	static int out = memfile("stdout");
	FUZZ_CHECK(ftruncate(out, 0) == 0, "truncate");
	lseek(out, 0, SEEK_SET);
	fflush(stdout);
	int saved = dup(1);
	dup2(out, 1);
	fn();
	fflush(stdout);
	dup2(saved, 1);
	close(saved);
	return contents(out);
}

void
check_lines(const std::string &text, const uint8_t *recs, size_t nrec, uint32_t flags, bool v6)
{
	size_t columns = (flags & FLAG_VERBOSE) ? 7 : 4;
	columns += (flags & FLAG_SAVEUID) ? 1 : 0;
	columns += (flags & FLAG_SAVETIME) ? 1 : 0;
	size_t line = 0, pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		FUZZ_CHECK(end != std::string::npos, "an unterminated line");
		std::string l = text.substr(pos, end - pos);
		pos = end + 1;
		FUZZ_CHECK(line < nrec, "more lines than the %zu records", nrec);
		std::vector<std::string> cols;
		size_t s = 0;
		for (;;) {
			size_t t = l.find('\t', s);
			cols.push_back(l.substr(s, t == std::string::npos ? std::string::npos : t - s));
			if (t == std::string::npos)
				break;
			s = t + 1;
		}
		FUZZ_CHECK(cols.size() == columns, "line %zu: %zu columns, want %zu: %s", line, cols.size(),
		    columns, l.c_str());
		uint32_t packets;
		uint64_t bytes;
		int64_t time;
		if (v6) {
			flow6_record r;
			memcpy(&r, recs + line * sizeof r, sizeof r);
			packets = r.packets, bytes = r.bytes, time = r.time;
		} else {
			flow_record r;
			memcpy(&r, recs + line * sizeof r, sizeof r);
			packets = r.packets, bytes = r.bytes, time = r.time;
		}
		size_t pk = (flags & FLAG_VERBOSE) ? 5 : 2;
		FUZZ_CHECK(cols[pk] == std::to_string(packets), "packets %s, record %u", cols[pk].c_str(),
		    packets);
		FUZZ_CHECK(cols[pk + 1] == std::to_string(bytes), "bytes %s", cols[pk + 1].c_str());
		if (flags & FLAG_SAVETIME)
			FUZZ_CHECK(cols.back() == std::to_string(time), "time %s", cols.back().c_str());
		line++;
	}
	FUZZ_CHECK(line == nrec, "%zu lines for %zu records", line, nrec);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	reader in{data, size};
	uint8_t mode = in.u8();
	uint32_t flags = in.u8();
	numeric_addrs = mode & 1;
	char flags_text[32];
	switch (mode >> 1 & 3) {
	case 0: snprintf(flags_text, sizeof flags_text, "%u", flags); break;
	case 1: snprintf(flags_text, sizeof flags_text, "0x%x", flags); break;
	case 2: snprintf(flags_text, sizeof flags_text, "0%o", flags); break;
	default: snprintf(flags_text, sizeof flags_text, "%u", flags | 0xffffff00u); break;
	}
	uint32_t record_flags = 0;
	FUZZ_CHECK(read_number(flags_text, &record_flags) == NUMBER_OK, "flags %s refused", flags_text);

	if (mode & 0x80) {
		// A chunk image through the printer, appended as with -w.
		flow_chunk chunk{};
		std::vector<uint8_t> img = in.take(sizeof(chunk.records));
		std::copy(img.begin(), img.end(), reinterpret_cast<uint8_t *>(chunk.records));
		chunk.count = int32_t(in.u8() % (FLOW_CHUNK_RECORDS + 1));
		int fd = memfile("records");
		record_out = fdopen(fd, "a");
		FUZZ_CHECK(record_out != nullptr, "fdopen");
		std::string text = captured([&] { ip_print_chunk(&chunk, record_flags); });
		fflush(record_out);
		std::string file = contents(fd);
		fclose(record_out);
		record_out = nullptr;
		FUZZ_CHECK(text.empty(), "lines printed with -w");
		FUZZ_CHECK(file.size() == size_t(chunk.count) * sizeof(flow_record), "%zu bytes for %d records",
		    file.size(), chunk.count);
		FUZZ_CHECK(memcmp(file.data(), chunk.records, file.size()) == 0, "records changed on the way");
		return 0;
	}

	std::vector<uint8_t> body = in.take(in.n);
	int fd = memfile("recordfile");
	// Bit 6: a tallix6 file, its header before the records.
	bool v6 = mode & 0x40;
	if (v6) {
		tallix6_file_header h{};
		memcpy(h.magic, TALLIX6_FILE_MAGIC, sizeof h.magic);
		h.version = TALLIX6_FILE_VERSION;
		h.record_size = sizeof(flow6_record);
		h.family = TALLIX6_FILE_FAMILY_INET6;
		FUZZ_CHECK(write(fd, &h, sizeof h) == ssize_t(sizeof h), "write");
	}
	FUZZ_CHECK(write(fd, body.data(), body.size()) == ssize_t(body.size()), "write");
	lseek(fd, 0, SEEK_SET);
	record_reader rr;
	memset(&rr, 0, sizeof rr);
	rr.in = fdopen(fd, "r");
	FUZZ_CHECK(rr.in != nullptr, "fdopen");
	int rc = 0;
	std::string text = captured([&] { rc = record_print(&rr, record_flags); });
	fclose(rr.in);

	// The records up to the first whose reserved bytes are set are sound.
	// (A tallix file that begins with the tallix6 magic has its reserved
	// bytes set: it is no file of either kind.)
	const size_t rec_size = v6 ? sizeof(flow6_record) : sizeof(flow_record);
	const size_t reserved = v6 ? offsetof(flow6_key, reserved) : offsetof(flow_key, reserved);
	size_t whole = body.size() / rec_size, sound = 0;
	while (sound < whole && !body[sound * rec_size + reserved] && !body[sound * rec_size + reserved + 1] &&
	       !body[sound * rec_size + reserved + 2])
		sound++;
	bool fault = sound < whole || body.size() % rec_size != 0;
	if (!v6 && body.size() >= sizeof TALLIX6_FILE_MAGIC &&
	    memcmp(body.data(), TALLIX6_FILE_MAGIC, sizeof TALLIX6_FILE_MAGIC) == 0)
		return 0;  // a tallix6 header the fuzzer made: any refusal will do
	FUZZ_CHECK(rc == (fault ? -2 : 0), "result %d for %zu bytes, %zu sound records", rc, body.size(),
	    sound);
	FUZZ_CHECK(rr.offset == (v6 ? sizeof(tallix6_file_header) : 0) + sound * rec_size,
	    "stopped at %llu, want record %zu", (unsigned long long)rr.offset, sound);
	check_lines(text, body.data(), sound, record_flags, v6);
	return 0;
}
