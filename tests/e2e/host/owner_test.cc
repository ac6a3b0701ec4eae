// Who owns a flow, end to end: ngd runs in one of two network namespaces
// joined by a veth pair, with tallix nodes on its end of the link, while
// processes of three different users talk TCP and UDP across it. The
// records name the owner of each flow's local socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/netns.h"
#include "support/ngd.h"
#include "support/pcap.h"
#include "traffic_harness.h"

using namespace support;
using namespace traffic;

namespace {

// Owners: two users in ngd's namespace, one on the far side.
constexpr uid_t SERVER_UID = 5101, TALKER_UID = 5102, FAR_UID = 5103;
// The provider refreshes every 250 ms; one dump takes well under a
// millisecond here. A socket older than this is in every lookup's table.
constexpr int STALENESS_MS = 250 + 150;

bool is_root()
{
	return geteuid() == 0;
}

// ---- processes of other users ----------------------------------------------

// A process in a network namespace, under another user's ids. It sets
// itself up, says it is ready, waits for the word to go, runs, and exits
// with 0 when all went as planned.
struct user_proc {
	pid_t pid = -1;
	int ready = -1, go = -1;

	user_proc(const std::string &ns, uid_t uid, const std::function<int()> &setup,
	    const std::function<int()> &run)
	{
		int r[2], g[2];
		if (pipe2(r, O_CLOEXEC) != 0 || pipe2(g, O_CLOEXEC) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			close(r[0]);
			close(g[1]);
			if (!enter_netns(ns) || setgroups(0, nullptr) != 0 ||
			    setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
				_exit(90);
			if (setup() != 0)
				_exit(91);
			char c = 1;
			if (write(r[1], &c, 1) != 1 || read(g[0], &c, 1) != 1)
				_exit(92);
			_exit(run());
		}
		close(r[1]);
		close(g[0]);
		ready = r[0];
		go = g[1];
	}
	user_proc(const user_proc &) = delete;
	user_proc &operator=(const user_proc &) = delete;

	bool wait_ready()
	{
		pollfd p = {ready, POLLIN, 0};
		char c;
		return pid > 0 && poll(&p, 1, 5000) == 1 && read(ready, &c, 1) == 1;
	}
	void start()
	{
		char c = 1;
		if (write(go, &c, 1) != 1) {
			// The child is gone; finish() reports it.
		}
	}
	// The exit status; -1 when it had to be killed.
	int finish()
	{
		if (pid <= 0)
			return -1;
		int st = wait_for(pid, 10000);
		pid = -1;
		return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	~user_proc()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		close(ready);
		close(go);
	}
};

sockaddr_in sin4(const std::string &addr, uint16_t port)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
	return sa;
}

// A socket of the type bound to addr:port, with a receive time-out so
// that nothing waits for long.
int bound(int type, const std::string &addr, uint16_t port)
{
	int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	timeval tv{3, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	sockaddr_in sa = sin4(addr, port);
	if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// A TCP server that takes one connection, reads it to its end and answers.
struct tcp_server {
	int fd = -1;
	int setup(const std::string &addr, uint16_t port)
	{
		fd = bound(SOCK_STREAM, addr, port);
		return fd >= 0 && listen(fd, 4) == 0 ? 0 : 1;
	}
	int serve()
	{
		int c = accept(fd, nullptr, nullptr);
		if (c < 0)
			return 2;
		timeval tv{3, 0};
		setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		char buf[4096];
		ssize_t n;
		long total = 0;
		while ((n = read(c, buf, sizeof buf)) > 0)
			total += n;
		int rc = n == 0 && total > 0 && write(c, "ok", 2) == 2 ? 0 : 3;
		close(c);
		close(fd);
		return rc;
	}
};

int tcp_client(const std::string &to, uint16_t port, size_t bytes)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	timeval tv{3, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	sockaddr_in sa = sin4(to, port);
	if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
		return 2;
	std::string data(bytes, 'x');
	if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
		return 3;
	shutdown(fd, SHUT_WR);
	char buf[8];
	ssize_t n = read(fd, buf, sizeof buf);
	close(fd);
	return n == 2 ? 0 : 4;
}

// A UDP socket that answers `count` datagrams.
struct udp_echo {
	int fd = -1;
	int count = 0;
	int setup(const std::string &addr, uint16_t port, int n)
	{
		count = n;
		fd = bound(SOCK_DGRAM, addr, port);
		return fd >= 0 ? 0 : 1;
	}
	int serve()
	{
		for (int i = 0; i < count; i++) {
			char buf[512];
			sockaddr_in from{};
			socklen_t fl = sizeof from;
			ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
			if (n < 0 || sendto(fd, buf, n, 0, reinterpret_cast<sockaddr *>(&from), fl) != n)
				return 2;
		}
		close(fd);
		return 0;
	}
};

// A UDP socket that sends `count` datagrams and, if asked, waits for the
// answer to each.
struct udp_talker {
	int fd = -1;
	int setup(const std::string &addr, uint16_t port)
	{
		fd = bound(SOCK_DGRAM, addr, port);
		return fd >= 0 ? 0 : 1;
	}
	int talk(const std::string &to, uint16_t port, int count, bool answered)
	{
		sockaddr_in sa = sin4(to, port);
		for (int i = 0; i < count; i++) {
			char buf[512] = "datagram";
			if (sendto(fd, buf, 100, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 100)
				return 2;
			if (answered && recv(fd, buf, sizeof buf, 0) != 100)
				return 3;
			sleep_ms(2);
		}
		close(fd);
		return 0;
	}
};

// ---- the records -----------------------------------------------------------

struct record {
	std::string src, dst;
	int sport = 0, dport = 0, proto = 0;
	long packets = 0, bytes = 0, uid = 0;
};

// The lines of `tallixctl show` for one hook: verbose lines with a uid
// column (8 fields) or plain ones (5 fields).
std::vector<record> parse_records(const std::string &text)
{
	std::vector<record> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> f;
		std::istringstream ls(line);
		std::string w;
		while (std::getline(ls, w, '\t'))
			f.push_back(w);
		record r;
		if (f.size() == 8) {
			r = record{f[0], f[2], std::stoi(f[1]), std::stoi(f[3]), std::stoi(f[4]),
			    std::stol(f[5]), std::stol(f[6]), std::stol(f[7])};
		} else if (f.size() == 5) {
			r = record{f[0], f[1], 0, 0, 0, std::stol(f[2]), std::stol(f[3]), std::stol(f[4])};
		} else {
			continue;
		}
		out.push_back(r);
	}
	return out;
}

// Where ngd takes owners from: the kernel's socket events (with the
// socket lists to fill and repair), or the socket lists alone.
enum class source { events, polling };

std::string source_name(const testing::TestParamInfo<source> &p)
{
	return p.param == source::events ? "events" : "polling";
}

struct owner_setup {
	netns_pair net;
	ngd_process ngd;
	std::string A, B;   // the two link addresses: ngd's end and the far end

	// ngd's environment: NGD_OWNER_EVENTS=off for polling; a ring size.
	bool start(std::string *why, source src = source::events, const std::string &ring_bytes = "")
	{
		if (!net.ok) {
			*why = net.error;
			return false;
		}
		A = net.addr_a;
		B = net.addr_b;
		if (src == source::polling)
			setenv("NGD_OWNER_EVENTS", "off", 1);
		if (!ring_bytes.empty())
			setenv("NGD_OWNER_RING_BYTES", ring_bytes.c_str(), 1);
		bool started = ngd.start(MODULE_DIR, {}, netns_exec(net.ns_a));
		unsetenv("NGD_OWNER_EVENTS");
		unsetenv("NGD_OWNER_RING_BYTES");
		if (!started) {
			*why = "ngd: " + ngd.log_text();
			return false;
		}
		// A build with the BPF program on a kernel with BTF must read
		// events; elsewhere the events tests have nothing to show.
		if (src == source::events && ngd.log_text().find("socket owners: kernel events (") == std::string::npos) {
#if TALLIX_OWNER_EVENTS_BUILT
			if (access("/sys/kernel/btf/vmlinux", R_OK) == 0) {
				*why = "no kernel events: " + ngd.log_text();
				return false;
			}
#endif
			*why = "skip";
			return false;
		}
		// "acct" keys by flow and owner on the Ethernet hooks; "plain"
		// saves uids without verbose keys on the IP hooks.
		const std::string ifp = net.if_a + ":";
		for (const std::string &c : {
		         "mkpeer " + ifp + " tallix in_ether acct_in",
		         "name " + ifp + "in_ether acct",
		         "connect " + ifp + " acct: out_ether acct_out",
		         "mkpeer " + ifp + " tallix in_ip plain_in",
		         "name " + ifp + "in_ip plain",
		         "connect " + ifp + " plain: out_ip plain_out",
		     }) {
			run_result r = ngd.ngctl(c);
			if (r.status != 0) {
				*why = c + ": " + r.out + ngd.log_text();
				return false;
			}
		}
		for (const char *c : {"acct:acct threshold 10000", "acct:acct verbose 1", "acct:acct saveuid 1",
		         "plain:plain threshold 10000",
		         "plain:plain dlt RAW", "plain:plain saveuid 1"}) {
			run_result r = tallixctl(c);
			if (r.status != 0 || !r.out.empty()) {
				*why = std::string("tallixctl ") + c + ": " + r.out;
				return false;
			}
		}
		return true;
	}
	run_result tallixctl(const std::string &args) const
	{
		return sh("NGD_SOCKET=" + ngd.sock + " " + TALLIXCTL_PATH + " " + args);
	}
	// Checkpoints the node and lists one hook ("-i" or "-o").
	std::vector<record> period(const std::string &node, const std::string &which)
	{
		return parse_records(tallixctl(which + " " + node + ":" + node + " show").out);
	}
	bool checkpoint(const std::string &node)
	{
		tallixctl(node + ":" + node + " clear");
		return tallixctl(node + ":" + node + " checkpoint").status == 0;
	}
};

std::string describe(const std::vector<record> &rs)
{
	std::ostringstream o;
	for (const record &r : rs)
		o << r.src << ":" << r.sport << " > " << r.dst << ":" << r.dport << " p" << r.proto << " n"
		  << r.packets << " uid " << r.uid << "\n";
	return o.str();
}

// The uids of the records that match.
std::set<long> uids(const std::vector<record> &rs, const std::function<bool(const record &)> &match)
{
	std::set<long> u;
	for (const record &r : rs)
		if (match(r))
			u.insert(r.uid);
	return u;
}

// Starts the setup, or skips the test where its source cannot run.
#define START_OR_SKIP(s, ...)                                                               \
	do {                                                                                    \
		if (!is_root())                                                                     \
			GTEST_SKIP() << "needs root: makes network namespaces and runs processes as other users"; \
		std::string why_;                                                                   \
		if (!(s).start(&why_, __VA_ARGS__)) {                                               \
			if (why_ == "skip")                                                             \
				GTEST_SKIP() << "no kernel socket events here: " << (s).ngd.log_text();    \
			FAIL() << why_;                                                                 \
		}                                                                                   \
	} while (0)

struct Owner : testing::TestWithParam<source> {};

TEST_P(Owner, EachFlowCarriesItsLocalSocketsOwner)
{
	owner_setup s;
	START_OR_SKIP(s, GetParam());
	const std::string A = s.A, B = s.B;
	const std::string &ns_a = s.net.ns_a, &ns_b = s.net.ns_b;

	// In ngd's namespace: a TCP server of one user on A:5001, a UDP socket
	// of another on A:5002, and a UDP socket of that user on the
	// any-address, port 5004. Far side: a UDP echo on B:5003.
	tcp_server server;
	udp_talker talker;
	udp_echo any_echo, far_echo;
	user_proc p_server(ns_a, SERVER_UID, [&] { return server.setup(A, 5001); }, [&] { return server.serve(); });
	user_proc p_talker(ns_a, TALKER_UID, [&] { return talker.setup(A, 5002); },
	    [&] { return talker.talk(B, 5003, 5, true); });
	user_proc p_any(ns_a, TALKER_UID, [&] { return any_echo.setup("0.0.0.0", 5004, 3); },
	    [&] { return any_echo.serve(); });
	user_proc p_far(ns_b, FAR_UID, [&] { return far_echo.setup(B, 5003, 5); }, [&] { return far_echo.serve(); });
	udp_talker far_talker, far_closed;
	user_proc p_client(ns_b, FAR_UID, [] { return 0; }, [&] { return tcp_client(A, 5001, 20000); });
	user_proc p_far_any(ns_b, FAR_UID, [&] { return far_talker.setup(B, 5005); },
	    [&] { return far_talker.talk(A, 5004, 3, true); });
	user_proc p_closed(ns_b, FAR_UID, [&] { return far_closed.setup(B, 5006); },
	    [&] { return far_closed.talk(A, 5009, 3, false); });
	for (user_proc *p : {&p_server, &p_talker, &p_any, &p_far, &p_client, &p_far_any, &p_closed})
		ASSERT_TRUE(p->wait_ready());
	// Every socket is older than the staleness bound before it talks.
	sleep_ms(STALENESS_MS);
	for (user_proc *p : {&p_server, &p_far, &p_any, &p_client, &p_talker, &p_far_any, &p_closed})
		p->start();
	for (user_proc *p : {&p_server, &p_far, &p_any, &p_client, &p_talker, &p_far_any, &p_closed})
		EXPECT_EQ(p->finish(), 0);
	sleep_ms(300);   // the capture rings hand over what they hold

	ASSERT_TRUE(s.checkpoint("acct"));
	ASSERT_TRUE(s.checkpoint("plain"));
	std::vector<record> in = s.period("acct", "-i"), out = s.period("acct", "-o");
	const std::string seen = "in:\n" + describe(in) + "out:\n" + describe(out) + s.ngd.log_text();

	auto flow = [](const std::string &src, int sport, const std::string &dst, int dport, int proto) {
		return [=](const record &r) {
			return r.src == src && r.dst == dst && r.proto == proto && (sport == 0 || r.sport == sport) &&
			    (dport == 0 || r.dport == dport);
		};
	};
	struct {
		const char *what;
		const std::vector<record> &hook;
		std::function<bool(const record &)> match;
		long uid;
	} cases[] = {
	    {"tcp to the server", in, flow(B, 0, A, 5001, 6), SERVER_UID},
	    {"tcp from the server", out, flow(A, 5001, B, 0, 6), SERVER_UID},
	    {"udp to the talker", in, flow(B, 5003, A, 5002, 17), TALKER_UID},
	    {"udp from the talker", out, flow(A, 5002, B, 5003, 17), TALKER_UID},
	    {"udp to a closed port", in, flow(B, 5006, A, 5009, 17), -1},
	};
	const bool events = GetParam() == source::events;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::set<long> got = uids(c.hook, c.match);
		// The lists alone know a socket until the last one that held it: a
		// connection's last packets, after its close, may have no owner.
		if (!events && c.uid != -1 && got.size() == 2)
			got.erase(-1);
		EXPECT_EQ(got, std::set<long>{c.uid}) << seen;
	}
	// The UDP socket on the any-address owns no flow until it answers: from
	// its first answer on it holds A:5004 as it sends from there. The lists
	// alone never see that.
	const std::set<long> any_in = events ? std::set<long>{-1, long(TALKER_UID)} : std::set<long>{-1};
	const std::set<long> any_out = events ? std::set<long>{long(TALKER_UID)} : std::set<long>{-1};
	EXPECT_EQ(uids(in, flow(B, 5005, A, 5004, 17)), any_in) << seen;
	EXPECT_EQ(uids(out, flow(A, 5004, B, 5005, 17)), any_out) << seen;
	// The far side's user owns nothing here, and ICMP has no owner.
	for (const auto *hook : {&in, &out}) {
		EXPECT_TRUE(uids(*hook, [](const record &r) { return r.uid == FAR_UID; }).empty()) << seen;
		for (long u : uids(*hook, [](const record &r) { return r.proto == 1; }))
			EXPECT_EQ(u, 0) << seen;
	}

	// Without verbose keys nothing is looked up: uid 0 everywhere.
	std::vector<record> plain_in = s.period("plain", "-i"), plain_out = s.period("plain", "-o");
	ASSERT_FALSE(plain_in.empty());
	ASSERT_FALSE(plain_out.empty());
	for (const auto *hook : {&plain_in, &plain_out})
		EXPECT_EQ(uids(*hook, [](const record &) { return true; }), std::set<long>{0}) << describe(*hook);
}

// A port given up by one user and taken by another: once the new socket
// is older than the staleness bound (at once, with events), its flows are
// the new owner's.
TEST_P(Owner, ReusedPortBelongsToTheNewOwner)
{
	owner_setup s;
	START_OR_SKIP(s, GetParam());
	const std::string A = s.A;

	for (uid_t owner : {SERVER_UID, TALKER_UID}) {
		SCOPED_TRACE(owner);
		tcp_server server;
		user_proc p_server(s.net.ns_a, owner, [&] { return server.setup(A, 5001); },
		    [&] { return server.serve(); });
		user_proc p_client(s.net.ns_b, FAR_UID, [] { return 0; }, [&] { return tcp_client(A, 5001, 5000); });
		ASSERT_TRUE(p_server.wait_ready());
		ASSERT_TRUE(p_client.wait_ready());
		sleep_ms(STALENESS_MS);
		p_server.start();
		p_client.start();
		EXPECT_EQ(p_server.finish(), 0);
		EXPECT_EQ(p_client.finish(), 0);
		sleep_ms(300);

		ASSERT_TRUE(s.checkpoint("acct"));
		std::vector<record> in = s.period("acct", "-i"), out = s.period("acct", "-o");
		// The lists alone cannot tell when after its last listing a socket
		// went: its last packets may be no one's, never the other user's.
		std::set<long> want = {long(owner)};
		for (auto *hook : {&in, &out}) {
			std::set<long> got = uids(*hook, [hook, &in](const record &r) {
				return r.proto == 6 && (hook == &in ? r.dport : r.sport) == 5001;
			});
			if (GetParam() == source::polling)
				got.erase(-1);
			EXPECT_EQ(got, want) << describe(*hook);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Sources, Owner, testing::Values(source::events, source::polling), source_name);

// ---- short connections -----------------------------------------------------

// Reads what a child wrote into a pipe: its sockets' local ports.
std::vector<uint16_t> read_ports(int fd)
{
	std::vector<uint16_t> ports;
	uint16_t p;
	while (read(fd, &p, sizeof p) == sizeof p)
		ports.push_back(p);
	return ports;
}

// `count` TCP connections to to:port one after the other, each sending a
// little and closing; writes each one's local port (host order) to `out`.
int short_connections(const std::string &to, uint16_t port, int count, int out)
{
	for (int i = 0; i < count; i++) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		timeval tv{3, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		sockaddr_in sa = sin4(to, port);
		if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
			return 2;
		sockaddr_in me{};
		socklen_t ml = sizeof me;
		getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml);
		uint16_t p = ntohs(me.sin_port);
		if (write(out, &p, sizeof p) != sizeof p)
			return 5;
		char buf[8] = "request";
		if (write(fd, buf, sizeof buf) != sizeof buf)
			return 3;
		shutdown(fd, SHUT_WR);
		ssize_t n = read(fd, buf, sizeof buf);
		close(fd);
		if (n != 2)
			return 4;
	}
	return 0;
}

// Accepts `count` connections, one at a time: reads each to its end and
// answers.
int serve_connections(int lfd, int count)
{
	for (int i = 0; i < count; i++) {
		int c = accept(lfd, nullptr, nullptr);
		if (c < 0)
			return 2;
		timeval tv{3, 0};
		setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		char buf[64];
		while (read(c, buf, sizeof buf) > 0) {
		}
		if (write(c, "ok", 2) != 2)
			return 3;
		close(c);
	}
	return 0;
}

// 200 connections of well under a millisecond each, of four users, through
// the veth. With events every packet of every connection is its owner's:
// one record per connection and hook, none -1. Polling alone may miss
// them (-1, or a connection split in two records) but never names
// another user.
TEST_P(Owner, ShortTcpConnectionsCarryTheirOwners)
{
	owner_setup s;
	START_OR_SKIP(s, GetParam());
	constexpr int USERS = 4, EACH = 50;
	constexpr uint16_t PORT = 7100;
	const std::string A = s.A, B = s.B;

	int lfd = -1;
	user_proc server(s.net.ns_b, FAR_UID, [&] {
		lfd = bound(SOCK_STREAM, B, PORT);
		return lfd >= 0 && listen(lfd, 256) == 0 ? 0 : 1;
	}, [&] { return serve_connections(lfd, USERS * EACH); });
	int pipes[USERS][2];
	std::vector<std::unique_ptr<user_proc>> clients;
	for (int u = 0; u < USERS; u++) {
		ASSERT_EQ(pipe2(pipes[u], O_CLOEXEC), 0);
		int out = pipes[u][1];
		clients.push_back(std::make_unique<user_proc>(s.net.ns_a, uid_t(5201 + u), [] { return 0; },
		    [&, out] { return short_connections(B, PORT, EACH, out); }));
		close(pipes[u][1]);
	}
	ASSERT_TRUE(server.wait_ready());
	for (auto &c : clients)
		ASSERT_TRUE(c->wait_ready());
	server.start();
	for (auto &c : clients)
		c->start();
	std::map<int, long> owner_of;   // local port -> uid
	for (int u = 0; u < USERS; u++) {
		EXPECT_EQ(clients[size_t(u)]->finish(), 0);
		for (uint16_t p : read_ports(pipes[u][0]))
			owner_of[p] = 5201 + u;
		close(pipes[u][0]);
	}
	EXPECT_EQ(server.finish(), 0);
	ASSERT_EQ(owner_of.size(), size_t(USERS * EACH));
	sleep_ms(300);   // the capture rings hand over what they hold

	ASSERT_TRUE(s.checkpoint("acct"));
	std::vector<record> in = s.period("acct", "-i"), out = s.period("acct", "-o");
	const std::string seen = "in:\n" + describe(in) + "out:\n" + describe(out) + s.ngd.log_text();
	struct {
		const char *what;
		const std::vector<record> &hook;
		bool outgoing;
	} hooks[] = {{"in", in, false}, {"out", out, true}};
	for (const auto &h : hooks) {
		SCOPED_TRACE(h.what);
		std::map<int, std::vector<long>> uids_of;   // local port -> the uids of its records
		for (const record &r : h.hook) {
			bool ours = r.proto == 6 && (h.outgoing ? r.dst == B && r.dport == PORT : r.src == B && r.sport == PORT);
			if (ours)
				uids_of[h.outgoing ? r.sport : r.dport].push_back(r.uid);
		}
		long wrong = 0, missed = 0, split = 0;
		for (const auto &[port, us] : uids_of) {
			auto it = owner_of.find(port);
			ASSERT_NE(it, owner_of.end()) << "a record of no connection: port " << port << "\n" << seen;
			split += us.size() > 1;
			for (long u : us) {
				wrong += u != it->second && u != -1;
				missed += u == -1;
			}
		}
		EXPECT_EQ(wrong, 0) << seen;
		if (GetParam() == source::events) {
			EXPECT_EQ(uids_of.size(), owner_of.size()) << seen;
			EXPECT_EQ(missed, 0) << seen;
			EXPECT_EQ(split, 0) << seen;
		}
	}
}

// UDP sockets from their first datagram: bound ones (sending first, or
// answering), one bound by its first send (on the any-address: it holds
// the address it sends from), and a connected one. No socket is older
// than a refresh.
TEST_P(Owner, UdpSocketsFromTheirFirstDatagram)
{
	owner_setup s;
	START_OR_SKIP(s, GetParam());
	const std::string A = s.A, B = s.B;
	constexpr uid_t AUTO_UID = 5105, CONNECTED_UID = 5106;

	udp_echo far_echo, echo;
	udp_talker talker, far_talker;
	user_proc p_far(s.net.ns_b, FAR_UID, [&] { return far_echo.setup(B, 7200, 9); }, [&] { return far_echo.serve(); });
	user_proc p_echo(s.net.ns_a, SERVER_UID, [&] { return echo.setup(A, 7202, 3); }, [&] { return echo.serve(); });
	user_proc p_talker(s.net.ns_a, TALKER_UID, [] { return 0; }, [&] {
		return talker.setup(A, 7201) == 0 ? talker.talk(B, 7200, 3, true) : 1;
	});
	user_proc p_far_talker(s.net.ns_b, FAR_UID, [&] { return far_talker.setup(B, 7203); },
	    [&] { return far_talker.talk(A, 7202, 3, true); });
	auto unbound_talk = [&](bool connected) {
		int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		timeval tv{3, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		sockaddr_in sa = sin4(B, 7200);
		if (connected && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
			return 2;
		for (int i = 0; i < 3; i++) {
			char buf[100] = "datagram";
			ssize_t n = connected ? send(fd, buf, sizeof buf, 0)
			                      : sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
			if (n != sizeof buf || recv(fd, buf, sizeof buf, 0) != sizeof buf)
				return 3;
		}
		close(fd);
		return 0;
	};
	user_proc p_auto(s.net.ns_a, AUTO_UID, [] { return 0; }, [&] { return unbound_talk(false); });
	user_proc p_conn(s.net.ns_a, CONNECTED_UID, [] { return 0; }, [&] { return unbound_talk(true); });
	std::vector<user_proc *> all = {&p_far, &p_echo, &p_talker, &p_far_talker, &p_auto, &p_conn};
	for (user_proc *p : all)
		ASSERT_TRUE(p->wait_ready());
	for (user_proc *p : all)
		p->start();
	for (user_proc *p : all)
		EXPECT_EQ(p->finish(), 0);
	sleep_ms(300);

	ASSERT_TRUE(s.checkpoint("acct"));
	std::vector<record> in = s.period("acct", "-i"), out = s.period("acct", "-o");
	const std::string seen = "in:\n" + describe(in) + "out:\n" + describe(out) + s.ngd.log_text();
	auto udp_local = [&](const std::vector<record> &hook, bool outgoing, int lport) {
		return uids(hook, [&, outgoing, lport](const record &r) {
			return r.proto == 17 && (outgoing ? r.src == A && (lport == 0 || r.sport == lport) && r.dst == B
			                                  : r.dst == A && (lport == 0 || r.dport == lport) && r.src == B);
		});
	};
	struct {
		const char *what;
		int lport;
		long uid;
	} cases[] = {
	    {"bound, sends first", 7201, TALKER_UID},
	    {"bound, answers", 7202, SERVER_UID},
	};
	for (const auto &c : cases)
		for (bool outgoing : {false, true}) {
			SCOPED_TRACE(std::string(c.what) + (outgoing ? ", out" : ", in"));
			std::set<long> got = udp_local(outgoing ? out : in, outgoing, c.lport);
			if (GetParam() == source::events) {
				EXPECT_EQ(got, std::set<long>{c.uid}) << seen;
			} else {
				EXPECT_FALSE(got.empty()) << seen;
				got.erase(-1);
				got.erase(c.uid);
				EXPECT_TRUE(got.empty()) << seen;
			}
		}
	// The other two sockets took ephemeral ports: every other UDP record
	// of ngd's side is one of theirs.
	for (bool outgoing : {false, true}) {
		SCOPED_TRACE(outgoing ? "out" : "in");
		std::set<long> auto_or_connected;
		for (const record &r : outgoing ? out : in) {
			int lport = outgoing ? r.sport : r.dport;
			if (r.proto == 17 && lport != 7201 && lport != 7202 && (outgoing ? r.src == A : r.dst == A))
				auto_or_connected.insert(r.uid);
		}
		// The socket bound by its first send is on the any-address and
		// sends from A; the connected one has an address of its own.
		std::set<long> want = {long(AUTO_UID), long(CONNECTED_UID)};
		if (GetParam() == source::events) {
			EXPECT_EQ(auto_or_connected, want) << seen;
		} else {
			want.insert(-1);
			for (long u : auto_or_connected)
				EXPECT_TRUE(want.count(u)) << u << "\n" << seen;
		}
	}
}

// A ring too small for a burst: 300 UDP binds at once, while short TCP
// connections go on. The lost events are counted and said; packets of
// that time have no owner (-1), never a wrong one; once the connections
// are over, the socket lists repair the tables, so the bound sockets'
// datagrams sent later are their owner's.
TEST(OwnerSmallRing, LostEventsAreCountedAndRepaired)
{
	owner_setup s;
	START_OR_SKIP(s, source::events, "4096");
	const std::string A = s.A, B = s.B;
	constexpr int SOCKETS = 300;
	constexpr uid_t BINDER_UID = 5301, CLIENT_UID = 5302;

	int lfd = -1;
	user_proc server(s.net.ns_b, FAR_UID, [&] {
		lfd = bound(SOCK_STREAM, B, 7100);
		return lfd >= 0 && listen(lfd, 256) == 0 ? 0 : 1;
	}, [&] { return serve_connections(lfd, 100); });
	int ports[2];
	ASSERT_EQ(pipe2(ports, O_CLOEXEC), 0);
	user_proc client(s.net.ns_a, CLIENT_UID, [] { return 0; },
	    [&] { return short_connections(B, 7100, 100, ports[1]); });
	close(ports[1]);
	int done[2];   // the client's end, told to the binder
	ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
	user_proc binder(s.net.ns_a, BINDER_UID, [] { return 0; }, [&] {
		std::vector<int> fds;
		for (int i = 0; i < SOCKETS; i++) {
			int fd = bound(SOCK_DGRAM, A, 0);
			if (fd < 0)
				return 2;
			fds.push_back(fd);
		}
		char c;
		if (read(done[0], &c, 1) != 1)
			return 4;
		sleep_ms(STALENESS_MS);   // a repairing dump has run by now
		sockaddr_in sa = sin4(B, 9);
		for (int fd : fds)
			if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 1)
				return 3;
		// The closes at exit overflow the ring again; lookups of the
		// datagrams come first.
		sleep_ms(300);
		return 0;
	});
	close(done[0]);
	for (user_proc *p : {&binder, &server, &client})
		ASSERT_TRUE(p->wait_ready());
	for (user_proc *p : {&server, &client, &binder})
		p->start();
	EXPECT_EQ(client.finish(), 0);
	EXPECT_EQ(server.finish(), 0);
	ASSERT_EQ(write(done[1], "x", 1), 1);
	close(done[1]);
	EXPECT_EQ(binder.finish(), 0);
	read_ports(ports[0]);
	close(ports[0]);
	sleep_ms(300);

	ASSERT_TRUE(s.checkpoint("acct"));
	std::vector<record> in = s.period("acct", "-i"), out = s.period("acct", "-o");
	const std::string log = s.ngd.log_text();
	const std::string seen = "in:\n" + describe(in) + "out:\n" + describe(out) + log;
	EXPECT_NE(log.find("kernel events lost"), std::string::npos) << log;
	std::set<long> udp = uids(out, [&](const record &r) { return r.proto == 17 && r.dst == B && r.dport == 9; });
	EXPECT_EQ(udp, std::set<long>{long(BINDER_UID)}) << seen;
	// (A datagram or two may wait for the neighbour and be dropped.)
	EXPECT_GE(long(std::count_if(out.begin(), out.end(), [&](const record &r) { return r.proto == 17 && r.dport == 9; })),
	    long(SOCKETS) * 9 / 10);
	for (const auto *hook : {&in, &out})
		for (long u : uids(*hook, [](const record &r) { return r.proto == 6; }))
			EXPECT_TRUE(u == CLIENT_UID || u == -1) << u << "\n" << seen;
}

// ---- attacks on the owners -------------------------------------------------

// What one hook billed: packets per uid of the records that match.
std::map<long, long> packets_by_uid(const std::vector<record> &rs, const std::function<bool(const record &)> &match)
{
	std::map<long, long> n;
	for (const record &r : rs)
		if (match(r))
			n[r.uid] += r.packets;
	return n;
}

std::string figures(const std::map<long, long> &n)
{
	std::ostringstream o;
	for (const auto &[uid, packets] : n)
		o << " uid " << uid << ": " << packets;
	return o.str();
}

// A victim's short-lived bound UDP sockets (three round trips each) while
// two other users bind, send from and close sockets on the same address
// as fast as they can, so that the victim's ports are taken by them
// within moments of being given up. Every packet of the victim is the
// victim's or no one's (-1), and no churner's packet is the victim's.
TEST(OwnerStorm, ChurnByOtherUsersNeverMovesTheVictimsPackets)
{
	owner_setup s;
	START_OR_SKIP(s, source::events);
	const std::string A = s.A, B = s.B;
	constexpr uid_t VICTIM_UID = 5401, CHURN_UID[2] = {5402, 5403};
	constexpr uint16_t VICTIM_PORT = 7300, CHURN_PORT = 7301;
	constexpr int VICTIM_SOCKETS = 300, ROUNDS = 3;
	constexpr int CHURN_MS = 3000;
	constexpr long CHURN_MAX = 600000;   // sockets per churner at most

	udp_echo echo;
	user_proc p_echo(s.net.ns_b, FAR_UID, [&] { return echo.setup(B, VICTIM_PORT, VICTIM_SOCKETS * ROUNDS); },
	    [&] { return echo.serve(); });
	user_proc victim(s.net.ns_a, VICTIM_UID, [] { return 0; }, [&] {
		sockaddr_in to = sin4(B, VICTIM_PORT);
		for (int i = 0; i < VICTIM_SOCKETS; i++) {
			int fd = bound(SOCK_DGRAM, A, 0);
			if (fd < 0)
				return 2;
			for (int k = 0; k < ROUNDS; k++) {
				char buf[100] = "victim";
				if (sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != sizeof buf ||
				    recv(fd, buf, sizeof buf, 0) != sizeof buf)
					return 3;
			}
			close(fd);
			sleep_ms(1);
		}
		return 0;
	});
	int counts[2];
	ASSERT_EQ(pipe2(counts, O_CLOEXEC), 0);
	std::vector<std::unique_ptr<user_proc>> churners;
	for (uid_t uid : CHURN_UID)
		churners.push_back(std::make_unique<user_proc>(s.net.ns_a, uid, [] { return 0; }, [&] {
			sockaddr_in to = sin4(B, CHURN_PORT);
			sockaddr_in me = sin4(A, 0);
			const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHURN_MS);
			long n = 0;
			while (n < CHURN_MAX && (n % 256 != 0 || std::chrono::steady_clock::now() < end)) {
				int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
				if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
					return 2;
				(void)!sendto(fd, "c", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
				close(fd);
				n++;
			}
			return write(counts[1], &n, sizeof n) == sizeof n ? 0 : 4;
		}));
	close(counts[1]);
	std::vector<user_proc *> all = {&p_echo, &victim};
	for (auto &c : churners)
		all.push_back(c.get());
	for (user_proc *p : all)
		ASSERT_TRUE(p->wait_ready());
	const auto t0 = std::chrono::steady_clock::now();
	for (auto &c : churners)
		c->start();
	sleep_ms(100);   // the storm is on
	p_echo.start();
	victim.start();
	for (user_proc *p : all)
		EXPECT_EQ(p->finish(), 0);
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	long churned = 0, n;
	while (read(counts[0], &n, sizeof n) == sizeof n)
		churned += n;
	close(counts[0]);
	sleep_ms(300);

	ASSERT_TRUE(s.checkpoint("acct"));
	std::vector<record> in = s.period("acct", "-i"), out = s.period("acct", "-o");
	const std::string log = s.ngd.log_text();
	auto victims = [&](const record &r) {
		return r.proto == 17 && ((r.src == A && r.dst == B && r.dport == VICTIM_PORT) ||
		                            (r.src == B && r.sport == VICTIM_PORT && r.dst == A));
	};
	auto churners_ = [&](const record &r) { return r.proto == 17 && r.dst == B && r.dport == CHURN_PORT; };
	std::map<long, long> v_in = packets_by_uid(in, victims), v_out = packets_by_uid(out, victims);
	std::map<long, long> c_out = packets_by_uid(out, churners_);
	std::cout << "storm: " << churned << " sockets of two churners in " << secs << " s ("
	          << long(double(churned) / secs) << " a second); victim in:" << figures(v_in)
	          << "; victim out:" << figures(v_out) << "; churners out:" << figures(c_out) << "\n";
	const std::string seen = "victim in:" + figures(v_in) + "\nvictim out:" + figures(v_out) +
	    "\nchurners out:" + figures(c_out) + "\n" + log;
	for (const auto *v : {&v_in, &v_out}) {
		EXPECT_FALSE(v->empty()) << seen;
		for (const auto &[uid, packets] : *v)
			EXPECT_TRUE(uid == VICTIM_UID || uid == -1) << packets << " packets to uid " << uid << "\n" << seen;
	}
	EXPECT_EQ(c_out.count(VICTIM_UID), 0u) << seen;
}

// The same with TCP: a victim's short connections while two other users
// connect to another far port and reset at once, so that the kernel hands
// them the victim's local ports as soon as they are free (a port is only
// kept from connections to the same peer). No packet of the victim is a
// churner's, and no churner's packet is the victim's.
TEST(OwnerStorm, TcpPortsReusedByOthersKeepTheirOwners)
{
	owner_setup s;
	START_OR_SKIP(s, source::events);
	const std::string A = s.A, B = s.B;
	constexpr uid_t VICTIM_UID = 5411, CHURN_UID[2] = {5412, 5413};
	constexpr uint16_t VICTIM_PORT = 7310, CHURN_PORT = 7311;
	constexpr int VICTIM_CONNECTIONS = 300;
	constexpr int CHURN_MS = 2500;

	int vfd = -1, cfd = -1;
	user_proc far(s.net.ns_b, FAR_UID, [&] {
		vfd = bound(SOCK_STREAM, B, VICTIM_PORT);
		cfd = bound(SOCK_STREAM, B, CHURN_PORT);
		return vfd >= 0 && cfd >= 0 && listen(vfd, 256) == 0 && listen(cfd, 4096) == 0 ? 0 : 1;
	}, [&] {
		// The churners' connections are taken and dropped in a thread of
		// their own until the time is up.
		std::thread churn([&] {
			pollfd p = {cfd, POLLIN, 0};
			const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHURN_MS + 1000);
			while (std::chrono::steady_clock::now() < end)
				if (poll(&p, 1, 100) == 1) {
					int c = accept4(cfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
					if (c >= 0)
						close(c);
				}
		});
		int rc = serve_connections(vfd, VICTIM_CONNECTIONS);
		churn.join();
		return rc;
	});
	int ports[2];
	ASSERT_EQ(pipe2(ports, O_CLOEXEC), 0);
	user_proc victim(s.net.ns_a, VICTIM_UID, [] { return 0; },
	    [&] { return short_connections(B, VICTIM_PORT, VICTIM_CONNECTIONS, ports[1]); });
	close(ports[1]);
	std::vector<std::unique_ptr<user_proc>> churners;
	for (uid_t uid : CHURN_UID)
		churners.push_back(std::make_unique<user_proc>(s.net.ns_a, uid, [] { return 0; }, [&] {
			sockaddr_in to = sin4(B, CHURN_PORT);
			const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHURN_MS);
			for (long n = 0; n < 200000 && std::chrono::steady_clock::now() < end; n++) {
				int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
				if (fd < 0)
					return 2;
				linger reset = {1, 0};
				setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
				timeval tv{1, 0};
				setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
				(void)!connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
				close(fd);
			}
			return 0;
		}));
	std::vector<user_proc *> all = {&far, &victim};
	for (auto &c : churners)
		all.push_back(c.get());
	for (user_proc *p : all)
		ASSERT_TRUE(p->wait_ready());
	far.start();
	for (auto &c : churners)
		c->start();
	sleep_ms(100);
	victim.start();
	for (user_proc *p : all)
		EXPECT_EQ(p->finish(), 0);
	std::vector<uint16_t> victim_ports = read_ports(ports[0]);
	close(ports[0]);
	sleep_ms(300);

	ASSERT_TRUE(s.checkpoint("acct"));
	std::vector<record> in = s.period("acct", "-i"), out = s.period("acct", "-o");
	auto victims = [&](const record &r) {
		return r.proto == 6 && ((r.src == A && r.dst == B && r.dport == VICTIM_PORT) ||
		                           (r.src == B && r.sport == VICTIM_PORT && r.dst == A));
	};
	auto churners_ = [&](const record &r) {
		return r.proto == 6 && ((r.dst == B && r.dport == CHURN_PORT) || (r.src == B && r.sport == CHURN_PORT));
	};
	std::map<long, long> v_in = packets_by_uid(in, victims), v_out = packets_by_uid(out, victims);
	std::map<long, long> c_in = packets_by_uid(in, churners_), c_out = packets_by_uid(out, churners_);
	std::set<uint16_t> vp(victim_ports.begin(), victim_ports.end());
	long reused = 0;   // churners' records on a port the victim had too
	for (const auto *hook : {&in, &out})
		for (const record &r : *hook)
			if (churners_(r) && vp.count(uint16_t(r.dst == B ? r.sport : r.dport)))
				reused++;
	std::cout << "tcp storm: victim in:" << figures(v_in) << "; victim out:" << figures(v_out)
	          << "; churners in:" << figures(c_in) << "; churners out:" << figures(c_out) << "; " << reused
	          << " churner records on the victim's ports\n";
	const std::string seen = "victim in:" + figures(v_in) + "\nvictim out:" + figures(v_out) +
	    "\nchurners:" + figures(c_in) + figures(c_out) + "\n" + s.ngd.log_text();
	for (const auto *v : {&v_in, &v_out}) {
		EXPECT_FALSE(v->empty()) << seen;
		for (const auto &[uid, packets] : *v)
			EXPECT_TRUE(uid == VICTIM_UID || uid == -1) << packets << " packets to uid " << uid << "\n" << seen;
	}
	EXPECT_EQ(c_in.count(VICTIM_UID) + c_out.count(VICTIM_UID), 0u) << seen;
}

// ---- IPv6 ---------------------------------------------------------------------

sockaddr_in6 sin6(const std::string &addr, uint16_t port)
{
	sockaddr_in6 sa{};
	sa.sin6_family = AF_INET6;
	sa.sin6_port = htons(port);
	inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
	return sa;
}

// An IPv6 socket of the type on addr:port, with a receive time-out.
int bound6(int type, const std::string &addr, uint16_t port)
{
	int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
	timeval tv{3, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	sockaddr_in6 sa = sin6(addr, port);
	if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// tallix6 on the Ethernet hooks of ngd's end of the link, with IPv6
// addresses on both ends: a TCP server's flows, a bound UDP socket's and
// an unbound UDP sender's (known by the address it sends from) carry
// their owners; the far side's user owns nothing here.
TEST(Owner6, Ipv6FlowsCarryTheirOwners)
{
	owner_setup s;
	if (!is_root())
		GTEST_SKIP() << "needs root: makes network namespaces and runs processes as other users";
	const std::string A6 = "fd00:77::1", B6 = "fd00:77::2";
	// (IPv6 may be off on new interfaces by default: turned on for these.)
	for (const std::string &c : {s.net.in_a("sysctl -qw net.ipv6.conf." + s.net.if_a + ".disable_ipv6=0"),
	         s.net.in_b("sysctl -qw net.ipv6.conf." + s.net.if_b + ".disable_ipv6=0"),
	         s.net.in_a("ip -6 addr add " + A6 + "/64 dev " + s.net.if_a + " nodad"),
	         s.net.in_b("ip -6 addr add " + B6 + "/64 dev " + s.net.if_b + " nodad")}) {
		run_result r = sh(c);
		if (r.status != 0)
			GTEST_SKIP() << "no IPv6 here: " << c << ": " << r.out;
	}
	START_OR_SKIP(s, source::events);
	const std::string ifp = s.net.if_a + ":";
	// The Ethernet hooks go from the IPv4 node to the IPv6 one.
	for (const std::string &c : {"rmhook " + ifp + " in_ether", "rmhook " + ifp + " out_ether",
	         "mkpeer " + ifp + " tallix6 in_ether v6_in", "name " + ifp + "in_ether v6",
	         "connect " + ifp + " v6: out_ether v6_out"}) {
		run_result r = s.ngd.ngctl(c);
		if (r.status != 0)
			GTEST_SKIP() << "no tallix6 node here: " << c << ": " << r.out;
	}
	for (const char *c : {"v6:v6 threshold 10000", "v6:v6 verbose 1", "v6:v6 saveuid 1"})
		ASSERT_EQ(s.tallixctl(c).status, 0) << c;
	constexpr uid_t AUTO_UID = 5601;

	int lfd = -1, ufd = -1, efd = -1;
	user_proc server(s.net.ns_a, SERVER_UID, [&] {
		lfd = bound6(SOCK_STREAM, A6, 5601);
		return lfd >= 0 && listen(lfd, 4) == 0 ? 0 : 1;
	}, [&] { return serve_connections(lfd, 1); });
	user_proc talker(s.net.ns_a, TALKER_UID, [&] { return (ufd = bound6(SOCK_DGRAM, A6, 5602)) >= 0 ? 0 : 1; }, [&] {
		sockaddr_in6 to = sin6(B6, 5603);
		for (int i = 0; i < 3; i++) {
			char buf[100] = "six";
			if (sendto(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != sizeof buf ||
			    recv(ufd, buf, sizeof buf, 0) != sizeof buf)
				return 2;
		}
		return 0;
	});
	user_proc unbound(s.net.ns_a, AUTO_UID, [] { return 0; }, [&] {
		int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		timeval tv{3, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		sockaddr_in6 to = sin6(B6, 5603);
		for (int i = 0; i < 3; i++) {
			char buf[100] = "six";
			if (sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != sizeof buf ||
			    recv(fd, buf, sizeof buf, 0) != sizeof buf)
				return 2;
		}
		return 0;
	});
	user_proc echo(s.net.ns_b, FAR_UID, [&] { return (efd = bound6(SOCK_DGRAM, B6, 5603)) >= 0 ? 0 : 1; }, [&] {
		for (int i = 0; i < 6; i++) {
			char buf[512];
			sockaddr_in6 from{};
			socklen_t fl = sizeof from;
			ssize_t n = recvfrom(efd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
			if (n < 0 || sendto(efd, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fl) != n)
				return 2;
		}
		return 0;
	});
	user_proc client(s.net.ns_b, FAR_UID, [] { return 0; }, [&] {
		int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in6 to = sin6(A6, 5601);
		if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
			return 2;
		char buf[8] = "request";
		if (write(fd, buf, sizeof buf) != sizeof buf)
			return 3;
		shutdown(fd, SHUT_WR);
		ssize_t n = read(fd, buf, sizeof buf);
		close(fd);
		return n == 2 ? 0 : 4;
	});
	std::vector<user_proc *> all = {&server, &talker, &unbound, &echo, &client};
	for (user_proc *p : all)
		ASSERT_TRUE(p->wait_ready());
	sleep_ms(STALENESS_MS);
	for (user_proc *p : {&server, &echo, &client, &talker, &unbound})
		p->start();
	for (user_proc *p : all)
		EXPECT_EQ(p->finish(), 0);
	sleep_ms(300);

	ASSERT_TRUE(s.checkpoint("v6"));
	std::vector<record> in = s.period("v6", "-i"), out = s.period("v6", "-o");
	const std::string seen = "in:\n" + describe(in) + "out:\n" + describe(out) + s.ngd.log_text();
	auto ours = [&](const std::vector<record> &hook, bool outgoing, int proto, int lport) {
		return uids(hook, [&, outgoing, proto, lport](const record &r) {
			return r.proto == proto && (outgoing ? r.src == A6 && (lport == 0 || r.sport == lport)
			                                     : r.dst == A6 && (lport == 0 || r.dport == lport));
		});
	};
	EXPECT_EQ(ours(in, false, 6, 5601), std::set<long>{long(SERVER_UID)}) << seen;
	EXPECT_EQ(ours(out, true, 6, 5601), std::set<long>{long(SERVER_UID)}) << seen;
	EXPECT_EQ(ours(in, false, 17, 5602), std::set<long>{long(TALKER_UID)}) << seen;
	EXPECT_EQ(ours(out, true, 17, 5602), std::set<long>{long(TALKER_UID)}) << seen;
	std::set<long> other_out;
	for (const record &r : out)
		if (r.proto == 17 && r.src == A6 && r.sport != 5602)
			other_out.insert(r.uid);
	EXPECT_EQ(other_out, std::set<long>{long(AUTO_UID)}) << seen;
	for (const auto *hook : {&in, &out})
		EXPECT_TRUE(uids(*hook, [](const record &r) { return r.uid == FAR_UID; }).empty()) << seen;
}

// Two sockets on one address and port (SO_REUSEADDR), a user's and
// root's, bound in either order, each talking to a peer of its own: no
// datagram is billed to the socket that did not send or take it.
TEST(OwnerSharedPort, NoDatagramGoesToTheOtherSocket)
{
	owner_setup s;
	START_OR_SKIP(s, source::events);
	const std::string A = s.A, B = s.B;
	constexpr uid_t USER_UID = 5501;
	constexpr uint16_t SHARED = 7400, TO_USER = 7401, TO_ROOT = 7402;
	for (bool root_last : {false, true}) {
		SCOPED_TRACE(root_last ? "root binds last" : "the user binds last");
		udp_echo far_user, far_root;
		user_proc p_far_user(s.net.ns_b, FAR_UID, [&] { return far_user.setup(B, TO_USER, 4); },
		    [&] { return far_user.serve(); });
		user_proc p_far_root(s.net.ns_b, FAR_UID, [&] { return far_root.setup(B, TO_ROOT, 4); },
		    [&] { return far_root.serve(); });
		udp_talker user, root;
		std::unique_ptr<user_proc> first, second;
		auto make = [&](bool as_root) {
			udp_talker &t = as_root ? root : user;
			uint16_t to = as_root ? TO_ROOT : TO_USER;
			return std::make_unique<user_proc>(s.net.ns_a, as_root ? 0 : USER_UID,
			    [&t, A] { return t.setup(A, SHARED); }, [&t, B, to] { return t.talk(B, to, 4, false); });
		};
		first = make(!root_last);
		ASSERT_TRUE(first->wait_ready());
		second = make(root_last);
		ASSERT_TRUE(second->wait_ready());
		ASSERT_TRUE(p_far_user.wait_ready());
		ASSERT_TRUE(p_far_root.wait_ready());
		sleep_ms(STALENESS_MS);
		for (user_proc *p : {&p_far_user, &p_far_root, first.get(), second.get()})
			p->start();
		// (The kernel hands both peers' answers to one of the two sockets.)
		EXPECT_EQ(first->finish(), 0);
		EXPECT_EQ(second->finish(), 0);
		EXPECT_EQ(p_far_user.finish(), 0);
		EXPECT_EQ(p_far_root.finish(), 0);
		sleep_ms(300);

		ASSERT_TRUE(s.checkpoint("acct"));
		std::vector<record> in = s.period("acct", "-i"), out = s.period("acct", "-o");
		const std::string seen = "in:\n" + describe(in) + "out:\n" + describe(out);
		struct {
			const char *what;
			const std::vector<record> &hook;
			uint16_t peer;
			long other;
		} cases[] = {
		    {"the user's datagrams", out, TO_USER, 0},
		    {"root's datagrams", out, TO_ROOT, long(USER_UID)},
		    {"to the user's socket", in, TO_USER, 0},
		    {"to root's socket", in, TO_ROOT, long(USER_UID)},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.what);
			std::set<long> got = uids(c.hook, [&](const record &r) {
				return r.proto == 17 && (&c.hook == &out ? r.sport == SHARED && r.dport == c.peer
				                                         : r.dport == SHARED && r.sport == c.peer);
			});
			EXPECT_FALSE(got.empty()) << seen;
			EXPECT_EQ(got.count(c.other), 0u) << seen;
		}
	}
}

}  // namespace
