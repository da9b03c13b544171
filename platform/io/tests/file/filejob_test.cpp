// File-job pools: dispatch and completions, resizing, private pools and the
// cancelable coroutine job.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_testlib.h"
#include "ruk/ruk_io.h"

namespace {

// A job record with its completion, for counting runs and completions.
struct counted_job {
	// The job handed to the pool. Its fn runs on a pool thread.
	ruk_file_job fj;
	// The completion. It is bound to the process with ruk_job_init, and the checks expect it to
	// run on the submitter's loop.
	ruk_job done;
	// Atomic because counted_run increments it from pool threads while the test thread reads it.
	std::atomic<int> runs{0};
	// Filled by init_counted from the calling loop's index. init_counted must therefore run on
	// that loop, or the comparison in counted_done is meaningless.
	int want_loop = -1;
	// Counters shared by all jobs of one test. They are owned by the test body, which must outlive
	// every completion.
	std::atomic<int> *completed = nullptr;
	std::atomic<int> *wrong_loop = nullptr;
};

void counted_run(void *a)
{
	static_cast<counted_job *>(a)->runs++;
}

void counted_done(void *a)
{
	auto *j = static_cast<counted_job *>(a);
	// The completion must come back to the loop that submitted the job. If it arrives on another
	// loop or on a worker, this bumps the shared wrong counter.
	if (ruk_evloop_index() != j->want_loop)
		(*j->wrong_loop)++;
	(*j->completed)++;
}

void init_counted(ruk_process *p, counted_job &j, std::atomic<int> &completed,
		  std::atomic<int> &wrong)
{
	ruk_file_job_init(&j.fj, counted_run, &j);
	ruk_job_init(p, &j.done, counted_done, &j);
	// This records the loop of the caller, so init_counted must run inside cotest::on_loop for the
	// loop that will submit.
	j.want_loop = ruk_evloop_index();
	j.completed = &completed;
	j.wrong_loop = &wrong;
}

TEST(FileJobs, EachRunsOnceAndCompletesOnTheSubmittersLoop)
{
	constexpr int per_loop = 5000;
	cotest::proc p(2);
	// counted_job holds std::atomic, so it cannot be copied or moved. The vector is sized once and
	// never grows, so the addresses the pool gets stay valid.
	std::vector<counted_job> jobs(2 * per_loop);
	std::atomic<int> completed{0}, wrong{0};
	for (unsigned l = 0; l < 2; l++)
		cotest::on_loop(p.get(), l, [&, l] {
			ruk_file_job_pool *pool = ruk_process_file_job_pool(p.get());
			for (int i = 0; i < per_loop; i++) {
				counted_job &j = jobs[l * per_loop + i];
				init_counted(p.get(), j, completed, wrong);
				ruk_file_job_submit(pool, &j.fj, &j.done);
			}
		});
	ASSERT_TRUE(cotest::wait_until([&] { return completed.load() == 2 * per_loop; }, 20000));
	EXPECT_EQ(wrong.load(), 0);
	// Every job ran exactly once. No job was lost or run twice, across 10000 submissions from two
	// loops.
	for (auto &j : jobs)
		ASSERT_EQ(j.runs.load(), 1);
}

TEST(FileJobs, ResizeWhileJobsRun)
{
	cotest::proc p(1);
	ruk_file_job_pool *pool = ruk_process_file_job_pool(p.get());
	constexpr int nr = 3000;
	std::vector<counted_job> jobs(nr);
	std::atomic<int> completed{0}, wrong{0};
	std::atomic<bool> submitted{false};
	// Submission runs on its own thread, so the pool is resized while jobs are still being queued
	// and run.
	std::thread submitter([&] {
		cotest::on_loop(p.get(), 0, [&] {
			for (auto &j : jobs) {
				init_counted(p.get(), j, completed, wrong);
				// fn is replaced after init so that each job sleeps 20 microseconds. This keeps
				// jobs running across the 2 ms gaps between resizes.
				j.fj.fn = [](void *a) {
					usleep(20);
					counted_run(a);
				};
				ruk_file_job_submit(pool, &j.fj, &j.done);
			}
		});
		submitted = true;
	});
	// The thread count grows and shrinks in turn, including two drops to a single thread. No job
	// may be dropped or duplicated on either kind of change.
	for (u32 n : {1u, 8u, 2u, 6u, 1u, 4u}) {
		ASSERT_EQ(ruk_file_job_set_threads(pool, n), 0);
		EXPECT_EQ(ruk_file_job_nr_threads(pool), n);
		usleep(2000);
	}
	submitter.join();
	ASSERT_TRUE(cotest::wait_until([&] { return completed.load() == nr; }, 20000));
	for (auto &j : jobs)
		ASSERT_EQ(j.runs.load(), 1);
	EXPECT_EQ(wrong.load(), 0);
}

TEST(FileJobs, PrivatePoolNameIsTruncatedAndStopRunsQueuedJobs)
{
	cotest::proc p(1);
	ruk_file_job_pool *pool = nullptr;
	// The pool name is 16 characters. A Linux thread name holds at most 15 characters plus the
	// terminating NUL, which explains the expected "ruk-local-mgr-i".
	ASSERT_EQ(ruk_file_job_conn_start(p.get(), "ruk-local-mgr-io", &pool), 0);
	EXPECT_EQ(ruk_file_job_nr_threads(pool), 1u);
	char name[32] = {};
	struct name_arg {
		char *name;
		std::mutex m;
		std::condition_variable cv;
		bool done = false;
	} na{name, {}, {}, false};
	ruk_file_job *nj = ruk_file_job_alloc([](void *a) {
		auto *x = static_cast<name_arg *>(a);
		pthread_getname_np(pthread_self(), x->name, 32);
		std::lock_guard g(x->m);
		x->done = true;
		x->cv.notify_all();
	}, &na);
	// With a null completion nothing is queued back to a loop. The condition variable is the only
	// signal that the job ran.
	ruk_file_job_submit(pool, nj, nullptr);
	{
		std::unique_lock lk(na.m);
		na.cv.wait(lk, [&] { return na.done; });
	}
	EXPECT_STREQ(name, "ruk-local-mgr-i");
	ruk_file_job_free(nj);

	std::vector<counted_job> jobs(200);
	std::atomic<int> completed{0}, wrong{0};
	cotest::on_loop(p.get(), 0, [&] {
		for (auto &j : jobs) {
			init_counted(p.get(), j, completed, wrong);
			ruk_file_job_submit(pool, &j.fj, &j.done);
		}
	});
	// Stop must run every still-queued job before it returns, which is why runs is checked right
	// away. Completions may still be pending, so they are waited for afterwards.
	ruk_file_job_conn_stop(pool);
	for (auto &j : jobs)
		ASSERT_EQ(j.runs.load(), 1);
	ASSERT_TRUE(cotest::wait_until([&] { return completed.load() == 200; }, 5000));
}

// Polls `cond` from a coroutine every millisecond, at most `ms` times.
bool co_wait_until(const std::function<bool()> &cond, int ms)
{
	// ruk_co_wait_timeout parks only this coroutine, so the loop keeps serving other coroutines
	// between polls. cond is checked again after the loop, so a true return holds even when the
	// final poll made it true.
	for (int i = 0; i < ms && !cond(); i++) {
		int32_t one = 1;
		ruk_co_wait_timeout(&one);
	}
	return cond();
}

// 3N blocking jobs on an N-thread pool: when the context ends, the 2N still
// queued give its error and never run; the N running ones finish normally.
// The second 2N are submitted only once the first N run, so each group is
// where the test means it to be however slowly the pool threads start.
struct cancel_case {
	const char *name;
	// true ends the child context by deadline with ruk_context_set_timeout, and false ends it with
	// ruk_context_cancel.
	bool by_deadline;
	// The result a queued job is expected to return once the context has ended.
	int want;
};

class CancelableJobs : public testing::TestWithParam<cancel_case> {};

TEST_P(CancelableJobs, OnlyQueuedJobsEnd)
{
	const cancel_case c = GetParam();
	cotest::run_in_co([&] {
		u32 n = ruk_file_job_nr_threads(ruk_process_file_job_pool(ruk_process_current()));
		struct shared {
			std::mutex m;
			std::condition_variable cv;
			bool release = false;
			// started counts job bodies entered; ok, ended and other split the return values; left
			// counts coroutines that have not finished.
			std::atomic<int> started{0}, ok{0}, ended{0}, other{0}, left{0};
			int want;
		} s;
		s.want = c.want;
		ruk_co_ctx_id("parent");
		// All 3n coroutines run in this child context, so cancelling it or giving it a deadline
		// reaches every one of them.
		ruk_ctx *child = ruk_context_alloc_child();
		auto submit = [&](u32 count) {
			for (u32 i = 0; i < count; i++) {
				s.left++;
				ruk_co_create(child, [](void *a) {
					auto *x = static_cast<shared *>(a);
					int r = ruk_co_filejob_cancelable([](void *b) {
						auto *y = static_cast<shared *>(b);
						y->started++;
						std::unique_lock lk(y->m);
						y->cv.wait(lk, [&] { return y->release; });
						return 0;
					}, x);
					(r == 0 ? x->ok : r == x->want ? x->ended : x->other)++;
					x->left--;
				}, &s);
			}
		};
		submit(n);
		// Once all n bodies are blocked, every pool thread is busy. That guarantees the next 2n
		// jobs can only queue.
		EXPECT_TRUE(co_wait_until([&] { return s.started.load() == (int)n; }, 20000));
		if (c.by_deadline)
			ruk_context_set_timeout(child, 100);
		submit(2 * n);
		ruk_co_schedule(); // the new coroutines queue their jobs
		if (!c.by_deadline)
			ruk_context_cancel(child);
		// Here 2n jobs have ended while the n running ones are still blocked. left is therefore
		// exactly n, and started has not grown past n.
		EXPECT_TRUE(co_wait_until([&] { return s.ended.load() == 2 * (int)n; }, 20000));
		EXPECT_EQ(s.left.load(), (int)n);
		EXPECT_EQ(s.started.load(), (int)n);
		{
			// release is set under the mutex, so no blocked body can check the predicate and then
			// miss the notify.
			std::lock_guard g(s.m);
			s.release = true;
		}
		s.cv.notify_all();
		// 1 << 30 polls act as an unbounded wait. The running jobs must finish before the child
		// context is released.
		co_wait_until([&] { return s.left.load() == 0; }, 1 << 30);
		ruk_context_put(child);
		EXPECT_EQ(s.ok.load(), (int)n);
		EXPECT_EQ(s.ended.load(), 2 * (int)n);
		EXPECT_EQ(s.started.load(), (int)n);
		EXPECT_EQ(s.other.load(), 0);
	});
}

INSTANTIATE_TEST_SUITE_P(Ends, CancelableJobs,
			 testing::Values(cancel_case{"cancel", false, RUK_WAIT_CANCELLED},
					 cancel_case{"deadline", true, RUK_WAIT_TIMEDOUT}),
			 [](const auto &i) { return std::string(i.param.name); });

} // namespace
