// pmem-copy-bench: maps a persistent-memory file or device-DAX device with the
// engine's mapping routine and measures how fast each non-temporal copy
// routine, and memcpy, fills it. No runtime process.
#include <fcntl.h>
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <ruk/cpu.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/sync_io.h>

#include "pmem_map.h"

namespace {

constexpr u64 page = 4096;
constexpr u64 max_buf = 4ull << 20;
constexpr u64 min_copies = 4096;

using copy_fn = void (*)(void *, const void *, u64);

void libc_copy(void *dst, const void *src, u64 len)
{
	memcpy(dst, src, len);
}

s64 now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return s64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Copies a buffer of 0x41 bytes over the mapping, at least 4096 buffers in
// all, each followed by a fence, and prints the rate in bytes per ns.
void measure(const char *label, copy_fn copy, u8 *map, u64 len)
{
	if (len < page)
		return;
	const u64 rounded = len & ~(page - 1);
	const u64 b = std::min(rounded, max_buf);
	u8 *mem = static_cast<u8 *>(ruk_malloc_nofail(b + page));
	u8 *buf = mem + (page - reinterpret_cast<uintptr_t>(mem) % page) % page;
	memset(buf, 0x41, b);
	const u32 n = u32(rounded / b);
	const u64 passes = (min_copies + n - 1) / n;

	const s64 t0 = now_ns();
	for (u64 p = 0; p < passes; p++)
		for (u32 k = 0; k < n; k++) {
			copy(map + k * b, buf, b);
			_mm_sfence();
		}
	const s64 t = now_ns() - t0;

	ruk_free(mem);
	if (t <= 0)
		return;
	const u64 bytes = u64(n) * passes * b;
	ruk_log(2, "%-8s %llu Gb/sec", label, (unsigned long long)((bytes + u64(t) / 2) / u64(t)));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "Usage: pmem-copy-bench <path>\n");
		return 1;
	}
	__ruk_log_level = 2;
	const int fd = ruk_sync_open(argv[1], O_RDWR, 0);
	if (fd < 0) {
		ruk_log_syserror(0, -fd, "open failed");
		return 1;
	}
	void *addr = nullptr;
	u64 len = 0;
	const int r = pmem_mmap(fd, &addr, &len);
	ruk_sync_close(fd);
	if (r) {
		ruk_log(0, "pmem_mmap failed");
		return 1;
	}
	ruk_log(2, "Mapped %#zx bytes at %p", size_t(len), addr);
	u8 *map = static_cast<u8 *>(addr);
	measure("SSE2:", pmem_memcpy_sse2, map, len);
	if (ruk_is_avx_supported())
		measure("AVX:", pmem_memcpy_avx, map, len);
	if (ruk_is_avx512f_supported())
		measure("AVX512F:", pmem_memcpy_avx512f, map, len);
	measure("memcpy:", libc_copy, map, len);
	if (pmem_munmap(addr, len)) {
		ruk_log(0, "pmem_munmap failed");
		return 1;
	}
	return 0;
}
