// Stream files (non-blocking descriptors with readiness waits: kernel pipes
// now, sockets later) and in-process pipes (rings).
//
// Readiness model: try the transfer, park on EAGAIN (or an empty or full
// ring). Bytes reach the caller's buffer only inside its call, so a read that
// has ended never gets data later. Waits are cancelable through the
// coroutine's context; when bytes already moved, the call returns their count
// and the error is held for the next call.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "co_file_int.h"
#include "co_int.h"
#include "ruk/context.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace ruk {

struct upipe_ring {
	spinlock lock;
	char *buf = nullptr;
	u32 size = 0;
	u64 rpos = 0, wpos = 0; // bytes read and written so far
	bool rclosed = false, wclosed = false;
	int refs = 2;
	ruk_list_head rwait, wwait;
};

namespace {

// --------------------------------------------------------------- waiting

// Parks on q until woken, the deadline or cancellation. `lock` is held on
// entry and on return; `stale` is checked after preparing, under the lock.
template <class Stale>
int park(spinlock &lock, ruk_list_head *q, const char *what, u64 deadline, Stale stale)
{
	waiter_node n{{}, ruk_co_prepare_wait(what)};
	if (stale()) {
		lock.unlock();
		ruk_co_unprepare_wait();
		lock.lock();
		return 0;
	}
	ruk_list_add_tail(&n.link, q);
	lock.unlock();
	int r = ruk_co_wait_prepared(deadline, true);
	lock.lock();
	ruk_list_del(&n.link);
	return r;
}

// Result of a transfer that moved `done` bytes before error `err`.
s64 finish(stream_dir &d, u64 done, int err)
{
	if (!done)
		return err;
	d.pending_err = err;
	return (s64)done;
}

// ------------------------------------------------------------ kernel streams

void on_ready(stream_dir &d, ruk_co_file *f)
{
	spin_guard g(f->lock);
	d.seq++;
	wake_waiters(&d.waiters);
}

void on_read_ready(evfd *, void *arg)
{
	auto *f = static_cast<ruk_co_file *>(arg);
	on_ready(f->rd, f);
}

void on_write_ready(evfd *, void *arg)
{
	auto *f = static_cast<ruk_co_file *>(arg);
	on_ready(f->wr, f);
}

// Registers the descriptor once, edge-triggered, on the loop of first use.
int ensure_registered(ruk_co_file *f)
{
	if (f->registered.load(std::memory_order_acquire))
		return 0;
	spin_guard g(f->lock);
	if (f->registered.load(std::memory_order_relaxed))
		return 0;
	ruk_process_priv *p = current_process();
	if (!p)
		return -EINVAL;
	int e = evfd_register(p, &f->ev, f->fd, true, on_read_ready, on_write_ready, f);
	if (!e)
		f->registered.store(true, std::memory_order_release);
	return e;
}

// Waits for readiness of direction d after a try that started at `seq`.
// 0 (try again) or the wait's error.
int stream_wait(ruk_co_file *f, stream_dir &d, short pev, u32 seq, u64 deadline)
{
	if (!can_wait()) {
		struct pollfd pfd{f->fd, pev, 0};
		int ms = deadline ? (int)((deadline - ruk_co_now_us() + 999) / 1000) : -1;
		int n = poll(&pfd, 1, ms);
		return n < 0 ? (errno == EINTR ? 0 : -errno) : n == 0 ? -ETIMEDOUT : 0;
	}
	if (int e = ensure_registered(f))
		return e;
	spin_guard g(f->lock);
	return park(f->lock, &d.waiters, "stream wait", deadline, [&] { return d.seq != seq; });
}

u32 seq_of(ruk_co_file *f, stream_dir &d)
{
	spin_guard g(f->lock);
	return d.seq;
}

s64 kstream_read(ruk_co_file *f, char *buf, u64 len, u32 flags)
{
	u64 done = 0;
	while (done < len) {
		u32 seq = seq_of(f, f->rd);
		ssize_t n = ::read(f->fd, buf + done, len - done);
		if (n > 0) {
			done += (u64)n;
			if (!(flags & RUK_CO_IO_FULL))
				break;
			continue;
		}
		if (n == 0)
			break;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			return finish(f->rd, done, -errno);
		if (int e = stream_wait(f, f->rd, POLLIN, seq, 0))
			return finish(f->rd, done, e);
	}
	return (s64)done;
}

// write(2) on a pipe whose reader is gone raises SIGPIPE: hold it blocked
// and take a pending one away, so that the caller gets -32 only.
ssize_t write_nosigpipe(int fd, const char *buf, size_t len)
{
	sigset_t pipe_set, old;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
	ssize_t n = ::write(fd, buf, len);
	int err = errno;
	if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
		struct timespec zero{};
		sigtimedwait(&pipe_set, nullptr, &zero);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	errno = err;
	return n;
}

s64 kstream_write(ruk_co_file *f, const char *buf, u64 len)
{
	u64 done = 0;
	while (done < len) {
		u32 seq = seq_of(f, f->wr);
		ssize_t n = write_nosigpipe(f->fd, buf + done, len - done);
		if (n >= 0) {
			done += (u64)n;
			continue;
		}
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			return finish(f->wr, done, -errno);
		if (int e = stream_wait(f, f->wr, POLLOUT, seq, 0))
			return finish(f->wr, done, e);
	}
	return (s64)done;
}

// ------------------------------------------------------------- upipe rings

upipe_ring *ring_new(u32 size)
{
	auto *r = new upipe_ring;
	r->size = size ? size : 1;
	r->buf = static_cast<char *>(ruk_malloc_nofail(r->size));
	ruk_list_init(&r->rwait);
	ruk_list_init(&r->wwait);
	return r;
}

void ring_put(upipe_ring *r)
{
	bool last;
	{
		spin_guard g(r->lock);
		last = --r->refs == 0;
	}
	if (last) {
		ruk_free(r->buf);
		delete r;
	}
}

// Copies between the ring and buf; ring lock held.
void ring_copy_out(upipe_ring *r, char *dst, u64 n)
{
	u64 at = r->rpos % r->size;
	u64 first = std::min<u64>(n, r->size - at);
	memcpy(dst, r->buf + at, first);
	memcpy(dst + first, r->buf, n - first);
	r->rpos += n;
}

void ring_copy_in(upipe_ring *r, const char *src, u64 n)
{
	u64 at = r->wpos % r->size;
	u64 first = std::min<u64>(n, r->size - at);
	memcpy(r->buf + at, src, first);
	memcpy(r->buf, src + first, n - first);
	r->wpos += n;
}

s64 upipe_read(ruk_co_file *f, char *buf, u64 len, u32 flags)
{
	upipe_ring *r = f->rx;
	if (!r)
		return -EBADF;
	u64 done = 0;
	spin_guard g(r->lock);
	while (done < len) {
		u64 avail = r->wpos - r->rpos;
		if (avail) {
			u64 n = std::min(avail, len - done);
			ring_copy_out(r, buf + done, n);
			done += n;
			wake_waiters(&r->wwait);
			if (!(flags & RUK_CO_IO_FULL))
				break;
			continue;
		}
		if (r->wclosed)
			break;
		int e = park(r->lock, &r->rwait, "upipe read", 0,
			     [r] { return r->wpos != r->rpos || r->wclosed; });
		if (e)
			return finish(f->rd, done, e);
	}
	return (s64)done;
}

s64 upipe_write(ruk_co_file *f, const char *buf, u64 len)
{
	upipe_ring *r = f->tx;
	if (!r)
		return -EBADF;
	u64 done = 0;
	spin_guard g(r->lock);
	while (done < len) {
		if (r->rclosed)
			return finish(f->wr, done, -EPIPE);
		u64 space = r->size - (r->wpos - r->rpos);
		if (space) {
			u64 n = std::min(space, len - done);
			ring_copy_in(r, buf + done, n);
			done += n;
			wake_waiters(&r->rwait);
			continue;
		}
		int e = park(r->lock, &r->wwait, "upipe write", 0,
			     [r] { return r->wpos - r->rpos < r->size || r->rclosed; });
		if (e)
			return finish(f->wr, done, e);
	}
	return (s64)done;
}

void upipe_close_end(ruk_co_file *f)
{
	if (upipe_ring *r = f->rx) {
		{
			spin_guard g(r->lock);
			r->rclosed = true;
			wake_waiters(&r->wwait);
		}
		ring_put(r);
	}
	if (upipe_ring *r = f->tx) {
		{
			spin_guard g(r->lock);
			r->wclosed = true;
			wake_waiters(&r->rwait);
		}
		ring_put(r);
	}
}

// Held back error of the last call, if any.
int take_pending(stream_dir &d)
{
	int e = d.pending_err;
	d.pending_err = 0;
	return e;
}

void stream_free(evfd *, void *arg)
{
	auto *f = static_cast<ruk_co_file *>(arg);
	::close(f->fd);
	delete f;
}

} // namespace

s64 stream_read(ruk_co_file *f, void *buf, u64 len, u32 flags)
{
	if (int e = take_pending(f->rd))
		return e;
	if (!len)
		return 0;
	char *b = static_cast<char *>(buf);
	return f->kind == FK_UPIPE ? upipe_read(f, b, len, flags) : kstream_read(f, b, len, flags);
}

s64 stream_write(ruk_co_file *f, const void *buf, u64 len)
{
	if (int e = take_pending(f->wr))
		return e;
	const char *b = static_cast<const char *>(buf);
	return f->kind == FK_UPIPE ? upipe_write(f, b, len) : kstream_write(f, b, len);
}

int stream_close(ruk_co_file *f)
{
	if (f->kind == FK_UPIPE) {
		upipe_close_end(f);
		delete f;
		return 0;
	}
	if (!f->registered.load(std::memory_order_acquire)) {
		int r = ::close(f->fd) < 0 ? -errno : 0;
		delete f;
		return r;
	}
	// Unregistered on its loop; the descriptor closes when no event of it
	// can be dispatched any more.
	auto unreg = [](void *a) {
		auto *ff = static_cast<ruk_co_file *>(a);
		evfd_unregister(&ff->ev, stream_free);
	};
	if (cur_loop() == f->ev.loop)
		unreg(f);
	else
		call_on_loop(f->ev.loop->proc, f->ev.loop->index, unreg, f);
	return 0;
}

int stream_io_wait(ruk_co_file *f, u32 events, int32_t *ms)
{
	u64 deadline = ruk_co_deadline_ms(ms);
	int r;
	if (f->kind == FK_UPIPE) {
		upipe_ring *r_in = f->rx, *r_out = f->tx;
		upipe_ring *ring = (events & EPOLLIN) ? r_in : r_out;
		if (!ring)
			return -EBADF;
		bool in = (events & EPOLLIN) && ring == r_in;
		spin_guard g(ring->lock);
		auto ready = [&] {
			return in ? ring->wpos != ring->rpos || ring->wclosed
				  : ring->wpos - ring->rpos < ring->size || ring->rclosed;
		};
		r = 0;
		while (!ready() && !r)
			r = park(ring->lock, in ? &ring->rwait : &ring->wwait, "ruk_co_io_wait_cancelable",
				 deadline, ready);
	} else {
		bool in = events & EPOLLIN;
		stream_dir &d = in ? f->rd : f->wr;
		for (;;) {
			u32 seq = seq_of(f, d);
			struct pollfd pfd{f->fd, (short)(in ? POLLIN : POLLOUT), 0};
			if (poll(&pfd, 1, 0) > 0) {
				r = 0;
				break;
			}
			if ((r = stream_wait(f, d, pfd.events, seq, deadline)))
				break;
		}
	}
	ruk_co_ms_left(ms, deadline, r);
	return r;
}

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_co_file_pipe(ruk_co_file **rd, ruk_co_file **wr)
{
	int fds[2];
	if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) {
		*rd = *wr = nullptr;
		return -errno;
	}
	*rd = file_new(FK_STREAM, fds[0]);
	*wr = file_new(FK_STREAM, fds[1]);
	return 0;
}

int ruk_co_upipe(u32 size, ruk_co_file **rd, ruk_co_file **wr)
{
	upipe_ring *r = ring_new(size);
	*rd = file_new(FK_UPIPE, -1);
	*wr = file_new(FK_UPIPE, -1);
	(*rd)->rx = r;
	(*wr)->tx = r;
	return 0;
}

int ruk_co_upipe_duplex(u32 size, ruk_co_file **a, ruk_co_file **b)
{
	upipe_ring *ab = ring_new(size), *ba = ring_new(size);
	*a = file_new(FK_UPIPE, -1);
	*b = file_new(FK_UPIPE, -1);
	(*a)->tx = ab;
	(*b)->rx = ab;
	(*b)->tx = ba;
	(*a)->rx = ba;
	return 0;
}

} // extern "C"
