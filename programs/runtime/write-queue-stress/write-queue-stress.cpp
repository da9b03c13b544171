// write-queue-stress: 262,144 writes of 4 KiB (1 GiB) through a
// synchronous-I/O group, at most 1024 in flight, every 32nd followed by an
// fsync. One request is sent per run of the worker job; completions come
// back on the loop, are printed and freed there, and the last one ends the
// program with status 0. A failed or short write stops the program.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/sync_io.h>

#include "prog_common.h"

namespace {

constexpr u64 nr_requests = 262144;
constexpr u32 max_in_flight = 1024;
constexpr u64 write_bytes = 4096;
constexpr u64 sync_every = 32;

// Every request writes this buffer; nobody changes it.
alignas(4096) char buf[write_bytes];
int fd;
ruk_sync_io_ctx *ctx;
ruk_job worker_job;
// Loop thread only once the loop runs.
u64 sent, done, pos;
u32 in_flight;

const char *sync_word(const ruk_sync_ioreq *req)
{
	return req->op & RUK_SYNC_IO_FSYNC ? "SYNC" : "";
}

void complete_cb(ruk_sync_ioreq *req)
{
	if (req->result != s64(req->len)) {
		if (req->result < 0)
			ruk_log_syserror(0, int(-req->result), "write at %llu", (unsigned long long)req->off);
		else
			ruk_log(0, "write at %llu: %lld bytes", (unsigned long long)req->off, (long long)req->result);
		RUK_CHECK(req->result == s64(req->len));
	}
	in_flight--;
	fprintf(stderr, "COMP %llu [%d] %s\n", (unsigned long long)req->off, int(in_flight), sync_word(req));
	free(req);
	if (++done == nr_requests)
		exit(0);
	if (in_flight == max_in_flight - 1)
		ruk_job_wakeup(&worker_job);
}

void worker(void *)
{
	if (sent >= nr_requests || in_flight >= max_in_flight)
		return;
	ruk_sync_ioreq *req = ruk_sync_ioreq_alloc();
	if (!req)
		abort();
	req->buf = buf;
	req->len = write_bytes;
	req->off = pos;
	req->fd = u32(fd);
	req->done = complete_cb;
	req->op = sent % sync_every == sync_every - 1 ? RUK_SYNC_IO_WRITE | RUK_SYNC_IO_FSYNC
						       : RUK_SYNC_IO_WRITE;
	fprintf(stderr, "SEND %llu [%d] %s\n", (unsigned long long)req->off, int(in_flight), sync_word(req));
	in_flight++;
	pos += write_bytes;
	ruk_sync_ioreq_submit(ctx, req);
	sent++;
	ruk_job_wakeup(&worker_job);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2)
		exit(255);
	fd = open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0) {
		perror("open");
		exit(1);
	}
	prog_init(RUK_BUILD_VERSION);
	// The platform's defaults: one thread, no flags.
	if (ruk_sync_io_start(&prog_proc, &ctx, 0, 0) < 0)
		abort();
	ruk_job_init(&prog_proc, &worker_job, worker, nullptr);
	ruk_job_wakeup(&worker_job);
	prog_start_loop();
	// The last completion exits; this is only the limit.
	sleep(3600);
	exit(2);
}
