// ngd against clients that misbehave: many at once, clients that vanish
// before their hello, in the middle of a frame or before their reply,
// clients that never read what they asked for, and clients that flood it
// with requests. Between the rounds (and during the floods) a well-behaved
// client must be served at once, and ngd's resident memory must stay
// bounded from one round to the next; at the end ngd exits cleanly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ng_generic.h"
#include "ng_sources.h"
#include "ng_tallix.h"
#include "ng_wire.h"
#include "netgraph.h"
#include "stress_client.h"
#include "stress_host.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes
hello_frame()
{
	ngw_hdr h = {};
	h.kind = NGW_HELLO;
	ngw_hello hl = {};
	hl.magic = NGW_MAGIC;
	hl.role = NGW_ROLE_CONTROL;
	bytes f(sizeof h + sizeof hl);
	memcpy(f.data(), &h, sizeof h);
	memcpy(f.data() + sizeof h, &hl, sizeof hl);
	return f;
}

bytes
send_frame(const char *path, uint32_t cmd, const void *arg, uint32_t arglen, uint32_t token)
{
	ngw_hdr h = {};
	h.kind = NGW_SEND;
	h.token = token;
	h.pathlen = uint16_t(strlen(path) + 1);
	ng_mesg m = {};
	m.header.version = NG_VERSION;
	m.header.arglen = arglen;
	m.header.cmd = cmd;
	m.header.token = token;
	m.header.typecookie = NGM_TALLIX_COOKIE;
	bytes f(sizeof h + h.pathlen + sizeof m + arglen);
	memcpy(f.data(), &h, sizeof h);
	memcpy(f.data() + sizeof h, path, h.pathlen);
	memcpy(f.data() + sizeof h + h.pathlen, &m, sizeof m);
	if (arglen)
		memcpy(f.data() + sizeof h + h.pathlen + sizeof m, arg, arglen);
	return f;
}

class MisbehavingClients : public StressHost {
protected:
	void SetUp() override
	{
		StressHost::SetUp();
		if (HasFatalFailure())
			return;
		// The well-behaved client keeps a tallix node "acct" with a hook.
		ngm_mkpeer mp = {};
		snprintf(mp.type, sizeof mp.type, "tallix");
		snprintf(mp.ourhook, sizeof mp.ourhook, "k_in");
		snprintf(mp.peerhook, sizeof mp.peerhook, "acct_in");
		ASSERT_EQ(stress::client_request(&keeper_, ".", NGM_GENERIC_COOKIE, NGM_MKPEER, &mp, sizeof mp), 0);
		ngm_name nm = {};
		snprintf(nm.name, sizeof nm.name, "acct");
		ASSERT_EQ(stress::client_request(&keeper_, "k_in", NGM_GENERIC_COOKIE, NGM_NAME, &nm, sizeof nm), 0);
		ASSERT_TRUE(probe());
	}

	int raw_connect() const
	{
		int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof sa.sun_path, "%s", ngd_.sock.c_str());
		if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
			close(fd);
			return -1;
		}
		return fd;
	}

	// A raw connection that has been welcomed.
	int raw_client() const
	{
		int fd = raw_connect();
		if (fd < 0)
			return -1;
		bytes h = hello_frame();
		uint8_t buf[256];
		struct pollfd pfd = {fd, POLLIN, 0};
		if (send(fd, h.data(), h.size(), MSG_NOSIGNAL) != ssize_t(h.size()) || poll(&pfd, 1, 5000) != 1 ||
		    recv(fd, buf, sizeof buf, 0) < ssize_t(sizeof(ngw_hdr))) {
			close(fd);
			return -1;
		}
		return fd;
	}

	// The keeper's questions, answered at once.
	bool probe()
	{
		version_info v{};
		hook_info hi{};
		size_t got = 0;
		int r = stress::client_request(&keeper_, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_VERSION, nullptr, 0,
		    &v, sizeof v, &got);
		if (r != 0 || v.api_version != TALLIX_API_VERSION) {
			ADD_FAILURE() << "VERSION: " << strerror(r);
			return false;
		}
		r = stress::tallix_request(&keeper_, "acct:", "acct_in", NGM_TALLIX_HINFO, 0, &hi, sizeof hi, &got);
		if (r != 0 || got != sizeof hi) {
			ADD_FAILURE() << "HINFO: " << strerror(r);
			return false;
		}
		return true;
	}

	void many_at_once(int n)
	{
		std::atomic<int> failed{0};
		std::vector<std::thread> t;
		for (int i = 0; i < n; i++) {
			t.emplace_back([&] {
				stress::client c;
				if (stress::client_open(&c) != 0) {
					failed++;
					return;
				}
				for (int k = 0; k < 10; k++) {
					version_info v{};
					if (stress::client_request(&c, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_VERSION, nullptr,
					        0, &v, sizeof v) != 0)
						failed++;
				}
				stress::client_close(&c);
			});
		}
		for (auto &th : t)
			th.join();
		EXPECT_EQ(failed, 0) << "of " << n << " clients at once";
	}

	// Clients that go away at every step of a conversation.
	void vanishers(int n)
	{
		hook_arg arg{};
		snprintf(arg.hook_name, sizeof arg.hook_name, "acct_in");
		std::vector<int> silent;
		for (int i = 0; i < n; i++) {
			int fd = raw_connect();
			ASSERT_GE(fd, 0);
			bytes h = hello_frame();
			bytes v = send_frame("acct:", NGM_TALLIX_SHOW, &arg, HOOK_ARG_NAME_LEN, uint32_t(i));
			switch (i % 6) {
			case 0:  // gone before its hello
				break;
			case 1:  // half a hello
				send(fd, h.data(), h.size() / 2, MSG_NOSIGNAL);
				break;
			case 2:  // a request, and gone before the reply
				send(fd, h.data(), h.size(), MSG_NOSIGNAL);
				send(fd, v.data(), v.size(), MSG_NOSIGNAL);
				break;
			case 3:  // a request cut short
				send(fd, h.data(), h.size(), MSG_NOSIGNAL);
				send(fd, v.data(), v.size() - 20, MSG_NOSIGNAL);
				break;
			case 4: {  // an argument far larger than any frame
				send(fd, h.data(), h.size(), MSG_NOSIGNAL);
				bytes big = send_frame("acct:", NGM_TALLIX_HINFO, nullptr, 0, 1);
				ng_mesg m;
				memcpy(&m, big.data() + sizeof(ngw_hdr) + 6, sizeof m);
				m.header.arglen = 0xfffffff0u;
				memcpy(big.data() + sizeof(ngw_hdr) + 6, &m, sizeof m);
				send(fd, big.data(), big.size(), MSG_NOSIGNAL);
				break;
			}
			case 5:  // says nothing, for a while
				silent.push_back(fd);
				continue;
			}
			close(fd);
		}
		EXPECT_TRUE(probe()) << "with " << silent.size() << " silent connections open";
		for (int fd : silent)
			close(fd);
	}

	// Clients that ask and ask and never read.
	void non_readers(int n)
	{
		std::vector<int> fds;
		long sent = 0;
		for (int i = 0; i < n; i++) {
			int fd = raw_client();
			ASSERT_GE(fd, 0);
			bytes v = send_frame("acct:", NGM_TALLIX_VERSION, nullptr, 0, 7);
			for (int k = 0; k < 20000; k++, sent++)
				if (send(fd, v.data(), v.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
					break;
			fds.push_back(fd);
		}
		EXPECT_GT(sent, 0);
		EXPECT_TRUE(probe()) << "with " << n << " clients that do not read";
		for (int fd : fds)
			close(fd);
	}

	// Clients that send requests as fast as they are answered, while the
	// keeper's questions go on.
	void flooders(int n, int requests)
	{
		std::atomic<int> failed{0}, finished{0};
		std::vector<std::thread> t;
		for (int i = 0; i < n; i++) {
			t.emplace_back([&] {
				stress::client c;
				if (stress::client_open(&c) != 0) {
					failed++;
					return;
				}
				for (int k = 0; k < requests; k++) {
					hook_info hi{};
					if (stress::tallix_request(&c, "acct:", "acct_in", NGM_TALLIX_HINFO, 0, &hi, sizeof hi) != 0)
						failed++;
				}
				stress::client_close(&c);
				finished++;
			});
		}
		int probes = 0;
		while (finished < n) {
			EXPECT_TRUE(probe()) << "during a flood";
			probes++;
		}
		EXPECT_GT(probes, 0);
		for (auto &th : t)
			th.join();
		EXPECT_EQ(failed, 0);
	}
};

TEST_F(MisbehavingClients, OthersAreServedAndMemoryStaysBounded)
{
	const int rounds = getenv("STRESS_ROUNDS") ? atoi(getenv("STRESS_ROUNDS")) : 5;
	const long slack_kb = rss_slack_kb(8192, 40960);
	std::vector<long> rss;
	rss.push_back(support::rss_kb(ngd_.pid));
	for (int r = 0; r < rounds; r++) {
		many_at_once(200);
		vanishers(120);
		non_readers(4);
		flooders(4, 2000);
		ASSERT_TRUE(probe()) << "after round " << r;
		rss.push_back(support::rss_kb(ngd_.pid));
	}
	expect_flat_rss(rss, slack_kb);
}

// Data frames poured onto socket nodes' hooks while other clients remove
// and remake those very hooks: every frame is either delivered or refused,
// and ngd neither touches a hook it has freed nor stops serving.
TEST_F(MisbehavingClients, DataSocketHookChurn)
{
	const int seconds = getenv("STRESS_CHURN_SECONDS") ? atoi(getenv("STRESS_CHURN_SECONDS")) : 10;
	constexpr int FEEDERS = 4, CHURNERS = 2;
	std::atomic<bool> done{false}, churned{false};
	std::atomic<int> ready{0}, failed{0};
	std::atomic<long> frames{0}, churns{0};
	uint32_t ids[FEEDERS] = {};
	ngm_mkpeer mp = {};
	snprintf(mp.type, sizeof mp.type, "tallix");
	snprintf(mp.ourhook, sizeof mp.ourhook, "h");
	snprintf(mp.peerhook, sizeof mp.peerhook, "x_in");
	ngm_rmhook rh = {};
	snprintf(rh.ourhook, sizeof rh.ourhook, "h");

	std::vector<std::thread> t;
	for (int i = 0; i < FEEDERS; i++) {
		t.emplace_back([&, i] {
			int cs = -1, ds = -1;
			if (NgMkSockNode(nullptr, &cs, &ds) != 0) {
				failed++;
				ready++;
				return;
			}
			stress::client c;
			c.cs = cs;
			ngm_nodeinfo ni{};
			if (stress::client_request(&c, ".", NGM_GENERIC_COOKIE, NGM_MKPEER, &mp, sizeof mp) != 0 ||
			    stress::client_request(&c, ".", NGM_GENERIC_COOKIE, NGM_NODEINFO, nullptr, 0, &ni,
			        sizeof ni) != 0)
				failed++;
			ids[i] = ni.id;
			ready++;
			// An Ethernet frame of one UDP datagram, a new flow each time.
			uint8_t f[14 + 28] = {};
			f[12] = 0x08, f[14] = 0x45, f[17] = 28, f[22] = 64, f[23] = 17;
			f[26] = 10, f[27] = uint8_t(i), f[30] = 192, f[31] = 0, f[32] = 2, f[33] = 1;
			for (uint32_t n = 0; !done; n++) {
				memcpy(&f[28], &n, 2);
				if (NgSendData(ds, "h", f, sizeof f) != 0) {
					fprintf(stderr, "data: %s\n", strerror(errno));
					failed++;
					break;
				}
				frames++;
			}
			close(ds);
			stress::client_close(&c);
		});
	}
	while (ready < FEEDERS)
		usleep(1000);
	ASSERT_EQ(failed, 0);
	for (int i = 0; i < CHURNERS; i++) {
		t.emplace_back([&, i] {
			stress::client c;
			if (stress::client_open(&c) != 0) {
				failed++;
				return;
			}
			for (int k = i; !churned; k++) {
				char path[32];
				snprintf(path, sizeof path, "[%x]:", ids[k % FEEDERS]);
				// Both churners work on the same nodes: either may find the
				// hook gone or already there.
				int r = stress::client_request(&c, path, NGM_GENERIC_COOKIE, NGM_RMHOOK, &rh, sizeof rh);
				if (r != 0 && r != ENOENT) {
					fprintf(stderr, "rmhook: %s\n", strerror(r));
					failed++;
				}
				r = stress::client_request(&c, path, NGM_GENERIC_COOKIE, NGM_MKPEER, &mp, sizeof mp);
				if (r != 0 && r != EEXIST) {
					fprintf(stderr, "mkpeer: %s\n", strerror(r));
					failed++;
				}
				churns++;
			}
			stress::client_close(&c);
		});
	}
	int st = 0;
	pid_t gone = 0;
	for (int s = 0; s < seconds && (gone = waitpid(ngd_.pid, &st, WNOHANG)) == 0; s++)
		sleep(1);
	// The churn ends first: the feeders' nodes go with their connections.
	churned = true;
	for (int i = FEEDERS; i < FEEDERS + CHURNERS; i++)
		t[i].join();
	done = true;
	for (int i = 0; i < FEEDERS; i++)
		t[i].join();
	printf("%ld data frames sent while hooks were removed and remade %ld times\n", frames.load(),
	    churns.load());
	if (gone == 0)
		gone = waitpid(ngd_.pid, &st, WNOHANG);
	if (gone == ngd_.pid) {
		ngd_.pid = -1;
		ngd_.wait_status = st;
		FAIL() << "ngd died (status " << st << "); see " << ngd_.log;
	}
	EXPECT_EQ(failed, 0);
	EXPECT_GT(frames, 0);
	EXPECT_GT(churns, 0);
	EXPECT_TRUE(probe()) << "after the churn";
}

// One client takes every connection ngd gives and starts paced replays
// on node after node: what ngd cannot serve is refused (EUSERS for a
// connection, EAGAIN for a replay), the
// clients it serves are answered, and nothing ends it.
TEST_F(MisbehavingClients, ConnectionsAndReplaysAtTheLimits)
{
	// A capture of two frames a minute apart: a paced replay of it runs on.
	std::string pcap = ngd_.dir + "/slow.pcap";
	{
		FILE *f = fopen(pcap.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
		fwrite(gh, sizeof gh, 1, f);
		uint8_t frame[14 + 28] = {};
		frame[12] = 0x08, frame[14] = 0x45, frame[17] = 28, frame[22] = 64, frame[23] = 17;
		for (uint32_t t : {1700000000u, 1700000060u}) {
			uint32_t rh[4] = {t, 0, sizeof frame, sizeof frame};
			fwrite(rh, sizeof rh, 1, f);
			fwrite(frame, sizeof frame, 1, f);
		}
		ASSERT_EQ(fclose(f), 0);
	}

	std::vector<stress::client> held;
	int refusal = 0;
	for (int i = 0; i < 400; i++) {
		stress::client c;
		int r = stress::client_open(&c);
		if (r != 0) {
			refusal = r;
			break;
		}
		held.push_back(c);
	}
	EXPECT_EQ(refusal, EUSERS) << "after " << held.size() << " connections";
	EXPECT_GE(held.size(), 100u);
	EXPECT_TRUE(probe()) << "with " << held.size() << " connections held";

	// Replays from one connection, until they are refused.
	stress::client &c = held.front();
	uint32_t pace = NG_PCAP_PACE_RECORDED;
	int started = 0, error = 0;
	for (int i = 0; i < 200 && error == 0; i++) {
		char hook[16];
		snprintf(hook, sizeof hook, "p%d", i);
		ngm_mkpeer mp = {};
		snprintf(mp.type, sizeof mp.type, "pcap");
		snprintf(mp.ourhook, sizeof mp.ourhook, "%s", hook);
		snprintf(mp.peerhook, sizeof mp.peerhook, "out");
		ASSERT_EQ(stress::client_request(&c, ".", NGM_GENERIC_COOKIE, NGM_MKPEER, &mp, sizeof mp), 0);
		ASSERT_EQ(stress::client_request(&c, hook, NGM_PCAP_COOKIE, NGM_PCAP_SET_FILE, pcap.c_str(),
		              pcap.size() + 1), 0);
		ASSERT_EQ(stress::client_request(&c, hook, NGM_PCAP_COOKIE, NGM_PCAP_SET_PACE, &pace, sizeof pace), 0);
		error = stress::client_request(&c, hook, NGM_PCAP_COOKIE, NGM_PCAP_START, nullptr, 0);
		if (error == 0)
			started++;
	}
	EXPECT_EQ(error, EAGAIN) << "after " << started << " replays";
	EXPECT_GT(started, 0);
	EXPECT_TRUE(probe()) << "with " << started << " replays running";
	for (auto &h : held)
		stress::client_close(&h);
	// A connection ends with its thread; then a new client is served.
	stress::client again;
	int r = EUSERS;
	for (int i = 0; i < 500 && (r == EAGAIN || r == EUSERS); i++) {
		r = stress::client_open(&again);
		if (r == EAGAIN || r == EUSERS)
			usleep(10000);
	}
	EXPECT_EQ(r, 0);
	stress::client_close(&again);
	EXPECT_TRUE(probe());
}

// A client that makes node after node is refused (ENOSPC) before a list
// of every node outgrows a reply: listing still works for everyone.
TEST_F(MisbehavingClients, NodeListAlwaysFits)
{
	stress::client c;
	ASSERT_EQ(stress::client_open(&c), 0);
	int made = 0, error = 0;
	for (; made < 4000; made++) {
		ngm_mknode mk = {};
		snprintf(mk.type, sizeof mk.type, "tallix");
		ngm_nodeinfo ni{};
		error = stress::client_request(&c, ".", NGM_GENERIC_COOKIE, NGM_MKNODE, &mk, sizeof mk, &ni, sizeof ni);
		if (error != 0)
			break;
	}
	EXPECT_EQ(error, ENOSPC) << "after " << made << " nodes";
	EXPECT_GE(made, 1000);
	std::vector<uint8_t> list(NGW_ARGLEN_MAX);
	size_t got = 0;
	ASSERT_EQ(stress::client_request(&keeper_, ".", NGM_GENERIC_COOKIE, NGM_LISTNODES, nullptr, 0, list.data(),
	              list.size(), &got), 0);
	ngm_nodelist nl;
	memcpy(&nl, list.data(), sizeof nl);
	EXPECT_GE(nl.count, uint32_t(made));
	EXPECT_EQ(got, sizeof nl + nl.count * sizeof(ngm_nodeinfo));
	stress::client_close(&c);
	EXPECT_TRUE(probe());
}

}  // namespace
