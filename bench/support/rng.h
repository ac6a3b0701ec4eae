// rng.h -- splitmix64: a fixed, portable sequence for a given seed, so
// that every run of a benchmark sees the same traffic.
#ifndef TALLIX_BENCH_SUPPORT_RNG_H
#define TALLIX_BENCH_SUPPORT_RNG_H

#include <cstdint>

namespace bench {

struct rng {
	uint64_t s;
	uint64_t next()
	{
		uint64_t z = (s += 0x9E3779B97F4A7C15ull);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		return z ^ (z >> 31);
	}
	double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0,1)
	uint32_t below(uint32_t n) { return uint32_t((next() >> 32) * n >> 32); }
	uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }  // inclusive
};

}  // namespace bench

#endif
