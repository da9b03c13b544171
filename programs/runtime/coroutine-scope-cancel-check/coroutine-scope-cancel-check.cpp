// coroutine-scope-cancel-check: context values and their destructors, value
// lookups along the context chain, and a group time-out that ends every
// cancelable wait of a context's children with -ETIMEDOUT.
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/context.h>
#include <ruk/log.h>
#include <ruk/mem.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

// Runs fn in a new coroutine of the current context and waits until it
// signals the event it is given.
static void run_child(void (*fn)(void *))
{
	ruk_co_event done = {.word = 0};
	ruk_co_create(ruk_co_get_ctx(), fn, &done);
	ruk_co_event_wait(&done);
}

static void check_val(int key, const char *want)
{
	const char *v = static_cast<const char *>(ruk_co_ctx_get_val(key));
	RUK_CHECK(v && strcmp(v, want) == 0);
}

NOINLINE void test_ctx_val(void *done)
{
	ruk_co_ctx_id("ctx-test-val");
	ruk_co_log(2, "testing values...");
	ruk_co_ctx_set_val(1, const_cast<char *>("val1"), nullptr);
	// Freed when this coroutine's context goes.
	ruk_co_ctx_set_val(2, ruk_asprintf_nofail("%s", "val2"), __ruk_free);
	check_val(1, "val1");
	check_val(2, "val2");
	ruk_co_event_signal(static_cast<ruk_co_event *>(done));
}

// A child sees its parent's value until it sets its own.
static void hierarchy_child(void *done, const char *own)
{
	check_val(1, "val1");
	ruk_co_ctx_set_val(1, const_cast<char *>(own), nullptr);
	check_val(1, own);
	ruk_co_event_signal(static_cast<ruk_co_event *>(done));
}

NOINLINE void test_ctx_h1(void *done)
{
	hierarchy_child(done, "val1-h1");
}

NOINLINE void test_ctx_h2(void *done)
{
	hierarchy_child(done, "val1-h2");
}

NOINLINE void test_ctx_hierarchy(void *done)
{
	ruk_co_ctx_id("ctx-test-hierarchy");
	ruk_co_log(2, "testing hierarchy...");
	ruk_co_ctx_set_val(1, const_cast<char *>("val1"), nullptr);
	run_child(test_ctx_h1);
	run_child(test_ctx_h2);
	check_val(1, "val1");
	ruk_co_event_signal(static_cast<ruk_co_event *>(done));
}

NOINLINE void test_ctx_timeout_ch1(void *wg)
{
	ruk_co_ctx_set_timeout(2000);
	RUK_CHECK(ruk_co_io_wait_cancelable(nullptr, 0, nullptr) == -ETIMEDOUT);
	ruk_co_log(2, "ch1 cancelled");
	ruk_co_waitgroup_done(static_cast<ruk_co_waitgroup *>(wg));
}

NOINLINE void test_ctx_timeout_ch2(void *wg)
{
	ruk_co_ctx_set_timeout(500);
	RUK_CHECK(ruk_co_io_wait_cancelable(nullptr, 0, nullptr) == -ETIMEDOUT);
	ruk_co_log(2, "ch2 cancelled");
	ruk_co_waitgroup_done(static_cast<ruk_co_waitgroup *>(wg));
}

NOINLINE void test_ctx_timeout_ch3(void *wg)
{
	ruk_co_sem sem = {.count = 0, .waiters = RUK_LIST_HEAD_INIT(sem.waiters)};
	RUK_CHECK(ruk_co_sem_get_cancelable(&sem) == -ETIMEDOUT);
	ruk_co_log(2, "ch3 cancelled");
	ruk_co_waitgroup_done(static_cast<ruk_co_waitgroup *>(wg));
}

NOINLINE void test_ctx_timeout_ch4(void *wg)
{
	ruk_co_mutex mutex = {.locked = 0, .waiters = RUK_LIST_HEAD_INIT(mutex.waiters)};
	ruk_co_cond cond = {
		.obj = &mutex,
		.lock = reinterpret_cast<void (*)(void *)>(ruk_co_mutex_lock),
		.unlock = reinterpret_cast<void (*)(void *)>(ruk_co_mutex_unlock),
		.waiters = RUK_LIST_HEAD_INIT(cond.waiters),
	};
	ruk_co_mutex_lock(&mutex);
	int rc = ruk_co_cond_wait_cancelable(&cond);
	ruk_co_mutex_unlock(&mutex);
	RUK_CHECK(rc == -ETIMEDOUT);
	ruk_co_log(2, "ch4 cancelled");
	ruk_co_waitgroup_done(static_cast<ruk_co_waitgroup *>(wg));
}

// The 1000 ms deadline of this context reaches the children created in it;
// the second child's own 500 ms ends it earlier.
NOINLINE void test_ctx_timeout(void *done)
{
	ruk_co_ctx_id("ctx-test-timeout");
	ruk_co_log(2, "testing group timeout...");
	ruk_co_ctx_set_timeout(1000);
	ruk_co_waitgroup wg = {.counter = 2 * 4, .waiter = nullptr};
	for (auto child : {test_ctx_timeout_ch1, test_ctx_timeout_ch2, test_ctx_timeout_ch3,
			   test_ctx_timeout_ch4})
		ruk_co_create(ruk_co_get_ctx(), child, &wg);
	RUK_CHECK(ruk_co_io_wait_cancelable(nullptr, 0, nullptr) == -ETIMEDOUT);
	ruk_co_log(2, "parent cancelled");
	ruk_co_waitgroup_wait(&wg);
	ruk_co_event_signal(static_cast<ruk_co_event *>(done));
}

NOINLINE void start_co(void *)
{
	ruk_co_set_name_fixed("test");
	ruk_co_ctx_id("ctx-test");
	ruk_co_log(2, "starting test");
	run_child(test_ctx_val);
	run_child(test_ctx_timeout);
	run_child(test_ctx_hierarchy);
	ruk_process_terminate(&prog_proc);
}

// A job has no context, so start_co starts without one and makes its own.
NOINLINE void start_job(void *)
{
	ruk_co_create(ruk_co_get_ctx(), start_co, nullptr);
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	return prog_job_main(RUK_BUILD_VERSION, start_job);
}
