// Mapping of persistent memory and the non-temporal copy routines.
//
// Each copy routine is compiled for its own instruction set through a
// function target attribute (the build targets plain x86-64); callers choose
// one at run time with the runtime's CPU probes.
#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ruk/sync_io.h>

#include "pmem_int.h"
#include "pmem_map.h"

#ifndef MAP_SHARED_VALIDATE
// Defined here only when the system headers lack them; pmem_mmap passes both flags to mmap.
#define MAP_SHARED_VALIDATE 0x03
#endif
#ifndef MAP_SYNC
#define MAP_SYNC 0x80000
#endif

namespace {

// Filesystem type numbers compared with statfs f_type in pmem_mmap; regular files on these
// filesystems are mapped without MAP_SYNC.
constexpr long tmpfs_magic = 0x01021994;
constexpr long hugetlbfs_magic = 0x958458F6;

bool aligned(const void *p, uintptr_t to)
{
	// Works only for power-of-two `to`: with to = 16, an address is aligned when its low four bits
	// are zero.
	return (reinterpret_cast<uintptr_t>(p) & (to - 1)) == 0;
}

// The routines' contract: whole units, source aligned to the vector width,
// destination to the unit (non-temporal stores need alignment).
void check_args(void *dst, const void *src, u64 len, u64 unit, uintptr_t width)
{
	(void)dst, (void)src, (void)len, (void)unit, (void)width;
	// The void casts above keep the parameters used when NDEBUG removes both asserts. Example: the
	// SSE2 routine passes unit 64, so len 192 passes, while 0 or 200 fail.
	assert(len != 0 && len % unit == 0);
	assert(aligned(src, width) && aligned(dst, unit));
}

// Reads a decimal number followed by a newline from `path`.
bool read_size(const char *path, u64 *out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[4096];
	// Reads at most 4095 bytes, leaving room for the terminator. A failed or empty read, no
	// digits, a missing newline or an out-of-range value all return false and leave *out
	// untouched.
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = 0;
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(buf, &end, 10);
	if (end == buf || *end != '\n' || errno != 0)
		return false;
	*out = v;
	return true;
}

} // namespace

// Only character devices are examined. When the sysfs subsystem link resolves to a directory named
// dax, the size file is read and st is rewritten as a regular file of that size, so pmem_mmap can
// map it. Any failure leaves st unchanged.
void detect_devdax_at(const char *root, struct stat *st)
{
	if (!S_ISCHR(st->st_mode))
		return;
	const unsigned maj = major(st->st_rdev), min = minor(st->st_rdev);
	char path[PATH_MAX];
	snprintf(path, sizeof(path), "%s/dev/char/%u:%u/subsystem", root, maj, min);
	char *real = realpath(path, nullptr);
	if (!real)
		return;
	const char *last = strrchr(real, '/');
	const bool dax = last && strcmp(last + 1, "dax") == 0;
	free(real);
	if (!dax)
		return;
	snprintf(path, sizeof(path), "%s/dev/char/%u:%u/size", root, maj, min);
	u64 size;
	// An all-ones size is rejected, leaving st a character device.
	if (!read_size(path, &size) || size == ~0ull)
		return;
	st->st_size = off_t(size);
	// Only the file-type bits change; permission bits are kept.
	st->st_mode = (st->st_mode & ~S_IFMT) | S_IFREG;
}

void detect_devdax(struct stat *st)
{
	detect_devdax_at("/sys", st);
}

int pmem_mmap(int fd, void **addr, u64 *len)
{
	struct stat st;
	int r = ruk_sync_fstat(fd, &st);
	if (r)
		return r;
	const int fl = fcntl(fd, F_GETFL);
	if (fl < 0)
		return -errno;
	int flags = MAP_SHARED_VALIDATE | MAP_POPULATE;
	struct statfs sfs;
	// Tested on the stat result before detect_devdax rewrites it. A device-dax character device is
	// therefore not regular here and keeps MAP_SYNC.
	const bool no_sync = S_ISREG(st.st_mode) && fstatfs(fd, &sfs) == 0 &&
			     (sfs.f_type == tmpfs_magic || sfs.f_type == hugetlbfs_magic);
	// MAP_SHARED_VALIDATE makes the kernel fail the mmap on a flag it cannot honour. MAP_SYNC on a
	// filesystem without DAX support thus yields an error rather than a plain shared mapping.
	if (!no_sync)
		flags |= MAP_SYNC;
	detect_devdax(&st);
	// Rejects directories, non-dax devices and empty files.
	if (!S_ISREG(st.st_mode) || st.st_size <= 0)
		return -EINVAL;
	// The mapping is writable only if the descriptor was opened for writing.
	const int prot = (fl & O_ACCMODE) == O_RDONLY ? PROT_READ : PROT_READ | PROT_WRITE;
	void *p = mmap(nullptr, size_t(st.st_size), prot, flags, fd, 0);
	if (p == MAP_FAILED)
		return -errno;
	*addr = p;
	*len = u64(st.st_size);
	return 0;
}

int pmem_munmap(void *addr, u64 len)
{
	// A zero length is a no-op that returns 0.
	if (len && munmap(addr, len) != 0)
		return -errno;
	return 0;
}

__attribute__((target("sse2"))) void pmem_memcpy_sse2(void *dst, const void *src, u64 len)
{
	check_args(dst, src, len, 64, 16);
	auto *d = static_cast<__m128i *>(dst);
	auto *s = static_cast<const __m128i *>(src);
	// Each pass moves 64 bytes through four 16-byte registers. The prefetches at +128 and +192
	// cover the sources of the second and third passes ahead.
	for (u64 i = 0; i < len / 64; i++, d += 4, s += 4) {
		const char *c = reinterpret_cast<const char *>(s);
		_mm_prefetch(c + 128, _MM_HINT_T0);
		_mm_prefetch(c + 192, _MM_HINT_T0);
		__m128i a = _mm_load_si128(s), b = _mm_load_si128(s + 1);
		__m128i e = _mm_load_si128(s + 2), f = _mm_load_si128(s + 3);
		_mm_stream_si128(d, a);
		_mm_stream_si128(d + 1, b);
		_mm_stream_si128(d + 2, e);
		_mm_stream_si128(d + 3, f);
	}
}

__attribute__((target("avx"))) void pmem_memcpy_avx(void *dst, const void *src, u64 len)
{
	check_args(dst, src, len, 128, 32);
	auto *d = static_cast<__m256i *>(dst);
	auto *s = static_cast<const __m256i *>(src);
	// 128 bytes per pass. The four prefetches span bytes 256 to 511 ahead, the sources of the
	// second and third passes ahead.
	for (u64 i = 0; i < len / 128; i++, d += 4, s += 4) {
		const char *c = reinterpret_cast<const char *>(s);
		for (int off = 256; off <= 448; off += 64)
			_mm_prefetch(c + off, _MM_HINT_T0);
		__m256i a = _mm256_load_si256(s), b = _mm256_load_si256(s + 1);
		__m256i e = _mm256_load_si256(s + 2), f = _mm256_load_si256(s + 3);
		_mm256_stream_si256(d, a);
		_mm256_stream_si256(d + 1, b);
		_mm256_stream_si256(d + 2, e);
		_mm256_stream_si256(d + 3, f);
	}
}

__attribute__((target("avx512f"))) void pmem_memcpy_avx512f(void *dst, const void *src, u64 len)
{
	check_args(dst, src, len, 256, 64);
	auto *d = static_cast<__m512i *>(dst);
	auto *s = static_cast<const __m512i *>(src);
	for (u64 i = 0; i < len / 256; i++, d += 4, s += 4) {
		const char *c = reinterpret_cast<const char *>(s);
		// 256 bytes per pass. The eight prefetches span bytes 512 to 1023 ahead, again two and
		// three passes ahead.
		for (int off = 512; off <= 960; off += 64)
			_mm_prefetch(c + off, _MM_HINT_T0);
		__m512i a = _mm512_load_si512(s), b = _mm512_load_si512(s + 1);
		__m512i e = _mm512_load_si512(s + 2), f = _mm512_load_si512(s + 3);
		_mm512_stream_si512(d, a);
		_mm512_stream_si512(d + 1, b);
		_mm512_stream_si512(d + 2, e);
		_mm512_stream_si512(d + 3, f);
	}
}
