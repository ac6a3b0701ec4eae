// ngd's packets to clients' data sockets: a client's socket node hook
// connected to another client's, so that what one sends out of its hook
// arrives on the other's data socket. A client that reads gets every
// packet, whole and in order; a client that never reads its data socket
// costs ngd no more than its bounded queue (the rest is dropped), holds up
// neither the sender nor anyone else, and goes away cleanly; at the end
// ngd exits cleanly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ng_generic.h"
#include "ng_wire.h"
#include "netgraph.h"
#include "stress_client.h"
#include "stress_host.h"

namespace {

// A client with a named socket node and its data socket.
struct data_client {
	int cs = -1, ds = -1;
	~data_client()
	{
		if (cs >= 0)
			close(cs);
		if (ds >= 0)
			close(ds);
	}
};

class MisbehavingClients : public StressHost {
protected:
	void open_client(data_client *c, const char *name)
	{
		ASSERT_EQ(NgMkSockNode(name, &c->cs, &c->ds), 0) << name << ": " << strerror(errno);
	}

	// Connects hook `ourhook` of node `from` to hook `peerhook` of `to`.
	void connect_hooks(const char *from, const char *ourhook, const char *to, const char *peerhook)
	{
		ngm_connect cn = {};
		snprintf(cn.path, sizeof cn.path, "%s:", to);
		snprintf(cn.ourhook, sizeof cn.ourhook, "%s", ourhook);
		snprintf(cn.peerhook, sizeof cn.peerhook, "%s", peerhook);
		std::string path = std::string(from) + ":";
		ASSERT_EQ(stress::client_request(&keeper_, path.c_str(), NGM_GENERIC_COOKIE, NGM_CONNECT, &cn,
		              sizeof cn),
		    0);
	}

	// The keeper's question, answered at once.
	bool probe()
	{
		ngm_nodeinfo ni{};
		size_t got = 0;
		int r = stress::client_request(&keeper_, "keeper:", NGM_GENERIC_COOKIE, NGM_NODEINFO, nullptr, 0,
		    &ni, sizeof ni, &got, 5000);
		if (r != 0 || got != sizeof ni) {
			ADD_FAILURE() << "NODEINFO: " << strerror(r);
			return false;
		}
		return true;
	}
};

// A packet of `len` bytes that carries its number.
std::vector<uint8_t>
packet(uint32_t n, size_t len)
{
	std::vector<uint8_t> p(len, uint8_t(n));
	memcpy(p.data(), &n, sizeof n);
	return p;
}

TEST_F(MisbehavingClients, DataSocketThatIsNotReadCostsOnlyItsQueue)
{
	const int rounds = getenv("STRESS_ROUNDS") ? atoi(getenv("STRESS_ROUNDS")) : 3;
	const long slack_kb = rss_slack_kb(8192, 40960);

	data_client sender, reader;
	open_client(&sender, "sender");
	open_client(&reader, "reader");
	connect_hooks("sender", "to_reader", "reader", "from_sender");

	std::vector<long> rss{support::rss_kb(ngd_.pid)};
	uint32_t next = 0;  // the reader's packets, numbered across rounds
	for (int r = 0; r < rounds; r++) {
		// A client that never reads its data socket, sent far more than
		// its queue and socket hold.
		// (names of its own each round: the last one's node and hook go
		// only when ngd has seen its connection end)
		data_client idle;
		std::string idle_name = "idle" + std::to_string(r), to_idle = "to_" + idle_name;
		open_client(&idle, idle_name.c_str());
		connect_hooks("sender", to_idle.c_str(), idle_name.c_str(), "from_sender");
		std::vector<uint8_t> big(1200, 0xab);
		long sent = 0;
		auto t0 = std::chrono::steady_clock::now();
		for (int k = 0; k < 40000; k++)
			if (NgSendData(sender.ds, to_idle.c_str(), big.data(), big.size()) == 0)
				sent++;
		auto took = std::chrono::steady_clock::now() - t0;
		EXPECT_GT(sent, 30000) << "the sender was held up by a client that does not read";
		EXPECT_LT(took, std::chrono::seconds(60));
		EXPECT_TRUE(probe()) << "while a client does not read its data socket";

		// Meanwhile the reading client gets each of its packets, whole and
		// in order: the sender waits for each batch to arrive, so that
		// none is dropped for want of room.
		for (int batch = 0; batch < 20; batch++) {
			uint32_t first = next;
			for (int k = 0; k < 64; k++) {
				std::vector<uint8_t> p = packet(first + uint32_t(k), 20 + (first + k) % 1400);
				ASSERT_EQ(NgSendData(sender.ds, "to_reader", p.data(), p.size()), 0) << strerror(errno);
			}
			for (int k = 0; k < 64; k++, next++) {
				struct pollfd pfd = {reader.ds, POLLIN, 0};
				ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "packet " << next << " did not arrive";
				uint8_t buf[2048];
				char hook[NG_HOOKSIZ] = {};
				int n = NgRecvData(reader.ds, buf, sizeof buf, hook);
				ASSERT_EQ(n, int(20 + next % 1400)) << "packet " << next;
				uint32_t got;
				memcpy(&got, buf, sizeof got);
				ASSERT_EQ(got, next) << "out of order";
				EXPECT_EQ(buf[n - 1], uint8_t(next));
				EXPECT_STREQ(hook, "from_sender");
			}
		}
		// The idle client goes, and its hook with it.
		close(idle.ds);
		idle.ds = -1;
		close(idle.cs);
		idle.cs = -1;
		ASSERT_TRUE(probe()) << "after round " << r;
		rss.push_back(support::rss_kb(ngd_.pid));
	}
	expect_flat_rss(rss, slack_kb);
}

// Frames larger than the largest message on either socket: the control
// connection refuses each with EMSGSIZE and serves the next request; the
// data connection drops each and passes the next packet.
TEST_F(MisbehavingClients, FramesLargerThanAnyMessageAreRefusedAndServiceGoesOn)
{
	data_client a, b;
	open_client(&a, "big_a");
	open_client(&b, "big_b");
	connect_hooks("big_a", "out", "big_b", "in");
	int size = 4 * 1024 * 1024;
	for (int fd : {a.cs, a.ds})
		ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
	std::vector<uint8_t> big(NGW_FRAME_MAX + 4096, 0);
	ngw_hdr h = {};
	h.kind = NGW_SEND;
	h.token = 4242;
	h.pathlen = 2;
	memcpy(big.data(), &h, sizeof h);
	big[sizeof h] = '.';
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(send(a.cs, big.data(), big.size(), MSG_NOSIGNAL), ssize_t(big.size())) << strerror(errno);
		struct pollfd pfd = {a.cs, POLLIN, 0};
		ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "no answer to an oversized frame";
		ngw_hdr got = {};
		ASSERT_EQ(recv(a.cs, &got, sizeof got, 0), ssize_t(sizeof got));
		EXPECT_EQ(got.kind, uint32_t(NGW_REJECT));
		EXPECT_EQ(got.status, uint32_t(EMSGSIZE));
		EXPECT_EQ(got.token, 4242u);
		ngm_nodeinfo ni{};
		stress::client ac;
		ac.cs = a.cs;
		EXPECT_EQ(stress::client_request(&ac, ".", NGM_GENERIC_COOKIE, NGM_NODEINFO, nullptr, 0, &ni, sizeof ni),
		    0);
		EXPECT_STREQ(ni.name, "big_a");

		ngw_hdr d = {};
		d.kind = NGW_DATA;
		d.pathlen = 4;
		memcpy(big.data(), &d, sizeof d);
		memcpy(big.data() + sizeof d, "out", 4);
		ASSERT_EQ(send(a.ds, big.data(), big.size(), MSG_NOSIGNAL), ssize_t(big.size())) << strerror(errno);
		std::vector<uint8_t> p = packet(uint32_t(round), 100);
		ASSERT_EQ(NgSendData(a.ds, "out", p.data(), p.size()), 0) << strerror(errno);
		pfd = {b.ds, POLLIN, 0};
		ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the packet after an oversized one did not arrive";
		uint8_t buf[2048];
		ASSERT_EQ(NgRecvData(b.ds, buf, sizeof buf, nullptr), 100) << "the oversized packet came through";
		uint32_t n;
		memcpy(&n, buf, sizeof n);
		EXPECT_EQ(n, uint32_t(round));
		memcpy(big.data(), &h, sizeof h);
		big[sizeof h] = '.';
	}
	EXPECT_TRUE(probe());
}

// A control client that never reads while another client sends messages
// to its socket node: the sender is answered at once each time, ngd keeps
// no more for the deaf client than its bounded queue and says that it
// drops the rest; when the client reads at last it gets what was kept, in
// the order sent, and its own requests are served again.
TEST_F(MisbehavingClients, ControlSocketThatIsNotReadCostsOnlyItsQueue)
{
	const long slack_kb = rss_slack_kb(16384, 65536);
	data_client deaf;
	open_client(&deaf, "deaf");
	stress::client sender;
	ASSERT_EQ(stress::client_open(&sender, "talker"), 0);
	long rss0 = support::rss_kb(ngd_.pid);
	const uint32_t sent = 12000;  // far more than the queue and the socket hold
	std::vector<uint8_t> arg(1000, 0x5a);
	auto t0 = std::chrono::steady_clock::now();
	for (uint32_t k = 0; k < sent; k++) {
		memcpy(arg.data(), &k, sizeof k);
		ASSERT_EQ(stress::client_request(&sender, "deaf:", 0x7a11, 1, arg.data(), arg.size()), 0)
		    << "message " << k;
	}
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60))
	    << "the sender was held up by a client that does not read";
	EXPECT_TRUE(probe()) << "while a client does not read its control socket";
	long rss1 = support::rss_kb(ngd_.pid);

	// What was kept arrives in order, with gaps only where it was dropped.
	std::vector<uint8_t> buf(sizeof(ng_mesg) + 2048);
	ng_mesg *m = reinterpret_cast<ng_mesg *>(buf.data());
	uint32_t got = 0;
	int64_t last = -1;
	for (;;) {
		struct pollfd pfd = {deaf.cs, POLLIN, 0};
		if (poll(&pfd, 1, 2000) != 1)
			break;
		char from[NG_PATHSIZ] = {};
		ASSERT_EQ(NgRecvMsg(deaf.cs, m, buf.size(), from), int(sizeof(ng_mesg) + arg.size()))
		    << strerror(errno);
		uint32_t k;
		memcpy(&k, m->data, sizeof k);
		ASSERT_GT(int64_t(k), last) << "out of order after " << got << " messages";
		EXPECT_EQ(m->header.typecookie, 0x7a11u);
		last = k;
		got++;
	}
	EXPECT_GE(last, 0) << "nothing was kept";
	EXPECT_GE(got, 1000u) << "less than a queue's worth kept";
	EXPECT_LT(got, sent) << "nothing dropped: the test did not fill the queue";
	std::ifstream logf(ngd_.log);
	std::string text((std::istreambuf_iterator<char>(logf)), std::istreambuf_iterator<char>());
	EXPECT_NE(text.find("client not reading, dropped"), std::string::npos) << "ngd's log: " << ngd_.log;

	stress::client self;
	self.cs = deaf.cs;
	ngm_nodeinfo ni{};
	EXPECT_EQ(stress::client_request(&self, ".", NGM_GENERIC_COOKIE, NGM_NODEINFO, nullptr, 0, &ni, sizeof ni), 0);
	EXPECT_STREQ(ni.name, "deaf");
	stress::client_close(&sender);
	printf("ngd RSS (kB) before, after %u messages to a client that did not read: %ld %ld; %u kept\n",
	    sent, rss0, rss1, got);
#ifndef __SANITIZE_THREAD__
	EXPECT_LE(rss1, rss0 + slack_kb);
#endif
}

}  // namespace
