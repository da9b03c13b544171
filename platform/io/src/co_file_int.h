// The coroutine file record, shared by the file kinds' sources.
#pragma once

#include <atomic>

#include "co_int.h"
#include "files_int.h"
#include "ruk/co_file.h"
#include "ruk/list.h"
#include "spin.h"

namespace ruk {

// Kernel streams: pipe ends (FK_STREAM), connected sockets and listeners.
// FK_TLS: a TLS socket over a two-way stream (ssl_int.h).
enum file_kind : u32 {
	FK_AIO = 1,
	FK_POOLED = 2,
	FK_STREAM = 3,
	FK_UPIPE = 4,
	FK_SOCKET = 5,
	FK_LISTENER = 6,
	FK_TLS = 7,
};

inline bool is_kstream(file_kind k)
{
	return k == FK_STREAM || k == FK_SOCKET || k == FK_LISTENER;
}

struct upipe_ring;

// One direction of a stream: coroutines waiting for readiness, a counter of
// readiness events (a try that saw EAGAIN parks only if none came since it
// read the counter), and an error held back because bytes had moved.
struct stream_dir {
	ruk_list_head waiters;
	u32 seq = 0;
	int pending_err = 0;
};

// Result of a transfer that moved `done` bytes before error `err`: the count,
// with the error held back for the direction's next call.
inline s64 stream_finish(stream_dir &d, u64 done, int err)
{
	if (!done)
		return err;
	d.pending_err = err;
	return (s64)done;
}

// The error held back by the direction's last call, if any.
inline int stream_take_pending(stream_dir &d)
{
	int e = d.pending_err;
	d.pending_err = 0;
	return e;
}

// A coroutine parked on a list of waiters.
struct waiter_node {
	ruk_list_head link;
	ruk_co *co;
};

// Wakes every waiter on q; the caller holds the lock guarding q, and each
// waiter unlinks itself.
inline void wake_waiters(ruk_list_head *q)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, q)
	{
		ruk_co_wake(ruk_container_of(pos, waiter_node, link)->co);
	}
}

} // namespace ruk

struct ruk_co_file {
	ruk::file_kind kind;
	int fd = -1;
	bool rdonly = false;
	// Pooled files without O_DIRECT: reads try the page cache first, until
	// the file system refuses RWF_NOWAIT.
	std::atomic<bool> nowait_reads{false};
	ruk_co_aio_ctx *aio = nullptr;
	ruk::spinlock lock;
	u32 inflight = 0;	     // operations running (close waits for them)
	ruk_list_head close_wait; // the closer
	bool closing = false;	     // kernel streams: closed, released by the last operation
	// Streams.
	ruk::evfd ev;
	std::atomic<bool> registered{false};
	ruk::stream_dir rd, wr;
	// In-process pipes: the ring read and the ring written.
	ruk::upipe_ring *rx = nullptr;
	ruk::upipe_ring *tx = nullptr;
};

namespace ruk {

ruk_co_file *file_new(file_kind kind, int fd);
// Counts an operation in flight for close; false if the file is closing.
void file_op_begin(ruk_co_file *f);
void file_op_end(ruk_co_file *f);
// Waits (from a coroutine) until no operation is in flight.
void file_wait_idle(ruk_co_file *f);

// Every transfer and readiness wait that a caller makes on a stream or TLS
// socket starts here: once the coroutine's context deadline has passed it
// gives RUK_WAIT_TIMEDOUT at once, even when the call would not have to wait, so that
// coroutines that hand over to each other by yielding and never park still
// stop at their deadline. 0 for other kinds, and otherwise. The TLS layer's
// own calls into its transport do not come through here, so a close still
// gets its close_notify out after the deadline.
int stream_deadline_check(const ruk_co_file *f);

// Asynchronous I/O (aio.cpp).
s64 aio_rw(ruk_co_aio_ctx *ctx, int fd, u16 opcode, const struct iovec *iov, int cnt, u64 off);

// Streams and in-process pipes (pipe.cpp).
s64 stream_read(ruk_co_file *f, void *buf, u64 len, u32 flags);
s64 stream_write(ruk_co_file *f, const void *buf, u64 len, u32 flags);
s64 stream_readv(ruk_co_file *f, const struct iovec *iov, int cnt);
s64 stream_writev(ruk_co_file *f, const struct iovec *iov, int cnt);
// Wakes the coroutines waiting on the file with -9; the last operation in
// flight releases it.
int stream_close(ruk_co_file *f);
int stream_io_wait(ruk_co_file *f, u32 events, int32_t *ms);

// A stream owned by another file (the transport of a TLS socket).
// stream_pin keeps the record; stream_abort ends the waits parked on it with
// -9 and refuses new ones; stream_unpin closes and releases it. Call them in
// this order, once each.
void stream_pin(ruk_co_file *f);
void stream_abort(ruk_co_file *f);
void stream_unpin(ruk_co_file *f);

// TLS sockets (ssl_io.cpp), dispatched by kind from the coroutine-file calls.
s64 tls_read(ruk_co_file *f, void *buf, u64 len, u32 flags);
s64 tls_write(ruk_co_file *f, const void *buf, u64 len, u32 flags);
s64 tls_readv(ruk_co_file *f, const struct iovec *iov, int cnt);
s64 tls_writev(ruk_co_file *f, const struct iovec *iov, int cnt);
int tls_shutdown(ruk_co_file *f, int how);
int tls_io_wait(ruk_co_file *f, u32 events, int32_t *ms);
int tls_close(ruk_co_file *f); // ssl.cpp

// Kernel streams, for the socket calls (net_sock.cpp). An operation runs
// between stream_op_begin (false: the file is closing, give -9) and
// stream_op_end. A try that may park reads the direction's counter first;
// stream_wait_ready waits until a poll would report the direction ready
// (deadline 0: none). Waits give RUK_WAIT_TIMEDOUT, RUK_WAIT_CANCELLED or -9
// (closed).
bool stream_op_begin(ruk_co_file *f);
void stream_op_end(ruk_co_file *f);
u32 stream_seq(ruk_co_file *f, stream_dir &d);
int stream_wait_after(ruk_co_file *f, stream_dir &d, u32 seq);
int stream_wait_ready(ruk_co_file *f, bool write, u64 deadline);

} // namespace ruk
