// The provider against the sockets of this process's network namespace:
// what it lists, how fresh it stays, and how often misses may refresh it.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "pcb_events.h"
#include "pcb_sockdiag.h"
#include "pcb_test_util.h"

using namespace pcbtest;
using namespace std::chrono_literals;

namespace {

struct ProviderTest : testing::Test {
	void TearDown() override { kern::pcb_provider_stop(); }
};

fd_guard bound6(int type, const char *addr, bool v6only)
{
	fd_guard s(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
	if (s.fd < 0)
		return s;
	int on = v6only ? 1 : 0;
	setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
	sockaddr_in6 sa{};
	sa.sin6_family = AF_INET6;
	inet_pton(AF_INET6, addr, &sa.sin6_addr);
	if (::bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
		s.reset();
	return s;
}

const long me = long(getuid());

// Every kind of socket that takes IPv4 is listed under its local address,
// and those that take none are not.
TEST_F(ProviderTest, ListsTheNamespacesIPv4Sockets)
{
	fd_guard tcp_lo = bound4(SOCK_STREAM, "127.0.0.1");
	ASSERT_EQ(::listen(tcp_lo.fd, 4), 0);
	fd_guard tcp_any = bound4(SOCK_STREAM, "0.0.0.0");
	ASSERT_EQ(::listen(tcp_any.fd, 4), 0);
	fd_guard udp_lo2 = bound4(SOCK_DGRAM, "127.0.0.2");
	fd_guard udp_any = bound4(SOCK_DGRAM, "0.0.0.0");
	ASSERT_GE(udp_lo2.fd, 0);
	ASSERT_GE(udp_any.fd, 0);

	// A connection: the client's own port, and the accepted end sharing
	// the listener's.
	fd_guard client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = local_port(tcp_lo.fd);
	to.sin_addr.s_addr = ip("127.0.0.1");
	ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
	fd_guard served(::accept(tcp_lo.fd, nullptr, nullptr));
	ASSERT_GE(served.fd, 0);

	fd_guard dual = bound6(SOCK_DGRAM, "::", false);
	fd_guard v6only = bound6(SOCK_DGRAM, "::", true);
	fd_guard mapped = bound6(SOCK_STREAM, "::ffff:127.0.0.3", false);
	bool have_v6 = dual.fd >= 0 && v6only.fd >= 0 && mapped.fd >= 0;
	if (have_v6) {
		ASSERT_EQ(::listen(mapped.fd, 4), 0);
	}

	ASSERT_EQ(kern::pcb_provider_start(60s), 0);

	struct {
		const char *what;
		inpcbinfo *table;
		const char *addr;
		uint16_t port;
		long uid;
		const char *found_addr;
	} cases[] = {
	    {"tcp listener", &vnet_entry_tcbinfo, "127.0.0.1", local_port(tcp_lo.fd), me, "127.0.0.1"},
	    {"tcp client", &vnet_entry_tcbinfo, "127.0.0.1", local_port(client.fd), me, "127.0.0.1"},
	    {"tcp on any", &vnet_entry_tcbinfo, "127.0.0.9", local_port(tcp_any.fd), me, "0.0.0.0"},
	    {"udp bound", &vnet_entry_udbinfo, "127.0.0.2", local_port(udp_lo2.fd), me, "127.0.0.2"},
	    {"udp bound, other address", &vnet_entry_udbinfo, "127.0.0.1", local_port(udp_lo2.fd), -1, nullptr},
	    {"udp on any", &vnet_entry_udbinfo, "127.0.0.1", local_port(udp_any.fd), me, "0.0.0.0"},
	    {"tcp port in udp", &vnet_entry_udbinfo, "127.0.0.1", local_port(client.fd), -1, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		owner o = lookup(c.table, ip(c.addr), c.port);
		EXPECT_EQ(o.uid, c.uid);
		if (c.uid >= 0) {
			EXPECT_EQ(o.laddr, ip(c.found_addr));
		}
	}
	if (!have_v6) {
		GTEST_LOG_(INFO) << "no IPv6 here: dual-stack sockets not checked";
		return;
	}
	owner o = lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), local_port(dual.fd));
	EXPECT_EQ(o.uid, me) << "dual-stack socket on ::";
	EXPECT_EQ(o.laddr, 0u);
	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), local_port(v6only.fd)).uid, -1)
	    << "IPv6-only socket";
	o = lookup(&vnet_entry_tcbinfo, ip("127.0.0.3"), local_port(mapped.fd));
	EXPECT_EQ(o.uid, me) << "socket on a mapped address";
	EXPECT_EQ(o.laddr, ip("127.0.0.3"));
}

// The side that closes first waits in TIME_WAIT, owned by no one: its
// port leaves the table.
TEST_F(ProviderTest, TimeWaitHasNoOwner)
{
	fd_guard listener = bound4(SOCK_STREAM, "127.0.0.1");
	ASSERT_EQ(::listen(listener.fd, 4), 0);
	fd_guard client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = local_port(listener.fd);
	to.sin_addr.s_addr = ip("127.0.0.1");
	ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
	fd_guard served(::accept(listener.fd, nullptr, nullptr));
	uint16_t port = local_port(client.fd);

	ASSERT_EQ(kern::pcb_provider_start(50ms), 0);
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("127.0.0.1"), port).uid, me);
	client.reset();
	char c;
	EXPECT_EQ(::read(served.fd, &c, 1), 0);   // the FIN arrived
	served.reset();
	EXPECT_TRUE(eventually(3s, [&] { return lookup(&vnet_entry_tcbinfo, ip("127.0.0.1"), port).uid == -1; }));
}

// A socket made after the last refresh: the miss on its local address
// brings it in long before the next periodic refresh would.
TEST_F(ProviderTest, MissOnLocalAddressRefreshesEarly)
{
	ASSERT_EQ(kern::pcb_provider_start(60s), 0);
	fd_guard late = bound4(SOCK_DGRAM, "127.0.0.1");
	uint16_t port = local_port(late.fd);
	EXPECT_TRUE(eventually(2s, [&] { return lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid == me; }));
	EXPECT_GE(kern::pcb_provider_get_stats().miss_refreshes, 1);
}

// Misses go on as long as traffic to a closed port does; they refresh at
// a bounded rate, and misses on foreign addresses not at all.
TEST_F(ProviderTest, MissRefreshesAreRateBounded)
{
	ASSERT_EQ(kern::pcb_provider_start(60s), 0);
	fd_guard probe = bound4(SOCK_DGRAM, "127.0.0.1");
	uint16_t closed = local_port(probe.fd);
	probe.reset();

	auto run = [](uint32_t addr, uint16_t port, std::chrono::milliseconds span) {
		long before = kern::pcb_provider_get_stats().miss_refreshes;
		auto end = std::chrono::steady_clock::now() + span;
		while (std::chrono::steady_clock::now() < end)
			for (int i = 0; i < 1000; i++)
				(void)lookup(&vnet_entry_udbinfo, addr, port);
		return kern::pcb_provider_get_stats().miss_refreshes - before;
	};
	long foreign = run(ip("203.0.113.9"), htons(9), 200ms);
	EXPECT_EQ(foreign, 0) << "a miss on the far end's address asks for nothing";

	long local = run(ip("127.0.0.1"), closed, 800ms);
	EXPECT_GE(local, 2) << "misses keep asking";
	EXPECT_LE(local, 800 / 20 + 2) << "at most one miss refresh per 20 ms";
}

// A closed socket keeps its owner through the refreshes of the next two
// intervals (its last packets may reach the node late), then leaves.
TEST_F(ProviderTest, ClosedSocketLingersForTwoIntervals)
{
	fd_guard s = bound4(SOCK_DGRAM, "127.0.0.1");
	uint16_t port = local_port(s.fd);
	fd_guard probe = bound4(SOCK_DGRAM, "127.0.0.1");
	uint16_t closed = local_port(probe.fd);
	probe.reset();
	const auto interval = 500ms;
	ASSERT_EQ(kern::pcb_provider_start(interval), 0);
	ASSERT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid, me);

	s.reset();
	auto closed_at = std::chrono::steady_clock::now();
	long before = kern::pcb_provider_get_stats().refreshes;
	// A miss elsewhere brings a refresh soon; the closed socket is still
	// listed after it.
	ASSERT_TRUE(eventually(3s, [&] {
		(void)lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), closed);
		return kern::pcb_provider_get_stats().refreshes > before;
	}));
	if (std::chrono::steady_clock::now() - closed_at < 2 * interval) {
		EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid, me);
	}
	EXPECT_TRUE(eventually(5s, [&] { return lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid == -1; }));
	EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 2 * interval);
}

TEST_F(ProviderTest, StartStopAndTestFilledTables)
{
	EXPECT_EQ(kern::pcb_provider_start(0ms), EINVAL);
	fd_guard s = bound4(SOCK_DGRAM, "127.0.0.1");
	uint16_t port = local_port(s.fd);

	// A test's own entries stay while the provider is not running.
	kern::pcb_insert(&vnet_entry_udbinfo, ip("10.9.9.9"), htons(9), 4242);
	ASSERT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid, -1);

	ASSERT_EQ(kern::pcb_provider_start(60s), 0);
	EXPECT_EQ(kern::pcb_provider_start(60s), EBUSY);
	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid, me);
	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("10.9.9.9"), htons(9)).uid, -1) << "start replaces";
	kern::pcb_provider_stats st = kern::pcb_provider_get_stats();
	EXPECT_EQ(st.refreshes, 1);
	EXPECT_GE(st.udp_sockets, 1);

	kern::pcb_provider_stop();
	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid, -1) << "stop empties";
	ASSERT_EQ(kern::pcb_provider_start(60s), 0);
	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid, me) << "restart";
}

// A provider on demand lists sockets once at start and then only while
// some hook looks owners up; the first hook to ask gets a fresh list.
TEST_F(ProviderTest, OnDemandListsOnlyWhileAsked)
{
	kern::pcb_provider_options o;
	o.interval = 20ms;
	o.events = false;
	o.on_demand = true;
	o.quiet = true;
	ASSERT_EQ(kern::pcb_provider_start(o), 0);
	fd_guard late = bound4(SOCK_DGRAM, "127.0.0.1");
	uint16_t port = local_port(late.fd);
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(kern::pcb_provider_get_stats().refreshes, 1) << "no hook asks: no listing after the first";

	kern::pcb_owner_demand(1);   // returns with the socket listed
	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), port).uid, me);
	kern::pcb_owner_demand(1);
	kern::pcb_owner_demand(-1);
	long before = kern::pcb_provider_get_stats().refreshes;
	std::this_thread::sleep_for(200ms);
	EXPECT_GE(kern::pcb_provider_get_stats().refreshes - before, 3) << "one hook still asks";

	kern::pcb_owner_demand(-1);
	std::this_thread::sleep_for(50ms);
	before = kern::pcb_provider_get_stats().refreshes;
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(kern::pcb_provider_get_stats().refreshes, before) << "no hook asks any more";
}

// Events that no one has read yet answer lookups the tables cannot: a UDP
// socket from its bind, a TCP connection from before its SYN, a closed
// socket still its owner's. (No provider reads the ring here.)
TEST_F(ProviderTest, LookupsReadEventsNotYetApplied)
{
	if (geteuid() != 0 || !kern::events::built())
		GTEST_SKIP() << "needs root and a build with the BPF program";
	kern::pcb_clear(&vnet_entry_tcbinfo);
	kern::pcb_clear(&vnet_entry_udbinfo);
	struct stat st;
	ASSERT_EQ(stat("/proc/thread-self/ns/net", &st), 0);
	std::string why, attached;
	int error = kern::events::open(uint32_t(st.st_ino), 0, &why, &attached);
	if (error != 0 && access("/sys/kernel/btf/vmlinux", R_OK) != 0)
		GTEST_SKIP() << why;
	ASSERT_EQ(error, 0) << why;
	ASSERT_NE(attached.find("TCP connects"), std::string::npos) << attached;

	fd_guard udp = bound4(SOCK_DGRAM, "127.0.0.1");
	const uint16_t uport = local_port(udp.fd);
	fd_guard listener = bound4(SOCK_STREAM, "127.0.0.1");
	ASSERT_EQ(::listen(listener.fd, 4), 0);
	fd_guard client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = local_port(listener.fd);
	to.sin_addr.s_addr = ip("127.0.0.1");
	ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);

	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), uport).uid, me) << "bound";
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("127.0.0.1"), local_port(listener.fd)).uid, me) << "listening";
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("127.0.0.1"), local_port(client.fd)).uid, me) << "connected";
	EXPECT_EQ(lookup(&vnet_entry_tcbinfo, ip("127.0.0.1"), uport).uid, -1) << "the other protocol";
	udp.reset();
	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), uport).uid, me) << "closed, lingering";
	kern::events::close();
	EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), uport).uid, -1) << "no events read any more";
}

// A socket of another user, made in a child that holds it until told to
// go. Root only.
struct foreign_socket {
	pid_t pid = -1;
	int go = -1;

	foreign_socket(uid_t uid, int type, uint16_t port)
	{
		int ready[2], hold[2];
		if (pipe(ready) != 0 || pipe(hold) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			close(ready[0]);
			close(hold[1]);
			char ok = 0;
			if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
			    setresuid(uid, uid, uid) == 0) {
				fd_guard s = bound4(type, "127.0.0.1", port);
				if (s.fd >= 0 && (type != SOCK_STREAM || listen(s.fd, 1) == 0))
					ok = 1;
				(void)!write(ready[1], &ok, 1);
				(void)!read(hold[0], &ok, 1);
				_exit(0);
			}
			(void)!write(ready[1], &ok, 1);
			_exit(1);
		}
		close(ready[1]);
		close(hold[0]);
		go = hold[1];
		char ok = 0;
		if (read(ready[0], &ok, 1) != 1 || ok != 1)
			pid = -1;
		close(ready[0]);
	}
	bool ok() const { return pid > 0; }
	~foreign_socket()
	{
		if (go >= 0)
			close(go);
		if (pid > 0)
			waitpid(pid, nullptr, 0);
	}
};

// Two users in turn on one port: each is the owner while its socket
// lives, the second one within an interval of taking the port over.
TEST_F(ProviderTest, ReusedPortBelongsToItsNewOwner)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to own sockets as other users";
	for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
		SCOPED_TRACE(type == SOCK_DGRAM ? "udp" : "tcp");
		inpcbinfo *table = type == SOCK_DGRAM ? &vnet_entry_udbinfo : &vnet_entry_tcbinfo;
		fd_guard probe = bound4(type, "127.0.0.1");
		uint16_t port = ntohs(local_port(probe.fd));
		probe.reset();

		ASSERT_EQ(kern::pcb_provider_start(100ms), 0);
		auto owner_is = [&](long uid) {
			return eventually(1100ms, [&] { return lookup(table, ip("127.0.0.1"), htons(port)).uid == uid; });
		};
		{
			foreign_socket first(4201, type, port);
			ASSERT_TRUE(first.ok());
			EXPECT_TRUE(owner_is(4201));
		}
		{
			foreign_socket second(4202, type, port);
			ASSERT_TRUE(second.ok());
			EXPECT_TRUE(owner_is(4202));
		}
		kern::pcb_provider_stop();
	}
}

// One entry per address and port: a listener before the connections that
// share its port, otherwise the first one listed.
TEST(SockDiagDedupe, KeepsOnePerAddressAndPort)
{
	using kern::sockdiag::sock_entry;
	std::vector<sock_entry> v = {
	    {ip("10.0.0.1"), htons(80), true, 10},
	    {ip("10.0.0.1"), htons(80), false, 11},
	    {ip("10.0.0.1"), htons(80), true, 12},
	    {ip("10.0.0.2"), htons(80), true, 20},
	    {ip("10.0.0.2"), htons(80), true, 21},
	    {0, htons(80), false, 30},
	};
	kern::sockdiag::dedupe(&v);
	ASSERT_EQ(v.size(), 3u);
	auto uid_of = [&](uint32_t a) {
		for (const auto &e : v)
			if (e.laddr == a)
				return long(e.uid);
		return -1L;
	};
	EXPECT_EQ(uid_of(ip("10.0.0.1")), 11);
	EXPECT_EQ(uid_of(ip("10.0.0.2")), 20);
	EXPECT_EQ(uid_of(0), 30);
}

}  // namespace

namespace {

// IPv6 sockets from the kernel's events (the interval is too long for a
// second dump) and from the lists alone: an IPv6 address of their own, a
// dual-stack listener on "::" that takes IPv4 too, an IPv6-only one that
// does not, and a connection's own end.
TEST_F(ProviderTest, Ipv6AndDualStackSocketsFromEventsAndLists)
{
	if (pcbtest::bound6(SOCK_DGRAM, "::1", 0, 1).fd < 0)
		GTEST_SKIP() << "no IPv6 loopback here";
	for (bool events : {false, true}) {
		SCOPED_TRACE(events ? "events" : "lists");
		if (events && (geteuid() != 0 || !kern::events::built()))
			continue;
		kern::pcb_provider_options o;
		o.interval = events ? 60s : 20ms;
		o.events = events;
		o.quiet = true;
		ASSERT_EQ(kern::pcb_provider_start(o), 0);
		if (events && !kern::pcb_provider_get_stats().events_on) {
			kern::pcb_provider_stop();
			continue;
		}
		fd_guard own = pcbtest::bound6(SOCK_DGRAM, "::1", 0, 1);
		fd_guard dual = pcbtest::bound6(SOCK_STREAM, "::", 0, 0);
		fd_guard only6 = pcbtest::bound6(SOCK_DGRAM, "::", 0, 1);
		ASSERT_GE(own.fd, 0);
		ASSERT_GE(dual.fd, 0);
		ASSERT_GE(only6.fd, 0);
		ASSERT_EQ(::listen(dual.fd, 4), 0);
		fd_guard client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
		sockaddr_in6 to{};
		to.sin6_family = AF_INET6;
		to.sin6_port = local_port(dual.fd);
		inet_pton(AF_INET6, "::1", &to.sin6_addr);
		ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);

		EXPECT_TRUE(eventually(3s, [&] { return lookup6(&vnet_entry_udbinfo, "::1", local_port(own.fd)).uid == me; }));
		struct {
			const char *what;
			inpcbinfo *table;
			const char *addr;   // IPv6, or IPv4 for in_pcblookup_local
			int fd;
			long uid;
			const char *found;
		} cases[] = {
		    // (or the connection's accepted end, once known, on ::1)
		    {"dual stack, IPv6", &vnet_entry_tcbinfo, "::1", dual.fd, me, nullptr},
		    {"dual stack, mapped", &vnet_entry_tcbinfo, "::ffff:127.0.0.1", dual.fd, me, "::"},
		    {"IPv6 only", &vnet_entry_udbinfo, "::1", only6.fd, me, "::"},
		    {"connection", &vnet_entry_tcbinfo, "::1", client.fd, me, "::1"},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.what);
			owner6 got = lookup6(c.table, c.addr, local_port(c.fd));
			EXPECT_EQ(got.uid, c.uid);
			if (got.found && c.found != nullptr && std::string(c.addr).find('.') == std::string::npos) {
				EXPECT_EQ(text6(got.laddr), c.found);
			}
		}
		owner dual4 = lookup(&vnet_entry_tcbinfo, ip("127.0.0.1"), local_port(dual.fd));
		EXPECT_EQ(dual4.uid, me) << "a dual-stack socket takes IPv4";
		EXPECT_EQ(dual4.laddr, 0u);
		EXPECT_EQ(lookup(&vnet_entry_udbinfo, ip("127.0.0.1"), local_port(only6.fd)).uid, -1) << "IPv6 only";
		kern::pcb_provider_stop();
	}
}

}  // namespace
