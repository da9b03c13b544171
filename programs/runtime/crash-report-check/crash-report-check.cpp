// crash-report-check: provokes one chosen fatal condition, on the main thread
// or in a coroutine, through frame3 -> frame2 -> frame1, so that the runtime's
// fatal report can be inspected on standard error, in the log file (-L) and in
// the exit-message file (-x). Every fault is one defined action: a raised
// signal, a trap instruction, a load from address 0, a stop of the runtime or
// a recursion that runs into the stack's guard page.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ruk/co.h>
#include <ruk/log.h>
#include <ruk/process.h>

#include "prog_common.h"

namespace {

// Each fault is named by its option letter.
enum class fault : char {
	none = 0,
	div0 = '0',
	abort_call = 'a',
	bug = 'b',
	fatal = 'f',
	ill = 'i',
	overflow = 'o',
	segv = 's',
};

constexpr char usage_text[] = "Fatal signal handler test\n"
			      "Options:\n"
			      "  -c                     perform in coroutine\n"
			      "  -i                     illegal instruction\n"
			      "  -o                     stack overflow\n"
			      "  -s                     segmentation fault\n"
			      "  -0                     division by zero\n"
			      "  -a                     call abort()\n"
			      "  -b                     call BUG()\n"
			      "  -f                     call ruk_fatal()\n"
			      "\n"
			      "  -d <num>               log level\n"
			      "  -L <file>              log file\n"
			      "  -x <file>              exit message file\n";

fault chosen = fault::none;

// Read from memory at run time: the load can be neither removed nor turned
// into a trap, so it really faults at address 0.
volatile int *volatile null_ptr = nullptr;
volatile int sink;
// Only keeps the recursion from being an endless one in the compiler's eyes.
volatile int overflow_limit = INT_MAX;

[[noreturn]] void usage()
{
	fputs(usage_text, stderr);
	exit(1);
}

// The runtime opens the exit-message file only at the fault, where a failure
// goes unseen: a file that cannot be opened for writing is refused here.
// The probe creates it empty and truncates nothing.
void set_exitmsg_file(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0) {
		fprintf(stderr, "crash-report-check: can't open exit message file %s: %s\n", path,
			strerror(errno));
		exit(1);
	}
	close(fd);
	ruk_set_exitmsg_file(path);
}

void parse_options(int argc, char **argv, bool *in_co)
{
	opterr = 0; // the usage text alone replaces getopt's own messages
	for (int c; (c = getopt(argc, argv, "0cd:L:x:iosabf")) != -1;) {
		switch (c) {
		case 'c':
			*in_co = true;
			break;
		case 'd':
			if (!prog_parse_log_level(optarg))
				usage();
			break;
		case 'L':
			if (int rc = ruk_add_logger(".", optarg, "gz", 0, 9); rc < 0) {
				fprintf(stderr, "crash-report-check: can't open log file %s: %s\n", optarg,
					strerror(-rc));
				exit(1);
			}
			break;
		case 'x':
			set_exitmsg_file(optarg);
			break;
		case '?': // an unknown option or a missing value
			usage();
		default: // one of the faults; the last one given counts
			chosen = fault(c);
		}
	}
	if (chosen == fault::none || optind != argc)
		usage();
}

} // namespace

extern "C" {

// Every level keeps its 12,120-byte array live across the recursive call, so
// the stack grows until its guard page is touched.
[[gnu::noinline, gnu::noipa]] int overflow(int depth)
{
	volatile char buf[12120];
	buf[0] = char(depth);
	if (depth == 0)
		ruk_log(0, "triggering stack overflow");
	if (depth == overflow_limit)
		return buf[0];
	int r = overflow(depth + 1);
	asm volatile("" ::: "memory");
	return r + buf[depth % sizeof(buf)];
}

// The null read must reach the kernel as SIGSEGV, also under the
// undefined-behaviour sanitizer, which would stop it first.
[[gnu::noinline, gnu::noipa, gnu::no_sanitize("null")]] void frame1(void)
{
	switch (chosen) {
	case fault::none:
		break;
	case fault::div0:
		ruk_log(0, "triggering div by 0");
		raise(SIGFPE);
		break;
	case fault::abort_call:
		abort();
		break;
	case fault::bug:
		ruk_bug(__FILE__, 88, "frame1");
	case fault::fatal:
		ruk_fatal("ruk_fatal() called");
	case fault::ill:
		ruk_log(0, "triggering illegal instruction");
		__builtin_trap();
	case fault::overflow:
		sink = overflow(0);
		break;
	case fault::segv:
		ruk_log(0, "triggering SIGSEGV");
		sink = *null_ptr;
		break;
	}
	asm volatile("" ::: "memory");
}

[[gnu::noinline, gnu::noipa]] void frame2(void)
{
	frame1();
	asm volatile("" ::: "memory");
}

[[gnu::noinline, gnu::noipa]] void frame3(void)
{
	frame2();
	asm volatile("" ::: "memory");
}

[[gnu::noinline, gnu::noipa]] void test_co(void *)
{
	ruk_co_set_name_fixed("test_co");
	frame3();
	asm volatile("" ::: "memory");
	ruk_log(0, "should not reach here if options correct");
	ruk_process_terminate(&prog_proc);
}

} // extern "C"

namespace {

void start_test_co(void *)
{
	ruk_co_create(nullptr, test_co, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
	prog_init(RUK_BUILD_VERSION);
	ruk_signal_set_fatal_handlers();
	bool in_co = false;
	parse_options(argc, argv, &in_co);
	prog_start_loop();
	if (in_co) {
		ruk_call_in_job(&prog_proc, start_test_co, nullptr);
	} else {
		frame3();
		ruk_process_terminate(&prog_proc);
	}
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	ruk_log_terminate();
	return 0;
}
