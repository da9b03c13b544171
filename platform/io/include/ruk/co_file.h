/* Coroutine files.
 *
 * One ruk_co_file object with a kind:
 *  - AIO: an O_DIRECT descriptor through an asynchronous-I/O context;
 *  - pooled: blocking calls on the file-job pool (buffered files, and O_DIRECT
 *    files without a context);
 *  - stream: a non-blocking descriptor with readiness waits (kernel pipes,
 *    and the sockets of ruk/net.h);
 *  - upipe: an in-process ring;
 *  - TLS: a TLS socket over a two-way stream (ruk/ssl.h).
 *
 * Every call returns bytes moved, 0, or a negative errno. File transfers
 * return a short count as it is. Stream waits honour the coroutine's context
 * (RUK_WAIT_TIMEDOUT at its deadline, RUK_WAIT_CANCELLED on cancellation;
 * ruk/errors.h); when some bytes already moved, the call returns that count
 * and the next call reports the error. A transfer or readiness wait on a
 * stream or TLS socket made once the context's deadline has passed gives
 * RUK_WAIT_TIMEDOUT at once and moves nothing, even when it would not have
 * had to wait.
 * A stream read copies into the caller's buffer only while the call runs, so
 * data that arrive after it ended go to the next read.
 */
#ifndef RUK_CO_FILE_H
#define RUK_CO_FILE_H

#include <sys/uio.h>

#include "errors.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

typedef struct ruk_co_file ruk_co_file;
typedef struct ruk_co_aio_ctx ruk_co_aio_ctx;

/* At most `depth` requests in flight; later submitters wait in FIFO order for
 * a slot. 0, -38 when the kernel has no asynchronous I/O (no context), or
 * another negative errno. The context belongs to the calling loop. */
int ruk_co_aio_ctx_alloc(u32 depth, ruk_co_aio_ctx **out);
/* Accepts NULL; waits for the I/O in flight. */
void ruk_co_aio_ctx_free(ruk_co_aio_ctx *ctx);

/* Flags of ruk_co_file_alloc_aio. */
#define RUK_CO_FILE_DIRECT 0x4000u
#define RUK_CO_FILE_RDONLY 0x0002u

/* Wraps an O_DIRECT descriptor: flags 0x4000 writable, 0x4002 read-only
 * (writes give -9). With ctx NULL the file is of the pooled kind. Never NULL;
 * the file owns fd from here on. */
ruk_co_file *ruk_co_file_alloc_aio(ruk_co_aio_ctx *ctx, int fd, u32 flags);
/* Opens on the file-job pool, adding O_CLOEXEC. O_DIRECT files use the
 * process's shared context (depth 1000, made on first use) or the pooled kind
 * when the kernel has no asynchronous I/O. A buffered file's reads of up to
 * 256 KiB from a coroutine copy from the kernel's page cache on the loop when
 * all their pages are there, and go to the pool otherwise. */
int ruk_co_file_open(const char *path, int flags, int mode, ruk_co_file **out);
int ruk_co_file_open_aio(ruk_co_aio_ctx *ctx, const char *path, int flags, int mode,
			 ruk_co_file **out);

s64 ruk_co_file_readv(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off);
s64 ruk_co_file_writev(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off);
/* Positional on files. On streams the offset is ignored: read returns what
 * is there (at least 1 byte) or 0 at the end of the stream; write moves the
 * whole buffer or fails. The vector calls take every buffer in one system
 * call on kernel streams; an in-process pipe fills the first buffer only. */
s64 ruk_co_file_read(ruk_co_file *f, void *buf, u64 len, u64 off);
s64 ruk_co_file_write(ruk_co_file *f, const void *buf, u64 len, u64 off);

/* Stream calls. RUK_CO_IO_FULL reads until len or the end of the stream;
 * writes always move the whole buffer or fail. RUK_CO_IO_NOWAIT (kernel
 * streams and in-process pipes; -22 on TLS sockets) never parks: a read
 * gives RUK_WAIT_WOULDBLOCK when nothing is there, a write moves what fits
 * and gives that count, or RUK_WAIT_WOULDBLOCK when nothing fits. */
#define RUK_CO_IO_FULL 0x1u
#define RUK_CO_IO_NOWAIT 0x2u
s64 ruk_co_file_read_ex(ruk_co_file *f, void *buf, u64 len, u32 flags);
s64 ruk_co_file_write_ex(ruk_co_file *f, const void *buf, u64 len, u32 flags);

int ruk_co_file_sync(ruk_co_file *f);
/* Waits for the file's I/O in flight, closes and frees it. A stream peer
 * then sees the end of the stream (readers) or -32 (writers). Coroutines
 * waiting on a kernel stream (pipe end, socket, listener) wake with -9; the
 * stream goes once they have left. */
int ruk_co_file_close(ruk_co_file *f);
/* The length comes before the offset. fallocate(PUNCH_HOLE | KEEP_SIZE). */
int ruk_co_file_punch_hole(ruk_co_file *f, u64 len, u64 off);
s64 ruk_co_file_getfsize(ruk_co_file *f);
int ruk_co_file_ftruncate(ruk_co_file *f, u64 size);
int ruk_co_file_unlink(const char *path);
/* The descriptor, or -1 for an in-process pipe. */
int ruk_co_file_fd(const ruk_co_file *f);

/* pipe2(O_NONBLOCK | O_CLOEXEC) ends of the stream kind. */
int ruk_co_file_pipe(ruk_co_file **rd, ruk_co_file **wr);
/* An in-process ring of `size` bytes. */
int ruk_co_upipe(u32 size, ruk_co_file **rd, ruk_co_file **wr);
/* Two rings: each end reads and writes. */
int ruk_co_upipe_duplex(u32 size, ruk_co_file **a, ruk_co_file **b);
/* ruk_co_file_read_ex with flags 0. */
s64 ruk_co_upipe_read(ruk_co_file *f, void *buf, u64 len);

RUK_EXTERN_C_END

#endif
