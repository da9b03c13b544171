// Start-up templates of the runtime test programs.
#include "prog_common.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruk/args.h>
#include <ruk/co.h>
#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/net.h>
#include <ruk/signal.h>
#include <ruk/sockcb.h>
#include <ruk/version.h>

// The one process record shared by every template: prog_init sets it up, prog_post_job posts to
// it, prog_start_loop and prog_dump_on_sigusr2 default to it, and the mains wait on it.
ruk_process prog_proc;

namespace {

// A single job record, so a second prog_post_job call would re-initialise the record of the first;
// each program posts one job.
ruk_job start_job_rec;

// The job body gets only one pointer: the body of the coroutine it starts.
void *as_arg(void (*fn)(void *))
{
	// prog_worker casts this pointer back to the same function type before calling ruk_co_create.
	return reinterpret_cast<void *>(fn);
}

} // namespace

void prog_init(const char *version)
{
	ruk_check_build_version(version);
	if (ruk_process_init(&prog_proc))
		ruk_fatal("can't init ruk process");
}

void prog_start_loop(ruk_process *p)
{
	if (ruk_process_start(p, "eventloop"))
		ruk_fatal("can't spawn ruk process");
}

void prog_post_job(void (*fn)(void *), void *arg)
{
	// The job is initialised and woken before prog_start_loop runs, so it is waiting when the loop
	// starts.
	ruk_job_init(&prog_proc, &start_job_rec, fn, arg);
	ruk_job_wakeup(&start_job_rec);
}

void prog_dump_on_sigusr2(bool malloc_dump, ruk_process *p)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	// SIGUSR2 is blocked first, so its default action, which ends the process, cannot run.
	ruk_signal_block(&set);
	// Any non-NULL argument asks for the allocation dump.
	static int with_malloc;
	if (int rc = ruk_signal_add_handler(p, &set, prog_dump, malloc_dump ? &with_malloc : nullptr))
		ruk_fatal("can't route SIGUSR2: %d", rc);
}

bool prog_parse_log_level(const char *text)
{
	int level;
	if (!arg_log_level(text, &level))
		return false;
	__ruk_log_level = level;
	return true;
}

void prog_log_level_option(int argc, char **argv, const char *name)
{
	opterr = 0; // one usage line replaces getopt's own messages
	bool ok = true;
	// Scanning stops at the first bad option: an option other than d, a missing level, or a level
	// that does not parse.
	for (int c; ok && (c = getopt(argc, argv, "d:")) != -1;)
		ok = c == 'd' && prog_parse_log_level(optarg);
	// optind < argc refuses stray operands, e.g. "prog -d 3 extra".
	if (!ok || optind < argc) {
		fprintf(stderr, "Usage: %s [-d level]\n", name);
		exit(1);
	}
}

int prog_job_main(const char *version, void (*start)(void *))
{
	__ruk_log_level = 2;
	prog_init(version);
	prog_post_job(start, nullptr);
	prog_start_loop();
	// This returns once the last coroutine calls ruk_process_terminate.
	ruk_process_wait(&prog_proc);
	return 0;
}

void prog_signal_dump_main(const char *version, void (*body)(void *), bool malloc_dump)
{
	ruk_network_init();
	prog_init(version);
	prog_dump_on_sigusr2(malloc_dump);
	ruk_signal_set_fatal_handlers();
	__ruk_log_level = 8;
	prog_post_job(prog_worker, as_arg(body));
	prog_start_loop();
	ruk_process_wait(&prog_proc);
	exit(prog_proc.exit_status);
}

void prog_net_job_main(const char *version, void (*worker)(void *), bool report_exit)
{
	// Line-buffered, so that printed lines and log lines (written directly)
	// keep their order when the output is a pipe.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	prog_init(version);
	ruk_network_init();
	// Preset to 1, so the status stays 1 unless the run sets another.
	if (report_exit)
		prog_proc.exit_status = 1;
	__ruk_log_level = 8;
	prog_post_job(worker, &prog_proc);
	prog_start_loop();
	int status = ruk_process_wait(&prog_proc);
	if (report_exit)
		fprintf(stderr, "exit(%d)\n", status);
	exit(status);
}

void prog_sock_fail(const char *call)
{
	// The flags keep the message free of the log prefix and the trailing newline.
	ruk_log_syserror(0 | RUK_LOG_NOPREFIX | RUK_LOG_NONL, ruk_sock_errno(), "%s", call);
	exit(1);
}

sockaddr_in prog_loopback(u16 port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

int prog_tcp_listen(u16 port, int backlog)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		prog_sock_fail("socket");
	int one = 1;
	// The result is not checked, so a bind failure is the first error reported.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in a = prog_loopback(port);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)))
		prog_sock_fail("bind");
	if (listen(fd, backlog))
		prog_sock_fail("listen");
	return fd;
}

void prog_dial(ruk_process *p, u16 port, void (*done)(ruk_sockconnect *), s64 data)
{
	sockaddr_in a = prog_loopback(port);
	ruk_sockconnect *h = ruk_sockconnect_init_sa(p, reinterpret_cast<sockaddr *>(&a), sizeof(a));
	if (!h)
		prog_sock_fail("ruk_sockconnect_init_sa");
	h->data = data;
	h->done = done;
	h->arg = p;
	if (int rc = ruk_sockconnect_start(h)) {
		// rc is negated into errno before the failure is logged.
		errno = -rc;
		prog_sock_fail("ruk_sockconnect_start");
	}
}

void prog_worker(void *body)
{
	// The coroutine gets a NULL context and a NULL argument.
	ruk_co_create(nullptr, reinterpret_cast<void (*)(void *)>(body), nullptr);
}

void prog_dump(int, void *malloc_dump)
{
	// Only whether the pointer is non-NULL matters here.
	if (malloc_dump)
		ruk_malloc_dump(0);
	ruk_co_bt();
}
