// Synchronisation cases run at two sizes: short in the quick binary, full
// in the slow one.
#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include "co_int.h"
#include "co_testlib.h"

// Waiters blocked for a long time on a mutex, a read-write lock (the three
// holder/waiter combinations) and a semaphore still get the object once the
// holder lets go.
namespace long_waiter {

struct state {
	ruk_co_mutex m;
	ruk_co_rwlock rw[3];
	ruk_co_sem sem;
	ruk_co_waitgroup wg;
	int hold_ms;
	u64 released_us[5];
	u64 served_us[5];
};
inline state S;

struct row {
	const char *name;
	void (*take)();
	void (*release)();
	void (*helper_take)();
	void (*helper_release)();
};

inline const row rows[5] = {
	{"test_mutex_co", [] { ruk_co_mutex_lock(&S.m); }, [] { ruk_co_mutex_unlock(&S.m); },
	 [] { ruk_co_mutex_lock(&S.m); }, [] { ruk_co_mutex_unlock(&S.m); }},
	{"test_rwlock1_co", [] { ruk_co_rwlock_wrlock(&S.rw[0]); },
	 [] { ruk_co_rwlock_wrunlock(&S.rw[0]); }, [] { ruk_co_rwlock_rdlock(&S.rw[0]); },
	 [] { ruk_co_rwlock_rdunlock(&S.rw[0]); }},
	{"test_rwlock2_co", [] { ruk_co_rwlock_wrlock(&S.rw[1]); },
	 [] { ruk_co_rwlock_wrunlock(&S.rw[1]); }, [] { ruk_co_rwlock_wrlock(&S.rw[1]); },
	 [] { ruk_co_rwlock_wrunlock(&S.rw[1]); }},
	{"test_rwlock3_co", [] { ruk_co_rwlock_rdlock(&S.rw[2]); },
	 [] { ruk_co_rwlock_rdunlock(&S.rw[2]); }, [] { ruk_co_rwlock_wrlock(&S.rw[2]); },
	 [] { ruk_co_rwlock_wrunlock(&S.rw[2]); }},
	{"test_sem_co", [] {}, [] { ruk_co_sem_put(&S.sem); },
	 [] { EXPECT_EQ(ruk_co_sem_get_timeout(&S.sem, nullptr), 0); },
	 [] { ruk_co_sem_put(&S.sem); }},
};

// A wait of `ms` on a private event that nobody signals.
inline void idle(int ms)
{
	ruk_co_event ev = RUK_CO_EVENT_INIT;
	int32_t left = ms;
	EXPECT_EQ(ruk_co_event_wait_timeout(&ev, &left), RUK_WAIT_TIMEDOUT);
}

inline void helper_co(void *a)
{
	auto i = (intptr_t)a;
	rows[i].helper_take();
	S.served_us[i] = ruk_co_now_us();
	rows[i].helper_release();
	ruk_co_waitgroup_done(&S.wg);
}

inline void test_co(void *a)
{
	auto i = (intptr_t)a;
	ruk_co_set_name_fixed(rows[i].name);
	rows[i].take();
	ruk_co_waitgroup_add(&S.wg, 1);
	ruk_co_create(nullptr, helper_co, a);
	idle(S.hold_ms);
	S.released_us[i] = ruk_co_now_us();
	rows[i].release();
	ruk_co_waitgroup_done(&S.wg);
}

// Five tests started `stagger_ms` apart, each holding its object `hold_ms`.
inline void run(int stagger_ms, int hold_ms)
{
	S.hold_ms = hold_ms;
	cotest::run_in_co([stagger_ms] {
		ruk_co_set_name_fixed("test_main_co");
		ruk_co_mutex_init(&S.m);
		for (auto &l : S.rw)
			ruk_co_rwlock_init(&l);
		ruk_co_sem_init(&S.sem, 0);
		ruk_co_waitgroup_init(&S.wg, 5);
		for (intptr_t i = 0; i < 5; i++) {
			if (i)
				idle(stagger_ms);
			ruk_co_create(nullptr, test_co, (void *)i);
		}
		EXPECT_EQ(ruk_co_waitgroup_wait(&S.wg), 0);
	});
	for (int i = 0; i < 5; i++) {
		EXPECT_NE(S.served_us[i], 0u) << rows[i].name;
		EXPECT_GE(S.served_us[i], S.released_us[i]) << rows[i].name;
	}
	EXPECT_EQ(S.m.locked, 0u);
	for (auto &l : S.rw)
		EXPECT_EQ(l.state, 0u);
	EXPECT_EQ(S.sem.count, 1);
}

} // namespace long_waiter

// 4 loops x 8 coroutines add to one counter under one co-mutex `rounds`
// times each; the total is exact. Nearly every unlock hands the mutex to a
// coroutine of another loop, so this runs at the speed of cross-loop wake-ups.
namespace shared_counter {

inline void run(int rounds)
{
	constexpr int loops = 4, per_loop = 8;
	static ruk_co_mutex m;
	static long counter;
	static int n;
	static std::atomic<int> finished;
	ruk_co_mutex_init(&m);
	counter = 0;
	n = rounds;
	finished = 0;
	cotest::proc p(loops);
	for (int l = 0; l < loops; l++)
		cotest::on_loop(p.get(), l, [] {
			for (int i = 0; i < per_loop; i++)
				ruk_co_create(nullptr, [](void *) {
					for (int r = 0; r < n; r++) {
						ruk_co_mutex_lock(&m);
						counter++;
						ruk_co_mutex_unlock(&m);
					}
					finished++;
				}, nullptr);
		});
	ASSERT_TRUE(cotest::wait_until([] { return finished.load() == loops * per_loop; }, 120000));
	EXPECT_EQ(counter, (long)loops * per_loop * rounds);
	EXPECT_EQ(m.locked, 0u);
	EXPECT_TRUE(ruk_list_empty(&m.waiters));
}

} // namespace shared_counter
