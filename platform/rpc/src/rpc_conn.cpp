// RPC connections: dialling and accepting, the frame reader, the gathered
// writer, failures and the end of a connection.
//
// Reader. Bytes come through a 64 KiB staging buffer, so one recv serves
// many small frames. The header of each frame is checked before anything is
// allocated; after the handshake the reader also collects up to 8 body bytes
// for get_hdr, then fills the frame's message, reading a large remainder
// straight into it. Every staged byte is consumed before the callback
// returns, and new reads stop after a share per readiness event (the
// registration is level-triggered, so the rest comes back).
//
// Writer. Messages queue on the connection and go out in one sendmsg per
// batch, gathered through their chunks without copying. When the socket is
// full, write interest stays on until the queue drains.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rpc_int.h"
#include "ruk/errors.h"
#include "ruk/mem.h"

namespace ruk::rpc {

namespace {

constexpr u32 stage_size = 64 << 10;
constexpr u32 direct_read_min = 16 << 10;
// Beside a large body read in place, what follows goes to the staging
// buffer only this far, so a run of large frames is copied little.
constexpr u32 stage_tail = 4 << 10;
constexpr u64 bytes_per_event = 256 << 10;
constexpr int max_iov = 64;
constexpr int high_prio = 6;

ruk_alloc_site g_conn_site;
ruk_alloc_site g_stage_site;

const char *side(const conn *c)
{
	return c->dialled ? "to" : "from";
}

void note_peer(conn *c)
{
	struct sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	ruk_netaddr na;
	if (getpeername(c->fd, reinterpret_cast<sockaddr *>(&ss), &len) ||
	    ruk_sockaddr2netaddr(reinterpret_cast<sockaddr *>(&ss), &na) ||
	    ruk_format_netaddr(&na, c->peer, sizeof(c->peer)))
		snprintf(c->peer, sizeof(c->peer), "fd %d", c->fd);
}

// -------------------------------------------------------------------- write

// A message has left the queue: written, or its connection ended.
void left_queue(ruk_rpc_msg *m)
{
	m->priv.flags &= ~MF_OUTQ;
	if (m->priv.flags & (MF_RESPONSE | MF_RELEASE)) {
		msg_drop_conn(m);
		release(m);
	}
}

void advance(conn *c, u64 bytes)
{
	while (!ruk_list_empty(&c->outq)) {
		auto *m = ruk_container_of(c->outq.next, ruk_rpc_msg, msg.link);
		u64 left = m->msg.size - c->head_sent;
		if (bytes < left) {
			c->head_sent += (u32)bytes;
			return;
		}
		bytes -= left;
		c->head_sent = 0;
		ruk_list_del(&m->msg.link);
		left_queue(m);
	}
}

void set_write_interest(conn *c, bool on)
{
	if (c->write_on == on || !c->ioc)
		return;
	c->write_on = on;
	ruk_ioconn_set_events(c->ioc, RUK_IO_READ | (on ? RUK_IO_WRITE : 0));
}

void lost(conn *c, int err)
{
	RUK_LOG(7, "rpc: connection %s %s: %s", side(c), c->peer, strerror(err));
	if (c->state == cstate::draining)
		conn_end(c);
	else if (c->state == cstate::handshake)
		conn_fail(c, RUK_RPC_ERR_AUTH_REFUSED, RUK_ERR_ACCESS);
	else
		conn_fail(c, RUK_RPC_ERR_CONNECTION_LOST, RUK_ERR_CONNRESET);
}

void flush(conn *c)
{
	while (c->state != cstate::ended && !ruk_list_empty(&c->outq)) {
		struct iovec iov[max_iov];
		u64 total;
		int n = ruk_msg_gather(&c->outq, c->head_sent, iov, max_iov, &total);
		struct msghdr mh{};
		mh.msg_iov = iov;
		mh.msg_iovlen = (size_t)n;
		ssize_t w = ::sendmsg(c->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN)
				set_write_interest(c, true);
			else
				lost(c, errno);
			return;
		}
		advance(c, (u64)w);
		if ((u64)w < total) {
			set_write_interest(c, true);
			return;
		}
	}
	if (c->state == cstate::ended)
		return;
	set_write_interest(c, false);
	if (c->state == cstate::draining)
		::shutdown(c->fd, SHUT_WR);
}

// --------------------------------------------------------------------- read

// A frame's header is in: false when the frame is refused (and the
// connection failed). After the handshake the look-ahead is asked for.
bool frame_header(conn *c)
{
	ep_priv *ep = c->ep;
	u32 len = ruk_load_le32(c->hdr + off_length), type = ruk_load_le32(c->hdr + off_type);
	const char *why = nullptr;
	if (len < hdr_size || len > (u32)ep->param.max_msg)
		why = "frame length out of range";
	else if (c->state == cstate::handshake)
		why = hs_frame_ok(c, type, len) ? nullptr : "unexpected handshake frame";
	else if (type >= RUK_RPC_TYPE_RESERVED)
		why = "handshake frame after the handshake";
	else if (!c->dialled && (ruk_load_le32(c->hdr + off_status) & RUK_RPC_STATUS_REPLY))
		why = "reply on an accepted connection";
	if (why) {
		ruk_log(c->dialled ? 2 : 7, "rpc: connection %s %s: %s (type %#x, length %u)",
			side(c), c->peer, why, type, len);
		if (c->state == cstate::handshake)
			conn_fail(c, RUK_RPC_ERR_AUTH_REFUSED, RUK_ERR_ACCESS);
		else
			conn_fail(c, RUK_RPC_ERR_CONNECTION_LOST, RUK_ERR_CONNRESET);
		return false;
	}
	if (c->state == cstate::open)
		c->hdr_need = hdr_size + std::min<u32>(len - hdr_size, RUK_RPC_LOOKAHEAD - hdr_size);
	return true;
}

void deliver(conn *c)
{
	ruk_rpc_msg *m = c->rx;
	c->rx = nullptr;
	if (c->state == cstate::handshake)
		hs_frame(c, m);
	else
		m->msg.complete(&m->msg);
}

// The message of a frame: from get_hdr, checked, or allocated here.
ruk_rpc_msg *frame_msg(conn *c, u32 len)
{
	ep_priv *ep = c->ep;
	if (c->state != cstate::open || !ep->ops || !ep->ops->get_hdr)
		return alloc_msg(len, 16);
	memset(c->hdr + c->hdr_got, 0, sizeof(c->hdr) - c->hdr_got);
	ruk_rpc_msg *m = ep->ops->get_hdr(&ep->pub, c->hdr);
	if (!m)
		return c->state == cstate::open ? alloc_msg(len, 16) : nullptr;
	if (c->state != cstate::open) { // the connection ended inside get_hdr
		release(m);
		return nullptr;
	}
	if (m->expected_size != len || m->msg.size < len || m->msg.complete != rpc_work_input ||
	    !m->msg.get_chunk) {
		ruk_log(2, "rpc: connection %s %s: get_hdr gave a message unfit for a frame of %u bytes",
			side(c), c->peer, len);
		release(m);
		conn_fail(c, RUK_RPC_ERR_CONNECTION_LOST, RUK_ERR_CONNRESET);
		return nullptr;
	}
	m->msg.size = len;
	return m;
}

void frame_begin(conn *c)
{
	u32 len = ruk_load_le32(c->hdr + off_length);
	bool handshake = c->state == cstate::handshake;
	ruk_rpc_msg *m = frame_msg(c, len);
	if (!m) {
		if (c->state != cstate::ended) {
			ruk_log(0, "rpc: connection %s %s: no memory for a frame of %u bytes", side(c),
				c->peer, len);
			conn_fail(c, RUK_RPC_ERR_CONNECTION_LOST, RUK_ERR_CONNRESET);
		}
		return;
	}
	if (!handshake)
		m->msg.complete = rpc_work_input;
	tie_input(m, c, !handshake);
	msg_write(m, 0, c->hdr, c->hdr_got);
	c->rx = m;
	c->rx_pos = c->hdr_got;
	c->rx_len = len;
	c->hdr_got = 0;
	c->hdr_need = hdr_size;
	if (c->rx_pos == c->rx_len)
		deliver(c);
}

// Copies staged bytes into the header or the body.
void consume(conn *c)
{
	u32 avail = c->st_len - c->st_pos;
	const u8 *src = c->stage + c->st_pos;
	if (!c->rx) {
		u32 n = std::min(avail, c->hdr_need - c->hdr_got);
		memcpy(c->hdr + c->hdr_got, src, n);
		c->hdr_got += n;
		c->st_pos += n;
		if (c->hdr_got == hdr_size && c->hdr_need == hdr_size && !frame_header(c))
			return;
		if (c->hdr_got == c->hdr_need)
			frame_begin(c);
		return;
	}
	ruk_rpc_msg *m = c->rx;
	u32 len;
	u8 *dst = static_cast<u8 *>(m->msg.get_chunk(&m->msg, c->rx_pos, &len));
	u32 n = std::min(std::min(avail, len), c->rx_len - c->rx_pos);
	memcpy(dst, src, n);
	c->rx_pos += n;
	c->st_pos += n;
	if (c->rx_pos == c->rx_len)
		deliver(c);
}

// Reads the rest of a large body straight into its message, and the start
// of what follows into the staging buffer, in one call. *asked is the room
// offered.
ssize_t read_direct(conn *c, u64 *asked)
{
	ruk_rpc_msg *m = c->rx;
	struct iovec iov[max_iov];
	int n = 0;
	u32 off = c->rx_pos;
	u32 end = (u32)std::min<u64>(c->rx_len, off + bytes_per_event);
	while (off < end && n < max_iov - 1) {
		u32 len;
		void *p = m->msg.get_chunk(&m->msg, off, &len);
		len = std::min(len, end - off);
		iov[n++] = {p, len};
		off += len;
	}
	u32 body = off - c->rx_pos;
	if (off == c->rx_len)
		iov[n++] = {c->stage, stage_tail};
	*asked = body + (off == c->rx_len ? stage_tail : 0);
	ssize_t r = ::readv(c->fd, iov, n);
	if (r > 0) {
		u32 in_body = (u32)std::min<ssize_t>(r, body);
		c->rx_pos += in_body;
		c->st_pos = 0;
		c->st_len = (u32)r - in_body;
	}
	return r;
}

// Reads until the socket is drained or this event's share is used up. A read
// that fills less than it offered has drained the socket: the registration
// is level-triggered, so there is no need to read again for EAGAIN.
void rx_pump_batch(conn *c)
{
	u64 got = 0;
	bool drained = false;
	while (c->state != cstate::ended) {
		if (c->state == cstate::draining)
			c->st_pos = c->st_len; // refused: the rest is not read
		if (c->st_pos < c->st_len) {
			consume(c);
			continue;
		}
		if (drained || got >= bytes_per_event)
			return;
		bool direct = c->rx && c->rx_len - c->rx_pos >= direct_read_min;
		ssize_t n;
		u64 asked = stage_size;
		if (direct) {
			n = read_direct(c, &asked);
		} else {
			n = ::recv(c->fd, c->stage, stage_size, 0);
			if (n > 0) {
				c->st_pos = 0;
				c->st_len = (u32)n;
			}
		}
		if (n > 0) {
			got += (u64)n;
			drained = (u64)n < asked;
			if (direct && c->rx_pos == c->rx_len)
				deliver(c);
			continue;
		}
		if (n == 0) {
			lost(c, c->rx || c->hdr_got ? EPIPE : ECONNRESET);
			return;
		}
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			lost(c, errno);
		return;
	}
}

// Answers to the frames of one read go out together, when it ends.
void rx_pump(conn *c)
{
	c->in_rx = true;
	rx_pump_batch(c);
	c->in_rx = false;
	if (c->state != cstate::ended && !c->write_on && !ruk_list_empty(&c->outq))
		flush(c);
}

// ---------------------------------------------------------- loop callbacks

void on_readable(ruk_ioconn *, void *a)
{
	auto *c = static_cast<conn *>(a);
	lib_scope s(c->ep);
	rx_pump(c);
}

void on_writable(ruk_ioconn *, void *a)
{
	auto *c = static_cast<conn *>(a);
	lib_scope s(c->ep);
	flush(c);
}

void on_unregistered(void *a)
{
	conn_put(static_cast<conn *>(a));
}

void on_timer(void *a)
{
	auto *c = static_cast<conn *>(a);
	lib_scope s(c->ep);
	switch (c->state) {
	case cstate::connecting:
		ruk_log(2, "rpc: connect to %s timed out", c->peer);
		conn_fail(c, RUK_RPC_ERR_CONNECT_FAILED, RUK_ERR_CONNRESET);
		break;
	case cstate::handshake:
		ruk_log(c->dialled ? 2 : 7, "rpc: handshake %s %s timed out", side(c), c->peer);
		conn_fail(c, RUK_RPC_ERR_AUTH_TIMEOUT, RUK_ERR_CONNRESET);
		break;
	case cstate::draining:
		conn_end(c);
		break;
	default:
		break;
	}
}

void on_connected(ruk_sockconnect *h)
{
	auto *c = static_cast<conn *>(h->arg);
	c->connect = nullptr; // the record goes when this returns
	{
		lib_scope s(c->ep);
		if (h->err) {
			ruk_log(2, "rpc: connect to %s failed: %s", c->peer, strerror(h->err));
			conn_fail(c, RUK_RPC_ERR_CONNECT_FAILED, RUK_ERR_CONNRESET);
		} else if (int e = conn_attach(c, h->fd)) {
			::close(h->fd);
			ruk_log(0, "rpc: connection to %s: %s", c->peer, ruk_strerror(e));
			conn_fail(c, RUK_RPC_ERR_CONNECT_FAILED, RUK_ERR_CONNRESET);
		} else {
			c->state = cstate::handshake;
			hs_dialled(c);
		}
	}
	conn_put(c); // the connect's
}

void conn_free(conn *c)
{
	ep_priv *ep = c->ep;
	c->~conn();
	ruk_free(c);
	ruk_rpc_put(&ep->pub);
}

// Copies the endpoint's target; false when it has none.
bool dial_target(ep_priv *ep, ruk_netaddr *addr, char *path)
{
	std::lock_guard<std::mutex> g(ep->lock);
	strcpy(path, ep->local);
	*addr = ep->addr;
	return path[0] || addr->type;
}

ruk_sockconnect *connect_init(ep_priv *ep, conn *c)
{
	ruk_netaddr addr;
	struct sockaddr_un sa{};
	if (!dial_target(ep, &addr, sa.sun_path))
		return nullptr;
	if (!sa.sun_path[0]) {
		ruk_format_netaddr(&addr, c->peer, sizeof(c->peer));
		return ruk_sockconnect_init(ep->proc, &addr);
	}
	snprintf(c->peer, sizeof(c->peer), "%s", sa.sun_path);
	sa.sun_family = AF_UNIX;
	return ruk_sockconnect_init_sa(ep->proc, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
}

} // namespace

conn *conn_new(ep_priv *ep, bool dialled)
{
	void *mem = __ruk_malloc(&g_conn_site, tag_conn, 0, sizeof(conn));
	if (!mem)
		return nullptr;
	auto *c = new (mem) conn;
	c->ep = ep;
	ruk_rpc_get(&ep->pub);
	c->dialled = dialled;
	ruk_list_init(&c->link);
	ruk_list_init(&c->held);
	ruk_list_init(&c->outq);
	init_timer(ep->proc, &c->timer, on_timer, c);
	c->deadline_us = now_us() + (u64)ep->param.connect_timeout_ms * 1000;
	arm_timer_us(&c->timer, c->deadline_us);
	return c;
}

void conn_get(conn *c)
{
	c->refs.fetch_add(1, std::memory_order_relaxed);
}

void conn_put(conn *c)
{
	if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
		conn_free(c);
}

int conn_attach(conn *c, int fd)
{
	int fl = fcntl(fd, F_GETFL);
	if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK))
		return -ruk_errno_to_err(errno);
	c->stage = static_cast<u8 *>(__ruk_malloc(&g_stage_site, tag_conn_buf, 0, stage_size));
	if (!c->stage)
		return -RUK_ERR_NOMEM;
	int proto = 0;
	socklen_t l = sizeof(proto);
	if (!getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &l) && proto == IPPROTO_TCP) {
		int one = 1, prio = high_prio;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof(prio));
	}
	conn_get(c); // the registration's
	c->ioc = ruk_ioconn_register(c->ep->proc, fd, RUK_IO_READ, on_readable, on_writable,
				     on_unregistered, c);
	if (!c->ioc) {
		conn_put(c);
		return -RUK_ERR_NOMEM;
	}
	c->fd = fd;
	if (!c->dialled || !c->peer[0] || c->peer[0] != '/')
		note_peer(c);
	return 0;
}

void conn_send(conn *c, ruk_rpc_msg *m)
{
	m->priv.flags |= MF_OUTQ;
	ruk_list_add_tail(&m->msg.link, &c->outq);
	if (!c->write_on && !c->in_rx)
		flush(c);
}

void conn_end(conn *c)
{
	if (c->state == cstate::ended)
		return;
	ep_priv *ep = c->ep;
	c->state = cstate::ended;
	c->enabled = false;
	del_timer_sync(&c->timer);
	if (ruk_sockconnect *h = c->connect) {
		c->connect = nullptr;
		ruk_sockconnect_unregister(h);
		conn_put(c);
	}
	if (ruk_ioconn *ioc = c->ioc) {
		c->ioc = nullptr;
		ruk_ioconn_unregister(ioc); // its destroy drops the registration's reference
	}
	if (c->fd >= 0)
		::close(c->fd);
	c->fd = -1;
	c->head_sent = 0;
	while (!ruk_list_empty(&c->outq)) {
		auto *m = ruk_container_of(c->outq.next, ruk_rpc_msg, msg.link);
		ruk_list_del(&m->msg.link);
		left_queue(m); // calls stay outstanding: their owner completes them
	}
	while (!ruk_list_empty(&c->held)) {
		auto *m = ruk_container_of(c->held.next, ruk_rpc_msg, msg.link);
		ruk_list_del(&m->msg.link);
		release(m);
	}
	for (ruk_rpc_msg **m : {&c->rx, &c->hello, &c->accept_resp}) {
		if (*m) {
			ruk_rpc_msg *x = *m;
			*m = nullptr;
			release(x);
		}
	}
	ruk_free_auth_ctx(c->auth);
	c->auth = nullptr;
	ruk_free(c->stage);
	c->stage = nullptr;
	c->st_pos = c->st_len = 0;
	if (ep->dial == c)
		ep->dial = nullptr;
	else if (!c->dialled)
		ruk_list_del(&c->link);
	if (ep->auth_conn == c)
		ep->auth_conn = nullptr;
	conn_put(c); // the endpoint's
}

void conn_fail(conn *c, int kind, u32 code)
{
	if (c->state == cstate::ended)
		return;
	ep_priv *ep = c->ep;
	bool dialled = c->dialled;
	count_error(ep->eng, kind);
	RUK_LOG(7, "rpc: connection %s %s ended: %s", side(c), c->peer, ruk_rpc_err_name(kind));
	conn_end(c);
	if (!dialled)
		return;
	ep->next_dial_us = now_us() + (u64)ep->param.reconnect_ms * 1000;
	ep->dial_wanted = false;
	fail_all_calls(ep, code);
	ep->pending_eof = kind;
	if (!ep->lib_depth)
		schedule_done(ep);
}

void conn_drain_close(conn *c)
{
	c->state = cstate::draining;
	c->enabled = false;
	if (ruk_list_empty(&c->outq))
		::shutdown(c->fd, SHUT_WR);
}

void dial_start(ep_priv *ep)
{
	conn *c = conn_new(ep, true);
	if (!c) {
		ruk_log(0, "rpc: endpoint %p: no memory to dial", (void *)ep);
		ep->next_dial_us = now_us() + (u64)ep->param.reconnect_ms * 1000;
		fail_all_calls(ep, RUK_ERR_CONNRESET);
		ep->pending_eof = RUK_RPC_ERR_CONNECT_FAILED;
		count_error(ep->eng, RUK_RPC_ERR_CONNECT_FAILED);
		return;
	}
	ep->dial = c;
	bool want = false;
	c->auth = hs_auth_ctx(ep, RUK_AUTH_SIDE_DIAL, &want);
	if (want && !c->auth) { // fails closed before any frame
		conn_fail(c, RUK_RPC_ERR_AUTH_REFUSED, RUK_ERR_ACCESS);
		return;
	}
	ruk_sockconnect *h = connect_init(ep, c);
	if (!h) {
		ruk_log(2, "rpc: no socket to dial %s", c->peer);
		conn_fail(c, RUK_RPC_ERR_CONNECT_FAILED, RUK_ERR_CONNRESET);
		return;
	}
	h->done = on_connected;
	h->arg = c;
	if (int e = ruk_sockconnect_start(h)) {
		ruk_sockconnect_unregister(h);
		ruk_log(2, "rpc: dial %s: %s", c->peer, strerror(-e));
		conn_fail(c, RUK_RPC_ERR_CONNECT_FAILED, RUK_ERR_CONNRESET);
		return;
	}
	conn_get(c); // the connect's, dropped when done returns
	c->connect = h;
}

void on_accept(ruk_socklisten *l, int fd, const struct sockaddr *, socklen_t)
{
	auto *ep = static_cast<ep_priv *>(l->arg);
	if (ep->closed.load()) {
		::close(fd);
		return;
	}
	lib_scope s(ep);
	conn *c = conn_new(ep, false);
	if (!c) {
		::close(fd);
		return;
	}
	ruk_list_add_tail(&c->link, &ep->conns);
	c->state = cstate::handshake;
	if (int e = conn_attach(c, fd)) {
		::close(fd);
		ruk_log(2, "rpc: accepted connection dropped: %s", ruk_strerror(e));
		conn_end(c);
		return;
	}
	RUK_LOG(7, "rpc: connection from %s", c->peer);
}

} // namespace ruk::rpc
