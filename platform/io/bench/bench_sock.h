// Blocking loopback sockets for the baselines of the network benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "ruk/log.h"

namespace ruk::bench {

// A connected TCP pair of blocking descriptors on an ephemeral loopback
// port, both with TCP_NODELAY.
inline std::pair<int, int> tcp_pair()
{
	int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (l < 0 || c < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), len) || listen(l, 1) ||
	    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) ||
	    connect(c, reinterpret_cast<sockaddr *>(&a), len))
		ruk_fatal("tcp pair");
	int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
	close(l);
	int one = 1;
	setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	return {c, s};
}

inline void send_all(int fd, const void *p, size_t n)
{
	const char *b = static_cast<const char *>(p);
	while (n) {
		ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
		if (w <= 0)
			ruk_fatal("send");
		b += w;
		n -= (size_t)w;
	}
}

// Reads exactly n bytes; false at the end of the stream.
inline bool recv_all(int fd, void *p, size_t n)
{
	return recv(fd, p, n, MSG_WAITALL) == (ssize_t)n;
}

} // namespace ruk::bench
