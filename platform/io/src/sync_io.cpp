// Synchronous file calls: thin wrappers that return 0, a count or a
// descriptor, or the negative errno read right after the system call.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ruk/sync_io.h"
#include "sysio.h"

namespace ruk {

// The pread, pwrite, sync and truncate paths below go through the mutable copy sys, while the
// other wrappers call libc directly.
const sys_table sys_real = {
	::pread, ::pwrite, ::preadv, ::preadv2, ::pwritev, ::pwritev2,
	::fsync, ::fdatasync, ::fallocate, ::ftruncate,
};
sys_table sys = sys_real;

namespace {

// One system call's result: the value, or -errno.
template <class T>
inline T res(T r)
{
	// Any negative result becomes -errno, so errno must not be disturbed between the system call
	// and this.
	return r < 0 ? (T)-errno : r;
}

// A single transfer is capped below what read(2) and write(2) accept.
constexpr u64 max_chunk = 0x7ffff000;

} // namespace

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_sync_open(const char *path, int flags, int mode)
{
	// O_CLOEXEC is always added, so the descriptor is not inherited across exec.
	return res(::open(path, flags | O_CLOEXEC, mode));
}

int ruk_sync_openat(int dirfd, const char *name, int flags, int mode)
{
	return res(::openat(dirfd, name, flags | O_CLOEXEC, mode));
}

int ruk_sync_close(int fd)
{
	return res(::close(fd));
}

int ruk_sync_stat(const char *path, struct stat *st)
{
	return res(::stat(path, st));
}

int ruk_sync_fstat(int fd, struct stat *st)
{
	return res(::fstat(fd, st));
}

int ruk_sync_fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
	return res(::fstatat(dirfd, path, st, flags));
}

s64 ruk_sync_lseek(int fd, s64 off, int whence)
{
	// The cast to s64 comes before res so the sign test applies to the full 64-bit offset.
	return res((s64)::lseek(fd, off, whence));
}

int ruk_sync_ioctl(int fd, unsigned long req, void *arg)
{
	return res(::ioctl(fd, req, arg));
}

// Loops until len bytes or end of file, so a result below len means the file ended; EINTR retries,
// and any other error discards the bytes already read.
s64 ruk_sync_nread(int fd, u64 off, void *buf, u64 len)
{
	u64 done = 0;
	while (done < len) {
		// Each call moves at most max_chunk: a 3 GiB request takes a first call of 0x7ffff000
		// bytes, then the rest.
		ssize_t n = sys.pread(fd, static_cast<char *>(buf) + done,
				      std::min(len - done, max_chunk), (off_t)(off + done));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		if (n == 0)
			break; // end of file
		done += (u64)n;
	}
	return (s64)done;
}

s64 ruk_sync_nwrite(int fd, u64 off, const void *buf, u64 len)
{
	u64 done = 0;
	while (done < len) {
		ssize_t n = sys.pwrite(fd, static_cast<const char *>(buf) + done,
				       std::min(len - done, max_chunk), (off_t)(off + done));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		// A write of zero bytes for a nonzero request is treated as an I/O error instead of
		// retried.
		if (n == 0)
			return -EIO; // no progress: never loop forever
		done += (u64)n;
	}
	return (s64)done;
}

int ruk_sync_ftruncate(int fd, u64 size)
{
	return res(sys.ftruncate(fd, (off_t)size));
}

int ruk_sync_fsync(int fd)
{
	return res(sys.fsync(fd));
}

int ruk_sync_fdatasync(int fd)
{
	return res(sys.fdatasync(fd));
}

int ruk_sync_mkdirat(int dirfd, const char *path, int mode)
{
	return res(::mkdirat(dirfd, path, (mode_t)mode));
}

int ruk_sync_rmdirat(int dirfd, const char *path)
{
	return res(::unlinkat(dirfd, path, AT_REMOVEDIR));
}

int ruk_sync_unlinkat(int dirfd, const char *path, int flags)
{
	return res(::unlinkat(dirfd, path, flags));
}

int ruk_sync_renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
	return res(::renameat(olddirfd, oldpath, newdirfd, newpath));
}

int ruk_sync_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
		    int flags)
{
	return res(::linkat(olddirfd, oldpath, newdirfd, newpath, flags));
}

int ruk_sync_symlinkat(const char *target, int dirfd, const char *name)
{
	return res(::symlinkat(target, dirfd, name));
}

s64 ruk_sync_readlinkat(int dirfd, const char *path, char *buf, u64 len)
{
	return res((s64)::readlinkat(dirfd, path, buf, len));
}

int ruk_sync_lock(int fd, int cmd, int type, u64 start, u64 len)
{
	struct flock fl;
	// Zeroing leaves l_pid and any other fields 0; an l_len of 0 locks to the end of the file.
	memset(&fl, 0, sizeof(fl));
	fl.l_type = (short)type;
	fl.l_whence = SEEK_SET;
	fl.l_start = (off_t)start;
	fl.l_len = (off_t)len;
	int r = ::fcntl(fd, cmd, &fl);
	if (r < 0)
		return errno == EACCES ? -EAGAIN : -errno; // a conflict reads as busy
	return 0;
}

} // extern "C"
