// thread-hop-check: ten coroutines hop nine times to the file-job worker of
// their hash, sleep there, now and then enter the process as a nested
// coroutine from the worker and leave again, and hop back to the loop.
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <ruk/co.h>
#include <ruk/filejob.h>
#include <ruk/log.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

namespace {

constexpr int nr_workers = 10;
constexpr int nr_hops = 9;
constexpr u32 pool_threads = 5;
int nr_co; // loop thread only

void sleep_ms(long ms)
{
	timespec ts = {.tv_sec = ms / 1000, .tv_nsec = ms % 1000 * 1000000};
	nanosleep(&ts, nullptr);
}

} // namespace

NOINLINE void co_worker(void *arg)
{
	int i = int(reinterpret_cast<intptr_t>(arg));
	ruk_file_job_pool *pool = ruk_process_file_job_pool(&prog_proc);
	ruk_co_set_name("co-%d", i);
	const char *name = ruk_co_name(nullptr);
	ruk_log(2, "%s: started", name);
	ruk_log(2, "%s: loop %d", name, 0);
	for (int n = 1; n <= nr_hops; n++) {
		ruk_co_migrate_to_thread_hash(pool, u32(i));
		sleep_ms(5 * i + 50);
		if (n % (i + 1) == 0) {
			ruk_move_to_coroutine(&prog_proc);
			ruk_log(2, "%s: loop %d moved to co-routine", name, n);
			ruk_move_from_coroutine();
		}
		ruk_co_migrate_from_thread();
		ruk_log(2, "%s: loop %d", name, n);
	}
	ruk_co_bt();
	ruk_log(2, "%s: finished", name);
	if (--nr_co == 0) {
		prog_proc.exit_status = 0;
		ruk_process_terminate(&prog_proc);
	}
}

NOINLINE void start_co(void *)
{
	RUK_CHECK(ruk_file_job_set_threads(ruk_process_file_job_pool(&prog_proc), pool_threads) == 0);
	while (nr_co <= nr_workers - 1) {
		char name[16];
		snprintf(name, sizeof name, "co-%d", nr_co);
		ruk_log(2, "%s: before start", name);
		ruk_co_create(nullptr, co_worker, reinterpret_cast<void *>(intptr_t(nr_co)));
		nr_co++;
	}
	ruk_co_bt();
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	return prog_job_main(RUK_BUILD_VERSION, start_co);
}
