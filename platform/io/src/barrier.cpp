// Operation barrier (two epochs of reference counts in one word) and the
// thread barrier.
#include "ruk/barrier.h"
#include "ruk/log.h"
#include "sync_int.h"

using namespace ruk;
using namespace ruk::sync;

namespace {

constexpr u64 EPOCH_BIT = 1;
constexpr u64 unit(u32 epoch) { return epoch ? u64(1) << 32 : u64(2); }
constexpr u64 refs(u64 state, u32 epoch)
{
	return (epoch ? state >> 32 : state >> 1) & 0x7fffffffu;
}

constexpr auto sc = std::memory_order_seq_cst;

void wake_drainer(ruk_barrier *b, u32 epoch)
{
	spin_guard g(stripe_of(b).lock);
	auto d = atom(b->drainer);
	ruk_co_waiter *n = d.load(std::memory_order_relaxed);
	if (n && n->epoch == epoch && refs(atom(b->state).load(sc), epoch) == 0) {
		d.store(nullptr, std::memory_order_relaxed);
		grant(n);
	}
}

// Waits until the references of `epoch` are gone. One drainer at a time.
void drain(ruk_barrier *b, u32 epoch)
{
	ruk_co_waiter n;
	n.epoch = epoch;
	n.co = ruk_co_prepare_wait("ruk_barrier_wait");
	stripe &s = stripe_of(b);
	s.lock.lock();
	// Publish the drainer, then look at the count: an unref that brings it
	// to 0 either is seen here or sees the drainer (both sequentially
	// consistent).
	atom(b->drainer).store(&n, sc);
	if (refs(atom(b->state).load(sc), epoch) == 0) {
		atom(b->drainer).store(nullptr, std::memory_order_relaxed);
		s.lock.unlock();
		ruk_co_unprepare_wait();
		return;
	}
	s.lock.unlock();
	park(s, n, "ruk_barrier_wait", 0, false);
	s.lock.unlock();
}

} // namespace

extern "C" {

void ruk_barrier_init(ruk_barrier *b)
{
	b->state = 0;
	b->drainer = nullptr;
	ruk_co_mutex_init(&b->flip);
}

void ruk_barrier_fini(ruk_barrier *b)
{
	RUK_BUG_ON((b->state >> 1) != 0 || b->drainer);
}

u32 ruk_barrier_ref(ruk_barrier *b)
{
	auto st = atom(b->state);
	u64 v = st.load(std::memory_order_relaxed);
	while (!st.compare_exchange_weak(v, v + unit(u32(v & EPOCH_BIT)), sc,
					 std::memory_order_relaxed)) {
	}
	return u32(v & EPOCH_BIT);
}

void ruk_barrier_unref(ruk_barrier *b, u32 token)
{
	u64 v = atom(b->state).fetch_sub(unit(token), sc) - unit(token);
	if (refs(v, token) == 0 && atom(b->drainer).load(sc))
		wake_drainer(b, token);
}

void ruk_barrier_wait(ruk_barrier *b)
{
	ruk_co_assert_wait_allowed("ruk_barrier_wait");
	auto st = atom(b->state);
	if ((st.load(sc) >> 1) == 0)
		return; // no reference at all
	// The previous wait drained the other epoch before it let go of `flip`,
	// so the flip below starts a clean epoch.
	ruk_co_mutex_lock(&b->flip);
	u64 v = st.load(std::memory_order_relaxed);
	while (!st.compare_exchange_weak(v, v ^ EPOCH_BIT, sc, std::memory_order_relaxed)) {
	}
	drain(b, u32(v & EPOCH_BIT));
	ruk_co_mutex_unlock(&b->flip);
}

void ruk_thread_barrier_init(ruk_thread_barrier *b, u32 parties)
{
	pthread_mutex_init(&b->mtx, nullptr);
	pthread_cond_init(&b->cond, nullptr);
	b->parties = parties;
	b->arrived = 0;
	b->round = 0;
}

void ruk_thread_barrier_wait(ruk_thread_barrier *b)
{
	pthread_mutex_lock(&b->mtx);
	if (++b->arrived == b->parties) {
		b->arrived = 0;
		b->round++;
		pthread_cond_broadcast(&b->cond);
	} else {
		u64 round = b->round;
		while (round == b->round)
			pthread_cond_wait(&b->cond, &b->mtx);
	}
	pthread_mutex_unlock(&b->mtx);
}

void ruk_thread_barrier_fini(ruk_thread_barrier *b)
{
	pthread_cond_destroy(&b->cond);
	pthread_mutex_destroy(&b->mtx);
}

} // extern "C"
