// long-blocked-waiter-check: coroutines blocked for more than a minute on a
// mutex, a read-write lock (read behind write, write behind write, write
// behind read) and a semaphore are still served once the holder lets go.
#include <errno.h>
#include <stdint.h>

#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/log.h>
#include <ruk/process.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

namespace {

constexpr unsigned hold_seconds = 60;
constexpr int32_t hold_ms = (hold_seconds + 1) * 1000;
constexpr int32_t spacing_ms = 1000;

ruk_co_mutex mutex;
ruk_co_rwlock rwlock[3];
ruk_co_sem sem;
ruk_co_waitgroup wg;
// Set while a test holds its object: a helper that gets in early finds it set.
bool held_mutex, held_rwlock[3], held_sem;

// Waits on an event that nobody signals.
void idle(int32_t ms)
{
	ruk_co_event ev = {.word = 0};
	RUK_CHECK(ruk_co_event_wait_timeout(&ev, &ms) == -ETIMEDOUT);
}

struct rw_test {
	ruk_co_rwlock *lock;
	bool *held;
};

rw_test rw_tests[3] = {
	{&rwlock[0], &held_rwlock[0]},
	{&rwlock[1], &held_rwlock[1]},
	{&rwlock[2], &held_rwlock[2]},
};

void start_helper(void (*fn)(void *), void *arg)
{
	ruk_co_waitgroup_add(&wg, 1);
	ruk_co_create(nullptr, fn, arg);
}

} // namespace

NOINLINE void test_mutex_helper_co(void *)
{
	ruk_co_set_name_fixed(__func__);
	ruk_co_mutex_lock(&mutex);
	RUK_CHECK(!held_mutex);
	ruk_co_mutex_unlock(&mutex);
	ruk_co_waitgroup_done(&wg);
}

NOINLINE void test_read_lock_co(void *arg)
{
	auto *t = static_cast<rw_test *>(arg);
	ruk_co_set_name_fixed(__func__);
	ruk_co_rwlock_rdlock(t->lock);
	RUK_CHECK(!*t->held);
	ruk_co_rwlock_rdunlock(t->lock);
	ruk_co_waitgroup_done(&wg);
}

NOINLINE void test_write_lock_co(void *arg)
{
	auto *t = static_cast<rw_test *>(arg);
	ruk_co_set_name_fixed(__func__);
	ruk_co_rwlock_wrlock(t->lock);
	RUK_CHECK(!*t->held);
	ruk_co_rwlock_wrunlock(t->lock);
	ruk_co_waitgroup_done(&wg);
}

NOINLINE void test_sem_helper_co(void *)
{
	ruk_co_set_name_fixed(__func__);
	RUK_CHECK(ruk_co_sem_get_timeout(&sem, nullptr) == 0);
	RUK_CHECK(!held_sem);
	ruk_co_sem_put(&sem);
	ruk_co_waitgroup_done(&wg);
}

NOINLINE void test_mutex_co(void *)
{
	ruk_co_set_name_fixed(__func__);
	ruk_co_mutex_lock(&mutex);
	held_mutex = true;
	start_helper(test_mutex_helper_co, nullptr);
	idle(hold_ms);
	held_mutex = false;
	ruk_co_mutex_unlock(&mutex);
	ruk_co_waitgroup_done(&wg);
}

// Holds lock `i` (for writing or reading) with `helper` blocked on it.
static void hold_rwlock(int i, bool write, void (*helper)(void *))
{
	rw_test *t = &rw_tests[i];
	write ? ruk_co_rwlock_wrlock(t->lock) : ruk_co_rwlock_rdlock(t->lock);
	*t->held = true;
	start_helper(helper, t);
	idle(hold_ms);
	*t->held = false;
	write ? ruk_co_rwlock_wrunlock(t->lock) : ruk_co_rwlock_rdunlock(t->lock);
	ruk_co_waitgroup_done(&wg);
}

// A reader waits behind a writer.
NOINLINE void test_rwlock1_co(void *)
{
	ruk_co_set_name_fixed(__func__);
	hold_rwlock(0, true, test_read_lock_co);
}

// A writer waits behind a writer.
NOINLINE void test_rwlock2_co(void *)
{
	ruk_co_set_name_fixed(__func__);
	hold_rwlock(1, true, test_write_lock_co);
}

// A writer waits behind a reader.
NOINLINE void test_rwlock3_co(void *)
{
	ruk_co_set_name_fixed(__func__);
	hold_rwlock(2, false, test_write_lock_co);
}

// The semaphore starts empty; the helper waits for the unit put here.
NOINLINE void test_sem_co(void *)
{
	ruk_co_set_name_fixed(__func__);
	held_sem = true;
	start_helper(test_sem_helper_co, nullptr);
	idle(hold_ms);
	held_sem = false;
	ruk_co_sem_put(&sem);
	ruk_co_waitgroup_done(&wg);
}

NOINLINE void test_main_co(void *)
{
	ruk_co_set_name_fixed(__func__);
	ruk_co_log(2, "Please wait for %u seconds", hold_seconds);
	mutex = {.locked = 0, .waiters = RUK_LIST_HEAD_INIT(mutex.waiters)};
	for (ruk_co_rwlock &l : rwlock)
		l = {.state = 0, .readers = RUK_LIST_HEAD_INIT(l.readers),
		     .writers = RUK_LIST_HEAD_INIT(l.writers)};
	sem = {.count = 0, .waiters = RUK_LIST_HEAD_INIT(sem.waiters)};
	wg = {.counter = 2 * 5, .waiter = nullptr};
	void (*const tests[])(void *) = {test_mutex_co, test_rwlock1_co, test_rwlock2_co,
					 test_rwlock3_co, test_sem_co};
	for (size_t i = 0; i < RUK_ARRAY_SIZE(tests); i++) {
		if (i)
			idle(spacing_ms);
		ruk_co_create(nullptr, tests[i], nullptr);
	}
	ruk_co_waitgroup_wait(&wg);
	ruk_process_terminate(ruk_process_current());
}

NOINLINE void start_job(void *)
{
	ruk_co_create(nullptr, test_main_co, nullptr);
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 2;
	prog_init(RUK_BUILD_VERSION);
	prog_post_job(start_job, nullptr);
	prog_start_loop();
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	return 0;
}
