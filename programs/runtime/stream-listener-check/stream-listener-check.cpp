// stream-listener-check: coroutine listen, accept and connect on
// 127.0.0.1:23654, [::1]:23654 (unless -4) and a fresh UNIX socket in /tmp.
// In each round the accepting side writes the one byte "X" and closes; the
// connecting side must read exactly that byte. Any failure is a fatal stop.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/context.h>
#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/net.h>
#include <ruk/random.h>
#include <ruk/signal.h>
#include <ruk/version.h>

#include "prog_common.h"

namespace {

constexpr int backlog = 1;
constexpr int ctx_timeout_ms = 2000;
constexpr char unix_template[] = "/tmp/stream-listener-check_unix_XXXXXX";

// One listener and its two coroutines.
struct round {
	ruk_co_waitgroup wg = RUK_CO_WAITGROUP_INIT(2);
	ruk_co_file *listener = nullptr;
	const ruk_netaddr *addr = nullptr; // NULL: the UNIX socket at path
	const char *path = nullptr;
};

[[noreturn]] void failed(const char *call, s64 rc)
{
	ruk_log_syserror(0, int(-rc), "%s", call);
	ruk_fatal("test failed");
}

// A transfer must move exactly one byte.
void check_one(const char *call, s64 rc)
{
	if (rc < 0)
		failed(call, rc);
	if (rc != 1) {
		ruk_log(0, "unexpected result of %s: %d", call, int(rc));
		ruk_fatal("test failed");
	}
}

void close_file(ruk_co_file *f)
{
	if (int rc = ruk_co_file_close(f))
		failed("ruk_co_file_close", rc);
}

// The connecting side's check of a fresh connection.
void check_client(ruk_co_file *conn, round *r)
{
	ruk_log(2, "co connect OK");
	char buf[128];
	s64 rc = ruk_co_file_read_ex(conn, buf, sizeof(buf), 0);
	check_one("ruk_co_file_read_ex", rc);
	if (buf[0] != 'X') {
		ruk_log(0, "ruk_co_file_read_ex read 0x%02x, not 'X'", (unsigned char)buf[0]);
		ruk_fatal("test failed");
	}
	close_file(conn);
	ruk_co_waitgroup_done(&r->wg);
}

void co_connect(void *arg)
{
	auto *r = static_cast<round *>(arg);
	ruk_co_file *conn;
	if (r->addr) {
		if (int rc = ruk_co_connect(r->addr, &conn))
			failed("ruk_co_connect", rc);
	} else if (int rc = ruk_co_connect_unix(r->path, &conn)) {
		failed("ruk_co_connect_unix", rc);
	}
	check_client(conn, r);
}

void co_accept(void *arg)
{
	auto *r = static_cast<round *>(arg);
	ruk_netaddr peer;
	ruk_co_file *conn;
	if (int rc = ruk_co_accept(r->listener, &peer, &conn))
		failed("ruk_co_accept", rc);
	// A UNIX peer has no address to show.
	char from[64] = "UNIX domain socket";
	if (!ruk_netaddr_is_unix(&peer))
		if (int rc = ruk_format_netaddr(&peer, from, sizeof(from))) {
			ruk_log(0, "ruk_format_netaddr: %s", ruk_strerror(rc));
			ruk_fatal("test failed");
		}
	ruk_log(2, "co_accept OK from %s", from);
	check_one("ruk_co_file_write_ex", ruk_co_file_write_ex(conn, "X", 1, 0));
	close_file(conn);
	close_file(r->listener);
	ruk_co_waitgroup_done(&r->wg);
}

// Runs the two sides of one round in the caller's context and waits for both.
void run_round(round *r)
{
	ruk_co_create(ruk_co_get_ctx(), co_connect, r);
	ruk_co_create(ruk_co_get_ctx(), co_accept, r);
	ruk_co_waitgroup_wait(&r->wg);
}

void tcp_round(const char *text)
{
	ruk_netaddr a;
	if (int rc = ruk_co_parse_netaddr(text, &a)) {
		ruk_log(0, "ruk_co_parse_netaddr: %s: %s", text, ruk_parse_netaddr_err(rc));
		ruk_fatal("test failed");
	}
	round r;
	r.addr = &a;
	if (int rc = ruk_co_listen(&a, backlog, &r.listener))
		failed("ruk_co_listen", rc);
	run_round(&r);
}

// The template with its Xs replaced by random letters and digits.
void unique_path(char (&path)[sizeof(unix_template)])
{
	static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	memcpy(path, unix_template, sizeof(unix_template));
	for (char *c = path + sizeof(unix_template) - 1; c > path && c[-1] == 'X'; c--)
		c[-1] = chars[ruk_rand_range(&rs, 0, sizeof(chars) - 2)];
}

void unix_round()
{
	char path[sizeof(unix_template)];
	unique_path(path);
	round r;
	r.path = path;
	if (int rc = ruk_co_listen_unix(path, backlog, &r.listener))
		failed("ruk_co_listen_unix", rc);
	run_round(&r);
	if (int rc = ruk_co_file_unlink(path))
		failed("ruk_co_file_unlink", rc);
}

[[noreturn]] void usage()
{
	fprintf(stderr, "usage: stream-listener-check [-4]\n");
	exit(1);
}

} // namespace

int main(int argc, char **argv)
{
	__ruk_log_level = 7;
	ruk_network_init();
	bool ipv4_only = false;
	for (int c; (c = getopt(argc, argv, "4")) != -1;) {
		if (c != '4')
			usage();
		ipv4_only = true;
	}
	if (optind != argc)
		usage();
	prog_init(RUK_BUILD_VERSION);
	prog_dump_on_sigusr2(false);
	ruk_signal_set_fatal_handlers();
	prog_start_loop();
	ruk_move_to_coroutine(&prog_proc);
	ruk_co_ctx_set_timeout(ctx_timeout_ms);

	tcp_round("127.0.0.1:23654");
	if (!ipv4_only)
		tcp_round("[::1]:23654");
	unix_round();

	ruk_move_from_coroutine();
	ruk_process_terminate(&prog_proc);
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	return 0;
}
