// Coroutine shims over the generic file interface: inside a coroutine the
// request completes into an event on the coroutine's stack; elsewhere the
// slot runs synchronously.
#include "ruk_gio.h"

#include <cstddef>

#include "ruk/co_sync.h"
#include "ruk/process.h"

// Each assertion places a slot at index n counted in pointers, so positional tables such as kSlots
// in ruk_local_io.cpp and the struct's field order cannot drift apart.
#define SLOT(T, f, n) static_assert(offsetof(T, f) == (n) * sizeof(void *), #T "." #f)
SLOT(gio_file_mgr, op_alloc, 0);
SLOT(gio_file_mgr, create, 1);
SLOT(gio_file_mgr, open, 2);
SLOT(gio_file_mgr, remove, 3);
SLOT(gio_file_mgr, close, 4);
SLOT(gio_file_mgr, op_free, 5);
SLOT(gio_file_mgr, get_error, 6);
SLOT(gio_file_mgr, get_name, 7);
SLOT(gio_file_mgr, release, 8);
static_assert(sizeof(gio_file_mgr) == 9 * sizeof(void *));
SLOT(gio_file, op_alloc, 0);
SLOT(gio_file, read, 1);
SLOT(gio_file, write, 2);
SLOT(gio_file, truncate, 3);
SLOT(gio_file, fdatasync, 4);
SLOT(gio_file, fsync, 5);
SLOT(gio_file, saved_op_alloc, 6);
SLOT(gio_file, op_free, 7);
SLOT(gio_file, get_error, 8);
SLOT(gio_file, finalize, 9);
SLOT(gio_file, persistent_id, 10);
static_assert(sizeof(gio_file) == 11 * sizeof(void *));
#undef SLOT
// The fixed offsets assume 8-byte pointers.
static_assert(offsetof(gio_file_op, mgr) == 0 && offsetof(gio_file_op, file) == 8 &&
	      offsetof(gio_file_op, result) == 16 && offsetof(gio_file_op, done) == 24 &&
	      offsetof(gio_file_op, wait) == 32 && sizeof(gio_file_op) == 40);
static_assert(offsetof(gio_io_op, file) == 0 && offsetof(gio_io_op, result) == 8 &&
	      offsetof(gio_io_op, done) == 16 && offsetof(gio_io_op, flags) == 24 &&
	      offsetof(gio_io_op, ctx) == 32 && sizeof(gio_io_op) == 40);

namespace {

// Inside a coroutine, the op's wait word points at an event on this stack frame and cb becomes the
// completion. The coroutine then blocks until cb signals, so the event outlives the request.
// Outside a coroutine, done is null, and the file implementations then run the request inline
// before call() returns. Both paths return op->result.
template <typename Op, typename Call>
auto run_io(Op *op, void (*cb)(Op *), void *Op::*word, Call call)
{
	if (ruk_in_coroutine()) {
		ruk_co_event ev = RUK_CO_EVENT_INIT;
		op->done = cb;
		op->*word = &ev;
		call();
		ruk_co_event_wait_timeout(&ev, nullptr);
		// This clears the word so the op keeps no pointer to an event whose stack frame is about
		// to end.
		op->*word = nullptr;
	} else {
		op->done = nullptr;
		op->*word = nullptr;
		call();
	}
	return op->result;
}

s64 io(gio_io_op *op, auto call)
{
	return run_io(op, gio_co_io_cb, &gio_io_op::ctx, call);
}

s32 fio(gio_file_op *op, auto call)
{
	return run_io(op, gio_co_fio_cb, &gio_file_op::wait, call);
}

} // namespace

void gio_co_io_cb(gio_io_op *op)
{
	auto *ev = static_cast<ruk_co_event *>(op->ctx);
	// The word is cleared before signalling, because once signalled the waiter may return and
	// reuse or free the op.
	op->ctx = nullptr;
	ruk_co_event_signal(ev);
}

void gio_co_fio_cb(gio_file_op *op)
{
	auto *ev = static_cast<ruk_co_event *>(op->wait);
	op->wait = nullptr;
	ruk_co_event_signal(ev);
}

s64 ruk_gio_co_read(gio_io_op *op, void *buf, u64 len, u64 off)
{
	return io(op, [=] { op->file->read(op, buf, len, off); });
}

s64 ruk_gio_co_write(gio_io_op *op, const void *buf, u64 len, u64 off)
{
	return io(op, [=] { op->file->write(op, buf, len, off); });
}

s64 ruk_gio_co_truncate(gio_io_op *op, u64 size)
{
	return io(op, [=] { op->file->truncate(op, size); });
}

s64 ruk_gio_co_fdatasync(gio_io_op *op)
{
	return io(op, [=] { op->file->fdatasync(op); });
}

s64 ruk_gio_co_fsync(gio_io_op *op)
{
	return io(op, [=] { op->file->fsync(op); });
}

s32 ruk_gio_co_create(gio_file_op *op)
{
	return fio(op, [=] { op->mgr->create(op); });
}

s32 ruk_gio_co_open(gio_file_op *op, u32 read_only)
{
	return fio(op, [=] { op->mgr->open(op, read_only); });
}

s32 ruk_gio_co_remove(gio_file_op *op)
{
	return fio(op, [=] { op->mgr->remove(op); });
}

s32 ruk_gio_co_close(gio_file_op *op)
{
	return fio(op, [=] { op->mgr->close(op); });
}
