/*
 * Helpers for the erasure-code test programs: fatal stops that flush standard output before
 * aborting, /dev/urandom reads, a speed figure, and a random draw of 13 distinct strips out of 15.
 * ec_random_tail and ec_choose_available each reseed random() with the current second.
 */
#include "ec_bench_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

void ec_fail(const char *msg)
{
	if (msg)
		printf("%s\n", msg);
	fflush(stdout);
	abort();
}

void ec_read_urandom(void *buf, size_t len)
{
	const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	ec_check(fd >= 0, "can't read /dev/urandom");
	for (size_t done = 0; done < len;) {
		const ssize_t r = read(fd, static_cast<u8 *>(buf) + done, len - done);
		// A read cut short by a signal is retried without moving forward.
		if (r < 0 && errno == EINTR)
			continue;
		// A read returning 0 (end of file) also stops here, so the loop cannot spin forever
		// without progress.
		ec_check(r > 0, "can't read /dev/urandom");
		done += size_t(r);
	}
	close(fd);
}

void ec_random_tail(u8 *buf, size_t len)
{
	srandom(unsigned(time(nullptr)));
	// The tail runs from 0 to len - 1 bytes; e.g. len 100 and random() 250 give a tail of 50,
	// filling bytes 50 .. 99.
	const size_t tail = size_t(random()) % len;
	ec_read_urandom(buf + len - tail, tail);
}

double ec_mb_per_sec(size_t bytes, u64 start_us, u64 end_us)
{
	const u64 us = end_us > start_us ? end_us - start_us : 1;
	return double(bytes) / double(us) / 1.024 / 1.024;
}

void ec_choose_available(u8 idx[ec_data_strips], bool held[ec_data_strips + ec_parity_strips])
{
	constexpr int strips = ec_data_strips + ec_parity_strips;
	for (int s = 0; s < strips; s++)
		held[s] = false;
	srandom(unsigned(time(nullptr)));
	for (int pos = 0; pos < ec_data_strips; pos++) {
		int s;
		// With 13 of 15 strips drawn, each redraw loop still has at least 3 free strips to find,
		// so it ends.
		do
			s = int((random() >> 7) % strips);
		while (held[s]);
		held[s] = true;
		idx[pos] = u8(s);
		printf("%d: %d\n", pos, s);
	}
}
