// async-resolver-check: two names resolved at once by coroutines, each lookup
// on the process's file-job pool, so a slow or failing name never holds up
// the other. Every address found is printed; the exit status is 0, or the
// first resolver error.
//
//   async-resolver-check [name1 [name2]]
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <ruk/co.h>
#include <ruk/errors.h>
#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/net.h>
#include <ruk/process.h>
#include <ruk/signal.h>
#include <ruk/version.h>

#include "prog_common.h"

namespace {

constexpr int nr_names = 2;
// Public names with a few addresses each.
const char *names[nr_names] = {"example.com", "example.org"};

int finished; // resolver coroutines that have ended; loop thread only

// The first failure sets the status; later ones keep it.
void set_status(int rc)
{
	if (!prog_proc.exit_status)
		prog_proc.exit_status = rc;
}

// Prints one line per result; 0 or the first conversion failure.
int print_addresses(const char *name, const addrinfo *res)
{
	for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
		ruk_netaddr a;
		char text[128];
		if (int rc = ruk_sockaddr2netaddr(ai->ai_addr, &a)) {
			ruk_log(0, "sockaddr2netaddr: %s (%d)", ruk_strerror(rc), rc);
			return rc;
		}
		if (int rc = ruk_format_netaddr(&a, text, sizeof(text))) {
			ruk_log(0, "format_netaddr: %s (%d)", ruk_strerror(rc), rc);
			return rc;
		}
		printf("%s: family %2d %s\n", name, ai->ai_family, text);
	}
	return 0;
}

void resolve_co(void *arg)
{
	const char *name = static_cast<const char *>(arg);
	printf("Resolving %s\n", name);
	addrinfo *res = nullptr;
	int result = ruk_co_getaddrinfo(name, nullptr, nullptr, &res);
	if (result) {
		ruk_log(0, "getaddrinfo %s: %s (%d)", name, ruk_parse_netaddr_err(result), result);
	} else {
		result = print_addresses(name, res);
		ruk_freeaddrinfo(res);
	}
	if (result)
		set_status(result);
	ruk_trace(7, "done_co", "exited co %d", result);
	if (++finished == nr_names)
		ruk_process_terminate(&prog_proc);
}

void start(void *)
{
	for (const char *name : names)
		ruk_co_create(nullptr, resolve_co, const_cast<char *>(name));
}

} // namespace

int main(int argc, char **argv)
{
	// Line-buffered: each printed line leaves in one write, in order with
	// the log lines, even when the output is a pipe.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	ruk_network_init();
	prog_init(RUK_BUILD_VERSION);
	if (argc > 1 + nr_names) {
		fprintf(stderr, "Usage: %s [name1 [name2]]\n", argv[0]);
		exit(1);
	}
	for (int i = 1; i < argc; i++)
		names[i - 1] = argv[i];
	prog_dump_on_sigusr2(false);
	__ruk_log_level = 8;
	prog_post_job(start, nullptr);
	prog_start_loop();
	exit(ruk_process_wait(&prog_proc));
}
