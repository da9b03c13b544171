// late-data-read-check: a read that timed out (-ETIMEDOUT after 3000 ms) leaves no
// buffer behind: the 64 bytes the peer sends at 4000 ms must not land in it.
// The buffer is checked at about 5000 ms, after the connection has closed.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <ruk/co.h>
#include <ruk/context.h>
#include <ruk/log.h>
#include <ruk/net.h>
#include <ruk/timer.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

constexpr u32 send_at_ms = 4000;
constexpr int read_timeout_ms = 3000;
constexpr int32_t linger_ms = 2000; // after the read, until the accepted end closes
constexpr u32 send_bytes = 64;
constexpr unsigned char send_fill = 0xFE;

[[noreturn]] void failed(const char *call, int rc)
{
	ruk_log_syserror(0, -rc, "%s", call);
	exit(1);
}

void co_send(void *arg)
{
	auto *server = static_cast<ruk_co_file *>(arg);
	ruk_log(2, "send start");
	unsigned char data[send_bytes];
	memset(data, send_fill, sizeof(data));
	s64 rc = ruk_co_file_write(server, data, sizeof(data), 0);
	int err = errno;
	ruk_log(2, "send done %d (%d)", int(rc), err);
}

void start_send(void *server)
{
	ruk_co_create(nullptr, co_send, server);
}

// Reads into buf under a child context that times out after `ms`; the
// caller's context is back in place afterwards.
s64 read_with_timeout(ruk_co_file *f, char *buf, u64 len, int ms)
{
	ruk_ctx *old = ruk_co_get_ctx(); // kept alive by the child, its parent
	ruk_ctx *child = ruk_context_alloc_child();
	ruk_context_set_timeout(child, ms);
	ruk_co_set_ctx(child);
	s64 res = ruk_co_file_read_ex(f, buf, len, 0);
	ruk_co_set_ctx(old);
	ruk_context_put(child);
	return res;
}

void test_co(void *)
{
	ruk_netaddr a;
	if (int rc = ruk_co_parse_netaddr("127.0.0.1:23654", &a)) {
		ruk_log(0, "ruk_co_parse_netaddr: %s", ruk_parse_netaddr_err(rc));
		exit(1);
	}
	ruk_co_file *listener, *client, *server;
	if (int rc = ruk_co_listen(&a, 1, &listener))
		failed("ruk_co_listen", rc);
	if (int rc = ruk_co_connect(&a, &client))
		failed("ruk_co_connect", rc);
	if (int rc = ruk_co_accept(listener, nullptr, &server))
		failed("ruk_co_accept", rc);
	ruk_co_file_close(listener);
	ruk_log(2, "co connect OK");

	char buf[1024] = {};
	ruk_timer send_timer;
	init_timer(&prog_proc, &send_timer, start_send, server);
	mod_timer(&send_timer, send_at_ms);
	ruk_log(2, "co recv start");
	s64 res = read_with_timeout(client, buf, sizeof(buf), read_timeout_ms);
	ruk_log_syserror(2, int(-res), "co recv result = %d", int(res));

	ruk_co_file_close(client);
	int32_t ms = linger_ms;
	ruk_co_wait_timeout(&ms);
	ruk_co_file_close(server);
	del_timer_sync(&send_timer); // it lives on this stack

	if (std::all_of(buf, buf + sizeof(buf), [](char c) { return c == 0; })) {
		ruk_log(2, "co finished");
		prog_proc.exit_status = 0;
	} else {
		ruk_log(0, "co error: buf changed by read!");
		prog_proc.exit_status = 1;
	}
	ruk_process_terminate(&prog_proc);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	prog_signal_dump_main(RUK_BUILD_VERSION, test_co, false);
}
