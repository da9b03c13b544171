// Contexts: values, hierarchy, deadlines and cancellation of waits.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "co_int.h"
#include "co_testlib.h"

using cotest::proc;
using cotest::run_in_co;

namespace {

// Runs fn in a new coroutine created in the current context and waits for it.
void in_child(void (*fn)(void *), void *arg = nullptr)
{
	struct rec {
		void (*fn)(void *);
		void *arg;
		ruk_co *parent;
		bool done;
	} r{fn, arg, ruk_co_current(), false};
	ruk_co_create(ruk_co_get_ctx(), [](void *x) {
		auto *r = static_cast<rec *>(x);
		r->fn(r->arg);
		r->done = true;
		ruk_co_wakeup(r->parent);
	}, &r);
	while (!r.done)
		ruk_co_wait();
}

int dtor_calls;
void count_dtor(void *p)
{
	dtor_calls++;
	ruk_free(p);
}

} // namespace

TEST(Context, ValuesAndDestructors)
{
	dtor_calls = 0;
	run_in_co([] {
		ruk_co_ctx_id("ctx-test");
		in_child([](void *) {
			ruk_co_ctx_id("ctx-test-val");
			static char val1[] = "val1";
			ruk_co_ctx_set_val(1, val1, nullptr);
			ruk_co_ctx_set_val(2, ruk_asprintf_nofail("%s", "val2"), count_dtor);
			EXPECT_STREQ(static_cast<char *>(ruk_co_ctx_get_val(1)), "val1");
			EXPECT_STREQ(static_cast<char *>(ruk_co_ctx_get_val(2)), "val2");
			EXPECT_EQ(ruk_co_ctx_get_val(3), nullptr);
			// Replacing a key destroys the old value.
			ruk_co_ctx_set_val(2, ruk_asprintf_nofail("%s", "val2b"), count_dtor);
			EXPECT_EQ(dtor_calls, 1);
			EXPECT_STREQ(static_cast<char *>(ruk_co_ctx_get_val(2)), "val2b");
		});
		// The child's context went with it: its last value destroyed once.
		EXPECT_EQ(dtor_calls, 2);
		EXPECT_EQ(ruk_co_ctx_get_val(2), nullptr);
	});
	EXPECT_EQ(dtor_calls, 2);
}

TEST(Context, HierarchyLookupsWalkUpSetsStayLocal)
{
	run_in_co([] {
		ruk_co_ctx_id("ctx-test-hierarchy");
		static char v1[] = "val1", h1[] = "val1-h1", h2[] = "val1-h2";
		ruk_co_ctx_set_val(1, v1, nullptr);
		for (char *own : {h1, h2})
			in_child([](void *own) {
				EXPECT_STREQ(static_cast<char *>(ruk_co_ctx_get_val(1)), "val1");
				ruk_co_ctx_set_val(1, own, nullptr);
				EXPECT_STREQ(static_cast<char *>(ruk_co_ctx_get_val(1)),
					     static_cast<char *>(own));
				// A grandchild sees the nearest value.
				in_child([](void *own) {
					EXPECT_EQ(ruk_co_ctx_get_val(1), own);
				}, own);
			}, own);
		EXPECT_STREQ(static_cast<char *>(ruk_co_ctx_get_val(1)), "val1");
	});
}

// A group time-out of 1000 ms ends every cancelable wait of the group with
// RUK_WAIT_TIMEDOUT: io-waits on nothing, a semaphore and a condition. A child's own
// 200 ms ends it earlier, its own 3000 ms does not extend it. No wait ends
// before its deadline; how late one ends depends on the machine's load, so
// the upper bounds only tell the deadlines apart (the nearest pair is 800 ms
// away).
TEST(Context, GroupTimeout)
{
	struct child_rec {
		int own_ms;
		int (*wait)();
		int result = 1;
		u64 started_us = 0, ended_us = 0;
	};
	static ruk_co_sem sem;
	static ruk_co_mutex m;
	static ruk_co_cond cond;
	static bool cond_lock_held;
	static child_rec ch[4] = {
		{3000, [] { return ruk_co_io_wait_cancelable(nullptr, 0, nullptr); }},
		{200, [] { return ruk_co_io_wait_cancelable(nullptr, 0, nullptr); }},
		{0, [] { return ruk_co_sem_get_cancelable(&sem); }},
		{0, [] {
			 ruk_co_mutex_lock(&m);
			 int r = ruk_co_cond_wait_cancelable(&cond);
			 cond_lock_held = ruk_co_mutex_trylock(&m) == RUK_WAIT_WOULDBLOCK;
			 ruk_co_mutex_unlock(&m);
			 return r;
		 }},
	};
	static int parent_result;
	static u64 start, parent_end;
	ruk_co_sem_init(&sem, 0);
	ruk_co_mutex_init(&m);
	ruk_co_cond_init(&cond, &m, (void (*)(void *))ruk_co_mutex_lock,
			 (void (*)(void *))ruk_co_mutex_unlock);
	run_in_co([] {
		ruk_co_ctx_id("ctx-test-timeout");
		start = ruk_co_now_us();
		ruk_co_ctx_set_timeout(1000);
		static ruk_co_waitgroup wg;
		ruk_co_waitgroup_init(&wg, 4);
		for (auto &c : ch)
			ruk_co_create(ruk_co_get_ctx(), [](void *x) {
				auto *c = static_cast<child_rec *>(x);
				c->started_us = ruk_co_now_us();
				if (c->own_ms)
					ruk_co_ctx_set_timeout(c->own_ms);
				c->result = c->wait();
				c->ended_us = ruk_co_now_us();
				ruk_co_waitgroup_done(&wg);
			}, &c);
		parent_result = ruk_co_io_wait_cancelable(nullptr, 0, nullptr);
		parent_end = ruk_co_now_us();
		ruk_co_waitgroup_wait(&wg);
	});
	constexpr u64 ms = 1000;
	EXPECT_EQ(parent_result, RUK_WAIT_TIMEDOUT);
	EXPECT_GE(parent_end - start, 1000 * ms);
	EXPECT_LT(parent_end - start, 3000 * ms);
	for (auto &c : ch) {
		SCOPED_TRACE(c.own_ms);
		EXPECT_EQ(c.result, RUK_WAIT_TIMEDOUT);
		if (c.own_ms == 200) {
			EXPECT_GE(c.ended_us - c.started_us, 200 * ms);
			// Before the group's deadline, when the child started early
			// enough for its own to come first (a loaded machine may start
			// it late).
			if (c.started_us + 200 * ms < start + 1000 * ms) {
				EXPECT_LT(c.ended_us - start, 1000 * ms);
			}
		} else {
			EXPECT_GE(c.ended_us - start, 1000 * ms);
			EXPECT_LT(c.ended_us - start, 3000 * ms); // before the child's own
		}
	}
	EXPECT_TRUE(cond_lock_held);
	EXPECT_EQ(sem.count, 0);
	EXPECT_EQ(m.locked, 0u);
}

// ruk_context_cancel reaches a grandchild's waits, also across loops, and a
// wait that starts in a cancelled context ends at once.
TEST(Context, CancelReachesGrandchildren)
{
	static std::atomic<int> results[4];
	static std::atomic<int> ended;
	for (auto &r : results)
		r = 1;
	ended = 0;
	proc p(2);
	static std::atomic<ruk_ctx *> ctx;
	ctx = nullptr;
	cotest::on_loop(p.get(), 0, [] {
		ruk_co_create(nullptr, [](void *) {
			ctx = ruk_context_alloc_child();
			ruk_co_create(ctx, [](void *) {
				// Grandchildren, in the child's own context.
				ruk_co_create(ruk_co_get_ctx(), [](void *) {
					results[0] = ruk_co_io_wait_cancelable(nullptr, 0, nullptr);
					ended++;
				}, nullptr);
				ruk_co_create(ruk_co_get_ctx(), [](void *) {
					int32_t ms = 100000;
					ruk_co_prepare_wait("test_wait");
					results[1] = ruk_co_wait_prepared(ruk_co_deadline_ms(&ms), true);
					ended++;
				}, nullptr);
				results[2] = ruk_co_io_wait_cancelable(nullptr, 0, nullptr);
				ended++;
			}, nullptr);
		}, nullptr);
	});
	// The coroutine on loop 0 makes the context when its loop runs it.
	ASSERT_TRUE(cotest::wait_until([] { return ctx.load() != nullptr; }, 10000));
	// A waiter on loop 1 in a child of the same context.
	cotest::on_loop(p.get(), 1, [] {
		ruk_co_create(nullptr, [](void *) {
			ruk_co_set_ctx(ctx);
			int32_t ms = 100000;
			results[3] = ruk_co_io_wait_cancelable(nullptr, 0, &ms);
			ended++;
		}, nullptr);
	});
	usleep(50000);
	EXPECT_EQ(ended.load(), 0);
	ruk_context_cancel(ctx); // from a plain thread
	ASSERT_TRUE(cotest::wait_until([] { return ended.load() == 4; }, 2000));
	for (auto &r : results)
		EXPECT_EQ(r.load(), RUK_WAIT_CANCELLED);
	cotest::on_loop(p.get(), 0, [] {
		ruk_co_create(ctx, [](void *) {
			// Created after the cancel: cancelled at once.
			results[0] = ruk_co_io_wait_cancelable(nullptr, 0, nullptr);
			ended++;
		}, nullptr);
	});
	ASSERT_TRUE(cotest::wait_until([] { return ended.load() == 5; }, 2000));
	EXPECT_EQ(results[0].load(), RUK_WAIT_CANCELLED);
	ruk_context_put(ctx);
}

// A context with a time-out made the coroutine's context, an explicit shorter
// time-out, and clearing the context afterwards.
TEST(Context, TimeoutMadeCurrentAndCleared)
{
	run_in_co([] {
		u64 t0 = ruk_co_now_us();
		ruk_ctx *c = ruk_context_alloc_child();
		// Waits end no earlier than due; a loaded machine may end them late,
		// so the context's time-out is far enough to tell the two apart.
		ruk_context_set_timeout(c, 1000);
		ruk_co_set_ctx(c);
		ruk_context_put(c); // the coroutine keeps its own reference
		EXPECT_EQ(ruk_co_get_ctx(), c);
		auto elapsed_ms = [t0] { return double(ruk_co_now_us() - t0) / 1000; };
		int32_t ms = 50;
		EXPECT_EQ(ruk_co_io_wait_cancelable(nullptr, 0, &ms), RUK_WAIT_TIMEDOUT);
		EXPECT_EQ(ms, 0);
		EXPECT_GE(elapsed_ms(), 45);
		EXPECT_LT(elapsed_ms(), 1000) << "the shorter explicit time-out ends the wait";
		EXPECT_EQ(ruk_co_io_wait_cancelable(nullptr, 0, nullptr), RUK_WAIT_TIMEDOUT);
		EXPECT_GE(elapsed_ms(), 995);
		EXPECT_LT(elapsed_ms(), 5000);
		// Non-cancelable waits ignore the context.
		ms = 20;
		EXPECT_EQ(ruk_co_wait_timeout(&ms), RUK_WAIT_TIMEDOUT);
		ruk_co_set_ctx(nullptr);
		EXPECT_EQ(ruk_co_get_ctx(), nullptr);

		ruk_co_ctx_set_timeout(1); // makes a context
		EXPECT_NE(ruk_co_get_ctx(), nullptr);
		EXPECT_EQ(ruk_co_io_wait_cancelable(nullptr, 0, nullptr), RUK_WAIT_TIMEDOUT);
		ruk_co_set_ctx(nullptr);
		ms = 5;
		EXPECT_EQ(ruk_co_io_wait_cancelable(nullptr, 0, &ms), RUK_WAIT_TIMEDOUT);
	});
}

TEST(Context, LogLinesCarryTheContextId)
{
	auto r = cotest::fork_collect([] {
		run_in_co([] {
			ruk_co_ctx_id("ctx-test");
			ruk_co_log(0, "starting %s", "test");
		});
	});
	EXPECT_NE(r.out.find("ctx-test"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("starting test"), std::string::npos) << r.out;
}
