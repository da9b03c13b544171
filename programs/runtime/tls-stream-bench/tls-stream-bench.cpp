// tls-stream-bench: one TLS stream between two processes. The server (-s)
// accepts connections and reads each to its end; the client connects, sends
// -n bytes by alternating a plain write of the buffer with a vectored write
// of its two halves, logs what it sent, and waits for the server's close. The server reads the same way
// (a read, then a vectored read into the two halves), so both directions of
// the vector calls are exercised.
//
// The server runs until SIGINT or SIGTERM: it then stops accepting, cancels
// its sessions and returns 0. The client returns 2, on success as on failure.
//
// Without -c the client verifies the server against the system trust store,
// and the certificate must name the host of -a, as other TLS clients check
// whom they dialled: an IP address among its IP addresses, a name among its
// DNS names. With -c it trusts that file's certificate and nothing else, not
// the system store, whatever the certificate names: a pin (the CTest entries
// give both sides the same file). A server it cannot verify (untrusted,
// expired, another certificate, or issued for another host) ends the client
// with "send: <reason>" and nothing sent.
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include <ruk/args.h>
#include <ruk/co.h>
#include <ruk/co_file.h>
#include <ruk/context.h>
#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/net.h>
#include <ruk/parse.h>
#include <ruk/pem.h>
#include <ruk/process.h>
#include <ruk/signal.h>
#include <ruk/ssl.h>
#include <ruk/version.h>

#include "tls_prog_util.h"

namespace {

const char usage_text[] = "SSL perfomance test\n"
			  "Options:\n"
			  "  -a, --addr <ip>[:<port>]  bind address\n"
			  "  -b, --buffer <num>        send/receive buffer size\n"
			  "  -c, --cert <file>         TLS certifcate and private key file\n"
			  "  -n, --size <num>          number of bytes to be sent\n"
			  "  -s, --server              start server process\n"
			  "  -d, --debug-level <num>   log level\n"
			  "  -L, --log <file>          log file\n"
			  "  -R, --log-rotate 10x100K  log file rotate parameters\n"
			  "  -h, --help                print this help message\n";

constexpr int client_status = 2; // the client's status, success or not
constexpr int32_t accept_retry_ms = 100;

struct options {
	const char *addr = "127.0.0.1";
	u64 buffer = 131072;
	const char *cert = nullptr;
	u64 size = 0;
	bool size_given = false;
	bool server = false;
};

ruk_process proc;
options opt;
X509 *cert;
EVP_PKEY *pkey;
char *buf;

// Server state, loop 0 only.
ruk_ctx *serve_ctx;  // cancelled on SIGINT or SIGTERM; listen_co and sessions run under it
int serve_live;      // listen_co and the sessions still running
ruk_co_file *listener;

// The two halves of the buffer, upper first.
void halves(iovec iov[2])
{
	iov[0] = {buf + opt.buffer / 2, (opt.buffer + 1) / 2};
	iov[1] = {buf, opt.buffer / 2};
}

// ---- options ----

// "NxSIZE": N decimal from 1 to 2^32 - 1, SIZE at least 1 byte.
bool set_rotation(const char *text)
{
	const char *x = strchr(text, 'x');
	u32 keep;
	u64 bytes;
	if (!x || !arg_number(std::string(text, x).c_str(), 1, UINT32_MAX, &keep) ||
	    parse_diskspace(x + 1, &bytes) || !bytes)
		return false;
	ruk_log_set_rotation(keep, bytes);
	return true;
}

// 0 to go on, or the status to return after the usage text (-1: --help).
int parse_options(int argc, char **argv)
{
	static const option longopts[] = {
		{"addr", required_argument, nullptr, 'a'},	  {"buffer", required_argument, nullptr, 'b'},
		{"cert", required_argument, nullptr, 'c'},	  {"size", required_argument, nullptr, 'n'},
		{"server", no_argument, nullptr, 's'},		  {"debug-level", required_argument, nullptr, 'd'},
		{"log", required_argument, nullptr, 'L'},	  {"log-rotate", required_argument, nullptr, 'R'},
		{"help", no_argument, nullptr, 'h'},		  {nullptr, 0, nullptr, 0},
	};
	for (int c; (c = getopt_long(argc, argv, "a:b:c:n:sd:L:R:h", longopts, nullptr)) != -1;) {
		switch (c) {
		case 'a':
			opt.addr = optarg;
			break;
		case 'b':
			if (parse_diskspace(optarg, &opt.buffer) || !opt.buffer)
				return 1;
			break;
		case 'c':
			opt.cert = optarg;
			break;
		case 'n':
			if (parse_diskspace(optarg, &opt.size))
				return 1;
			opt.size_given = true;
			break;
		case 's':
			opt.server = true;
			break;
		case 'd': {
			int level;
			if (!arg_log_level(optarg, &level))
				return 1;
			__ruk_log_level = level;
			break;
		}
		case 'L':
			if (int rc = ruk_set_logfile(optarg)) {
				fprintf(stderr, "log file '%s': %s\n", optarg, strerror(-rc));
				exit(1);
			}
			break;
		case 'R':
			if (!set_rotation(optarg)) {
				fprintf(stderr, "Incorrect log rotate settings\n");
				exit(1);
			}
			break;
		case 'h':
			return -1;
		default:
			return 1;
		}
	}
	bool client_ok = !opt.server && opt.size;
	bool server_ok = opt.server && opt.cert && !opt.size_given;
	return optind == argc && (client_ok || server_ok) ? 0 : 1;
}

// ---- server ----

// The signals that stop the server.
sigset_t stop_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	return set;
}

void serve_ended()
{
	if (--serve_live == 0)
		ruk_process_terminate(&proc);
}

void stop_serving(int, void *)
{
	ruk_context_cancel(serve_ctx);
}

// Reads one connection to its end, alternating a read of the whole buffer
// with a vectored read into its two halves.
void session_co(void *arg)
{
	ruk_co_set_name_fixed("session_co");
	ruk_co_file *f = ruk_ssl_socket(static_cast<ruk_co_file *>(arg));
	if (!f) {
		ruk_log(0, "ruk_ssl_socket");
		ruk_co_file_close(static_cast<ruk_co_file *>(arg));
		serve_ended();
		return;
	}
	u64 total = 0;
	s64 rc = 0;
	if (ruk_ssl_socket_set_hello_cb(f, tls_hello_cb, nullptr) || ruk_ssl_socket_set_cert(f, cert, pkey)) {
		ruk_log(0, "set_cert");
	} else {
		ruk_ssl_socket_co_accept(f);
		iovec iov[2];
		halves(iov);
		while ((rc = ruk_co_file_read_ex(f, buf, opt.buffer, 0)) > 0) {
			total += u64(rc);
			if ((rc = ruk_co_file_readv(f, iov, 2, 0)) <= 0)
				break;
			total += u64(rc);
		}
		if (rc < 0 && rc != -ECANCELED) // a cancellation is our own shutdown
			tls_log_io_error("receive", f, true, rc);
	}
	if (total)
		ruk_log(2, "received %llu bytes", (unsigned long long)total);
	ruk_co_file_close(f);
	serve_ended();
}

// Accepts until the server stops; a failed accept is retried after a pause.
void listen_co(void *)
{
	ruk_co_set_name_fixed("listen_co");
	for (;;) {
		ruk_co_file *conn;
		int rc = ruk_co_accept(listener, nullptr, &conn);
		if (rc == -ECANCELED)
			break;
		if (rc) {
			ruk_log_syserror(0, -rc, "accept");
			int32_t ms = accept_retry_ms;
			if (ruk_co_io_wait_cancelable(nullptr, 0, &ms) == -ECANCELED)
				break;
			continue;
		}
		serve_live++;
		ruk_co_create(ruk_co_get_ctx(), session_co, conn);
	}
	ruk_co_file_close(listener);
	serve_ended();
}

int serve(const ruk_netaddr *a)
{
	if (int rc = ruk_co_listen(a, 0, &listener)) {
		ruk_log_syserror(0, -rc, "listen");
		return client_status;
	}
	serve_ctx = ruk_context_alloc_child();
	sigset_t set = stop_signals();
	if (int rc = ruk_signal_add_handler(&proc, &set, stop_serving, nullptr))
		ruk_fatal("can't route SIGINT and SIGTERM: %d", rc);
	serve_live = 1;
	ruk_co_create(serve_ctx, listen_co, nullptr);
	return 0;
}

// ---- client ----

// Ends the stream and waits for the server to close its end, so that it has
// read everything. Closing at once is not enough: data the server sent and we
// never read (TLS 1.3 session tickets) make the kernel reset the connection,
// and whatever had not left our send buffer yet would be lost.
void end_stream(ruk_co_file *f)
{
	if (int rc = ruk_co_file_shutdown(f, SHUT_WR)) {
		tls_log_io_error("shutdown", f, false, rc);
		return;
	}
	while (ruk_co_file_read_ex(f, buf, opt.buffer, 0) > 0) {
	}
}

// The server's certificate must name the host of -a.
int expect_dialled_host(ruk_co_file *f)
{
	char host[NI_MAXHOST];
	int rc = ruk_parse_netaddr_host(opt.addr, host, sizeof(host));
	return rc ? rc : ruk_ssl_socket_set_server_name(f, host);
}

// Sends the buffer, then its two halves, until -n bytes went out.
int send_stream(const ruk_netaddr *a)
{
	ruk_co_file *conn;
	if (int rc = ruk_co_connect(a, &conn)) {
		ruk_log_syserror(0, -rc, "connect");
		return client_status;
	}
	ruk_co_file *f = ruk_ssl_socket(conn);
	if (!f) {
		ruk_log(0, "ruk_ssl_socket");
		ruk_co_file_close(conn);
		return client_status;
	}
	if (opt.cert ? ruk_ssl_socket_set_cert(f, cert, pkey) || ruk_ssl_socket_trust_only(f, cert)
		     : expect_dialled_host(f)) {
		ruk_log(0, opt.cert ? "set_cert" : "set_server_name");
		ruk_co_file_close(f);
		return client_status;
	}
	ruk_ssl_socket_co_connect(f);
	iovec iov[2];
	halves(iov);
	u64 sent = 0;
	// Counts one write; false when it was short or failed.
	auto whole = [&](s64 rc, const char *what) {
		if (rc > 0)
			sent += u64(rc);
		else if (rc < 0)
			tls_log_io_error(what, f, false, rc);
		return rc == s64(opt.buffer);
	};
	bool ok = true;
	while (ok && sent < opt.size)
		ok = whole(ruk_co_file_write_ex(f, buf, opt.buffer, 0), "send") &&
		     whole(ruk_co_file_writev(f, iov, 2, 0), "sendv");
	ruk_log(2, "sent %llu bytes", (unsigned long long)sent);
	if (ok) // a failed write already ended the stream
		end_stream(f);
	ruk_co_file_close(f);
	return client_status;
}

// The part of the run inside a coroutine of the process.
int run()
{
	if (int rc = ruk_ssl_init())
		ruk_fatal("ruk_ssl_init: %d", rc);
	ruk_netaddr a;
	if (int rc = ruk_co_parse_netaddr_port(opt.addr, "8000", &a)) {
		ruk_log(0, "parse netaddr: %s", ruk_parse_netaddr_err(rc));
		return client_status;
	}
	if (opt.cert) {
		int rc = ruk_cert_from_pem_file(opt.cert, &cert);
		if (!rc)
			rc = ruk_pkey_from_pem_file(opt.cert, &pkey);
		if (rc) {
			ruk_log(0, "certificate '%s' load failed: %i (%s)", opt.cert, rc, ruk_strerror(rc));
			return client_status;
		}
	}
	buf = static_cast<char *>(ruk_zmalloc(opt.buffer));
	if (!buf) {
		ruk_log(0, "no memory for a buffer of %llu bytes", (unsigned long long)opt.buffer);
		return client_status;
	}
	return opt.server ? serve(&a) : send_stream(&a);
}

} // namespace

int main(int argc, char **argv)
{
	ruk_signal_set_fatal_handlers();
	signal(SIGPIPE, SIG_IGN);
	if (int rc = parse_options(argc, argv)) {
		fputs(usage_text, stderr);
		ruk_log_terminate();
		return rc < 0 ? 0 : 1;
	}
	ruk_check_build_version(RUK_BUILD_VERSION);
	if (ruk_process_init(&proc))
		ruk_fatal("can't init ruk process");
	if (opt.server) { // routed to the loop by serve(); blocked before any loop thread exists
		sigset_t set = stop_signals();
		ruk_signal_block(&set);
	}
	if (ruk_process_start(&proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	ruk_move_to_coroutine(&proc);
	int status = run();
	ruk_move_from_coroutine();
	if (status || !opt.server)
		ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	if (serve_ctx)
		ruk_context_put(serve_ctx);
	X509_free(cert);
	EVP_PKEY_free(pkey);
	ruk_free(buf);
	ruk_ssl_fini();
	ruk_log_terminate();
	return status;
}
