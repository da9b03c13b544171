// shared-exclusive-guard-check: try-locks, cancelable locks and the queueing
// of the coroutine read-write lock. A queued writer keeps later readers out
// until it gets the lock or gives up; the shared counter's old values show
// who entered in which order.
#include <errno.h>
#include <stdint.h>

#include <initializer_list>

#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/context.h>
#include <ruk/log.h>
#include <ruk/signal.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

namespace {

ruk_co_rwlock lock;
ruk_co_waitgroup G = {.counter = 0, .waiter = nullptr};
ruk_co_waitgroup G2 = {.counter = 0, .waiter = nullptr};
// Changed only by atomic adds; each check reads the value the add replaced.
int counter;

int add_one()
{
	return __atomic_fetch_add(&counter, 1, __ATOMIC_SEQ_CST);
}

void *as_arg(intptr_t n)
{
	return reinterpret_cast<void *>(n);
}

enum class lock_kind { read, write };

// The cancelable lock must give up at a 1 ms context deadline.
void lock_1ms_cancelable(lock_kind kind)
{
	ruk_co_ctx_set_timeout(1);
	int rc = kind == lock_kind::read ? ruk_co_rwlock_rdlock_cancelable(&lock)
					 : ruk_co_rwlock_wrlock_cancelable(&lock);
	RUK_CHECK(rc == -ETIMEDOUT);
	ruk_co_set_ctx(nullptr);
}

void sleep_1ms()
{
	int32_t ms = 1;
	(void)ruk_co_wait_timeout(&ms);
}

void check_free()
{
	RUK_CHECK(!ruk_co_is_read_locked(&lock));
	RUK_CHECK(!ruk_co_is_write_locked(&lock));
}

void start(void (*fn)(void *), void *arg)
{
	ruk_co_create(nullptr, fn, arg);
}

} // namespace

// A reader enters beside at most one other counting reader.
NOINLINE void test_read_lock_co(void *arg)
{
	int n = int(reinterpret_cast<intptr_t>(arg));
	ruk_co_rwlock_rdlock(&lock);
	int old = add_one();
	RUK_CHECK(old == n || old == n + 1);
	ruk_co_rwlock_rdunlock(&lock);
	ruk_co_waitgroup_done(&G);
}

NOINLINE void test_write_lock_co(void *arg)
{
	int n = int(reinterpret_cast<intptr_t>(arg));
	ruk_co_rwlock_wrlock(&lock);
	RUK_CHECK(add_one() == n);
	ruk_co_rwlock_wrunlock(&lock);
	ruk_co_waitgroup_done(&G);
}

NOINLINE void test_write_lock_cancelable_co(void *wg)
{
	ruk_co_ctx_set_timeout(10);
	RUK_CHECK(ruk_co_rwlock_wrlock_cancelable(&lock) == -ETIMEDOUT);
	ruk_co_waitgroup_done(static_cast<ruk_co_waitgroup *>(wg));
}

NOINLINE void step1()
{
	lock = {.state = 0, .readers = RUK_LIST_HEAD_INIT(lock.readers),
		.writers = RUK_LIST_HEAD_INIT(lock.writers)};
	check_free();
}

// Read-held: more readers may enter, no writer.
NOINLINE void step2()
{
	ruk_co_rwlock_rdlock(&lock);
	RUK_CHECK(ruk_co_rwlock_tryrdlock(&lock) == 0);
	RUK_CHECK(ruk_co_is_read_locked(&lock));
	RUK_CHECK(!ruk_co_is_write_locked(&lock));
	RUK_CHECK(ruk_co_rwlock_trywrlock(&lock) == -EAGAIN);
	lock_1ms_cancelable(lock_kind::write);
	ruk_co_rwlock_rdunlock(&lock);
	ruk_co_rwlock_rdunlock(&lock);
}

// Write-held: nobody else enters.
NOINLINE void step3()
{
	RUK_CHECK(ruk_co_rwlock_trywrlock(&lock) == 0);
	RUK_CHECK(ruk_co_is_write_locked(&lock));
	RUK_CHECK(!ruk_co_is_read_locked(&lock));
	RUK_CHECK(ruk_co_rwlock_tryrdlock(&lock) == -EAGAIN);
	RUK_CHECK(ruk_co_rwlock_trywrlock(&lock) == -EAGAIN);
	lock_1ms_cancelable(lock_kind::read);
	ruk_co_rwlock_wrunlock(&lock);
	check_free();
}

// Readers queued behind a writer enter together once it unlocks.
NOINLINE void step4()
{
	ruk_co_rwlock_wrlock(&lock);
	ruk_co_waitgroup_add(&G, 2);
	start(test_read_lock_co, as_arg(1));
	start(test_read_lock_co, as_arg(1));
	lock_1ms_cancelable(lock_kind::read);
	RUK_CHECK(add_one() == 0);
	ruk_co_rwlock_wrunlock(&lock);
	ruk_co_waitgroup_wait(&G);
	RUK_CHECK(counter == 3);
}

// A queued writer keeps later readers out and runs before them.
NOINLINE void step5()
{
	ruk_co_rwlock_rdlock(&lock);
	ruk_co_rwlock_rdlock(&lock);
	ruk_co_waitgroup_add(&G, 3);
	start(test_write_lock_co, as_arg(4));
	sleep_1ms();
	start(test_read_lock_co, as_arg(5));
	start(test_read_lock_co, as_arg(5));
	lock_1ms_cancelable(lock_kind::read);
	ruk_co_rwlock_rdunlock(&lock);
	lock_1ms_cancelable(lock_kind::write);
	RUK_CHECK(add_one() == 3);
	ruk_co_rwlock_rdunlock(&lock);
	ruk_co_waitgroup_wait(&G);
	RUK_CHECK(counter == 7);
}

// Readers queued behind a writer that gives up enter while the lock is
// still read-held.
NOINLINE void step6()
{
	ruk_co_rwlock_rdlock(&lock);
	ruk_co_waitgroup_add(&G2, 1);
	start(test_write_lock_cancelable_co, &G2);
	sleep_1ms();
	ruk_co_waitgroup_add(&G, 2);
	start(test_read_lock_co, as_arg(7));
	start(test_read_lock_co, as_arg(7));
	ruk_co_waitgroup_wait(&G2);
	ruk_co_rwlock_rdunlock(&lock);
	ruk_co_waitgroup_wait(&G);
	RUK_CHECK(counter == 9);
}

// The same with the lock still read-held until every waiter is done.
NOINLINE void step7()
{
	ruk_co_rwlock_rdlock(&lock);
	ruk_co_waitgroup_add(&G, 3);
	start(test_write_lock_cancelable_co, &G);
	sleep_1ms();
	start(test_read_lock_co, as_arg(9));
	start(test_read_lock_co, as_arg(9));
	sleep_1ms();
	ruk_co_waitgroup_wait(&G);
	RUK_CHECK(counter == 11);
	ruk_co_rwlock_rdunlock(&lock);
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_signal_set_fatal_handlers();
	prog_init(RUK_BUILD_VERSION);
	prog_start_loop();
	ruk_move_to_coroutine(&prog_proc);

	for (auto step : {step1, step2, step3, step4, step5, step6, step7})
		step();

	ruk_move_from_coroutine();
	ruk_process_terminate(&prog_proc);
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	ruk_log_terminate();
	return 0;
}
