// Framed-message sockets over the descriptor registration.
//
// Receive: bytes come through a 64 KiB staging buffer, so one recv serves
// many small frames; the rest of a large body is read straight into the
// message's chunks. Each readiness event takes a bounded share; a share cut
// short with frames still staged continues from the pump timer.
//
// Send: queued messages are gathered into one sendmsg without copying. Sends
// only queue and arm the pump timer, so completions never run inside
// ruk_sockio_send and a burst of sends leaves in few system calls. When the
// socket is full, write interest stays on until the queue drains.
//
// Lifetime: one reference for the owner, dropped when the socket ends, and
// one for the registration, dropped by its destroy at the end of the loop
// pass; so the record outlives every callback on the stack.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "net_int.h"
#include "ruk/errors.h"
#include "ruk/ioconn.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk/sockio.h"
#include "ruk/timer.h"

namespace ruk {

namespace {

constexpr u32 max_hdr = 256;
constexpr u32 stage_size = 64 << 10;
constexpr u32 frames_per_event = 64;
constexpr u64 bytes_per_event = 256 << 10;
constexpr int max_iov = 64;
// A body remainder at least this long skips the staging buffer.
constexpr u32 direct_read_min = 16 << 10;
constexpr int high_prio = 6;

struct sockio_priv {
	ruk_sockio pub{};
	ruk_process *proc = nullptr;
	evloop *loop = nullptr;
	int fd = -1;
	u32 in_hdr = 0, out_hdr = 0;
	ruk_ioconn *ioc = nullptr;
	ruk_timer pump{}; // flushes output, continues a cut-short receive
	int refs = 1;
	bool started = false, ended = false;
	bool write_on = false;	    // write interest on: the socket was full
	bool write_waited = false; // a send waited since the queue last drained
	// Receive.
	u8 *stage = nullptr;
	u32 st_pos = 0, st_len = 0;
	alignas(16) u8 hdr[max_hdr];
	u32 hdr_got = 0;
	ruk_msg *rx = nullptr; // the frame being filled
	u32 rx_pos = 0;
	// Send.
	ruk_list_head outq; // queued, the head possibly in part written
	ruk_list_head doneq; // written, completion pending
	u32 head_sent = 0;
	u32 out_msgs = 0;
	u64 out_bytes = 0;
	u64 bytes_in = 0, bytes_out = 0;
};

sockio_priv *priv(ruk_sockio *s)
{
	return reinterpret_cast<sockio_priv *>(s);
}

void put(sockio_priv *s)
{
	if (--s->refs)
		return;
	ruk_free(s->stage);
	s->~sockio_priv();
	ruk_free(s);
}

// Calls are made on the socket's loop; while no loop runs (before start,
// after the end) the caller's thread is the only one.
void check_thread(sockio_priv *s, const char *call)
{
	if (!loops_gone(s->loop->proc))
		check_loop(s->loop, call);
}

ruk_msg *pop(ruk_list_head *q)
{
	ruk_list_head *n = ruk_list_first(q);
	if (!n)
		return nullptr;
	ruk_list_del(n);
	return ruk_container_of(n, ruk_msg, link);
}

void complete(ruk_msg *m, int err)
{
	m->err = err;
	m->complete(m);
}

int end_code(int err)
{
	return err == ECONNRESET ? -RUK_ERR_CONNRESET : -ruk_errno_to_err(err);
}

// Ends the connection: descriptor, queued output, partial input, closed.
void sock_end(sockio_priv *s, int code)
{
	if (s->ended)
		return;
	s->ended = true;
	del_timer_sync(&s->pump);
	if (ruk_ioconn *ioc = s->ioc) {
		s->ioc = nullptr;
		ruk_ioconn_unregister(ioc);
	}
	::close(s->fd);
	s->fd = -1;
	while (ruk_msg *m = pop(&s->doneq))
		complete(m, 0); // these had left already
	while (ruk_msg *m = pop(&s->outq))
		complete(m, -RUK_ERR_CLOSED);
	s->out_msgs = 0;
	s->out_bytes = 0;
	if (ruk_msg *m = s->rx) {
		s->rx = nullptr;
		ruk_free_msg(m);
	}
	if (s->pub.closed)
		s->pub.closed(&s->pub, code);
	put(s);
}

void pump_soon(sockio_priv *s)
{
	if (!timer_pending(&s->pump))
		mod_timer(&s->pump, 0);
}

// ------------------------------------------------------------------ receive

void deliver(sockio_priv *s)
{
	ruk_msg *m = s->rx;
	s->rx = nullptr;
	m->sock = &s->pub;
	complete(m, 0);
}

// A whole header is in s->hdr: ask the owner for the frame's message.
void frame_begin(sockio_priv *s)
{
	s->hdr_got = 0;
	ruk_msg *m = s->pub.get_msg(&s->pub, s->hdr);
	if (s->ended) { // aborted inside get_msg
		if (m)
			ruk_free_msg(m);
		return;
	}
	if (!m) {
		sock_end(s, -RUK_ERR_BADDATA);
		return;
	}
	RUK_ASSERT(m->rx_off <= m->size);
	s->rx = m;
	s->rx_pos = m->rx_off;
	if (m->rx_off == m->size)
		deliver(s);
}

// Copies staged bytes into the header or the body; true when a frame ended.
bool consume_staged(sockio_priv *s)
{
	u32 avail = s->st_len - s->st_pos;
	const u8 *src = s->stage + s->st_pos;
	if (!s->rx) {
		u32 n = std::min(avail, s->in_hdr - s->hdr_got);
		memcpy(s->hdr + s->hdr_got, src, n);
		s->hdr_got += n;
		s->st_pos += n;
		if (s->hdr_got < s->in_hdr)
			return false;
		frame_begin(s);
		return true;
	}
	ruk_msg *m = s->rx;
	u32 len;
	u8 *dst = static_cast<u8 *>(m->get_chunk(m, s->rx_pos, &len));
	u32 n = std::min({avail, len, m->size - s->rx_pos});
	memcpy(dst, src, n);
	s->rx_pos += n;
	s->st_pos += n;
	if (s->rx_pos < m->size)
		return false;
	deliver(s);
	return true;
}

// Reads the rest of a large body straight into its chunks.
ssize_t read_direct(sockio_priv *s)
{
	ruk_msg *m = s->rx;
	struct iovec iov[max_iov];
	int n = 0;
	u32 off = s->rx_pos;
	u32 end = (u32)std::min<u64>(m->size, off + bytes_per_event);
	while (off < end && n < max_iov) {
		u32 len;
		void *p = m->get_chunk(m, off, &len);
		len = std::min(len, end - off);
		iov[n++] = {p, len};
		off += len;
	}
	ssize_t r = ::readv(s->fd, iov, n);
	if (r > 0)
		s->rx_pos += (u32)r;
	return r;
}

// Takes one receive share: at most frames_per_event frames or about
// bytes_per_event bytes.
void rx_pump(sockio_priv *s)
{
	u32 frames = 0;
	u64 bytes = 0;
	while (!s->ended) {
		bool spent = frames >= frames_per_event || bytes >= bytes_per_event;
		if (s->st_pos < s->st_len) {
			if (spent) {
				pump_soon(s); // staged frames would get no readiness event
				return;
			}
			frames += consume_staged(s);
			continue;
		}
		if (spent)
			return; // the socket stays readable: level-triggered, it comes back
		bool direct = s->rx && s->rx->size - s->rx_pos >= direct_read_min;
		ssize_t n;
		if (direct) {
			n = read_direct(s);
		} else {
			n = ::recv(s->fd, s->stage, stage_size, 0);
			if (n > 0) {
				s->st_pos = 0;
				s->st_len = (u32)n;
			}
		}
		if (n > 0) {
			s->bytes_in += (u64)n;
			bytes += (u64)n;
			if (direct && s->rx_pos == s->rx->size) {
				deliver(s);
				frames++;
			}
			continue;
		}
		if (n == 0) {
			sock_end(s, s->rx || s->hdr_got ? -RUK_ERR_CLOSED : 0);
			return;
		}
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			sock_end(s, end_code(errno));
		return;
	}
}

// --------------------------------------------------------------------- send

// Accounts `bytes` written; whole messages move to the completion queue.
void advance(sockio_priv *s, u64 bytes)
{
	s->bytes_out += bytes;
	s->out_bytes -= bytes;
	while (!ruk_list_empty(&s->outq)) {
		ruk_msg *m = ruk_container_of(s->outq.next, ruk_msg, link);
		u64 left = m->size - s->head_sent;
		if (bytes < left) {
			s->head_sent += (u32)bytes;
			return;
		}
		bytes -= left;
		s->head_sent = 0;
		s->out_msgs--;
		ruk_list_del(&m->link);
		ruk_list_add_tail(&m->link, &s->doneq);
	}
}

void set_write_interest(sockio_priv *s, bool on)
{
	if (s->write_on == on)
		return;
	s->write_on = on;
	ruk_ioconn_set_events(s->ioc, RUK_IO_READ | (on ? RUK_IO_WRITE : 0));
}

// Writes until the queue is empty or the socket is full.
void flush(sockio_priv *s)
{
	while (!s->ended && !ruk_list_empty(&s->outq)) {
		struct iovec iov[max_iov];
		u64 total;
		int n = ruk_msg_gather(&s->outq, s->head_sent, iov, max_iov, &total);
		ssize_t w = 0;
		if (total) {
			struct msghdr mh{};
			mh.msg_iov = iov;
			mh.msg_iovlen = (size_t)n;
			w = ::sendmsg(s->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
		}
		if (w < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN) {
				s->write_waited = true;
				set_write_interest(s, true);
			} else {
				sock_end(s, end_code(errno));
			}
			return;
		}
		advance(s, (u64)w);
		if ((u64)w < total) {
			s->write_waited = true;
			set_write_interest(s, true);
			return;
		}
	}
	if (!s->ended)
		set_write_interest(s, false);
}

// Flushes, then runs the completions of what has left and, once drained
// after a wait, write_wakeup.
void tx_pump(sockio_priv *s)
{
	flush(s);
	while (!s->ended) {
		ruk_msg *m = pop(&s->doneq);
		if (!m)
			break;
		complete(m, 0);
	}
	if (!s->ended && s->write_waited && ruk_list_empty(&s->outq)) {
		s->write_waited = false;
		if (s->pub.write_wakeup)
			s->pub.write_wakeup(&s->pub);
	}
}

// ------------------------------------------------------------ loop callbacks

void on_readable(ruk_ioconn *, void *a)
{
	rx_pump(static_cast<sockio_priv *>(a));
}

void on_writable(ruk_ioconn *, void *a)
{
	tx_pump(static_cast<sockio_priv *>(a));
}

void on_pump(void *a)
{
	auto *s = static_cast<sockio_priv *>(a);
	tx_pump(s);
	if (!s->ended && s->st_pos < s->st_len)
		rx_pump(s);
}

void on_unregistered(void *a)
{
	put(static_cast<sockio_priv *>(a));
}

// A message sent after the end: completed with -4 on a later pass.
void complete_closed(void *a)
{
	complete(static_cast<ruk_msg *>(a), -RUK_ERR_CLOSED);
}

} // namespace

} // namespace ruk

using namespace ruk;

extern "C" {

ruk_sockio *ruk_sockio_fdinit(ruk_process *p, int fd, u32 in_hdr, u32 out_hdr)
{
	if (in_hdr < 1 || in_hdr > max_hdr)
		return nullptr;
	void *mem = ruk_zmalloc(sizeof(sockio_priv));
	u8 *stage = static_cast<u8 *>(ruk_malloc(stage_size));
	int fl = fcntl(fd, F_GETFL);
	if (!mem || !stage || fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK)) {
		ruk_free(mem);
		ruk_free(stage);
		return nullptr;
	}
	auto *s = new (mem) sockio_priv;
	s->proc = p;
	evloop *own = own_loop(p->priv);
	s->loop = own ? own : p->priv->loops[0];
	s->fd = fd;
	s->in_hdr = in_hdr;
	s->out_hdr = out_hdr;
	s->stage = stage;
	ruk_list_init(&s->outq);
	ruk_list_init(&s->doneq);
	init_timer(p, &s->pump, on_pump, s);
	return &s->pub;
}

int ruk_sockio_start(ruk_sockio *pub)
{
	sockio_priv *s = priv(pub);
	check_thread(s, "ruk_sockio_start");
	if (!pub->get_msg || !pub->closed || s->started || s->ended)
		return -EINVAL;
	s->ioc = ruk_ioconn_register(s->proc, s->fd, RUK_IO_READ, on_readable, on_writable,
				     on_unregistered, s);
	if (!s->ioc)
		return errno ? -errno : -ENOMEM;
	s->refs++; // the registration's
	s->started = true;
	if (!ruk_list_empty(&s->outq))
		pump_soon(s);
	return 0;
}

int ruk_sockio_send(ruk_sockio *pub, ruk_msg *m)
{
	sockio_priv *s = priv(pub);
	check_thread(s, "ruk_sockio_send");
	if (m->size < s->out_hdr)
		ruk_fatal("ruk_sockio_send: message of %u bytes is shorter than its %u-byte header",
			  m->size, s->out_hdr);
	if (!(m->flags & RUK_MSG_F_CLONE) && __atomic_load_n(&m->io_count, __ATOMIC_ACQUIRE))
		ruk_fatal("ruk_sockio_send: message %p has a started I/O count; send its clones",
			  (void *)m);
	if (s->ended) {
		ruk_call_in_job(s->proc, complete_closed, m);
		return 0;
	}
	ruk_list_add_tail(&m->link, &s->outq);
	s->out_msgs++;
	s->out_bytes += m->size;
	if (s->started && !s->write_on)
		pump_soon(s);
	return 0;
}

u64 ruk_sockio_out_bytes(const ruk_sockio *pub)
{
	return reinterpret_cast<const sockio_priv *>(pub)->out_bytes;
}

void ruk_sock_abort(ruk_sockio *pub)
{
	sockio_priv *s = priv(pub);
	if (s->ended)
		return;
	check_thread(s, "ruk_sock_abort");
	sock_end(s, 0);
}

void ruk_sock_high_prio(ruk_sockio *pub)
{
	sockio_priv *s = priv(pub);
	int proto = 0;
	socklen_t l = sizeof(proto);
	if (s->fd < 0 || getsockopt(s->fd, SOL_SOCKET, SO_PROTOCOL, &proto, &l) ||
	    proto != IPPROTO_TCP)
		return;
	sock_setopt(s->fd, IPPROTO_TCP, TCP_NODELAY, 1);
	sock_setopt(s->fd, SOL_SOCKET, SO_PRIORITY, high_prio);
}

void ruk_sockio_health_report(ruk_sockio *pub, const char *name, const char *text, u32 id)
{
	sockio_priv *s = priv(pub);
	char peer[64] = "-";
	struct sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	ruk_netaddr na;
	if (s->fd >= 0 && !getpeername(s->fd, reinterpret_cast<sockaddr *>(&ss), &len) &&
	    !ruk_sockaddr2netaddr(reinterpret_cast<sockaddr *>(&ss), &na))
		ruk_format_netaddr(&na, peer, sizeof(peer));
	char tcp[128] = "";
	struct tcp_info ti;
	socklen_t tl = sizeof(ti);
	if (s->fd >= 0 && (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) &&
	    !getsockopt(s->fd, IPPROTO_TCP, TCP_INFO, &ti, &tl))
		snprintf(tcp, sizeof(tcp), ", rtt %u us, retransmits %u, unacked %u, cwnd %u",
			 ti.tcpi_rtt, ti.tcpi_total_retrans, ti.tcpi_unacked, ti.tcpi_snd_cwnd);
	ruk_log(2,
		"%s #%u %s: peer %s, queued %llu bytes in %u messages, in %llu bytes, out %llu "
		"bytes%s",
		name ? name : "", id, text ? text : "", peer, (unsigned long long)s->out_bytes,
		s->out_msgs, (unsigned long long)s->bytes_in, (unsigned long long)s->bytes_out, tcp);
}

} // extern "C"
