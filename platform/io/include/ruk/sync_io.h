/* Synchronous file calls and synchronous-I/O thread groups.
 *
 * The ruk_sync_* calls work with or without a runtime process. Each returns
 * 0, a count or a descriptor, or a negative errno captured right after the
 * system call. Opens add O_CLOEXEC and otherwise keep Linux semantics.
 *
 * A synchronous-I/O group is a set of threads that carries out requests and
 * completes them on the submitter's loop. Requests are queued per descriptor
 * and at most one thread works on a descriptor at a time, so the requests of
 * one file are carried out and completed in submission order; different
 * files proceed in parallel.
 */
#ifndef RUK_SYNC_IO_H
#define RUK_SYNC_IO_H

#include <sys/stat.h>

#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;

int ruk_sync_open(const char *path, int flags, int mode);
int ruk_sync_openat(int dirfd, const char *name, int flags, int mode);
int ruk_sync_close(int fd);
int ruk_sync_stat(const char *path, struct stat *st);
int ruk_sync_fstat(int fd, struct stat *st);
int ruk_sync_fstatat(int dirfd, const char *path, struct stat *st, int flags);
s64 ruk_sync_lseek(int fd, s64 off, int whence);
int ruk_sync_ioctl(int fd, unsigned long req, void *arg);

/* Whole transfers: they loop over short transfers and EINTR until len, end
 * of file (read) or an error; an error after a partial transfer is
 * returned as the error. */
s64 ruk_sync_nread(int fd, u64 off, void *buf, u64 len);
s64 ruk_sync_nwrite(int fd, u64 off, const void *buf, u64 len);
int ruk_sync_ftruncate(int fd, u64 size);
int ruk_sync_fsync(int fd);
int ruk_sync_fdatasync(int fd);

int ruk_sync_mkdirat(int dirfd, const char *path, int mode);
int ruk_sync_rmdirat(int dirfd, const char *path);
int ruk_sync_unlinkat(int dirfd, const char *path, int flags);
int ruk_sync_renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath);
int ruk_sync_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
		    int flags);
int ruk_sync_symlinkat(const char *target, int dirfd, const char *name);
/* The length of the link text (not terminated). */
s64 ruk_sync_readlinkat(int dirfd, const char *path, char *buf, u64 len);

/* Classic per-process POSIX record lock (fcntl with struct flock): cmd is
 * F_SETLK (6), F_SETLKW or F_GETLK, type F_RDLCK, F_WRLCK or F_UNLCK. A
 * conflict under F_SETLK gives RUK_WAIT_WOULDBLOCK. */
int ruk_sync_lock(int fd, int cmd, int type, u64 start, u64 len);

/* Operation codes of synchronous-I/O requests: a set of bits. */
enum {
	RUK_SYNC_IO_READ = 0x10001,    /* read len bytes at off (short only at end of file) */
	RUK_SYNC_IO_WRITE = 0x2,       /* write len bytes at off */
	RUK_SYNC_IO_FSYNC = 0x8,       /* with WRITE: then fsync (len 0: fsync only) */
	RUK_SYNC_IO_FDATASYNC = 0x10,  /* with WRITE: then fdatasync (len 0: only that) */
	/* With WRITE: a synchronous journal write. Carried out as a plain write:
	 * the journal follows every such write with its own fsync or fdatasync
	 * and reports a transaction durable only when that completes, so a
	 * data-synchronous write would add a second device flush per commit. */
	RUK_SYNC_IO_JOURNAL = 0x20,
	RUK_SYNC_IO_TRUNCATE = 0x40, /* truncate the file to off */
};

typedef struct ruk_sync_io_ctx ruk_sync_io_ctx;

typedef struct ruk_sync_ioreq {
	void *buf;
	u64 len;
	u64 off;
	u32 fd;
	u32 op;
	void (*done)(struct ruk_sync_ioreq *req);
	s64 result; /* the whole byte count (0 for syncs and truncate) or a negative errno */
	/* private */
	struct ruk_sync_ioreq *next_;
	struct ruk_process *proc_;
	u32 loop_;
} ruk_sync_ioreq;

/* threads 0 means 1; flags must be 0. 0 or a negative errno. */
int ruk_sync_io_start(struct ruk_process *p, ruk_sync_io_ctx **out, u32 threads, u32 flags);
/* Refuses new requests (a later submit is a bug stop), carries out the
 * queued ones, posts their completions and joins the threads. */
void ruk_sync_io_stop(ruk_sync_io_ctx *ctx);

/* A zeroed request from the C library's malloc (release it with free), or
 * NULL. */
ruk_sync_ioreq *ruk_sync_ioreq_alloc(void);
/* From a loop thread, a coroutine or any thread: `done` runs later on the
 * submitter's loop (loop 0 for other threads). The request must stay valid
 * until done is called; done may free it. */
void ruk_sync_ioreq_submit(ruk_sync_io_ctx *ctx, ruk_sync_ioreq *req);

RUK_EXTERN_C_END

#endif
