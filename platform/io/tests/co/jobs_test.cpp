// Jobs, termination jobs and signals.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"

using cotest::proc;

namespace {

struct wake_rec {
	ruk_job job;
	std::atomic<u64> seq{0};
	std::atomic<u64> max_seen{0};
	std::atomic<bool> in_run{false};
	std::atomic<bool> overlap{false};
	std::atomic<u64> runs{0};
	std::atomic<u32> loops_seen{0};
};

} // namespace

// Every wake-up is followed by a run that starts after it; runs never overlap,
// also while the job takes the loops in turn.
TEST(Jobs, WakeupsAreNeverLostAndRunsNeverOverlap)
{
	proc p(4);
	wake_rec r;
	ruk_job_init(p.get(), &r.job, [](void *a) {
		auto *r = static_cast<wake_rec *>(a);
		if (r->in_run.exchange(true))
			r->overlap = true;
		u64 s = r->seq.load();
		if (s > r->max_seen.load())
			r->max_seen.store(s);
		r->runs++;
		r->loops_seen.fetch_or(1u << ruk_evloop_index());
		r->in_run.store(false);
	}, &r);
	// On a loaded machine the wakers may all finish before a loop gets the
	// CPU, and their wake-ups rightly merge into one run: they go on waking
	// (up to a generous bound) until the job has run on several loops.
	auto several_loops = [&] {
		u32 l = r.loops_seen.load();
		return r.runs.load() > 1 && (l & (l - 1)) != 0;
	};
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	std::vector<std::thread> th;
	for (int i = 0; i < 8; i++)
		th.emplace_back([&] {
			for (int k = 0; k < 100000 || (!several_loops() && std::chrono::steady_clock::now() < deadline);
			     k++) {
				r.seq.fetch_add(1);
				ruk_job_wakeup(&r.job);
			}
		});
	for (auto &t : th)
		t.join();
	u64 total = r.seq.load();
	ASSERT_TRUE(cotest::wait_until([&] { return r.max_seen.load() == total; }, 30000))
		<< r.max_seen.load() << " of " << total;
	EXPECT_FALSE(r.overlap.load());
	EXPECT_GT(r.runs.load(), 1u);
	EXPECT_NE(r.loops_seen.load() & (r.loops_seen.load() - 1), 0u); // ran on several loops
}

// A wake-up during a run gives one more run, which sees what the waker wrote.
TEST(Jobs, WakeupDuringRunGivesOneMoreRun)
{
	proc p(1);
	struct rec {
		ruk_job job;
		std::atomic<int> runs{0};
		std::atomic<bool> in_first{false}, release{false};
	} r;
	ruk_job_init(p.get(), &r.job, [](void *a) {
		auto *r = static_cast<rec *>(a);
		if (r->runs.fetch_add(1) == 0) {
			r->in_first = true;
			while (!r->release)
				std::this_thread::yield();
		}
	}, &r);
	ruk_job_wakeup(&r.job);
	ASSERT_TRUE(cotest::wait_until([&] { return r.in_first.load(); }, 2000));
	ruk_job_wakeup(&r.job);
	ruk_job_wakeup(&r.job); // merges with the previous one
	r.release = true;
	ASSERT_TRUE(cotest::wait_until([&] { return r.runs.load() == 2; }, 2000));
	usleep(20000);
	EXPECT_EQ(r.runs.load(), 2);
}

// A job on loop 0 wakes a job whose home is loop 1.
TEST(Jobs, WakeupAcrossLoops)
{
	proc p(2);
	struct rec {
		ruk_process *p;
		ruk_job setup0, setup1, a, b;
		std::atomic<int> ready{0};
		std::atomic<int> a_loop{-1}, b_loop{-1};
	} r;
	r.p = p.get();
	// Jobs initialised off the loops land on loop 0, then loop 1.
	auto setup = [](ruk_job *j, ruk_process *p, void (*fn)(void *), void *arg) {
		ruk_job_init(p, j, fn, arg);
	};
	setup(&r.setup0, p.get(), [](void *x) {
		auto *r = static_cast<rec *>(x);
		ruk_job_init(r->p, &r->a, [](void *x) {
			auto *r = static_cast<rec *>(x);
			r->a_loop = ruk_evloop_index();
			ruk_job_wakeup(&r->b);
		}, r);
		r->ready++;
	}, &r);
	setup(&r.setup1, p.get(), [](void *x) {
		auto *r = static_cast<rec *>(x);
		ruk_job_init(r->p, &r->b, [](void *x) {
			static_cast<rec *>(x)->b_loop = ruk_evloop_index();
		}, r);
		r->ready++;
	}, &r);
	ruk_job_wakeup(&r.setup0);
	ruk_job_wakeup(&r.setup1);
	ASSERT_TRUE(cotest::wait_until([&] { return r.ready.load() == 2; }, 2000));
	ASSERT_EQ(r.a.home, 0);
	ASSERT_EQ(r.b.home, 1);
	ruk_job_wakeup(&r.a);
	ASSERT_TRUE(cotest::wait_until([&] { return r.b_loop.load() >= 0; }, 2000));
	EXPECT_EQ(r.a_loop.load(), 0);
	EXPECT_EQ(r.b_loop.load(), 1);
}

// The termination job runs while the other loops still run: it cancels a
// timer whose callback is running on loop 1 and waits for that callback.
TEST(Jobs, TerminationJobsCanStillCancelTimers)
{
	proc p(2, false);
	struct rec {
		ruk_process *p;
		ruk_timer slow, idle;
		ruk_job arm0, arm1, term;
		std::atomic<bool> in_cb{false}, cb_done{false};
		std::atomic<bool> done_when_cancelled{false}, idle_was_pending{false};
		std::atomic<int> term_loop{-1};
	} r;
	r.p = p.get();
	init_timer(p.get(), &r.slow, [](void *x) {
		auto *r = static_cast<rec *>(x);
		r->in_cb = true;
		usleep(100000);
		r->cb_done = true;
	}, &r);
	init_timer(p.get(), &r.idle, [](void *) {}, nullptr);
	mod_timer(&r.idle, 100000);
	ruk_job_init(p.get(), &r.arm0, [](void *) {}, nullptr); // takes loop 0
	ruk_job_init(p.get(), &r.arm1, [](void *x) {		 // takes loop 1
		mod_timer(&static_cast<rec *>(x)->slow, 0);
	}, &r);
	ruk_job_init(p.get(), &r.term, [](void *x) {
		auto *r = static_cast<rec *>(x);
		r->term_loop = ruk_evloop_index();
		r->idle_was_pending = timer_pending(&r->idle);
		del_timer_sync(&r->idle);
		del_timer_sync(&r->slow);
		r->done_when_cancelled = r->cb_done.load();
	}, &r);
	ruk_add_termination_job(p.get(), &r.term);
	p.start();
	ruk_job_wakeup(&r.arm0);
	ruk_job_wakeup(&r.arm1);
	ASSERT_TRUE(cotest::wait_until([&] { return r.in_cb.load(); }, 2000));
	ruk_process_terminate(p.get());
	p.wait();
	EXPECT_EQ(r.term_loop.load(), 0);
	EXPECT_TRUE(r.idle_was_pending.load());
	EXPECT_FALSE(timer_pending(&r.idle));
	EXPECT_TRUE(r.done_when_cancelled.load());
}

// SIGUSR2 runs its handler on loop 0, and the process keeps running.
TEST(Signals, HandlerRunsOnLoopZeroAndProcessKeepsRunning)
{
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	pthread_sigmask(SIG_BLOCK, &set, &old);
	{
		proc p(2, false);
		struct rec {
			std::atomic<int> calls{0}, loop{-1}, signo{0};
		} r;
		ASSERT_EQ(ruk_signal_add_handler(p.get(), &set,
						 [](int signo, void *x) {
							 auto *r = static_cast<rec *>(x);
							 r->signo = signo;
							 r->loop = ruk_evloop_index();
							 ruk_co_bt(); // the dump handler's call
							 r->calls++;
						 },
						 &r),
			  0);
		p.start();
		for (int i = 1; i <= 3; i++) {
			kill(getpid(), SIGUSR2);
			ASSERT_TRUE(cotest::wait_until([&] { return r.calls.load() == i; }, 2000));
		}
		EXPECT_EQ(r.loop.load(), 0);
		EXPECT_EQ(r.signo.load(), SIGUSR2);
		std::atomic<bool> ran{false};
		ruk_call_in_job(p.get(), [](void *a) { static_cast<std::atomic<bool> *>(a)->store(true); },
				&ran);
		EXPECT_TRUE(cotest::wait_until([&] { return ran.load(); }, 2000));
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A SIGHUP handler that calls ruk_log_reopen makes the log continue in a new
// file after the old one was moved away.
TEST(Signals, SighupHandlerReopensTheLog)
{
	char dir[] = "/tmp/ruk_co_sighupXXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string log = std::string(dir) + "/log", moved = log + ".old";
	auto slurp = [](const std::string &f) {
		std::ifstream in(f);
		return std::string((std::istreambuf_iterator<char>(in)), {});
	};
	ASSERT_EQ(ruk_set_logfile(log.c_str()), 0);
	ruk_log(0, "first line");
	ASSERT_NE(slurp(log).find("first line"), std::string::npos);
	{
		sigset_t set, old;
		sigemptyset(&set);
		sigaddset(&set, SIGHUP);
		pthread_sigmask(SIG_BLOCK, &set, &old);
		{
			proc p(1, false);
			std::atomic<int> calls{0};
			ruk_signal_add_handler(p.get(), &set, [](int, void *a) {
				ruk_log_reopen();
				static_cast<std::atomic<int> *>(a)->fetch_add(1);
			}, &calls);
			p.start();
			rename(log.c_str(), moved.c_str());
			kill(getpid(), SIGHUP);
			ASSERT_TRUE(cotest::wait_until([&] { return calls.load() == 1; }, 2000));
			ruk_log(0, "second line");
		}
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
		EXPECT_NE(slurp(log).find("second line"), std::string::npos);
		EXPECT_EQ(slurp(moved).find("second line"), std::string::npos);
	}
	ruk_set_logfile("-");
	unlink(log.c_str());
	unlink(moved.c_str());
	rmdir(dir);
}
