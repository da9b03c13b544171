// cross-loop-deadline-stress: 1000 timers re-armed and cancelled at random
// from every event loop for 10 s. The main thread wakes a job that runs on
// the loops in turn and meets it at a two-party thread barrier after each
// run; a termination job cancels every timer before the loops stop.
//
// A callback cancels only timers whose index is not below its own (its own
// cancel returns at once), so the waits of del_timer_sync across loops can
// form no cycle.
#include <stdint.h>
#include <stdlib.h>

#include <ruk/barrier.h>
#include <ruk/clock.h>
#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/process.h>
#include <ruk/timer.h>

#include "prog_common.h"

namespace {

constexpr int nr_timers = 1000;
constexpr u64 run_ms = 10000;

ruk_timer timers[nr_timers];
ruk_job term_job;
ruk_job work_job;
ruk_thread_barrier meet;

// glibc serialises rand() between the loop threads.
void modify(int i)
{
	int k = rand() % nr_timers;
	if (k >= i && (rand() & 1))
		del_timer_sync(&timers[k]);
	else
		mod_timer(&timers[k], rand() % 10);
}

void timer_func(void *arg)
{
	int i = int(reinterpret_cast<intptr_t>(arg));
	ruk_log(4, "timer %d in evloop %d", i, ruk_evloop_index());
	modify(i);
}

void job_func(void *)
{
	ruk_log(4, "job in evloop %d", ruk_evloop_index());
	modify(0);
	ruk_thread_barrier_wait(&meet);
}

void term_func(void *)
{
	for (ruk_timer &t : timers)
		del_timer_sync(&t);
}

} // namespace

int main(int argc, char **argv)
{
	static char nr_evloops[] = "RUK_NR_EVLOOPS=0"; // putenv keeps the string
	prog_log_level_option(argc, argv, "cross-loop-deadline-stress");
	srand(unsigned(get_real_time_ms()));
	putenv(nr_evloops);
	prog_init(RUK_BUILD_VERSION);
	for (int i = 0; i < nr_timers; i++)
		init_timer(&prog_proc, &timers[i], timer_func, reinterpret_cast<void *>(intptr_t(i)));
	ruk_job_init(&prog_proc, &term_job, term_func, nullptr);
	ruk_add_termination_job(&prog_proc, &term_job);
	if (ruk_process_start(&prog_proc, "eventloop")) {
		ruk_process_fini(&prog_proc);
		exit(1);
	}

	// Initialised off the loops, the job runs on each loop in turn.
	ruk_job_init(&prog_proc, &work_job, job_func, nullptr);
	ruk_thread_barrier_init(&meet, 2);
	u64 start = get_abs_time_ms();
	while (get_abs_time_ms() - start < run_ms) {
		ruk_job_wakeup(&work_job);
		ruk_thread_barrier_wait(&meet);
	}

	ruk_log(4, "exiting");
	ruk_process_terminate(&prog_proc);
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	ruk_thread_barrier_fini(&meet);
	exit(0);
}
