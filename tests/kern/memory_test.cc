// memory_test.cc -- mbufs, malloc, zones, fault injection, the clock, the
// console and the socket tables.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "kern.h"

namespace {

// Exercises the kernel's allocators and small host services directly, without any nodes. Buffer
// tests fill packets with a numbered pattern and compare the bytes after each change, while their
// fixture demands the same in-use count after a test as before it, which catches a leaked chain or
// one freed twice. Failures are forced by arming fail_nth, which lets n-1 requests of a kind pass
// and fails the next. Faults, console text and socket tables outlive a single test, so tests clear
// them around their use.
std::vector<uint8_t> pattern(size_t n)
{
	std::vector<uint8_t> v(n);
	// The start value is a uint8_t, so the numbering wraps: index 254 holds 255, index 255 holds 0
	// and index 256 holds 1 again.
	std::iota(v.begin(), v.end(), uint8_t(1));
	return v;
}

// Compares the buffers in use before and after each test, which is why the tests on failing calls
// need no leak check of their own.
class MbufTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fault still armed from an earlier test would strike an allocation of this one.
		kern::fail_clear();
		base_ = kern::mbuf_inuse();
	}
	void TearDown() override
	{
		kern::fail_clear();
		EXPECT_EQ(kern::mbuf_inuse(), base_);
	}
	// Buffers in use before the test; checks are relative to it, since the count need not start at
	// zero.
	long base_ = 0;
};

TEST_F(MbufTest, PullupGathersAcrossSplits)
{
	// Splits are offsets into the packet, and pull is how many leading bytes must end up in one
	// buffer. With 54 bytes split at 1, 2, 3 and 4, the buffers hold 1, 1, 1, 1 and 50 bytes, and
	// a pull of 34 draws on all five. With 40 bytes split at 20, a pull of 20 is already met by
	// the first buffer.
	struct {
		size_t len;
		std::vector<size_t> splits;
		int pull;
	} cases[] = {
	    {54, {5}, 14}, {54, {1, 2, 3, 4}, 34}, {54, {14, 34}, 54}, {54, {13}, 14},
	    {1500, {100, 700, 1400}, 1500}, {40, {20}, 20}, {3000, {2500}, 40},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.pull);
		auto bytes = pattern(c.len);
		struct mbuf *m = kern::m_from_bytes(bytes.data(), bytes.size(), c.splits);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m->m_pkthdr.len, int(c.len));
		// The result replaces m, because the pull-up may return a different head and the old
		// pointer is then dead.
		m = m_pullup(m, c.pull);
		ASSERT_NE(m, nullptr);
		// At least, not exactly: a pull-up may gather more than was asked for.
		EXPECT_GE(m->m_len, c.pull);
		EXPECT_EQ(m->m_flags & M_PKTHDR, M_PKTHDR);
		EXPECT_EQ(m->m_pkthdr.len, int(c.len));
		EXPECT_EQ(std::memcmp(mtod<const uint8_t *>(m), bytes.data(), c.pull), 0);
		// The whole packet is compared as well, since bytes behind the pulled part could be lost
		// or doubled while the front is right.
		EXPECT_EQ(kern::m_to_bytes(m), bytes);
		m_freem(m);
	}
}

// The first 10 bytes lie in wrapped memory with its own free function. Gathering 20 takes a fresh
// buffer as the head, moves in those 10 and at least 10 from the next buffer, and lets go of the
// wrapped one.
TEST_F(MbufTest, PullupOfAnExternalBufferTakesANewHead)
{
	static int freed = 0;
	auto bytes = pattern(60);
	auto *buf = new uint8_t[10];
	std::memcpy(buf, bytes.data(), 10);
	struct mbuf *m = kern::m_wrap(buf, 10, [](void *, void *b) {
		freed++;
		delete[] static_cast<uint8_t *>(b);
	}, nullptr);
	ASSERT_NE(m, nullptr);
	m->m_next = kern::m_from_bytes(bytes.data() + 10, 50);
	// The wrapped head knows just its own 10 bytes, so after linking the other 50 the packet
	// length has to be set by hand.
	m->m_pkthdr.len = 60;
	struct mbuf *h = m_pullup(m, 20);
	ASSERT_NE(h, nullptr);
	EXPECT_NE(h, m);
	EXPECT_GE(h->m_len, 20);
	EXPECT_EQ(kern::m_to_bytes(h), bytes);
	EXPECT_EQ(freed, 1);   // the wrapped buffer was emptied into the new head
	m_freem(h);
}

// A failed pull-up has already freed the chain, so the caller must not touch or free it again.
// There is no m_freem here, and the fixture's count would show a buffer left over.
TEST_F(MbufTest, PullupFailuresFreeTheChain)
{
	auto bytes = pattern(54);
	// 55 is one more than the packet holds. The injected failures strike whatever is asked, even a
	// pull of 4, which the 5-byte first buffer could meet without copying.
	struct {
		const char *why;
		int pull;
		bool inject;
	} cases[] = {{"longer than the packet", 55, false}, {"injected", 14, true},
	    {"injected, no copy needed", 4, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		struct mbuf *m = kern::m_from_bytes(bytes.data(), bytes.size(), {5, 20});
		if (c.inject)
			kern::fail_nth(kern::fault::pullup, 1);
		EXPECT_EQ(m_pullup(m, c.pull), nullptr);
		// Nothing may stay armed: the injected fault was used up even by the pull that needed no
		// copy.
		EXPECT_EQ(kern::fault_pending(kern::fault::pullup), 0);
	}
	// Only the n-th pull-up fails.
	kern::fail_nth(kern::fault::pullup, 2);
	struct mbuf *m = kern::m_from_bytes(bytes.data(), bytes.size(), {5});
	// This pull uses up the first count and succeeds; the next one meets the fault although the
	// packet has enough bytes.
	ASSERT_NE(m = m_pullup(m, 14), nullptr);
	EXPECT_EQ(m_pullup(m, 34), nullptr);
}

TEST_F(MbufTest, AdjTrimsTheFrontAndKeepsTheHead)
{
	auto bytes = pattern(54);
	// The buffers hold 5, 15 and 34 bytes. The trims take nothing, end inside the first (3) or at
	// its end (5), inside the second (14) or at its end (20), or empty the packet (54). The head
	// must stay the same buffer even when it has no bytes left.
	for (int trim : {0, 3, 5, 14, 20, 54}) {
		SCOPED_TRACE(trim);
		struct mbuf *m = kern::m_from_bytes(bytes.data(), bytes.size(), {5, 20});
		struct mbuf *head = m;
		m_adj(m, trim);
		EXPECT_EQ(m, head);
		EXPECT_EQ(m->m_pkthdr.len, 54 - trim);
		EXPECT_EQ(kern::m_to_bytes(m), std::vector<uint8_t>(bytes.begin() + trim, bytes.end()));
		m_freem(m);
	}
	struct mbuf *m = kern::m_from_bytes(bytes.data(), bytes.size(), {5, 20});
	// A negative count trims the end: 54 - 30 leaves 24 bytes, so the cut falls 4 bytes into the
	// last buffer.
	m_adj(m, -30);
	EXPECT_EQ(m->m_pkthdr.len, 24);
	EXPECT_EQ(kern::m_to_bytes(m), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24));
	m_freem(m);
}

TEST_F(MbufTest, AllocationFailureLeavesNothing)
{
	auto bytes = pattern(100);
	// Splits at 30 and 60 need three buffers. Whichever of the three allocations fails, the result
	// is null and the buffers made before it must be freed.
	for (long n = 1; n <= 3; n++) {
		kern::fail_nth(kern::fault::mbuf_alloc, n);
		EXPECT_EQ(kern::m_from_bytes(bytes.data(), bytes.size(), {30, 60}), nullptr);
	}
	// With the fourth allocation armed the build succeeds, so three is the exact number it makes.
	kern::fail_nth(kern::fault::mbuf_alloc, 4);
	struct mbuf *m = kern::m_from_bytes(bytes.data(), bytes.size(), {30, 60});
	ASSERT_NE(m, nullptr);
	m_freem(m);
	// That fault is still pending and would otherwise strike in the steps below.
	kern::fail_clear();
	// A pull-up that needs a new head and cannot get one frees the chain.
	static char ext[8];
	m = kern::m_wrap(ext, 8, nullptr, nullptr);
	m->m_next = kern::m_from_bytes(bytes.data(), 20);
	m->m_pkthdr.len = 28;
	// Armed after the chain is built, so that it falls on the new head: 12 bytes are asked for and
	// the wrapped buffer has 8.
	kern::fail_nth(kern::fault::mbuf_alloc, 1);
	EXPECT_EQ(m_pullup(m, 12), nullptr);
}

TEST_F(MbufTest, CachedBuffersCrossThreads)
{
	// Buffers made on one thread and freed on another are counted once.
	std::vector<struct mbuf *> made(300);
	auto bytes = pattern(64);
	std::thread maker([&] {
		for (auto &m : made)
			m = kern::m_from_bytes(bytes.data(), bytes.size());
	});
	// The maker has ended before the count is read, so its 300 buffers must stay counted after
	// their thread is gone.
	maker.join();
	EXPECT_EQ(kern::mbuf_inuse(), base_ + 300);
	std::thread freer([&] {
		for (auto *m : made)
			m_freem(m);
	});
	// The fixture's TearDown then requires the count to be back at base_.
	freer.join();
}

TEST(MallocTest, CountsPerTypeAndInjectedFailures)
{
	kern::fail_clear();
	long ng = kern::malloc_inuse(M_NETGRAPH), msg = kern::malloc_inuse(M_NETGRAPH_MSG);
	void *a = malloc(100, M_NETGRAPH, M_NOWAIT | M_ZERO);
	void *b = malloc(10, M_NETGRAPH_MSG, M_NOWAIT);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(std::memcmp(a, std::vector<char>(100).data(), 100), 0);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), ng + 1);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH_MSG), msg + 1);

	// The third M_NETGRAPH allocation fails; other types are not affected.
	kern::fail_nth(kern::fault::malloc_netgraph, 3);
	long hits = kern::fault_hits(kern::fault::malloc_netgraph);
	void *p1 = malloc(8, M_NETGRAPH, M_NOWAIT);
	// Another type in between does not use up a count: p1 and p2 are the first two M_NETGRAPH
	// requests, p3 is the third and fails, and p4 succeeds because the fault strikes once.
	void *q = malloc(8, M_NETGRAPH_MSG, M_NOWAIT);
	void *p2 = malloc(8, M_NETGRAPH, M_NOWAIT);
	void *p3 = malloc(8, M_NETGRAPH, M_NOWAIT);
	void *p4 = malloc(8, M_NETGRAPH, M_NOWAIT);
	EXPECT_NE(p1, nullptr);
	EXPECT_NE(q, nullptr);
	EXPECT_NE(p2, nullptr);
	EXPECT_EQ(p3, nullptr);
	EXPECT_NE(p4, nullptr);
	EXPECT_EQ(kern::fault_hits(kern::fault::malloc_netgraph), hits + 1);
	for (void *p : {a, p1, p2, p4})
		free(p, M_NETGRAPH);
	free(b, M_NETGRAPH_MSG);
	free(q, M_NETGRAPH_MSG);
	// Freeing null is allowed and must leave the counts alone.
	free(nullptr, M_NETGRAPH);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), ng);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH_MSG), msg);

	// A free with the wrong type is reported and still counted right.
	kern::console_set_sink(nullptr);
	// Emptied first, so that the one line counted below is the report of the mismatched free.
	kern::console_take();
	void *w = malloc(8, M_NETGRAPH, M_NOWAIT);
	// The count drops for the type the memory was allocated with, not the one named here, so both
	// types end at their base.
	free(w, M_NETGRAPH_MSG);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), ng);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH_MSG), msg);
	EXPECT_EQ(kern::console_take().size(), 1u);

	malloc_type *own = kern::malloc_type_define("ngd_test");
	void *o = malloc(8, own, M_NOWAIT);
	EXPECT_EQ(kern::malloc_inuse(own), 1);
	free(o, own);
	EXPECT_EQ(kern::malloc_inuse(own), 0);
}

TEST(ZoneTest, ZeroedItemsCountsFailuresAndLeakReport)
{
	kern::fail_clear();
	kern::console_set_sink(nullptr);
	kern::console_take();
	uma_zone_t z = uma_zcreate("Ktest", 2032, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	ASSERT_NE(z, nullptr);
	long total = kern::zone_inuse_total();
	void *a = uma_zalloc_arg(z, nullptr, M_NOWAIT | M_ZERO);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(std::memcmp(a, std::vector<char>(2032).data(), 2032), 0);
	// Dirties the item before it is freed. If the zone hands the same memory out again, M_ZERO
	// must really clear it and cannot pass on memory that happened to be zero.
	std::memset(a, 0xff, 2032);
	uma_zfree_arg(z, a, nullptr);
	void *b = uma_zalloc_arg(z, nullptr, M_NOWAIT | M_ZERO);
	EXPECT_EQ(std::memcmp(b, std::vector<char>(2032).data(), 2032), 0);
	EXPECT_EQ(kern::zone_inuse(z), 1);
	EXPECT_EQ(kern::zone_inuse_total(), total + 1);

	kern::fail_nth(kern::fault::zone_alloc, 1);
	EXPECT_EQ(uma_zalloc_arg(z, nullptr, M_NOWAIT | M_ZERO), nullptr);
	// The refused request must not be counted; b is still the one item in use.
	EXPECT_EQ(kern::zone_inuse(z), 1);

	uma_zfree_arg(z, b, nullptr);
	uma_zdestroy(z);
	EXPECT_TRUE(kern::console_take().empty());

	// Alignment is given as a mask, so 63 asks for a 64-byte boundary, as checked below.
	uma_zone_t leaky = uma_zcreate("Leaky", 64, nullptr, nullptr, nullptr, nullptr, 63, 0);
	void *c = uma_zalloc_arg(leaky, nullptr, M_NOWAIT);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 64, 0u);
	uma_zdestroy(leaky);
	EXPECT_EQ(kern::console_take(),
	    std::vector<std::string>{"uma_zdestroy: zone \"Leaky\" destroyed with 1 items in use\n"});
	uma_zfree_arg(leaky, c, nullptr);   // a late free still finds its zone
}

// Text is held until its newline arrives, and held apart for each thread. The second call here
// finishes one line and starts another; below, each thread prints a line in two calls, and no
// other thread's text may land between the halves.
TEST(ConsoleTest, WholeLinesFromManyThreads)
{
	std::vector<std::string> sunk;
	kern::console_set_sink([&](const std::string &l) { sunk.push_back(l); });
	kern::console_take();
	kern::printf("part one, ");
	kern::printf("part %s\nsecond", "two");
	kern::printf(" line\n");
	EXPECT_EQ(kern::console_take(), (std::vector<std::string>{"part one, part two\n", "second line\n"}));
	std::vector<std::thread> ts;
	for (int t = 0; t < 4; t++)
		ts.emplace_back([t] {
			for (int i = 0; i < 200; i++) {
				kern::printf("thread %d ", t);
				kern::printf("line %d\n", i);
			}
		});
	for (auto &t : ts)
		t.join();
	auto lines = kern::console_take();
	EXPECT_EQ(lines.size(), 800u);
	for (auto &l : lines) {
		int t = -1, i = -1;
		char nl = 0;
		// Three matches mean both numbers and one more character were read; that character must be
		// the newline, or two lines have run together.
		EXPECT_EQ(std::sscanf(l.c_str(), "thread %d line %d%c", &t, &i, &nl), 3) << l;
		EXPECT_EQ(nl, '\n') << l;
	}
	// The 2 lines printed first plus 4 threads times 200.
	EXPECT_EQ(sunk.size(), 802u);
	// The sink refers to the local vector, so it is removed before that goes away.
	kern::console_set_sink(nullptr);
}

// On a thread the host started for its work, a C++ allocation can be made
// to fail: a console line that finds no memory is dropped and counted, the
// thread goes on, and the next line says how many were lost.
TEST(ConsoleTest, LineWithoutMemoryIsDroppedAndCounted)
{
	kern::console_take();
	long before = kern::console_dropped();
	// The slot is reserved here and taken up inside the thread, so a refusal shows before the
	// thread starts.
	ASSERT_EQ(kern::thread_reserve(), 0);
	std::thread([] {
		kern::thread_attach_reserved();
		// Armed inside the thread and after it attached, so that the fault falls on the printing
		// and not on starting the thread.
		kern::fail_nth(kern::fault::host_alloc, 1);
		// The text must be too long for the string to hold in place; a short one might need no
		// allocation and never meet the fault.
		kern::printf("a line far too long for the string's own little buffer: %d\n", 1);
		kern::printf("the next line\n");
	}).join();
	EXPECT_EQ(kern::fault_hits(kern::fault::host_alloc) > 0, true);
	EXPECT_EQ(kern::console_dropped(), before + 1);
	EXPECT_EQ(kern::console_take(), (std::vector<std::string>{
	    "kern: 1 console lines dropped: no memory for them\n", "the next line\n"}));
	kern::fail_clear();
}

TEST(ClockTest, FreezeAndThaw)
{
	kern::init();
	kern::time_freeze(1000);
	// Time enough for a running clock to overwrite the frozen value if the freeze did not hold.
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(time_second.load(), 1000);
	kern::time_thaw();
	int64_t now = std::time(nullptr);
	// One second of leeway, because the second may turn between the clock's update and the reading
	// of the host's time.
	EXPECT_LE(std::abs(time_second.load() - now), 1);
}

TEST(PcbTest, ExactThenWildcardLookup)
{
	uint32_t local = 0x0100007f, other = 0x0200007f;
	// Ports are in network byte order as a little-endian host reads them: 80 is 0x0050, which
	// becomes 0x5000.
	uint16_t p80 = 0x5000, p53 = 0x3500;
	kern::pcb_clear(&vnet_entry_tcbinfo);
	kern::pcb_insert(&vnet_entry_tcbinfo, local, p80, 1001);
	// Address 0 stands for a socket bound to any local address. Port 80 now has an exact and a
	// wildcard owner, port 53 a wildcard one alone.
	kern::pcb_insert(&vnet_entry_tcbinfo, 0, p80, 1002);
	kern::pcb_insert(&vnet_entry_tcbinfo, 0, p53, 1003);
	kern::pcb_replace(&vnet_entry_udbinfo, {{local, p53, 2001}});
	// An exact match wins over the wildcard (1001, not 1002). Another address falls back to 1002,
	// but with flags 0 it finds nothing. The tables are separate: port 53 on the same address
	// gives 1003 in one and 2001 in the other.
	struct {
		inpcbinfo *table;
		uint32_t addr;
		uint16_t port;
		int flags;
		int64_t uid;    // -1: none
		uint32_t laddr;
	} cases[] = {
	    {&vnet_entry_tcbinfo, local, p80, INPLOOKUP_WILDCARD, 1001, local},
	    {&vnet_entry_tcbinfo, other, p80, INPLOOKUP_WILDCARD, 1002, 0},
	    {&vnet_entry_tcbinfo, other, p80, 0, -1, 0},
	    {&vnet_entry_tcbinfo, local, p53, INPLOOKUP_WILDCARD, 1003, 0},
	    {&vnet_entry_tcbinfo, local, 0x1600, INPLOOKUP_WILDCARD, -1, 0},
	    {&vnet_entry_udbinfo, local, p53, INPLOOKUP_WILDCARD, 2001, local},
	    {&vnet_entry_udbinfo, local, p80, INPLOOKUP_WILDCARD, -1, 0},
	};
	for (auto &c : cases) {
		// The lookup and the reads of its result stay inside one epoch section, since the entry
		// found is not otherwise held.
		epoch_tracker et;
		_epoch_enter_preempt(net_epoch_preempt, &et);
		inpcb *p = in_pcblookup_local(c.table, c.addr, c.port, -1, c.flags, thread0.td_ucred);
		if (c.uid < 0) {
			EXPECT_EQ(p, nullptr);
		} else {
			ASSERT_NE(p, nullptr);
			EXPECT_EQ(p->inp_socket->so_cred->cr_uid, uint32_t(c.uid));
			EXPECT_EQ(p->inp_laddr, c.laddr);
			EXPECT_EQ(p->inp_lport, c.port);
		}
		_epoch_exit_preempt(net_epoch_preempt, &et);
	}
	// Re-binding the same address and port replaces the owner.
	kern::pcb_insert(&vnet_entry_tcbinfo, local, p80, 7);
	epoch_tracker et;
	_epoch_enter_preempt(net_epoch_preempt, &et);
	// The new owner answers in place of 1001, so the insert did not leave the old entry in front
	// of it.
	EXPECT_EQ(in_pcblookup_local(&vnet_entry_tcbinfo, local, p80, -1, 1, nullptr)->inp_socket->so_cred->cr_uid, 7u);
	_epoch_exit_preempt(net_epoch_preempt, &et);
	// The tables are global, so the entries would otherwise be found by later tests.
	kern::pcb_clear(&vnet_entry_tcbinfo);
	kern::pcb_clear(&vnet_entry_udbinfo);
}

}  // namespace
