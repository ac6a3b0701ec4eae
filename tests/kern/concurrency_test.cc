// concurrency_test.cc -- the node gate, read-mostly locks and epochs under
// many threads.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "test_node.h"

using namespace ktest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

const std::vector<uint8_t> packet(64, 0xab);

// A little work inside a critical section, so that overlaps show.
inline void busy(int n)
{
	for (int i = 0; i < n; i++)
		__builtin_ia32_pause();
}

// Spins until pred() or the deadline; false on time-out.
template <class P>
bool spin_until(P pred, milliseconds limit = milliseconds(2000))
{
	auto end = steady_clock::now() + limit;
	while (!pred())
		if (steady_clock::now() > end)
			return false;
	return true;
}

// The sink node's view of who is inside it at the moment.
struct occupancy {
	std::atomic<int> packets_inside{0};
	std::atomic<int> msgs_inside{0};
	std::atomic<int> max_packets_inside{0};
	std::atomic<long> violations{0};
	std::atomic<long> packets{0};
	std::atomic<long> msgs{0};

	int on_data(item_p item)
	{
		int now = packets_inside.fetch_add(1) + 1;
		for (int m = max_packets_inside.load(); now > m && !max_packets_inside.compare_exchange_weak(m, now);)
			;
		if (msgs_inside.load() != 0)
			violations++;
		busy(50);
		packets_inside.fetch_sub(1);
		packets++;
		ng_free_item(item);
		return 0;
	}
	// A chain: one visit, every packet counted.
	int on_chain(item_p item, int *refused)
	{
		long n = 0;
		for (struct mbuf *m = ngi_m(item); m != nullptr; m = m->m_nextpkt)
			n++;
		packets_inside.fetch_add(1);
		if (msgs_inside.load() != 0)
			violations++;
		busy(50);
		packets_inside.fetch_sub(1);
		packets += n;
		ng_free_item(item);
		*refused = 0;
		return 0;
	}
	int on_msg(item_p item)
	{
		if (msgs_inside.fetch_add(1) != 0 || packets_inside.load() != 0)
			violations++;
		busy(200);
		msgs_inside.fetch_sub(1);
		msgs++;
		ng_free_item(item);
		return 0;
	}
};

class GateTest : public KernTest {
protected:
	void wire(int hooks)
	{
		src_ = make("src");
		sink_ = make("sink");
		for (int i = 0; i < hooks; i++) {
			std::string o = "out" + std::to_string(i), in = "in" + std::to_string(i);
			ASSERT_EQ(kern::node_connect(src_, o.c_str(), sink_, in.c_str()), 0);
		}
		state(sink_)->on_data = [this](hook_p, item_p it) { return occ_.on_data(it); };
		state(sink_)->on_msg = [this](node_p, item_p it) { return occ_.on_msg(it); };
	}
	node_p src_ = nullptr, sink_ = nullptr;
	occupancy occ_;
};

TEST_F(GateTest, ControlMessagesRunAloneAgainstPacketsOnManyThreads)
{
	constexpr int THREADS = 8, PACKETS = 20000, CONTROLLERS = 2, MSGS = 300;
	wire(THREADS);
	std::atomic<long> failed{0};
	std::vector<std::thread> ts;
	for (int t = 0; t < THREADS; t++)
		ts.emplace_back([&, t] {
			// Half the threads share hook out0, the others have their own.
			std::string name = "out" + std::to_string(t % 2 == 0 ? 0 : t);
			hook_p h = hook(src_, name.c_str());
			for (int i = 0; i < PACKETS; i++)
				if (kern::send_data(h, kern::m_from_bytes(packet.data(), packet.size())) != 0)
					failed++;
		});
	for (int c = 0; c < CONTROLLERS; c++)
		ts.emplace_back([&] {
			for (int i = 0; i < MSGS; i++)
				if (kern::send_msg(nullptr, "sink:", make_msg(CMD_PING)) != 0)
					failed++;
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(occ_.violations.load(), 0);
	EXPECT_EQ(failed.load(), 0);
	// Nothing was dropped while messages ran.
	EXPECT_EQ(occ_.packets.load(), long(THREADS) * PACKETS);
	EXPECT_EQ(occ_.msgs.load(), long(CONTROLLERS) * MSGS);
}

TEST_F(GateTest, PacketsRunTogetherOnOneHook)
{
	constexpr int THREADS = 4;
	wire(1);
	std::atomic<int> inside{0}, most{0};
	state(sink_)->on_data = [&](hook_p, item_p it) {
		int now = ++inside;
		// Wait for the others to arrive on the same hook.
		spin_until([&] { return inside.load() >= THREADS; });
		for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);)
			;
		most.store(std::max(most.load(), inside.load()));
		ng_free_item(it);
		--inside;
		return 0;
	};
	std::vector<std::thread> ts;
	hook_p h = hook(src_, "out0");
	for (int t = 0; t < THREADS; t++)
		ts.emplace_back([&] { kern::send_data(h, kern::m_from_bytes(packet.data(), packet.size())); });
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(most.load(), THREADS);
}

TEST_F(GateTest, NoPacketArrivesOnAHookAfterItsDisconnect)
{
	constexpr int THREADS = 4, ROUNDS = 40;
	wire(0);
	std::atomic<bool> stop{false};
	std::atomic<long> sent{0};
	std::vector<std::thread> ts;
	for (int t = 0; t < THREADS; t++)
		ts.emplace_back([&] {
			while (!stop.load()) {
				// Inside a data section a hook read from the graph stays valid.
				kern::data_begin();
				hook_p h = kern::hook_find(src_, "out");
				int r = h == nullptr ? ENOTCONN
				                     : kern::send_data(h, kern::m_from_bytes(packet.data(), packet.size()));
				kern::data_end();
				if (r == 0)
					sent++;
				else
					EXPECT_EQ(r, ENOTCONN);
			}
		});
	for (int round = 0; round < ROUNDS; round++) {
		ASSERT_EQ(kern::node_connect(src_, "out", sink_, "in"), 0);
		long before = sent.load();
		spin_until([&] { return sent.load() > before + 50; }, milliseconds(200));
		// Remove from either end.
		ASSERT_EQ(kern::node_rmhook(round % 2 ? src_ : sink_, round % 2 ? "out" : "in"), 0);
	}
	stop = true;
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(state(sink_)->after_disconnect.load(), 0);
	EXPECT_EQ(state(sink_)->hooks["in"].disconnects, ROUNDS);
	EXPECT_EQ(occ_.packets.load(), sent.load());
	EXPECT_GT(sent.load(), ROUNDS * 50 / 2);
}

TEST_F(GateTest, ForwardedPacketsWaitForTheWriterAndAreNotLost)
{
	constexpr int THREADS = 4, PACKETS = 10000;
	node_p src = make("src"), fwd = make("fwd"), sink = make("sink");
	for (int t = 0; t < THREADS; t++) {
		std::string o = "o" + std::to_string(t);
		ASSERT_EQ(kern::node_connect(src, o.c_str(), fwd, o.c_str()), 0);
	}
	ASSERT_EQ(kern::node_connect(fwd, "down", sink, "up"), 0);
	hook_p down = hook(fwd, "down");
	state(fwd)->on_data = [down](hook_p, item_p it) {
		struct mbuf *m = ngi_m(it);
		ngi_set_m(it, nullptr);
		ng_free_item(it);
		int r = kern::send_data(down, m);
		return r;
	};
	state(sink)->on_data = [this](hook_p, item_p it) { return occ_.on_data(it); };
	state(sink)->on_msg = [this](node_p, item_p it) { return occ_.on_msg(it); };
	std::atomic<bool> stop{false};
	std::thread control([&] {
		while (!stop.load())
			kern::send_msg(nullptr, "sink:", make_msg(CMD_PING));
	});
	std::vector<std::thread> ts;
	for (int t = 0; t < THREADS; t++)
		ts.emplace_back([&, t] {
			hook_p h = hook(src, ("o" + std::to_string(t)).c_str());
			for (int i = 0; i < PACKETS; i++)
				EXPECT_EQ(kern::send_data(h, kern::m_from_bytes(packet.data(), packet.size())), 0);
		});
	for (auto &t : ts)
		t.join();
	stop = true;
	control.join();
	EXPECT_EQ(occ_.violations.load(), 0);
	EXPECT_EQ(occ_.packets.load(), long(THREADS) * PACKETS);
	EXPECT_GT(occ_.msgs.load(), 0);
}

// Chains forwarded into a node whose writer runs are held there whole and
// delivered after it, to a chain type and to one that takes them packet
// by packet: nothing lost, no packet beside a message.
TEST_F(GateTest, ForwardedChainsWaitForTheWriterAndAreNotLost)
{
	constexpr int THREADS = 4, PACKETS = 3000, CHAIN = 8;
	for (const char *type : {"kchain", "ktest"}) {
		SCOPED_TRACE(type);
		node_p src = make(), fwd = make(), sink = nullptr;
		ASSERT_EQ(kern::node_make(type, &sink), 0);
		held_.push_back(sink);
		const std::string sink_name = std::string("sink_") + type;
		ASSERT_EQ(kern::node_name(sink, sink_name.c_str()), 0);
		for (int t = 0; t < THREADS; t++) {
			std::string o = "o" + std::to_string(t);
			ASSERT_EQ(kern::node_connect(src, o.c_str(), fwd, o.c_str()), 0);
		}
		ASSERT_EQ(kern::node_connect(fwd, "down", sink, "up"), 0);
		hook_p down = hook(fwd, "down");
		// Each packet goes on as a chain of CHAIN copies.
		state(fwd)->on_data = [down](hook_p, item_p it) {
			struct mbuf *m = ngi_m(it);
			ngi_set_m(it, nullptr);
			ng_free_item(it);
			struct mbuf *head = m, **end = &m->m_nextpkt;
			for (int i = 1; i < CHAIN; i++) {
				struct mbuf *c = m_dup(m, M_NOWAIT);
				if (c == nullptr)
					break;
				*end = c;
				end = &c->m_nextpkt;
			}
			int refused = 0;
			return kern::send_chain(down, head, &refused);
		};
		occupancy occ;
		state(sink)->on_chain = [&occ](hook_p, item_p it, int *refused) { return occ.on_chain(it, refused); };
		state(sink)->on_data = [&occ](hook_p, item_p it) { return occ.on_data(it); };
		state(sink)->on_msg = [&occ](node_p, item_p it) { return occ.on_msg(it); };
		std::atomic<bool> stop{false};
		std::thread control([&] {
			while (!stop.load())
				kern::send_msg(nullptr, (sink_name + ":").c_str(), make_msg(CMD_PING));
		});
		std::vector<std::thread> ts;
		for (int i = 0; i < THREADS; i++)
			ts.emplace_back([&, i] {
				hook_p h = hook(src, ("o" + std::to_string(i)).c_str());
				// The writers have begun: a loaded machine may run the
				// control thread late.
				while (occ.msgs.load() == 0)
					std::this_thread::yield();
				for (int p = 0; p < PACKETS; p++)
					EXPECT_EQ(kern::send_data(h, kern::m_from_bytes(packet.data(), packet.size())), 0);
			});
		for (auto &th : ts)
			th.join();
		stop = true;
		control.join();
		EXPECT_EQ(occ.violations.load(), 0);
		EXPECT_GT(occ.msgs.load(), 0);
		EXPECT_EQ(occ.packets.load(), long(THREADS) * PACKETS * CHAIN);
	}
}

TEST_F(GateTest, MessagesSentFromPacketHandlersRunAfterThemWithoutDeadlock)
{
	constexpr int THREADS = 6, PACKETS = 3000;
	wire(THREADS);
	std::atomic<long> asked{0};
	state(sink_)->on_data = [&](hook_p hook, item_p it) {
		int r = occ_.on_data(it);
		// A message to its own node from inside a packet: it cannot run
		// here (the packet holds the node), so it runs after.
		if (occ_.packets.load() % 100 == 0) {
			asked++;
			EXPECT_EQ(kern::send_msg(ng_hook_node(hook), ".:", make_msg(CMD_PING)), 0);
		}
		return r;
	};
	std::vector<std::thread> ts;
	for (int t = 0; t < THREADS; t++)
		ts.emplace_back([&, t] {
			hook_p h = hook(src_, ("out" + std::to_string(t)).c_str());
			for (int i = 0; i < PACKETS; i++)
				kern::send_data(h, kern::m_from_bytes(packet.data(), packet.size()));
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(occ_.violations.load(), 0);
	EXPECT_EQ(occ_.msgs.load(), asked.load());
	EXPECT_EQ(occ_.packets.load(), long(THREADS) * PACKETS);
}

TEST_F(GateTest, PacketsHeldForAWriterThatRemovesTheirHookAreFreed)
{
	constexpr int THREADS = 4, ROUNDS = 200;
	node_p src = make("src"), fwd = make("fwd"), sink = make("sink");
	for (int t = 0; t < THREADS; t++) {
		std::string o = "o" + std::to_string(t);
		ASSERT_EQ(kern::node_connect(src, o.c_str(), fwd, o.c_str()), 0);
	}
	// The forwarder looks its hook up on every packet: hook changes run
	// alone on the node, so the hook stays for the rest of the handler.
	state(fwd)->on_data = [](hook_p hook, item_p it) {
		struct mbuf *m = ngi_m(it);
		ngi_set_m(it, nullptr);
		ng_free_item(it);
		hook_p down = ng_findhook(ng_hook_node(hook), "down");
		if (down == nullptr) {
			m_freem(m);
			return ENOTCONN;
		}
		return kern::send_data(down, m);
	};
	std::atomic<bool> stop{false};
	std::vector<std::thread> ts;
	for (int t = 0; t < THREADS; t++)
		ts.emplace_back([&, t] {
			hook_p h = hook(src, ("o" + std::to_string(t)).c_str());
			while (!stop.load())
				kern::send_data(h, kern::m_from_bytes(packet.data(), packet.size()));
		});
	for (int round = 0; round < ROUNDS; round++) {
		ASSERT_EQ(kern::node_connect(fwd, "down", sink, "up"), 0);
		// Messages to the sink make packets wait for its writer.
		kern::send_msg(nullptr, "sink:", make_msg(CMD_PING));
		ASSERT_EQ(kern::node_rmhook(sink, "up"), 0);
	}
	stop = true;
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(state(sink)->after_disconnect.load(), 0);
	EXPECT_EQ(state(sink)->hooks["up"].disconnects, ROUNDS);
}

// ---- read-mostly locks ------------------------------------------------------------

TEST(RmlockTest, ReadersShareWritersExclude)
{
	constexpr int READERS = 6, WRITERS = 2, WRITES = 2000;
	struct {
		rmlock lock;
		uint64_t a = 0, b = 0;
	} shared;
	rm_init(&shared.lock, "test");
	std::atomic<bool> stop{false};
	std::atomic<long> torn{0}, reads{0};
	std::atomic<int> inside{0}, most{0};
	std::vector<std::thread> ts;
	for (int r = 0; r < READERS; r++)
		ts.emplace_back([&] {
			while (!stop.load()) {
				rm_priotracker tr;
				rm_rlock(&shared.lock, &tr);
				int now = ++inside;
				for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);)
					;
				if (shared.a != shared.b)
					torn++;
				--inside;
				rm_runlock(&shared.lock, &tr);
				reads++;
			}
		});
	std::vector<std::thread> ws;
	for (int w = 0; w < WRITERS; w++)
		ws.emplace_back([&] {
			for (int i = 0; i < WRITES; i++) {
				rm_wlock(&shared.lock);
				if (inside.load() != 0)
					torn++;
				shared.a++;
				busy(20);
				shared.b++;
				rm_wunlock(&shared.lock);
			}
		});
	for (auto &w : ws)
		w.join();
	// The readers go on until two have been inside at once (a loaded
	// machine may have run them one at a time while the writers wrote).
	const auto give_up = steady_clock::now() + std::chrono::seconds(10);
	while (most.load() < 2 && steady_clock::now() < give_up)
		std::this_thread::sleep_for(milliseconds(1));
	stop = true;
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(torn.load(), 0);
	EXPECT_EQ(shared.a, uint64_t(WRITERS) * WRITES);
	EXPECT_EQ(shared.b, shared.a);
	EXPECT_GT(reads.load(), 0);
	EXPECT_GE(most.load(), 2);   // readers were inside together
	rm_destroy(&shared.lock);
}

TEST(RmlockTest, NestedReadsOfDifferentLocksAndOutOfOrderRelease)
{
	rmlock a, b;
	rm_init(&a, "a");
	rm_init(&b, "b");
	rm_priotracker ta, tb;
	rm_rlock(&a, &ta);
	rm_rlock(&b, &tb);
	rm_runlock(&a, &ta);
	// a is free for a writer while b is still read-held here.
	std::thread w([&] {
		rm_wlock(&a);
		rm_wunlock(&a);
	});
	w.join();
	std::atomic<bool> got{false};
	std::thread wb([&] {
		rm_wlock(&b);
		got = true;
		rm_wunlock(&b);
	});
	std::this_thread::sleep_for(milliseconds(20));
	EXPECT_FALSE(got.load());
	rm_runlock(&b, &tb);
	wb.join();
	EXPECT_TRUE(got.load());
	rm_destroy(&a);
	rm_destroy(&b);
}

// ---- epochs ---------------------------------------------------------------------

TEST(EpochTest, GracePeriodWaitsForReadersInside)
{
	std::atomic<int> phase{0};
	std::thread reader([&] {
		epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		phase = 1;
		std::this_thread::sleep_for(milliseconds(50));
		phase = 2;
		_epoch_exit_preempt(net_epoch_preempt, &et);
	});
	spin_until([&] { return phase.load() == 1; });
	kern::epoch_wait(net_epoch_preempt);
	EXPECT_EQ(phase.load(), 2);
	reader.join();
}

TEST(EpochTest, LookupsStayValidWhileTablesAreReplaced)
{
	constexpr int READERS = 4;
	std::atomic<bool> stop{false};
	std::atomic<long> found{0}, wrong{0};
	std::vector<std::thread> ts;
	for (int r = 0; r < READERS; r++)
		ts.emplace_back([&] {
			while (!stop.load()) {
				epoch_tracker et;
				_epoch_enter_preempt(net_epoch_preempt, &et);
				if (inpcb *p = in_pcblookup_local(&vnet_entry_udbinfo, 0x0100007f, 0x3500, -1,
				        INPLOOKUP_WILDCARD, thread0.td_ucred)) {
					// Owners are 1000..1999; a freed snapshot would show garbage.
					uint32_t uid = p->inp_socket->so_cred->cr_uid;
					if (uid < 1000 || uid >= 2000)
						wrong++;
					found++;
				}
				_epoch_exit_preempt(net_epoch_preempt, &et);
			}
		});
	// At least 300 replacements, and on until some reader has found the
	// socket (a loaded machine may not run the readers at first).
	const auto give_up = steady_clock::now() + std::chrono::seconds(10);
	for (uint32_t i = 0; i < 300 || (found.load() == 0 && steady_clock::now() < give_up); i++)
		kern::pcb_replace(&vnet_entry_udbinfo, {{i % 2 ? 0x0100007fu : 0u, 0x3500, 1000 + i % 1000}});
	stop = true;
	for (auto &t : ts)
		t.join();
	kern::pcb_clear(&vnet_entry_udbinfo);
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GT(found.load(), 0);
}

// When every thread slot is taken or promised, new threads are refused
// with EAGAIN (never an abort), and a slot given back is found again; a
// thread that called in without attaching waits for a slot meanwhile.
TEST(ThreadSlots, FullTableRefusesAndRecovers)
{
	kern::quiesce();
	int promised = 0;
	while (kern::thread_reserve() == 0)
		promised++;
	EXPECT_GT(promised, 0);
	EXPECT_EQ(kern::threads_free(), 0);
	int attach = -1;
	std::thread([&] { attach = kern::thread_attach(); }).join();
	EXPECT_EQ(attach, EAGAIN);
	std::atomic<bool> served{false};
	std::thread waiter([&] {
		kern::data_begin();   // takes a slot at its first call
		kern::data_end();
		served = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(served);
	kern::thread_unreserve();
	promised--;
	waiter.join();
	EXPECT_TRUE(served);
	std::thread([&] {
		kern::thread_attach_reserved();   // the last promised one
		attach = kern::thread_attach();
	}).join();
	promised--;
	EXPECT_EQ(attach, 0);
	while (promised-- > 0)
		kern::thread_unreserve();
	EXPECT_GT(kern::threads_free(), 0);
}

}  // namespace
