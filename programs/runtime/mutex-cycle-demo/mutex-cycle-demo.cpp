// mutex-cycle-demo: two coroutines lock two coroutine mutexes in opposite
// order, yielding while they hold the first, until each waits for the other's
// for good. The event loop then sleeps and the program uses no CPU until it is
// killed; the cycle can be inspected with the runtime's coroutine dumps.
#include <stdlib.h>

#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/log.h>
#include <ruk/mem.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

namespace {

// Both coroutines run on the one loop thread.
ruk_co_mutex mutex_a, mutex_b;
int nr_co; // coroutines started; neither ever ends

} // namespace

// Locks first, then second, with a yield after each lock.
NOINLINE void lock_pair(ruk_co_mutex *first, ruk_co_mutex *second)
{
	for (;;) {
		ruk_co_mutex_lock(first);
		ruk_co_schedule();
		ruk_co_mutex_lock(second);
		ruk_co_schedule();
		ruk_co_mutex_unlock(second);
		ruk_co_mutex_unlock(first);
	}
}

NOINLINE void AB(void *)
{
	ruk_co_set_name_fixed("AB");
	lock_pair(&mutex_a, &mutex_b);
}

NOINLINE void BA(void *)
{
	ruk_co_set_name_fixed("BA");
	lock_pair(&mutex_b, &mutex_a);
}

NOINLINE void worker(void *)
{
	mutex_a = {.locked = 0, .waiters = RUK_LIST_HEAD_INIT(mutex_a.waiters)};
	mutex_b = {.locked = 0, .waiters = RUK_LIST_HEAD_INIT(mutex_b.waiters)};
	nr_co = 2;
	ruk_co_create(nullptr, AB, nullptr);
	ruk_co_create(nullptr, BA, nullptr);
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_malloc_debug_enable();
	prog_init(RUK_BUILD_VERSION);
	__ruk_log_level = 8;
	prog_post_job(worker, nullptr);
	prog_start_loop();
	ruk_process_wait(&prog_proc);
	exit(0);
}
