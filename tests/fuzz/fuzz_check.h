// fuzz_check.h -- the check that fails a fuzz input, and a reader over
// the fuzzer's bytes; for every target.
//
// A failed check prints its reason and aborts, which is what both the
// fuzzer and the corpus replay report as a finding. The reason is an
// "ERROR:" line, which a fork-mode run that keeps going after findings
// still shows.
#ifndef TALLIX_TESTS_FUZZ_FUZZ_CHECK_H
#define TALLIX_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define FUZZ_CHECK(cond, ...)                                                    \
	do {                                                                     \
		if (!(cond)) {                                                   \
			std::fprintf(stderr, "ERROR: %s:%d: check failed: %s: ", __FILE__, \
			    __LINE__, #cond);                                    \
			std::fprintf(stderr, __VA_ARGS__);                       \
			std::fputc('\n', stderr);                                \
			std::abort();                                            \
		}                                                                \
	} while (0)

namespace fuzz_host {

// The fuzzer's bytes, taken from the front; past the end every read is 0.
struct reader {
	const uint8_t *p;
	size_t n;

	bool empty() const { return n == 0; }
	uint8_t u8()
	{
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}
	// Little-endian; each byte read in its own statement, so that every
	// compiler reads an input the same way.
	uint16_t u16()
	{
		uint16_t lo = u8();
		return uint16_t(lo | u8() << 8);
	}
	uint32_t u32()
	{
		uint32_t lo = u16();
		return lo | uint32_t(u16()) << 16;
	}
	// Up to `len` bytes (fewer at the end of the input).
	std::vector<uint8_t> take(size_t len)
	{
		if (len > n)
			len = n;
		std::vector<uint8_t> out(p, p + len);
		p += len;
		n -= len;
		return out;
	}
};

}  // namespace fuzz_host

#endif
