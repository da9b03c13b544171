/* Synchronous-I/O files: opened files of the generic file interface whose
 * data requests run inline or on the runtime's synchronous-I/O threads; and
 * the table that turns system errors into the error kinds of file objects.
 */
#ifndef JOURNAL_RUK_SYNC_IO_FILE_H
#define JOURNAL_RUK_SYNC_IO_FILE_H

#include "ruk/sync_io.h"
#include "ruk/types.h"
#include "ruk_gio.h"

RUK_EXTERN_C_BEGIN

/* An opened file over a descriptor. Data requests without a completion run
 * inline as blocking calls; with one they go to the synchronous-I/O context
 * (one thread per context in every program, so the requests of a file
 * complete in submission order) and complete on the submitter's loop. A
 * request with a completion and GIO_IO_INLINE_OK that is the file's only
 * allocated request runs inline too, its completion called before the slot
 * returns. */
typedef struct ruk_sync_io_file {
	gio_file gio;		 /* slots 0-5 and 7-9; slot 6 and the id empty */
	ruk_sync_io_ctx *ctx;	 /* NULL: inline requests only */
	u32 outstanding;	 /* io requests allocated and not yet freed */
	s32 fd;			 /* -1 when closed */
	gio_finalize_fn parked;	 /* finalize waiting for the last op_free */
	void *parked_arg;
} ruk_sync_io_file;

/* An io request: the runtime's synchronous request inside. */
typedef struct ruk_sync_io_op {
	gio_io_op gio;
	ruk_sync_ioreq req;
} ruk_sync_io_op;

/* fd must be >= 0; ctx may be NULL. */
void ruk_sync_io_file_init(ruk_sync_io_file *f, int fd, ruk_sync_io_ctx *ctx);
/* No request may be outstanding; clears the object, fd -1. */
void ruk_sync_io_file_fini(ruk_sync_io_file *f);

/* The slots. */
gio_io_op *ruk_sync_io_file_op_alloc(gio_file *file);
void ruk_sync_io_file_read(gio_io_op *op, void *buf, u64 len, u64 off);
void ruk_sync_io_file_write(gio_io_op *op, const void *buf, u64 len, u64 off);
void ruk_sync_io_file_truncate(gio_io_op *op, u64 size);
void ruk_sync_io_file_fdatasync(gio_io_op *op);
void ruk_sync_io_file_fsync(gio_io_op *op);
void ruk_sync_io_file_op_free(gio_io_op *op);
u32 ruk_sync_io_file_get_error(gio_io_op *op);
void ruk_sync_io_file_finalize(gio_file *file, gio_finalize_fn fn, void *arg);
/* Done function of the runtime request: stores its result and calls the io
 * request's completion. */
void ruk_sync_io_file_op_complete(ruk_sync_ioreq *req);

/* Error kinds of file objects and journal completions. */
enum {
	RUK_FILE_ERR_NONE = 0,
	RUK_FILE_ERR_NOSPC = 5,	 /* ENOSPC, EDQUOT */
	RUK_FILE_ERR_OTHER = 6,	 /* any other failure */
	RUK_FILE_ERR_NOENT = 8,	 /* ENOENT */
	RUK_FILE_ERR_NOTDIR = 24, /* ENOTDIR */
	RUK_FILE_ERR_ISDIR = 25,	 /* EISDIR */
	RUK_FILE_ERR_NOMEM = 33,	 /* ENOMEM, ENFILE, EMFILE */
	RUK_FILE_ERR_EXIST = 70,	 /* EEXIST */
};

/* Error kind of a positive errno (0 for 0). */
u32 ruk_sync_io_file_translate_error(int err);
/* Error kind of a result: the translation of -result when negative, else 0. */
static inline u32 ruk_sync_io_file_result_kind(s64 result)
{
	return result < 0 ? ruk_sync_io_file_translate_error((int)-result) : 0;
}

RUK_EXTERN_C_END

#endif
