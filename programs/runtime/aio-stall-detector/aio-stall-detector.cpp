// aio-stall-detector FILENAME: native AIO direct reads, two per pass, whose
// completions are polled from the context's ring in user space. A pass that
// waits more than a second reports the completions counted so far, sleeps
// an hour (leaving the stalled state to be examined) and exits 1. A healthy
// file keeps it running until killed, one core busy by design.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "aio_ring.h"
#include <ruk/args.h>

namespace {

constexpr int kRingEvents = 128;
constexpr unsigned kReadBytes = 4096;
constexpr long long kOffsets[2] = {0, 8192};

// Submits the pass's two reads with one call, or one call each, by chance.
bool submit_pass(aio_context_t ctx, iocb *cbs[2])
{
	long r = random() % 35000 - 5000;
	if (r > 0)
		return syscall(SYS_io_submit, ctx, 1L, &cbs[0]) == 1 &&
		       syscall(SYS_io_submit, ctx, 1L, &cbs[1]) == 1;
	return syscall(SYS_io_submit, ctx, 2L, cbs) == 2;
}

} // namespace

int main(int argc, char **argv)
{
	// A FILENAME that begins with '-' is a misspelt option, never a file to
	// create.
	if (!operands_only(argc, argv, 1, 1)) {
		fputs("Usage: aio-stall-detector FILENAME\n", stderr);
		return -1;
	}
	int fd = open(argv[1], O_RDWR | O_CREAT | O_DIRECT, 0600);
	if (fd < 0) {
		perror("open");
		return 1;
	}
	aio_context_t ctx = 0;
	if (syscall(SYS_io_setup, kRingEvents, &ctx) != 0) {
		perror("SYS_io_setup");
		return 1;
	}
	aio_ring *ring = reinterpret_cast<aio_ring *>(ctx);
	if (!aio_ring_recognised(ring)) {
		fputs("AIO completion ring not recognised\n", stderr);
		return 1;
	}
	void *buf = valloc(kReadBytes);
	if (!buf)
		return 1;

	iocb reads[2] = {};
	iocb *cbs[2] = {&reads[0], &reads[1]};
	for (int i = 0; i < 2; i++) {
		reads[i].aio_lio_opcode = IOCB_CMD_PREAD;
		reads[i].aio_fildes = (uint32_t)fd;
		reads[i].aio_buf = (uint64_t)(uintptr_t)buf;
		reads[i].aio_nbytes = kReadBytes;
		reads[i].aio_offset = kOffsets[i];
	}
	int run_count = 0;
	for (;;) {
		if (!submit_pass(ctx, cbs)) {
			fputs("SYS_io_submit\n", stderr);
			return 1;
		}
		auto clock = [] { return (long long)time(nullptr); };
		auto sleep_for = [](unsigned s) { sleep(s); };
		switch (stall_check(ring, 2, &run_count, clock, sleep_for)) {
		case pass_result::done:
			break;
		case pass_result::stalled:
			return 1;
		case pass_result::bad_ring:
			fputs("AIO completion ring not recognised\n", stderr);
			return 1;
		}
	}
}
