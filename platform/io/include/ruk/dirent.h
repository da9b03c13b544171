/* Directory listing.
 *
 * "." and ".." are never returned. With flag RUK_DIRENT_STAT every entry gets
 * mode, mtime and the four numbers from fstatat(AT_SYMLINK_NOFOLLOW);
 * without it only the name and the type bits of mode are filled.
 */
#ifndef RUK_DIRENT_H
#define RUK_DIRENT_H

#include "types.h"

RUK_EXTERN_C_BEGIN

#define RUK_DIRENT_STAT 1u

typedef struct ruk_dirent {
	const char *name; /* valid until the next call on the entry */
	u32 mode;
	u64 mtime_ns;
	u64 ino;
	u64 size;
	u64 nlink;
	u64 blocks;
	/* private */
	int dirfd_;
	u32 flags_;
	u32 pos_, end_;
	bool eof_;
	u64 buf_[1024]; /* getdents64 records */
} ruk_dirent;

/* Opens `path` relative to dirfd as a directory (a trailing '/' is allowed).
 * 1 with the first entry in *out, 0 when the directory has no entry, or a
 * negative errno (*out NULL). Close *out in either non-negative case. */
int ruk_dirent_firstat(int dirfd, const char *path, u32 flags, ruk_dirent **out);
/* 1 with the next entry, 0 at the end, or a negative errno. */
int ruk_dirent_next(ruk_dirent *d);
/* Accepts NULL. */
void ruk_dirent_close(ruk_dirent *d);

/* The same from a coroutine, with the system calls on the file-job pool. */
int ruk_co_dirent_first(const char *path, u32 flags, ruk_dirent **out);
int ruk_co_dirent_next(ruk_dirent *d);
void ruk_co_dirent_close(ruk_dirent *d);

RUK_EXTERN_C_END

#endif
