// Coroutines: queueing order, waits and wake-ups, stacks, back-traces,
// threads moving into a loop, and faults.
#include <alloca.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "co_int.h"
#include "spin.h"
#include "co_testlib.h"

using cotest::proc;
using cotest::run_in_co;

// Every round, 10 coroutines that yield 3 times run in creation order.
TEST(Co, RunQueueIsFifo)
{
	static std::vector<int> order;
	order.clear();
	run_in_co([] {
		static int ids[10];
		for (int i = 0; i < 10; i++) {
			ids[i] = i;
			ruk_co_create(nullptr, [](void *a) {
				for (int r = 0; r < 4; r++) {
					order.push_back(*static_cast<int *>(a));
					if (r < 3)
						ruk_co_schedule();
				}
			}, &ids[i]);
		}
		while (order.size() < 40)
			ruk_co_schedule();
	});
	ASSERT_EQ(order.size(), 40u);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(order[i], i % 10) << i;
}

// A wake-up of a coroutine that is not waiting has no effect: woken while in
// the run queue, its later 50 ms wait still times out.
TEST(Co, WakeupOfANonWaitingCoroutineIsLost)
{
	run_in_co([] {
		static int result;
		static int32_t left;
		result = 1;
		ruk_co *co = ruk_co_create(nullptr, [](void *) {
			left = 50;
			result = ruk_co_wait_timeout(&left);
		}, nullptr);
		ruk_co_wakeup(co); // queued, not waiting
		int32_t ms = 200;
		EXPECT_EQ(ruk_co_wait_timeout(&ms), RUK_WAIT_TIMEDOUT);
		EXPECT_EQ(result, RUK_WAIT_TIMEDOUT);
		EXPECT_EQ(left, 0);
	});
}

// A 2000 ms wait woken after 1000 ms returns 0 with at most 1000 ms left (the
// waker's own 1000 ms wait, which returns RUK_WAIT_TIMEDOUT, starts after it); a loaded
// machine may run the waker late, so there is no close lower bound.
TEST(Co, EarlyWakeup)
{
	struct rec {
		ruk_list_head q;
		int waker_result = 1;
	};
	static rec r;
	ruk_list_init(&r.q);
	run_in_co([] {
		ruk_co_create(nullptr, [](void *) {
			int32_t ms = 1000;
			r.waker_result = ruk_co_wait_timeout(&ms);
			ruk_co_waitqueue_wakeup_all(&r.q);
		}, nullptr);
		ruk_list_add_tail(ruk_co_wait_link(), &r.q);
		int32_t ms = 2000;
		int res = ruk_co_wait_timeout(&ms);
		ruk_list_del(ruk_co_wait_link());
		EXPECT_EQ(res, 0);
		EXPECT_GT(ms, 0);
		EXPECT_LE(ms, 1000);
	});
	EXPECT_EQ(r.waker_result, RUK_WAIT_TIMEDOUT);
}

// A wake-up from another thread reaches a waiting coroutine; a prepared wait
// keeps a wake-up that arrives before the coroutine has switched away.
TEST(Co, WakeupsFromOtherThreads)
{
	run_in_co([] {
		for (int i = 0; i < 200; i++) {
			ruk_co *self = ruk_co_current();
			std::atomic<bool> woken{false};
			if (i % 2) {
				// Wake-up lands between prepare and park.
				ruk_co_prepare_wait("test");
				std::thread t([&] { woken = ruk_co_wake(self); });
				t.join();
				ASSERT_TRUE(woken.load());
				EXPECT_EQ(ruk_co_wait_prepared(ruk_co_now_us() + 5000000, false), 0);
			} else {
				std::thread t([&] {
					while (!ruk_co_wake(self))
						std::this_thread::yield();
				});
				EXPECT_EQ(ruk_co_wait(), 0);
				t.join();
			}
		}
		// An undone preparation that a wake-up already reached consumes it.
		ruk_co *self = ruk_co_current();
		ruk_co_prepare_wait("test");
		std::thread([&] { ruk_co_wake(self); }).join();
		EXPECT_TRUE(ruk_co_unprepare_wait());
		ruk_co_prepare_wait("test");
		EXPECT_FALSE(ruk_co_unprepare_wait());
	});
}

// A wake-up from another thread reaches only the wait it was sent for, even
// when it is applied after its coroutine went on: not one that a wake-up on
// the coroutine's own loop ended first, nor the coroutine's next wait. A
// coroutine may finish with such a wake-up still on its way; the coroutines
// that reuse its stack after it are woken from afar as usual.
TEST(Co, WakeupFromAnotherThreadReachesOnlyItsWait)
{
	run_in_co([] {
		ruk_co *self = ruk_co_current();
		for (int i = 0; i < 50; i++) {
			ruk_co_prepare_wait("test");
			bool woken = false;
			std::thread([&] { woken = ruk_co_wake(self); }).join();
			ASSERT_TRUE(woken);
			ruk_co_wakeup(self); // from the own loop, on the same wait
			EXPECT_EQ(ruk_co_wait_prepared(0, false), 0);
			int32_t ms = 5;
			EXPECT_EQ(ruk_co_wait_timeout(&ms), RUK_WAIT_TIMEDOUT) << i;
		}
		static int finished;
		finished = 0;
		for (int i = 0; i < 50; i++) {
			ruk_co_create(nullptr, [](void *) {
				ruk_co *me = ruk_co_current();
				ruk_co_prepare_wait("test");
				std::thread([&] { ruk_co_wake(me); }).join();
				EXPECT_TRUE(ruk_co_unprepare_wait());
				// A wait of this coroutine woken from afar as usual.
				ruk_co_prepare_wait("test");
				std::thread t([&] { ruk_co_wake(me); });
				EXPECT_EQ(ruk_co_wait_prepared(ruk_co_now_us() + 10000000, false), 0);
				t.join();
				ruk_co_prepare_wait("test");
				std::thread([&] { ruk_co_wake(me); }).join();
				ruk_co_unprepare_wait();
				finished++;
			}, nullptr);
			while (finished <= i)
				ruk_co_schedule();
		}
	});
}

// Coroutines of two loops hand a token back and forth with the prepared-wait
// protocol of the synchronisation objects: nothing is lost or run twice.
TEST(Co, PreparedWaitPingPongAcrossLoops)
{
	proc p(2);
	struct side {
		std::atomic<ruk_co *> co{nullptr};
	};
	struct shared {
		ruk::spinlock lock;
		int turn = 0; // 0: side a, 1: side b
		int rounds = 0;
		side s[2];
		std::atomic<int> finished{0};
	} sh;
	struct arg {
		shared *sh;
		int me;
	} a0{&sh, 0}, a1{&sh, 1};
	auto body = [](void *x) {
		auto *a = static_cast<arg *>(x);
		shared *sh = a->sh;
		sh->s[a->me].co = ruk_co_current();
		while (!sh->s[!a->me].co.load())
			ruk_co_schedule();
		for (;;) {
			sh->lock.lock();
			while (sh->turn != a->me && sh->rounds < 20000) {
				ruk_co_prepare_wait("turn");
				sh->lock.unlock();
				ruk_co_wait_prepared(0, false);
				sh->lock.lock();
			}
			if (sh->rounds >= 20000) {
				ruk_co_wake(sh->s[!a->me].co);
				sh->lock.unlock();
				break;
			}
			sh->rounds++;
			sh->turn = !a->me;
			ruk_co_wake(sh->s[!a->me].co);
			sh->lock.unlock();
		}
		sh->finished++;
	};
	cotest::on_loop(p.get(), 0, [&] { ruk_co_create(nullptr, body, &a0); });
	cotest::on_loop(p.get(), 1, [&] { ruk_co_create(nullptr, body, &a1); });
	ASSERT_TRUE(cotest::wait_until([&] { return sh.finished.load() == 2; }, 20000));
	EXPECT_EQ(sh.rounds, 20000);
}

TEST(Co, NamesAndCurrent)
{
	run_in_co([] {
		ruk_co *self = ruk_co_current();
		ASSERT_NE(self, nullptr);
		EXPECT_TRUE(ruk_in_coroutine());
		EXPECT_EQ(ruk_evloop_index(), 0);
		ruk_co_set_name_fixed("fixed");
		EXPECT_STREQ(ruk_co_name(nullptr), "fixed");
		ruk_co_set_name("co-%d", 12345);
		EXPECT_STREQ(ruk_co_name(self), "co-12345");
		ruk_co_set_name("%s", "a-name-of-exactly-thirty-one-ch");
		EXPECT_STREQ(ruk_co_name(self), "a-name-of-exactly-thirty-one-ch");
	});
}

// 30,000 live coroutines that each yield once.
TEST(Co, ThirtyThousandCoroutines)
{
	long max_maps = 0;
	std::ifstream("/proc/sys/vm/max_map_count") >> max_maps;
	if (max_maps < 30000 + 4096)
		GTEST_SKIP() << "vm.max_map_count " << max_maps << " cannot hold 30000 stacks";
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "ThreadSanitizer's own mappings beside 30000 stacks pass vm.max_map_count";
#endif
	static int nr, done;
	nr = done = 0;
	run_in_co([] {
		while (nr < 30000) {
			ruk_co_create(nullptr, [](void *) {
				ruk_co_schedule();
				done++;
			}, nullptr);
			nr++;
		}
		while (done < 30000)
			ruk_co_schedule();
	});
	EXPECT_EQ(done, 30000);
	EXPECT_EQ(ruk_co_test_guarded_stacks(), 0); // all unmapped at fini
}

// Beyond the guarded-stack budget, stacks carry a canary; an overflow there
// is a stop naming the coroutine.
TEST(Co, StackBudgetAndCanary)
{
	auto r = cotest::fork_collect([] {
		ruk_co_test_set_stack_budget(100);
		static int ran, guarded;
		static bool overflow_now;
		run_in_co([] {
			for (int i = 0; i < 300; i++)
				ruk_co_create(nullptr, [](void *) {
					ruk_co_schedule();
					ran++;
					guarded += ruk_co_test_stack_guarded(ruk_co_current());
					while (!overflow_now)
						ruk_co_schedule();
				}, nullptr);
			while (ran < 300)
				ruk_co_schedule();
			// The first 100 stacks (this coroutine's among them) are
			// guarded, the other 201 carry canaries.
			printf("ran %d guarded %d of %ld\n", ran, guarded, ruk_co_test_guarded_stacks());
			fflush(stdout);
			ruk_co_create(nullptr, [](void *) {
				ruk_co_set_name_fixed("victim");
				ruk_co *self = ruk_co_current();
				if (ruk_co_test_stack_guarded(self))
					_exit(3);
				// What an overflow leaves behind: the lowest words of
				// the stack overwritten.
				memset(ruk_co_test_stack_low(self), 0x5a, 64);
				ruk_co_schedule();
				_exit(4); // not reached
			}, nullptr);
			ruk_co_schedule();
		});
		_exit(5);
	});
	EXPECT_NE(r.out.find("ran 300 guarded 99 of 100"), std::string::npos) << r.out;
	EXPECT_FALSE(r.exited) << r.out;
	EXPECT_NE(r.out.find("stack overflow in coroutine \"victim\""), std::string::npos) << r.out;
}

// A finished coroutine's stack unmapped at fini carries no stack poison
// over: the next mapping at that address must be writable under ASan.
TEST(Co, UnmappedStackLeavesNoPoison)
{
#if defined(__SANITIZE_ADDRESS__)
	static char *lo, *hi;
	run_in_co([] {
		ruk_co *self = ruk_co_current();
		lo = ruk_co_test_stack_low(self);
		hi = reinterpret_cast<char *>(self); // the record sits above the frames
	});
	ASSERT_LT(lo, hi);
	EXPECT_EQ(__asan_region_is_poisoned(lo, size_t(hi - lo)), nullptr);
#else
	GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

extern "C" {
__attribute__((noinline)) void park_alpha(void)
{
	ruk_co_wait();
	asm volatile("");
}
__attribute__((noinline)) void park_beta(void)
{
	int32_t ms = 100000;
	ruk_co_wait_timeout(&ms);
	asm volatile("");
}
__attribute__((noinline)) void park_gamma(void)
{
	ruk_co_schedule();
	asm volatile("");
}
}

// ruk_co_bt names each parked coroutine and the function it is parked in.
TEST(Co, BacktraceNamesParkedCoroutines)
{
	auto r = cotest::fork_collect([] {
		run_in_co([] {
			ruk_co_create(nullptr, [](void *) {
				ruk_co_set_name_fixed("alpha");
				park_alpha();
			}, nullptr);
			ruk_co_create(nullptr, [](void *) {
				ruk_co_set_name_fixed("beta");
				park_beta();
			}, nullptr);
			ruk_co_create(nullptr, [](void *) {
				ruk_co_set_name_fixed("gamma");
				park_gamma();
			}, nullptr);
			ruk_co_schedule(); // let them park; gamma is ready again
			ruk_co_set_name_fixed("dumper");
			ruk_co_bt();
		});
	});
	ASSERT_TRUE(r.exited) << r.out;
	auto section = [&](const char *name) {
		size_t b = r.out.find(std::string("\"") + name + "\"");
		if (b == std::string::npos)
			return std::string();
		size_t e = r.out.find("  coroutine ", b);
		return r.out.substr(b, e == std::string::npos ? std::string::npos : e - b);
	};
	EXPECT_NE(section("alpha").find("waiting in ruk_co_wait"), std::string::npos) << r.out;
	EXPECT_NE(section("alpha").find("park_alpha"), std::string::npos) << r.out;
	EXPECT_NE(section("beta").find("waiting in ruk_co_wait_timeout"), std::string::npos) << r.out;
	EXPECT_NE(section("beta").find("park_beta"), std::string::npos) << r.out;
	EXPECT_NE(section("gamma").find("ready"), std::string::npos) << r.out;
	EXPECT_NE(section("gamma").find("park_gamma"), std::string::npos) << r.out;
	EXPECT_NE(section("dumper").find("running"), std::string::npos) << r.out;
}

// The main thread and four pthreads in turn continue as coroutines of loop 0
// and come back to their own threads.
TEST(Co, MoveToCoroutineAndBack)
{
	proc p(2);
	ruk_co_mutex m = RUK_CO_MUTEX_INIT(m);
	auto visit = [&](ruk_process *arg) {
		pid_t tid = gettid();
		EXPECT_EQ(ruk_co_current(), nullptr);
		ruk_move_to_coroutine(arg);
		EXPECT_NE(ruk_co_current(), nullptr);
		EXPECT_EQ(ruk_evloop_index(), 0);
		EXPECT_NE(gettid(), tid);
		ruk_co_schedule();
		int32_t ms = 2;
		EXPECT_EQ(ruk_co_wait_timeout(&ms), RUK_WAIT_TIMEDOUT);
		// A co-mutex shared by every visitor: the parallel ones wait for it.
		ruk_co_mutex_lock(&m);
		EXPECT_EQ(ruk_evloop_index(), 0);
		ms = 1;
		ruk_co_wait_timeout(&ms);
		ruk_co_mutex_unlock(&m);
		ruk_move_from_coroutine();
		EXPECT_EQ(gettid(), tid);
		EXPECT_EQ(ruk_co_current(), nullptr);
		EXPECT_EQ(ruk_evloop_index(), -1);
	};
	visit(p.get());
	visit(nullptr); // the most recently started process
	for (int i = 0; i < 4; i++)
		std::thread(visit, p.get()).join();
	std::vector<std::thread> all;
	for (int i = 0; i < 4; i++)
		all.emplace_back(visit, p.get());
	for (auto &t : all)
		t.join();
	EXPECT_EQ(m.locked, 0u);
}

// Two coroutines lock two co-mutexes in opposite order with yields between,
// until each waits for the other's for good; the idle loop then uses no CPU.
TEST(Co, IdleDeadlockUsesNoCpu)
{
	static ruk_co_mutex a, b;
	static std::atomic<int> rounds;
	ruk_co_mutex_init(&a);
	ruk_co_mutex_init(&b);
	rounds = 0;
	proc p(1);
	clockid_t cid;
	cotest::on_loop(p.get(), 0, [&] {
		pthread_getcpuclockid(pthread_self(), &cid);
		struct order {
			const char *name;
			ruk_co_mutex *first, *second;
		};
		static const order orders[] = {{"AB", &a, &b}, {"BA", &b, &a}};
		for (const order &o : orders)
			ruk_co_create(nullptr, [](void *x) {
				auto *o = static_cast<const order *>(x);
				ruk_co_set_name_fixed(o->name);
				for (;;) {
					ruk_co_mutex_lock(o->first);
					ruk_co_schedule();
					ruk_co_mutex_lock(o->second);
					ruk_co_schedule();
					ruk_co_mutex_unlock(o->second);
					ruk_co_mutex_unlock(o->first);
					rounds++;
				}
			}, const_cast<order *>(&o));
	});
	// Each mutex ends held with one waiter (locked 2).
	ASSERT_TRUE(cotest::wait_until([] {
		return __atomic_load_n(&a.locked, __ATOMIC_ACQUIRE) == 2u &&
		       __atomic_load_n(&b.locked, __ATOMIC_ACQUIRE) == 2u;
	}, 10000));
	EXPECT_EQ(rounds.load(), 0); // the first round already ends in the cycle
	auto cpu_ms = [&] {
		timespec ts;
		clock_gettime(cid, &ts);
		return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
	};
	double before = cpu_ms();
	usleep(1000000);
	EXPECT_LT(cpu_ms() - before, 50.0);
}

// --- faults, in forked children ---------------------------------------------


extern "C" {
__attribute__((noinline)) void frame1(void)
{
	raise(SIGSEGV);
	asm volatile("");
}
__attribute__((noinline)) void frame2(void)
{
	frame1();
	asm volatile("");
}
__attribute__((noinline)) void frame3(void)
{
	frame2();
	asm volatile("");
}
volatile int overflow_limit = 1 << 30;
__attribute__((noinline)) int overflow(int depth)
{
	volatile char frame[12120];
	frame[0] = (char)depth;
	frame[sizeof(frame) - 1] = (char)depth;
	if (depth > overflow_limit)
		return 0;
	return overflow(depth + 1) + frame[depth % sizeof(frame)];
}
}

TEST(CoFaults, SegvInANamedCoroutine)
{
	auto r = cotest::fork_collect([] {
		ruk_signal_set_fatal_handlers();
		run_in_co([] {
			ruk_co_set_name_fixed("faulty");
			frame3();
		});
	});
	EXPECT_FALSE(r.exited);
	EXPECT_EQ(r.code, SIGSEGV);
	for (const char *s : {"frame1", "frame2", "frame3", "faulty"})
		EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

TEST(CoFaults, OverflowOfAGuardedStack)
{
	auto r = cotest::fork_collect([] {
		ruk_signal_set_fatal_handlers();
		run_in_co([] {
			ruk_co_set_name_fixed("deep");
			if (!ruk_co_test_stack_guarded(ruk_co_current()))
				_exit(3);
			overflow(0);
		});
	});
	EXPECT_FALSE(r.exited) << r.out;
	EXPECT_EQ(r.code, SIGSEGV);
	EXPECT_NE(r.out.find("overflow"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("stack overflow in coroutine \"deep\""), std::string::npos) << r.out;
}

// A recursion with frames of three pages, started at 24 depths, always faults
// in its own guard page: each frame is probed page by page from the top, so
// it cannot jump past the one guard page into the stack mapped below it, here
// the stack of a parked coroutine.
TEST(CoroutineStack, OverflowHitsGuard)
{
	static int pad_bytes;
	for (int pad = 0; pad <= 11500; pad += 500) {
		SCOPED_TRACE(pad);
		pad_bytes = pad;
		auto r = cotest::fork_collect([] {
			ruk_signal_set_fatal_handlers();
			run_in_co([] {
				// The pool maps their stacks one below the other.
				ruk_co_create(nullptr, [](void *) {
					ruk_co_set_name_fixed("deep");
					if (!ruk_co_test_stack_guarded(ruk_co_current()))
						_exit(3);
					ruk_co_schedule(); // lets "parked" park first
					char *pad = static_cast<char *>(alloca(pad_bytes));
					asm volatile("" : : "r"(pad) : "memory");
					overflow(0);
				}, nullptr);
				ruk_co_create(nullptr, [](void *) {
					ruk_co_set_name_fixed("parked");
					ruk_co_wait();
				}, nullptr);
				ruk_co_wait();
			});
		});
		if (r.exited && r.code == 3)
			GTEST_SKIP() << "coroutine stacks are not guarded";
		EXPECT_FALSE(r.exited) << r.out;
		EXPECT_EQ(r.code, SIGSEGV) << r.out;
		EXPECT_NE(r.out.find("stack overflow in coroutine \"deep\""), std::string::npos) << r.out;
	}
}

// A wait on the loop's own stack is a bug stop naming the call.
TEST(CoFaults, WaitOutsideACoroutineIsABugStop)
{
	struct row {
		const char *call;
		void (*wait)();
	};
	const row rows[] = {
		{"ruk_co_wait", [] { ruk_co_wait(); }},
		{"ruk_co_wait_timeout", [] {
			 int32_t ms = 1;
			 ruk_co_wait_timeout(&ms);
		 }},
		{"ruk_co_io_wait_cancelable", [] { ruk_co_io_wait_cancelable(nullptr, 0, nullptr); }},
	};
	for (const row &w : rows) {
		auto r = cotest::fork_collect([&] {
			proc p(1);
			cotest::on_loop(p.get(), 0, w.wait); // a job-like call
		});
		EXPECT_FALSE(r.exited) << r.out;
		EXPECT_NE(r.out.find(w.call), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("outside a coroutine"), std::string::npos) << r.out;
	}
	// From a thread that is not a loop.
	auto r = cotest::fork_collect([] { ruk_co_wait(); });
	EXPECT_FALSE(r.exited);
	EXPECT_NE(r.out.find("ruk_co_wait"), std::string::npos) << r.out;
}
