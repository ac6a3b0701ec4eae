// The host under allocation failures: the kernel, the tallix module and
// the host's control socket and socket nodes run in this process; clients
// connect over the socket through libnetgraph as they would to ngd. While
// a thread makes allocations of every kind fail at random (seeded; the
// host's own C++ allocations on its connection threads among them), packet
// threads feed two hooks and billing clients run checkpoint, CINFO, SHOW
// and clear on them, and another client opens connections and asks
// versions and node lists.
//
// Every result must be one the system gives for a shortage: ENOMEM for a
// reply, a request, a table or an item; a refused flow or a failed pull-up
// for a packet; never a crash, a lost answer or a wrong error. No packet
// counted may be lost between the active and the checkpointed databases,
// and at the end every allocation is back.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../include/ng_tallix.h"
#include "../../node/ng_tallix_node.h"
#include "../../platform/kern/kern.h"
#include "../../platform/ngd/control_socket.h"
#include "../../platform/ngd/socket_node.h"
#include "stress_client.h"

namespace {

int feeder_constructor(node_p) { return 0; }
int feeder_newhook(node_p, hook_p, const char *) { return 0; }
int feeder_disconnect(hook_p) { return 0; }
int
feeder_shutdown(node_p node)
{
	ng_unref_node(node);
	return 0;
}
int
feeder_drop(hook_p, item_p item)
{
	ng_free_item(item);
	return 0;
}
int
feeder_msg(node_p, item_p item, hook_p)
{
	ng_free_item(item);
	return 0;
}
ng_type feeder_type = {
	NG_ABI_VERSION, "stress_feeder", nullptr, feeder_constructor, feeder_msg, nullptr,
	feeder_shutdown, feeder_newhook, nullptr, nullptr, feeder_drop, feeder_disconnect,
	nullptr, nullptr, 0,
};

// The first failure seen by any thread, reported by the main thread.
std::mutex problem_lock;
std::string problem;
void
report(const std::string &what)
{
	std::lock_guard<std::mutex> g(problem_lock);
	if (problem.empty())
		problem = what;
}
#define EXPECT_IN(v, cond, what)                                                          \
	do {                                                                              \
		int v_ = (v);                                                             \
		if (!(cond)) {                                                            \
			report(std::string(what) + ": result " + std::to_string(v_) + " (" + \
			    std::strerror(v_) + ")");                                     \
		}                                                                         \
	} while (0)

// An Ethernet frame of a UDP datagram from 10.0.<flow>.1, split so that
// every packet needs a pull-up.
std::vector<uint8_t>
frame(int flow)
{
	std::vector<uint8_t> f(14 + 28 + 16, 0);
	f[12] = 0x08;
	uint8_t *ip = &f[14];
	ip[0] = 0x45;
	ip[3] = 28 + 16;
	ip[8] = 64;
	ip[9] = 17;
	ip[12] = 10, ip[14] = uint8_t(flow), ip[15] = 1;
	ip[16] = 192, ip[17] = 0, ip[18] = 2, ip[19] = 1;
	return f;
}

struct packet_tally {
	long sent = 0, ok = 0, refused = 0, no_buffers = 0, no_mbuf = 0;
};

class HostFaults : public ::testing::Test {
protected:
	void SetUp() override
	{
		kern::fail_clear();
		kern::init();
		// STRESS_CONSOLE=1 shows the console lines on standard error.
		kern::console_set_sink([](const std::string &l) {
			if (getenv("STRESS_CONSOLE"))
				fputs(l.c_str(), stderr);
		});
		base_netgraph_ = kern::malloc_inuse(M_NETGRAPH);
		base_msg_ = kern::malloc_inuse(M_NETGRAPH_MSG);
		if (kern::type_find("stress_feeder") == nullptr) {
			ASSERT_EQ(kern::type_register(&feeder_type), 0);
		}
		if (kern::type_find("socket") == nullptr) {
			socket_policy p;
			p.own_uid = getuid();
			ASSERT_EQ(socket_type_init(p), 0);
		}
		ASSERT_EQ(kern::module_load(&ng_module_declaration, &mod_), 0);

		char tmpl[] = "/tmp/tallix-stress-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		cs_.path = dir_ + "/ngd.sock";
		std::string why;
		ASSERT_EQ(control_listen(&cs_, &why), 0) << why;
		ASSERT_EQ(control_publish(&cs_, &why), 0) << why;
		setenv("NGD_SOCKET", cs_.path.c_str(), 1);
		acceptor_ = std::thread([this] {
			while (!stop_accepting_) {
				struct pollfd pfd = {cs_.fd, POLLIN, 0};
				if (poll(&pfd, 1, 50) != 1)
					continue;
				int fd = accept4(cs_.fd, nullptr, nullptr, SOCK_CLOEXEC);
				if (fd >= 0)
					session_start(fd, false);
			}
		});

		ASSERT_EQ(kern::node_make("stress_feeder", &feeder_), 0);
		ASSERT_EQ(kern::node_make("tallix", &acct_), 0);
		ASSERT_EQ(kern::node_name(acct_, "acct"), 0);
		// A hook that no billing touches keeps the node while the others
		// are made anew.
		ASSERT_EQ(kern::node_connect(feeder_, "keep", acct_, "keep"), 0);
		for (const char *h : {"a_in", "a_out"})
			ASSERT_EQ(kern::node_connect(feeder_, h, acct_, h), 0);
	}

	void TearDown() override
	{
		kern::fail_clear();
		stop_accepting_ = true;
		if (acceptor_.joinable())
			acceptor_.join();
		sessions_stop();
		control_close(&cs_);
		rmdir(dir_.c_str());
		for (node_p n : {acct_, feeder_}) {
			if (n == nullptr)
				continue;
			if (ng_node_is_valid(n))
				kern::node_shutdown(n);
			ng_unref_node(n);
		}
		kern::quiesce();
		if (mod_ != nullptr) {
			EXPECT_EQ(kern::module_unload(mod_), 0);
		}
		kern::quiesce();
		// Nothing any path took stays behind.
		EXPECT_EQ(kern::zone_inuse_total(), 0);
		EXPECT_EQ(kern::mbuf_inuse(), 0);
		EXPECT_EQ(kern::item_inuse(), 0);
		EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), base_netgraph_);
		EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH_MSG), base_msg_);
	}

	hook_priv *priv(const char *hook)
	{
		hook_p h = ng_findhook(acct_, hook);
		return h ? static_cast<hook_priv *>(ng_hook_private(h)) : nullptr;
	}

	module_t mod_ = nullptr;
	node_p feeder_ = nullptr, acct_ = nullptr;
	control_socket cs_;
	std::string dir_;
	std::thread acceptor_;
	std::atomic<bool> stop_accepting_{false};
	long base_netgraph_ = 0, base_msg_ = 0;
};

// A request retried while memory is short; the last result.
template <class F>
int
retry(F f)
{
	int r = ENOMEM;
	for (int i = 0; i < 2000 && r == ENOMEM; i++)
		r = f();
	return r;
}

TEST_F(HostFaults, RandomAllocationFailuresEverywhere)
{
	const unsigned seed = getenv("STRESS_SEED") ? unsigned(atoi(getenv("STRESS_SEED"))) : 20261218u;
	const int cycles = 300;
	std::atomic<bool> done{false};

	// Packets into both hooks until the billing is over.
	packet_tally tallies[2];
	std::vector<std::thread> threads;
	const char *hooks[2] = {"a_in", "a_out"};
	for (int h = 0; h < 2; h++) {
		threads.emplace_back([&, h] {
			packet_tally &t = tallies[h];
			for (long i = 0; !done && i < 5000000; i++) {
				std::vector<uint8_t> f = frame(int(i % 40));
				struct mbuf *m = kern::m_from_bytes(f.data(), f.size(), {6, 20});
				t.sent++;
				if (m == nullptr) {
					t.no_mbuf++;
					continue;
				}
				// Billing removes and remakes the hook meanwhile.
				int r = kern::send_data(feeder_, hooks[h], m);
				if (r == ENOTCONN)
					continue;
				EXPECT_IN(r, r == 0 || r == ENOMEM || r == ENOBUFS, "packet");
				(r == 0 ? t.ok : r == ENOMEM ? t.refused : t.no_buffers)++;
			}
		});
	}

	// Billing on each hook: what its checkpoints held, plus what the last
	// active database holds, must be every packet accounted.
	uint64_t billed[2] = {0, 0}, billed_refused[2] = {0, 0};
	int remade[2] = {0, 0};
	std::vector<std::thread> billing;
	for (int h = 0; h < 2; h++) {
		billing.emplace_back([&, h] {
			stress::client c;
			int r = retry([&] { return stress::client_open(&c); });
			if (r != 0) {
				report("billing client: connect: " + std::string(std::strerror(r)));
				return;
			}
			const char *hook = hooks[h];
			auto set_threshold = [&] {
				int e = retry([&] {
					return stress::tallix_request(&c, "acct:", hook, NGM_TALLIX_STHRS, 100000);
				});
				EXPECT_IN(e, e == 0, "STHRS");
			};
			set_threshold();
			for (int n = 0; n < cycles; n++) {
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
				r = stress::tallix_request(&c, "acct:", hook, NGM_TALLIX_CHECK);
				EXPECT_IN(r, r == 0 || r == ENOMEM, "CHECK");
				db_stats cinfo{};
				size_t got = 0;
				r = retry([&] {
					return stress::tallix_request(&c, "acct:", hook, NGM_TALLIX_CINFO, 0, &cinfo,
					    sizeof cinfo, &got);
				});
				EXPECT_IN(r, r == 0 && got == sizeof cinfo, "CINFO");
				if (cinfo.last_updated != 0) {
					// A checkpoint is held: bill it, walk it, clear it.
					billed[h] += cinfo.packets;
					billed_refused[h] += cinfo.exceed_packets;
					for (int k = 0; k < 100; k++) {
						flow_chunk chunk{};
						r = stress::tallix_request(&c, "acct:", hook, NGM_TALLIX_SHOW, 0, &chunk,
						    sizeof chunk, &got);
						EXPECT_IN(r, r == 0 || r == ENOMEM, "SHOW");
						if (r == 0 && (got != sizeof chunk || chunk.count < 0 ||
						                  chunk.count > FLOW_CHUNK_RECORDS))
							report("SHOW: a reply out of shape");
						if (r == 0 && chunk.count == 0)
							break;
					}
					r = retry([&] { return stress::tallix_request(&c, "acct:", hook, NGM_TALLIX_CLEAR); });
					EXPECT_IN(r, r == 0, "CLEAR");
				}
				// A checkpoint that found no memory for the new table leaves
				// the hook without one (it refuses every packet, counting
				// none); only a new hook counts again. Packets keep coming
				// while it is remade.
				hook_priv *hp = priv(hook);
				if (hp == nullptr || hp->active_table == nullptr) {
					if (hp)
						billed[h] += hp->active_stats.packets;  // none without a table
					kern::node_rmhook(acct_, hook);
					r = retry([&] { return kern::node_connect(feeder_, hook, acct_, hook); });
					EXPECT_IN(r, r == 0, "remaking a hook");
					remade[h]++;
					set_threshold();
				}
			}
			stress::client_close(&c);
		});
	}

	// Other clients: connections made and dropped, versions, node lists.
	std::thread other([&] {
		long n = 0;
		while (!done) {
			stress::client c;
			int r = stress::client_open(&c);
			EXPECT_IN(r, r == 0 || r == ENOMEM, "connect");
			if (r != 0)
				continue;
			for (int i = 0; i < 20; i++, n++) {
				version_info v{};
				size_t got = 0;
				r = stress::client_request(&c, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_VERSION, nullptr, 0,
				    &v, sizeof v, &got);
				EXPECT_IN(r, r == 0 || r == ENOMEM, "VERSION");
				if (r == 0 && (got != sizeof v || v.api_version != TALLIX_API_VERSION))
					report("VERSION: a reply out of shape");
				char list[4096];
				// The generic cookie's list of nodes.
				r = stress::client_request(&c, ".", 0x6e67656e, 8, nullptr, 0, list, sizeof list, &got);
				EXPECT_IN(r, r == 0 || r == ENOMEM, "LISTNODES");
			}
			stress::client_close(&c);
		}
	});

	// The failures: any kind, soon, again and again.
	std::thread chaos([&] {
		std::mt19937 rng(seed);
		while (!done) {
			auto kind = static_cast<kern::fault>(rng() % int(kern::fault::count_));
			kern::fail_nth(kind, long(1 + rng() % 40));
			std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 400));
		}
	});

	for (auto &t : billing)
		t.join();
	done = true;
	chaos.join();
	other.join();
	for (auto &t : threads)
		t.join();
	kern::fail_clear();

	long injected = 0;
	for (int k = 0; k < int(kern::fault::count_); k++)
		injected += kern::fault_hits(static_cast<kern::fault>(k));
	ASSERT_EQ(problem, "") << "seed " << seed;
	for (int h = 0; h < 2; h++) {
		hook_priv *hp = priv(hooks[h]);
		ASSERT_NE(hp, nullptr);
		ip_account_settle(hp);
		uint64_t counted = billed[h] + hp->active_stats.packets;
		if (hp->checkpointed_table != nullptr)
			counted += hp->checkpointed_stats.packets;
		const packet_tally &t = tallies[h];
		EXPECT_EQ(counted, uint64_t(t.ok)) << hooks[h] << ": packets accounted and packets billed";
		// Refused flows are counted; a hook without a table refuses
		// without counting, so there may be fewer refusals counted than
		// refused.
		uint64_t refused = billed_refused[h] + hp->active_stats.exceed_packets;
		if (hp->checkpointed_table != nullptr)
			refused += hp->checkpointed_stats.exceed_packets;
		EXPECT_LE(refused, uint64_t(t.refused)) << hooks[h];
		printf("%s: %ld packets: %ld accounted, %ld refused, %ld pull-ups failed, %ld not made; "
		       "hook remade %d times\n",
		    hooks[h], t.sent, t.ok, t.refused, t.no_buffers, t.no_mbuf, remade[h]);
		EXPECT_GT(t.ok, 0);
	}
	printf("allocation failures injected: %ld (seed %u)\n", injected, seed);
	EXPECT_GT(injected, 0);
}

}  // namespace
