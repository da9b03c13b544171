// exit() from any runtime thread ends the process with exactly that status:
// no crash or abort in global or thread-local destructors while the other
// runtime threads keep running, allocating, logging and completing I/O.
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_testlib.h"
#include "ruk/ruk_io.h"

namespace {

constexpr int kStatus = 3;
constexpr int kRounds = 20;

// Each scenario runs in a forked child and must leave it with exit(kStatus)
// called from a runtime thread; the child's main thread only waits.
ruk_process g_proc;

ruk_process *start_proc(unsigned loops)
{
	ruk_malloc_debug_enable(); // its bookkeeping is global state too
	setenv("RUK_NR_EVLOOPS", std::to_string(loops).c_str(), 1);
	if (ruk_process_init(&g_proc) || ruk_process_start(&g_proc, "eventloop"))
		abort();
	return &g_proc;
}

// Keeps a loop busy: tracked allocations, now and then a log line, yields.
void busy_co(void *)
{
	for (u32 n = 0;; n++) {
		void *p = ruk_malloc(64 + n % 4096);
		if (n % 256 == 0)
			ruk_log(0, "busy %u", n);
		ruk_free(p);
		ruk_co_schedule();
	}
}

// A timer that re-arms itself for ever.
void rearm_timer(void *t)
{
	mod_timer(static_cast<ruk_timer *>(t), 0);
}

ruk_timer g_busy_timers[4];

void make_loop_busy(ruk_process *p, unsigned loop)
{
	cotest::on_loop(p, loop, [&] {
		for (int i = 0; i < 2; i++)
			ruk_co_create(nullptr, busy_co, nullptr);
		ruk_timer *t = &g_busy_timers[loop % 4];
		init_timer(p, t, rearm_timer, t);
		mod_timer(t, 0);
	});
}

// A coroutine on loop 1 of four; the other loops spin coroutines and timers.
void from_coroutine()
{
	ruk_process *p = start_proc(4);
	for (unsigned l : {0u, 2u, 3u})
		make_loop_busy(p, l);
	cotest::on_loop(p, 1, [] {
		ruk_co_create(nullptr, [](void *) {
			for (int i = 0; i < 10; i++)
				ruk_co_schedule();
			exit(kStatus);
		}, nullptr);
	});
	ruk_process_wait(p);
}

// A timer callback on loop 0, with a busy loop beside it.
ruk_timer g_exit_timer;
void from_timer()
{
	ruk_process *p = start_proc(2);
	make_loop_busy(p, 1);
	init_timer(p, &g_exit_timer, [](void *) { exit(kStatus); }, nullptr);
	mod_timer(&g_exit_timer, 5);
	ruk_process_wait(p);
}

// A synchronous-I/O completion while about 500 writes are in flight: every
// completion submits the next write.
struct sio {
	ruk_sync_io_ctx *ctx;
	int fd;
	u32 sent, done;
	char buf[4096];
} g_sio;

void submit_write()
{
	ruk_sync_ioreq *r = ruk_sync_ioreq_alloc();
	if (!r)
		abort();
	r->buf = g_sio.buf;
	r->len = sizeof(g_sio.buf);
	r->off = u64(g_sio.sent++ % 512) * sizeof(g_sio.buf);
	r->fd = (u32)g_sio.fd;
	r->op = RUK_SYNC_IO_WRITE;
	r->done = [](ruk_sync_ioreq *req) {
		free(req);
		if (++g_sio.done == 200)
			exit(kStatus);
		submit_write();
	};
	ruk_sync_ioreq_submit(g_sio.ctx, r);
}

void from_sync_io_completion(const std::string &path)
{
	ruk_process *p = start_proc(1);
	g_sio.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (g_sio.fd < 0 || ruk_sync_io_start(p, &g_sio.ctx, 2, 0))
		abort();
	cotest::on_loop(p, 0, [] {
		for (int n = 0; n < 500; n++)
			submit_write();
	});
	ruk_process_wait(p);
}

// A coroutine migrated to a file-job worker while others hop to and fro.
void from_migrated_coroutine()
{
	ruk_process *p = start_proc(2);
	make_loop_busy(p, 1);
	cotest::on_loop(p, 0, [] {
		for (int i = 0; i < 4; i++)
			ruk_co_create(nullptr, [](void *) {
				for (;;) {
					ruk_co_migrate_to_thread(nullptr);
					ruk_co_migrate_from_thread();
				}
			}, nullptr);
		ruk_co_create(nullptr, [](void *) {
			ruk_co_migrate_to_thread(nullptr);
			if (ruk_evloop_index() != -1)
				abort();
			exit(kStatus);
		}, nullptr);
	});
	ruk_process_wait(p);
}

// A plain thread that entered the process with ruk_move_to_coroutine.
void from_foreign_thread()
{
	ruk_process *p = start_proc(2);
	make_loop_busy(p, 1);
	pthread_t t;
	auto body = [](void *a) -> void * {
		ruk_move_to_coroutine(static_cast<ruk_process *>(a));
		ruk_co_schedule();
		exit(kStatus);
	};
	if (pthread_create(&t, nullptr, body, p))
		abort();
	pthread_join(t, nullptr);
	ruk_process_wait(p);
}

TEST(ProcessExit, FromAnyThread)
{
	std::string path = ftest::scratch_dir() + "/exit.dat";
	struct row {
		const char *name;
		std::function<void()> run;
	} rows[] = {
		{"coroutine on loop 1 of 4", from_coroutine},
		{"timer callback", from_timer},
		{"sync-io completion", [&] { from_sync_io_completion(path); }},
		{"migrated coroutine", from_migrated_coroutine},
		{"foreign thread in a coroutine", from_foreign_thread},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (int round = 0; round < kRounds; round++) {
			auto res = cotest::fork_collect([&] {
				alarm(30); // a child that never exits dies of SIGALRM
				r.run();
				_exit(100); // the wait returned: nobody exited
			});
			ASSERT_TRUE(res.exited && res.code == kStatus)
				<< "round " << round << (res.exited ? ": exit status " : ": killed by signal ")
				<< res.code << "\n"
				<< res.out;
		}
	}
}

} // namespace
