/* libruk_fsshim.so: a preload module that injects file-system faults and
 * answers the platform file system's block-I/O setup ioctl, for tests of
 * programs that call the C library directly. Its knobs are read once, from
 * the environment of the process it is loaded into:
 *
 *   RUK_FSSHIM_BIO_RECORD=FILE  ioctl 0x4018560F succeeds and appends its
 *                               24-byte record to FILE
 *   RUK_FSSHIM_ENOTSUP=zero_range,punch_hole,fiemap (any subset)
 *                               fallocate mode 16, fallocate mode 3, or
 *                               FS_IOC_FIEMAP fail with EOPNOTSUPP
 *   RUK_FSSHIM_FLIP_PREAD_AT=N  the N-th pread that returns bytes has its
 *                               first byte inverted in the caller's buffer
 *   RUK_FSSHIM_PWRITE_ZERO_AT=N the N-th pwrite returns 0, writing nothing
 *   RUK_FSSHIM_OPEN_EBUSY_EVERY=N (N >= 2) every N-th open fails with EBUSY
 *   RUK_FSSHIM_LEASE_PATH_OUT=FILE the lease-listing ioctl 0xD0005601 writes
 *                               the path it was given (up to its zero byte,
 *                               at most 4096 bytes) to FILE; without a
 *                               reply it then fails with ENOTTY
 *   RUK_FSSHIM_LEASE_REPLY=FILE the lease-listing ioctl succeeds: FILE's first
 *                               4096 bytes are copied over the caller's buffer
 *
 * Every other call goes to the next definition (dlsym(RTLD_NEXT)). The only
 * state is the knobs and the call counters; the programs it serves are
 * single-threaded.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define BLOCK_IO_SETUP_IOCTL 0x4018560Ful
#define BLOCK_IO_SETUP_BYTES 24
#define LEASE_LIST_IOCTL 0xD0005601ul
#define LEASE_LIST_BYTES 4096
#define FALLOC_ZERO_RANGE 16
#define FALLOC_PUNCH_HOLE_KEEP_SIZE 3

static struct {
	const char *bio_record;
	const char *lease_path_out, *lease_reply;
	int enotsup_zero_range, enotsup_punch_hole, enotsup_fiemap;
	unsigned long flip_pread_at, pwrite_zero_at, open_ebusy_every;
} knobs;

static unsigned long preads_with_bytes, pwrites, opens;
static pthread_once_t knobs_once = PTHREAD_ONCE_INIT;

static unsigned long env_count(const char *name)
{
	const char *v = getenv(name);
	return v ? strtoul(v, NULL, 10) : 0;
}

static int listed(const char *list, const char *word)
{
	size_t n = strlen(word);
	for (const char *p = list; p && *p;) {
		const char *comma = strchr(p, ',');
		size_t len = comma ? (size_t)(comma - p) : strlen(p);
		if (len == n && !strncmp(p, word, n))
			return 1;
		p = comma ? comma + 1 : NULL;
	}
	return 0;
}

static void read_knobs(void)
{
	const char *enotsup = getenv("RUK_FSSHIM_ENOTSUP");
	knobs.bio_record = getenv("RUK_FSSHIM_BIO_RECORD");
	knobs.lease_path_out = getenv("RUK_FSSHIM_LEASE_PATH_OUT");
	knobs.lease_reply = getenv("RUK_FSSHIM_LEASE_REPLY");
	knobs.enotsup_zero_range = listed(enotsup, "zero_range");
	knobs.enotsup_punch_hole = listed(enotsup, "punch_hole");
	knobs.enotsup_fiemap = listed(enotsup, "fiemap");
	knobs.flip_pread_at = env_count("RUK_FSSHIM_FLIP_PREAD_AT");
	knobs.pwrite_zero_at = env_count("RUK_FSSHIM_PWRITE_ZERO_AT");
	knobs.open_ebusy_every = env_count("RUK_FSSHIM_OPEN_EBUSY_EVERY");
	if (knobs.open_ebusy_every < 2)
		knobs.open_ebusy_every = 0;
}

static void init(void)
{
	pthread_once(&knobs_once, read_knobs);
}

static void *next(const char *name)
{
	void *fn = dlsym(RTLD_NEXT, name);
	if (!fn)
		abort();
	return fn;
}

typedef int open_fn(const char *, int, ...);

static int mode_arg(int flags, va_list ap)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

/* Counts the open: every N-th fails with EBUSY, the others go to `name`. */
static int shim_open(const char *name, open_fn **real, const char *path, int flags, va_list ap)
{
	int mode = mode_arg(flags, ap);
	init();
	if (!*real)
		*real = (open_fn *)next(name);
	opens++;
	if (knobs.open_ebusy_every && opens % knobs.open_ebusy_every == 0) {
		errno = EBUSY;
		return -1;
	}
	return (*real)(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
	static open_fn *real;
	va_list ap;
	va_start(ap, flags);
	int fd = shim_open("open", &real, path, flags, ap);
	va_end(ap);
	return fd;
}

int open64(const char *path, int flags, ...)
{
	static open_fn *real;
	va_list ap;
	va_start(ap, flags);
	int fd = shim_open("open64", &real, path, flags, ap);
	va_end(ap);
	return fd;
}

typedef ssize_t pread_fn(int, void *, size_t, off_t);
typedef ssize_t pwrite_fn(int, const void *, size_t, off_t);

static ssize_t flip_pread(ssize_t n, void *buf)
{
	if (n > 0 && ++preads_with_bytes == knobs.flip_pread_at)
		*(unsigned char *)buf ^= 0xFF;
	return n;
}

ssize_t pread(int fd, void *buf, size_t len, off_t off)
{
	static pread_fn *real;
	init();
	if (!real)
		real = (pread_fn *)next("pread");
	return flip_pread(real(fd, buf, len, off), buf);
}

ssize_t pread64(int fd, void *buf, size_t len, off_t off)
{
	static pread_fn *real;
	init();
	if (!real)
		real = (pread_fn *)next("pread64");
	return flip_pread(real(fd, buf, len, off), buf);
}

static int pwrite_stalls(void)
{
	init();
	return ++pwrites == knobs.pwrite_zero_at;
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off)
{
	static pwrite_fn *real;
	if (!real)
		real = (pwrite_fn *)next("pwrite");
	return pwrite_stalls() ? 0 : real(fd, buf, len, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off_t off)
{
	static pwrite_fn *real;
	if (!real)
		real = (pwrite_fn *)next("pwrite64");
	return pwrite_stalls() ? 0 : real(fd, buf, len, off);
}

typedef int fallocate_fn(int, int, off_t, off_t);

static int fallocate_refused(int mode)
{
	init();
	if ((mode == FALLOC_ZERO_RANGE && knobs.enotsup_zero_range) ||
	    (mode == FALLOC_PUNCH_HOLE_KEEP_SIZE && knobs.enotsup_punch_hole)) {
		errno = EOPNOTSUPP;
		return 1;
	}
	return 0;
}

int fallocate(int fd, int mode, off_t off, off_t len)
{
	static fallocate_fn *real;
	if (!real)
		real = (fallocate_fn *)next("fallocate");
	return fallocate_refused(mode) ? -1 : real(fd, mode, off, len);
}

int fallocate64(int fd, int mode, off_t off, off_t len)
{
	static fallocate_fn *real;
	if (!real)
		real = (fallocate_fn *)next("fallocate64");
	return fallocate_refused(mode) ? -1 : real(fd, mode, off, len);
}

/* Appends the setup record to the record file: 0, or -1 with errno. */
static int record_block_io_setup(const void *rec)
{
	static open_fn *real_open;
	if (!real_open)
		real_open = (open_fn *)next("open");
	int fd = real_open(knobs.bio_record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, rec, BLOCK_IO_SETUP_BYTES);
	int err = errno;
	close(fd);
	if (n != BLOCK_IO_SETUP_BYTES) {
		errno = n < 0 ? err : EIO;
		return -1;
	}
	return 0;
}

/* Writes the path the lease-listing ioctl was given to the path file, then
 * copies the reply file over the buffer: 0, or -1 with errno. */
static int answer_lease_list(char *buf)
{
	static open_fn *real_open;
	if (!real_open)
		real_open = (open_fn *)next("open");
	if (knobs.lease_path_out) {
		int fd = real_open(knobs.lease_path_out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0)
			return -1;
		size_t len = strnlen(buf, LEASE_LIST_BYTES);
		ssize_t n = write(fd, buf, len);
		close(fd);
		if (n != (ssize_t)len) {
			errno = EIO;
			return -1;
		}
	}
	if (!knobs.lease_reply) {
		errno = ENOTTY;
		return -1;
	}
	int fd = real_open(knobs.lease_reply, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	size_t got = 0;
	while (got < LEASE_LIST_BYTES) {
		ssize_t n = read(fd, buf + got, LEASE_LIST_BYTES - got);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	return 0;
}

typedef int ioctl_fn(int, unsigned long, ...);

int ioctl(int fd, unsigned long req, ...)
{
	va_list ap;
	va_start(ap, req);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	static ioctl_fn *real;
	init();
	if (!real)
		real = (ioctl_fn *)next("ioctl");
	if (req == BLOCK_IO_SETUP_IOCTL && knobs.bio_record)
		return record_block_io_setup(arg);
	if (req == LEASE_LIST_IOCTL && (knobs.lease_path_out || knobs.lease_reply))
		return answer_lease_list(arg);
	if (req == FS_IOC_FIEMAP && knobs.enotsup_fiemap) {
		errno = EOPNOTSUPP;
		return -1;
	}
	return real(fd, req, arg);
}
