// Start-up templates of the runtime test programs.
#include "prog_common.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <ruk/co.h>
#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/net.h>
#include <ruk/signal.h>
#include <ruk/version.h>

ruk_process prog_proc;

namespace {

// One record shared by every prog_post_job call; each call re-inits it with the new body and
// argument before waking it.
ruk_job start_job_rec;

// The job body gets only one pointer: the body of the coroutine it starts.
void *as_arg(void (*fn)(void *))
{
	return reinterpret_cast<void *>(fn);
}

} // namespace

void prog_init(const char *version)
{
	ruk_check_build_version(version);
	if (ruk_process_init(&prog_proc))
		ruk_fatal("can't init ruk process");
}

void prog_start_loop(void)
{
	if (ruk_process_start(&prog_proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
}

void prog_post_job(void (*fn)(void *), void *arg)
{
	ruk_job_init(&prog_proc, &start_job_rec, fn, arg);
	ruk_job_wakeup(&start_job_rec);
}

void prog_dump_on_sigusr2(bool malloc_dump)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	ruk_signal_block(&set);
	// Any non-NULL argument asks for the allocation dump.
	static int with_malloc;
	if (int rc = ruk_signal_add_handler(&prog_proc, &set, prog_dump, malloc_dump ? &with_malloc : nullptr))
		ruk_fatal("can't route SIGUSR2: %d", rc);
}

void prog_log_level_option(int argc, char **argv, const char *name)
{
	opterr = 0; // one usage line replaces getopt's own messages
	bool ok = true;
	for (int c; ok && (c = getopt(argc, argv, "d:")) != -1;) {
		// Digits only: no sign, no blanks, no trailing junk.
		char *end = nullptr;
		errno = 0;
		// Examples: "-d 7" gives 7; "-d -3" fails isdigit and gives -1; "-d 9x" leaves end on 'x';
		// any option other than d gives -1.
		long level = c == 'd' && isdigit((unsigned char)optarg[0]) ? strtol(optarg, &end, 10) : -1;
		// errno catches values too large for long, which strtol clamps and flags with ERANGE.
		ok = level >= 0 && level <= INT_MAX && !errno && !*end;
		if (ok)
			__ruk_log_level = int(level);
	}
	// Leftover positional arguments also get the usage line.
	if (!ok || optind < argc) {
		fprintf(stderr, "Usage: %s [-d level]\n", name);
		exit(1);
	}
}

int prog_job_main(const char *version, void (*start)(void *))
{
	__ruk_log_level = 2;
	prog_init(version);
	// The job is posted before the loop is spawned, so it is already waiting when the loop starts.
	prog_post_job(start, nullptr);
	prog_start_loop();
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
	// The body travels as the job's only pointer; prog_worker casts it back.
	prog_post_job(prog_worker, as_arg(body));
	prog_start_loop();
	ruk_process_wait(&prog_proc);
	// Ends the program with the process's exit status rather than returning to main.
	exit(prog_proc.exit_status);
}

void prog_worker(void *body)
{
	// The coroutine is created with a null context and gets a null argument.
	ruk_co_create(nullptr, reinterpret_cast<void (*)(void *)>(body), nullptr);
}

void prog_dump(int, void *malloc_dump)
{
	if (malloc_dump)
		ruk_malloc_dump(0);
	ruk_co_bt();
}
