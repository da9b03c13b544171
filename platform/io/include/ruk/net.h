/* Network addresses, the resolver and coroutine sockets.
 *
 * Addresses. ruk_netaddr is the runtime's 24-byte address: transport type,
 * port in network byte order, family, and 16 address bytes (IPv4 in the first
 * four, the rest zero). Every producer zeroes the whole record first, so two
 * records of one address compare equal with memcmp. Transport type 4 (RDMA)
 * is carried over TCP. IPv6 scope ids are not represented.
 *
 * Coroutine sockets are coroutine files of the stream kind (ruk/co_file.h):
 * non-blocking and close-on-exec, registered once, edge-triggered, on the
 * loop where a wait first needs it. Each operation tries the system call
 * first and parks only when it would block; waits end at the context's
 * deadline (RUK_WAIT_TIMEDOUT) or on its cancellation (RUK_WAIT_CANCELLED),
 * with the partial-count rule of streams. A read copies into the caller's
 * buffer only while it runs.
 * Sends never raise SIGPIPE: a write to a closed peer gives -32 or -104.
 * Closing a socket or listener wakes the coroutines waiting on it with -9;
 * the record goes once they have left.
 *
 * Results are 0 or a negative errno unless a call says otherwise. The parsing
 * and resolver calls give negative runtime codes (ruk/errors.h) instead:
 * -RUK_ERR_INVAL syntax, -RUK_ERR_NOTFOUND name not found, -RUK_ERR_RETRY
 * temporary failure, -RUK_ERR_NOMEM out of memory, -RUK_ERR_IO any other
 * resolver failure.
 */
#ifndef RUK_NET_H
#define RUK_NET_H

#include <netdb.h>
#include <sys/socket.h>

#include "co_file.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

/* Transport types. */
#define RUK_NETADDR_TCP 1u
#define RUK_NETADDR_RDMA 4u

/* Families (the record's spare bytes). */
#define RUK_NETADDR_IPV4 0u
#define RUK_NETADDR_IPV6 1u
#define RUK_NETADDR_UNIX 2u /* a UNIX-domain peer: no address, port 0 */

typedef struct ruk_netaddr {
	u32 type;    /* RUK_NETADDR_TCP or RUK_NETADDR_RDMA */
	u16 port;    /* network byte order */
	u16 family;  /* RUK_NETADDR_IPV4, _IPV6 or _UNIX */
	u8 addr[16]; /* IPv4 in the first 4 bytes, network order */
} ruk_netaddr;

/* Idempotent and thread-safe; the network needs no other set-up. */
void ruk_network_init(void);

/* "a.b.c.d:port", "[v6]:port" or "name:port"; the port (0..65535) is
 * required. Names go through getaddrinfo and the first result is taken.
 * Blocking: meant for option parsing; on a loop use the coroutine forms. */
int ruk_parse_netaddr(const char *text, ruk_netaddr *out);
/* The port is optional and default_port is used without one; an unbracketed
 * whole IPv6 literal ("::1") takes the default port. */
int ruk_parse_netaddr_port(const char *text, const char *default_port, ruk_netaddr *out);
/* The host of a text the above take, port optional, into buf without
 * resolving it: a name, an IPv4 literal or an IPv6 literal without brackets.
 * 0, their syntax error, or -RUK_ERR_NOSPACE; buf is NUL-terminated (empty on
 * failure) whenever len > 0. */
int ruk_parse_netaddr_host(const char *text, char *buf, size_t len);
/* Text of a parsing or resolver result; never NULL. */
const char *ruk_parse_netaddr_err(int err);
/* Numeric addresses inline; names through ruk_co_getaddrinfo, so these are
 * cancelable and may give RUK_WAIT_TIMEDOUT and RUK_WAIT_CANCELLED. */
int ruk_co_parse_netaddr(const char *text, ruk_netaddr *out);
int ruk_co_parse_netaddr_port(const char *text, const char *default_port, ruk_netaddr *out);

/* "127.0.0.1:23654", "[::1]:23654", or "unix" for a UNIX peer.
 * -RUK_ERR_INVAL for an unknown type or family, -RUK_ERR_NOSPACE when buf is
 * too small. buf is NUL-terminated (empty on failure) whenever len > 0. */
int ruk_format_netaddr(const ruk_netaddr *a, char *buf, size_t len);
/* AF_INET, AF_INET6 and AF_UNIX; -RUK_ERR_NOTSUP for any other family. */
int ruk_sockaddr2netaddr(const struct sockaddr *sa, ruk_netaddr *out);
/* IPv4 and IPv6 addresses; -EAFNOSUPPORT for another type or family. */
int ruk_netaddr2sockaddr(const ruk_netaddr *a, struct sockaddr_storage *ss, socklen_t *len);
bool ruk_netaddr_is_unix(const ruk_netaddr *a);

/* From a coroutine: getaddrinfo on the process's file-job pool. The wait ends
 * at the deadline or on cancellation even while the lookup runs: a lookup
 * still queued never runs, one already running finishes on its thread and
 * frees its result. 0 or a negative runtime code (never 0 on failure). */
int ruk_co_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
		       struct addrinfo **res);
/* Accepts NULL. */
void ruk_freeaddrinfo(struct addrinfo *res);

/* SO_REUSEADDR (and IPV6_V6ONLY for IPv6), bind, listen. The backlog is
 * passed as given; 0 is valid. */
int ruk_co_listen(const ruk_netaddr *a, int backlog, ruk_co_file **listener);
/* -36 for a path over 107 bytes; an existing path gives -98 (it is never
 * unlinked here). */
int ruk_co_listen_unix(const char *path, int backlog, ruk_co_file **listener);
/* peer may be NULL. Skips aborted connections; -24 or -23 when descriptors
 * run out. */
int ruk_co_accept(ruk_co_file *listener, ruk_netaddr *peer, ruk_co_file **conn);
/* Non-blocking connect and a cancelable wait for it; -111 when refused. A
 * connect ended by the context closes its socket. */
int ruk_co_connect(const ruk_netaddr *a, ruk_co_file **conn);
int ruk_co_connect_unix(const char *path, ruk_co_file **conn);
/* Wraps a connected stream socket (a socketpair end, say) as a file that owns
 * the descriptor, made non-blocking and close-on-exec. NULL when fd is not a
 * stream socket. */
ruk_co_file *ruk_co_file_alloc_socket(int fd);
/* shutdown(2) of a connected socket; -88 for other kinds of file. A TLS
 * socket first sends close_notify (ruk/ssl.h). */
int ruk_co_file_shutdown(ruk_co_file *f, int how);

RUK_EXTERN_C_END

#endif
