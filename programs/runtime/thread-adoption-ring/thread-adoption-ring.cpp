// thread-adoption-ring: 16 plain threads enter the event-loop process as
// coroutines and pass a token round a ring of coroutine pipes, nine times.
// Thread 0 sends 1; thread i receives i and sends i + 1; thread 0 must get
// 16 back. A short read, a wrong value or a failed write aborts.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <ruk/co.h>
#include <ruk/co_file.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/process.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

constexpr int nr_threads = 16;
constexpr int nr_rounds = 9;

// Pipe i carries from thread i's write end to thread i + 1's read end.
struct ring_thread {
	pthread_t thread; // written by the thread itself before the barrier
	ruk_co_file *rd;  // read end of pipe i - 1
	ruk_co_file *wr;  // write end of pipe i
} ring[nr_threads];

// A one-shot meeting of the 16 threads and the main thread.
struct {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER; // guards arrived
	pthread_cond_t all_here = PTHREAD_COND_INITIALIZER;
	int arrived = 0;
} meeting;

void meet()
{
	pthread_mutex_lock(&meeting.lock);
	if (++meeting.arrived > nr_threads)
		pthread_cond_broadcast(&meeting.all_here);
	while (meeting.arrived <= nr_threads)
		pthread_cond_wait(&meeting.all_here, &meeting.lock);
	pthread_mutex_unlock(&meeting.lock);
}

void tracer(void *)
{
	ruk_co_bt();
}

u32 read_token(int i)
{
	u32 v = 0;
	s64 n = ruk_co_file_read(ring[i].rd, &v, sizeof(v), 0);
	if (n != s64(sizeof(v))) {
		ruk_log(0, "ruk_co_file_read%d returns %d", i, int(n));
		abort();
	}
	return v;
}

void write_token(int i, u32 v)
{
	s64 n = ruk_co_file_write(ring[i].wr, &v, sizeof(v), 0);
	if (n != s64(sizeof(v))) {
		ruk_log(0, "ruk_co_file_write%d returns %d", i, int(n));
		abort();
	}
}

void expect_token(int i, u32 want)
{
	u32 v = read_token(i);
	if (v != want) {
		ruk_log(0, "read%d wrong value %u", i, v);
		abort();
	}
}

void pass_token(int i)
{
	if (i == 0) {
		write_token(0, 1);
		expect_token(0, nr_threads);
	} else {
		expect_token(i, u32(i));
		write_token(i, u32(i) + 1);
	}
}

void *thread_body(void *arg)
{
	int i = int(reinterpret_cast<intptr_t>(arg));
	ring[i].thread = pthread_self();
	ruk_thread_setname("TEST");
	ruk_call_in_job(&prog_proc, tracer, nullptr);
	ruk_move_to_coroutine(&prog_proc);
	ruk_co_schedule();
	ruk_move_from_coroutine();
	sleep(1);
	meet();
	for (int r = 1; r <= nr_rounds; r++) {
		RUK_TRACE(7, "Loop%d: %d", i, r);
		ruk_move_to_coroutine(&prog_proc);
		RUK_TRACE(7, "Enter coroutine%d %d", i, r);
		ruk_co_set_name("co-%d", i);
		pass_token(i);
		RUK_TRACE(7, "Leave coroutine%d %d", i, r);
		ruk_move_from_coroutine();
	}
	return nullptr;
}

void worker(void *)
{
	ruk_co_file *rd[nr_threads];
	for (int i = 0; i < nr_threads; i++)
		RUK_CHECK(ruk_co_file_pipe(&rd[i], &ring[i].wr) == 0);
	for (int i = 0; i < nr_threads; i++)
		ring[(i + 1) % nr_threads].rd = rd[i];
	for (int i = 0; i < nr_threads; i++) {
		pthread_t t;
		RUK_CHECK(pthread_create(&t, nullptr, thread_body, reinterpret_cast<void *>(intptr_t(i))) == 0);
	}
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_malloc_debug_enable();
	prog_init(RUK_BUILD_VERSION);
	__ruk_log_level = 8;
	prog_post_job(worker, nullptr);
	prog_start_loop();
	meet();
	for (ring_thread &t : ring)
		pthread_join(t.thread, nullptr);
	ruk_process_terminate(&prog_proc);
	ruk_process_wait(&prog_proc);
	exit(0);
}
