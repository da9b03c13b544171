// Directory listing over getdents64, skipping "." and "..".
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "files_int.h"
#include "ruk/dirent.h"
#include "ruk/mem.h"

namespace ruk {

namespace {

// Record layout filled by getdents64; records are walked by adding d_reclen, which covers the
// padded name, not by sizeof.
struct dent64 {
	u64 d_ino;
	s64 d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

// Type bits of st_mode for a d_type value; 0 when unknown.
constexpr u32 dtype_mode(unsigned char t)
{
	return t == 0 ? 0u : (u32)t << 12; // DT_x is S_IFx >> 12
}

bool dot_or_dotdot(const char *n)
{
	// True only for exactly "." or ".."; names such as ".x" or "..." pass through.
	return n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]));
}

// Returns 1 after filling d from e. Without RUK_DIRENT_STAT, a known d_type skips the stat; an
// unknown one is filled in by fstatat. With the flag every stat field is filled. A stat failure
// gives -errno, except ENOENT without the flag.
int fill(ruk_dirent *d, const dent64 *e)
{
	d->name = e->d_name;
	d->ino = e->d_ino;
	d->mode = dtype_mode(e->d_type);
	d->mtime_ns = d->size = d->nlink = d->blocks = 0;
	if (!(d->flags_ & RUK_DIRENT_STAT) && d->mode)
		return 1;
	struct stat st;
	if (fstatat(d->dirfd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
		if (errno == ENOENT && !(d->flags_ & RUK_DIRENT_STAT))
			return 1; // gone meanwhile: the name alone
		return -errno;
	}
	if (!(d->flags_ & RUK_DIRENT_STAT)) {
		d->mode = st.st_mode & S_IFMT;
		return 1;
	}
	d->mode = st.st_mode;
	// Example: tv_sec 2 and tv_nsec 5 give 2000000005.
	d->mtime_ns = (u64)st.st_mtim.tv_sec * 1000000000u + (u64)st.st_mtim.tv_nsec;
	d->ino = st.st_ino;
	d->size = (u64)st.st_size;
	d->nlink = st.st_nlink;
	d->blocks = (u64)st.st_blocks;
	return 1;
}

} // namespace

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_dirent_firstat(int dirfd, const char *path, u32 flags, ruk_dirent **out)
{
	*out = nullptr;
	int fd = openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	auto *d = static_cast<ruk_dirent *>(ruk_malloc_nofail(sizeof(ruk_dirent)));
	d->name = nullptr;
	d->dirfd_ = fd;
	d->flags_ = flags;
	d->pos_ = d->end_ = 0;
	d->eof_ = false;
	// Reads the first entry now so a directory error shows up here; r is 1 with an entry, and 0
	// for an empty directory, where d is still handed out.
	int r = ruk_dirent_next(d);
	if (r < 0) {
		ruk_dirent_close(d);
		return r;
	}
	*out = d;
	return r;
}

int ruk_dirent_next(ruk_dirent *d)
{
	for (;;) {
		// Buffer used up: refill it; eof_ stops another getdents64 once one has returned 0.
		if (d->pos_ >= d->end_) {
			d->name = nullptr;
			if (d->eof_)
				return 0;
			long n = syscall(SYS_getdents64, d->dirfd_, d->buf_, sizeof(d->buf_));
			if (n < 0)
				return -errno;
			if (n == 0) {
				d->eof_ = true;
				return 0;
			}
			d->pos_ = 0;
			d->end_ = (u32)n;
		}
		auto *e = reinterpret_cast<const dent64 *>(reinterpret_cast<const char *>(d->buf_) +
							   d->pos_);
		d->pos_ += e->d_reclen;
		if (!dot_or_dotdot(e->d_name))
			return fill(d, e);
	}
}

void ruk_dirent_close(ruk_dirent *d)
{
	if (!d)
		return;
	close(d->dirfd_);
	ruk_free(d);
}

int ruk_co_dirent_first(const char *path, u32 flags, ruk_dirent **out)
{
	return pool_call([&] { return ruk_dirent_firstat(AT_FDCWD, path, flags, out); });
}

int ruk_co_dirent_next(ruk_dirent *d)
{
	// Entries already read need no system call.
	if (d->pos_ < d->end_ && !(d->flags_ & RUK_DIRENT_STAT))
		return ruk_dirent_next(d);
	// Otherwise a refill or fstatat may block, so the call goes through pool_call.
	return pool_call([&] { return ruk_dirent_next(d); });
}

void ruk_co_dirent_close(ruk_dirent *d)
{
	pool_call([&] {
		ruk_dirent_close(d);
		return 0;
	});
}

} // extern "C"
