// Client side of the throughput benchmark: keeps `queue` requests in flight
// until the end timer, then drains and reports. Every function here runs on
// the engine's one loop (the job, the timers and the done callbacks).
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

#include <ruk/clock.h>
#include <ruk/errors.h>
#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/timer.h>

#include "rpc_tput.h"

namespace {

// This is the node id main gives the server's engine; it is set as the peer only for network
// addresses, not for -u paths.
constexpr u64 server_peer_id = 1;
// The MB figures in the reports are therefore MiB.
constexpr double mib = 1024.0 * 1024.0;

// User words of a request, copied into its reply.
enum { U_SENT_US = 0, U_FINAL = 1 };

// The run keeps one global state whose flags advance in order: stats_sent when the first stats
// request goes out, initialized when its reply sets the baselines, time_up at the end timer,
// final_sent when the closing stats request goes out, and stopped once stop has run.
struct client {
	tput_opts o;
	ruk_process *p;
	ruk_rpc_engine *e;
	ruk_rpc_ep *ep;
	ruk_job worker;
	ruk_timer end_timer, report_timer;
	bool stats_sent, initialized, time_up, final_sent, stopped;
	int in_flight; // data requests only
	u64 completed;
	// snap is hist as of the last interval report, so an interval's percentiles are hist minus
	// snap.
	u64 *hist, *snap; // tput_buckets counters each
	// The run_ baselines come from the first stats exchange; the iv_ baselines come from the last
	// interval report.
	tput_cpu_sample run_c, run_s, iv_c, iv_s; // baselines: client, server
	u64 iv_count;
};

client g;

// Setting stopped makes replies that arrive afterwards get freed without being counted.
void stop(int status)
{
	g.stopped = true;
	g.p->exit_status = status;
	ruk_process_terminate(g.p);
}

// An error reply, or a stats reply too short for its fields (29): logs the
// caller's line and ends the run. True when the reply was unusable.
bool failed(ruk_rpc_msg *reply, u32 need, const char *fmt)
{
	// Data replies pass need 0, so only their code counts. A stats reply with code 0 but fewer
	// bytes than its fields is turned into an error. When this returns true, the reply has already
	// been freed.
	u32 code = rpc_code(reply);
	if (!code && reply->msg.size < need)
		code = RUK_ERR_BADDATA;
	if (!code)
		return false;
	ruk_log(0, fmt, code, ruk_strerror((int)code));
	ruk_free_msg(&reply->msg);
	stop(1);
	return true;
}

tput_cpu_sample client_sample()
{
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	return {get_abs_time_us(),
		{(u64)ru.ru_utime.tv_sec, (u64)ru.ru_utime.tv_usec},
		{(u64)ru.ru_stime.tv_sec, (u64)ru.ru_stime.tv_usec}};
}

tput_cpu_sample server_sample(ruk_rpc_msg *reply)
{
	rpc_bench_stats_reply r;
	memcpy(&r, ruk_rpc_msg_data(reply), sizeof(r));
	return {r.time_us, r.utime, r.stime};
}

void call(ruk_rpc_msg *m)
{
	if (int r = ruk_rpc_call(g.ep, m))
		ruk_fatal("ruk_rpc_call failed (%d)", r);
}

void send_stats(void (*done)(ruk_rpc_msg *), bool final)
{
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(RPC_BENCH_STATS, rpc_bench_stats_req_size);
	if (!m)
		ruk_err("allocation failed", __FILE__, __LINE__, __func__);
	m->done = done;
	// This user word is copied into the reply, which is how client_stats_received tells the
	// closing request from an interval one.
	m->user[U_FINAL] = final;
	call(m);
}

void client_msg_done(ruk_rpc_msg *reply)
{
	if (g.stopped) {
		ruk_free_msg(&reply->msg);
		return;
	}
	if (failed(reply, 0, "client_msg_done: got error response: %u (%s), terminating..."))
		return;
	g.in_flight--;
	g.completed++;
	u64 now = get_abs_time_us(), sent = reply->user[U_SENT_US];
	// Latency runs from the send time kept in the user word; a clock that reads earlier counts as
	// 0 and lands in bucket 0.
	g.hist[tput_bucket(now > sent ? now - sent : 0)]++;
	// After the end timer, each completion wakes the worker so it can send the closing stats once
	// in_flight reaches 0.
	if (g.time_up || g.in_flight < g.o.queue)
		ruk_job_wakeup(&g.worker);
	ruk_free_msg(&reply->msg);
}

void send_request()
{
	ruk_rpc_msg *m;
	if (g.o.write) {
		// A write carries size payload bytes after the header in a 32-aligned message. A read
		// sends only the header naming the size; for example, -s 4096 gets back a 4128-byte reply.
		m = ruk_rpc_alloc_aligned_msg(g.o.size + rpc_bench_hdr_size, 32);
		if (m) {
			rpc_bench_put_write_hdr(ruk_rpc_msg_data(m), g.o.size);
			m->msg.destructor = msg_output_destructor;
		}
	} else if ((m = ruk_rpc_alloc_output_msg(rpc_bench_hdr_size))) {
		rpc_bench_put_read(ruk_rpc_msg_data(m), g.o.size);
	}
	if (!m)
		ruk_err("allocation failed", __FILE__, __LINE__, __func__);
	ruk_rpc_get_new_xid(g.e, rpc_hdr(m)->id);
	m->user[U_SENT_US] = get_abs_time_us();
	m->done = client_msg_done;
	g.in_flight++;
	call(m);
}

void client_initialized(ruk_rpc_msg *reply)
{
	if (failed(reply, rpc_bench_stats_reply_size,
		   "client_initialized: got error response %u (%s), terminating..."))
		return;
	// The run and interval baselines start from the same pair of samples, so the first interval
	// report measures from here.
	g.run_c = g.iv_c = client_sample();
	g.run_s = g.iv_s = server_sample(reply);
	ruk_free_msg(&reply->msg);
	mod_timer(&g.end_timer, (u32)g.o.time_s * 1000);
	if (g.o.interval_s)
		mod_timer(&g.report_timer, (u32)g.o.interval_s * 1000);
	g.initialized = true;
	ruk_job_wakeup(&g.worker);
}

double mb_of(u64 requests)
{
	return (double)requests * g.o.size / mib;
}

double seconds(u64 from_us, u64 to_us)
{
	return to_us > from_us ? (double)(to_us - from_us) / 1e6 : 0.0;
}

void final_report(const tput_cpu_sample &c, const tput_cpu_sample &s)
{
	// Time runs from the baseline to the sample taken when the closing reply arrived. The worker
	// sends that request only after every data request has drained, so completed counts them all.
	double secs = seconds(g.run_c.time_us, c.time_us), mb = mb_of(g.completed);
	printf("done, completed %ld requests, %.2lf MB in %.2f sec, %.2lf MB/sec\n", (long)g.completed,
	       mb, secs, secs > 0 ? mb / secs : 0.0);
	std::string lat = "lat (us): " + tput_percentiles(g.hist, nullptr, g.completed, true);
	fputs(lat.c_str(), stdout);
	printf("%s\n", tput_cpu_text(g.run_c, c, g.run_s, s).c_str());
}

void interval_report(const tput_cpu_sample &c, const tput_cpu_sample &s)
{
	// Counts and elapsed time are measured since the last report, while the leading seconds are
	// measured since the run began.
	u64 n = g.completed - g.iv_count;
	double secs = seconds(g.iv_c.time_us, c.time_us);
	char head[128];
	snprintf(head, sizeof(head), "%.2f sec: %ld reqs, %.2lf MB/sec, ",
		 seconds(g.run_c.time_us, c.time_us), (long)n, secs > 0 ? mb_of(n) / secs : 0.0);
	std::string line = head;
	line += "lat (us): " + tput_percentiles(g.hist, g.snap, n, false);
	line += tput_cpu_text(g.iv_c, c, g.iv_s, s) + "\n";
	fputs(line.c_str(), stdout);
	g.iv_c = c;
	g.iv_s = s;
	g.iv_count = g.completed;
	memcpy(g.snap, g.hist, sizeof(u64) * tput_buckets);
}

void client_stats_received(ruk_rpc_msg *reply)
{
	if (g.stopped) {
		ruk_free_msg(&reply->msg);
		return;
	}
	if (failed(reply, rpc_bench_stats_reply_size,
		   "client_stats_received: got error response %u (%s), terminating..."))
		return;
	tput_cpu_sample c = client_sample(), s = server_sample(reply);
	bool final = reply->user[U_FINAL];
	ruk_free_msg(&reply->msg);
	if (final) {
		final_report(c, s);
		stop(0);
		return;
	}
	interval_report(c, s);
	// No new report is armed once time is up, so the closing stats request is the last.
	if (!g.time_up)
		mod_timer(&g.report_timer, (u32)g.o.interval_s * 1000);
}

void client_worker(void *)
{
	if (g.stopped)
		return;
	// The first wake only asks for the server's stats; sending data waits for client_initialized.
	if (!g.stats_sent) {
		g.stats_sent = true;
		send_stats(client_initialized, false);
		return;
	}
	if (!g.initialized)
		return;
	// This tops the queue up to o.queue; each completion frees a slot and wakes the worker again.
	while (!g.time_up && g.in_flight < g.o.queue)
		send_request();
	if (g.time_up && !g.in_flight && !g.final_sent) {
		g.final_sent = true;
		send_stats(client_stats_received, true);
	}
}

void client_timer_func(void *)
{
	g.time_up = true;
	// The worker is woken here in case nothing is in flight, when no completion would wake it.
	ruk_job_wakeup(&g.worker);
}

void interm_timer_func(void *)
{
	// Once the end timer has fired, the closing stats request reports instead.
	if (!g.time_up && !g.stopped)
		send_stats(client_stats_received, false);
}

} // namespace

void tput_client_setup(ruk_process *p, ruk_rpc_engine *e, const tput_opts &o,
		       const ruk_netaddr &addr)
{
	g.o = o;
	g.p = p;
	g.e = e;
	printf("starting test client, time: %ds, req size: 0x%x bytes, queue: %d\n", o.time_s, o.size,
	       o.queue);
	// The worker is queued before the endpoint exists, but it runs on p's loop, which starts
	// later, so g.ep is set by then.
	ruk_job_init(p, &g.worker, client_worker, nullptr);
	ruk_job_wakeup(&g.worker);
	g.ep = ruk_rpc_create(e, &rpc_param_bench, &tput_ops);
	if (!g.ep)
		ruk_fatal("ruk_rpc_create failed");
	char where[128];
	if (o.unix_path) {
		// A path the socket address cannot hold would leave every call
		// without an address: stop here instead.
		if (int r = ruk_rpc_set_local(g.ep, o.addr, 0))
			ruk_fatal("failed to set unix socket path (%d)", r);
		snprintf(where, sizeof(where), "%s", o.addr);
	} else {
		ruk_rpc_set_peer_id(g.ep, server_peer_id, 0);
		if (int r = ruk_rpc_set_address(g.ep, &addr))
			ruk_fatal("failed to set address (%d)", r);
		ruk_format_netaddr(&addr, where, sizeof(where));
	}
	init_timer(p, &g.end_timer, client_timer_func, nullptr);
	init_timer(p, &g.report_timer, interm_timer_func, nullptr);
	// Each array is zeroed, 250001 counters (about 2 MB), since the percentiles sum them from 0.
	g.hist = static_cast<u64 *>(ruk_zmalloc_nofail(sizeof(u64) * tput_buckets));
	g.snap = static_cast<u64 *>(ruk_zmalloc_nofail(sizeof(u64) * tput_buckets));
	printf("connecting to %s%s\n", o.rdma || o.unix_path ? "" : "tcp://", where);
}
