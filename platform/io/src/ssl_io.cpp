// TLS sockets: the handshake, reads, writes, shutdown and readiness waits.
//
// Every call into OpenSSL is one non-blocking step under the socket's SSL
// lock (ssl_step). A step that needs the transport returns what it waits for;
// the caller then parks on the transport with no lock held and steps again.
// The transport's readiness waits check its state before they park (a kernel
// stream polls its descriptor, an in-process pipe looks at its ring), so
// readiness that came between the step and the wait is never lost.
//
// Once the handshake is done the directions share nothing but the SSL lock:
// renegotiation is off, so a write never has to read, and a writer parked on
// a full transport leaves the lock free for the reader.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <sys/socket.h>

#include "ruk/context.h"
#include "ruk/net.h"
#include "ruk/ssl.h"
#include "ssl_int.h"

namespace ruk {

namespace {

enum direction { RD, WR };

// Plaintext bytes per record: writev fills records to this size.
constexpr size_t record_bytes = SSL3_RT_MAX_PLAIN_LENGTH;

// The outcome of one step.
struct step {
	bool ok = false; // the call succeeded; r holds the bytes it moved
	u32 want = 0;	 // RUK_IO_READ or RUK_IO_WRITE: wait for it, then step again
	s64 r = 0;	 // without ok or want: 0 at close_notify, or the error
};

char *text_of(tls_sock *t, direction d)
{
	return d == RD ? t->rd_text : t->wr_text;
}

// Names the failure of the step that just ended, from the thread's error
// queue, which it then empties. Under the SSL lock, before any switch: the
// queue belongs to the thread, and other coroutines run on it.
void take_error_text_locked(tls_sock *t, direction d, int ssl_err)
{
	char *out = text_of(t, d);
	unsigned long e = ERR_peek_error();
	const char *reason = e ? ERR_reason_error_string(e) : nullptr;
	char alt[128];
	if (!reason) {
		if (e)
			ERR_error_string_n(e, alt, sizeof(alt));
		else
			snprintf(alt, sizeof(alt), "TLS failure (SSL error %d)", ssl_err);
		reason = alt;
	}
	long v = SSL_get_verify_result(t->ssl);
	if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
	    v != X509_V_OK)
		snprintf(out, tls_text_len, "%s: %s", reason, X509_verify_cert_error_string(v));
	else
		snprintf(out, tls_text_len, "%s", reason);
	ERR_clear_error();
}

// One call into OpenSSL: call(ssl, &bytes) is an SSL_* call returning > 0 on
// success. A transport failure gives its errno, not -99999.
template <class Call>
step ssl_step(tls_sock *t, direction d, Call call)
{
	spin_guard g(t->ssl_lock);
	if (t->ssl_closed)
		return {.r = -EBADF};
	ERR_clear_error();
	t->bio_err = 0;
	size_t n = 0;
	int rc = call(t->ssl, &n);
	if (rc > 0)
		return {.ok = true, .r = (s64)n};
	int e = SSL_get_error(t->ssl, rc);
	switch (e) {
	case SSL_ERROR_WANT_READ:
		return {.want = RUK_IO_READ};
	case SSL_ERROR_WANT_WRITE:
		return {.want = RUK_IO_WRITE};
	case SSL_ERROR_ZERO_RETURN:
		return {};
	case SSL_ERROR_SYSCALL:
		if (t->bio_err) {
			ERR_clear_error();
			return {.r = t->bio_err};
		}
		[[fallthrough]];
	default:
		take_error_text_locked(t, d, e);
		return {.r = -RUK_SSL_ERROR};
	}
}

// Parks until the transport is ready for `want`: 0, or the wait's RUK_WAIT_TIMEDOUT,
// RUK_WAIT_CANCELLED or -9 (closed).
int transport_wait(tls_sock *t, u32 want)
{
	return stream_io_wait(t->inner, want, nullptr);
}

// Runs the handshake to its end; the caller is the handshake's driver.
int drive_handshake(tls_sock *t, direction d)
{
	for (;;) {
		step s = ssl_step(t, d, [t](SSL *ssl, size_t *) {
			if (!t->started) {
				t->started = true;
				bool verify = t->role.load() == ROLE_CLIENT && !t->no_verify;
				SSL_set_verify(ssl, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
			}
			return SSL_do_handshake(ssl);
		});
		if (s.ok)
			return 0;
		if (!s.want) {
			if (s.r)
				return (int)s.r;
			// close_notify in the middle of a handshake
			spin_guard g(t->ssl_lock);
			snprintf(text_of(t, d), tls_text_len, "peer closed the connection during the handshake");
			return -RUK_SSL_ERROR;
		}
		if (int e = transport_wait(t, s.want))
			return e;
	}
}

// The handshake's failure for a caller in direction d; t->lock held.
int handshake_failed_locked(tls_sock *t, direction d)
{
	if (t->hs_err == -RUK_SSL_ERROR) {
		spin_guard g(t->ssl_lock);
		memcpy(text_of(t, d), t->hs_text, tls_text_len);
	}
	return t->hs_err;
}

// Makes sure the handshake is done: the first caller drives it, later ones
// wait for it on the handshake condition. 0 or the error to return.
int handshake(tls_sock *t, direction d)
{
	if (t->hs.load(std::memory_order_acquire) == HS_DONE)
		return 0;
	if (t->role.load() == ROLE_NONE)
		return -EINVAL;
	{
		spin_guard g(t->lock);
		for (;;) {
			if (t->closing)
				return -EBADF;
			int s = t->hs.load(std::memory_order_relaxed);
			if (s == HS_DONE)
				return 0;
			if (s == HS_FAILED)
				return handshake_failed_locked(t, d);
			if (s == HS_IDLE)
				break;
			if (int e = ruk_co_cond_wait_cancelable(&t->hs_cond))
				return e;
		}
		t->hs.store(HS_RUNNING, std::memory_order_relaxed);
	}
	int r = drive_handshake(t, d);
	spin_guard g(t->lock);
	if (!r) {
		t->hs.store(HS_DONE, std::memory_order_release);
	} else if (r == -ETIMEDOUT || r == -ECANCELED || r == -EBADF) {
		t->hs.store(HS_IDLE, std::memory_order_relaxed); // the next call resumes it
	} else {
		t->hs_err = r;
		if (r == -RUK_SSL_ERROR) {
			spin_guard sg(t->ssl_lock);
			memcpy(t->hs_text, text_of(t, d), tls_text_len);
		}
		t->hs.store(HS_FAILED, std::memory_order_release);
	}
	ruk_co_cond_broadcast(&t->hs_cond);
	return r;
}

// The write direction fails for good with e (the first such error stays).
int write_failed(tls_sock *t, int e)
{
	int none = 0;
	t->wr_dead.compare_exchange_strong(none, e);
	return e;
}

// Writes all of buf. A write that stops after OpenSSL took its bytes leaves
// a record half sent, which only the same bytes may complete (a retry with
// other bytes would be reported as written while the old record goes out):
// the direction then fails for good with that error.
s64 write_all(tls_sock *t, const char *buf, size_t len)
{
	size_t done = 0;
	while (done < len) {
		step s = ssl_step(t, WR, [&](SSL *ssl, size_t *n) {
			return SSL_write_ex(ssl, buf + done, len - done, n);
		});
		if (s.ok) {
			done += (size_t)s.r;
			continue;
		}
		if (!s.want) // a close_notify seen here means the peer ended the session
			return write_failed(t, s.r ? (int)s.r : -EPIPE);
		if (int e = transport_wait(t, s.want))
			return write_failed(t, e);
	}
	return (s64)done;
}

// The checks before a read: 0 to go on, or the error to return.
int read_start(tls_sock *t, const tls_op &op)
{
	return op.err ? op.err : stream_take_pending(t->rd);
}

// The checks before a write: 0 to go on, or the error to return.
int write_start(tls_sock *t, const tls_op &op, u32 flags)
{
	if (flags & RUK_CO_IO_NOWAIT)
		return -EINVAL;
	if (op.err)
		return op.err;
	if (int e = t->wr_dead.load())
		return e;
	return handshake(t, WR);
}

} // namespace

s64 tls_read(ruk_co_file *f, void *buf, u64 len, u32 flags)
{
	auto *t = static_cast<tls_sock *>(f);
	if (flags & RUK_CO_IO_NOWAIT)
		return -EINVAL;
	tls_op op(t);
	if (int e = read_start(t, op))
		return e;
	if (!len)
		return 0;
	if (int e = handshake(t, RD))
		return e;
	char *p = static_cast<char *>(buf);
	u64 done = 0;
	for (;;) {
		step s = ssl_step(t, RD, [&](SSL *ssl, size_t *n) {
			return SSL_read_ex(ssl, p + done, len - done, n);
		});
		if (s.ok) {
			done += (u64)s.r;
			if (done == len || !(flags & RUK_CO_IO_FULL))
				return (s64)done;
			continue;
		}
		if (!s.want)
			return stream_finish(t->rd, done, (int)s.r);
		if (int e = transport_wait(t, s.want))
			return stream_finish(t->rd, done, e);
	}
}

// Fills the buffers in turn; returns once it has bytes and the next record
// would have to wait.
s64 tls_readv(ruk_co_file *f, const struct iovec *iov, int cnt)
{
	auto *t = static_cast<tls_sock *>(f);
	if (cnt < 0 || cnt > IOV_MAX)
		return -EINVAL;
	tls_op op(t);
	if (int e = read_start(t, op))
		return e;
	int i = 0;
	auto skip_empty = [&] {
		while (i < cnt && !iov[i].iov_len)
			i++;
	};
	skip_empty();
	if (i == cnt)
		return 0;
	if (int e = handshake(t, RD))
		return e;
	u64 done = 0;
	size_t at = 0; // bytes of iov[i] filled
	while (i < cnt) {
		char *p = static_cast<char *>(iov[i].iov_base) + at;
		size_t room = iov[i].iov_len - at;
		step s = ssl_step(t, RD, [&](SSL *ssl, size_t *n) { return SSL_read_ex(ssl, p, room, n); });
		if (s.ok) {
			done += (u64)s.r;
			at += (size_t)s.r;
			if (at == iov[i].iov_len) {
				i++;
				at = 0;
				skip_empty();
			}
			continue;
		}
		if (!s.want)
			return stream_finish(t->rd, done, (int)s.r);
		if (done)
			break;
		if (int e = transport_wait(t, s.want))
			return e;
	}
	return (s64)done;
}

s64 tls_write(ruk_co_file *f, const void *buf, u64 len, u32 flags)
{
	auto *t = static_cast<tls_sock *>(f);
	tls_op op(t);
	if (!len)
		return op.err ? op.err : 0;
	if (int e = write_start(t, op, flags))
		return e;
	return write_all(t, static_cast<const char *>(buf), len);
}

// Small buffers are gathered into full records; a buffer's whole records go
// straight from it.
s64 tls_writev(ruk_co_file *f, const struct iovec *iov, int cnt)
{
	auto *t = static_cast<tls_sock *>(f);
	if (cnt < 0 || cnt > IOV_MAX)
		return -EINVAL;
	tls_op op(t);
	size_t bytes = 0;
	for (int i = 0; i < cnt; i++)
		bytes += iov[i].iov_len;
	if (!bytes)
		return op.err ? op.err : 0;
	if (int e = write_start(t, op, 0))
		return e;
	char stage[record_bytes];
	size_t staged = 0;
	s64 total = 0;
	auto put = [&](const char *p, size_t n) -> s64 {
		s64 w = write_all(t, p, n);
		if (w > 0)
			total += w;
		return w;
	};
	for (int i = 0; i < cnt; i++) {
		const char *p = static_cast<const char *>(iov[i].iov_base);
		size_t n = iov[i].iov_len;
		if (!n)
			continue; // an empty buffer may have a null base
		if (staged) {
			size_t take = std::min(n, record_bytes - staged);
			memcpy(stage + staged, p, take);
			staged += take;
			p += take;
			n -= take;
			if (staged < record_bytes)
				continue;
			if (s64 w = put(stage, staged); w < 0)
				return w;
			staged = 0;
		}
		size_t whole = n - n % record_bytes;
		if (i == cnt - 1)
			whole = n; // nothing follows to fill the last record
		if (whole) {
			if (s64 w = put(p, whole); w < 0)
				return w;
		}
		memcpy(stage, p + whole, n - whole);
		staged = n - whole;
	}
	if (staged)
		if (s64 w = put(stage, staged); w < 0)
			return w;
	return total;
}

// close_notify (for SHUT_WR and SHUT_RDWR), then the transport's own
// shutdown. An in-process pipe has none: the close_notify ends the peer's
// reads.
int tls_shutdown(ruk_co_file *f, int how)
{
	auto *t = static_cast<tls_sock *>(f);
	if (how != SHUT_RD && how != SHUT_WR && how != SHUT_RDWR)
		return -EINVAL;
	tls_op op(t);
	if (op.err)
		return op.err;
	if (how != SHUT_RD && t->hs.load(std::memory_order_acquire) == HS_DONE) {
		if (int e = t->wr_dead.load())
			return e;
		for (;;) {
			// 0: sent, the peer's close_notify not yet seen.
			step s = ssl_step(t, WR, [](SSL *ssl, size_t *) {
				int r = SSL_shutdown(ssl);
				return r == 0 ? 1 : r;
			});
			if (s.ok)
				break;
			if (!s.want)
				return write_failed(t, s.r ? (int)s.r : -EPIPE);
			if (int e = transport_wait(t, s.want))
				return write_failed(t, e);
		}
	}
	if (t->inner->kind == FK_UPIPE)
		return 0;
	return ruk_co_file_shutdown(t->inner, how);
}

// Readable: decrypted or buffered bytes are waiting, or the transport is
// readable. Writable: the transport is.
int tls_io_wait(ruk_co_file *f, u32 events, int32_t *ms)
{
	auto *t = static_cast<tls_sock *>(f);
	tls_op op(t);
	if (op.err)
		return op.err;
	if (events & RUK_IO_READ) {
		spin_guard g(t->ssl_lock);
		if (!t->ssl_closed && SSL_has_pending(t->ssl))
			return 0;
	}
	return stream_io_wait(t->inner, events, ms);
}

} // namespace ruk

using namespace ruk;

extern "C" int ruk_ssl_socket_handshake(ruk_co_file *f)
{
	tls_sock *t = tls_of(f);
	if (!t)
		return -EINVAL;
	tls_op op(t);
	if (op.err)
		return op.err;
	return handshake(t, WR);
}
