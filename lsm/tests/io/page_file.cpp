// The page file behind the LSM test programs' page cache, and its counters.
#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "lsm_test_io.h"
#include "ruk/co_file.h"

ruk_co_file *lsm_test_file;

namespace {

constexpr u32 MAX_READ = 1024;
constexpr u32 IOV_CHUNK = 1024; // the kernel's limit of vectors per call

std::atomic<u64> pages_written{0};
std::atomic<u64> pages_punched{0};
// Counts read calls by their size in pages, indexed 1 .. MAX_READ; index 0 stays zero.
std::atomic<u64> read_sizes[MAX_READ + 1];

int read_func(u32 n, const struct iovec *iov, u64 first, void *)
{
	// Keeps n inside the read_sizes histogram.
	LSM_CHECK(n <= MAX_READ);
	s64 r = ruk_co_file_readv(lsm_test_file, iov, int(n), first * LSM_TEST_PAGE);
	if (r < 0)
		ruk_fatal("read failed (errno=%d)", int(-r));
	if (u64(r) < u64(n) * LSM_TEST_PAGE)
		ruk_fatal("truncated read");
	read_sizes[n].fetch_add(1, std::memory_order_relaxed);
	return 0;
}

s64 write_func(u32 n, const struct iovec *iov, u64 *first, u32, void *)
{
	// Reserves n pages at the shared cursor before writing, so concurrent writes land on disjoint
	// page ranges; first reports where the batch starts.
	u64 at = pages_written.fetch_add(n);
	*first = at;
	// Splits the vectors into chunks of IOV_CHUNK: for n = 2500 the writes are 1024, 1024 and 452
	// pages at at, at + 1024 and at + 2048.
	for (u32 done = 0; done < n;) {
		u32 cnt = std::min(n - done, IOV_CHUNK);
		s64 r = ruk_co_file_writev(lsm_test_file, iov + done, int(cnt), (at + done) * LSM_TEST_PAGE);
		if (r < 0)
			ruk_fatal("write failed (errno=%d)", int(-r));
		if (u64(r) != u64(cnt) * LSM_TEST_PAGE)
			ruk_fatal("truncated write");
		done += cnt;
	}
	// Reports every page as written, since any short write already stopped the program.
	return s64(n) * LSM_TEST_PAGE;
}

int punch_hole_func(u64 first, u32 n, u32, void *)
{
	// Counts the pages before punching; the total feeds the write amplification.
	pages_punched.fetch_add(n);
	int r = ruk_co_file_punch_hole(lsm_test_file, u64(n) * LSM_TEST_PAGE, first * LSM_TEST_PAGE);
	if (r < 0)
		ruk_log(0, "punch hole failed (errno=%d)", -r);
	return 0;
}

} // namespace

const lsm_ops lsm_test_ops = {read_func, write_func, punch_hole_func, nullptr, nullptr};

void lsm_test_file_open(void)
{
	int r = ruk_co_file_open(LSM_TEST_FILE, O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600, &lsm_test_file);
	if (r < 0)
		ruk_fatal("failed to create %s (errno=%d)", LSM_TEST_FILE, -r);
}

void lsm_test_file_close(void)
{
	int r = ruk_co_file_close(lsm_test_file);
	lsm_test_file = nullptr;
	if (r < 0)
		ruk_fatal("close failed (errno=%d)", -r);
}

void lsm_test_file_unlink(void)
{
	int r = ruk_co_file_unlink(LSM_TEST_FILE);
	if (r < 0)
		ruk_fatal("unlink failed (errno=%d)", -r);
}

void lsm_test_read_size_lines(const u64 *counts, u32 max, void (*emit)(const char *line, void *arg),
			      void *arg)
{
	char line[64];
	size_t len = size_t(snprintf(line, sizeof line, "Read sizes:"));
	for (u32 size = 1; size <= max; size++) {
		if (!counts[size])
			continue;
		char entry[48];
		size_t n = size_t(snprintf(entry, sizeof entry, " %u:%u", size, unsigned(counts[size])));
		// An entry that would bring the line to 64 bytes with its terminator starts a new line.
		// For example, with len 60 and entry " 3:12" (n = 5), 65 >= 64, so the line is sent and
		// "3:12" begins the next one.
		if (len + n >= sizeof line) {
			emit(line, arg);
			len = size_t(snprintf(line, sizeof line, "%s", entry + 1));
		} else {
			// Copies the entry with its terminator, so line stays a valid string.
			memcpy(line + len, entry, n + 1);
			len += n;
		}
	}
	// The last line is always sent; with no non-zero counts it is just "Read sizes:".
	emit(line, arg);
}

void lsm_test_log_io_stats(void)
{
	u64 counts[MAX_READ + 1];
	for (u32 i = 0; i <= MAX_READ; i++)
		counts[i] = read_sizes[i].load();
	lsm_test_read_size_lines(counts, MAX_READ, [](const char *line, void *) { ruk_log(2, "%s", line); },
				 nullptr);
	u64 written = pages_written.load(), punched = pages_punched.load();
	if (punched)
		ruk_log(2, "Write amplification %.1f", double(written) / double(written - punched));
}
