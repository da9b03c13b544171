// The two copy loops of the relay.
#include "relay_copy.h"

#include <errno.h>
#include <stdint.h>

#include <ruk/log.h>
#include <ruk/mem.h>

#define NOINLINE __attribute__((noinline))

// Traces at level 7 under the name of the side (writer or reader).
#define SIDE_TRACE(side, ...) \
	do { \
		if (ruk_log_enabled(7)) \
			ruk_trace(7, (side), __VA_ARGS__); \
	} while (0)

namespace {

constexpr u64 piece = 4096;

// A page-aligned buffer of one piece from tracked memory (which aligns to 16
// bytes only; O_DIRECT needs the page).
struct page_buf {
	void *mem;
	u8 *p;
	page_buf()
	{
		mem = ruk_malloc_nofail(2 * piece);
		p = static_cast<u8 *>(mem) + (piece - reinterpret_cast<uintptr_t>(mem) % piece) % piece;
	}
	page_buf(const page_buf &) = delete;
	page_buf &operator=(const page_buf &) = delete;
	~page_buf() { ruk_free(mem); }
};

// Logs a failed transfer and marks the relay failed; returns `rc`.
s64 failed(relay *r, const char *side, const char *call, s64 rc)
{
	ruk_log_syserror(0, int(-rc), "%s: %s", side, call);
	if (!r->error)
		r->error = int(rc);
	r->status = 1;
	return rc;
}

s64 send_loop(relay *r, const char *side)
{
	page_buf buf;
	for (u64 off = 0;;) {
		s64 n = ruk_co_file_read(r->in, buf.p, piece, off);
		SIDE_TRACE(side, "read %d", int(n));
		if (n < 0)
			return failed(r, side, "ruk_co_file_read", n);
		if (n == 0)
			return 0;
		s64 w = ruk_co_file_write(r->stream_wr, buf.p, u64(n), 0);
		if (w < 0)
			return failed(r, side, "ruk_co_file_write", w);
		RUK_CHECK(w == n);
		off += u64(n);
	}
}

s64 receive_loop(relay *r, const char *side)
{
	page_buf buf;
	for (u64 off = 0;;) {
		s64 n = r->direct ? ruk_co_file_read_ex(r->stream_rd, buf.p, piece, RUK_CO_IO_FULL)
				  : ruk_co_file_read(r->stream_rd, buf.p, piece, 0);
		SIDE_TRACE(side, "read %d", int(n));
		if (n < 0)
			return failed(r, side, "ruk_co_file_read", n);
		if (r->direct && u64(n) < piece)
			n = 0; // the end of the stream: the tail of less than a page is dropped
		if (n == 0) {
			int rc = ruk_co_file_sync(r->out);
			// -EINVAL: a file that cannot be synced (a device such as /dev/null).
			return rc < 0 && rc != -EINVAL ? failed(r, side, "ruk_co_file_sync", rc) : 0;
		}
		s64 w = ruk_co_file_write(r->out, buf.p, u64(n), off);
		if (w < 0)
			return failed(r, side, "ruk_co_file_write", w);
		RUK_CHECK(w == n);
		off += u64(n);
	}
}

// One side's coroutine: make its stream end if needed, copy, close the end.
void run_side(relay *r, const char *side, void (*open_end)(relay *),
	      s64 (*copy_loop)(relay *, const char *), ruk_co_file **end)
{
	SIDE_TRACE(side, "enter");
	if (open_end)
		open_end(r);
	s64 rc = copy_loop(r, side);
	ruk_co_file_close(*end);
	*end = nullptr;
	SIDE_TRACE(side, "leave %d", int(rc));
	ruk_co_waitgroup_done(r->done);
}

} // namespace

NOINLINE void writer(void *arg)
{
	auto *r = static_cast<relay *>(arg);
	run_side(r, __func__, r->open_writer_end, send_loop, &r->stream_wr);
}

NOINLINE void reader(void *arg)
{
	auto *r = static_cast<relay *>(arg);
	run_side(r, __func__, r->open_reader_end, receive_loop, &r->stream_rd);
}
