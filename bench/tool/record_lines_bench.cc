// Record lines and record file appends of tallixctl: the cost per record
// of what show and -r do with each chunk, written to /dev/null.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "../support/null_stdout.h"
#include "tallixctl.h"

namespace {

using bench::null_stdout;

flow_chunk full_chunk()
{
	flow_chunk c{};
	c.count = FLOW_CHUNK_RECORDS;
	for (int i = 0; i < FLOW_CHUNK_RECORDS; i++) {
		flow_record &r = c.records[i];
		r.key.src = htonl(0x0a000001u + (uint32_t)i * 7919u);
		r.key.dst = htonl(0xc0a80001u + (uint32_t)i * 104729u);
		r.key.proto = 6;
		r.key.sport = htons((uint16_t)(1024 + i * 31));
		r.key.dport = htons(443);
		r.key.uid = 1000 + i;
		r.packets = 12345u + (uint32_t)i;
		r.time = 1700000000 + i;
		// The product is taken in 64 bits: at i = 43 it would be 4345679008, more than 32 bits
		// hold.
		r.bytes = 98765432ull * (uint64_t)(i + 1);
	}
	return c;
}

void BM_RecordLines(benchmark::State &state)
{
	const uint32_t flags = (uint32_t)state.range(0);
	numeric_addrs = state.range(1) != 0;
	// Shared with BM_RecordFileAppend, which points it at a stream.
	record_out = nullptr;
	flow_chunk c = full_chunk();
	{
		// Leaving this scope flushes the buffered lines to /dev/null before standard output is
		// restored.
		null_stdout quiet;
		for (auto _ : state)
			ip_print_chunk(&c, flags);
	}
	numeric_addrs = false;
	state.SetItemsProcessed(state.iterations() * FLOW_CHUNK_RECORDS);
}
BENCHMARK(BM_RecordLines)
    ->ArgNames({"flags", "numeric"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({FLAG_VERBOSE, 0})
    ->Args({FLAG_VERBOSE | FLAG_SAVEUID | FLAG_SAVETIME, 0});

void BM_RecordFileAppend(benchmark::State &state)
{
	record_out = fopen("/dev/null", "a");
	// Without a buffer, each iteration pays for its own writes instead of leaving them to a later
	// flush.
	setvbuf(record_out, nullptr, _IONBF, 0);  // as -w opens it
	flow_chunk c = full_chunk();
	for (auto _ : state)
		ip_print_chunk(&c, 0);
	fclose(record_out);
	// The stream is closed, so the global must not keep pointing at it.
	record_out = nullptr;
	state.SetItemsProcessed(state.iterations() * FLOW_CHUNK_RECORDS);
	state.SetBytesProcessed(state.iterations() * FLOW_CHUNK_RECORDS * (int64_t)sizeof(flow_record));
}
BENCHMARK(BM_RecordFileAppend);

}  // namespace

BENCHMARK_MAIN();
