// deadline-callback-stress: 2048 timers on one loop. 1024 static timers are
// re-armed at random by a job that keeps waking itself; 1024 timers live at
// the start of their own page, and a callback that does not re-arm its timer
// makes the page inaccessible before it returns, so the runtime must never
// touch a timer after its callback unless it was armed again. The program
// ends when the last live timer has expired for good.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <ruk/clock.h>
#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/timer.h>

#include "prog_common.h"

namespace {

constexpr int nr_static = 1024;
constexpr int nr_paged = 1024;
constexpr size_t page_bytes = 4096;
static_assert(sizeof(ruk_timer) <= 64, "a timer fits at the start of its page with room to spare");

ruk_timer timers[nr_static];
ruk_job test_job;
// Timers armed and not yet expired for good. Written by the main thread
// before the loop starts, then only on the loop thread.
int nr_timers;

void *as_arg(intptr_t n)
{
	return reinterpret_cast<void *>(n);
}

void expired_for_good()
{
	if (--nr_timers == 0)
		ruk_process_terminate(&prog_proc);
}

void wake_job()
{
	ruk_log(4, "job wakeup");
	ruk_job_wakeup(&test_job);
}

void timer_func(void *arg)
{
	RUK_TRACE(7, "timerid %d", int(reinterpret_cast<intptr_t>(arg)));
	if ((rand() & 31) == 0)
		wake_job();
	expired_for_good();
}

void mmap_timer_func(void *page)
{
	RUK_TRACE(7, "mmap timer %p", page);
	if ((rand() & 31) == 0) {
		mod_timer(static_cast<ruk_timer *>(page), rand() % 100);
		return;
	}
	// The last access to the page: its timer is gone for good.
	RUK_CHECK(mprotect(page, page_bytes, PROT_NONE) == 0);
	expired_for_good();
}

void do_test_job(void *)
{
	RUK_TRACE(7, "run");
	for (int i = 0; i < nr_static; i++) {
		if ((rand() & 31) != 0)
			continue;
		int r = rand();
		ruk_log(4, "rearm timer %d to +%dms", i, r % 1000);
		if (!timer_pending(&timers[i]))
			nr_timers++;
		mod_timer(&timers[i], r % 1000);
	}
	if (rand() % 10 == 0)
		wake_job();
}

// Everything is armed on the main thread; nothing fires before the loop runs.
void arm_all()
{
	ruk_job_init(&prog_proc, &test_job, do_test_job, nullptr);
	ruk_job_wakeup(&test_job);
	for (int i = 0; i < nr_static; i++) {
		init_timer(&prog_proc, &timers[i], timer_func, as_arg(i));
		mod_timer(&timers[i], 0);
		nr_timers++;
	}
	for (int i = 0; i < nr_paged; i++) {
		void *page = mmap64(nullptr, page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
				    -1, 0);
		RUK_CHECK(page != MAP_FAILED);
		auto *t = static_cast<ruk_timer *>(page);
		init_timer(&prog_proc, t, mmap_timer_func, page);
		mod_timer(t, rand() % 100);
		nr_timers++;
	}
}

} // namespace

int main(int argc, char **argv)
{
	srand(unsigned(get_real_time_ms()));
	prog_log_level_option(argc, argv, "deadline-callback-stress");
	prog_init(RUK_BUILD_VERSION);
	arm_all();
	ruk_log(2, "deadline-callback-stress: starting...");
	prog_start_loop();
	ruk_process_wait(&prog_proc);
	ruk_log(2, "deadline-callback-stress: terminated...");
	ruk_log(4, "nr_timers %d", nr_timers);
	return 0;
}
