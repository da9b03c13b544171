// mass-spawn-check: 30,000 coroutines exist at once (all are created before
// the first one runs), each yields once, and the last one to end reports.
#include <stdint.h>
#include <stdio.h>

#include <ruk/co.h>
#include <ruk/filejob.h>
#include <ruk/log.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

namespace {

constexpr int total_co = 30000;
int nr_co; // loop thread only

} // namespace

NOINLINE void co_worker(void *arg)
{
	ruk_co_set_name("co-%d", int(reinterpret_cast<intptr_t>(arg)));
	RUK_LOG(7, "%s: started", ruk_co_name(nullptr));
	ruk_co_schedule();
	RUK_LOG(7, "%s: finished", ruk_co_name(nullptr));
	if (--nr_co == 0) {
		ruk_log(2, "result=%d", nr_co);
		prog_proc.exit_status = 0;
		ruk_process_terminate(&prog_proc);
	}
}

// Runs as the job itself: nothing yields, so no coroutine runs before all
// of them exist.
NOINLINE void start_co(void *)
{
	RUK_CHECK(ruk_file_job_set_threads(ruk_process_file_job_pool(&prog_proc), 5) == 0);
	while (nr_co <= total_co - 1) {
		if (ruk_log_enabled(7)) {
			char name[16];
			snprintf(name, sizeof name, "co-%d", nr_co);
			ruk_log(7, "%s: before start", name);
		}
		ruk_co_create(nullptr, co_worker, reinterpret_cast<void *>(intptr_t(nr_co)));
		nr_co++;
	}
	ruk_log(2, "created %d co", nr_co);
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	return prog_job_main(RUK_BUILD_VERSION, start_co);
}
