// operation-drain-check: 16 testers run operations under references of the
// operation barrier while 16 waiters call its wait. An operation in progress
// when a wait started must have ended by the time the wait returns: each
// tester's counter is odd during an operation, so a waiter that finds a
// counter unchanged after its wait must have copied an even value.
#include <stdint.h>
#include <string.h>

#include <ruk/barrier.h>
#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/random.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

constexpr int nr_testers = 16;
constexpr int nr_waiters = 16;
constexpr int32_t run_ms = 30000;

// Every coroutine runs on loop 0.
u32 counters[nr_testers]; // odd while the tester's operation is in progress
ruk_barrier barrier;
ruk_co_mutex rng_lock; // guards rng
ruk_rand_state rng;
bool stop;
ruk_co_waitgroup group = RUK_CO_WAITGROUP_INIT(nr_testers + nr_waiters);
u32 waits_done; // atomic adds

void tester(void *arg)
{
	u32 &counter = *static_cast<u32 *>(arg);
	while (!stop) {
		u32 token = ruk_barrier_ref(&barrier);
		counter++;
		int32_t ms;
		{
			ruk::co_mutex_guard hold(&rng_lock);
			ms = int32_t(ruk_rand_range(&rng, 0, 10));
		}
		ruk_co_wait_timeout(&ms);
		counter++;
		ruk_barrier_unref(&barrier, token);
	}
	ruk_co_waitgroup_done(&group);
}

void waiter(void *)
{
	while (!stop) {
		u32 seen[nr_testers];
		memcpy(seen, counters, sizeof(seen));
		ruk_barrier_wait(&barrier);
		for (int i = 0; i < nr_testers; i++) {
			RUK_CHECK(counters[i] >= seen[i]);
			RUK_CHECK(counters[i] != seen[i] || seen[i] % 2 == 0);
		}
		__atomic_add_fetch(&waits_done, 1, __ATOMIC_RELAXED);
	}
	ruk_co_waitgroup_done(&group);
}

void run_checks()
{
	for (u32 &c : counters)
		ruk_co_create(nullptr, tester, &c);
	for (int i = 0; i < nr_waiters; i++)
		ruk_co_create(nullptr, waiter, nullptr);
	int32_t ms = run_ms;
	ruk_co_wait_timeout(&ms);
	stop = true;
	ruk_co_waitgroup_wait(&group);

	u32 ops = 0;
	for (u32 c : counters)
		ops += c / 2;
	ruk_log(2, "%u ops simulated", ops);
	ruk_log(2, "%u waits done", __atomic_load_n(&waits_done, __ATOMIC_RELAXED));
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 2;
	ruk_malloc_debug_enable();
	ruk_srandomdev(&rng);
	prog_init(RUK_BUILD_VERSION);
	ruk_co_mutex_init(&rng_lock);
	ruk_barrier_init(&barrier);
	prog_start_loop();
	ruk_move_to_coroutine(&prog_proc);
	run_checks();
	ruk_move_from_coroutine();
	ruk_process_terminate(&prog_proc);
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	ruk_barrier_fini(&barrier);
	ruk_malloc_dump(2);
	return 0;
}
