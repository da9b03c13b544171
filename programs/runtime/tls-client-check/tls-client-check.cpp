// tls-client-check: TLS client sockets against an HTTPS server on port 443
// of `host`. In turn: a request read to its end (the server verified against
// the trust store and the host name); cipher-list handling, a TLS 1.2
// connection with the default list; a PSK-only list that no handshake can
// use; and a peer that is gone before the handshake. Each step that goes
// wrong logs "[line] ..." at level 0 and exits 1.
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <ruk/co.h>
#include <ruk/co_file.h>
#include <ruk/context.h>
#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/net.h>
#include <ruk/process.h>
#include <ruk/ssl.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

constexpr const char host[] = "localhost";
constexpr const char request[] = "GET /en-us/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr const char default_ciphers[] =
	"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
	"ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
	"AES128-GCM-SHA256:AES128-SHA256";
constexpr const char psk_only_cipher[] = "PSK-AES256-CBC-SHA";
constexpr int tls12 = 0x303;
constexpr int context_timeout_ms = 10000;
constexpr size_t read_piece = 1024;

// Logs "[line] message" at level 0 and ends the program with status 1.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(int line, const char *fmt, ...)
{
	char msg[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	ruk_log(0, "[%d] %s", line, msg);
	exit(1);
}

// A TLS client socket to `a` that verifies the server as `host`.
ruk_co_file *connect_named(const ruk_netaddr *a, int line)
{
	ruk_co_file *conn;
	if (ruk_co_connect(a, &conn))
		fail(line, "ruk_co_connect");
	ruk_co_file *f = ruk_ssl_socket(conn);
	if (!f)
		fail(line, "ruk_ssl_socket");
	if (int rc = ruk_ssl_socket_set_server_name(f, host))
		fail(line, "ruk_ssl_socket_set_server_name (%d)", rc);
	return f;
}

// Sends the request; the handshake runs here, so a refused server shows up
// as the write's TLS error.
void write_request(ruk_co_file *f, int line)
{
	s64 rc = ruk_co_file_write_ex(f, request, sizeof(request) - 1, 0);
	if (rc == -RUK_SSL_ERROR)
		fail(line, "ruk_co_file_write_ex: %s", ruk_ssl_socket_last_write_err(f));
	if (rc != s64(sizeof(request) - 1))
		fail(line, "ruk_co_file_write_ex");
}

// Request and answer, read in 1024-byte pieces to the end of the stream.
void read_test(const ruk_netaddr *a)
{
	ruk_co_file *f = connect_named(a, __LINE__);
	ruk_ssl_socket_co_connect(f);
	write_request(f, __LINE__);
	char buf[read_piece];
	u64 total = 0;
	for (;;) {
		s64 rc = ruk_co_file_read_ex(f, buf, sizeof(buf), 0);
		if (rc == 0)
			break;
		if (rc == -RUK_SSL_ERROR)
			fail(__LINE__, "ruk_co_file_read_ex: %s", ruk_ssl_socket_last_read_err(f));
		if (rc < 0)
			fail(__LINE__, "ruk_co_file_read_ex");
		ruk_log(7 | RUK_LOG_NOPREFIX | RUK_LOG_NONL, "%.*s", int(rc), buf);
		total += u64(rc);
	}
	ruk_log(2, "total %llu bytes read", (unsigned long long)total);
	ruk_co_file_close(f);
}

void log_cipher(ruk_co_file *f)
{
	ruk_log(2, "ciphers are=%s, version are=%s", ruk_ssl_socket_get_cipher_name(f),
		ruk_ssl_socket_get_cipher_version(f));
}

// A list with nothing usable is refused and one with something usable is
// taken; then TLS 1.2 with the default list.
void cipher_test(const ruk_netaddr *a)
{
	ruk_co_file *f = connect_named(a, __LINE__);
	if (int rc = ruk_ssl_socket_set_ciphers(f, "BLA-BLA-BLA"); rc != -RUK_ERR_INVAL)
		fail(__LINE__, "expected invalid on empty/non-applicable ciphers list (%d)", rc);
	if (int rc = ruk_ssl_socket_set_ciphers(f, "BLA-BLA-BLA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"))
		fail(__LINE__, "expected ok on partially invalid ciphers list (%d)", rc);
	if (int rc = ruk_ssl_socket_set_proto_version(f, tls12, tls12))
		fail(__LINE__, "ruk_ssl_socket_set_proto_version (%d)", rc);
	if (ruk_ssl_socket_set_ciphers(f, default_ciphers))
		fail(__LINE__, "expected success on setting default ciphers %s", default_ciphers);
	ruk_log(2, "default ciphers are set: %s", default_ciphers);
	ruk_ssl_socket_co_connect(f);
	write_request(f, __LINE__);
	ruk_log(2, "Successfully established connection");
	log_cipher(f);
	ruk_co_file_close(f);
}

// A PSK-only list is accepted as a setting, but no handshake can use it.
void limited_cipher_test(const ruk_netaddr *a)
{
	ruk_co_file *f = connect_named(a, __LINE__);
	if (int rc = ruk_ssl_socket_set_proto_version(f, tls12, tls12))
		fail(__LINE__, "ruk_ssl_socket_set_proto_version (%d)", rc);
	if (ruk_ssl_socket_set_ciphers(f, psk_only_cipher))
		fail(__LINE__, "expected success on setting this cipher %s", psk_only_cipher);
	ruk_ssl_socket_co_connect(f);
	s64 rc = ruk_co_file_write_ex(f, request, sizeof(request) - 1, 0);
	if (rc == -RUK_SSL_ERROR) {
		ruk_log(2, "Limiting ciphers caused broken connection as designed: %s", ruk_ssl_socket_last_write_err(f));
		ruk_co_file_close(f);
		return;
	}
	if (rc >= 0) {
		log_cipher(f);
		fail(__LINE__, "unexpected success on connecting socket with limited ciphers");
	}
	fail(__LINE__, "ruk_co_file_write_ex");
}

// The peer shut its end before the handshake: the write must fail.
void gone_peer_test()
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds))
		fail(__LINE__, "socketpair");
	ruk_co_file *first = ruk_co_file_alloc_socket(fds[0]);
	ruk_co_file *second = ruk_co_file_alloc_socket(fds[1]);
	if (!first || !second)
		fail(__LINE__, "ruk_co_file_alloc_socket");
	if (ruk_co_file_shutdown(second, SHUT_RDWR))
		fail(__LINE__, "ruk_co_file_shutdown");
	ruk_co_file *f = ruk_ssl_socket(first);
	if (!f)
		fail(__LINE__, "ruk_ssl_socket");
	ruk_ssl_socket_co_connect(f);
	s64 rc = ruk_co_file_write_ex(f, request, sizeof(request) - 1, 0);
	if (rc >= 0)
		fail(__LINE__, "unexpected result of ruk_co_file_write_ex (%d)", int(rc));
	ruk_co_file_close(f);
	ruk_co_file_close(second);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_malloc_debug_enable();
	if (ruk_ssl_init())
		fail(__LINE__, "ruk_ssl_init");
	prog_init(RUK_BUILD_VERSION);
	prog_dump_on_sigusr2(true);
	signal(SIGPIPE, SIG_IGN);
	ruk_signal_set_fatal_handlers();
	__ruk_log_level = 2;
	if (ruk_process_start(&prog_proc, "eventloop"))
		fail(__LINE__, "can't spawn ruk process");
	ruk_move_to_coroutine(&prog_proc);
	ruk_co_ctx_set_timeout(context_timeout_ms);
	ruk_netaddr a;
	if (ruk_co_parse_netaddr_port(host, "443", &a))
		fail(__LINE__, "ruk_co_parse_netaddr_port failed");

	read_test(&a);
	cipher_test(&a);
	limited_cipher_test(&a);
	gone_peer_test();

	ruk_move_from_coroutine();
	ruk_process_terminate(&prog_proc);
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	ruk_ssl_fini();
	ruk_malloc_dump(0);
	return 0;
}
