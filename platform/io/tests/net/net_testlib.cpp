/*
 * Implements the socket-test helpers: a coroutine fan-out joined by a wait group, an IPv6 loopback
 * probe, address parsing that aborts on error, a loopback TCP pair, a per-process UNIX path, and
 * seeded send and receive models. The two models share no state. Each seed fixes the piece sizes
 * and the choice between plain and vectored calls, so a failing run repeats exactly with the same
 * seed.
 */
#include "net_testlib.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

void run_all(const std::vector<std::function<void()>> &fns)
{
	struct one {
		const std::function<void()> *fn;
		ruk_co_waitgroup *wg;
	};
	ruk_co_waitgroup wg;
	// The group counts every function before any coroutine is created, so a coroutine that
	// finishes at once cannot bring the count to zero early.
	ruk_co_waitgroup_init(&wg, (int)fns.size());
	std::vector<one> ones;
	// Each coroutine keeps &ones.back() until the wait returns, so the vector must never
	// reallocate during the loop.
	ones.reserve(fns.size());
	for (const auto &f : fns) {
		ones.push_back({&f, &wg});
		ruk_co_create(nullptr, [](void *a) {
			auto *o = static_cast<one *>(a);
			(*o->fn)();
			ruk_co_waitgroup_done(o->wg);
		}, &ones.back());
	}
	ruk_co_waitgroup_wait(&wg);
}

bool have_ipv6_loopback()
{
	int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
	close(fd);
	return ok;
}

ruk_netaddr addr(const char *text)
{
	ruk_netaddr a;
	if (ruk_parse_netaddr(text, &a))
		abort();
	return a;
}

std::pair<ruk_co_file *, ruk_co_file *> tcp_pair(const char *text)
{
	ruk_netaddr a = addr(text);
	ruk_co_file *l = nullptr, *c = nullptr, *s = nullptr;
	// With a backlog of 1, the connect can finish before the accept, because the kernel queues it;
	// the same coroutine then accepts it.
	if (ruk_co_listen(&a, 1, &l) || ruk_co_connect(&a, &c) || ruk_co_accept(l, nullptr, &s))
		abort();
	// Only the listener is closed; the accepted pair stays connected.
	ruk_co_file_close(l);
	return {c, s};
}

std::string unix_path(const char *name)
{
	const char *tmp = getenv("TMPDIR");
	return std::string(tmp && *tmp ? tmp : "/tmp") + "/ruk-net-" + name + "-" +
	       std::to_string(getpid());
}

s64 send_model(ruk_co_file *f, const std::vector<u8> &src, u32 seed, size_t max_piece)
{
	std::mt19937 rng(seed);
	size_t at = 0;
	while (at < src.size()) {
		// With max_piece 70000, a piece is 1 to 70000 bytes, cut down to the bytes that remain.
		size_t n = std::min<size_t>(1 + rng() % max_piece, src.size() - at);
		s64 w;
		if (rng() & 1) {
			w = ruk_co_file_write_ex(f, src.data() + at, n, 0);
		} else {
			size_t half = n / 2;
			// The empty middle entry checks that zero-length entries are passed over; half is 0
			// when n is 1.
			struct iovec iov[3] = {{const_cast<u8 *>(src.data() + at), half},
					       {nullptr, 0},
					       {const_cast<u8 *>(src.data() + at + half), n - half}};
			w = ruk_co_file_writev(f, iov, 3, 12345);
		}
		// A short write is reported as -EIO, because the model needs every call to move its whole
		// piece.
		if (w != (s64)n)
			return w < 0 ? w : -EIO;
		at += n;
	}
	return ruk_co_file_shutdown(f, SHUT_WR);
}

s64 recv_model(ruk_co_file *f, std::vector<u8> &dst, u32 seed, size_t max_piece)
{
	std::mt19937 rng(seed);
	std::vector<u8> buf(max_piece);
	for (;;) {
		size_t n = 1 + rng() % buf.size();
		s64 r;
		if (rng() & 1) {
			r = ruk_co_file_read_ex(f, buf.data(), n, 0);
		} else {
			size_t first = n / 3;
			struct iovec iov[2] = {{buf.data(), first}, {buf.data() + first, n - first}};
			r = ruk_co_file_readv(f, iov, 2, 999);
		}
		// A result of 0 is the end of the stream and returns 0; a negative result is returned as
		// the error.
		if (r <= 0)
			return r;
		dst.insert(dst.end(), buf.begin(), buf.begin() + r);
	}
}

} // namespace nettest
