// Callback listeners and connectors on the descriptor registration.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/un.h>
#include <unistd.h>

#include "net_int.h"
#include "ruk/clock.h"
#include "ruk/ioconn.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/sockcb.h"
#include "ruk/timer.h"

namespace ruk {

namespace {

// Accepts taken per readiness event before the loop runs others.
constexpr int accepts_per_event = 64;
// Read interest stays off this long after the accept ran out of descriptors.
constexpr u32 accept_backoff_ms = 100;
constexpr u64 accept_log_interval_ms = 1000;

struct listen_priv {
	ruk_socklisten pub{};
	struct sockaddr_storage addr{};
	socklen_t addr_len = 0;
	ruk_socklisten_cb cb = nullptr;
	u32 flags = 0;
	int fd = -1;
	ruk_ioconn *ioc = nullptr; // set while started
	ruk_timer backoff{};	   // turns read interest back on
	u64 last_log_ms = 0;
	bool gone = false; // unregistered
};

struct connect_priv {
	ruk_sockconnect pub{};
	ruk_process *proc = nullptr;
	struct sockaddr_storage dst{};
	socklen_t dst_len = 0;
	evloop *loop = nullptr;	   // set by start
	ruk_ioconn *ioc = nullptr; // watches a connect in progress
	ruk_timer soon{};	   // reports a connect that ended inside start
	int soon_err = 0;
	bool started = false;
	bool in_done = false;
};

listen_priv *lpriv(ruk_socklisten *l)
{
	return reinterpret_cast<listen_priv *>(l);
}

connect_priv *cpriv(ruk_sockconnect *h)
{
	return reinterpret_cast<connect_priv *>(h);
}

template <class T>
T *priv_new()
{
	void *mem = ruk_zmalloc(sizeof(T));
	return mem ? new (mem) T : nullptr;
}

template <class T>
void priv_free(T *p)
{
	p->~T();
	ruk_free(p);
}

bool valid_sockaddr(const struct sockaddr *sa, socklen_t len)
{
	if (!sa || len > sizeof(struct sockaddr_storage))
		return false;
	switch (sa->sa_family) {
	case AF_INET:
		return len >= sizeof(sockaddr_in);
	case AF_INET6:
		return len >= sizeof(sockaddr_in6);
	case AF_UNIX:
		return len > offsetof(sockaddr_un, sun_path);
	default:
		return false;
	}
}

// ------------------------------------------------------------------ listeners

void listen_backoff_end(void *a)
{
	auto *l = static_cast<listen_priv *>(a);
	if (!l->gone)
		ruk_ioconn_set_events(l->ioc, RUK_IO_READ);
}

// An accept error other than "nothing pending": log (at most once a second)
// and stop reading for a while instead of spinning on a level-triggered
// condition that persists, such as a full descriptor table.
void listen_backoff(listen_priv *l, int err)
{
	u64 now = ruk_loop_time_ms();
	if (!l->last_log_ms || now - l->last_log_ms >= accept_log_interval_ms) {
		l->last_log_ms = now;
		ruk_log_syserror(2, err, "listener fd %d: accept", l->fd);
	}
	ruk_ioconn_set_events(l->ioc, 0);
	mod_timer(&l->backoff, accept_backoff_ms);
}

void listen_readable(ruk_ioconn *, void *a)
{
	auto *l = static_cast<listen_priv *>(a);
	bool tcp = l->addr.ss_family != AF_UNIX;
	for (int i = 0; i < accepts_per_event && !l->gone; i++) {
		struct sockaddr_storage ss;
		socklen_t len = sizeof(ss);
		int fd = ::accept4(l->fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
				continue;
			if (errno != EAGAIN)
				listen_backoff(l, errno);
			return;
		}
		if (tcp && (l->flags & RUK_SOCKLISTEN_NODELAY))
			sock_setopt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
		bool known = len >= sizeof(sa_family_t) && len <= sizeof(ss);
		l->cb(&l->pub, fd, known ? reinterpret_cast<sockaddr *>(&ss) : nullptr,
		      known ? len : 0);
	}
}

int listen_open(listen_priv *l)
{
	int fd = sock_open(l->addr.ss_family, SOCK_STREAM);
	if (fd < 0)
		return fd;
	const auto *sa = reinterpret_cast<const sockaddr *>(&l->addr);
	int e = l->addr.ss_family == AF_UNIX ? 0 : sock_setopt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
	if (!e && (::bind(fd, sa, l->addr_len) || ::listen(fd, SOMAXCONN)))
		e = -errno;
	if (e) {
		::close(fd);
		errno = -e;
		return e;
	}
	l->fd = fd;
	return 0;
}

// ------------------------------------------------------------------ connects

// Calls done once with the result and releases the record afterwards.
void connect_finish(connect_priv *c, int err)
{
	ruk_sockconnect *h = &c->pub;
	h->err = err;
	// Out of the epoll set while the descriptor is still open: done owns it
	// on success, and a socket opened later may take its number.
	ruk_ioconn *ioc = c->ioc;
	c->ioc = nullptr;
	if (ioc)
		ruk_ioconn_set_events(ioc, 0);
	if (err && h->fd >= 0) {
		::close(h->fd);
		h->fd = -1;
	}
	c->in_done = true;
	if (h->done)
		h->done(h);
	if (ioc)
		ruk_ioconn_unregister(ioc); // its destroy frees the record
	else
		priv_free(c);
}

void connect_writable(ruk_ioconn *, void *a)
{
	auto *c = static_cast<connect_priv *>(a);
	int soerr = 0;
	socklen_t l = sizeof(soerr);
	if (getsockopt(c->pub.fd, SOL_SOCKET, SO_ERROR, &soerr, &l))
		soerr = errno;
	connect_finish(c, soerr);
}

void connect_soon(void *a)
{
	auto *c = static_cast<connect_priv *>(a);
	connect_finish(c, c->soon_err);
}

void connect_release(void *a)
{
	priv_free(static_cast<connect_priv *>(a));
}

// Stops watching a connect that has not completed: no callback will come.
void connect_stop(connect_priv *c)
{
	del_timer_sync(&c->soon);
	if (c->pub.fd >= 0) {
		::close(c->pub.fd);
		c->pub.fd = -1;
	}
}

} // namespace

} // namespace ruk

using namespace ruk;

extern "C" {

ruk_socklisten *ruk_socklisten_alloc(const ruk_netaddr *a)
{
	struct sockaddr_storage ss;
	socklen_t len;
	if (ruk_netaddr2sockaddr(a, &ss, &len))
		return nullptr;
	return ruk_socklisten_alloc_sa(reinterpret_cast<sockaddr *>(&ss), len, nullptr);
}

ruk_socklisten *ruk_socklisten_alloc_sa(const struct sockaddr *sa, socklen_t len,
					ruk_socklisten_cb accepted)
{
	if (!valid_sockaddr(sa, len))
		return nullptr;
	auto *l = priv_new<listen_priv>();
	if (!l)
		return nullptr;
	memcpy(&l->addr, sa, len);
	l->addr_len = len;
	l->cb = accepted;
	return &l->pub;
}

int ruk_socklisten_start(ruk_process *p, ruk_socklisten *pub, u32 flags, ruk_socklisten_cb cb)
{
	listen_priv *l = lpriv(pub);
	reg_loop(p->priv, "ruk_socklisten_start");
	if (cb)
		l->cb = cb;
	if (!l->cb || (flags & ~RUK_SOCKLISTEN_NODELAY) || l->ioc)
		return -EINVAL;
	l->flags = flags;
	if (int e = listen_open(l))
		return e;
	init_timer(p, &l->backoff, listen_backoff_end, l);
	l->ioc = ruk_ioconn_register(p, l->fd, RUK_IO_READ, listen_readable, nullptr,
				     [](void *a) { priv_free(static_cast<listen_priv *>(a)); }, l);
	if (!l->ioc) {
		int e = errno ? -errno : -ENOMEM;
		::close(l->fd);
		l->fd = -1;
		return e;
	}
	return 0;
}

void ruk_socklisten_unregister(ruk_socklisten *pub)
{
	listen_priv *l = lpriv(pub);
	if (!l->ioc) {
		priv_free(l);
		return;
	}
	l->gone = true;
	del_timer_sync(&l->backoff);
	int fd = l->fd;
	ruk_ioconn_unregister(l->ioc); // its destroy frees the record
	::close(fd);
}

ruk_sockconnect *ruk_sockconnect_init(ruk_process *p, const ruk_netaddr *a)
{
	struct sockaddr_storage ss;
	socklen_t len;
	if (ruk_netaddr2sockaddr(a, &ss, &len))
		return nullptr;
	return ruk_sockconnect_init_sa(p, reinterpret_cast<sockaddr *>(&ss), len);
}

ruk_sockconnect *ruk_sockconnect_init_sa(ruk_process *p, const struct sockaddr *sa, socklen_t len)
{
	if (!valid_sockaddr(sa, len))
		return nullptr;
	auto *c = priv_new<connect_priv>();
	if (!c)
		return nullptr;
	c->pub.fd = sock_open(sa->sa_family, SOCK_STREAM);
	if (c->pub.fd < 0) {
		errno = -c->pub.fd;
		priv_free(c);
		return nullptr;
	}
	c->proc = p;
	memcpy(&c->dst, sa, len);
	c->dst_len = len;
	init_timer(p, &c->soon, connect_soon, c);
	return &c->pub;
}

int ruk_sockconnect_start(ruk_sockconnect *h)
{
	connect_priv *c = cpriv(h);
	if (c->started || h->fd < 0)
		return -EINVAL;
	c->loop = reg_loop(c->proc->priv, "ruk_sockconnect_start");
	if (h->bind_addr.type) {
		struct sockaddr_storage ss;
		socklen_t len;
		if (int e = ruk_netaddr2sockaddr(&h->bind_addr, &ss, &len))
			return e;
		if (::bind(h->fd, reinterpret_cast<sockaddr *>(&ss), len))
			return -errno;
	}
	int r;
	do
		r = ::connect(h->fd, reinterpret_cast<sockaddr *>(&c->dst), c->dst_len);
	while (r && errno == EINTR);
	if (r && errno == EINPROGRESS) {
		c->ioc = ruk_ioconn_register(c->proc, h->fd, RUK_IO_WRITE, nullptr, connect_writable,
					     connect_release, c);
		if (!c->ioc)
			return errno ? -errno : -ENOMEM;
	} else {
		// Done already (loopback): reported on the next pass, never here.
		c->soon_err = r ? errno : 0;
		mod_timer(&c->soon, 0);
	}
	c->started = true;
	return 0;
}

void ruk_sockconnect_unregister(ruk_sockconnect *h)
{
	connect_priv *c = cpriv(h);
	if (c->in_done)
		return; // the record goes when done returns
	if (c->started && !loops_gone(c->loop->proc))
		check_loop(c->loop, "ruk_sockconnect_unregister");
	connect_stop(c);
	if (ruk_ioconn *ioc = c->ioc)
		ruk_ioconn_unregister(ioc); // its destroy frees the record
	else
		priv_free(c);
}

void ruk_sockconnect_abort(ruk_sockconnect *h, int err)
{
	connect_priv *c = cpriv(h);
	if (c->in_done)
		return;
	if (!c->started) {
		connect_stop(c);
		priv_free(c);
		return;
	}
	if (!loops_gone(c->loop->proc))
		check_loop(c->loop, "ruk_sockconnect_abort");
	connect_stop(c);
	connect_finish(c, err);
}

int ruk_sock_errno(void)
{
	return errno;
}

} // extern "C"
