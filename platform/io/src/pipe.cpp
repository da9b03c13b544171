// Stream files (non-blocking descriptors with readiness waits: kernel pipes,
// sockets and listeners) and in-process pipes (rings).
//
// Readiness model: try the transfer, park on EAGAIN (or an empty or full
// ring). Bytes reach the caller's buffer only inside its call, so a read that
// has ended never gets data later. Waits are cancelable through the
// coroutine's context; when bytes already moved, the call returns their count
// and the error is held for the next call.
//
// Closing a kernel stream wakes its waiters, which return -9; the record and
// descriptor go once the last operation in flight has left.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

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
	// The reading (writing) end is being closed by its owner: readiness
	// waits on that end end with -9.
	bool rclosing = false, wclosing = false;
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
	int r = park(f->lock, &d.waiters, "stream wait", deadline,
		     [&] { return d.seq != seq || f->closing; });
	return f->closing ? -EBADF : r;
}

u32 seq_of(ruk_co_file *f, stream_dir &d)
{
	spin_guard g(f->lock);
	return d.seq;
}

// Steps past `bytes` moved and past empty entries.
void iov_advance(struct iovec *&iov, int &cnt, size_t bytes)
{
	while (cnt > 0 && bytes >= iov->iov_len) {
		bytes -= iov->iov_len;
		iov++;
		cnt--;
	}
	if (cnt > 0) {
		iov->iov_base = static_cast<char *>(iov->iov_base) + bytes;
		iov->iov_len -= bytes;
	}
}

// writev(2) on a pipe whose reader is gone raises SIGPIPE: hold it blocked
// and take a pending one away, so that the caller gets -32 only.
ssize_t writev_nosigpipe(int fd, const struct iovec *iov, int cnt)
{
	sigset_t pipe_set, old;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
	ssize_t n = ::writev(fd, iov, cnt);
	int err = errno;
	if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
		struct timespec zero{};
		sigtimedwait(&pipe_set, nullptr, &zero);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	errno = err;
	return n;
}

// One system call: sockets send with MSG_NOSIGNAL, pipes write with SIGPIPE
// held; reads take every buffer at once.
ssize_t sys_xfer(ruk_co_file *f, bool wr, const struct iovec *iov, int cnt)
{
	if (!wr)
		return cnt == 1 ? ::read(f->fd, iov->iov_base, iov->iov_len) : ::readv(f->fd, iov, cnt);
	if (f->kind != FK_SOCKET)
		return writev_nosigpipe(f->fd, iov, cnt);
	if (cnt == 1)
		return ::send(f->fd, iov->iov_base, iov->iov_len, MSG_NOSIGNAL);
	struct msghdr mh{};
	mh.msg_iov = const_cast<struct iovec *>(iov);
	mh.msg_iovlen = (size_t)cnt;
	return ::sendmsg(f->fd, &mh, MSG_NOSIGNAL);
}

// Moves bytes through iov (a copy the call may advance). A read returns
// after the first bytes unless RUK_CO_IO_FULL; a write moves everything.
s64 kstream_xfer(ruk_co_file *f, bool wr, struct iovec *iov, int cnt, u32 flags)
{
	stream_dir &d = wr ? f->wr : f->rd;
	u64 done = 0;
	iov_advance(iov, cnt, 0);
	while (cnt > 0) {
		u32 seq = seq_of(f, d);
		ssize_t n = sys_xfer(f, wr, iov, cnt);
		if (n > 0 || (n == 0 && wr)) {
			done += (u64)n;
			iov_advance(iov, cnt, (size_t)n);
			if (!wr && !(flags & RUK_CO_IO_FULL))
				break;
			continue;
		}
		if (n == 0)
			break; // end of stream
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			return stream_finish(d, done, -errno);
		if (flags & RUK_CO_IO_NOWAIT)
			return done ? (s64)done : -EAGAIN;
		if (int e = stream_wait(f, d, wr ? POLLOUT : POLLIN, seq, 0))
			return stream_finish(d, done, e);
	}
	return (s64)done;
}

void teardown(ruk_co_file *f);

// Runs an operation of a kernel stream between stream_op_begin and
// stream_op_end.
template <class Op>
s64 kstream_op(ruk_co_file *f, Op op)
{
	if (!stream_op_begin(f))
		return -EBADF;
	s64 r = op();
	stream_op_end(f);
	return r;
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
		if (flags & RUK_CO_IO_NOWAIT)
			return done ? (s64)done : -EAGAIN;
		int e = park(r->lock, &r->rwait, "upipe read", 0,
			     [r] { return r->wpos != r->rpos || r->wclosed; });
		if (e)
			return stream_finish(f->rd, done, e);
	}
	return (s64)done;
}

s64 upipe_write(ruk_co_file *f, const char *buf, u64 len, u32 flags)
{
	upipe_ring *r = f->tx;
	if (!r)
		return -EBADF;
	u64 done = 0;
	spin_guard g(r->lock);
	while (done < len) {
		if (r->rclosed)
			return stream_finish(f->wr, done, -EPIPE);
		u64 space = r->size - (r->wpos - r->rpos);
		if (space) {
			u64 n = std::min(space, len - done);
			ring_copy_in(r, buf + done, n);
			done += n;
			wake_waiters(&r->rwait);
			continue;
		}
		if (flags & RUK_CO_IO_NOWAIT)
			return done ? (s64)done : -EAGAIN;
		int e = park(r->lock, &r->wwait, "upipe write", 0,
			     [r] { return r->wpos - r->rpos < r->size || r->rclosed; });
		if (e)
			return stream_finish(f->wr, done, e);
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

// Releases a kernel stream once no operation is in flight: the descriptor
// leaves its loop's epoll set and closes at once (so its address can be
// bound again straight away); the record goes at the end of the loop pass,
// when no event of it can be dispatched any more.
void teardown(ruk_co_file *f)
{
	if (!f->registered.load(std::memory_order_acquire)) {
		::close(f->fd);
		delete f;
		return;
	}
	auto unreg = [](void *a) {
		auto *ff = static_cast<ruk_co_file *>(a);
		evfd_unregister(&ff->ev, [](evfd *, void *x) { delete static_cast<ruk_co_file *>(x); });
		::close(ff->fd);
	};
	evloop *l = f->ev.loop;
	if (cur_loop() == l) {
		unreg(f);
	} else if (loops_gone(l->proc)) {
		epoll_ctl(l->epfd, EPOLL_CTL_DEL, f->fd, nullptr);
		::close(f->fd);
		delete f;
	} else {
		call_on_loop(l->proc, l->index, unreg, f);
	}
}

// A copy of the caller's buffers that a transfer may advance.
struct iov_copy {
	static constexpr int inline_n = 16;
	struct iovec small[inline_n];
	std::vector<struct iovec> big;
	struct iovec *v;
	u64 total = 0;

	iov_copy(const struct iovec *iov, int cnt)
	{
		v = small;
		if (cnt > inline_n) {
			big.assign(iov, iov + cnt);
			v = big.data();
		} else if (cnt > 0) {
			memcpy(small, iov, sizeof(*iov) * (size_t)cnt);
		}
		for (int i = 0; i < cnt; i++)
			total += iov[i].iov_len;
	}
};

} // namespace

// Operations in flight on a kernel stream; the last one out after a close
// releases the file.
bool stream_op_begin(ruk_co_file *f)
{
	spin_guard g(f->lock);
	if (f->closing)
		return false;
	f->inflight++;
	return true;
}

void stream_op_end(ruk_co_file *f)
{
	bool last;
	{
		spin_guard g(f->lock);
		last = --f->inflight == 0 && f->closing;
	}
	if (last)
		teardown(f);
}

u32 stream_seq(ruk_co_file *f, stream_dir &d)
{
	return seq_of(f, d);
}

int stream_wait_after(ruk_co_file *f, stream_dir &d, u32 seq)
{
	return stream_wait(f, d, &d == &f->wr ? POLLOUT : POLLIN, seq, 0);
}

int stream_wait_ready(ruk_co_file *f, bool write, u64 deadline)
{
	stream_dir &d = write ? f->wr : f->rd;
	for (;;) {
		u32 seq = seq_of(f, d);
		struct pollfd pfd{f->fd, (short)(write ? POLLOUT : POLLIN), 0};
		if (poll(&pfd, 1, 0) > 0)
			return 0;
		if (int e = stream_wait(f, d, pfd.events, seq, deadline))
			return e;
	}
}

s64 stream_read(ruk_co_file *f, void *buf, u64 len, u32 flags)
{
	if (int e = stream_take_pending(f->rd))
		return e;
	if (!len)
		return 0;
	if (f->kind == FK_UPIPE)
		return upipe_read(f, static_cast<char *>(buf), len, flags);
	struct iovec iov{buf, len};
	return kstream_op(f, [&] { return kstream_xfer(f, false, &iov, 1, flags); });
}

s64 stream_write(ruk_co_file *f, const void *buf, u64 len, u32 flags)
{
	if (int e = stream_take_pending(f->wr))
		return e;
	if (f->kind == FK_UPIPE)
		return upipe_write(f, static_cast<const char *>(buf), len, flags);
	struct iovec iov{const_cast<void *>(buf), len};
	return kstream_op(f, [&] { return kstream_xfer(f, true, &iov, 1, flags); });
}

s64 stream_readv(ruk_co_file *f, const struct iovec *iov, int cnt)
{
	if (f->kind == FK_UPIPE) // a ring fills the first buffer
		return cnt > 0 ? stream_read(f, iov[0].iov_base, iov[0].iov_len, 0) : 0;
	if (int e = stream_take_pending(f->rd))
		return e;
	if (cnt < 0 || cnt > IOV_MAX)
		return -EINVAL;
	iov_copy c(iov, cnt);
	if (!c.total)
		return 0;
	return kstream_op(f, [&] { return kstream_xfer(f, false, c.v, cnt, 0); });
}

s64 stream_writev(ruk_co_file *f, const struct iovec *iov, int cnt)
{
	if (f->kind == FK_UPIPE) {
		s64 total = 0;
		for (int i = 0; i < cnt; i++) {
			s64 n = stream_write(f, iov[i].iov_base, iov[i].iov_len, 0);
			if (n < 0)
				return total ? total : n;
			total += n;
		}
		return total;
	}
	if (int e = stream_take_pending(f->wr))
		return e;
	if (cnt < 0 || cnt > IOV_MAX)
		return -EINVAL;
	iov_copy c(iov, cnt);
	return kstream_op(f, [&] { return kstream_xfer(f, true, c.v, cnt, 0); });
}

int stream_close(ruk_co_file *f)
{
	if (f->kind == FK_UPIPE) {
		upipe_close_end(f);
		delete f;
		return 0;
	}
	// Coroutines waiting on it wake with -9; the last operation to leave
	// releases it.
	bool idle;
	{
		spin_guard g(f->lock);
		f->closing = true;
		wake_waiters(&f->rd.waiters);
		wake_waiters(&f->wr.waiters);
		idle = f->inflight == 0;
	}
	if (idle)
		teardown(f);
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
		auto aborted = [&] { return in ? ring->rclosing : ring->wclosing; };
		auto ready = [&] {
			return aborted() ||
			       (in ? ring->wpos != ring->rpos || ring->wclosed
				   : ring->wpos - ring->rpos < ring->size || ring->rclosed);
		};
		r = 0;
		while (!ready() && !r)
			r = park(ring->lock, in ? &ring->rwait : &ring->wwait, "ruk_co_io_wait_cancelable",
				 deadline, ready);
		if (aborted())
			r = -EBADF;
	} else {
		r = (int)kstream_op(f, [&] { return stream_wait_ready(f, !(events & EPOLLIN), deadline); });
	}
	ruk_co_ms_left(ms, deadline, r);
	return r;
}

void stream_pin(ruk_co_file *f)
{
	bool open = f->kind == FK_UPIPE || stream_op_begin(f);
	RUK_ASSERT(open);
}

void stream_abort(ruk_co_file *f)
{
	if (f->kind != FK_UPIPE) {
		stream_close(f); // the pin keeps the record until stream_unpin
		return;
	}
	if (upipe_ring *r = f->rx) {
		spin_guard g(r->lock);
		r->rclosing = true;
		wake_waiters(&r->rwait);
	}
	if (upipe_ring *r = f->tx) {
		spin_guard g(r->lock);
		r->wclosing = true;
		wake_waiters(&r->wwait);
	}
}

void stream_unpin(ruk_co_file *f)
{
	if (f->kind == FK_UPIPE)
		stream_close(f);
	else
		stream_op_end(f);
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
