// Readers on several threads look sockets up while the provider publishes
// a new snapshot every millisecond and a test writer edits a table: every
// block a reader sees stays whole until it leaves the epoch, and a socket
// that stays open is never lost between snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
