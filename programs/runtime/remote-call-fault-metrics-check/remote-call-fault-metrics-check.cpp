// remote-call-fault-metrics-check: a server and a client loop in one program
// go through a refused connect, a refused authentication, a handshake and a
// reply that stall past the time-outs, then require every RPC error name in
// the Prometheus text of the client engine's metrics.
//
// Phases (P): 0 nobody listens -> 1 the server refuses -> 2 the server's
// handshake stalls -> 3 the server's reply stalls -> 4 close. P is shared by
// the two loops, so it is atomic.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <ruk/bufqueue.h>
#include <ruk/cpu.h>
#include <ruk/errors.h>
#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/rpc_stats.h>
#include <ruk/stats.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "rpc_testkit.h"

namespace {

// Drives one client endpoint through four faults in turn against a server endpoint in the same
// program, then checks that the client engine's metrics text names each RPC error kind. A single
// job on the client loop, client_worker, acts on the shared phase P: it connects, sends a call, or
// closes and ends the client loop. The server's authenticate and input callbacks and the client's
// eof move P forward as each fault happens, and resp and eof wake the job again. main waits for
// the client loop to end and reads the metrics before tearing both loops down.
constexpr u16 port = 40002;
constexpr u64 server_node = 2, client_node = 1;
constexpr u64 cluster = 123;
constexpr u32 request_type = 4;
// Twice the call time-out, in microseconds: a 100 ms time-out gives 200000 us, so each stall
// outlasts the client's time-out.
constexpr u32 stall_us = (u32)rpc_param_fault_metrics.call_timeout_ms * 2000;
// The client endpoint's user words.
enum { U_SERVER_EP = 0, U_JOB = 1 };

enum phase { CONN_ERR, AUTH_ERR, AUTH_TIMEOUT, RESP_TIMEOUT, CLOSE };

std::atomic<int> P{CONN_ERR};

ruk_process g_server_proc, g_client_proc;
ruk_rpc_engine g_server_eng, g_client_eng;
ruk_netaddr g_addr;

int phase_now()
{
	return P.load(std::memory_order_relaxed);
}

void set_phase(int p)
{
	P.store(p, std::memory_order_relaxed);
}

ruk_job *job_of(ruk_rpc_ep *ep)
{
	// Reads the job pointer that main stores in U_JOB before the job is first woken.
	return reinterpret_cast<ruk_job *>(ep->user[U_JOB]);
}

// ------------------------------------------------------------------ client

void resp(ruk_rpc_msg *reply)
{
	// Reads back the endpoint that client_worker put in the request's user[0].
	ruk_rpc_ep *ep = reinterpret_cast<ruk_rpc_ep *>(reply->user[0]);
	u32 code = rpc_code(reply);
	// Refused, reset or cancelled calls leave the endpoint reset. Every reply, error or not, wakes
	// the worker, so it acts on whatever phase the server has set by then.
	if (code == RUK_ERR_ACCESS || code == RUK_ERR_CONNRESET || code == RUK_ERR_CANCELLED)
		ruk_rpc_reset(ep);
	ruk_job_wakeup(job_of(ep));
	ruk_free_msg(&reply->msg);
}

void client_worker(void *arg)
{
	auto *ep = static_cast<ruk_rpc_ep *>(arg);
	switch (phase_now()) {
	case CONN_ERR:
		ruk_log(2, "simulate conn err");
		// Nobody listens yet, so this connect is expected to end in eof. Only a nonzero return
		// here is fatal.
		if (int r = ruk_rpc_connect(ep))
			ruk_fatal("ruk_rpc_connect failed (%d)", r);
		break;
	case AUTH_ERR:
	case AUTH_TIMEOUT:
	case RESP_TIMEOUT: {
		ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(request_type, RUK_RPC_HDR_SIZE);
		RUK_CHECK(m);
		m->done = resp;
		m->user[0] = reinterpret_cast<uintptr_t>(ep);
		if (int r = ruk_rpc_call(ep, m))
			ruk_fatal("ruk_rpc_call failed (%d)", r);
		break;
	}
	default:
		ruk_rpc_close(ep);
		ruk_process_terminate(&g_client_proc);
		break;
	}
}

void eof(ruk_rpc_ep *ep, int)
{
	ruk_rpc_reset(ep);
	// Only the first eof, from the refused connect, moves the test on. Later ones just reset the
	// endpoint.
	if (phase_now() != CONN_ERR)
		return;
	set_phase(AUTH_ERR);
	auto *server = reinterpret_cast<ruk_rpc_ep *>(ep->user[U_SERVER_EP]);
	// The server starts listening only now, which is why the first connect found nobody.
	if (int r = ruk_rpc_listen_ext(server, &g_addr))
		ruk_fatal("ruk_rpc_listen_ext failed (%d)", r);
	ruk_job_wakeup(job_of(ep));
}

// ------------------------------------------------------------------ server

int authenticate(ruk_rpc_msg *hello, ruk_rpc_ep *ep, u64, int may_accept)
{
	if (phase_now() == AUTH_ERR) {
		ruk_log(2, "simulate auth err");
		set_phase(AUTH_TIMEOUT);
		// Refuses the first hello and moves on to the stalled-handshake phase.
		return 3;
	}
	if (phase_now() == AUTH_TIMEOUT) {
		ruk_log(2, "simulate auth tout");
		// Blocks the server loop past the client's time-out, then goes on to accept.
		usleep(stall_us);
		set_phase(RESP_TIMEOUT);
	}
	if (!may_accept)
		return 3;
	ruk_rpc_msg *r = ruk_rpc_alloc_auth_response(hello, 0);
	if (!r)
		return 1;
	ruk_rpc_complete_auth(ep, r);
	// The hello is freed only after the response has been built from it.
	ruk_free_msg(&hello->msg);
	return 0;
}

int input(ruk_rpc_ep *, ruk_rpc_msg *)
{
	if (phase_now() == RESP_TIMEOUT) {
		ruk_log(2, "simulate resp tout");
		// Stalls the server loop past the call time-out and never answers, so the client sees a
		// reply time-out.
		usleep(stall_us);
		set_phase(CLOSE);
	}
	return 2; // never answered
}

const rpc_ops rpc_server_ops = [] {
	rpc_ops o{};
	o.input = input;
	o.authenticate = authenticate;
	return o;
}();

const rpc_ops rpc_client_ops = [] {
	rpc_ops o{};
	o.eof = eof;
	return o;
}();

// Every error name must be in the metrics text: each kind was caused once.
bool check_prometheus_stats()
{
	bufqueue q;
	bufqueue_init(&q, 1024);
	if (int r = ruk_stats_serialize_all(&q)) {
		ruk_log(0, "ruk_stats_serialize_all failed (%d)", r);
		bufqueue_clear(&q);
		return false;
	}
	u32 len = (u32)bufqueue_size(&q);
	// The buffer is zeroed with one spare byte, so the copied text ends in NUL for strstr.
	char *text = static_cast<char *>(ruk_zmalloc_nofail(len + 1));
	bufqueue_get_copy(&q, text, len);
	bufqueue_clear(&q);
	bool ok = true;
	// Walks every kind from CONNECT_FAILED through CONNECTION_LOST, which relies on those kinds
	// being consecutive values.
	for (int kind = RUK_RPC_ERR_CONNECT_FAILED; kind <= RUK_RPC_ERR_CONNECTION_LOST; kind++) {
		const char *name = ruk_rpc_err_name(kind);
		if (!strstr(text, name)) {
			ruk_log(0, "%s is absent in prometheus stats", name);
			ok = false;
		}
	}
	if (!ok)
		ruk_log(2, "%s", text);
	ruk_free(text);
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	ruk_set_log_level(2);
	signal(SIGPIPE, SIG_IGN);
	ruk_profile_enable(0);
	ruk_check_build_version(RUK_BUILD_VERSION);
	ruk_check_build_version(RUK_BUILD_VERSION);
	if (ruk_process_init(&g_server_proc) || ruk_process_init(&g_client_proc))
		ruk_fatal("ruk_process_init failed");
	g_addr = rpc_any_addr(port);

	rpc_engine_setup(&g_server_proc, &g_server_eng, server_node);
	rpc_set_cluster(&g_server_eng, cluster, cluster);
	ruk_rpc_ep *server = ruk_rpc_create(&g_server_eng, &rpc_param_fault_metrics, &rpc_server_ops);
	RUK_CHECK(server);
	RUK_CHECK(ruk_rpc_set_peer_id(server, client_node, 0) == 0);

	rpc_engine_setup(&g_client_proc, &g_client_eng, client_node);
	ruk_rpc_ep *client = ruk_rpc_create(&g_client_eng, &rpc_param_fault_metrics, &rpc_client_ops);
	RUK_CHECK(client);
	RUK_CHECK(ruk_rpc_set_peer_id(client, server_node, 0) == 0);
	RUK_CHECK(ruk_rpc_set_address(client, &g_addr) == 0);
	static ruk_job job;
	client->user[U_SERVER_EP] = reinterpret_cast<uintptr_t>(server);
	client->user[U_JOB] = reinterpret_cast<uintptr_t>(&job);

	ruk_stats *prom = ruk_prometheus_alloc();
	RUK_CHECK(prom);
	// The metrics are registered before either loop starts, so they are in place before the first
	// fault.
	RUK_CHECK(ruk_stats_init_rpc_metrics(&g_client_eng, prom) == 0);

	if (ruk_process_start(&g_server_proc, "eventloop") ||
	    ruk_process_start(&g_client_proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	ruk_job_init(&g_client_proc, &job, client_worker, client);
	ruk_job_wakeup(&job);
	// Returns once client_worker reaches CLOSE and terminates the client loop. The stats are read
	// before anything is torn down.
	ruk_process_wait(&g_client_proc);

	bool pass = check_prometheus_stats();

	ruk_process_terminate(&g_server_proc);
	ruk_process_wait(&g_server_proc);
	ruk_rpc_close(server);
	// The client metrics are released before the client engine is finished.
	ruk_stats_release_rpc_metrics(&g_client_eng);
	ruk_rpc_engine_fini(&g_server_eng);
	ruk_rpc_engine_fini(&g_client_eng);
	ruk_prometheus_stop(prom);
	ruk_prometheus_free(prom);
	ruk_process_fini(&g_server_proc);
	ruk_process_fini(&g_client_proc);
	if (pass)
		ruk_log(2, "pass");
	else
		ruk_log(0, "failed");
	return pass ? 0 : 1;
}
