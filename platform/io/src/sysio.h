// System calls behind the file layer, as a table that unit tests replace to
// inject short transfers, EINTR and errors. A seam only: production code
// never changes it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

namespace ruk {

struct sys_table {
	ssize_t (*pread)(int, void *, size_t, off_t);
	ssize_t (*pwrite)(int, const void *, size_t, off_t);
	ssize_t (*preadv)(int, const struct iovec *, int, off_t);
	ssize_t (*preadv2)(int, const struct iovec *, int, off_t, int);
	ssize_t (*pwritev)(int, const struct iovec *, int, off_t);
	ssize_t (*pwritev2)(int, const struct iovec *, int, off_t, int);
	int (*fsync)(int);
	int (*fdatasync)(int);
	int (*fallocate)(int, int, off_t, off_t);
	int (*ftruncate)(int, off_t);
};

extern sys_table sys;
// The real calls, to restore the table.
extern const sys_table sys_real;

} // namespace ruk
