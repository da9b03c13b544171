// Coroutines moving between their loop and file-job workers, nested entries
// from a worker, and plain threads entering the loop.
#include <atomic>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_testlib.h"
#include "ruk/ruk_io.h"

namespace {

// tv_nsec must stay below one second, so ms must be under 1000.
void sleep_ms(int ms)
{
	timespec ts{0, ms * 1000000L};
	nanosleep(&ts, nullptr);
}

TEST(Migrate, RunsOnWorkerAndComesBack)
{
	cotest::run_in_co([] {
		ruk_co *self = ruk_co_current();
		int loop_tid = ftest::tid();
		// This call comes before any migration, so it tests the call on the loop thread.
		ruk_co_migrate_from_thread(); // on the loop already: nothing happens
		EXPECT_EQ(ftest::tid(), loop_tid);
		ruk_co_migrate_to_thread(nullptr);
		int worker_tid = ftest::tid();
		EXPECT_NE(worker_tid, loop_tid);
		EXPECT_EQ(ruk_co_current(), self);
		EXPECT_EQ(ruk_evloop_index(), -1);
		// A second migrate_to on a worker keeps the coroutine on the same thread, as the tid check
		// below shows.
		ruk_co_migrate_to_thread(nullptr); // on a worker already
		EXPECT_EQ(ftest::tid(), worker_tid);
		ruk_co_migrate_from_thread();
		EXPECT_EQ(ftest::tid(), loop_tid);
		EXPECT_EQ(ruk_co_current(), self);
		EXPECT_EQ(ruk_evloop_index(), 0);
	});
}

TEST(Migrate, ManyCoroutinesReturnToTheirOwnLoops)
{
	constexpr int per_loop = 250, hops = 10;
	cotest::proc p(4);
	// The pool starts with as many threads as there are loops (4 here), so the 1000 coroutines
	// share 4 workers.
	ASSERT_EQ(ruk_file_job_nr_threads(ruk_process_file_job_pool(p.get())), 4u);
	std::atomic<int> finished{0}, wrong{0};
	struct arg {
		std::atomic<int> *finished, *wrong;
	} a{&finished, &wrong};
	for (unsigned l = 0; l < 4; l++)
		cotest::on_loop(p.get(), l, [&] {
			for (int i = 0; i < per_loop; i++)
				ruk_co_create(nullptr, [](void *v) {
					auto *x = static_cast<arg *>(v);
					// home and home_tid are taken before the first hop. Each of the 10 returns
					// must land on this same loop and thread.
					int home = ruk_evloop_index(), home_tid = ftest::tid();
					for (int h = 0; h < hops; h++) {
						ruk_co_migrate_to_thread(nullptr);
						if (ruk_evloop_index() != -1 || ftest::tid() == home_tid)
							x->wrong->fetch_add(1);
						ruk_co_migrate_from_thread();
						if (ruk_evloop_index() != home || ftest::tid() != home_tid)
							x->wrong->fetch_add(1);
					}
					x->finished->fetch_add(1);
				}, &a);
		});
	ASSERT_TRUE(cotest::wait_until([&] { return finished.load() == 4 * per_loop; }, 20000));
	EXPECT_EQ(wrong.load(), 0);
}

TEST(Migrate, SameHashSameWorker)
{
	cotest::run_in_co([] {
		ruk_file_job_pool *pool = ruk_process_file_job_pool(ruk_process_current());
		u32 n = ruk_file_job_nr_threads(pool);
		std::vector<int> tids;
		// 2n hashes are visited. The checks below expect hash h and h + n to reach the same
		// worker, and the first n hashes to reach n different workers.
		for (u32 h = 0; h < 2 * n; h++) {
			ruk_co_migrate_to_thread_hash(pool, h);
			tids.push_back(ftest::tid());
			ruk_co_migrate_from_thread();
		}
		for (u32 h = 0; h < n; h++) {
			EXPECT_EQ(tids[h], tids[h + n]) << h;
			for (u32 k = 0; k < h; k++)
				EXPECT_NE(tids[h], tids[k]) << h << " " << k;
		}
	});
}

// Ten coroutines hop nine times to the worker of their hash, sleep there,
// and now and then enter the loop from the worker and leave again.
TEST(Migrate, ThreadHopWithNestedEntries)
{
	constexpr int nr = 10;
	cotest::proc p(1);
	std::atomic<int> done{0}, wrong{0};
	struct arg {
		int i;
		ruk_process *p;
		std::atomic<int> *done, *wrong;
	};
	std::vector<arg> args;
	for (int i = 0; i < nr; i++)
		args.push_back({i, p.get(), &done, &wrong});
	cotest::on_loop(p.get(), 0, [&] {
		// The threads are set from the loop before any coroutine hops, so all ten hashes spread
		// over 5 workers.
		ruk_file_job_set_threads(ruk_process_file_job_pool(p.get()), 5);
		for (auto &a : args)
			ruk_co_create(nullptr, [](void *v) {
				auto *x = static_cast<arg *>(v);
				ruk_co_set_name("co-%d", x->i);
				ruk_co *self = ruk_co_current();
				int loop_tid = ftest::tid();
				auto check = [&](bool ok) {
					if (!ok)
						x->wrong->fetch_add(1);
				};
				for (int n = 1; n <= 9; n++) {
					ruk_co_migrate_to_thread_hash(nullptr, (u32)x->i);
					int wtid = ftest::tid();
					check(wtid != loop_tid);
					sleep_ms(1 + x->i % 3);
					// Coroutine i re-enters the loop on each hop n that is divisible by i+1.
					// Coroutine 0 does it on every hop, coroutine 1 on hops 2, 4, 6 and 8,
					// coroutine 8 only on hop 9, and coroutine 9 never.
					if (n % (x->i + 1) == 0) {
						// From the worker, the same coroutine resumes on the loop thread with its
						// name intact. ruk_move_from_coroutine then has to bring it back to the
						// same worker it left.
						ruk_move_to_coroutine(x->p);
						check(ftest::tid() == loop_tid && ruk_co_current() == self &&
						      ruk_evloop_index() == 0);
						// 16 bytes is enough for "co-" plus a one-digit index and the NUL.
						char name[16];
						snprintf(name, sizeof(name), "co-%d", x->i);
						check(!strcmp(ruk_co_name(nullptr), name));
						ruk_move_from_coroutine();
						check(ftest::tid() == wtid && ruk_co_current() == self);
					}
					ruk_co_migrate_from_thread();
					check(ftest::tid() == loop_tid && ruk_evloop_index() == 0);
				}
				x->done->fetch_add(1);
			}, &a);
	});
	ASSERT_TRUE(cotest::wait_until([&] { return done.load() == nr; }, 20000));
	EXPECT_EQ(wrong.load(), 0);
}

TEST(Migrate, WaitOnWorkerIsABugStop)
{
	auto r = cotest::fork_collect([] {
		cotest::run_in_co([] {
			ruk_co_migrate_to_thread(nullptr);
			int32_t ms = 10;
			ruk_co_wait_timeout(&ms);
		});
	});
	// The child must not end with status 0. The collected output must hold the runtime's message
	// about the coroutine leaving its loop.
	EXPECT_FALSE(r.exited && r.code == 0);
	EXPECT_NE(r.out.find("left its event loop"), std::string::npos) << r.out;
}

// Sixteen plain threads pass a token round a ring of kernel pipes, entering
// the loop as coroutines for every hand-over.
TEST(ForeignThreads, AdoptionRing)
{
	constexpr int nr = 16, rounds = 9;
	cotest::proc p(1);
	ruk_co_file *rd[nr], *wr[nr];
	for (int i = 0; i < nr; i++)
		ASSERT_EQ(ruk_co_file_pipe(&rd[i], &wr[i]), 0);
	std::atomic<int> bad{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < nr; i++)
		threads.emplace_back([&, i] {
			ruk_thread_setname("TEST");
			// Thread i reads the pipe written by thread i-1 and writes its own pipe i. Thread 0
			// reads the pipe of thread 15, which closes the ring.
			ruk_co_file *in = rd[(i + nr - 1) % nr], *out = wr[i];
			for (int r = 1; r <= rounds; r++) {
				ruk_move_to_coroutine(p.get());
				ruk_co_set_name("co-%d", i);
				// Thread i expects to read i and passes on i+1. Thread 0 starts the token with 1
				// and gets back 16 from thread 15. The two arms of w give the same i+1.
				u32 v = 0, w = i == 0 ? 1 : (u32)i + 1;
				// Only thread 0 writes before reading. If every thread read first, all 16 would
				// block with no token in the ring.
				if (i == 0 && ruk_co_file_write(out, &w, 4, 0) != 4)
					bad++;
				if (ruk_co_file_read_ex(in, &v, 4, RUK_CO_IO_FULL) != 4 ||
				    v != (i == 0 ? (u32)nr : (u32)i))
					bad++;
				if (i != 0 && ruk_co_file_write(out, &w, 4, 0) != 4)
					bad++;
				// Each round leaves the loop and enters it again, so 16 threads adopt and release
				// coroutines 9 times each.
				ruk_move_from_coroutine();
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	// The files are closed on loop 0, after every thread has left the loop.
	cotest::on_loop(p.get(), 0, [&] {
		for (int i = 0; i < nr; i++) {
			ruk_co_file_close(rd[i]);
			ruk_co_file_close(wr[i]);
		}
	});
}

} // namespace
