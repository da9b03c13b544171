// Coroutine files of the AIO and pooled kinds, and the calls common to every
// kind. Blocking calls run on the process's file-job pool from a coroutine,
// and inline on a worker or a plain thread.
#include <cerrno>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <unistd.h>

#include "co_file_int.h"
#include "co_int.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "sysio.h"

namespace ruk {

namespace {

s64 sys_preadv(int fd, const struct iovec *iov, int cnt, u64 off)
{
	for (;;) {
		ssize_t n = sys.preadv(fd, iov, cnt, (off_t)off);
		if (n >= 0 || errno != EINTR)
			return n < 0 ? -errno : n;
	}
}

s64 sys_pwritev(int fd, const struct iovec *iov, int cnt, u64 off)
{
	for (;;) {
		ssize_t n = sys.pwritev(fd, iov, cnt, (off_t)off);
		if (n >= 0 || errno != EINTR)
			return n < 0 ? -errno : n;
	}
}

int sys_fsync(int fd)
{
	return sys.fsync(fd) < 0 ? -errno : 0;
}

// Reads up to this size try the page cache on the loop; the copy of a larger
// one would hold the loop about as long as the pool's hand-off costs.
constexpr u64 NOWAIT_READ_MAX = 256 << 10;

// A buffered read from a coroutine, tried on the loop with RWF_NOWAIT, which
// copies from the kernel's page cache and never waits for the disk. True
// with *r set when it read everything; false on a miss, a partial hit or an
// error, which the pool's plain read then answers (a kernel or file system
// that refuses the call or the flag is not asked again).
bool read_nowait(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off, s64 *r)
{
	if (!f->nowait_reads.load(std::memory_order_relaxed))
		return false;
	u64 want = 0;
	for (int i = 0; i < cnt; i++)
		want += iov[i].iov_len;
	if (want > NOWAIT_READ_MAX)
		return false;
	const ssize_t n = sys.preadv2(f->fd, iov, cnt, (off_t)off, RWF_NOWAIT);
	if (n < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL))
		f->nowait_reads.store(false, std::memory_order_relaxed);
	if (n < 0 || u64(n) != want)
		return false;
	*r = n;
	return true;
}

// Read or write of a file kind; streams are handled by the callers.
s64 file_rw(ruk_co_file *f, bool write, const struct iovec *iov, int cnt, u64 off)
{
	if (write && f->rdonly)
		return -EBADF;
	file_op_begin(f);
	s64 r;
	if (f->kind == FK_AIO && can_wait())
		r = aio_rw(f->aio, f->fd, write ? IOCB_CMD_PWRITEV : IOCB_CMD_PREADV, iov, cnt, off);
	else if (write || !can_wait() || !read_nowait(f, iov, cnt, off, &r))
		r = pool_call([&] {
			return write ? sys_pwritev(f->fd, iov, cnt, off) : sys_preadv(f->fd, iov, cnt, off);
		});
	file_op_end(f);
	return r;
}

bool is_stream(const ruk_co_file *f)
{
	return is_kstream(f->kind) || f->kind == FK_UPIPE;
}

} // namespace

int stream_deadline_check(const ruk_co_file *f)
{
	return is_stream(f) || f->kind == FK_TLS ? ctx_deadline_passed() : 0;
}

ruk_co_file *file_new(file_kind kind, int fd)
{
	auto *f = new ruk_co_file;
	f->kind = kind;
	f->fd = fd;
	ruk_list_init(&f->close_wait);
	ruk_list_init(&f->rd.waiters);
	ruk_list_init(&f->wr.waiters);
	return f;
}

void file_op_begin(ruk_co_file *f)
{
	spin_guard g(f->lock);
	f->inflight++;
}

void file_op_end(ruk_co_file *f)
{
	spin_guard g(f->lock);
	if (--f->inflight == 0)
		wake_waiters(&f->close_wait);
}

void file_wait_idle(ruk_co_file *f)
{
	for (;;) {
		waiter_node n{{}, nullptr};
		{
			spin_guard g(f->lock);
			if (!f->inflight)
				return;
			if (!can_wait()) {
				f->lock.unlock();
				usleep(1000);
				f->lock.lock();
				continue;
			}
			n.co = ruk_co_prepare_wait("ruk_co_file_close");
			ruk_list_add_tail(&n.link, &f->close_wait);
		}
		ruk_co_wait_prepared(0, false);
		spin_guard g(f->lock);
		ruk_list_del(&n.link);
	}
}

} // namespace ruk

using namespace ruk;

extern "C" {

ruk_co_file *ruk_co_file_alloc_aio(ruk_co_aio_ctx *ctx, int fd, u32 flags)
{
	ruk_co_file *f = file_new(ctx ? FK_AIO : FK_POOLED, fd);
	f->aio = ctx;
	f->rdonly = flags & RUK_CO_FILE_RDONLY;
	const int fl = ctx ? -1 : ::fcntl(fd, F_GETFL);
	f->nowait_reads = fl >= 0 && !(fl & O_DIRECT);
	return f;
}

int ruk_co_file_open_aio(ruk_co_aio_ctx *ctx, const char *path, int flags, int mode,
			 ruk_co_file **out)
{
	*out = nullptr;
	int fd = pool_call([&] {
		int r = ::open(path, flags | O_CLOEXEC, mode);
		return r < 0 ? -errno : r;
	});
	if (fd < 0)
		return fd;
	ruk_co_file *f = file_new(ctx ? FK_AIO : FK_POOLED, fd);
	f->aio = ctx;
	f->rdonly = (flags & O_ACCMODE) == O_RDONLY;
	f->nowait_reads = !ctx && !(flags & O_DIRECT);
	*out = f;
	return 0;
}

int ruk_co_file_open(const char *path, int flags, int mode, ruk_co_file **out)
{
	ruk_co_aio_ctx *ctx = nullptr;
	if (flags & O_DIRECT)
		if (ruk_process_priv *p = current_process())
			ctx = process_aio_ctx(p);
	return ruk_co_file_open_aio(ctx, path, flags, mode, out);
}

s64 ruk_co_file_readv(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off)
{
	if (int e = stream_deadline_check(f))
		return e;
	if (f->kind == FK_TLS)
		return tls_readv(f, iov, cnt);
	if (is_stream(f))
		return stream_readv(f, iov, cnt);
	return file_rw(f, false, iov, cnt, off);
}

s64 ruk_co_file_writev(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off)
{
	if (int e = stream_deadline_check(f))
		return e;
	if (f->kind == FK_TLS)
		return tls_writev(f, iov, cnt);
	if (is_stream(f))
		return stream_writev(f, iov, cnt);
	return file_rw(f, true, iov, cnt, off);
}

s64 ruk_co_file_read(ruk_co_file *f, void *buf, u64 len, u64 off)
{
	if (int e = stream_deadline_check(f))
		return e;
	if (f->kind == FK_TLS)
		return tls_read(f, buf, len, 0);
	if (is_stream(f))
		return stream_read(f, buf, len, 0);
	struct iovec iov{buf, len};
	return file_rw(f, false, &iov, 1, off);
}

s64 ruk_co_file_write(ruk_co_file *f, const void *buf, u64 len, u64 off)
{
	if (int e = stream_deadline_check(f))
		return e;
	if (f->kind == FK_TLS)
		return tls_write(f, buf, len, 0);
	if (is_stream(f))
		return stream_write(f, buf, len, 0);
	struct iovec iov{const_cast<void *>(buf), len};
	return file_rw(f, true, &iov, 1, off);
}

s64 ruk_co_file_read_ex(ruk_co_file *f, void *buf, u64 len, u32 flags)
{
	if (int e = stream_deadline_check(f))
		return e;
	if (f->kind == FK_TLS)
		return tls_read(f, buf, len, flags);
	return is_stream(f) ? stream_read(f, buf, len, flags) : -EINVAL;
}

s64 ruk_co_file_write_ex(ruk_co_file *f, const void *buf, u64 len, u32 flags)
{
	if (int e = stream_deadline_check(f))
		return e;
	if (f->kind == FK_TLS)
		return tls_write(f, buf, len, flags);
	return is_stream(f) ? stream_write(f, buf, len, flags) : -EINVAL;
}

s64 ruk_co_upipe_read(ruk_co_file *f, void *buf, u64 len)
{
	return ruk_co_file_read_ex(f, buf, len, 0);
}

int ruk_co_file_sync(ruk_co_file *f)
{
	if (is_stream(f) || f->kind == FK_TLS)
		return -EINVAL;
	file_op_begin(f);
	int r = -EINVAL;
	if (f->kind == FK_AIO && can_wait())
		r = (int)aio_rw(f->aio, f->fd, IOCB_CMD_FSYNC, nullptr, 0, 0);
	if (r == -EINVAL) // no asynchronous fsync on this file system
		r = pool_call([&] { return sys_fsync(f->fd); });
	file_op_end(f);
	return r;
}

int ruk_co_file_close(ruk_co_file *f)
{
	if (f->kind == FK_TLS)
		return tls_close(f);
	if (is_stream(f))
		return stream_close(f);
	file_wait_idle(f);
	int fd = f->fd;
	delete f;
	return pool_call([fd] { return ::close(fd) < 0 ? -errno : 0; });
}

int ruk_co_file_punch_hole(ruk_co_file *f, u64 len, u64 off)
{
	file_op_begin(f);
	int r = pool_call([&] {
		return sys.fallocate(f->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)off,
				     (off_t)len) < 0
			       ? -errno
			       : 0;
	});
	file_op_end(f);
	return r;
}

s64 ruk_co_file_getfsize(ruk_co_file *f)
{
	return pool_call([&]() -> s64 {
		struct stat st;
		return ::fstat(f->fd, &st) < 0 ? -errno : (s64)st.st_size;
	});
}

int ruk_co_file_ftruncate(ruk_co_file *f, u64 size)
{
	file_op_begin(f);
	int r = pool_call([&] { return sys.ftruncate(f->fd, (off_t)size) < 0 ? -errno : 0; });
	file_op_end(f);
	return r;
}

int ruk_co_file_unlink(const char *path)
{
	return pool_call([&] { return ::unlink(path) < 0 ? -errno : 0; });
}

int ruk_co_file_fd(const ruk_co_file *f)
{
	return f->fd;
}

} // extern "C"
