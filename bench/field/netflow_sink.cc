// netflow_sink -- a NetFlow v5 collector on loopback for the field
// benchmark: it adds up the exported flow records per key and writes them
// in the form `tallixctl show` prints, so flow_check can compare a NetFlow
// exporter (softflowd) with the truth.
//
//   netflow_sink [-v] -P portfile -o totals [-i idle_ms]
//
// Binds 127.0.0.1 on a free UDP port and writes the port number to
// portfile. Ends on SIGTERM or SIGINT, or once no datagram came for
// idle_ms (default 3000) after the first one. Lost export datagrams show
// as gaps in the flow sequence and are reported on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <unordered_map>

#include "flow_text.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

int main(int argc, char **argv)
{
	bool verbose = false;
	const char *portfile = nullptr, *out = nullptr;
	long idle_ms = 3000;
	int c;
	while ((c = getopt(argc, argv, "vP:o:i:")) != -1) {
		switch (c) {
		case 'v': verbose = true; break;
		case 'P': portfile = optarg; break;
		case 'o': out = optarg; break;
		case 'i': idle_ms = atol(optarg); break;
		default:
			fprintf(stderr, "usage: netflow_sink [-v] -P portfile -o totals [-i idle_ms]\n");
			return 2;
		}
	}
	if (!portfile || !out || idle_ms <= 0) {
		fprintf(stderr, "usage: netflow_sink [-v] -P portfile -o totals [-i idle_ms]\n");
		return 2;
	}
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	if (s < 0) {
		perror("socket");
		return 1;
	}
	int rcvbuf = 64 << 20;
	if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
		setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t salen = sizeof sa;
	if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
	    getsockname(s, reinterpret_cast<sockaddr *>(&sa), &salen) != 0) {
		perror("bind");
		return 1;
	}
	FILE *pf = fopen(portfile, "w");
	if (!pf || fprintf(pf, "%u\n", ntohs(sa.sin_port)) < 0 || fclose(pf) != 0) {
		perror(portfile);
		return 1;
	}
	signal(SIGTERM, on_signal);
	signal(SIGINT, on_signal);

	std::unordered_map<field::key, field::totals, field::key_hash> flows;
	uint64_t datagrams = 0, records = 0, bad = 0, lost = 0;
	uint32_t next_seq = 0;
	bool seen = false;
	uint8_t buf[65536];
	while (!stop_requested) {
		pollfd p{s, POLLIN, 0};
		int r = poll(&p, 1, seen ? int(idle_ms) : 200);
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0) {
			if (seen)
				break;
			continue;
		}
		ssize_t n = recv(s, buf, sizeof buf, 0);
		if (n < 0)
			continue;
		datagrams++;
		if (n < 24 || rd16(buf) != 5 || 24 + size_t(rd16(buf + 2)) * 48 != size_t(n)) {
			bad++;
			continue;
		}
		uint16_t count = rd16(buf + 2);
		uint32_t seq = rd32(buf + 16);
		if (seen && seq != next_seq)
			lost += uint32_t(seq - next_seq);
		next_seq = seq + count;
		seen = true;
		for (uint16_t i = 0; i < count; i++) {
			const uint8_t *rec = buf + 24 + size_t(i) * 48;
			field::key k;
			memcpy(&k.src, rec, 4);
			memcpy(&k.dst, rec + 4, 4);
			if (verbose) {
				k.sport = rd16(rec + 32);
				k.dport = rd16(rec + 34);
				k.proto = rec[38];
			}
			auto &t = flows[k];
			t.packets += rd32(rec + 16);
			t.bytes += rd32(rec + 20);
			records++;
		}
	}
	FILE *f = fopen(out, "w");
	if (!f) {
		perror(out);
		return 1;
	}
	for (auto &[k, t] : flows)
		field::write_line(f, k, t, verbose);
	if (fclose(f) != 0) {
		perror(out);
		return 1;
	}
	fprintf(stderr, "netflow_sink: %llu datagrams, %llu records, %zu keys, %llu malformed, %llu records lost\n",
	        (unsigned long long)datagrams, (unsigned long long)records, flows.size(),
	        (unsigned long long)bad, (unsigned long long)lost);
	return lost || bad ? 3 : 0;
}
