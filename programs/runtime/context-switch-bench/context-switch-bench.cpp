// context-switch-bench: 10,000,000 wake/wait round trips between two
// coroutines of one loop, timed as a whole.
#include <stdlib.h>

#include <ruk/clock.h>
#include <ruk/co.h>
#include <ruk/log.h>
#include <ruk/mem.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

namespace {

constexpr int rounds = 10000000;

// Loop thread only.
ruk_co *reader_co, *writer_co;
int nr_co;

void co_end()
{
	if (--nr_co == 0) {
		prog_proc.exit_status = 0;
		ruk_process_terminate(&prog_proc);
	}
}

} // namespace

// The reader's first wake-up reaches the writer before it waits and is
// lost; that keeps the two counts in step, so both loops end.
NOINLINE void writer(void *)
{
	RUK_TRACE(7, "enter");
	for (int i = 1; i <= rounds; i++) {
		ruk_co_wakeup(reader_co);
		RUK_TRACE(7, "writer (#%d)", i);
		ruk_co_wait();
	}
	RUK_TRACE(7, "writer (#%d)", rounds + 1);
	co_end();
}

NOINLINE void reader(void *)
{
	RUK_TRACE(7, "enter");
	ruk_co_wakeup(writer_co);
	int n = 1;
	RUK_TRACE(7, "read (#%d)", n);
	while (n < rounds + 1) {
		ruk_co_wait();
		n++;
		ruk_co_wakeup(writer_co);
		RUK_TRACE(7, "read (#%d)", n);
	}
	co_end();
}

NOINLINE void worker(void *)
{
	reader_co = ruk_co_create(nullptr, reader, nullptr);
	writer_co = ruk_co_create(nullptr, writer, nullptr);
	nr_co = 2;
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_malloc_debug_enable();
	prog_init(RUK_BUILD_VERSION);
	prog_dump_on_sigusr2(true);
	__ruk_log_level = 2;
	prog_post_job(worker, nullptr);
	u64 start = get_abs_time_ms();
	prog_start_loop();
	ruk_process_wait(&prog_proc);
	ruk_log(2, "took %lldms", (long long)(get_abs_time_ms() - start));
	exit(0);
}
