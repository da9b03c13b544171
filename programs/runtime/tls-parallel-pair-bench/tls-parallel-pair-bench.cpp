// tls-parallel-pair-bench: TLS throughput of many streams in one process.
// Each pair is a socket pair or a duplex in-process pipe with a TLS client
// writing a zeroed buffer as fast as it can and a TLS server reading it, all
// coroutines of one loop, until the timeout ends them. Prints the bytes the
// servers received per second, in MiB, as "<n> Mb/sec".
//
// The certificate and its private key come from one PEM file (-c), by default
// the bench pair made with the build; no key is compiled in.
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <ruk/args.h>
#include <ruk/co.h>
#include <ruk/co_file.h>
#include <ruk/co_sync.h>
#include <ruk/context.h>
#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/parse.h>
#include <ruk/pem.h>
#include <ruk/process.h>
#include <ruk/ssl.h>
#include <ruk/version.h>

#include "tls_prog_util.h"

namespace {

const char usage_text[] = "SSL perfomance test\n"
			  "Options:\n"
			  "  -t, --timeout <seconds>   test execution time\n"
			  "  -p, --parallel <num>      number of parallel connections\n"
			  "  -b, --buffer <bytes>      send/receive buffer size\n"
			  "  -u, --upipe <bytes>       use upipe instead of socket\n"
			  "  -c, --cert <file>         TLS certifcate and private key file\n"
			  "  -h, --help                print this help message\n";

struct options {
	int timeout_s = 1;
	int parallel = 1;
	u64 buffer = 131072;
	u32 upipe = 0; // 0: socket pairs
	const char *cert = RUK_TLS_BENCH_PEM;
};

ruk_process proc;
options opt;
X509 *cert;
EVP_PKEY *pkey;
ruk_co_waitgroup pairs_left; // two members per pair
std::atomic<u64> total_received;

// 0 after the options were taken, 1 for a bad one, -1 for --help.
int parse_options(int argc, char **argv)
{
	static const option longopts[] = {
		{"timeout", required_argument, nullptr, 't'}, {"parallel", required_argument, nullptr, 'p'},
		{"buffer", required_argument, nullptr, 'b'},  {"upipe", required_argument, nullptr, 'u'},
		{"cert", required_argument, nullptr, 'c'},    {"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	u64 v;
	for (int c; (c = getopt_long(argc, argv, "t:p:b:u:c:h", longopts, nullptr)) != -1;) {
		switch (c) {
		case 't': // the deadline in milliseconds must fit an int
			if (!arg_number(optarg, 1, INT_MAX / 1000, &opt.timeout_s))
				return 1;
			break;
		case 'p': // two wait-group members per pair
			if (!arg_number(optarg, 1, INT_MAX / 2, &opt.parallel))
				return 1;
			break;
		case 'b':
			if (parse_diskspace(optarg, &v) || v == 0)
				return 1;
			opt.buffer = v;
			break;
		case 'u': // a pipe of 0 bytes could move nothing
			if (parse_diskspace(optarg, &v) || v == 0 || v > UINT32_MAX)
				return 1;
			opt.upipe = u32(v);
			break;
		case 'c':
			opt.cert = optarg;
			break;
		case 'h':
			return -1;
		default:
			return 1;
		}
	}
	return optind < argc ? 1 : 0;
}

// The end a benchmark expects of a writer: the deadline, or the reader gone.
bool quiet_send_end(s64 rc)
{
	int code = ruk_errno_to_err(int(rc));
	return rc == -ETIMEDOUT || rc == -EPIPE || code == RUK_ERR_CONNRESET || code == RUK_ERR_CLOSED;
}

void writer_co(void *arg)
{
	auto *f = static_cast<ruk_co_file *>(arg);
	ruk_co_set_name_fixed("writer_co");
	void *buf = ruk_zmalloc(opt.buffer);
	s64 rc = -ENOMEM;
	if (buf && (rc = ruk_ssl_socket_co_connect(f)) == 0) {
		while ((rc = ruk_co_file_write_ex(f, buf, opt.buffer, 0)) > 0)
			ruk_co_schedule();
	}
	if (rc < 0 && !quiet_send_end(rc))
		tls_log_io_error("send", f, false, rc);
	ruk_co_file_close(f);
	ruk_free(buf);
	ruk_co_waitgroup_done(&pairs_left);
}

void reader_co(void *arg)
{
	auto *f = static_cast<ruk_co_file *>(arg);
	ruk_co_set_name_fixed("reader_co");
	void *buf = ruk_malloc(opt.buffer);
	u64 received = 0;
	s64 rc = -ENOMEM;
	if (!buf) {
		tls_log_io_error("receive", f, true, rc);
	} else if (int err = ruk_ssl_socket_set_hello_cb(f, tls_hello_cb, nullptr) ?: ruk_ssl_socket_set_cert(f, cert, pkey)) {
		ruk_log(0, "set cert; error %d (%s)", err, ruk_strerror(err));
	} else if ((rc = ruk_ssl_socket_co_accept(f)) == 0) {
		while ((rc = ruk_co_file_read_ex(f, buf, opt.buffer, 0)) > 0) {
			received += u64(rc);
			ruk_co_schedule();
		}
		if (rc < 0 && rc != -ETIMEDOUT)
			tls_log_io_error("receive", f, true, rc);
	}
	total_received.fetch_add(received, std::memory_order_relaxed);
	ruk_co_file_close(f);
	ruk_free(buf);
	ruk_co_waitgroup_done(&pairs_left);
}

// The two TLS ends of one pair: a socket pair, or with -u an in-process pipe.
bool make_pair(ruk_co_file **rd, ruk_co_file **wr)
{
	if (opt.upipe) {
		ruk_co_file *a, *b;
		if (int rc = ruk_co_upipe_duplex(opt.upipe, &a, &b)) {
			ruk_log(0, "upipe: %d (%s)", rc, strerror(-rc));
			return false;
		}
		*rd = ruk_ssl_socket(a);
		*wr = ruk_ssl_socket(b);
		RUK_CHECK(*rd && *wr);
		return true;
	}
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)) {
		ruk_log(0, "socketpair: %s", strerror(errno));
		return false;
	}
	*rd = ruk_ssl_socket_from_fd(fds[0]);
	*wr = ruk_ssl_socket_from_fd(fds[1]);
	RUK_CHECK(*rd && *wr);
	return true;
}

void run_test()
{
	ruk_co_set_name_fixed("run_test");
	ruk_co_ctx_set_timeout(opt.timeout_s * 1000);
	ruk_co_waitgroup_init(&pairs_left, 2 * opt.parallel);
	for (int i = 0; i < opt.parallel; i++) {
		ruk_co_file *rd, *wr;
		if (!make_pair(&rd, &wr)) {
			ruk_co_waitgroup_add(&pairs_left, -2 * (opt.parallel - i));
			break;
		}
		ruk_co_create(ruk_co_get_ctx(), reader_co, rd);
		ruk_co_create(ruk_co_get_ctx(), writer_co, wr);
	}
	ruk_co_waitgroup_wait(&pairs_left);
}

} // namespace

int main(int argc, char **argv)
{
	__ruk_log_level = 2;
	ruk_signal_set_fatal_handlers();
	if (ruk_ssl_init())
		ruk_fatal("ruk_ssl_init");
	signal(SIGPIPE, SIG_IGN);
	if (int rc = parse_options(argc, argv)) {
		fputs(usage_text, stderr);
		ruk_log_terminate();
		ruk_ssl_fini();
		return rc < 0 ? 0 : 1;
	}
	// The writers are TLS clients and verify the readers, which show this
	// certificate: it is the one they trust.
	if (ruk_cert_from_pem_file(opt.cert, &cert) || ruk_pkey_from_pem_file(opt.cert, &pkey) ||
	    ruk_ssl_trust_cert(cert)) {
		ruk_log(0, "certificate load failed");
		X509_free(cert);
		EVP_PKEY_free(pkey);
		ruk_ssl_fini();
		return 1;
	}
	ruk_check_build_version(RUK_BUILD_VERSION);
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	ruk_move_to_coroutine(&proc);
	run_test();
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	X509_free(cert);
	EVP_PKEY_free(pkey);
	ruk_ssl_fini();
	u64 total = total_received.load();
	if (!total)
		return 2;
	ruk_log(2 | RUK_LOG_NOPREFIX, "%llu Mb/sec\n", (unsigned long long)((total / u64(opt.timeout_s)) >> 20));
	return 0;
}
