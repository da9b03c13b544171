// 4 KiB writes over one region of a file: a plain pwrite loop on one thread
// against the same writes through a synchronous-I/O group, up to 1024 in
// flight, sent one per run of a loop job and completed on the loop, as
// write-queue-stress sends them. Rounds alternate; the line gives each
// side's median cost per write and the ratio queue/pwrite, so 1.25 means the
// queue delivers 0.8 of pwrite's writes per second.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "ruk/ruk_io.h"
#include "ruk_bench.h"

namespace {

constexpr const char *path = "sync_io_bench.dat";
constexpr u64 write_bytes = 4096;
constexpr u32 max_in_flight = 1024;

alignas(4096) char buf[write_bytes];
int fd;

void pwrite_round(u64 n)
{
	for (u64 k = 0; k < n; k++)
		if (pwrite(fd, buf, write_bytes, off_t(k * write_bytes)) != ssize_t(write_bytes))
			abort();
}

// The queue side. The counters belong to the loop thread; `finished` is
// handed to the main thread under `lock`.
struct queue_side {
	ruk_process proc{};
	ruk_sync_io_ctx *ctx = nullptr;
	ruk_job pump;
	u64 target = 0, sent = 0, done = 0;
	u32 in_flight = 0;
	std::mutex lock; // guards finished
	std::condition_variable cv;
	bool finished = false;
} q;

void complete(ruk_sync_ioreq *req)
{
	if (req->result != s64(write_bytes))
		abort();
	free(req);
	q.in_flight--;
	if (++q.done == q.target) {
		std::lock_guard g(q.lock);
		q.finished = true;
		q.cv.notify_one();
	} else if (q.in_flight == max_in_flight - 1) {
		ruk_job_wakeup(&q.pump);
	}
}

// One request per run, then the job wakes itself.
void pump(void *)
{
	if (q.sent >= q.target || q.in_flight >= max_in_flight)
		return;
	ruk_sync_ioreq *req = ruk_sync_ioreq_alloc();
	if (!req)
		abort();
	req->buf = buf;
	req->len = write_bytes;
	req->off = q.sent * write_bytes;
	req->fd = u32(fd);
	req->op = RUK_SYNC_IO_WRITE;
	req->done = complete;
	q.in_flight++;
	q.sent++;
	ruk_sync_ioreq_submit(q.ctx, req);
	ruk_job_wakeup(&q.pump);
}

void queue_round(u64 n)
{
	// The loop is idle between rounds: the last completion has run.
	q.target = n;
	q.sent = q.done = 0;
	q.finished = false;
	ruk_job_wakeup(&q.pump);
	std::unique_lock lk(q.lock);
	q.cv.wait(lk, [] { return q.finished; });
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	const u64 region = ruk::bench::config().quick ? 8ull << 20 : 64ull << 20;
	fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0) {
		perror(path);
		return 1;
	}
	memset(buf, 0x5a, sizeof(buf));
	pwrite_round(region / write_bytes); // both sides overwrite allocated blocks

	setenv("RUK_NR_EVLOOPS", "1", 1);
	if (ruk_process_init(&q.proc) || ruk_sync_io_start(&q.proc, &q.ctx, 0, 0) ||
	    ruk_process_start(&q.proc, "eventloop"))
		abort();
	ruk_job_init(&q.proc, &q.pump, pump, nullptr);
	ruk::bench::compare_rounds("4 KiB writes, sync-io queue vs pwrite", region / write_bytes,
				   queue_round, pwrite_round);
	ruk_sync_io_stop(q.ctx);
	ruk_process_terminate(&q.proc);
	ruk_process_wait(&q.proc);
	ruk_process_fini(&q.proc);
	close(fd);
	unlink(path);
	return 0;
}
