// Network addresses: parsing, formatting and conversion to and from socket
// addresses. Every producer zeroes the whole record first, so two records of
// one address are byte-identical.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/un.h>

#include "net_int.h"
#include "ruk/errors.h"
#include "ruk/log.h"

static_assert(sizeof(ruk_netaddr) == 24);
static_assert(offsetof(ruk_netaddr, type) == 0 && offsetof(ruk_netaddr, port) == 4 &&
	      offsetof(ruk_netaddr, family) == 6 && offsetof(ruk_netaddr, addr) == 8);

namespace ruk {

namespace {

constexpr int err_syntax = -RUK_ERR_INVAL;

// Host and port of an address text.
struct host_port {
	char host[NI_MAXHOST];
	u16 port; // host byte order
	bool v6;  // the host must be an IPv6 literal
};

// Decimal 0..65535, digits only.
int parse_port(std::string_view s, u16 *port)
{
	if (s.empty() || s.size() > 5)
		return err_syntax;
	u32 v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return err_syntax;
		v = v * 10 + (u32)(c - '0');
	}
	if (v > 65535)
		return err_syntax;
	*port = (u16)v;
	return 0;
}

// Splits "host:port", "[v6]:port" and, with a default port, "host", "[v6]"
// and a bare IPv6 literal.
int split_host_port(const char *text, const char *default_port, host_port *hp)
{
	std::string_view t(text ? text : ""), host, port;
	bool have_port = false;
	hp->v6 = false;
	if (t.starts_with('[')) {
		size_t close = t.find(']');
		if (close == t.npos)
			return err_syntax;
		host = t.substr(1, close - 1);
		std::string_view rest = t.substr(close + 1);
		if (!rest.empty()) {
			if (rest[0] != ':')
				return err_syntax;
			port = rest.substr(1);
			have_port = true;
		}
		hp->v6 = true;
	} else if (size_t colon = t.rfind(':'); colon != t.npos && t.find(':') != colon) {
		host = t; // several colons: a whole IPv6 literal, default port
		hp->v6 = true;
	} else if (colon != t.npos) {
		host = t.substr(0, colon);
		port = t.substr(colon + 1);
		have_port = true;
	} else {
		host = t;
	}
	if (host.empty() || host.size() >= sizeof(hp->host) || host.find_first_of("%[]") != host.npos)
		return err_syntax;
	if (!have_port) {
		if (!default_port)
			return err_syntax;
		port = default_port;
	}
	if (int e = parse_port(port, &hp->port))
		return e;
	memcpy(hp->host, host.data(), host.size());
	hp->host[host.size()] = 0;
	return 0;
}

// A numeric host into out (port left alone): 1, 0 when not numeric, or -30
// for a bracketed host that is no IPv6 literal.
int parse_numeric(const host_port &hp, ruk_netaddr *out)
{
	if (!hp.v6 && inet_pton(AF_INET, hp.host, out->addr) == 1) {
		out->family = RUK_NETADDR_IPV4;
		return 1;
	}
	if (inet_pton(AF_INET6, hp.host, out->addr) == 1) {
		out->family = RUK_NETADDR_IPV6;
		return 1;
	}
	return hp.v6 ? err_syntax : 0;
}

// The first stream address of a name, through `lookup` (blocking or
// coroutine getaddrinfo).
using lookup_fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

int resolve_name(const char *name, lookup_fn lookup, ruk_netaddr *out)
{
	struct addrinfo hints{};
	hints.ai_family = AF_UNSPEC; // no AI_ADDRCONFIG: with only loopback it hides every address
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *res = nullptr;
	if (int e = lookup(name, nullptr, &hints, &res))
		return e;
	int e = -RUK_ERR_NOTFOUND;
	for (struct addrinfo *ai = res; ai && e; ai = ai->ai_next)
		if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
			e = ruk_sockaddr2netaddr(ai->ai_addr, out);
	ruk_freeaddrinfo(res);
	return e;
}

int blocking_lookup(const char *name, const char *service, const struct addrinfo *hints,
		    struct addrinfo **res)
{
	int rc = g_resolver.getaddrinfo(name, service, hints, res);
	return rc ? eai_to_err(rc, errno) : 0;
}

int parse(const char *text, const char *default_port, ruk_netaddr *out, lookup_fn lookup)
{
	memset(out, 0, sizeof(*out));
	host_port hp;
	int e = split_host_port(text, default_port, &hp);
	if (!e) {
		e = parse_numeric(hp, out);
		if (e == 0)
			e = resolve_name(hp.host, lookup, out);
	}
	if (e < 0) {
		memset(out, 0, sizeof(*out));
		return e;
	}
	out->type = RUK_NETADDR_TCP;
	out->port = htons(hp.port);
	return 0;
}

// Formats into tmp; the text, or NULL for an unknown type or family.
const char *format(const ruk_netaddr *a, char (&tmp)[INET6_ADDRSTRLEN + 16])
{
	if (a->type != RUK_NETADDR_TCP && a->type != RUK_NETADDR_RDMA)
		return nullptr;
	char host[INET6_ADDRSTRLEN];
	switch (a->family) {
	case RUK_NETADDR_IPV4:
		inet_ntop(AF_INET, a->addr, host, sizeof(host));
		snprintf(tmp, sizeof(tmp), "%s:%u", host, ntohs(a->port));
		return tmp;
	case RUK_NETADDR_IPV6:
		inet_ntop(AF_INET6, a->addr, host, sizeof(host));
		snprintf(tmp, sizeof(tmp), "[%s]:%u", host, ntohs(a->port));
		return tmp;
	case RUK_NETADDR_UNIX:
		return "unix";
	default:
		return nullptr;
	}
}

std::atomic<bool> g_rdma_noted{false};

} // namespace

int eai_to_err(int rc, int sys_errno)
{
	switch (rc) {
	case 0:
		return 0;
	case EAI_NONAME:
	case EAI_NODATA:
	case EAI_ADDRFAMILY:
		return -RUK_ERR_NOTFOUND;
	case EAI_AGAIN:
		return -RUK_ERR_RETRY;
	case EAI_MEMORY:
		return -RUK_ERR_NOMEM;
	case EAI_SYSTEM:
		// errno 0 would read as success; the lookup did fail.
		return sys_errno ? -ruk_errno_to_err(sys_errno) : -RUK_ERR_IO;
	case EAI_SERVICE:
	case EAI_FAMILY:
	case EAI_SOCKTYPE:
	case EAI_BADFLAGS:
		return err_syntax;
	default:
		return -RUK_ERR_IO;
	}
}

} // namespace ruk

using namespace ruk;

extern "C" {

void ruk_network_init(void)
{
	// Sends use MSG_NOSIGNAL and the resolver needs no set-up, so there is
	// nothing to do; programs call this before anything else.
}

int ruk_parse_netaddr(const char *text, ruk_netaddr *out)
{
	return parse(text, nullptr, out, blocking_lookup);
}

int ruk_parse_netaddr_port(const char *text, const char *default_port, ruk_netaddr *out)
{
	return parse(text, default_port, out, blocking_lookup);
}

int ruk_co_parse_netaddr(const char *text, ruk_netaddr *out)
{
	return parse(text, nullptr, out, ruk_co_getaddrinfo);
}

int ruk_co_parse_netaddr_port(const char *text, const char *default_port, ruk_netaddr *out)
{
	return parse(text, default_port, out, ruk_co_getaddrinfo);
}

int ruk_parse_netaddr_host(const char *text, char *buf, size_t len)
{
	if (len)
		buf[0] = 0;
	host_port hp;
	ruk_netaddr numeric;
	int e = split_host_port(text, "0", &hp);
	if (!e && hp.v6) // bracketed or bare, it must be an IPv6 literal
		e = parse_numeric(hp, &numeric) < 0 ? err_syntax : 0;
	if (e)
		return e;
	size_t n = strlen(hp.host);
	if (n >= len)
		return -RUK_ERR_NOSPACE;
	memcpy(buf, hp.host, n + 1);
	return 0;
}

const char *ruk_parse_netaddr_err(int err)
{
	switch (err) {
	case 0:
		return "success";
	case err_syntax:
		return "invalid address or port";
	case -RUK_ERR_NOTFOUND:
		return "host not found";
	case -RUK_ERR_RETRY:
		return "temporary failure in name resolution";
	case -RUK_ERR_NOMEM:
		return "out of memory";
	case -RUK_ERR_IO:
		return "name resolution failed";
	case -ETIMEDOUT:
		return "name resolution timed out";
	case -ECANCELED:
		return "name resolution cancelled";
	default:
		return ruk_strerror(err);
	}
}

int ruk_format_netaddr(const ruk_netaddr *a, char *buf, size_t len)
{
	if (len)
		buf[0] = 0;
	char tmp[INET6_ADDRSTRLEN + 16];
	const char *text = format(a, tmp);
	if (!text)
		return err_syntax;
	size_t n = strlen(text);
	if (n >= len)
		return -RUK_ERR_NOSPACE;
	memcpy(buf, text, n + 1);
	return 0;
}

int ruk_sockaddr2netaddr(const struct sockaddr *sa, ruk_netaddr *out)
{
	memset(out, 0, sizeof(*out));
	out->type = RUK_NETADDR_TCP;
	switch (sa->sa_family) {
	case AF_INET: {
		const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
		out->family = RUK_NETADDR_IPV4;
		out->port = in->sin_port;
		memcpy(out->addr, &in->sin_addr, 4);
		return 0;
	}
	case AF_INET6: {
		const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
		out->family = RUK_NETADDR_IPV6;
		out->port = in6->sin6_port;
		memcpy(out->addr, &in6->sin6_addr, 16);
		return 0;
	}
	case AF_UNIX:
		out->family = RUK_NETADDR_UNIX;
		return 0;
	default:
		memset(out, 0, sizeof(*out));
		return -RUK_ERR_NOTSUP;
	}
}

int ruk_netaddr2sockaddr(const ruk_netaddr *a, struct sockaddr_storage *ss, socklen_t *len)
{
	memset(ss, 0, sizeof(*ss));
	if (a->type == RUK_NETADDR_RDMA) {
		if (!g_rdma_noted.exchange(true, std::memory_order_relaxed))
			ruk_log(4, "transport type 4 (RDMA) is carried over TCP");
	} else if (a->type != RUK_NETADDR_TCP) {
		return -EAFNOSUPPORT;
	}
	if (a->family == RUK_NETADDR_IPV4) {
		auto *in = reinterpret_cast<sockaddr_in *>(ss);
		in->sin_family = AF_INET;
		in->sin_port = a->port;
		memcpy(&in->sin_addr, a->addr, 4);
		*len = sizeof(*in);
		return 0;
	}
	if (a->family == RUK_NETADDR_IPV6) {
		auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
		in6->sin6_family = AF_INET6;
		in6->sin6_port = a->port;
		memcpy(&in6->sin6_addr, a->addr, 16);
		*len = sizeof(*in6);
		return 0;
	}
	return -EAFNOSUPPORT;
}

bool ruk_netaddr_is_unix(const ruk_netaddr *a)
{
	return a->family == RUK_NETADDR_UNIX;
}

} // extern "C"
