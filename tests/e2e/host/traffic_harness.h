// traffic_harness.h -- what the traffic tests stand on besides the shared
// support: a client of the counting node type "framecount" in an ngd of
// the test's own, and what each of its hooks should have counted.
#ifndef TALLIX_TESTS_E2E_HOST_TRAFFIC_HARNESS_H
#define TALLIX_TESTS_E2E_HOST_TRAFFIC_HARNESS_H

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netgraph.h"
#include "support/ngd.h"
#include "traffic_framecount.h"

namespace traffic {

// A control socket of the test's own, to query counting nodes.
struct client {
	int cs = -1;

	explicit client(const support::ngd_process &ngd)
	{
		setenv("NGD_SOCKET", ngd.sock.c_str(), 1);
		if (NgMkSockNode(nullptr, &cs, nullptr) != 0)
			cs = -1;
	}
	~client()
	{
		if (cs >= 0)
			close(cs);
	}

	// The reply to a request without argument or with `arg`; 0 or an errno.
	int request(const char *path, uint32_t cookie, uint32_t cmd, const void *arg, size_t arglen,
	    void *out, size_t outlen)
	{
		int token = NgSendMsg(cs, path, static_cast<int>(cookie), static_cast<int>(cmd), arg, arglen);
		if (token < 0)
			return errno;
		for (;;) {
			pollfd pfd = {cs, POLLIN, 0};
			if (poll(&pfd, 1, 5000) <= 0)
				return ETIMEDOUT;
			std::vector<char> buf(sizeof(ng_mesg) + outlen + 64);
			int n = NgRecvMsg(cs, reinterpret_cast<ng_mesg *>(buf.data()), buf.size(), nullptr);
			if (n < 0)
				return errno;
			auto *rep = reinterpret_cast<ng_mesg *>(buf.data());
			if (rep->header.token != static_cast<uint32_t>(token))
				continue;
			if (rep->header.arglen != outlen)
				return EBADMSG;
			memcpy(out, rep->data, outlen);
			return 0;
		}
	}

	int counts(const char *node, const char *hook, framecount_counts *out)
	{
		char path[64];
		snprintf(path, sizeof path, "%s:", node);
		return request(path, NGM_FRAMECOUNT_COOKIE, NGM_FRAMECOUNT_GET, hook, strlen(hook) + 1,
		    out, sizeof *out);
	}
};


// What one side of a link should have delivered on one hook.
struct expected {
	uint64_t frames = 0, bytes = 0, crc_sum = 0;
	std::vector<uint32_t> seq;

	void add(const uint8_t *p, size_t n)
	{
		uint32_t crc = framecount_crc32(0, p, n);
		frames++;
		bytes += n;
		crc_sum += crc;
		if (seq.size() < FRAMECOUNT_SEQ)
			seq.push_back(crc);
	}
};

// The three framings of one link-layer (Ethernet) frame, added to the
// expectations of the hooks that would carry it.
inline void expect_framings(const uint8_t *frame, size_t n, expected *ether, expected *ip,
    expected *gif)
{
	ether->add(frame, n);
	if (n > 14 && frame[12] == 0x08 && frame[13] == 0x00) {
		ip->add(frame + 14, n - 14);
		std::vector<uint8_t> g(frame + 13, frame + n);
		g[0] = 2;
		gif->add(g.data(), g.size());
	}
}

// A file path as a message argument for ngctl msg: hex, zero-terminated.
inline std::string hex_path(const std::string &path)
{
	std::string hex;
	char b[3];
	for (unsigned char ch : path) {
		snprintf(b, sizeof b, "%02x", ch);
		hex += b;
	}
	return hex + "00";
}

}  // namespace traffic

#endif
