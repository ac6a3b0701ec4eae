// Readers on several threads look sockets up while the provider publishes
// a new snapshot every millisecond and a test writer edits a table: every
// block a reader sees stays whole until it leaves the epoch, and a socket
// that stays open is never lost between snapshots.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "kern_private.h"
#include "pcb_table.h"
#include "pcb_test_util.h"

using namespace pcbtest;
using namespace std::chrono_literals;

namespace {

TEST(PcbConcurrency, ReadersSeeWholeBlocksWhileSnapshotsChange)
{
	const uint32_t lo = ip("127.0.0.1");
	const uint32_t me = getuid();
	fd_guard kept = bound4(SOCK_DGRAM, "127.0.0.1");
	ASSERT_GE(kept.fd, 0);
	const uint16_t port = local_port(kept.fd);
	fd_guard gone = bound4(SOCK_DGRAM, "127.0.0.1");
	const uint16_t closed = local_port(gone.fd);
	gone.reset();

	ASSERT_EQ(kern::pcb_provider_start(1ms), 0);
	std::atomic<long> lost{0}, torn{0};
	// Readers go on until the provider has replaced its first snapshot.
	std::atomic<bool> enough{false};
	std::vector<std::thread> readers;
	for (int t = 0; t < 4; t++)
		readers.emplace_back([&, t] {
			for (int i = 0; i < 100000 || !enough.load(std::memory_order_relaxed); i++) {
				epoch_tracker et;
				_epoch_enter_preempt(net_epoch_preempt, &et);
				inpcb *inp = in_pcblookup_local(&vnet_entry_udbinfo, lo, port, -1,
				    INPLOOKUP_WILDCARD, thread0.td_ucred);
				if (inp == nullptr)
					lost++;
				else if (inp->inp_laddr != lo || inp->inp_lport != port ||
				    inp->inp_socket->so_cred->cr_uid != me)
					torn++;
				// A miss on a local address (wakes the provider) and on a
				// foreign one; the writer's table on the side.
				(void)in_pcblookup_local(&vnet_entry_udbinfo, lo, closed, -1, INPLOOKUP_WILDCARD,
				    thread0.td_ucred);
				(void)in_pcblookup_local(&vnet_entry_udbinfo, ip("203.0.113.7"), htons(uint16_t(i)),
				    -1, INPLOOKUP_WILDCARD, thread0.td_ucred);
				inp = in_pcblookup_local(&vnet_entry_tcbinfo, ip("10.1.0.1"), htons(uint16_t(t + 1)),
				    -1, 0, thread0.td_ucred);
				if (inp != nullptr && inp->inp_socket->so_cred->cr_uid != 7000u + t)
					torn++;
				_epoch_exit_preempt(net_epoch_preempt, &et);
			}
		});
	// A second writer: copy-and-add edits while the provider replaces.
	for (int i = 0; i < 300; i++)
		kern::pcb_insert(&vnet_entry_tcbinfo, ip("10.1.0.1"), htons(uint16_t(i % 4 + 1)), 7000 + i % 4);
	auto deadline = std::chrono::steady_clock::now() + 20s;
	while (kern::pcb_provider_get_stats().refreshes < 3 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	enough = true;
	for (auto &r : readers)
		r.join();
	kern::pcb_provider_stop();

	EXPECT_EQ(torn.load(), 0);
	EXPECT_EQ(lost.load(), 0);
	EXPECT_GT(kern::pcb_provider_get_stats().refreshes, 1);
}

// The provider applies socket events in place and frees closed bindings
// while readers look up packets of the present moment: two threads churn
// sockets (more than the closed bindings kept, so that the oldest go by
// count too) while four readers look up a socket that stays and the
// churned ports. The one that stays is always found, whole; a churned
// port is this process's or no one's.
TEST(PcbConcurrency, ReadersWhileEventsAreAppliedAndBindingsFreed)
{
	// A network namespace of its own: only this test's sockets are in it.
	if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
		GTEST_SKIP() << "needs root: the kernel's socket events, a network namespace";
	const uint32_t lo = ip("127.0.0.1");
	const uint32_t me = getuid();
	kern::pcb_provider_options o;
	o.quiet = true;
	ASSERT_EQ(kern::pcb_provider_start(o), 0);
	if (!kern::pcb_provider_get_stats().events_on) {
		kern::pcb_provider_stop();
		GTEST_SKIP() << "no kernel socket events here";
	}
	fd_guard kept = bound4(SOCK_DGRAM, "127.0.0.1");
	ASSERT_GE(kept.fd, 0);
	const uint16_t port = local_port(kept.fd);
	ASSERT_TRUE(eventually(3s, [&] { return lookup(&vnet_entry_udbinfo, lo, port).uid == long(me); }));
	std::this_thread::sleep_for(20ms);   // older than the packets looked up

	std::atomic<bool> stop{false};
	std::atomic<long> found{0}, unsure{0}, torn{0}, churned{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 2; t++)
		threads.emplace_back([&] {
			const auto end = std::chrono::steady_clock::now() + 1500ms;
			while (std::chrono::steady_clock::now() < end) {
				fd_guard s = bound4(SOCK_DGRAM, "127.0.0.1");
				churned++;
			}
		});
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
				// Packets reach the lookup some milliseconds after the capture.
				kern::detail::pcb_packet_time_ns = kern::pcbtab::now_ns() - 10000000;
				epoch_tracker et;
				_epoch_enter_preempt(net_epoch_preempt, &et);
				inpcb *inp = in_pcblookup_local(&vnet_entry_udbinfo, lo, port, -1, INPLOOKUP_WILDCARD,
				    thread0.td_ucred);
				if (inp == nullptr)
					torn++;
				else if (inp->inp_socket == nullptr)
					unsure++;
				else if (inp->inp_laddr != lo || inp->inp_lport != port || inp->inp_socket->so_cred->cr_uid != me)
					torn++;
				else
					found++;
				inp = in_pcblookup_local(&vnet_entry_udbinfo, lo, htons(uint16_t(32768 + (i * 7 + t) % 28000)),
				    -1, INPLOOKUP_WILDCARD, thread0.td_ucred);
				if (inp != nullptr && inp->inp_socket != nullptr && inp->inp_socket->so_cred->cr_uid != me)
					torn++;
				_epoch_exit_preempt(net_epoch_preempt, &et);
			}
			kern::detail::pcb_packet_time_ns = 0;
		});
	threads[0].join();
	threads[1].join();
	std::this_thread::sleep_for(100ms);
	stop = true;
	for (size_t i = 2; i < threads.size(); i++)
		threads[i].join();
	const kern::pcb_provider_stats st = kern::pcb_provider_get_stats();
	kern::pcb_provider_stop();
	// A reader may find more unread events than one lookup reads, or look
	// between a lost event and the repair: no owner then, never another.
	EXPECT_EQ(torn.load(), 0);
	EXPECT_GT(found.load(), 0);
	EXPECT_GT(churned.load(), 1000);
	std::cout << churned.load() << " sockets churned, " << st.events_dropped << " events lost; the kept socket found "
	          << found.load() << " times, unsure " << unsure.load() << "\n";
}

}  // namespace
