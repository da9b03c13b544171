// Deadlines and faults, replayed as the RPC programs drive them: a dropped
// reply times out with 13 no sooner than the call time-out, the connection
// goes and is authenticated again after the reconnect pause; a late reply is
// dropped and counted while the connection stays; the fault sequence
// (nobody listening, refusal, stalled handshake, stalled reply) leaves every
// error name in the metrics text, each because it happened.
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rpc_testlib.h"
#include "ruk/clock.h"
#include "ruk/errors.h"
#include "ruk/rpc_stats.h"
#include "ruk/stats.h"

using namespace rpctest;

namespace {

// ------------------------------------------------------------- lost reply

struct lost_reply {
	ruk_rpc_ep *client = nullptr;
	ruk_timer worker{}, watchdog{};
	// 0 connect, 1 awaiting the first authentication, 2 calling, 3 the server has skipped a call,
	// 4 done; lost_worker, lost_auth and lost_server_input advance it.
	std::atomic<int> phase{0};
	std::atomic<bool> pass{false}, finished{false};
	std::atomic<int> timeouts{0}, unexpected_auth{0};
	// In ms: elapsed_13 runs from sending the first timed-out call to its done, at_13 is when that
	// done ran, reauth_at is when the second authentication came.
	std::atomic<u64> elapsed_13{0}, at_13{0}, reauth_at{0};
	std::atomic<u32> seq_13{0};
	u32 watchdog_ms = 0;
};

lost_reply *g_lost;

void lost_resp(ruk_rpc_msg *reply)
{
	// Calls made while the connection is down time out as well; the one
	// the server skipped is the first.
	if (code_of(reply) == RUK_ERR_TIMEDOUT && !g_lost->timeouts++) {
		g_lost->seq_13 = seq_of(reply);
		// user[1] holds the send time set in lost_worker.
		g_lost->elapsed_13 = get_abs_time_ms() - reply->user[1];
		g_lost->at_13 = get_abs_time_ms();
		// From here the reconnect must authenticate before the watchdog fires, or lost_watchdog
		// records a failure.
		mod_timer(&g_lost->watchdog, g_lost->watchdog_ms);
	}
	ruk_free_msg(&reply->msg);
}

void lost_worker(void *)
{
	lost_reply *t = g_lost;
	// Runs every 500 ms on the client loop: phase 1 only waits for lost_auth, phases 2 and 3 send
	// one call per tick, and phase 4 stops without rearming.
	int p = t->phase;
	if (p == 0) {
		t->phase = 1;
		EXPECT_EQ(ruk_rpc_connect(t->client), 0);
	} else if (p == 2 || p == 3) {
		ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
		m->done = lost_resp;
		m->user[1] = get_abs_time_ms();
		EXPECT_EQ(ruk_rpc_call(t->client, m), 0);
	} else if (p == 4) {
		t->finished = true;
		return;
	}
	mod_timer(&t->worker, 500);
}

void lost_auth(ruk_rpc_ep *ep, int)
{
	lost_reply *t = g_lost;
	// The first authentication opens the calling phase; one after the server skipped a call is the
	// pass, and the watchdog is cancelled so it cannot overwrite pass. Any other authentication is
	// counted as unexpected.
	if (t->phase == 1) {
		t->phase = 2;
		ruk_rpc_enable(ep, 0);
	} else if (t->phase == 3) {
		t->phase = 4;
		t->pass = true;
		t->reauth_at = get_abs_time_ms();
		ruk_rpc_reset(ep);
		del_timer_sync(&t->watchdog);
	} else {
		t->unexpected_auth++;
	}
}

void lost_watchdog(void *)
{
	// Runs only if no reauthentication cancelled it, and ends the run as a failure.
	g_lost->pass = false;
	g_lost->finished = true;
}

int lost_server_input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	if (type_of(req) != 4)
		return 2;
	if (seq_of(req) == 4) {
		g_lost->phase = 3; // skipped: the client must time out and reconnect
	} else {
		// Every other request is answered, so only sequence 4 times out.
		ruk_rpc_msg *resp = ruk_alloc_response(req, 24);
		EXPECT_EQ(ruk_rpc_respond(req, resp), 0);
	}
	ruk_free_msg(&req->msg);
	return 0;
}

int not_handled(ruk_rpc_ep *, ruk_rpc_msg *)
{
	return 2;
}

} // namespace

TEST(RpcDeadline, LostReplyReconnects)
{
	static const rpc_ops sops = ops_with([](rpc_ops &o) { o.input = lost_server_input; });
	static const rpc_ops cops = ops_with([](rpc_ops &o) {
		o.input = not_handled;
		o.eof = ruk_rpc_reset;
		o.auth = lost_auth;
	});
	lost_reply t;
	g_lost = &t;
	node server(2), client(1);
	const rpc_param prm = {24, 4096, 1000, 3000, 2000, 1, 0};
	t.watchdog_ms = 2 * prm.reconnect_ms;
	set_cluster(server.engine(), 123, 123);
	ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, &sops);
	// Each endpoint names the other node's number, 1 and 2.
	ASSERT_EQ(ruk_rpc_set_peer_id(s, 1, 0), 0);
	ruk_netaddr any = loopback(0);
	ASSERT_EQ(ruk_rpc_listen_ext(s, &any), 0);
	t.client = ruk_rpc_create(client.engine(), &prm, &cops);
	ASSERT_EQ(ruk_rpc_set_peer_id(t.client, 2, 0), 0);
	ruk_netaddr a = bound(s);
	ASSERT_EQ(ruk_rpc_set_address(t.client, &a), 0);
	// Timers are set up and first armed on the client loop, so both callbacks run there.
	client.on_loop([&] {
		init_timer(client.proc(), &t.watchdog, lost_watchdog, nullptr);
		init_timer(client.proc(), &t.worker, lost_worker, nullptr);
		mod_timer(&t.worker, 500);
	});
	ASSERT_TRUE(wait_for([&] { return t.finished.load(); }, 30000));
	// Stopped on the same loop before t, which the callbacks reach through g_lost, leaves scope.
	client.on_loop([&] {
		del_timer_sync(&t.worker);
		del_timer_sync(&t.watchdog);
	});
	EXPECT_TRUE(t.pass.load()) << "the connection was not authenticated again in time";
	EXPECT_EQ(t.seq_13.load(), 4u) << "the first time-out is not the skipped call";
	EXPECT_GE(t.elapsed_13.load(), (u64)prm.call_timeout_ms) << "timed out early";
	// The second authentication must come within the watchdog's window of twice the reconnect
	// pause after the first time-out.
	EXPECT_LE(t.reauth_at.load() - t.at_13.load(), 2u * prm.reconnect_ms);
	EXPECT_EQ(t.unexpected_auth.load(), 0);
	ruk_rpc_engine_stats st = stats(client.engine());
	// One time-out and one lost connection, across the two connections the client made.
	EXPECT_EQ(st.errors[RUK_RPC_ERR_RESPONSE_TIMEOUT], 1u);
	EXPECT_EQ(st.errors[RUK_RPC_ERR_CONNECTION_LOST], 1u);
	EXPECT_EQ(st.connections, 2u);
	ruk_rpc_close(t.client);
	ruk_rpc_close(s);
}

namespace {

// ------------------------------------------------------------- late reply

struct late_reply {
	ruk_rpc_ep *server = nullptr;
	// The first request, left unanswered until the answer timer fires.
	ruk_rpc_msg *held = nullptr;
	ruk_timer answer{};
	std::atomic<int> requests{0}, eofs{0};
	// Indexed by each call's user[0]: 0 for the late call, 1 for the one after it.
	std::atomic<int> done_count[2] = {};
	std::atomic<u32> codes[2] = {};
	std::atomic<u64> elapsed{0};
};

late_reply *g_late;

int late_server_input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	// Only the first request is held: the op returns 0 without answering and the timer replies 700
	// ms later.
	if (g_late->requests++ == 0) {
		g_late->held = req; // answered after the caller's deadline
		mod_timer(&g_late->answer, 700);
		return 0;
	}
	ruk_rpc_msg *resp = ruk_alloc_response(req, 24);
	ruk_rpc_send(req, resp);
	return 0;
}

void late_answer(void *)
{
	ruk_rpc_msg *req = g_late->held;
	ruk_rpc_send(req, ruk_alloc_response(req, 24));
}

void late_done(ruk_rpc_msg *reply)
{
	// user[0] picks the slot; only slot 0 records elapsed time, from the send time in user[1].
	int i = (int)reply->user[0];
	g_late->done_count[i]++;
	g_late->codes[i] = code_of(reply);
	if (i == 0)
		g_late->elapsed = get_abs_time_ms() - reply->user[1];
	ruk_free_msg(&reply->msg);
}

void late_eof(ruk_rpc_ep *, int)
{
	g_late->eofs++;
}

} // namespace

// With three time-outs allowed, one late reply keeps the connection: the
// reply is dropped and counted, and done ran once, with 13.
TEST(RpcDeadline, LateReplyKeepsTheConnection)
{
	static const rpc_ops sops = ops_with([](rpc_ops &o) { o.input = late_server_input; });
	static const rpc_ops cops = ops_with([](rpc_ops &o) { o.eof = late_eof; });
	late_reply t;
	g_late = &t;
	node server(2), client(1);
	const rpc_param prm = params(1000, 100, 300, 3);
	// Set up on the server loop, so late_answer sends from there.
	server.on_loop([&] { init_timer(server.proc(), &t.answer, late_answer, nullptr); });
	t.server = ruk_rpc_create(server.engine(), &prm, &sops);
	ruk_netaddr any = loopback(0);
	ASSERT_EQ(ruk_rpc_listen_ext(t.server, &any), 0);
	ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, &cops);
	ruk_netaddr a = bound(t.server);
	ASSERT_EQ(ruk_rpc_set_address(c, &a), 0);
	auto call = [&](int i) {
		ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
		m->done = late_done;
		m->user[0] = (uintptr_t)i;
		m->user[1] = get_abs_time_ms();
		ASSERT_EQ(ruk_rpc_call(c, m), 0);
	};
	call(0);
	// Waits until the client has received and dropped the late reply, so the second call follows
	// it on the same connection.
	ASSERT_TRUE(wait_for([&] { return stats(client.engine()).late_replies == 1; }));
	call(1);
	ASSERT_TRUE(wait_for([&] { return t.done_count[1].load() == 1; }));
	// The first call's done ran once, with the time-out, even though its reply arrived later.
	EXPECT_EQ(t.done_count[0].load(), 1);
	EXPECT_EQ(t.codes[0].load(), (u32)RUK_ERR_TIMEDOUT);
	EXPECT_GE(t.elapsed.load(), (u64)prm.call_timeout_ms);
	EXPECT_EQ(t.codes[1].load(), 0u);
	EXPECT_EQ(t.eofs.load(), 0);
	ruk_rpc_engine_stats st = stats(client.engine());
	EXPECT_EQ(st.connections, 1u) << "the connection was dropped";
	EXPECT_EQ(st.errors[RUK_RPC_ERR_RESPONSE_TIMEOUT], 1u);
	EXPECT_EQ(st.errors[RUK_RPC_ERR_CONNECTION_LOST], 0u);
	server.on_loop([&] { del_timer_sync(&t.answer); });
	ruk_rpc_close(c);
	ruk_rpc_close(t.server);
}

namespace {

// ------------------------------------------------------------------ faults

struct faults {
	ruk_rpc_ep *server = nullptr, *client = nullptr;
	ruk_netaddr addr{};
	ruk_job job{};
	// The call time-out; the stalls below last twice as long.
	s32 timeout_ms = 0;
	// 0 dial with no listener, 1 refused handshake, 2 stalled handshake, 3 stalled reply, 4 close
	// and finish.
	std::atomic<int> phase{0};
	std::atomic<bool> finished{false};
};

faults *g_faults;

// Resets the client after a refusal, reset or cancel so the next call dials again, then wakes the
// job for the next phase.
void fault_resp(ruk_rpc_msg *reply)
{
	u32 code = code_of(reply);
	if (code == RUK_ERR_ACCESS || code == RUK_ERR_CONNRESET || code == RUK_ERR_CANCELLED)
		ruk_rpc_reset(g_faults->client);
	ruk_job_wakeup(&g_faults->job);
	ruk_free_msg(&reply->msg);
}

// Each wakeup does one step and does not rearm, so fault_resp and fault_eof drive the sequence.
void fault_worker(void *)
{
	faults *f = g_faults;
	int p = f->phase;
	if (p == 0) {
		ruk_log(2, "simulate conn err");
		EXPECT_EQ(ruk_rpc_connect(f->client), 0);
	} else if (p <= 3) {
		ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
		m->done = fault_resp;
		EXPECT_EQ(ruk_rpc_call(f->client, m), 0);
	} else {
		ruk_rpc_close(f->client);
		f->finished = true;
	}
}

void fault_eof(ruk_rpc_ep *ep, int)
{
	faults *f = g_faults;
	ruk_rpc_reset(ep);
	// Only the eof of the failed first dial starts the listener on the fixed address and wakes the
	// job.
	if (f->phase == 0) {
		f->phase = 1;
		EXPECT_EQ(ruk_rpc_listen_ext(f->server, &f->addr), 0);
		ruk_job_wakeup(&f->job);
	}
}

int fault_authenticate(ruk_rpc_msg *hello, ruk_rpc_ep *ep, u64, int may_accept)
{
	faults *f = g_faults;
	if (f->phase == 1) {
		ruk_log(2, "simulate auth err");
		f->phase = 2;
		return 3;
	}
	if (f->phase == 2) {
		ruk_log(2, "simulate auth tout");
		// timeout_ms * 2000 µs is twice the time-out: 500 gives 1,000,000 µs, one second; the
		// handshake then goes on as phase 3.
		usleep((useconds_t)f->timeout_ms * 2000);
		f->phase = 3;
	}
	// Accepts only when the identity checks allow it; on success completes with a fresh auth
	// response and frees the hello.
	if (!may_accept)
		return 3;
	ruk_rpc_msg *resp = ruk_rpc_alloc_auth_response(hello, 0);
	if (!resp)
		return 1;
	ruk_rpc_complete_auth(ep, resp);
	ruk_free_msg(&hello->msg);
	return 0;
}

int fault_input(ruk_rpc_ep *, ruk_rpc_msg *)
{
	faults *f = g_faults;
	if (f->phase == 3) {
		ruk_log(2, "simulate resp tout");
		// The same two-time-out stall before returning 2, so the phase 3 call times out.
		usleep((useconds_t)f->timeout_ms * 2000);
		f->phase = 4;
	}
	return 2;
}

std::string metrics_text()
{
	// Serializes every registered stats set into a buffer queue and copies all its bytes into a
	// string.
	bufqueue q;
	bufqueue_init(&q, 1024);
	EXPECT_EQ(ruk_stats_serialize_all(&q), 0);
	std::string s(q.total, '\0');
	bufqueue_get_copy(&q, s.data(), (u32)s.size());
	bufqueue_clear(&q);
	return s;
}

} // namespace

TEST(RpcFaults, PhasesAndPrometheus)
{
	static const rpc_ops sops = ops_with([](rpc_ops &o) {
		o.input = fault_input;
		o.authenticate = fault_authenticate;
	});
	static const rpc_ops cops = ops_with([](rpc_ops &o) { o.eof = fault_eof; });
	faults f;
	g_faults = &f;
	node server(2), client(1);
	const rpc_param prm = {24, 4096, 500, 500, 500, 1, 0};
	f.timeout_ms = prm.call_timeout_ms;

	// An idle engine shows none of the error names.
	ruk_stats *idle = ruk_prometheus_alloc();
	// A throwaway prometheus set for the fresh client engine, released again, shows that the error
	// names appear only after faults.
	ASSERT_EQ(ruk_stats_init_rpc_metrics(client.engine(), idle), 0);
	std::string idle_text = metrics_text();
	for (int k = 1; k <= 5; k++)
		EXPECT_EQ(idle_text.find(ruk_rpc_err_name(k)), std::string::npos) << k;
	ruk_stats_release_rpc_metrics(client.engine());
	ruk_prometheus_free(idle);

	// Any-address, port 40002, as the fault program dials it.
	f.addr.type = RUK_NETADDR_TCP;
	f.addr.port = htons(40002);
	set_cluster(server.engine(), 123, 123);
	f.server = ruk_rpc_create(server.engine(), &prm, &sops);
	ASSERT_EQ(ruk_rpc_set_peer_id(f.server, 1, 0), 0);
	f.client = ruk_rpc_create(client.engine(), &prm, &cops);
	ASSERT_EQ(ruk_rpc_set_peer_id(f.client, 2, 0), 0);
	ASSERT_EQ(ruk_rpc_set_address(f.client, &f.addr), 0);
	ruk_stats *prom = ruk_prometheus_alloc();
	ASSERT_EQ(ruk_stats_init_rpc_metrics(client.engine(), prom), 0);
	ruk_job_init(client.proc(), &f.job, fault_worker, nullptr);
	// The whole sequence must finish within 10 s.
	u64 start = get_abs_time_ms();
	ruk_job_wakeup(&f.job);
	ASSERT_TRUE(wait_for([&] { return f.finished.load(); }, 10000)) << "phase " << f.phase;
	EXPECT_LE(get_abs_time_ms() - start, 10000u);
	client.end();

	std::string text = metrics_text();
	for (int k = 1; k <= 5; k++)
		EXPECT_NE(text.find(ruk_rpc_err_name(k)), std::string::npos)
			<< ruk_rpc_err_name(k) << " is absent in prometheus stats\n" << text;
	// The dial with nobody listening is counted once, under the client node's label 1.
	EXPECT_NE(text.find("ruk_rpc_errors_total{node=\"1\",kind=\"connect_failed\"} 1\n"),
		  std::string::npos) << text;
	server.end();
	ruk_rpc_close(f.server);
	ruk_stats_release_rpc_metrics(client.engine());
	ruk_prometheus_stop(prom);
	ruk_prometheus_free(prom);
}
