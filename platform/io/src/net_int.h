// Internals shared by the network sources: the resolver seam, the mapping of
// resolver results, socket helpers and the loop-thread check of the callback
// layers.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include "evloop.h"
#include "ruk/net.h"

namespace ruk {

// getaddrinfo and freeaddrinfo as the runtime calls them. Tests replace the
// pair with a fake; production code never changes it.
struct resolver_fns {
	int (*getaddrinfo)(const char *name, const char *service, const struct addrinfo *hints,
			   struct addrinfo **res);
	void (*freeaddrinfo)(struct addrinfo *res);
};
extern resolver_fns g_resolver;

// Allocation tag of a resolver request, for the tests' leak checks.
inline constexpr char resolve_req_tag[] = "ruk_co_getaddrinfo";

// A getaddrinfo result as a negative runtime code (0 stays 0); sys_errno is
// errno as getaddrinfo left it, for EAI_SYSTEM.
int eai_to_err(int rc, int sys_errno);

// socket(2) with SOCK_NONBLOCK | SOCK_CLOEXEC added; the descriptor or
// -errno.
int sock_open(int family, int type);
// Sets an int socket option; 0 or -errno.
int sock_setopt(int fd, int level, int name, int value);

// The loop that runs the callbacks of a record registered now by the calling
// thread: its own loop of p, else loop 0. NULL (with a bug stop naming
// `call`) when the calling thread is a loop of another process, or no loop
// of a started process.
evloop *reg_loop(ruk_process_priv *p, const char *call);
// Bug stop naming `call` unless the caller runs on loop l.
void check_loop(const evloop *l, const char *call);

} // namespace ruk
