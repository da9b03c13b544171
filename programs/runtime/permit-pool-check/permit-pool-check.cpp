// permit-pool-check: 4092 coroutines compete for the 32 units of a
// semaphore. At the peak exactly 32 hold one, and once all have ended the
// count is back at 32.
#include <stdint.h>

#include <algorithm>

#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/log.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

namespace {

constexpr int units = 32;
constexpr int rounds = 10; // round r starts 4 << r coroutines: 4092 in all
constexpr int yields_while_held = 128;

ruk_co_sem sem;
// All coroutines run on the one loop thread: plain counters suffice.
int nr_co;
int holders, max_holders;
bool creating_done;

} // namespace

NOINLINE void test_co_done()
{
	RUK_CHECK(holders == 0);
	RUK_CHECK(sem.count == units);
	RUK_CHECK(max_holders == units);
	ruk_process_terminate(&prog_proc);
}

NOINLINE void test_co(void *arg)
{
	ruk_co_set_name("%d", int(reinterpret_cast<intptr_t>(arg)));
	RUK_CHECK(ruk_co_sem_get_timeout(&sem, nullptr) == 0);
	max_holders = std::max(max_holders, ++holders);
	for (int i = 0; i < yields_while_held; i++)
		ruk_co_schedule();
	holders--;
	ruk_co_sem_put(&sem);
	if (--nr_co < 1 && creating_done)
		test_co_done();
}

NOINLINE void start_co(void *)
{
	ruk_co_set_name_fixed("test");
	intptr_t n = 0;
	for (int r = 0; r < rounds; r++) {
		for (int i = 0; i < 4 << r; i++) {
			nr_co++;
			ruk_co_create(nullptr, test_co, reinterpret_cast<void *>(n++));
		}
		ruk_co_schedule();
	}
	creating_done = true;
	if (nr_co < 1)
		test_co_done();
}

NOINLINE void start_job(void *)
{
	sem = {.count = units, .waiters = RUK_LIST_HEAD_INIT(sem.waiters)};
	ruk_co_create(nullptr, start_co, nullptr);
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	return prog_job_main(RUK_BUILD_VERSION, start_job);
}
