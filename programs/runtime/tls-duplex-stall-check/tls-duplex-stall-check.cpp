// tls-duplex-stall-check: both directions of one TLS socket move on their
// own. The client end B writes 1 KiB blocks that nobody reads, so its writer
// soon parks on a full socket buffer; meanwhile the server end A sends a
// 4-byte counter every 20 ms, and B must read 40 of them in order within 2 s.
// A reader stuck behind its own socket's blocked writer fails the deadline.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruk/co.h>
#include <ruk/co_file.h>
#include <ruk/co_sync.h>
#include <ruk/context.h>
#include <ruk/log.h>
#include <ruk/pem.h>
#include <ruk/process.h>
#include <ruk/ssl.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "tls_prog_util.h"

namespace {

constexpr int deadline_ms = 2000;	 // the whole exchange
constexpr int32_t slow_start_ms = 100; // before the counter writer starts
constexpr int32_t slow_pause_ms = 20;	 // between two counters
constexpr int nr_counters = 40;
constexpr size_t block_bytes = 1024;

ruk_process proc;
ruk_ctx *test_ctx;	 // the 2 s context every coroutine of the test runs in
ruk_co_waitgroup writers; // the two writer coroutines
bool failed;

// A writer's end: only a failure other than the cancellation that ends the
// test is reported; either way the context is cancelled so that nobody
// waits for the full 2 s.
void writer_done(ruk_co_file *f, s64 rc)
{
	if (rc != -ECANCELED) {
		tls_log_io_error("SSL write", f, false, rc);
		failed = true;
	}
	ruk_context_cancel(test_ctx);
	ruk_co_waitgroup_done(&writers);
}

// Fills B's send direction until it blocks, then stays parked there.
void write_co(void *arg)
{
	auto *b = static_cast<ruk_co_file *>(arg);
	static const char block[block_bytes] = {'x'};
	s64 rc;
	while ((rc = ruk_co_file_write_ex(b, block, sizeof(block), 0)) > 0)
		RUK_CHECK(rc == s64(sizeof(block)));
	writer_done(b, rc);
}

// Sends the counter 0, 1, 2, ... from A, one every 20 ms.
void slow_write_co(void *arg)
{
	auto *a = static_cast<ruk_co_file *>(arg);
	s64 rc;
	for (u32 counter = 0;; counter++) {
		rc = ruk_co_file_write_ex(a, &counter, sizeof(counter), 0);
		if (rc <= 0)
			break;
		RUK_CHECK(rc == s64(sizeof(counter)));
		int32_t ms = slow_pause_ms;
		rc = ruk_co_io_wait_cancelable(nullptr, 0, &ms);
		if (rc != -ETIMEDOUT && rc != 0)
			break;
	}
	writer_done(a, rc);
}

// Reads the counters on B while B's own writer is parked.
void read_counters(ruk_co_file *b)
{
	for (u32 want = 0; want < nr_counters; want++) {
		u32 got;
		s64 rc = ruk_co_file_read_ex(b, &got, sizeof(got), RUK_CO_IO_FULL);
		if (rc < 0) {
			tls_log_io_error("SSL read", b, true, rc);
			failed = true;
			return;
		}
		RUK_CHECK(rc == s64(sizeof(got)));
		RUK_CHECK(got == want);
	}
}

void run(X509 *cert, EVP_PKEY *key)
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
		ruk_fatal("socketpair");
	ruk_co_file *a = ruk_ssl_socket_from_fd(fds[0]);
	ruk_co_file *b = ruk_ssl_socket_from_fd(fds[1]);
	RUK_CHECK(a && b);
	if (ruk_ssl_socket_set_hello_cb(a, tls_hello_cb, nullptr) || ruk_ssl_socket_set_cert(a, cert, key))
		ruk_fatal("set cert");
	test_ctx = ruk_context_alloc_child();
	ruk_context_set_timeout(test_ctx, deadline_ms);
	ruk_co_set_ctx(test_ctx);

	// Roles only: the handshake comes with the first write of each end.
	RUK_CHECK(ruk_ssl_socket_co_accept(a) == 0);
	RUK_CHECK(ruk_ssl_socket_co_connect(b) == 0);
	ruk_co_waitgroup_init(&writers, 2);
	ruk_co_create(test_ctx, write_co, b);
	int32_t ms = slow_start_ms;
	ruk_co_io_wait_cancelable(nullptr, 0, &ms);
	ruk_co_create(test_ctx, slow_write_co, a);

	read_counters(b);

	ruk_context_cancel(test_ctx);
	ruk_co_waitgroup_wait(&writers);
	ruk_co_set_ctx(nullptr);
	ruk_context_put(test_ctx);
	ruk_co_file_close(b);
	ruk_co_file_close(a);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_signal_set_fatal_handlers();
	signal(SIGPIPE, SIG_IGN);
	if (ruk_ssl_init())
		ruk_fatal("ruk_ssl_init");
	// B, the client, verifies A: the certificate made here is the one it trusts.
	EVP_PKEY *key = ruk_gen_rsa_pkey(2048);
	X509 *cert = key ? ruk_create_cert(key, "localhost") : nullptr;
	if (!cert || ruk_ssl_trust_cert(cert)) {
		fprintf(stderr, "Failed to generate certificate\n");
		X509_free(cert);
		EVP_PKEY_free(key);
		ruk_ssl_fini();
		return 1;
	}
	ruk_check_build_version(RUK_BUILD_VERSION);
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop")) {
		fprintf(stderr, "Can't spawn ruk process\n");
		ruk_process_fini(&proc);
		X509_free(cert);
		EVP_PKEY_free(key);
		ruk_ssl_fini();
		return 1;
	}
	ruk_move_to_coroutine(&proc);
	run(cert, key);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	X509_free(cert);
	EVP_PKEY_free(key);
	ruk_ssl_fini();
	if (failed)
		return 1;
	printf("Passed\n");
	return 0;
}
