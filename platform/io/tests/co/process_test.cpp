// Process life cycle, loop count parsing, one-shot calls and thread names.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <thread>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "evloop.h"
#include "ruk/filejob.h"

using cotest::proc;

TEST(Process, NrEvloopsParsingTable)
{
	struct row {
		const char *env;
		unsigned cpus;
		unsigned loops;
		bool warn;
	};
	const row rows[] = {
		{nullptr, 8, 1, false}, {"1", 8, 1, false},   {"3", 1, 3, false},
		{"64", 8, 64, false},	{"65", 8, 64, true},  {"100000000000", 8, 64, true},
		{"0", 1, 2, false},	{"0", 4, 4, false},   {"0", 32, 8, false},
		{"", 8, 1, true},	{"abc", 8, 1, true},  {"-1", 8, 1, true},
		{"4x", 8, 1, true},	{" 4", 8, 1, true},
	};
	for (const row &r : rows) {
		bool bad = false;
		EXPECT_EQ(ruk::parse_nr_evloops(r.env, r.cpus, &bad), r.loops)
			<< (r.env ? r.env : "(unset)") << " cpus " << r.cpus;
		EXPECT_EQ(bad, r.warn) << (r.env ? r.env : "(unset)");
	}
}

TEST(Process, InitReadsEnvironment)
{
	setenv("RUK_NR_EVLOOPS", "0", 1);
	ruk_process p;
	ASSERT_EQ(ruk_process_init(&p), 0);
	unsetenv("RUK_NR_EVLOOPS");
	EXPECT_GE(ruk_process_nr_evloops(&p), 2u);
	EXPECT_LE(ruk_process_nr_evloops(&p), 8u);
	ruk_process_fini(&p);
}

// Init, start, terminate, wait and fini leave no thread, descriptor or
// mapping behind. A sanitizer runtime maps memory of its own as threads come
// and go, so a sanitizer build compares threads and descriptors only.
TEST(Process, CyclesLeaveNothingBehind)
{
#ifdef RUK_SANITIZED
	constexpr bool check_maps = false;
	printf("sanitizer build: comparing threads and descriptors only, not memory mappings\n");
#else
	constexpr bool check_maps = true;
#endif
	// Bounds of waits for events; on a loaded machine starting threads and
	// their exit from /proc can take seconds.
	constexpr int patience_ms = 30000;
	auto cycle = [](unsigned loops) {
		proc p(loops);
		std::atomic<int> ran{0};
		ruk_job job;
		ruk_job_init(p.get(), &job, [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); },
			     &ran);
		ruk_job_wakeup(&job);
		ASSERT_TRUE(cotest::wait_until([&] { return ran.load() == 1; }, patience_ms));
	};
	for (int i = 0; i < 3; i++) // warm up: allocator arenas of the loop threads
		cycle(3);
	auto maps_now = [] { return check_maps ? cotest::count_maps() : 0; };
	int fds = cotest::count_fds(), threads = cotest::count_threads(), maps = maps_now();
	for (int i = 0; i < 100; i++)
		cycle(i % 3 + 1);
	// A joined thread can stay listed in /proc for a moment while the
	// kernel finishes its exit; give the counts a little time to settle.
	// Under contention the allocator may still open a new arena late (two
	// mappings each); a leak of one mapping per cycle would add 100.
	constexpr int arena_slack = 8;
	cotest::wait_until([&] {
		return cotest::count_fds() == fds && cotest::count_threads() == threads &&
		       maps_now() <= maps + arena_slack;
	}, patience_ms);
	EXPECT_EQ(cotest::count_fds(), fds);
	EXPECT_EQ(cotest::count_threads(), threads);
	EXPECT_LE(maps_now(), maps + arena_slack);
}

TEST(Process, WaitReturnsExitStatus)
{
	proc p(2, false);
	ruk_job job;
	ruk_job_init(p.get(), &job, [](void *a) {
		auto *p = static_cast<ruk_process *>(a);
		p->exit_status = 42;
		ruk_process_terminate(p);
		ruk_process_terminate(p); // idempotent
	}, p.get());
	ruk_job_wakeup(&job);
	p.start();
	EXPECT_EQ(p.wait(), 42);
}

// Terminate from each kind of caller; the loops stop and wait returns.
TEST(Process, TerminateFromEveryKindOfCaller)
{
	enum from { JOB, COROUTINE, TIMER, SIGNAL_HANDLER, OTHER_THREAD };
	for (from f : {JOB, COROUTINE, TIMER, SIGNAL_HANDLER, OTHER_THREAD}) {
		SCOPED_TRACE(f);
		sigset_t set, old;
		sigemptyset(&set);
		sigaddset(&set, SIGUSR1);
		pthread_sigmask(SIG_BLOCK, &set, &old);
		proc p(2, false);
		ruk_timer t;
		ruk_job job;
		auto term = [](void *a) { ruk_process_terminate(static_cast<ruk_process *>(a)); };
		switch (f) {
		case JOB:
			ruk_job_init(p.get(), &job, term, p.get());
			ruk_job_wakeup(&job);
			break;
		case COROUTINE:
			ruk_job_init(p.get(), &job, [](void *a) {
				ruk_co_create(nullptr, [](void *a) {
					ruk_co_schedule();
					ruk_process_terminate(static_cast<ruk_process *>(a));
				}, a);
			}, p.get());
			ruk_job_wakeup(&job);
			break;
		case TIMER:
			init_timer(p.get(), &t, term, p.get());
			mod_timer(&t, 5);
			break;
		case SIGNAL_HANDLER:
			ASSERT_EQ(ruk_signal_add_handler(p.get(), &set,
							 [](int, void *a) {
								 ruk_process_terminate(
									 static_cast<ruk_process *>(a));
							 },
							 p.get()),
				  0);
			break;
		case OTHER_THREAD:
			break;
		}
		p.start();
		if (f == SIGNAL_HANDLER)
			kill(getpid(), SIGUSR1);
		if (f == OTHER_THREAD)
			std::thread([&] { ruk_process_terminate(p.get()); }).join();
		p.wait();
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
	}
}

TEST(Process, AllocAndFree)
{
	ruk_process *p = ruk_process_alloc();
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(ruk_process_start(p, "eventloop"), 0);
	std::atomic<int> ran{0};
	ruk_call_in_job(p, [](void *a) { static_cast<std::atomic<int> *>(a)->store(1); }, &ran);
	ASSERT_TRUE(cotest::wait_until([&] { return ran.load() == 1; }, 2000));
	ruk_process_free(p); // terminates and waits itself
}

TEST(Process, StartFromAPthreadThatExits)
{
	proc p(1, false);
	ruk_job job;
	ruk_job_init(p.get(), &job, [](void *a) {
		auto *p = static_cast<ruk_process *>(a);
		p->exit_status = 7;
		ruk_process_terminate(p);
	}, p.get());
	ruk_job_wakeup(&job);
	pthread_t th;
	ASSERT_EQ(pthread_create(&th, nullptr, [](void *a) -> void * {
		if (ruk_process_start(static_cast<ruk_process *>(a), "eventloop"))
			abort();
		return nullptr;
	}, p.get()), 0);
	pthread_join(th, nullptr);
	EXPECT_EQ(p.wait(), 7);
}

// Two processes in one program run jobs and timers at once, each on its own
// loops.
TEST(Process, TwoProcessesRunAtOnce)
{
	proc a(1), b(2);
	struct rec {
		ruk_process *p;
		std::atomic<int> jobs{0}, timers{0};
		std::atomic<bool> wrong_process{false};
		ruk_timer t{};
		ruk_job job{};
	} ra{a.get(), {}, {}, {}, {}, {}}, rb{b.get(), {}, {}, {}, {}, {}};
	for (rec *r : {&ra, &rb}) {
		ruk_job_init(r->p, &r->job, [](void *x) {
			auto *r = static_cast<rec *>(x);
			if (ruk_process_current() != r->p)
				r->wrong_process = true;
			if (r->jobs.fetch_add(1) < 50)
				ruk_job_wakeup(&r->job);
		}, r);
		init_timer(r->p, &r->t, [](void *x) {
			auto *r = static_cast<rec *>(x);
			if (ruk_process_current() != r->p)
				r->wrong_process = true;
			if (r->timers.fetch_add(1) < 20)
				mod_timer(&r->t, 1);
		}, r);
		ruk_job_wakeup(&r->job);
		mod_timer(&r->t, 1);
	}
	ASSERT_TRUE(cotest::wait_until([&] {
		return ra.jobs > 50 && rb.jobs > 50 && ra.timers > 20 && rb.timers > 20;
	}, 5000));
	EXPECT_FALSE(ra.wrong_process);
	EXPECT_FALSE(rb.wrong_process);
	del_timer_sync(&ra.t);
	del_timer_sync(&rb.t);
}

TEST(Process, ThreadNames)
{
	std::thread([] {
		ruk_thread_setname("a-rather-long-thread-name");
		char buf[64];
		pthread_getname_np(pthread_self(), buf, sizeof(buf));
		EXPECT_STREQ(buf, "a-rather-long-t");
	}).join();

	// The loops finish each run of a job after its function returns: the
	// jobs outlive the process.
	ruk_job jobs[3];
	proc p(3, false);
	ASSERT_EQ(ruk_process_start(p.get(), "a-long-loop-name"), 0);
	char names[3][64] = {};
	for (int i = 0; i < 3; i++) {
		struct arg {
			char *out;
			std::atomic<bool> done{false};
		} a{names[i]};
		// Loop i runs jobs initialised on it: use a call on loop i via a
		// job woken in turn until it lands there.
		ruk_job &j = jobs[i];
		ruk_job_init(p.get(), &j, [](void *x) {
			auto *a = static_cast<arg *>(x);
			char buf[16];
			pthread_getname_np(pthread_self(), buf, sizeof(buf));
			snprintf(a->out, 64, "%d:%s", ruk_evloop_index(), buf);
			a->done = true;
		}, &a);
		ruk_job_wakeup(&j);
		ASSERT_TRUE(cotest::wait_until([&] { return a.done.load(); }, 2000));
	}
	// Jobs initialised off the loops take the loops in turn.
	EXPECT_STREQ(names[0], "0:a-long-loop-nam");
	EXPECT_STREQ(names[1], "1:a-long-loop-na1");
	EXPECT_STREQ(names[2], "2:a-long-loop-na2");
}

// ruk_call_in_job never runs the call inside the caller, also on the loop.
TEST(Process, CallInJobNeverRunsInsideTheCaller)
{
	cotest::run_in_co([] {
		static std::atomic<int> ran;
		static ruk_co *waiter;
		ran = 0;
		waiter = ruk_co_current();
		struct two {
			int a = 0, b = 0;
		} t;
		ruk_call_in_job(ruk_process_current(), [](void *) {
			ran.fetch_add(1);
		}, nullptr);
		ruk_call_in_job2(ruk_process_current(), [](void *a, void *b) {
			*static_cast<int *>(a) = 1;
			*static_cast<int *>(b) = 2;
			ran.fetch_add(1);
			ruk_co_wakeup(waiter);
		}, &t.a, &t.b);
		EXPECT_EQ(ran.load(), 0);
		EXPECT_EQ(t.a, 0);
		ruk_co_wait();
		EXPECT_EQ(ran.load(), 2);
		EXPECT_EQ(t.a + t.b, 3);
	});
}

TEST(Process, QueriesOffTheLoops)
{
	EXPECT_EQ(ruk_evloop_index(), -1);
	EXPECT_EQ(ruk_process_current(), nullptr);
	EXPECT_FALSE(ruk_in_coroutine());
	EXPECT_EQ(ruk_co_current(), nullptr);
}

// ruk_call_on_loop reaches the named loop from a foreign thread and from
// another loop, and queues even when called on that loop itself.
TEST(Process, CallOnLoopReachesTheNamedLoop)
{
	proc p(3);
	struct rec {
		ruk_process *p;
		std::atomic<int> loop{-2};
		std::atomic<int> ran{0};
		bool inline_run = false;
	} r{p.get()};
	auto note = [](void *a) {
		auto *r = static_cast<rec *>(a);
		r->loop = ruk_evloop_index();
		r->ran.fetch_add(1);
	};
	// From this thread, which is no loop.
	ruk_call_on_loop(p.get(), 2, note, &r);
	ASSERT_TRUE(cotest::wait_until([&] { return r.ran.load() == 1; }, 10000));
	EXPECT_EQ(r.loop.load(), 2);
	// From loop 0 to loop 1, and from loop 1 to itself.
	cotest::on_loop(p.get(), 0, [&] { ruk_call_on_loop(p.get(), 1, note, &r); });
	ASSERT_TRUE(cotest::wait_until([&] { return r.ran.load() == 2; }, 10000));
	EXPECT_EQ(r.loop.load(), 1);
	cotest::on_loop(p.get(), 1, [&] {
		ruk_call_on_loop(p.get(), 1, note, &r);
		r.inline_run = r.ran.load() != 2;
	});
	ASSERT_TRUE(cotest::wait_until([&] { return r.ran.load() == 3; }, 10000));
	EXPECT_FALSE(r.inline_run) << "the call ran inside its caller";
	EXPECT_EQ(r.loop.load(), 1);
}

TEST(Process, PhaseFromInitToWait)
{
	proc p(1, false);
	EXPECT_EQ(ruk_process_phase(p.get()), RUK_PROCESS_IDLE);
	p.start();
	EXPECT_EQ(ruk_process_phase(p.get()), RUK_PROCESS_RUNNING);
	ruk_process_terminate(p.get());
	EXPECT_EQ(ruk_process_phase(p.get()), RUK_PROCESS_RUNNING);
	p.wait();
	EXPECT_EQ(ruk_process_phase(p.get()), RUK_PROCESS_ENDED);
}

// Finishing a process whose file-job pool has run jobs and been resized
// frees the pool only after its last lock is released (a sanitizer build
// reports the use after free otherwise).
TEST(Process, FiniAfterFileJobs)
{
	for (int i = 0; i < 3; i++) {
		proc p(1);
		ruk_file_job_pool *pool = ruk_process_file_job_pool(p.get());
		ASSERT_NE(pool, nullptr);
		ASSERT_EQ(ruk_file_job_set_threads(pool, 2), 0);
		std::atomic<int> ran{0};
		ruk_file_job job;
		ruk_file_job_init(&job, [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); },
				  &ran);
		ruk_file_job_submit(pool, &job, nullptr);
		ASSERT_TRUE(cotest::wait_until([&] { return ran.load() == 1; }, 30000));
	}
}
