// Coroutine sockets: listeners, accept, connect and wrapped descriptors, as
// coroutine files of the kernel-stream kind (pipe.cpp moves their bytes).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include "co_file_int.h"
#include "co_int.h"
#include "files_int.h"
#include "net_int.h"
#include "ruk/context.h"
#include "ruk/log.h"

namespace ruk {

namespace {

// A short pause before connecting again to a UNIX listener whose backlog
// is full: 0 to retry, or the context's RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED.
int unix_backlog_pause()
{
	// Outside a coroutine the pause is a blocking 1 ms sleep.
	if (!can_wait()) {
		usleep(1000);
		return 0;
	}
	int32_t ms = 1;
	// This waits 1 ms on nothing. Any result other than -ETIMEDOUT, such as a cancellation, ends
	// the retries.
	int e = ruk_co_io_wait_cancelable(nullptr, 0, &ms);
	if (e != -ETIMEDOUT)
		return e;
	const char *tag;
	ruk_ctx *ctx = ruk_co_get_ctx();
	// -ETIMEDOUT usually just means the 1 ms elapsed. It is returned only when the context has a
	// deadline (non-zero) that has passed.
	u64 deadline = ctx ? ctx_deadline(ctx, &tag) : 0;
	return deadline && ruk_co_now_us() >= deadline ? e : 0;
}

int unix_addr(const char *path, sockaddr_un *sun)
{
	memset(sun, 0, sizeof(*sun));
	size_t n = strlen(path);
	// sun_path must also hold the terminating zero, which the memset provides, so a path as long
	// as the array is rejected.
	if (n >= sizeof(sun->sun_path))
		return -ENAMETOOLONG;
	sun->sun_family = AF_UNIX;
	memcpy(sun->sun_path, path, n);
	return 0;
}

int listen_on(const struct sockaddr *sa, socklen_t len, int backlog, ruk_co_file **out)
{
	*out = nullptr;
	int fd = sock_open(sa->sa_family, SOCK_STREAM);
	if (fd < 0)
		return fd;
	int e = 0;
	// SO_REUSEADDR is set only on IP sockets. IPV6_V6ONLY keeps an IPv6 listener from taking IPv4
	// connections as well.
	if (sa->sa_family != AF_UNIX)
		e = sock_setopt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
	if (!e && sa->sa_family == AF_INET6)
		e = sock_setopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
	if (!e && (::bind(fd, sa, len) || ::listen(fd, backlog)))
		e = -errno;
	if (e) {
		::close(fd);
		return e;
	}
	*out = file_new(FK_LISTENER, fd);
	return 0;
}

// Waits, cancelably, for a connect in progress on f and reads its result.
int connect_wait(ruk_co_file *f)
{
	// When stream_op_begin refuses the file, the result is -EBADF.
	if (!stream_op_begin(f))
		return -EBADF;
	int e = stream_wait_ready(f, true, 0);
	stream_op_end(f);
	if (e)
		return e;
	int soerr = 0;
	socklen_t l = sizeof(soerr);
	// SO_ERROR holds the outcome of the connect: 0 on success, otherwise the errno that is negated
	// and returned.
	if (getsockopt(f->fd, SOL_SOCKET, SO_ERROR, &soerr, &l))
		return -errno;
	return -soerr;
}

int connect_to(const struct sockaddr *sa, socklen_t len, ruk_co_file **out)
{
	*out = nullptr;
	int fd = sock_open(sa->sa_family, SOCK_STREAM);
	if (fd < 0)
		return fd;
	// The file exists before connecting so connect_wait can wait on it, and every failure releases
	// it through ruk_co_file_close.
	ruk_co_file *f = file_new(FK_SOCKET, fd);
	int e = 0;
	for (;;) {
		if (!::connect(fd, sa, len))
			break;
		if (errno == EINTR)
			continue;
		if (errno == EINPROGRESS) {
			e = connect_wait(f);
			break;
		}
		// A full UNIX backlog reports EAGAIN rather than EINPROGRESS. The loop retries after each
		// pause until the pause reports timeout or cancellation.
		if (errno == EAGAIN && sa->sa_family == AF_UNIX) {
			if ((e = unix_backlog_pause()))
				break;
			continue;
		}
		e = -errno;
		break;
	}
	if (e) {
		ruk_co_file_close(f);
		return e;
	}
	*out = f;
	return 0;
}

} // namespace

int sock_open(int family, int type)
{
	int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	return fd < 0 ? -errno : fd;
}

int sock_setopt(int fd, int level, int name, int value)
{
	return setsockopt(fd, level, name, &value, sizeof(value)) ? -errno : 0;
}

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_co_listen(const ruk_netaddr *a, int backlog, ruk_co_file **listener)
{
	struct sockaddr_storage ss;
	socklen_t len;
	*listener = nullptr;
	if (int e = ruk_netaddr2sockaddr(a, &ss, &len))
		return e;
	return listen_on(reinterpret_cast<sockaddr *>(&ss), len, backlog, listener);
}

int ruk_co_listen_unix(const char *path, int backlog, ruk_co_file **listener)
{
	sockaddr_un sun;
	*listener = nullptr;
	if (int e = unix_addr(path, &sun))
		return e;
	return listen_on(reinterpret_cast<sockaddr *>(&sun), sizeof(sun), backlog, listener);
}

int ruk_co_accept(ruk_co_file *listener, ruk_netaddr *peer, ruk_co_file **conn)
{
	*conn = nullptr;
	if (listener->kind != FK_LISTENER)
		return -EINVAL;
	if (!stream_op_begin(listener))
		return -EBADF;
	int r;
	for (;;) {
		// The sequence is taken before accept4, so readiness that arrives between a failed accept
		// and the wait still ends stream_wait_after.
		u32 seq = stream_seq(listener, listener->rd);
		struct sockaddr_storage ss;
		socklen_t len = sizeof(ss);
		int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr *>(&ss), &len,
				   SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd >= 0) {
			// An address that is too short or of an unsupported family zeroes peer, but the
			// connection is still returned.
			if (peer && (len < sizeof(sa_family_t) ||
				     ruk_sockaddr2netaddr(reinterpret_cast<sockaddr *>(&ss), peer)))
				memset(peer, 0, sizeof(*peer));
			*conn = file_new(FK_SOCKET, fd);
			r = 0;
			break;
		}
		// These errors concern one pending connection, not the listener, so accepting continues.
		if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
			continue;
		if (errno != EAGAIN) {
			r = -errno;
			break;
		}
		if ((r = stream_wait_after(listener, listener->rd, seq)))
			break;
	}
	stream_op_end(listener);
	return r;
}

int ruk_co_connect(const ruk_netaddr *a, ruk_co_file **conn)
{
	struct sockaddr_storage ss;
	socklen_t len;
	*conn = nullptr;
	if (int e = ruk_netaddr2sockaddr(a, &ss, &len))
		return e;
	return connect_to(reinterpret_cast<sockaddr *>(&ss), len, conn);
}

int ruk_co_connect_unix(const char *path, ruk_co_file **conn)
{
	sockaddr_un sun;
	*conn = nullptr;
	if (int e = unix_addr(path, &sun))
		return e;
	return connect_to(reinterpret_cast<sockaddr *>(&sun), sizeof(sun), conn);
}

ruk_co_file *ruk_co_file_alloc_socket(int fd)
{
	int type = 0;
	socklen_t l = sizeof(type);
	// Only stream sockets are wrapped. On NULL, either from this check or from a failing fcntl,
	// the descriptor stays with the caller.
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l) || type != SOCK_STREAM)
		return nullptr;
	int fl = fcntl(fd, F_GETFL);
	if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) || fcntl(fd, F_SETFD, FD_CLOEXEC))
		return nullptr;
	int listening = 0;
	l = sizeof(listening);
	// If this getsockopt fails, listening stays 0 and the descriptor becomes a plain socket.
	getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l);
	return file_new(listening ? FK_LISTENER : FK_SOCKET, fd);
}

int ruk_co_file_shutdown(ruk_co_file *f, int how)
{
	// TLS files shut down through tls_shutdown; any other kind that is not a socket gets
	// -ENOTSOCK.
	if (f->kind == FK_TLS)
		return tls_shutdown(f, how);
	if (f->kind != FK_SOCKET)
		return -ENOTSOCK;
	return ::shutdown(f->fd, how) ? -errno : 0;
}

} // extern "C"
