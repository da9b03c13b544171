// Completion records: every queued record is completed exactly once per
// wake-up, in order, with the outcome in its state; misuse stops.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ruk_async.h"

extern "C" size_t extmap_c_sizeof_cursor(void);
extern "C" size_t extmap_c_fail_now(void);

namespace {

// A record that logs its callbacks and may run a step inside them.
struct rec {
	struct waiter {
		ruk_async a;
		rec *owner;
	} w{};
	ruk_async &a = w.a;
	std::vector<u32> calls; // errors passed to the callback
	std::function<void(rec &)> then;

	rec()
	{
		w.owner = this;
		a.callback = [](ruk_async *r, u32 err) {
			rec *self = reinterpret_cast<waiter *>(r)->owner;
			self->calls.push_back(err);
			if (self->then)
				self->then(*self);
		};
		ruk_list_init(&a.link);
	}
};

TEST(RukAsync, CompletionTable)
{
	struct row {
		const char *name;
		u32 error;
		s32 state;
	} rows[] = {
		{"success", 0, RUK_ASYNC_IDLE},
		{"error", 6, RUK_ASYNC_FAILED},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		ruk_list_head list;
		ruk_list_init(&list);
		rec a, b;
		ruk_async_enqueue(&a.a, &list);
		ruk_async_enqueue(&b.a, &list);
		EXPECT_EQ(a.a.state, RUK_ASYNC_PENDING);
		std::vector<rec *> order;
		a.then = [&](rec &x) { order.push_back(&x); };
		b.then = [&](rec &x) { order.push_back(&x); };
		ruk_async_wake_up(&list, r.error);
		EXPECT_TRUE(ruk_list_empty(&list));
		EXPECT_EQ(order, (std::vector<rec *>{&a, &b})) << "completed out of queue order";
		for (rec *x : {&a, &b}) {
			EXPECT_EQ(x->a.state, r.state);
			if (r.error) {
				EXPECT_EQ(x->a.error, s32(r.error));
			}
			EXPECT_EQ(x->calls, std::vector<u32>{r.error});
		}
	}
}

// A callback that queues its record again is not called twice by one
// wake-up; the next wake-up completes it.
TEST(RukAsync, RequeueWaitsForTheNextWakeUp)
{
	ruk_list_head list;
	ruk_list_init(&list);
	rec a, b;
	a.then = [&](rec &x) {
		if (x.calls.size() == 1)
			ruk_async_enqueue(&x.a, &list);
	};
	ruk_async_enqueue(&a.a, &list);
	ruk_async_enqueue(&b.a, &list);
	ruk_async_wake_up(&list, 0);
	EXPECT_EQ(a.calls.size(), 1u);
	EXPECT_EQ(b.calls.size(), 1u);
	EXPECT_EQ(a.a.state, RUK_ASYNC_PENDING);
	ruk_async_wake_up(&list, 0);
	EXPECT_EQ(a.calls.size(), 2u);
	EXPECT_EQ(a.a.state, RUK_ASYNC_IDLE);
	EXPECT_TRUE(ruk_list_empty(&list));

	ruk_async_wake_up(&list, 0); // an empty list: nothing happens
	EXPECT_EQ(a.calls.size(), 2u);
}

// A callback may free its own record and take a later one off the batch.
TEST(RukAsync, CallbackMayUnlinkAnotherRecord)
{
	ruk_list_head list;
	ruk_list_init(&list);
	rec a, b;
	a.then = [&](rec &) { ruk_list_del(&b.a.link); };
	ruk_async_enqueue(&a.a, &list);
	ruk_async_enqueue(&b.a, &list);
	ruk_async_wake_up(&list, 0);
	EXPECT_EQ(a.calls.size(), 1u);
	EXPECT_TRUE(b.calls.empty());
}

TEST(RukAsync, FailNowSetsTheStateWithoutCallback)
{
	rec a;
	ruk_async_fail_now(&a.a, 29);
	EXPECT_EQ(a.a.state, RUK_ASYNC_FAILED);
	EXPECT_EQ(a.a.error, 29);
	EXPECT_TRUE(a.calls.empty());
	EXPECT_EQ(extmap_c_fail_now(), sizeof(ruk_async));
	EXPECT_EQ(extmap_c_sizeof_cursor(), 24 + 8 * 48u);
}

TEST(RukAsyncDeath, MisuseStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		const char *name;
		std::function<void()> run;
		const char *stop;
	} rows[] = {
		{"complete an idle record",
		 [] {
			 rec a;
			 ruk_async_complete(&a.a, 0);
		 },
		 "ruk_async_complete.*PENDING"},
		{"queue a pending record",
		 [] {
			 ruk_list_head l;
			 ruk_list_init(&l);
			 rec a;
			 ruk_async_enqueue(&a.a, &l);
			 ruk_async_enqueue(&a.a, &l);
		 },
		 "ruk_async_enqueue.*IDLE"},
		{"queue without a callback",
		 [] {
			 ruk_list_head l;
			 ruk_list_init(&l);
			 ruk_async a{};
			 ruk_async_enqueue(&a, &l);
		 },
		 "ruk_async_enqueue.*callback"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_DEATH(r.run(), std::string("BUG at ruk_async:[0-9]+ in ") + r.stop);
	}
}

} // namespace
