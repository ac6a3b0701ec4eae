// tallix-export beside tallixctl -r: records per second of a whole run
// over one record file, per format, with the output in /dev/null or at a
// collector on 127.0.0.1 that takes everything (TCP) or a socket that
// nobody reads (UDP, unpaced: the sender's cost alone). The file is named
// as tallix-billing names them, with its ledger of ten periods beside it,
// so that IPFIX and NetFlow v9 find each record's period as they do in
// service; no ngd answers (NGD_SOCKET names no socket), so the hook's
// interface is 0.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "export.h"
#include "../support/null_stdout.h"
#include "tallixctl.h"

namespace {

using bench::null_stdout;

constexpr int RECORDS = 1000000;

// A record file of RECORDS verbose records, made once per run.
const std::string &record_file()
{
	static std::string path;
	if (!path.empty())
		return path;
	static std::string dir;
	char tmpl[] = "/tmp/tallix-export-bench-XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		abort();
	dir = tmpl;
	std::string file = dir + "/acct.lan_in.2026-12-18.rec";
	int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	std::vector<flow_record> recs(RECORDS);
	for (int i = 0; i < RECORDS; i++) {
		flow_record &r = recs[i];
		r = flow_record{};
		r.key.src = htonl(0x0a000000u + (uint32_t)i * 7919u % 65536u);
		r.key.dst = htonl(0xc0a80000u + (uint32_t)i % 251u);
		r.key.proto = i % 3 == 0 ? 17 : 6;
		r.key.sport = htons((uint16_t)(1024 + i % 60000));
		r.key.dport = htons(443);
		r.key.uid = 1000 + i % 7;
		r.packets = 1 + (uint32_t)i % 1000;
		r.time = 1766000000 + i % 300;
		r.bytes = 40 + (uint64_t)i * 1499 % 1500000;
	}
	if (fd < 0 || write(fd, recs.data(), recs.size() * sizeof recs[0]) !=
	        (ssize_t)(recs.size() * sizeof recs[0]))
		abort();
	close(fd);
	std::string ledger = dir + "/billing.2026-12-18.ledger";
	FILE *l = fopen(ledger.c_str(), "w");
	if (l == nullptr)
		abort();
	for (int p = 0; p < 10; p++)
		fprintf(l, "2026-12-18T%02d:00:00Z\t2026-12-18T%02d:05:00Z\tacct\tlan_in\t%d\t0\t0\t0\t0\n",
		    p, p, RECORDS / 10);
	fclose(l);
	setenv("NGD_SOCKET", (dir + "/no-ngd.sock").c_str(), 1);
	path = file;
	atexit([] {
		unlink(path.c_str());
		unlink((dir + "/billing.2026-12-18.ledger").c_str());
		rmdir(dir.c_str());
	});
	return path;
}

int run_export(std::vector<std::string> args)
{
	args.insert(args.begin(), "tallix-export");
	args.push_back(record_file());
	// Pointers are taken only once args is complete, since growing the vector could move the
	// strings. For -F csv this gives argc 4 and five entries, the last null.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	// Zero makes glibc's getopt start afresh; otherwise its position from the previous run in this
	// process would carry over.
	optind = 0;
	return export_main((int)args.size(), argv.data());
}

void BM_TallixctlRead(benchmark::State &state)
{
	const std::string &file = record_file();
	numeric_addrs = false;
	record_out = nullptr;
	{
		null_stdout quiet;
		for (auto _ : state)
			ip_read_records(file.c_str(), "14");
	}
	state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_TallixctlRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportText(benchmark::State &state)
{
	const char *format = state.range(0) == 0 ? "csv" : "json";
	// Called for its side effect: the file is made before the timed loop.
	record_file();
	{
		null_stdout quiet;
		for (auto _ : state)
			if (run_export({"-F", format}) != 0)
				state.SkipWithError("export failed");
	}
	state.SetLabel(format);
	state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_ExportText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A listening socket on 127.0.0.1; its port.
int bound_socket(int type, int *port)
{
	int s = socket(AF_INET, type, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	// The port in sin is still zero, so the kernel picks a free one and getsockname reads it back.
	if (s < 0 || bind(s, (struct sockaddr *)&sin, sizeof sin) < 0 ||
	    getsockname(s, (struct sockaddr *)&sin, &len) < 0)
		abort();
	if (type == SOCK_STREAM)
		listen(s, 4);
	*port = ntohs(sin.sin_port);
	return s;
}

// Over UDP: IPFIX (0) and NetFlow v9 (1).
void BM_ExportFlowUdp(benchmark::State &state)
{
	const char *format = state.range(0) == 0 ? "ipfix" : "netflow9";
	int port;
	int s = bound_socket(SOCK_DGRAM, &port);
	std::string collector = "127.0.0.1:" + std::to_string(port);
	record_file();
	for (auto _ : state)
		if (run_export({"-F", format, "-r", "0", "-c", collector}) != 0)
			state.SkipWithError("export failed");
	close(s);
	state.SetLabel(format);
	state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_ExportFlowUdp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportIpfixTcp(benchmark::State &state)
{
	int port;
	int s = bound_socket(SOCK_STREAM, &port);
	// Serves one connection at a time, draining each until end of stream or an error, and ends
	// when accept fails.
	std::thread collector([s] {
		static char buf[1 << 16];
		for (;;) {
			int c = accept(s, nullptr, nullptr);
			if (c < 0)
				return;
			while (read(c, buf, sizeof buf) > 0)
				;
			close(c);
		}
	});
	std::string where = "127.0.0.1:" + std::to_string(port);
	record_file();
	for (auto _ : state)
		if (run_export({"-F", "ipfix", "-t", "tcp", "-c", where}) != 0)
			state.SkipWithError("export failed");
	// On Linux this wakes a blocked accept with an error, which close alone does not; without it
	// the join could wait forever.
	shutdown(s, SHUT_RDWR);
	close(s);
	collector.join();
	state.SetItemsProcessed(state.iterations() * RECORDS);
}
// Wall time includes waits for the collector, which CPU time would leave out of the rate.
BENCHMARK(BM_ExportIpfixTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
