/* Generic file interface: file managers, opened files, their requests, and
 * the coroutine shims over them.
 *
 * A file manager (gio_file_mgr) names files; an opened file (gio_file) moves
 * data. Both begin with plain tables of function pointers that every
 * implementation fills per object, followed by the implementation's own
 * fields; callers may replace a slot of a live object or copy a table. Every
 * operation works on a request allocated by the table's op_alloc. A request
 * without a completion (done == NULL) is carried out before the slot
 * returns; with one, the completion is called once when it is done.
 *
 * What callers rely on from every implementation:
 * 1. A request with a completion gets it called exactly once, with the result
 *    already stored; the call may happen before the operation returns or
 *    later from the owning event loop, never from another thread.
 * 2. A request without a completion is complete when the operation returns.
 * 3. The io requests of one opened file complete in the order they were
 *    submitted.
 * 4. get_error is non-zero for every negative result.
 * 5. A file may be closed only after finalize saw no outstanding io request;
 *    an io request is freed with the file's op_free, a file request with the
 *    manager's op_free.
 *
 * Names: the name given to a manager's op_alloc is an opaque pointer whose
 * meaning belongs to the manager (the local and in-memory managers read a C
 * string). This layer never reads, copies or prints it; an implementation
 * that expects another form translates it in its own op_alloc. An
 * implementation reaches its own state through the manager pointer that its
 * op_alloc stored in the request, never through the table that was called,
 * so that a copied table whose op_alloc delegates to the real manager works.
 */
#ifndef JOURNAL_RUK_GIO_H
#define JOURNAL_RUK_GIO_H

#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

typedef struct gio_file_mgr gio_file_mgr;
typedef struct gio_file_op gio_file_op;
typedef struct gio_file gio_file;
typedef struct gio_io_op gio_io_op;

/* A file manager: nine operation slots, then the implementation's fields. */
struct gio_file_mgr {
	/* 0: a new request for the name (NULL name: a request to close a
	 * file); NULL only when out of memory. */
	gio_file_op *(*op_alloc)(gio_file_mgr *mgr, const void *name);
	/* 1: create the file read-write and empty; on success op->file. */
	void (*create)(gio_file_op *op);
	/* 2: open an existing file; on success op->file. */
	void (*open)(gio_file_op *op, u32 read_only);
	/* 3: remove the name. */
	void (*remove)(gio_file_op *op);
	/* 4: close op->file (set by the caller) once its io requests drained. */
	void (*close)(gio_file_op *op);
	/* 5: free the request and the closed file it still holds. */
	void (*op_free)(gio_file_op *op);
	/* 6: error kind of the request's result (0 for success). */
	u32 (*get_error)(gio_file_op *op);
	/* 7: the file's path name. */
	const char *(*get_name)(gio_file *file);
	/* 8: free a closed opened file. */
	void (*release)(gio_file *file);
};

/* A path-level request, then the implementation's part. */
struct gio_file_op {
	gio_file_mgr *mgr;
	gio_file *file;		       /* set by create and open, by the caller for close */
	s32 result;		       /* 0 or a negative errno */
	void (*done)(gio_file_op *op); /* completion or NULL */
	void *wait;		       /* used by the shims */
};

typedef void (*gio_finalize_fn)(gio_file *file, void *arg);

/* An opened file: ten operation slots, the persistent-id function, then the
 * implementation's part. */
struct gio_file {
	/* 0: a new io request on this file; NULL only when out of memory. */
	gio_io_op *(*op_alloc)(gio_file *file);
	/* 1: result = bytes read (0 at end of file) or a negative errno. */
	void (*read)(gio_io_op *op, void *buf, u64 len, u64 off);
	/* 2: result = bytes written or a negative errno. */
	void (*write)(gio_io_op *op, const void *buf, u64 len, u64 off);
	/* 3: set the file size. */
	void (*truncate)(gio_io_op *op, u64 size);
	/* 4: flush data. */
	void (*fdatasync)(gio_io_op *op);
	/* 5: flush data and metadata. */
	void (*fsync)(gio_io_op *op);
	/* 6: the saved allocator. Implementations leave it NULL and this layer
	 * never calls it; a wrapper that replaces op_alloc keeps the original
	 * here and calls it. */
	gio_io_op *(*saved_op_alloc)(gio_file *file);
	/* 7: free an io request. */
	void (*op_free)(gio_io_op *op);
	/* 8: error kind of the request's result. */
	u32 (*get_error)(gio_io_op *op);
	/* 9: call fn(file, arg) once no io request of the file is outstanding
	 * (at once when none is). */
	void (*finalize)(gio_file *file, gio_finalize_fn fn, void *arg);
	/* The file's identity for caches; NULL unless an open hook installs it. */
	u64 (*persistent_id)(gio_file *file);
};

enum {
	/* A synchronous journal write (honoured when the request runs
	 * asynchronously). */
	GIO_IO_SYNC_JOURNAL_WRITE = 0x80,
	/* A verified read: the file may skip checks of its own. */
	GIO_IO_VERIFIED_READ = 0x100,
	/* The requester lets a request with a completion run as a blocking
	 * call on the calling thread and complete before the slot returns; an
	 * implementation may ignore it. */
	GIO_IO_INLINE_OK = 0x200,
};

/* A data-level request, then the implementation's part. */
struct gio_io_op {
	gio_file *file;
	s64 result;
	void (*done)(gio_io_op *op); /* completion or NULL */
	u32 flags;		     /* GIO_IO_* */
	void *ctx;		     /* the requester's word (the shims' wait) */
};

/* Shims: inside a coroutine of this thread's loop the slot is called with a
 * completion and the coroutine waits for it; elsewhere the slot runs without
 * a completion. Each returns the request's result. */
s64 ruk_gio_co_read(gio_io_op *op, void *buf, u64 len, u64 off);
s64 ruk_gio_co_write(gio_io_op *op, const void *buf, u64 len, u64 off);
s64 ruk_gio_co_truncate(gio_io_op *op, u64 size);
s64 ruk_gio_co_fdatasync(gio_io_op *op);
s64 ruk_gio_co_fsync(gio_io_op *op);
s32 ruk_gio_co_create(gio_file_op *op);
s32 ruk_gio_co_open(gio_file_op *op, u32 read_only);
s32 ruk_gio_co_remove(gio_file_op *op);
s32 ruk_gio_co_close(gio_file_op *op);

/* The shims' completions: wake the waiting coroutine and clear the word. */
void gio_co_io_cb(gio_io_op *op);
void gio_co_fio_cb(gio_file_op *op);

RUK_EXTERN_C_END

#endif
