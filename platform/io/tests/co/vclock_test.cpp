// Virtual time: the clock stands still while the loop works and jumps to the
// next timer when it idles; off-loop work holds it back.
#include <algorithm>
#include <random>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "ruk/clock.h"
#include "ruk/filejob.h"

using cotest::proc;

namespace {

// Virtual mode for the test's life; every process is gone at its end.
struct VClock : ::testing::Test {
	static constexpr u64 start_us = 1000000000;
	void SetUp() override { ruk_clock_set_virtual(start_us); }
	void TearDown() override { ruk_clock_set_real(); }
};

TEST_F(VClock, LongWaitTakesNoRealTime)
{
	u64 real0 = get_real_time_ms(), v0 = 0, v1 = 0;
	int rc = 0;
	cotest::run_in_co([&] {
		v0 = get_abs_time_ms();
		int32_t ms = 30000;
		rc = ruk_co_wait_timeout(&ms);
		v1 = get_abs_time_ms();
	});
	EXPECT_EQ(rc, RUK_WAIT_TIMEDOUT);
	EXPECT_EQ(v0, start_us / 1000);
	EXPECT_EQ(v1 - v0, 30000u);
	EXPECT_LT(get_real_time_ms() - real0, 5000u); // far below the 30 s waited
	EXPECT_TRUE(ruk_clock_is_virtual());
}

struct fired {
	u64 deadline_ms;
	u32 armed;
};

TEST_F(VClock, TimersFireByDeadlineThenArmingOrder)
{
	constexpr u32 N = 1000;
	proc p(1, false);
	std::vector<ruk_timer> timers(N);
	std::vector<fired> want(N), got;
	got.reserve(N);
	struct arg {
		std::vector<fired> *got;
		fired f;
		ruk_process *p;
	};
	std::vector<arg> args(N);
	std::mt19937 rng(44);
	ruk_job job;
	struct setup {
		std::vector<ruk_timer> *timers;
		std::vector<arg> *args;
	} s{&timers, &args};
	for (u32 i = 0; i < N; i++) {
		u32 ms = rng() % 50; // many equal deadlines
		want[i] = {start_us / 1000 + ms, i};
		args[i] = {&got, want[i], p.get()};
		init_timer(p.get(), &timers[i], [](void *a) {
			auto *x = static_cast<arg *>(a);
			x->got->push_back({get_abs_time_ms(), x->f.armed});
			if (x->got->size() == 1000)
				ruk_process_terminate(x->p);
		}, &args[i]);
	}
	ruk_job_init(p.get(), &job, [](void *a) {
		auto *s = static_cast<setup *>(a);
		for (u32 i = 0; i < s->timers->size(); i++)
			mod_timer(&(*s->timers)[i], (u32)((*s->args)[i].f.deadline_ms - start_us / 1000));
	}, &s);
	ruk_job_wakeup(&job);
	p.start();
	p.wait();
	std::stable_sort(want.begin(), want.end(),
			 [](const fired &a, const fired &b) { return a.deadline_ms < b.deadline_ms; });
	ASSERT_EQ(got.size(), N);
	for (u32 i = 0; i < N; i++) {
		EXPECT_EQ(got[i].deadline_ms, want[i].deadline_ms) << i;
		EXPECT_EQ(got[i].armed, want[i].armed) << i;
	}
}

// A file job sleeping 50 ms real keeps a 10 ms virtual timer from firing
// until the job's completion has run on the loop.
TEST_F(VClock, OffLoopWorkHoldsTheClock)
{
	proc p(1, false);
	struct state {
		ruk_process *p;
		ruk_file_job fj;
		ruk_job done, start;
		ruk_timer t;
		bool job_done = false, timer_after_job = false;
		u64 timer_at = 0;
	} s;
	s.p = p.get();
	ruk_file_job_init(&s.fj, [](void *) { usleep(50000); }, &s);
	ruk_job_init(p.get(), &s.done, [](void *a) { static_cast<state *>(a)->job_done = true; }, &s);
	init_timer(p.get(), &s.t, [](void *a) {
		auto *s = static_cast<state *>(a);
		s->timer_after_job = s->job_done;
		s->timer_at = get_abs_time_ms();
		ruk_process_terminate(s->p);
	}, &s);
	ruk_job_init(p.get(), &s.start, [](void *a) {
		auto *s = static_cast<state *>(a);
		mod_timer(&s->t, 10);
		ruk_file_job_submit(ruk_process_file_job_pool(s->p), &s->fj, &s->done);
	}, &s);
	ruk_job_wakeup(&s.start);
	p.start();
	p.wait();
	EXPECT_TRUE(s.timer_after_job);
	EXPECT_EQ(s.timer_at, start_us / 1000 + 10);
}

// With no timer the clock never moves: the workers' spinning must still end
// on real time, or releasing the process would wait for them for ever.
TEST_F(VClock, FileJobWorkersIdleWithoutTimers)
{
	for (int i = 0; i < 3; i++) {
		proc p(1, false);
		struct state {
			ruk_process *p;
			ruk_file_job fj;
			ruk_job done, start;
		} s;
		s.p = p.get();
		ruk_file_job_init(&s.fj, [](void *) {}, &s);
		ruk_job_init(p.get(), &s.done, [](void *a) {
			ruk_process_terminate(static_cast<state *>(a)->p);
		}, &s);
		ruk_job_init(p.get(), &s.start, [](void *a) {
			auto *s = static_cast<state *>(a);
			ruk_file_job_submit(ruk_process_file_job_pool(s->p), &s->fj, &s->done);
		}, &s);
		ruk_job_wakeup(&s.start);
		p.start();
		p.wait();
		EXPECT_EQ(get_abs_time_ms(), start_us / 1000);
	}
}

TEST_F(VClock, TwoLoopsRefuseToStart)
{
	proc p(2, false);
	EXPECT_NE(ruk_process_start(p.get(), "vclock"), 0);
}

} // namespace
