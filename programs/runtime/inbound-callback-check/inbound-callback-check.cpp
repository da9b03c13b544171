// inbound-callback-check: a callback listener on 127.0.0.1:41324 hands the
// connection of a plain blocking connect to its callback, which ends the run.
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruk/log.h>
#include <ruk/process.h>
#include <ruk/sockcb.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

constexpr u16 port = 41324;

void accepted(ruk_socklisten *l, int fd, const sockaddr *, socklen_t)
{
	printf("accepted OK\n");
	auto *p = static_cast<ruk_process *>(l->arg);
	// The listener is unregistered before the terminate, so no later connection reaches this
	// callback. The accepted socket is closed at once because nothing reads from it.
	ruk_socklisten_unregister(l);
	close(fd);
	ruk_process_terminate(p);
}

void worker(void *arg)
{
	auto *p = static_cast<ruk_process *>(arg);
	// The same loopback address serves both the listener and the plain connect below.
	sockaddr_in a = prog_loopback(port);
	ruk_socklisten *l = ruk_socklisten_alloc_sa(reinterpret_cast<sockaddr *>(&a), sizeof(a), accepted);
	if (!l)
		prog_sock_fail("ruk_socklisten_alloc_sa");
	l->arg = p;
	// The listener must start before the connect; otherwise the blocking connect finds no
	// listening socket and fails.
	if (int rc = ruk_socklisten_start(p, l, 0, nullptr); rc < 0) {
		ruk_log_syserror(0, -rc, "ruk_socklisten_start");
		exit(1);
	}
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		prog_sock_fail("socket");
	if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)))
		prog_sock_fail("connect");
	// The connection is already established once connect returns, so closing the client at once
	// still leaves a connection for the callback to accept.
	close(s);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	prog_net_job_main(RUK_BUILD_VERSION, worker, false);
}
