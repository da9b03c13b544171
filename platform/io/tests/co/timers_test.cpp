// Timers: ownership, callbacks that are never touched afterwards,
// del_timer_sync across loops and from the timer's own callback.
#include <atomic>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_int.h"
#include "ruk/clock.h"
#include "co_testlib.h"

using cotest::proc;

namespace {

thread_local std::minstd_rand t_rng{std::random_device{}()};
u32 rnd()
{
	return (u32)t_rng();
}

// --- deadline-callback-stress, full size ---------------------------------

namespace dcs {

constexpr int N = 1024;
ruk_process *proc_;
ruk_timer timers[N];
void *pages[N];
int nr_timers; // loop thread only once started
ruk_job job;

void dec()
{
	if (--nr_timers == 0)
		ruk_process_terminate(proc_);
}

void timer_func(void *)
{
	if ((rnd() & 31) == 0)
		ruk_job_wakeup(&job);
	dec();
}

void mmap_timer_func(void *page)
{
	auto *t = static_cast<ruk_timer *>(page);
	if ((rnd() & 31) == 0) {
		mod_timer(t, rnd() % 100);
		return;
	}
	// The runtime must not touch the record after this callback returns.
	if (mprotect(page, 4096, PROT_NONE))
		abort();
	dec();
}

void do_test_job(void *)
{
	for (int i = 0; i < N; i++) {
		if ((rnd() & 31) == 0) {
			u32 r = rnd();
			if (!timer_pending(&timers[i]))
				nr_timers++;
			mod_timer(&timers[i], r % 1000);
		}
	}
	if (rnd() % 10 == 0)
		ruk_job_wakeup(&job);
}

} // namespace dcs

} // namespace

TEST(Timers, DeadlineCallbackStress)
{
	using namespace dcs;
	proc p(1, false);
	proc_ = p.get();
	ruk_job_init(p.get(), &job, do_test_job, nullptr);
	ruk_job_wakeup(&job);
	nr_timers = 0;
	for (int i = 0; i < N; i++) {
		init_timer(p.get(), &timers[i], timer_func, (void *)(intptr_t)i);
		mod_timer(&timers[i], 0);
		nr_timers++;
	}
	for (int i = 0; i < N; i++) {
		pages[i] = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
				0);
		ASSERT_NE(pages[i], MAP_FAILED);
		auto *t = static_cast<ruk_timer *>(pages[i]);
		init_timer(p.get(), t, mmap_timer_func, pages[i]);
		mod_timer(t, rnd() % 100);
		nr_timers++;
	}
	p.start();
	p.wait();
	EXPECT_EQ(nr_timers, 0);
	for (int i = 0; i < N; i++)
		munmap(pages[i], 4096);
}

// --- cross-loop-deadline-stress, small ------------------------------------

namespace {
namespace cls {

constexpr int N = 1000;
ruk_timer timers[N];
std::atomic<int> inside[N];
std::atomic<bool> overlap;
std::atomic<u64> fired;

void modify(int i)
{
	int k = (int)(rnd() % N);
	if (k >= i && (rnd() & 1))
		del_timer_sync(&timers[k]);
	else
		mod_timer(&timers[k], rnd() % 10);
}

void timer_func(void *a)
{
	int i = (int)(intptr_t)a;
	if (inside[i].fetch_add(1))
		overlap = true;
	fired++;
	modify(i);
	inside[i].fetch_sub(1);
}

} // namespace cls
} // namespace

// Four loops re-arm and cancel 1000 timers at random, steered by a job that
// meets the main thread at a barrier; a termination job cancels them all.
// The callbacks of one timer never overlap.
TEST(Timers, CrossLoopDeadlineStress)
{
	using namespace cls;
	proc p(4, false);
	overlap = false;
	fired = 0;
	for (int i = 0; i < N; i++)
		init_timer(p.get(), &timers[i], timer_func, (void *)(intptr_t)i);
	ruk_job term;
	ruk_job_init(p.get(), &term, [](void *) {
		for (int i = 0; i < N; i++)
			del_timer_sync(&timers[i]);
	}, nullptr);
	ruk_add_termination_job(p.get(), &term);
	p.start();

	ruk_thread_barrier meet;
	ruk_thread_barrier_init(&meet, 2);
	ruk_job job;
	std::atomic<u32> loops_seen{0};
	struct arg {
		ruk_thread_barrier *meet;
		std::atomic<u32> *loops;
	} a{&meet, &loops_seen};
	ruk_job_init(p.get(), &job, [](void *x) {
		auto *a = static_cast<arg *>(x);
		a->loops->fetch_or(1u << ruk_evloop_index());
		modify(0);
		ruk_thread_barrier_wait(a->meet);
	}, &a);
	u64 start = ruk_co_now_us();
	while (ruk_co_now_us() - start < 2000000) {
		ruk_job_wakeup(&job);
		ruk_thread_barrier_wait(&meet);
	}
	ruk_process_terminate(p.get());
	p.wait();
	ruk_thread_barrier_fini(&meet);
	EXPECT_FALSE(overlap.load());
	EXPECT_GT(fired.load(), 1000u);
	EXPECT_EQ(loops_seen.load(), 0xfu);
}

// A callback that re-arms and then cancels its own timer returns at once, and
// the timer does not fire again; timer_pending follows the callback.
TEST(Timers, SelfCancelFromOwnCallback)
{
	proc p(1);
	struct rec {
		ruk_timer t;
		std::atomic<int> calls{0};
		std::atomic<bool> pending_in_cb{true};
	} r;
	init_timer(p.get(), &r.t, [](void *x) {
		auto *r = static_cast<rec *>(x);
		r->pending_in_cb = timer_pending(&r->t);
		r->calls++;
		mod_timer(&r->t, 1);
		del_timer_sync(&r->t);
	}, &r);
	EXPECT_FALSE(timer_pending(&r.t));
	mod_timer(&r.t, 20);
	EXPECT_TRUE(timer_pending(&r.t));
	ASSERT_TRUE(cotest::wait_until([&] { return r.calls.load() == 1; }, 2000));
	usleep(50000);
	EXPECT_EQ(r.calls.load(), 1);
	EXPECT_FALSE(r.pending_in_cb.load());
	EXPECT_FALSE(timer_pending(&r.t));
}

// A callback on loop 1 cancels a timer whose callback is running on loop 2;
// del_timer_sync returns only after that callback has finished, and the
// callback's own re-arm is cancelled too. The same from a plain thread and
// from a coroutine.
TEST(Timers, DelTimerSyncWaitsForCallbackOnAnotherLoop)
{
	enum from { CALLBACK, THREAD, COROUTINE };
	for (from f : {CALLBACK, THREAD, COROUTINE}) {
		SCOPED_TRACE(f);
		proc p(3);
		struct rec {
			ruk_timer slow, canceller;
			std::atomic<bool> running{false}, started{false};
			std::atomic<int> slow_calls{0}, calls_at_return{0};
			std::atomic<int> result{-1}; // 1: the callback had finished
		} r;
		init_timer(p.get(), &r.slow, [](void *x) {
			auto *r = static_cast<rec *>(x);
			r->running = true;
			r->started = true;
			r->slow_calls++;
			usleep(50000);
			mod_timer(&r->slow, 0); // re-armed while running: stays here
			r->running = false;
		}, &r);
		auto cancel = [](void *x) {
			auto *r = static_cast<rec *>(x);
			del_timer_sync(&r->slow);
			r->calls_at_return = r->slow_calls.load();
			r->result = !r->running.load();
		};
		init_timer(p.get(), &r.canceller, cancel, &r);
		cotest::on_loop(p.get(), 2, [&] { mod_timer(&r.slow, 0); });
		ASSERT_TRUE(cotest::wait_until([&] { return r.started.load(); }, 2000));
		switch (f) {
		case CALLBACK:
			cotest::on_loop(p.get(), 1, [&] { mod_timer(&r.canceller, 0); });
			break;
		case THREAD:
			cancel(&r);
			break;
		case COROUTINE:
			cotest::on_loop(p.get(), 1, [&] { ruk_co_create(nullptr, cancel, &r); });
			break;
		}
		ASSERT_TRUE(cotest::wait_until([&] { return r.result.load() >= 0; }, 2000));
		EXPECT_EQ(r.result.load(), 1);
		usleep(80000);
		EXPECT_EQ(r.slow_calls.load(), r.calls_at_return.load());
		EXPECT_FALSE(timer_pending(&r.slow));
	}
}

// A timer belongs to the loop that armed it; from a foreign thread, loop 0.
TEST(Timers, TimerRunsOnTheLoopThatArmedIt)
{
	proc p(3);
	struct rec {
		ruk_timer t;
		std::atomic<int> loop{-1};
	} r;
	init_timer(p.get(), &r.t, [](void *x) {
		static_cast<rec *>(x)->loop = ruk_evloop_index();
	}, &r);
	for (int arm_on : {2, 1, -1}) {
		r.loop = -1;
		if (arm_on < 0)
			mod_timer(&r.t, 1);
		else
			cotest::on_loop(p.get(), (unsigned)arm_on, [&] { mod_timer(&r.t, 1); });
		ASSERT_TRUE(cotest::wait_until([&] { return r.loop.load() >= 0; }, 2000));
		EXPECT_EQ(r.loop.load(), arm_on < 0 ? 0 : arm_on);
	}
}

// The loop's cached clock holds still within a pass, follows the clock
// across passes, and reads the clock off a loop.
TEST(Timers, LoopClockIsReadOncePerPass)
{
	const u64 off = ruk_loop_time_ms();
	EXPECT_LE(off, get_abs_time_ms());
	EXPECT_GE(off + 5, get_abs_time_ms());
	cotest::run_in_co([] {
		const u64 t0 = ruk_loop_time_ms();
		usleep(20000); // no yield: the same pass
		EXPECT_EQ(ruk_loop_time_ms(), t0);
		int32_t ms = 20;
		ruk_co_wait_timeout(&ms);
		const u64 t1 = ruk_loop_time_ms();
		EXPECT_GE(t1, t0 + 40);
		EXPECT_LE(t1, get_abs_time_ms());
	});
}
