// Coroutine synchronisation objects: queueing rules, time-outs and
// cancellation, use across loops and threads, and the in-place layout.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "co_int.h"
#include "co_testlib.h"
#include "sync_cases.h"

using cotest::proc;
using cotest::run_in_co;

namespace {

void sleep_ms(int ms)
{
	int32_t left = ms;
	ruk_co_wait_timeout(&left);
}

// Runs fn(arg) in a new coroutine of the current loop.
template <class F>
void spawn(F fn, void *arg = nullptr)
{
	ruk_co_create(nullptr, fn, arg);
}

// ---------------------------------------------------------------- rwlock

struct rw_seq {
	ruk_co_rwlock l;
	ruk_co_waitgroup g, g2;
	std::atomic<int> counter;
};
rw_seq RW;

void rw_reader_co(void *a)
{
	int n = (int)(intptr_t)a;
	ruk_co_rwlock_rdlock(&RW.l);
	int old = RW.counter.fetch_add(1);
	EXPECT_TRUE(old == n || old == n + 1) << "reader " << n << " saw " << old;
	ruk_co_rwlock_rdunlock(&RW.l);
	ruk_co_waitgroup_done(&RW.g);
}

void rw_writer_co(void *a)
{
	int n = (int)(intptr_t)a;
	ruk_co_rwlock_wrlock(&RW.l);
	EXPECT_EQ(RW.counter.fetch_add(1), n);
	ruk_co_rwlock_wrunlock(&RW.l);
	ruk_co_waitgroup_done(&RW.g);
}

void rw_cancelable_writer_co(void *wg)
{
	ruk_co_ctx_set_timeout(10);
	EXPECT_EQ(ruk_co_rwlock_wrlock_cancelable(&RW.l), RUK_WAIT_TIMEDOUT);
	ruk_co_waitgroup_done(static_cast<ruk_co_waitgroup *>(wg));
}

// A 1 ms cancelable lock: it must time out, and the context is dropped after.
void cancelable_1ms(int (*lock)(ruk_co_rwlock *))
{
	ruk_co_ctx_set_timeout(1);
	EXPECT_EQ(lock(&RW.l), RUK_WAIT_TIMEDOUT);
	ruk_co_set_ctx(nullptr);
}

bool rd_held() { return ruk_co_is_read_locked(&RW.l); }
bool wr_held() { return ruk_co_is_write_locked(&RW.l); }

} // namespace

// The read-write lock sequence: try-locks, cancelable locks, a waiting
// writer keeping later readers out, and readers let in when it gives up.
TEST(Sync, RwlockSequence)
{
	run_in_co([] {
		// 1
		RW.l.state = 0;
		ruk_list_init(&RW.l.readers);
		ruk_list_init(&RW.l.writers);
		RW.g = RUK_CO_WAITGROUP_INIT(0);
		RW.g2 = RUK_CO_WAITGROUP_INIT(0);
		RW.counter = 0;
		EXPECT_FALSE(rd_held());
		EXPECT_FALSE(wr_held());
		// 2
		ruk_co_rwlock_rdlock(&RW.l);
		EXPECT_EQ(ruk_co_rwlock_tryrdlock(&RW.l), 0);
		EXPECT_TRUE(rd_held());
		EXPECT_FALSE(wr_held());
		EXPECT_EQ(ruk_co_rwlock_trywrlock(&RW.l), RUK_WAIT_WOULDBLOCK);
		cancelable_1ms(ruk_co_rwlock_wrlock_cancelable);
		ruk_co_rwlock_rdunlock(&RW.l);
		ruk_co_rwlock_rdunlock(&RW.l);
		// 3
		EXPECT_EQ(ruk_co_rwlock_trywrlock(&RW.l), 0);
		EXPECT_TRUE(wr_held());
		EXPECT_FALSE(rd_held());
		EXPECT_EQ(ruk_co_rwlock_tryrdlock(&RW.l), RUK_WAIT_WOULDBLOCK);
		EXPECT_EQ(ruk_co_rwlock_trywrlock(&RW.l), RUK_WAIT_WOULDBLOCK);
		cancelable_1ms(ruk_co_rwlock_rdlock_cancelable);
		ruk_co_rwlock_wrunlock(&RW.l);
		EXPECT_EQ(RW.l.state, 0u);
		// 4
		ruk_co_rwlock_wrlock(&RW.l);
		ruk_co_waitgroup_add(&RW.g, 2);
		spawn(rw_reader_co, (void *)1);
		spawn(rw_reader_co, (void *)1);
		cancelable_1ms(ruk_co_rwlock_rdlock_cancelable);
		EXPECT_EQ(RW.counter.fetch_add(1), 0);
		ruk_co_rwlock_wrunlock(&RW.l);
		ruk_co_waitgroup_wait(&RW.g);
		EXPECT_EQ(RW.counter.load(), 3);
		// 5
		ruk_co_rwlock_rdlock(&RW.l);
		ruk_co_rwlock_rdlock(&RW.l);
		ruk_co_waitgroup_add(&RW.g, 3);
		spawn(rw_writer_co, (void *)4);
		sleep_ms(1);
		spawn(rw_reader_co, (void *)5);
		spawn(rw_reader_co, (void *)5);
		cancelable_1ms(ruk_co_rwlock_rdlock_cancelable);
		ruk_co_rwlock_rdunlock(&RW.l);
		cancelable_1ms(ruk_co_rwlock_wrlock_cancelable);
		EXPECT_EQ(RW.counter.fetch_add(1), 3);
		ruk_co_rwlock_rdunlock(&RW.l);
		ruk_co_waitgroup_wait(&RW.g);
		EXPECT_EQ(RW.counter.load(), 7);
		// 6
		ruk_co_rwlock_rdlock(&RW.l);
		ruk_co_waitgroup_add(&RW.g2, 1);
		spawn(rw_cancelable_writer_co, &RW.g2);
		sleep_ms(1);
		ruk_co_waitgroup_add(&RW.g, 2);
		spawn(rw_reader_co, (void *)7);
		spawn(rw_reader_co, (void *)7);
		ruk_co_waitgroup_wait(&RW.g2);
		ruk_co_rwlock_rdunlock(&RW.l);
		ruk_co_waitgroup_wait(&RW.g);
		EXPECT_EQ(RW.counter.load(), 9);
		// 7
		ruk_co_rwlock_rdlock(&RW.l);
		ruk_co_waitgroup_add(&RW.g, 3);
		spawn(rw_cancelable_writer_co, &RW.g);
		sleep_ms(1);
		spawn(rw_reader_co, (void *)9);
		spawn(rw_reader_co, (void *)9);
		sleep_ms(1);
		ruk_co_waitgroup_wait(&RW.g);
		EXPECT_EQ(RW.counter.load(), 11);
		ruk_co_rwlock_rdunlock(&RW.l);
		EXPECT_EQ(RW.l.state, 0u);
	});
}

// A writer unlocks with readers queued before and after a second queued
// writer: the earlier readers enter together, then the writer, then the
// later reader.
TEST(Sync, RwlockWriterUnlockServesInArrivalOrder)
{
	static std::string order;
	static ruk_co_rwlock l;
	order.clear();
	ruk_co_rwlock_init(&l);
	run_in_co([] {
		ruk_co_rwlock_wrlock(&l);
		// Readers a, b, writer w, reader c; each logs its entry in lower
		// case and its exit in upper case.
		static const char names[] = "abwc";
		for (const char *p = names; *p; p++) {
			spawn([](void *a) {
				char c = *static_cast<const char *>(a);
				bool w = c == 'w';
				w ? ruk_co_rwlock_wrlock(&l) : ruk_co_rwlock_rdlock(&l);
				order += c;
				ruk_co_schedule(); // hold across a pass
				order += (char)(c - 'a' + 'A');
				w ? ruk_co_rwlock_wrunlock(&l) : ruk_co_rwlock_rdunlock(&l);
			}, (void *)p);
			ruk_co_schedule(); // queue in this order
		}
		EXPECT_EQ(l.state, 2u | 1u); // write-held, waiters queued
		ruk_co_rwlock_wrunlock(&l);
		while (order.size() < 8)
			ruk_co_schedule();
	});
	// a and b hold together; w only after both left; c after w.
	EXPECT_EQ(order, "abABwWcC");
	EXPECT_EQ(l.state, 0u);
}

// 4092 coroutines compete for 32 units: exactly 32 hold at the peak, and the
// count comes back to 32.
TEST(Sync, PermitPool)
{
	static ruk_co_sem sem;
	static int nr_co, holders, max_holders;
	nr_co = holders = max_holders = 0;
	sem.count = 32;
	ruk_list_init(&sem.waiters);
	run_in_co([] {
		ruk_co_set_name_fixed("test");
		static int seq;
		for (int r = 0; r < 10; r++) {
			for (int i = 0; i < (4 << r); i++) {
				spawn([](void *) {
					ruk_co_set_name("%d", seq++);
					EXPECT_EQ(ruk_co_sem_get_timeout(&sem, nullptr), 0);
					max_holders = std::max(max_holders, ++holders);
					for (int y = 0; y < 128; y++)
						ruk_co_schedule();
					holders--;
					ruk_co_sem_put(&sem);
					nr_co--;
				});
				nr_co++;
			}
			ruk_co_schedule();
		}
		while (nr_co > 0)
			ruk_co_schedule();
	});
	EXPECT_EQ(holders, 0);
	EXPECT_EQ(sem.count, 32);
	EXPECT_EQ(max_holders, 32);
	EXPECT_TRUE(ruk_list_empty(&sem.waiters));
}

// Unlock hands the mutex to the waiters in their arrival order.
TEST(Sync, MutexHandOffInArrivalOrder)
{
	static ruk_co_mutex m = RUK_CO_MUTEX_INIT(m);
	static std::vector<int> order;
	order.clear();
	run_in_co([] {
		ruk_co_mutex_lock(&m);
		static int ids[10];
		for (int i = 0; i < 10; i++) {
			ids[i] = i;
			spawn([](void *a) {
				ruk_co_mutex_lock(&m);
				order.push_back(*static_cast<int *>(a));
				ruk_co_schedule();
				ruk_co_mutex_unlock(&m);
			}, &ids[i]);
		}
		ruk_co_schedule(); // all ten queue up
		EXPECT_EQ(m.locked, 2u);
		ruk_co_mutex_unlock(&m);
		// A newcomer cannot barge in while the lock is being handed on.
		EXPECT_EQ(ruk_co_mutex_trylock(&m), RUK_WAIT_WOULDBLOCK);
		ruk_co_mutex_lock(&m);
		EXPECT_EQ(order.size(), 10u);
		ruk_co_mutex_unlock(&m);
	});
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(order[i], i);
	EXPECT_EQ(m.locked, 0u);
}

// Try-locks on a taken object return RUK_WAIT_WOULDBLOCK at once; on a free one they take it.
TEST(Sync, TryLocksDoNotWait)
{
	run_in_co([] {
		ruk_co_mutex m = RUK_CO_MUTEX_INIT(m);
		ruk_co_rwlock rw = RUK_CO_RWLOCK_INIT(rw);
		ruk_co_sem s = RUK_CO_SEM_INIT(s, 1);
		EXPECT_EQ(ruk_co_mutex_trylock(&m), 0);
		EXPECT_EQ(ruk_co_mutex_trylock(&m), RUK_WAIT_WOULDBLOCK);
		EXPECT_EQ(ruk_co_sem_tryget(&s), 0);
		EXPECT_EQ(ruk_co_sem_tryget(&s), RUK_WAIT_WOULDBLOCK);
		EXPECT_EQ(ruk_co_rwlock_trywrlock(&rw), 0);
		EXPECT_EQ(ruk_co_rwlock_tryrdlock(&rw), RUK_WAIT_WOULDBLOCK);
		EXPECT_EQ(ruk_co_rwlock_trywrlock(&rw), RUK_WAIT_WOULDBLOCK);
		ruk_co_rwlock_wrunlock(&rw);
		EXPECT_EQ(ruk_co_rwlock_tryrdlock(&rw), 0);
		EXPECT_EQ(ruk_co_rwlock_tryrdlock(&rw), 0);
		EXPECT_EQ(ruk_co_rwlock_trywrlock(&rw), RUK_WAIT_WOULDBLOCK);
		// A queued writer keeps read try-locks out too.
		static ruk_co_rwlock *prw;
		prw = &rw;
		spawn([](void *) {
			ruk_co_rwlock_wrlock(prw);
			ruk_co_rwlock_wrunlock(prw);
		});
		ruk_co_schedule();
		EXPECT_EQ(ruk_co_rwlock_tryrdlock(&rw), RUK_WAIT_WOULDBLOCK);
		ruk_co_rwlock_rdunlock(&rw);
		ruk_co_rwlock_rdunlock(&rw);
		ruk_co_schedule();
		EXPECT_EQ(rw.state, 0u);
		ruk_co_mutex_unlock(&m);
		ruk_co_sem_put(&s);
		EXPECT_EQ(m.locked, 0u);
		EXPECT_EQ(s.count, 1);
	});
}

namespace {

// One blocked waiter of each kind, for cancellation and time-outs.
struct objects {
	ruk_co_mutex m, cm;
	ruk_co_rwlock wheld, rheld;
	ruk_co_sem sem;
	ruk_co_cond cond;
	void init()
	{
		ruk_co_mutex_init(&m);
		ruk_co_mutex_init(&cm);
		ruk_co_rwlock_init(&wheld);
		ruk_co_rwlock_init(&rheld);
		ruk_co_sem_init(&sem, 0);
		ruk_co_cond_init(&cond, &cm, (void (*)(void *))ruk_co_mutex_lock,
				 (void (*)(void *))ruk_co_mutex_unlock);
	}
	void hold()
	{
		ruk_co_mutex_lock(&m);
		ruk_co_rwlock_wrlock(&wheld);
		ruk_co_rwlock_rdlock(&rheld);
	}
	void release()
	{
		ruk_co_mutex_unlock(&m);
		ruk_co_rwlock_wrunlock(&wheld);
		ruk_co_rwlock_rdunlock(&rheld);
	}
	void expect_clean()
	{
		EXPECT_EQ(m.locked, 0u);
		EXPECT_EQ(cm.locked, 0u);
		EXPECT_EQ(wheld.state, 0u);
		EXPECT_EQ(rheld.state, 0u);
		EXPECT_EQ(sem.count, 0);
		for (auto *q : {&m.waiters, &cm.waiters, &wheld.readers, &wheld.writers,
				&rheld.readers, &rheld.writers, &sem.waiters, &cond.waiters})
			EXPECT_TRUE(ruk_list_empty(q));
	}
};
objects O;

struct cancel_kind {
	const char *name;
	int (*wait)();
};
const cancel_kind cancel_kinds[] = {
	{"mutex", [] { return ruk_co_mutex_lock_cancelable(&O.m); }},
	{"read lock", [] { return ruk_co_rwlock_rdlock_cancelable(&O.wheld); }},
	{"write lock", [] { return ruk_co_rwlock_wrlock_cancelable(&O.rheld); }},
	{"semaphore", [] { return ruk_co_sem_get_cancelable(&O.sem); }},
	{"condition", [] {
		 ruk_co_mutex_lock(&O.cm);
		 int r = ruk_co_cond_wait_cancelable(&O.cond);
		 // The bound lock is held again, whatever the result.
		 EXPECT_EQ(ruk_co_mutex_trylock(&O.cm), RUK_WAIT_WOULDBLOCK);
		 ruk_co_mutex_unlock(&O.cm);
		 return r;
	 }},
	{"io-wait", [] { return ruk_co_io_wait_cancelable(nullptr, 0, nullptr); }},
};
constexpr int nr_kinds = (int)RUK_ARRAY_SIZE(cancel_kinds);

} // namespace

// ruk_context_cancel gives RUK_WAIT_CANCELLED to one waiter of each kind in a grandchild
// context, and leaves every object as it was.
TEST(Sync, CancelReachesGrandchildWaiters)
{
	static int results[nr_kinds];
	static int ended;
	static ruk_ctx *ctx;
	ended = 0;
	O.init();
	run_in_co([] {
		O.hold();
		ctx = ruk_context_alloc_child();
		ruk_co_create(ctx, [](void *) {
			for (int i = 0; i < nr_kinds; i++)
				ruk_co_create(ruk_co_get_ctx(), [](void *a) {
					auto i = (intptr_t)a;
					results[i] = cancel_kinds[i].wait();
					ended++;
				}, (void *)(intptr_t)i);
		}, nullptr);
		sleep_ms(30);
		EXPECT_EQ(ended, 0);
		ruk_context_cancel(ctx);
		while (ended < nr_kinds)
			ruk_co_schedule();
		O.release();
		ruk_context_put(ctx);
	});
	for (int i = 0; i < nr_kinds; i++)
		EXPECT_EQ(results[i], RUK_WAIT_CANCELLED) << cancel_kinds[i].name;
	O.expect_clean();
}

// A condition bound to a read lock: waiters give up and retake the read lock
// around their wait, so a writer can get in between.
TEST(Sync, ConditionBoundToReadLock)
{
	static ruk_co_rwlock rw = RUK_CO_RWLOCK_INIT(rw);
	static ruk_co_cond c = RUK_CO_COND_INIT_RWLOCK_RD(c, &rw);
	static int value, seen[3], done;
	run_in_co([] {
		for (int i = 0; i < 3; i++)
			spawn([](void *a) {
				ruk_co_rwlock_rdlock(&rw);
				while (!value)
					EXPECT_EQ(ruk_co_cond_wait(&c), 0);
				EXPECT_TRUE(ruk_co_is_read_locked(&rw));
				seen[(intptr_t)a] = value;
				ruk_co_rwlock_rdunlock(&rw);
				done++;
			}, (void *)(intptr_t)i);
		ruk_co_schedule();
		EXPECT_EQ(rw.state, 0u); // every waiter let go of its read lock
		ruk_co_rwlock_wrlock(&rw);
		value = 42;
		ruk_co_cond_broadcast(&c);
		ruk_co_rwlock_wrunlock(&rw);
		while (done < 3)
			ruk_co_schedule();
		// Bound to the write lock: a timed wait returns RUK_WAIT_TIMEDOUT holding it.
		ruk_co_cond wc = RUK_CO_COND_INIT_RWLOCK_WR(wc, &rw);
		ruk_co_rwlock_wrlock(&rw);
		int32_t ms = 5;
		EXPECT_EQ(ruk_co_cond_wait_timeout(&wc, &ms), RUK_WAIT_TIMEDOUT);
		EXPECT_EQ(ms, 0);
		EXPECT_TRUE(ruk_co_is_write_locked(&rw));
		ruk_co_rwlock_wrunlock(&rw);
	});
	for (int v : seen)
		EXPECT_EQ(v, 42);
	EXPECT_EQ(rw.state, 0u);
}

// Signal wakes one waiter in arrival order, broadcast the rest; a timed wait
// woken early returns 0 with the time left.
TEST(Sync, ConditionSignalBroadcastAndTimeLeft)
{
	static ruk_co_mutex m = RUK_CO_MUTEX_INIT(m);
	static ruk_co_cond c = RUK_CO_COND_INIT_MUTEX(c, &m);
	static std::vector<int> woke;
	static int32_t left;
	static int timed_result;
	woke.clear();
	run_in_co([] {
		static int ids[4] = {0, 1, 2, 3};
		for (int &i : ids)
			spawn([](void *a) {
				ruk_co_mutex_lock(&m);
				EXPECT_EQ(ruk_co_cond_wait(&c), 0);
				woke.push_back(*static_cast<int *>(a));
				ruk_co_mutex_unlock(&m);
			}, &i);
		ruk_co_schedule();
		ruk_co_cond_signal(&c);
		sleep_ms(2);
		ASSERT_EQ(woke.size(), 1u);
		EXPECT_EQ(woke[0], 0);
		ruk_co_mutex_lock(&m);
		ruk_co_cond_broadcast(&c);
		ruk_co_mutex_unlock(&m);
		sleep_ms(2);
		EXPECT_EQ(woke.size(), 4u);

		spawn([](void *) {
			ruk_co_mutex_lock(&m);
			left = 1000;
			timed_result = ruk_co_cond_wait_timeout(&c, &left);
			ruk_co_mutex_unlock(&m);
		});
		sleep_ms(100);
		ruk_co_cond_signal(&c);
		sleep_ms(2);
	});
	// Signalled about 100 ms into a 1000 ms wait; a loaded machine may
	// signal it much later, so the lower bound is loose.
	EXPECT_EQ(timed_result, 0);
	EXPECT_GT(left, 0);
	EXPECT_LE(left, 950);
	EXPECT_EQ(m.locked, 0u);
}

// Events remember a signal until reset; every waiter wakes; a timed wait
// ends with RUK_WAIT_TIMEDOUT. Wait groups wake their waiter at 0 and return at once at 0.
TEST(Sync, EventAndWaitGroup)
{
	run_in_co([] {
		static ruk_co_event ev = RUK_CO_EVENT_INIT;
		static ruk_co_waitgroup wg = RUK_CO_WAITGROUP_INIT(0);
		EXPECT_EQ(ruk_co_waitgroup_wait(&wg), 0);
		int32_t ms = 3;
		EXPECT_EQ(ruk_co_event_wait_timeout(&ev, &ms), RUK_WAIT_TIMEDOUT);
		EXPECT_EQ(ms, 0);
		EXPECT_EQ(ev.word, 0u);
		ruk_co_waitgroup_add(&wg, 5);
		EXPECT_EQ(wg.counter, 10);
		for (int i = 0; i < 5; i++)
			spawn([](void *) {
				EXPECT_EQ(ruk_co_event_wait(&ev), 0);
				ruk_co_waitgroup_done(&wg);
			});
		ruk_co_schedule();
		EXPECT_GT(ev.word, 1u); // the address of a waiter
		ms = 2;
		EXPECT_EQ(ruk_co_waitgroup_wait_timeout(&wg, &ms), RUK_WAIT_TIMEDOUT);
		EXPECT_EQ(wg.counter, 10);
		EXPECT_EQ(wg.waiter, nullptr);
		ruk_co_event_signal(&ev);
		EXPECT_EQ(ruk_co_waitgroup_wait(&wg), 0);
		EXPECT_EQ(wg.counter, 0);
		EXPECT_TRUE(ruk_co_event_is_set(&ev));
		EXPECT_EQ(ruk_co_event_wait(&ev), 0); // remembered
		ruk_co_event_reset(&ev);
		EXPECT_FALSE(ruk_co_event_is_set(&ev));
		ms = 1;
		EXPECT_EQ(ruk_co_event_wait_timeout(&ev, &ms), RUK_WAIT_TIMEDOUT);
		// Signalled before the wait: returns at once with the time left.
		ruk_co_event_signal(&ev);
		ms = 1000;
		EXPECT_EQ(ruk_co_event_wait_timeout(&ev, &ms), 0);
		EXPECT_EQ(ms, 1000);
	});
}

// A semaphore wait with a time-out gives RUK_WAIT_TIMEDOUT and leaves the count alone;
// puts hand units to waiters in order without raising the count.
TEST(Sync, SemaphoreTimeoutAndHandOff)
{
	static ruk_co_sem s = RUK_CO_SEM_INIT(s, 0);
	static std::vector<int> got;
	run_in_co([] {
		int32_t ms = 3;
		EXPECT_EQ(ruk_co_sem_get_timeout(&s, &ms), RUK_WAIT_TIMEDOUT);
		EXPECT_EQ(s.count, 0);
		static int ids[3] = {0, 1, 2};
		for (int &i : ids)
			spawn([](void *a) {
				EXPECT_EQ(ruk_co_sem_get_timeout(&s, nullptr), 0);
				got.push_back(*static_cast<int *>(a));
			}, &i);
		ruk_co_schedule();
		EXPECT_EQ(s.count, -1); // waiters queued
		for (int i = 0; i < 3; i++) {
			ruk_co_sem_put(&s);
			EXPECT_LE(s.count, 0);
		}
		ruk_co_schedule();
		ruk_co_sem_put(&s);
	});
	EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(s.count, 1);
	EXPECT_TRUE(ruk_list_empty(&s.waiters));
}

// Quick form of the long-blocked-waiter program: 2 s holds.
TEST(Sync, LongBlockedWaitersShort)
{
	long_waiter::run(100, 2000);
}

// The shared counter at a tenth of its size (the full 100,000 rounds per
// coroutine run in the slow binary).
TEST(SyncAcross, SharedMutexCounterOnFourLoops)
{
	shared_counter::run(10000);
}

// Every release may come from a plain thread: each kind of waiter parked in
// a coroutine is woken by a std::thread.
TEST(SyncAcross, ReleasesFromAPlainThread)
{
	static ruk_co_mutex m;
	static ruk_co_rwlock rw;
	static ruk_co_sem s;
	static ruk_co_mutex cm;
	static ruk_co_cond c;
	static ruk_co_event ev;
	static ruk_co_waitgroup wg;
	struct kind {
		const char *name;
		void (*setup)(); // on the loop, before the waiter starts
		void (*wait)();
		void (*release)(); // on the thread
	};
	static const kind kinds[] = {
		{"mutex", [] { ruk_co_mutex_lock(&m); }, [] { ruk_co_mutex_lock(&m); },
		 [] { ruk_co_mutex_unlock(&m); }},
		{"rwlock", [] { ruk_co_rwlock_wrlock(&rw); }, [] { ruk_co_rwlock_rdlock(&rw); },
		 [] { ruk_co_rwlock_wrunlock(&rw); }},
		{"semaphore", [] {}, [] { ruk_co_sem_get_timeout(&s, nullptr); },
		 [] { ruk_co_sem_put(&s); }},
		{"condition", [] {},
		 [] {
			 ruk_co_mutex_lock(&cm);
			 ruk_co_cond_wait(&c);
			 ruk_co_mutex_unlock(&cm);
		 },
		 [] { ruk_co_cond_signal(&c); }},
		{"event", [] {}, [] { ruk_co_event_wait(&ev); }, [] { ruk_co_event_signal(&ev); }},
		{"wait group", [] { ruk_co_waitgroup_add(&wg, 1); },
		 [] { ruk_co_waitgroup_wait(&wg); }, [] { ruk_co_waitgroup_done(&wg); }},
	};
	ruk_co_mutex_init(&m);
	ruk_co_rwlock_init(&rw);
	ruk_co_sem_init(&s, 0);
	ruk_co_mutex_init(&cm);
	ruk_co_cond_init(&c, &cm, (void (*)(void *))ruk_co_mutex_lock,
			 (void (*)(void *))ruk_co_mutex_unlock);
	ruk_co_event_init(&ev);
	ruk_co_waitgroup_init(&wg, 0);
	proc p(2);
	static std::atomic<int> woken, waiting;
	for (const kind &k : kinds) {
		woken = 0;
		waiting = 0;
		cotest::on_loop(p.get(), 1, [&k] {
			spawn([](void *a) {
				auto *k = static_cast<const kind *>(a);
				k->setup(); // the object is now taken
				spawn([](void *a) {
					auto *k = static_cast<const kind *>(a);
					waiting = 1;
					k->wait();
					woken++;
				}, a);
			}, const_cast<kind *>(&k));
		});
		// The waiter runs on to its wait without giving up the loop: once it
		// has started, the next piece of work on the loop runs after it has
		// parked, and only then may the release come (a condition's signal
		// reaches only waiters already queued).
		ASSERT_TRUE(cotest::wait_until([] { return waiting.load() == 1; }, 10000)) << k.name;
		cotest::on_loop(p.get(), 1, [] {});
		EXPECT_EQ(woken.load(), 0) << k.name;
		std::thread(k.release).join();
		EXPECT_TRUE(cotest::wait_until([] { return woken.load() == 1; }, 2000)) << k.name;
	}
	cotest::on_loop(p.get(), 1, [] {
		spawn([](void *) {
			ruk_co_mutex_unlock(&m);
			ruk_co_rwlock_rdunlock(&rw);
		});
	});
	EXPECT_TRUE(cotest::wait_until([] {
		return __atomic_load_n(&m.locked, __ATOMIC_ACQUIRE) == 0 &&
		       __atomic_load_n(&rw.state, __ATOMIC_ACQUIRE) == 0;
	}, 2000));
}

// Time-outs and hand-offs racing each other on several loops: holders never
// overlap, nothing is lost, and every object ends free with empty lists.
TEST(SyncAcross, GrantsRacingTimeouts)
{
	constexpr int loops = 3, per_loop = 4, rounds = 1500;
	static ruk_co_mutex m;
	static ruk_co_rwlock rw;
	static ruk_co_sem s;
	static std::atomic<int> in_mutex, readers, writers, sem_holders, finished;
	static std::atomic<long> timeouts;
	ruk_co_mutex_init(&m);
	ruk_co_rwlock_init(&rw);
	ruk_co_sem_init(&s, 2);
	finished = 0;
	timeouts = 0;
	proc p(loops);
	for (int l = 0; l < loops; l++)
		cotest::on_loop(p.get(), l, [] {
			for (int i = 0; i < per_loop; i++)
				spawn([](void *) {
					for (int r = 0; r < rounds; r++) {
						ruk_co_ctx_set_timeout(r % 3);
						if (ruk_co_mutex_lock_cancelable(&m) == 0) {
							EXPECT_EQ(in_mutex.fetch_add(1), 0);
							ruk_co_schedule();
							in_mutex--;
							ruk_co_mutex_unlock(&m);
						} else {
							timeouts++;
						}
						bool w = r % 4 == 0;
						int rc = w ? ruk_co_rwlock_wrlock_cancelable(&rw)
							   : ruk_co_rwlock_rdlock_cancelable(&rw);
						if (rc == 0) {
							if (w) {
								EXPECT_EQ(writers.fetch_add(1), 0);
								EXPECT_EQ(readers.load(), 0);
							} else {
								readers++;
								EXPECT_EQ(writers.load(), 0);
							}
							ruk_co_schedule();
							if (w) {
								writers--;
								ruk_co_rwlock_wrunlock(&rw);
							} else {
								readers--;
								ruk_co_rwlock_rdunlock(&rw);
							}
						}
						int32_t ms = r % 2;
						if (ruk_co_sem_get_timeout(&s, &ms) == 0) {
							EXPECT_LT(sem_holders.fetch_add(1), 2);
							ruk_co_schedule();
							sem_holders--;
							ruk_co_sem_put(&s);
						}
					}
					finished++;
				});
		});
	ASSERT_TRUE(cotest::wait_until([] { return finished.load() == loops * per_loop; }, 20000));
	EXPECT_GT(timeouts.load(), 0);
	EXPECT_EQ(m.locked, 0u);
	EXPECT_EQ(rw.state, 0u);
	EXPECT_EQ(s.count, 2);
	for (auto *q : {&m.waiters, &rw.readers, &rw.writers, &s.waiters})
		EXPECT_TRUE(ruk_list_empty(q));
}

// Objects laid over memory filled with 0xAB, with only their named fields set
// inline, work: there is no hidden field.
TEST(Sync, InPlaceLayoutHasNoHiddenField)
{
	struct layout {
		ruk_co_mutex m;
		ruk_co_rwlock rw;
		ruk_co_sem sem;
		ruk_co_waitgroup wg;
		ruk_co_event ev;
		ruk_co_cond cond;
	};
	static_assert(sizeof(ruk_co_event) == 8);
	static_assert(sizeof(ruk_co_mutex) == 8 + sizeof(ruk_list_head));
	static_assert(sizeof(ruk_co_rwlock) == 8 + 2 * sizeof(ruk_list_head));
	static_assert(sizeof(ruk_co_sem) == 8 + sizeof(ruk_list_head));
	static_assert(sizeof(ruk_co_waitgroup) == 16);
	static_assert(sizeof(ruk_co_cond) == 3 * sizeof(void *) + sizeof(ruk_list_head));
	alignas(64) static unsigned char buf[sizeof(layout)];
	memset(buf, 0xAB, sizeof(buf));
	static layout *o;
	o = reinterpret_cast<layout *>(buf);
	auto empty = [](ruk_list_head *h) { h->next = h->prev = h; };
	o->m.locked = 0;
	empty(&o->m.waiters);
	o->rw.state = 0;
	empty(&o->rw.readers);
	empty(&o->rw.writers);
	o->sem.count = 0;
	empty(&o->sem.waiters);
	o->wg.counter = 2 * 3;
	o->wg.waiter = nullptr;
	o->ev.word = 0;
	o->cond.obj = &o->m;
	o->cond.lock = (void (*)(void *))ruk_co_mutex_lock;
	o->cond.unlock = (void (*)(void *))ruk_co_mutex_unlock;
	empty(&o->cond.waiters);

	static int step;
	step = 0;
	run_in_co([] {
		// Helpers block on each object in turn; main releases them.
		spawn([](void *) {
			ruk_co_mutex_lock(&o->m); // blocks: main holds it
			step++;
			while (step < 2)
				EXPECT_EQ(ruk_co_cond_wait(&o->cond), 0);
			ruk_co_mutex_unlock(&o->m);
			ruk_co_rwlock_rdlock(&o->rw); // blocks: main write-holds it
			ruk_co_rwlock_rdunlock(&o->rw);
			EXPECT_EQ(ruk_co_sem_get_timeout(&o->sem, nullptr), 0);
			ruk_co_waitgroup_done(&o->wg);
		});
		spawn([](void *) {
			EXPECT_EQ(ruk_co_event_wait(&o->ev), 0);
			ruk_co_waitgroup_done(&o->wg);
		});
		ruk_co_mutex_lock(&o->m);
		ruk_co_rwlock_wrlock(&o->rw);
		ruk_co_schedule();
		ruk_co_mutex_unlock(&o->m);
		ruk_co_schedule();
		ruk_co_mutex_lock(&o->m);
		step = 2;
		ruk_co_cond_signal(&o->cond);
		ruk_co_mutex_unlock(&o->m);
		ruk_co_rwlock_wrunlock(&o->rw);
		ruk_co_sem_put(&o->sem);
		ruk_co_event_signal(&o->ev);
		ruk_co_waitgroup_done(&o->wg);
		EXPECT_EQ(ruk_co_waitgroup_wait(&o->wg), 0);
	});
	EXPECT_EQ(step, 2);
	EXPECT_EQ(o->m.locked, 0u);
	EXPECT_EQ(o->rw.state, 0u);
	EXPECT_EQ(o->sem.count, 0);
	EXPECT_EQ(o->wg.counter, 0);
	EXPECT_EQ(o->ev.word, 1u);
}

// The operation barrier: a wait returns only after every operation that was
// in progress when it started has ended (testers' counters are odd while an
// operation runs). Operations run on two loops and end on any thread.
TEST(Sync, OperationBarrier)
{
	constexpr int testers = 8, waiters = 4;
	static ruk_barrier b;
	static std::atomic<u32> counters[testers];
	static std::atomic<bool> stop;
	static std::atomic<int> finished, waits;
	ruk_barrier_init(&b);
	for (auto &c : counters)
		c = 0;
	stop = false;
	finished = waits = 0;
	proc p(2);
	for (int l = 0; l < 2; l++)
		cotest::on_loop(p.get(), l, [] {
			static std::atomic<int> next;
			for (int i = 0; i < testers / 2; i++)
				spawn([](void *) {
					int me = next++;
					unsigned seed = me;
					while (!stop) {
						u32 tok = ruk_barrier_ref(&b);
						counters[me]++;
						sleep_ms(rand_r(&seed) % 4);
						counters[me]++;
						ruk_barrier_unref(&b, tok);
						ruk_co_schedule();
					}
					finished++;
				});
			for (int i = 0; i < waiters / 2; i++)
				spawn([](void *) {
					while (!stop) {
						u32 copy[testers];
						for (int t = 0; t < testers; t++)
							copy[t] = counters[t];
						ruk_barrier_wait(&b);
						for (int t = 0; t < testers; t++) {
							u32 now = counters[t];
							EXPECT_GE(now, copy[t]);
							if (now == copy[t]) {
								EXPECT_EQ(copy[t] % 2, 0u) << t;
							}
						}
						waits++;
					}
					finished++;
				});
		});
	// An operation ended by a plain thread holds up a wait until then.
	static std::atomic<u32> tok;
	static std::atomic<bool> held_wait_done;
	held_wait_done = false;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	stop = true;
	ASSERT_TRUE(cotest::wait_until([] { return finished.load() == testers + waiters; }, 5000));
	EXPECT_GT(waits.load(), 10);
	cotest::on_loop(p.get(), 0, [] {
		tok = ruk_barrier_ref(&b);
		spawn([](void *) {
			ruk_barrier_wait(&b);
			held_wait_done = true;
		});
	});
	usleep(30000);
	EXPECT_FALSE(held_wait_done.load());
	ruk_barrier_unref(&b, tok);
	EXPECT_TRUE(cotest::wait_until([] { return held_wait_done.load(); }, 2000));
	ruk_barrier_fini(&b);
}

// The thread barrier releases a round only when every party arrived, and is
// reusable.
TEST(Sync, ThreadBarrier)
{
	constexpr int parties = 4, rounds = 2000;
	ruk_thread_barrier tb;
	ruk_thread_barrier_init(&tb, parties);
	std::atomic<int> arrived{0};
	std::vector<std::thread> ts;
	for (int t = 0; t < parties; t++)
		ts.emplace_back([&] {
			for (int r = 0; r < rounds; r++) {
				arrived++;
				ruk_thread_barrier_wait(&tb);
				EXPECT_GE(arrived.load(), parties * (r + 1));
				ruk_thread_barrier_wait(&tb);
			}
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(arrived.load(), parties * rounds);
	ruk_thread_barrier_fini(&tb);
}

// A wait that would block in a job is a bug stop naming the call; releases
// and fast paths are fine there.
TEST(SyncFaults, WaitInAJobIsABugStop)
{
	struct row {
		const char *call;
		void (*fn)();
	};
	static const row rows[] = {
		{"ruk_co_mutex_lock", [] {
			 static ruk_co_mutex m = RUK_CO_MUTEX_INIT(m);
			 ruk_co_mutex_lock(&m); // free: fine
			 ruk_co_mutex_lock(&m);
		 }},
		{"ruk_co_rwlock_rdlock", [] {
			 static ruk_co_rwlock l = RUK_CO_RWLOCK_INIT(l);
			 ruk_co_rwlock_wrlock(&l);
			 ruk_co_rwlock_rdlock(&l);
		 }},
		{"ruk_co_sem_get_cancelable", [] {
			 static ruk_co_sem s = RUK_CO_SEM_INIT(s, 0);
			 ruk_co_sem_get_cancelable(&s);
		 }},
		{"ruk_co_cond_wait", [] {
			 static ruk_co_mutex m = RUK_CO_MUTEX_INIT(m);
			 static ruk_co_cond c = RUK_CO_COND_INIT_MUTEX(c, &m);
			 ruk_co_cond_wait(&c);
		 }},
		{"ruk_co_event_wait_timeout", [] {
			 static ruk_co_event ev = RUK_CO_EVENT_INIT;
			 ruk_co_event_signal(&ev);
			 ruk_co_event_wait(&ev); // set: fine
			 ruk_co_event_reset(&ev);
			 int32_t ms = 5;
			 ruk_co_event_wait_timeout(&ev, &ms);
		 }},
		{"ruk_co_waitgroup_wait", [] {
			 static ruk_co_waitgroup wg = RUK_CO_WAITGROUP_INIT(1);
			 ruk_co_waitgroup_wait(&wg);
		 }},
		{"ruk_barrier_wait", [] {
			 static ruk_barrier b;
			 ruk_barrier_init(&b);
			 ruk_barrier_ref(&b);
			 ruk_barrier_wait(&b);
		 }},
	};
	for (const row &w : rows) {
		auto r = cotest::fork_collect([&] {
			proc p(1);
			cotest::on_loop(p.get(), 0, w.fn);
		});
		EXPECT_FALSE(r.exited) << w.call << "\n" << r.out;
		EXPECT_NE(r.out.find(w.call), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("outside a coroutine"), std::string::npos) << r.out;
	}
	// From a thread that is no loop.
	auto r = cotest::fork_collect([] {
		ruk_co_sem s = RUK_CO_SEM_INIT(s, 0);
		ruk_co_sem_get_timeout(&s, nullptr);
	});
	EXPECT_FALSE(r.exited);
	EXPECT_NE(r.out.find("ruk_co_sem_get_timeout"), std::string::npos) << r.out;
}

// Only one coroutine may wait on a wait group.
TEST(SyncFaults, SecondWaitGroupWaiterIsABugStop)
{
	auto r = cotest::fork_collect([] {
		run_in_co([] {
			static ruk_co_waitgroup wg = RUK_CO_WAITGROUP_INIT(1);
			spawn([](void *) { ruk_co_waitgroup_wait(&wg); });
			ruk_co_schedule();
			ruk_co_waitgroup_wait(&wg);
		});
	});
	EXPECT_FALSE(r.exited) << r.out;
	EXPECT_NE(r.out.find("second coroutine waits"), std::string::npos) << r.out;
}
