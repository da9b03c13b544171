// remote-call-lost-reply-check: a server and a client loop in one program.
// The server leaves the client's fourth request unanswered; the client must
// time it out (13), drop the connection, dial again and be authenticated
// again within twice the reconnect pause of the first time-out.
//
// Phases (P): 0 connect -> 1 waiting for authentication -> 2 sending ->
// 3 request 4 dropped, waiting for the time-out and the reconnect -> 4 passed.
// P is shared by the two loops, so it is atomic.
#include <atomic>
#include <csignal>
#include <cstdio>

#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/timer.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "rpc_testkit.h"

namespace {

constexpr u16 port = 40002;
constexpr u64 server_node = 2, client_node = 1;
constexpr u64 cluster = 123;
constexpr u32 request_type = 4;
constexpr u32 skipped_seq = 4;
constexpr u32 interval = 500; // ms between the worker's runs
constexpr u32 reconnect_limit_ms = 2 * (u32)rpc_param_lost_reply.reconnect_ms;

enum phase { CONNECT, WAIT_AUTH, SENDING, DROPPED, PASSED };

std::atomic<int> P{CONNECT};

struct test_rec {
	ruk_process *client_proc;
	ruk_timer wait_reconnect; // the watchdog, from the first time-out
	ruk_timer worker;
	ruk_rpc_ep *client;
	std::atomic<int> pass;
};

int phase_now()
{
	return P.load(std::memory_order_relaxed);
}

void set_phase(int p)
{
	P.store(p, std::memory_order_relaxed);
}

test_rec *rec_of(uintptr_t word)
{
	return reinterpret_cast<test_rec *>(word);
}

// ------------------------------------------------------------------ client

void resp(ruk_rpc_msg *reply)
{
	test_rec *t = rec_of(reply->user[0]);
	// Calls made while the connection is down time out too; the watchdog
	// counts from the first time-out and is not pushed back by later ones.
	if (rpc_code(reply) == RUK_ERR_TIMEDOUT && !timer_pending(&t->wait_reconnect) &&
	    phase_now() != PASSED)
		mod_timer(&t->wait_reconnect, reconnect_limit_ms);
	ruk_free_msg(&reply->msg);
}

void client_worker(void *arg)
{
	auto *t = static_cast<test_rec *>(arg);
	switch (phase_now()) {
	case CONNECT:
		set_phase(WAIT_AUTH);
		if (int r = ruk_rpc_connect(t->client))
			ruk_fatal("ruk_rpc_connect failed (%d)", r);
		break;
	case SENDING:
	case DROPPED: {
		ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(request_type, RUK_RPC_HDR_SIZE);
		RUK_CHECK(m);
		m->done = resp;
		m->user[0] = reinterpret_cast<uintptr_t>(t);
		if (int r = ruk_rpc_call(t->client, m))
			ruk_fatal("ruk_rpc_call failed (%d)", r);
		break;
	}
	case PASSED:
		ruk_process_terminate(t->client_proc);
		return;
	default:
		break;
	}
	mod_timer(&t->worker, interval);
}

void client_auth(ruk_rpc_ep *ep, int)
{
	test_rec *t = rec_of(ep->user[0]);
	switch (phase_now()) {
	case WAIT_AUTH:
		set_phase(SENDING);
		ruk_rpc_enable(ep, 0);
		ruk_log(2, "sending messages");
		break;
	case DROPPED: // authenticated again after the reconnect
		set_phase(PASSED);
		t->pass.store(1, std::memory_order_relaxed);
		ruk_rpc_reset(ep);
		del_timer_sync(&t->wait_reconnect);
		ruk_log(2, "reconnect completed");
		break;
	default:
		ruk_log(0, "unexpected auth");
		break;
	}
}

void wait_reconnect(void *arg)
{
	auto *t = static_cast<test_rec *>(arg);
	ruk_log(0, "wait reconnect timer has expired");
	t->pass.store(0, std::memory_order_relaxed);
	del_timer_sync(&t->worker);
	ruk_process_terminate(t->client_proc);
}

// ------------------------------------------------------------------ server

int input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	if (rpc_hdr(req)->type != request_type)
		return 2;
	if (rpc_seq(req) == skipped_seq) {
		set_phase(DROPPED);
		ruk_log(2, "skip message and wait for reconnect");
	} else {
		ruk_rpc_msg *r = ruk_alloc_response(req, RUK_RPC_HDR_SIZE);
		RUK_CHECK(r);
		RUK_CHECK(ruk_rpc_respond(req, r) == 0);
	}
	ruk_free_msg(&req->msg);
	return 0;
}

const rpc_ops rpc_server_ops = [] {
	rpc_ops o{};
	o.input = input;
	return o;
}();

const rpc_ops rpc_client_ops = [] {
	rpc_ops o{};
	o.input = rpc_input_not_handled;
	o.eof = ruk_rpc_reset;
	o.auth = client_auth;
	return o;
}();

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	ruk_set_log_level(2);
	signal(SIGPIPE, SIG_IGN);
	ruk_check_build_version(RUK_BUILD_VERSION);
	ruk_check_build_version(RUK_BUILD_VERSION);
	static ruk_process server_proc, client_proc;
	if (ruk_process_init(&server_proc) || ruk_process_init(&client_proc))
		ruk_fatal("ruk_process_init failed");
	ruk_netaddr addr = rpc_any_addr(port);

	static ruk_rpc_engine server_eng, client_eng;
	rpc_engine_setup(&server_proc, &server_eng, server_node);
	ruk_rpc_ep *server = ruk_rpc_create(&server_eng, &rpc_param_lost_reply, &rpc_server_ops);
	RUK_CHECK(server);
	RUK_CHECK(ruk_rpc_set_peer_id(server, client_node, 0) == 0);
	rpc_set_cluster(&server_eng, cluster, cluster);
	if (int r = ruk_rpc_listen_ext(server, &addr))
		ruk_fatal("ruk_rpc_listen_ext failed (%d)", r);

	static test_rec t;
	t.client_proc = &client_proc;
	rpc_engine_setup(&client_proc, &client_eng, client_node);
	t.client = ruk_rpc_create(&client_eng, &rpc_param_lost_reply, &rpc_client_ops);
	RUK_CHECK(t.client);
	t.client->user[0] = reinterpret_cast<uintptr_t>(&t);
	RUK_CHECK(ruk_rpc_set_peer_id(t.client, server_node, 0) == 0);
	RUK_CHECK(ruk_rpc_set_address(t.client, &addr) == 0);
	init_timer(&client_proc, &t.wait_reconnect, wait_reconnect, &t);
	init_timer(&client_proc, &t.worker, client_worker, &t);
	mod_timer(&t.worker, interval);

	if (ruk_process_start(&server_proc, "eventloop") || ruk_process_start(&client_proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	ruk_process_wait(&client_proc);
	ruk_rpc_close(t.client);
	ruk_process_terminate(&server_proc);
	ruk_process_wait(&server_proc);
	ruk_rpc_close(server);
	ruk_rpc_engine_fini(&server_eng);
	ruk_rpc_engine_fini(&client_eng);
	ruk_process_fini(&server_proc);
	ruk_process_fini(&client_proc);
	bool pass = t.pass.load(std::memory_order_relaxed);
	if (pass)
		ruk_log(2, "pass");
	else
		ruk_log(0, "failed");
	return pass ? 0 : 1;
}
