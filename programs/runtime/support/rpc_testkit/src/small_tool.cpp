/*
 * Runs one RPC tool as client or server, chosen by the configured role. small_tool_main fills
 * g_tool, which main, the worker job and the callbacks all share. It then sets up the process and
 * engine, wakes the worker once, starts the event loop and sleeps. The client worker submits one
 * request per run. The server worker creates a listening endpoint whose input callback answers
 * each request.
 */
#include "small_tool.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/version.h>

#include "rpc_testkit.h"

namespace {

constexpr u32 request_type = 4;
constexpr u32 request_size = RUK_RPC_HDR_SIZE;
constexpr u64 client_peer_id = 1;
constexpr u64 cluster_lo = 123, cluster_hi = 456;
constexpr unsigned idle_seconds = 3600;
constexpr int exit_idle = 2, exit_eof = 3;

struct tool {
	const small_tool_config *cfg;
	ruk_netaddr addr;
	ruk_process proc;
	ruk_rpc_engine engine;
	ruk_rpc_ep *ep;
	ruk_job worker;
};

tool g_tool;

bool is_client(const small_tool_config &c)
{
	return c.role == SMALL_TOOL_PROBE || c.role == SMALL_TOOL_LOAD;
}

void on_auth(ruk_rpc_ep *ep, int peer)
{
	printf("AUTHENTICATED %d\n", peer);
	ruk_rpc_enable(ep, 0);
}

// ------------------------------------------------------------------ client

void on_eof(ruk_rpc_ep *ep, int kind)
{
	printf("EOF %d\n", kind);
	ruk_rpc_close(ep);
	exit(exit_eof);
}

void resp(ruk_rpc_msg *reply)
{
	printf("DONE %p %u %u\n", static_cast<void *>(reply), rpc_code(reply), rpc_seq(reply));
	ruk_free_msg(&reply->msg);
	// Only load mode runs the worker again, so one request is in flight at a time; a probe stops
	// after its first answer.
	if (g_tool.cfg->role == SMALL_TOOL_LOAD)
		ruk_job_wakeup(&g_tool.worker);
}

const rpc_ops client_ops = [] {
	rpc_ops o{};
	o.input = rpc_input_not_handled;
	o.eof = on_eof;
	o.auth = on_auth;
	return o;
}();

void client_worker()
{
	tool &t = g_tool;
	// The endpoint is made on the first run only; later runs in load mode reuse it.
	if (!t.ep) {
		t.ep = ruk_rpc_create(&t.engine, &rpc_param_default, &client_ops);
		RUK_CHECK(t.ep);
		RUK_CHECK(ruk_rpc_set_peer_id(t.ep, client_peer_id, 0) == 0);
		RUK_CHECK(ruk_rpc_set_address(t.ep, &t.addr) == 0);
	}
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(request_type, request_size);
	RUK_CHECK(m);
	// The id is cleared before the engine writes a new transaction id into it; rpc_seq later reads
	// bytes 8..11 of the reply's id.
	memset(rpc_hdr(m)->id, 0, sizeof(rpc_hdr(m)->id));
	ruk_rpc_get_new_xid(&t.engine, rpc_hdr(m)->id);
	m->done = resp;
	printf("SUBMIT %p\n", static_cast<void *>(m));
	if (int r = ruk_rpc_call(t.ep, m))
		ruk_fatal("ruk_rpc_call failed (%d)", r);
}

// ------------------------------------------------------------------ server

int server_input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	// Any other request type gets 2, the same value rpc_input_not_handled returns for every
	// request.
	if (rpc_hdr(req)->type != request_type)
		return 2;
	ruk_rpc_msg *r = ruk_alloc_response(req, request_size);
	RUK_CHECK(r);
	ruk_rpc_send(req, r); // releases the request
	printf("R msg_count=%d\n", (int)__atomic_load_n(&g_tool.engine.msg_count, __ATOMIC_RELAXED));
	return 0;
}

const rpc_ops server_ops = [] {
	rpc_ops o{};
	o.input = server_input;
	o.auth = on_auth;
	return o;
}();

void server_worker()
{
	tool &t = g_tool;
	// Runs once, since nothing wakes the worker again in the server roles.
	t.ep = ruk_rpc_create(&t.engine, &rpc_param_default, &server_ops);
	RUK_CHECK(t.ep);
	RUK_CHECK(ruk_rpc_listen_ext(t.ep, &t.addr) == 0);
}

void worker(void *)
{
	if (is_client(*g_tool.cfg))
		client_worker();
	else
		server_worker();
}

[[noreturn]] void usage(const char *argv0, const small_tool_config &cfg)
{
	const char *slash = strrchr(argv0, '/');
	ruk_fatal("usage: %s <addr-to-%s>", slash ? slash + 1 : argv0,
		  is_client(cfg) ? "connect" : "listen");
}

} // namespace

void small_tool_main(int argc, char **argv, const small_tool_config &cfg)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	// A peer closing its socket then makes the write fail instead of killing the tool with
	// SIGPIPE.
	signal(SIGPIPE, SIG_IGN);
	tool &t = g_tool;
	t.cfg = &cfg;
	if (argc != (cfg.addr_arg ? 2 : 1))
		usage(argv[0], cfg);
	if (cfg.addr_arg) {
		if (ruk_parse_netaddr(argv[1], &t.addr))
			usage(argv[0], cfg);
		t.addr.type = RUK_NETADDR_RDMA;
	} else {
		t.addr = rpc_any_addr(small_tool_fixed_port);
	}
	ruk_check_build_version(cfg.version);
	if (ruk_process_init(&t.proc))
		ruk_fatal("ruk_process_init failed");
	rpc_engine_setup(&t.proc, &t.engine, cfg.node_id);
	if (cfg.cluster_id)
		rpc_set_cluster(&t.engine, cluster_lo, cluster_hi);
	ruk_job_init(&t.proc, &t.worker, worker, nullptr);
	// This is the only wakeup outside resp, and it gives the single run that servers and probes
	// need.
	ruk_job_wakeup(&t.worker);
	if (ruk_process_start(&t.proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	// The main thread only waits here; an EOF, a fatal error or the end of the hour exits the
	// process.
	sleep(idle_seconds);
	exit(exit_idle);
}
