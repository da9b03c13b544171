// Synchronous-I/O files and the error-kind table.
#include "ruk_sync_io_file.h"

#include <cerrno>
#include <cstddef>

#include "ruk/log.h"
#include "ruk/mem.h"

u32 ruk_sync_io_file_translate_error(int err)
{
	// The switch takes a positive errno. File-table exhaustion (ENFILE, EMFILE) falls in the
	// out-of-memory kind, quota in the no-space kind, and any other code in RUK_FILE_ERR_OTHER.
	switch (err) {
	case 0:
		return RUK_FILE_ERR_NONE;
	case ENOENT:
		return RUK_FILE_ERR_NOENT;
	case ENOMEM:
	case ENFILE:
	case EMFILE:
		return RUK_FILE_ERR_NOMEM;
	case EEXIST:
		return RUK_FILE_ERR_EXIST;
	case ENOTDIR:
		return RUK_FILE_ERR_NOTDIR;
	case EISDIR:
		return RUK_FILE_ERR_ISDIR;
	case ENOSPC:
	case EDQUOT:
		return RUK_FILE_ERR_NOSPC;
	default:
		return RUK_FILE_ERR_OTHER;
	}
}

static_assert(offsetof(ruk_sync_io_file, gio) == 0);
static_assert(offsetof(ruk_sync_io_op, gio) == 0);

namespace {

// Operation codes of the runtime's synchronous requests.
constexpr u32 kOpRead = RUK_SYNC_IO_READ;				       // 0x10001
constexpr u32 kOpWrite = RUK_SYNC_IO_WRITE;				       // 0x2
constexpr u32 kOpJournalWrite = RUK_SYNC_IO_WRITE | RUK_SYNC_IO_JOURNAL;       // 0x22
constexpr u32 kOpTruncate = RUK_SYNC_IO_TRUNCATE;			       // 0x40
constexpr u32 kOpFdatasync = RUK_SYNC_IO_WRITE | RUK_SYNC_IO_FDATASYNC;	       // 0x12
constexpr u32 kOpFsync = RUK_SYNC_IO_WRITE | RUK_SYNC_IO_FSYNC;		       // 0x0A
static_assert(kOpRead == 0x10001 && kOpWrite == 2 && kOpJournalWrite == 0x22 &&
	      kOpTruncate == 0x40 && kOpFdatasync == 0x12 && kOpFsync == 0x0A);

ruk_sync_io_file *sf(gio_file *f)
{
	return reinterpret_cast<ruk_sync_io_file *>(f);
}

ruk_sync_io_op *sop(gio_io_op *op)
{
	return reinterpret_cast<ruk_sync_io_op *>(op);
}

// Hands a request with a completion to the file's synchronous-I/O context.
void submit(gio_io_op *op, void *buf, u64 len, u64 off, u32 code)
{
	// The request embedded in the op is filled in and queued. The context later calls
	// ruk_sync_io_file_op_complete, which copies the result into the op and runs its completion.
	ruk_sync_io_file *f = sf(op->file);
	RUK_ASSERT(f->ctx);
	ruk_sync_ioreq *r = &sop(op)->req;
	r->buf = buf;
	r->len = len;
	r->off = off;
	r->fd = static_cast<u32>(f->fd);
	r->op = code;
	r->done = ruk_sync_io_file_op_complete;
	r->result = 0;
	ruk_sync_ioreq_submit(f->ctx, r);
}

int fd_of(gio_io_op *op)
{
	return sf(op->file)->fd;
}

// A request runs inline without a completion, and with one when the
// requester allows it and it is the file's only request: then nothing of the
// file is queued or waits for its completion, so completions keep their
// order. It saves the two thread hand-offs of the synchronous-I/O context.
bool runs_inline(const gio_io_op *op)
{
	// outstanding counts the op itself, since op_alloc incremented it, so 1 means no other op of
	// this file exists.
	return !op->done || ((op->flags & GIO_IO_INLINE_OK) && sf(op->file)->outstanding == 1);
}

void finish_inline(gio_io_op *op, s64 result)
{
	op->result = result;
	if (op->done)
		op->done(op);
}

} // namespace

void ruk_sync_io_file_init(ruk_sync_io_file *f, int fd, ruk_sync_io_ctx *ctx)
{
	RUK_ASSERT(fd >= 0);
	*f = {};
	// Slots not set here (saved_op_alloc, persistent_id) stay null from the zeroing above.
	f->gio.op_alloc = ruk_sync_io_file_op_alloc;
	f->gio.read = ruk_sync_io_file_read;
	f->gio.write = ruk_sync_io_file_write;
	f->gio.truncate = ruk_sync_io_file_truncate;
	f->gio.fdatasync = ruk_sync_io_file_fdatasync;
	f->gio.fsync = ruk_sync_io_file_fsync;
	f->gio.op_free = ruk_sync_io_file_op_free;
	f->gio.get_error = ruk_sync_io_file_get_error;
	f->gio.finalize = ruk_sync_io_file_finalize;
	f->ctx = ctx;
	f->fd = fd;
}

void ruk_sync_io_file_fini(ruk_sync_io_file *f)
{
	RUK_ASSERT(f->outstanding == 0);
	*f = {};
	// fd -1 marks the file as closed, which the local manager checks before freeing it.
	f->fd = -1;
}

gio_io_op *ruk_sync_io_file_op_alloc(gio_file *file)
{
	static ruk_alloc_site site;
	auto *op = static_cast<ruk_sync_io_op *>(
		__ruk_zmalloc(&site, "ruk_sync_io_file:44", 1, sizeof(ruk_sync_io_op)));
	op->gio.file = file;
	// outstanding counts allocated ops, not requests in flight. Only op_free lowers it.
	sf(file)->outstanding++;
	return &op->gio;
}

void ruk_sync_io_file_op_free(gio_io_op *op)
{
	ruk_sync_io_file *f = sf(op->file);
	ruk_free(op);
	RUK_ASSERT(f->outstanding > 0);
	// Freeing the last op runs a parked finalize. The slot is cleared before the call, so the
	// callback sees nothing parked.
	if (--f->outstanding == 0 && f->parked) {
		gio_finalize_fn fn = f->parked;
		f->parked = nullptr;
		fn(&f->gio, f->parked_arg);
	}
}

void ruk_sync_io_file_finalize(gio_file *file, gio_finalize_fn fn, void *arg)
{
	ruk_sync_io_file *f = sf(file);
	RUK_ASSERT(!f->parked);
	// finalize waits until every op is freed, and only one finalize may be parked at a time.
	if (f->outstanding) {
		f->parked = fn;
		f->parked_arg = arg;
		return;
	}
	fn(file, arg);
}

u32 ruk_sync_io_file_get_error(gio_io_op *op)
{
	return ruk_sync_io_file_result_kind(op->result);
}

void ruk_sync_io_file_op_complete(ruk_sync_ioreq *req)
{
	// The op is recovered from its embedded request, so req must be the one that submit filled in.
	ruk_sync_io_op *op = ruk_container_of(req, ruk_sync_io_op, req);
	op->gio.result = req->result;
	RUK_ASSERT(op->gio.done);
	op->gio.done(&op->gio);
}

// Inline results keep all 64 bits: a transfer of 2 GiB or more is no error.
void ruk_sync_io_file_read(gio_io_op *op, void *buf, u64 len, u64 off)
{
	if (runs_inline(op))
		finish_inline(op, ruk_sync_nread(fd_of(op), off, buf, len));
	else
		submit(op, buf, len, off, kOpRead);
}

void ruk_sync_io_file_write(gio_io_op *op, const void *buf, u64 len, u64 off)
{
	if (runs_inline(op))
		finish_inline(op, ruk_sync_nwrite(fd_of(op), off, buf, len));
	else
		submit(op, const_cast<void *>(buf), len, off,
		       (op->flags & GIO_IO_SYNC_JOURNAL_WRITE) ? kOpJournalWrite : kOpWrite);
}

void ruk_sync_io_file_truncate(gio_io_op *op, u64 size)
{
	if (runs_inline(op))
		finish_inline(op, ruk_sync_ftruncate(fd_of(op), size));
	else
		submit(op, nullptr, 0, size, kOpTruncate);
}

void ruk_sync_io_file_fdatasync(gio_io_op *op)
{
	if (runs_inline(op))
		finish_inline(op, ruk_sync_fdatasync(fd_of(op)));
	else
		submit(op, nullptr, 0, 0, kOpFdatasync);
}

void ruk_sync_io_file_fsync(gio_io_op *op)
{
	if (runs_inline(op))
		finish_inline(op, ruk_sync_fsync(fd_of(op)));
	else
		submit(op, nullptr, 0, 0, kOpFsync);
}
