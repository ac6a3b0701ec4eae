// rmlock.cc -- read-mostly locks and the plain mutex.
//
// A reader writes the lock's address into its own thread slot, then looks
// at the lock's writer word; a writer sets the word, then waits until no
// slot holds the lock. Both sides use sequentially consistent accesses, so
// at least one of them sees the other. Readers never write a shared line.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kern_private.h"

using namespace kern::detail;

namespace {

inline void backoff(int &spin)
{
	if (++spin < 64)
		__builtin_ia32_pause();
	else
		std::this_thread::yield();
}

}  // namespace

void rm_init(struct rmlock *rm, const char *name)
{
	rm->rm_writer.store(0, std::memory_order_relaxed);
	rm->rm_pad0 = 0;
	rm->rm_impl = nullptr;
	rm->rm_name = name;
}

void rm_destroy(struct rmlock *rm)
{
	if (rm->rm_writer.load(std::memory_order_relaxed) != 0)
		kern::printf("rm_destroy: lock \"%s\" is write-locked\n", rm->rm_name ? rm->rm_name : "");
}

void rm_rlock(struct rmlock *rm, struct rm_priotracker *tracker)
{
	thread_slot *s = self();
	int i = s->rm_depth;
	if (i >= RM_DEPTH) {
		std::fprintf(stderr, "kern: more than %d read-mostly locks held\n", RM_DEPTH);
		std::abort();
	}
	for (;;) {
		s->rm_held[i].store(rm, std::memory_order_seq_cst);
		if (rm->rm_writer.load(std::memory_order_seq_cst) == 0)
			break;
		s->rm_held[i].store(nullptr, std::memory_order_release);
		int spin = 0;
		while (rm->rm_writer.load(std::memory_order_acquire) != 0)
			backoff(spin);
	}
	s->rm_depth = i + 1;
	tracker->rmp_slot[0] = s;
	tracker->rmp_slot[1] = reinterpret_cast<void *>(static_cast<intptr_t>(i));
	tracker->rmp_slot[2] = rm;
}

void rm_runlock(struct rmlock *rm, struct rm_priotracker *tracker)
{
	thread_slot *s = static_cast<thread_slot *>(tracker->rmp_slot[0]);
	int i = static_cast<int>(reinterpret_cast<intptr_t>(tracker->rmp_slot[1]));
	if (s != tls_slot || tracker->rmp_slot[2] != rm || i < 0 || i >= s->rm_depth) {
		std::fprintf(stderr, "kern: rm_runlock of a lock not read-held here\n");
		std::abort();
	}
	s->rm_held[i].store(nullptr, std::memory_order_release);
	while (s->rm_depth > 0 && s->rm_held[s->rm_depth - 1].load(std::memory_order_relaxed) == nullptr)
		s->rm_depth--;
}

void rm_wlock(struct rmlock *rm)
{
	int spin = 0;
	for (;;) {
		uint32_t expect = 0;
		if (rm->rm_writer.compare_exchange_weak(expect, 1, std::memory_order_seq_cst))
			break;
		backoff(spin);
	}
	int n = slots_hwm.load(std::memory_order_seq_cst);
	for (int t = 0; t < n; t++) {
		thread_slot *s = &slots[t];
		for (int j = 0; j < RM_DEPTH; j++) {
			spin = 0;
			while (s->rm_held[j].load(std::memory_order_seq_cst) == rm)
				backoff(spin);
		}
	}
}

void rm_wunlock(struct rmlock *rm)
{
	rm->rm_writer.store(0, std::memory_order_release);
}

void mtx_init(struct mtx *m, const char *name, const char *, int)
{
	m->mtx_impl = new std::mutex;
	m->mtx_name = name;
}

void mtx_destroy(struct mtx *m)
{
	delete static_cast<std::mutex *>(m->mtx_impl);
	m->mtx_impl = nullptr;
}

void mtx_lock(struct mtx *m)
{
	static_cast<std::mutex *>(m->mtx_impl)->lock();
}

void mtx_unlock(struct mtx *m)
{
	static_cast<std::mutex *>(m->mtx_impl)->unlock();
}
