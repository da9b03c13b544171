// blocked-read-abort-check: a read parked on a socket or on an in-process
// pipe ends with -ECANCELED when its context is cancelled; cancelling the context
// of 3N blocking file jobs on an N-thread pool ends exactly the 2N still
// queued, and the N running ones finish normally once released.
#include <errno.h>
#include <pthread.h>

#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/context.h>
#include <ruk/filejob.h>
#include <ruk/log.h>
#include <ruk/net.h>
#include <ruk/signal.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

constexpr int cancelled = -ECANCELED;
constexpr u32 read_bytes = 1024;
constexpr u32 upipe_bytes = 1024;
constexpr int32_t settle_ms = 100;
constexpr int32_t start_poll_ms = 10;
constexpr int32_t start_limit_ms = 10000;

struct reader {
	ruk_co_file *f;
	ruk_co_event done = RUK_CO_EVENT_INIT;
	s64 res = 0;
};

void co_reader(void *arg)
{
	auto *r = static_cast<reader *>(arg);
	char buf[read_bytes];
	r->res = ruk_co_file_read_ex(r->f, buf, sizeof(buf), 0);
	ruk_co_event_signal(&r->done);
}

// Parks a reader on f in a child context, cancels the context, and returns
// what the read gave.
s64 cancelled_read(ruk_co_file *f)
{
	ruk_ctx *ctx = ruk_context_alloc_child();
	reader r{.f = f};
	ruk_co_create(ctx, co_reader, &r);
	ruk_co_schedule(); // the reader runs and parks
	ruk_context_cancel(ctx);
	ruk_co_event_wait(&r.done);
	ruk_context_put(ctx);
	return r.res;
}

void close_pair(const char *test, ruk_co_file *first, ruk_co_file *second)
{
	if (int rc = ruk_co_file_close(first))
		ruk_fatal("%s: ruk_co_file_close[1] failed (err=%d)", test, rc);
	if (int rc = ruk_co_file_close(second))
		ruk_fatal("%s: ruk_co_file_close[2] failed (err=%d)", test, rc);
}

void test_sockets()
{
	static const char test[] = "test_sockets";
	ruk_netaddr a;
	if (int rc = ruk_co_parse_netaddr("127.0.0.1:23765", &a))
		ruk_fatal("%s: ruk_co_parse_netaddr failed (err=%d)", test, rc);
	ruk_co_file *listener, *conn;
	if (int rc = ruk_co_listen(&a, 1, &listener))
		ruk_fatal("%s: ruk_co_listen failed (err=%d)", test, rc);
	if (int rc = ruk_co_connect(&a, &conn))
		ruk_fatal("%s: ruk_co_connect failed (err=%d)", test, rc);
	if (s64 rc = cancelled_read(conn); rc != cancelled)
		ruk_fatal("%s: ruk_co_file_read_ex failed (err=%d)", test, int(rc));
	close_pair(test, conn, listener);
	ruk_log(2, "%s PASS", test);
}

void test_upipe()
{
	static const char test[] = "test_upipe";
	ruk_co_file *rd, *wr;
	if (int rc = ruk_co_upipe(upipe_bytes, &rd, &wr))
		ruk_fatal("%s: ruk_co_upipe failed (err=%d)", test, rc);
	if (s64 rc = cancelled_read(rd); rc != cancelled)
		ruk_fatal("%s: ruk_co_upipe_read failed (err=%d)", test, int(rc));
	close_pair(test, rd, wr);
	ruk_log(2, "%s PASS", test);
}

// The file jobs block on `cond` until `released`.
struct filejobs {
	pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER; // guards released and started
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	bool released = false;
	u32 started = 0; // jobs that a pool thread has taken
	ruk_co_waitgroup wg{};
	u32 succeeded = 0; // loop thread only
};

int blocking_job(void *arg)
{
	auto *fj = static_cast<filejobs *>(arg);
	pthread_mutex_lock(&fj->mtx);
	fj->started++;
	while (!fj->released)
		pthread_cond_wait(&fj->cond, &fj->mtx);
	pthread_mutex_unlock(&fj->mtx);
	return 0;
}

void co_filejob(void *arg)
{
	auto *fj = static_cast<filejobs *>(arg);
	int rc = ruk_co_filejob_cancelable(blocking_job, fj);
	if (rc == 0)
		fj->succeeded++;
	else if (rc != cancelled)
		ruk_fatal("%s: ruk_co_filejob_cancelable failed (err=%d)", "co_filejob", rc);
	ruk_co_waitgroup_done(&fj->wg);
}

// On a loaded machine a pool thread may not have taken its job yet; the
// cancel must find exactly n jobs running, or a sound runtime would fail the
// check. Gives up after start_limit_ms and lets the check report.
void wait_started(filejobs *fj, u32 n)
{
	for (int32_t waited = 0; waited < start_limit_ms; waited += start_poll_ms) {
		pthread_mutex_lock(&fj->mtx);
		u32 started = fj->started;
		pthread_mutex_unlock(&fj->mtx);
		if (started >= n)
			return;
		int32_t ms = start_poll_ms;
		ruk_co_wait_timeout(&ms);
	}
}

void test_filejob(ruk_process *p)
{
	static const char test[] = "test_filejob";
	u32 n = ruk_file_job_nr_threads(ruk_process_file_job_pool(p));
	filejobs fj;
	ruk_co_waitgroup_init(&fj.wg, int(3 * n));
	ruk_ctx *ctx = ruk_context_alloc_child();
	for (u32 i = 0; i < 3 * n; i++)
		ruk_co_create(ctx, co_filejob, &fj);
	int32_t ms = settle_ms;
	ruk_co_wait_timeout(&ms);
	wait_started(&fj, n);
	ruk_context_cancel(ctx);
	ms = settle_ms;
	ruk_co_wait_timeout(&ms);
	// Nobody waits on the group yet, so its counter is twice its members.
	if (u32 running = u32(fj.wg.counter / 2); running != n)
		ruk_fatal("%s: unexpected nuber of runnings jobs %u vs %u", test, running, n);
	pthread_mutex_lock(&fj.mtx);
	fj.released = true;
	pthread_cond_broadcast(&fj.cond);
	pthread_mutex_unlock(&fj.mtx);
	ruk_co_waitgroup_wait(&fj.wg);
	ruk_context_put(ctx);
	if (fj.succeeded != n)
		ruk_fatal("%s: unexpected nuber of succeeded jobs %u vs %u", test, fj.succeeded, n);
	ruk_log(2, "%s PASS", test);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_network_init();
	ruk_check_build_version(RUK_BUILD_VERSION);
	ruk_process *p = ruk_process_alloc();
	if (!p)
		ruk_fatal("can't init ruk process");
	prog_dump_on_sigusr2(false, p);
	ruk_signal_set_fatal_handlers();
	__ruk_log_level = 8;
	prog_start_loop(p);
	ruk_move_to_coroutine(p);

	test_sockets();
	test_upipe();
	test_filejob(p);

	ruk_move_from_coroutine();
	ruk_process_terminate(p);
	ruk_process_wait(p);
	ruk_process_free(p);
	return 0;
}
