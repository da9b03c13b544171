// object-snapshot-check: hammers the snapshot pool on the event loop.
//
//	object-snapshot-check [STEPS]
//
// Runs STEPS random steps (without it, or with 0, until stopped), one per run
// of a job that wakes itself, then releases everything, checks that the pool
// is empty and writes "done" on standard error. Any inconsistency is a fatal
// stop. STEPS other than a decimal number is refused with the usage line.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ruk/job.h"
#include "ruk/log.h"
#include "ruk/parse.h"
#include "ruk/process.h"
#include "ruk/version.h"
#include "snap_check.h"

#ifndef RUK_BUILD_VERSION
#error "RUK_BUILD_VERSION must be set by the build"
#endif

namespace {

ruk_process g_process;
ruk_job g_step_job;
snap_check g_check;
long g_steps; // steps left; from 0 it counts down past zero and never ends

void step_job(void *)
{
	snap_check_step(&g_check);
	if (--g_steps == 0)
		ruk_process_terminate(&g_process);
	else
		ruk_job_wakeup(&g_step_job);
}

} // namespace

int main(int argc, char **argv)
{
	ruk_check_build_version(RUK_BUILD_VERSION);
	signal(SIGPIPE, SIG_IGN);
	u64 steps = 0;
	if (argc > 2 || (argc == 2 && parse_decimal(argv[1], LONG_MAX, &steps))) {
		if (argc == 2)
			fprintf(stderr, "object-snapshot-check: STEPS '%s' is not a decimal number\n",
				argv[1]);
		fprintf(stderr, "usage: object-snapshot-check [STEPS]\n");
		return 1;
	}
	g_steps = long(steps);

	srandom(unsigned(time(nullptr)));
	if (ruk_process_init(&g_process))
		ruk_fatal("can't init ruk process");
	snap_check_init(&g_check);

	ruk_job_init(&g_process, &g_step_job, step_job, nullptr);
	ruk_job_wakeup(&g_step_job);
	ruk_log(2, "object-snapshot-check: starting...");
	if (ruk_process_start(&g_process, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	ruk_process_wait(&g_process);
	ruk_log(2, "object-snapshot-check: terminated...");

	snap_check_finish(&g_check);
	ruk_process_fini(&g_process);
	ssize_t r = write(2, "\ndone\n", 6);
	(void)r;
	return 0;
}
