// coroutine-relay-copy-check: copies a file through a TCP connection on
// 127.0.0.1:23654 (or a kernel pipe with -p) with two coroutines, one
// reading the input into the stream, one writing the stream into the output.
// With -a both files use direct asynchronous I/O and the output is the input
// rounded down to a multiple of 4096 bytes. Exit status: 0 copied, 1 a
// transfer or the connection failed, 255 a usage error (input and output the
// same file among them).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <ruk/args.h>
#include <ruk/co.h>
#include <ruk/co_file.h>
#include <ruk/co_sync.h>
#include <ruk/log.h>
#include <ruk/net.h>

#include "prog_common.h"
#include "relay_copy.h"
#include "same_file.h"

#define NOINLINE __attribute__((noinline))

namespace {

constexpr const char *listen_addr = "127.0.0.1:23654";
constexpr u32 aio_depth = 100;
constexpr u64 page = 4096;

struct options {
	const char *input = nullptr;
	const char *output = nullptr;
	bool pipe = false;
	bool direct = false;
	bool log_level_given = false;
	int log_level = 0; // -d, a decimal from 0 to 255
} opt;

relay copy;
// Set once the writer listens: the reader connects only then.
bool listening;

[[noreturn]] void usage(const char *why)
{
	fprintf(stderr, "%s\n", why);
	fprintf(stderr, "Usage: prog -i <input-file> -o <output-file> [-p] [-a]\n");
	exit(255);
}

void parse_options(int argc, char **argv)
{
	opterr = 0; // the reasons below replace getopt's own messages
	for (int c; (c = getopt(argc, argv, "i:o:pad:")) != -1;) {
		switch (c) {
		case 'i':
			opt.input = optarg;
			break;
		case 'o':
			opt.output = optarg;
			break;
		case 'p':
			opt.pipe = true;
			break;
		case 'a':
			opt.direct = true;
			break;
		case 'd':
			if (!arg_log_level(optarg, &opt.log_level))
				usage("Bad log level");
			opt.log_level_given = true;
			break;
		default: // '?': an unknown option, or one without its value
			if (optopt == 'i' || optopt == 'o')
				usage("No input/output file name given");
			if (optopt == 'd')
				usage("Bad log level");
			usage("Unknown option");
		}
	}
	if (!opt.input || !opt.output)
		usage("No input/output file name given");
	if (optind < argc)
		usage("Junk in command line");
}

// Opens one file of the copy; a failure is logged with the path, then stops.
ruk_co_file *open_file(ruk_co_aio_ctx *aio, const char *path, int flags)
{
	ruk_co_file *f = nullptr;
	int rc = aio ? ruk_co_file_open_aio(aio, path, flags, 0666, &f)
		     : ruk_co_file_open(path, flags, 0666, &f);
	if (rc < 0)
		ruk_log_syserror(0, -rc, "can't open %s", path);
	RUK_CHECK(rc == 0);
	return f;
}

// The output is emptied only once it is known not to be the input, which
// it would destroy; the same file under two names is a usage error.
void truncate_output()
{
	bool regular = false;
	int same = same_file(ruk_co_file_fd(copy.in), ruk_co_file_fd(copy.out), &regular);
	RUK_CHECK(same >= 0);
	if (same) {
		char why[2 * PATH_MAX + 32];
		snprintf(why, sizeof why, "%s and %s are the same file", opt.input, opt.output);
		usage(why);
	}
	if (regular)
		RUK_CHECK(ruk_co_file_ftruncate(copy.out, 0) == 0);
}

void accept_connection(relay *r)
{
	ruk_netaddr addr, peer;
	ruk_co_file *listener;
	RUK_CHECK(ruk_co_parse_netaddr(listen_addr, &addr) == 0);
	if (int rc = ruk_co_listen(&addr, 1, &listener)) {
		ruk_log_syserror(0, -rc, "ruk_co_listen");
		exit(1);
	}
	listening = true;
	int rc = ruk_co_accept(listener, &peer, &r->stream_wr);
	ruk_co_file_close(listener);
	if (rc) {
		ruk_log_syserror(0, -rc, "ruk_co_accept");
		exit(1);
	}
	char text[256];
	ruk_format_netaddr(&peer, text, sizeof text);
	ruk_log(2, "co_accept OK from %s", text);
}

void connect_to_writer(relay *r)
{
	while (!listening)
		ruk_co_schedule();
	ruk_netaddr addr;
	RUK_CHECK(ruk_co_parse_netaddr(listen_addr, &addr) == 0);
	if (int rc = ruk_co_connect(&addr, &r->stream_rd)) {
		ruk_log_syserror(0, -rc, "ruk_co_connect");
		exit(1);
	}
	ruk_log(2, "co_connect OK");
}

} // namespace

NOINLINE void test_co(void *)
{
	ruk_co_aio_ctx *aio = nullptr;
	int in_flags = O_RDONLY, out_flags = O_RDWR | O_CREAT;
	if (opt.direct) {
		RUK_CHECK(ruk_co_aio_ctx_alloc(aio_depth, &aio) == 0);
		in_flags |= O_DIRECT;
		out_flags |= O_DIRECT;
	}
	// The input first: a missing input leaves an existing output untouched.
	copy.in = open_file(aio, opt.input, in_flags);
	copy.out = open_file(aio, opt.output, out_flags);
	truncate_output();
	if (opt.direct) {
		s64 size = ruk_co_file_getfsize(copy.in);
		RUK_CHECK(size >= 0);
		RUK_CHECK(ruk_co_file_ftruncate(copy.out, u64(size) / page * page) == 0);
	}
	if (opt.pipe) {
		RUK_CHECK(ruk_co_file_pipe(&copy.stream_rd, &copy.stream_wr) == 0);
	} else {
		copy.open_writer_end = accept_connection;
		copy.open_reader_end = connect_to_writer;
	}
	copy.direct = opt.direct;
	ruk_co_waitgroup done = {.counter = 2 * 2, .waiter = nullptr};
	copy.done = &done;
	ruk_co_create(nullptr, reader, &copy);
	ruk_co_create(nullptr, writer, &copy);
	ruk_co_waitgroup_wait(&done);

	ruk_co_file_close(copy.in);
	if (int rc = ruk_co_file_close(copy.out)) {
		ruk_log_syserror(0, -rc, "ruk_co_file_close");
		copy.status = 1;
	}
	ruk_co_aio_ctx_free(aio);
	ruk_process_terminate(&prog_proc);
}

int main(int argc, char **argv)
{
	parse_options(argc, argv);
	ruk_network_init();
	prog_init(RUK_BUILD_VERSION);
	prog_dump_on_sigusr2(false);
	__ruk_log_level = 8;
	if (opt.log_level_given)
		__ruk_log_level = opt.log_level;
	prog_post_job(prog_worker, reinterpret_cast<void *>(test_co));
	prog_start_loop();
	ruk_process_wait(&prog_proc);
	exit(copy.status);
}
