// outbound-dial-check: callback connects report on the loop. One dials a
// listener on 127.0.0.1:2222 and must succeed; one dials 127.0.0.1:44314,
// where nothing may listen, and must be refused. The run ends when both have
// reported, whichever comes first.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruk/log.h>
#include <ruk/process.h>
#include <ruk/sockcb.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

constexpr u16 listen_port = 2222;
constexpr u16 bogus_port = 44314; // nothing listens here
constexpr int listen_backlog = 4096;

int outstanding = 2; // callback connects yet to report; loop thread only

// The last connect to report ends the run.
void reported(ruk_sockconnect *h)
{
	if (--outstanding == 0)
		ruk_process_terminate(static_cast<ruk_process *>(h->arg));
}

void expect_success(ruk_sockconnect *h)
{
	auto *p = static_cast<ruk_process *>(h->arg);
	if (h->err) {
		p->exit_status = 1;
		ruk_log_syserror(0, h->err, "expected success");
	} else if (int fd = accept(int(h->data), nullptr, nullptr); fd < 0) {
		p->exit_status = 1;
		ruk_log_syserror(0, errno, "accept");
		close(h->fd);
	} else {
		close(fd);
		close(h->fd);
		printf("expect_success OK\n");
	}
	reported(h);
}

void expect_fail(ruk_sockconnect *h)
{
	auto *p = static_cast<ruk_process *>(h->arg);
	if (h->err) {
		ruk_log_syserror(2, h->err, "expected connect");
		printf("expect_fail OK\n");
	} else {
		p->exit_status = 1;
		sockaddr_in a = prog_loopback(bogus_port);
		char host[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &a.sin_addr, host, sizeof(host));
		fprintf(stderr, "Unexpected successful connect to %s:%hu. Change the bogus_port constant.\n", host,
			ntohs(a.sin_port));
		fprintf(stderr, "expect_fail failed\n");
		close(h->fd);
	}
	reported(h);
}

void worker(void *arg)
{
	auto *p = static_cast<ruk_process *>(arg);
	int listener = prog_tcp_listen(listen_port, listen_backlog);
	int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (plain < 0)
		prog_sock_fail("socket");
	sockaddr_in a = prog_loopback(listen_port);
	if (connect(plain, reinterpret_cast<sockaddr *>(&a), sizeof(a)))
		prog_sock_fail("connect");
	prog_dial(p, listen_port, expect_success, listener);
	prog_dial(p, bogus_port, expect_fail, listener);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	prog_net_job_main(RUK_BUILD_VERSION, worker, false);
}
