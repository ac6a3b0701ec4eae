// source_pcapmap.cc -- mapped classic pcap files and the SIGBUS guard of
// their mappings.
#include "source_pcapmap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>

#include "source_pcapfile.h"

namespace {

// ---- the guard ----------------------------------------------------------------

// A mapping the handler may patch: [begin, end), 0 when the slot is free.
struct guard_slot {
	// Both are atomics because on_sigbus reads them without a lock, at a moment when another
	// thread may be taking or giving back the slot.
	std::atomic<uintptr_t> begin{0}, end{0};
	// A pcapmap keeps a pointer to this flag, so it may be read only until the slot is given back;
	// guard_take clears it for the next mapping.
	std::atomic<bool> shrunk{false};
};
// While 64 mappings are open, guard_take finds no slot for another and pcapmap_open answers
// ENOTSUP for it.
constexpr int GUARDS = 64;
guard_slot guards[GUARDS];
std::mutex guards_mtx;  // taking and giving back slots; the handler never locks
struct sigaction previous_action;
// Set by the first guard_take, before the handler is installed; on_sigbus and pcapmap_populate
// build their page masks from it.
uintptr_t page_size;
bool guard_installed;

// Passes on a fault that on_sigbus did not settle. The SA_SIGINFO flag tells which of the two
// handler forms the earlier action holds. SIG_IGN is treated like SIG_DFL: returning with
// on_sigbus still in place would repeat the same fault without end.
void chain(int sig, siginfo_t *si, void *ctx)
{
	if ((previous_action.sa_flags & SA_SIGINFO) && previous_action.sa_sigaction != nullptr) {
		previous_action.sa_sigaction(sig, si, ctx);
		return;
	}
	if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
		previous_action.sa_handler(sig);
		return;
	}
	// The faulting access runs again and gets the default action.
	signal(sig, SIG_DFL);
}

// Takes no lock, since the interrupted thread could be the one holding guards_mtx. An address
// outside every slot, or a page that cannot be replaced, goes to chain.
void on_sigbus(int sig, siginfo_t *si, void *ctx)
{
	uintptr_t at = reinterpret_cast<uintptr_t>(si->si_addr);
	for (guard_slot &g : guards) {
		uintptr_t b = g.begin.load(std::memory_order_acquire);
		if (b == 0 || at < b || at >= g.end.load(std::memory_order_acquire))
			continue;
		// The page is gone from the file: zeros take its place, the
		// access runs again and reads them.
		void *page = reinterpret_cast<void *>(at & ~(page_size - 1));
		if (mmap(page, page_size, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
		    MAP_FAILED) {
			// Set before the interrupted access resumes, so the faulting thread finds the mark at
			// its next pcapmap_file_shrank.
			g.shrunk.store(true, std::memory_order_release);
			return;
		}
		break;
	}
	chain(sig, si, ctx);
}

// A slot for [begin, begin + len), or -1 when none is free.
int guard_take(const void *begin, size_t len)
{
	std::lock_guard<std::mutex> g(guards_mtx);
	if (!guard_installed) {
		page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
		struct sigaction sa = {};
		sa.sa_sigaction = on_sigbus;
		// SA_SIGINFO brings the fault address, without which no slot could be matched.
		sa.sa_flags = SA_SIGINFO | SA_NODEFER;
		sigemptyset(&sa.sa_mask);
		// After a failure guard_installed stays false, so the next call tries again.
		if (sigaction(SIGBUS, &sa, &previous_action) != 0)
			return -1;
		guard_installed = true;
	}
	for (int i = 0; i < GUARDS; i++) {
		if (guards[i].begin.load(std::memory_order_relaxed) != 0)
			continue;
		guards[i].shrunk.store(false, std::memory_order_relaxed);
		// The end goes in before the begin: a handler that sees a nonzero begin then also sees the
		// end that belongs to it.
		guards[i].end.store(reinterpret_cast<uintptr_t>(begin) + len, std::memory_order_release);
		guards[i].begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
		return i;
	}
	return -1;
}

void guard_give_back(int i)
{
	std::lock_guard<std::mutex> g(guards_mtx);
	guards[i].begin.store(0, std::memory_order_release);
	guards[i].end.store(0, std::memory_order_release);
}

uint32_t load32(const uint8_t *p, bool swapped)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return swapped ? __builtin_bswap32(v) : v;
}

}  // namespace

// Every check of the header comes before the descriptor is duplicated, so the early ENOTSUP
// returns have nothing to undo, and they leave message untouched.
int pcapmap_open(int file_fd, const char *name, pcapmap **out, char *message, size_t msize)
{
	uint8_t hdr[PCAPMAP_FILE_HEADER];
	struct stat st;
	if (fstat(file_fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(hdr)) ||
	    pread(file_fd, hdr, sizeof(hdr), 0) != static_cast<ssize_t>(sizeof(hdr)))
		return ENOTSUP;
	uint32_t magic;
	// Read in the host's own byte order, so a reversed magic means that the other header fields
	// need swapping too.
	memcpy(&magic, hdr, 4);
	bool swapped, nano;
	switch (magic) {
	case 0xa1b2c3d4: swapped = false; nano = false; break;
	case 0xd4c3b2a1: swapped = true; nano = false; break;
	case 0xa1b23c4d: swapped = false; nano = true; break;
	case 0x4d3cb2a1: swapped = true; nano = true; break;
	default: return ENOTSUP;  // pcapng, or a variant of pcap
	}
	uint16_t major;
	memcpy(&major, hdr + 4, 2);
	if ((swapped ? __builtin_bswap16(major) : major) != 2)
		return ENOTSUP;
	uint32_t lt = load32(hdr + 20, swapped) & 0xffff;
	int linktype;
	if (lt == 1)
		linktype = PCAPFILE_ETHER;
	else if (lt == 101 || lt == 228)
		linktype = PCAPFILE_RAW;
	else
		return ENOTSUP;
	// A snap length of 0 or above the limit becomes 262144, so m->snaplen never exceeds
	// PCAPMAP_MAX_CAPLEN; pcapmap_next relies on this when it cuts frames.
	uint32_t snaplen = load32(hdr + 16, swapped);
	if (snaplen == 0 || snaplen > PCAPMAP_MAX_CAPLEN)
		snaplen = PCAPMAP_MAX_CAPLEN;

	int fd = fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
	if (fd < 0) {
		int error = errno;
		snprintf(message, msize, "%s: %s", name, strerror(error));
		return error;
	}
	size_t size = static_cast<size_t>(st.st_size);
	void *base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	if (base == MAP_FAILED) {
		close(fd);
		return ENOTSUP;  // a file system that cannot map: read it instead
	}
	// The guard must stand before the first read through the mapping, which is that of first_sec
	// below.
	int guard = guard_take(base, size);
	if (guard < 0) {
		munmap(base, size);
		close(fd);
		return ENOTSUP;
	}
	madvise(base, size, MADV_WILLNEED);
	auto *m = new (std::nothrow) pcapmap;
	if (m == nullptr) {
		guard_give_back(guard);
		munmap(base, size);
		close(fd);
		snprintf(message, msize, "out of memory");
		return ENOMEM;
	}
	m->base = static_cast<const uint8_t *>(base);
	m->size = size;
	m->fd = fd;
	m->swapped = swapped;
	m->nanosecond = nano;
	m->snaplen = snaplen;
	m->linktype = linktype;
	m->shrunk = &guards[guard].shrunk;
	m->refs.store(1);
	m->guard = guard;
	m->first_sec = 0;
	if (size >= PCAPMAP_FILE_HEADER + PCAPMAP_RECORD_HEADER)
		m->first_sec = load32(m->base + PCAPMAP_FILE_HEADER, swapped);
	*out = m;
	return 0;
}

// The caller must already hold a reference; a count that has reached zero cannot be revived.
void pcapmap_ref(pcapmap *m)
{
	m->refs.fetch_add(1, std::memory_order_relaxed);
}

void pcapmap_unref(pcapmap *m)
{
	if (m == nullptr || m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	// The slot goes before the mapping: once unmapped, the addresses may be reused, and the
	// handler must not patch a stranger's pages.
	guard_give_back(m->guard);
	munmap(const_cast<uint8_t *>(m->base), m->size);
	close(m->fd);
	delete m;
}

size_t pcapmap_populate(pcapmap *m, size_t from, size_t end)
{
	constexpr size_t STRETCH = 4u << 20;
#ifndef MADV_POPULATE_READ
	constexpr int MADV_POPULATE_READ = 22;
#endif
	size_t to = from + STRETCH < end ? from + STRETCH : end;
	// madvise wants a page-aligned start, so it is rounded down: with 4096-byte pages, 0x12345
	// becomes 0x12000.
	uintptr_t a = reinterpret_cast<uintptr_t>(m->base + from) & ~(page_size - 1);
	uintptr_t b = reinterpret_cast<uintptr_t>(m->base + to);
	// Fails harmlessly where the file has shrunk (no signal) or on an
	// older kernel; the walk then faults the pages itself.
	madvise(reinterpret_cast<void *>(a), b - a, MADV_POPULATE_READ);
	return to;
}

// The flag is tested first and saves the system call. A failing fstat counts as not shrunk, and so
// does a file that has grown.
bool pcapmap_file_shrank(pcapmap *m)
{
	struct stat st;
	return m->shrunk->load(std::memory_order_acquire) ||
	    (fstat(m->fd, &st) == 0 && static_cast<size_t>(st.st_size) < m->size);
}

// Works out again from the offset what pcapmap_next rejected. `off` must not exceed m->size, or
// `left` wraps. With 616 bytes left and a captured length of 1500, the message says that only 600
// were there.
int pcapmap_bad_record(const pcapmap *m, size_t off, char *message, size_t msize)
{
	size_t left = m->size - off;
	if (left < PCAPMAP_RECORD_HEADER) {
		snprintf(message, msize, "truncated dump file; tried to read %zu header bytes, only got %zu",
		    PCAPMAP_RECORD_HEADER, left);
		return -1;
	}
	uint32_t incl = pcapmap_u32(m, m->base + off + 8);
	if (incl > PCAPMAP_MAX_CAPLEN && incl > m->snaplen)
		snprintf(message, msize, "invalid packet capture length %u, bigger than snaplen of %u", incl,
		    m->snaplen);
	else
		snprintf(message, msize, "truncated dump file; tried to read %u captured bytes, only got %zu",
		    incl, left - PCAPMAP_RECORD_HEADER);
	return -1;
}

// `bounds` needs parts + 1 entries. For 2 parts of a 1024-byte file the span is 1000 and the share
// 500; with 300-byte records starting at 24, 324 and 624, bounds[1] becomes 624, the first start
// at least 500 bytes in.
int pcapmap_split(pcapmap *m, int parts, size_t *bounds, char *message, size_t msize)
{
	size_t off = PCAPMAP_FILE_HEADER;
	const size_t span = m->size - off;
	bounds[0] = off;
	int k = 1;
	int64_t ns;
	const uint8_t *data;
	uint32_t caplen;
	int r;
	for (;;) {
		// A loop, because one large record can pass several shares; the bounds are then equal and
		// the parts between them empty.
		while (k < parts && off - PCAPMAP_FILE_HEADER >= span / parts * k)
			bounds[k++] = off;
		r = pcapmap_next(m, &off, m->size, &ns, &data, &caplen, message, msize);
		if (r != 1)
			break;
	}
	// After an early stop the remaining bounds all take the stopping offset, which leaves those
	// parts empty.
	while (k <= parts)
		bounds[k++] = off;
	return r < 0 ? -1 : 0;
}

size_t pcapmap_resync(const pcapmap *m, size_t from)
{
	// Stamps within a day of the first record's, fractions below a second,
	// captured lengths within the frame's and the largest frame's.
	constexpr int CHAIN = 8;            // headers in a row that must look right
	constexpr size_t LOOK = 4u << 20;   // how far to look for one
	const uint32_t frac_max = m->nanosecond ? 1000000000u : 1000000u;
	size_t limit = from + LOOK < m->size ? from + LOOK : m->size;
	// Records have no alignment, so every byte offset is tried.
	for (size_t at = from; at < limit; at++) {
		size_t off = at;
		const uint32_t sec0 = m->first_sec;
		int n = 0;
		for (; n < CHAIN && off < m->size; n++) {
			if (m->size - off < PCAPMAP_RECORD_HEADER)
				break;
			const uint8_t *h = m->base + off;
			uint32_t sec = pcapmap_u32(m, h), frac = pcapmap_u32(m, h + 4);
			uint32_t incl = pcapmap_u32(m, h + 8), orig = pcapmap_u32(m, h + 12);
			if (frac >= frac_max || incl > PCAPMAP_MAX_CAPLEN || orig < incl ||
			    (sec > sec0 ? sec - sec0 : sec0 - sec) > 86400 ||
			    m->size - off - PCAPMAP_RECORD_HEADER < incl)
				break;
			off += PCAPMAP_RECORD_HEADER + incl;
		}
		// Fewer than 8 headers are enough when the chain ends exactly at the end of the file, as
		// it does near the last records.
		if (n == CHAIN || (n > 0 && off == m->size))
			return at;
	}
	return m->size;
}

long long pcapmap_walk(const pcapmap *m, size_t from, size_t until, size_t *bad, char *message,
    size_t msize)
{
	size_t off = from;
	int64_t ns;
	const uint8_t *data;
	uint32_t caplen;
	int r;
	// The chain of record lengths makes each header wait for the one
	// before it: the lines ahead are asked for early, across the page
	// boundaries where the processor's own prefetch stops.
	constexpr size_t AHEAD = 2048;
	while ((r = pcapmap_next(m, &off, until, &ns, &data, &caplen, message, msize)) == 1)
		if (off + AHEAD < m->size)
			__builtin_prefetch(m->base + off + AHEAD);
	if (r < 0) {
		*bad = off;
		return -1;
	}
	return static_cast<long long>(off);
}
