/* The RPC throughput benchmark: options, latency histogram and report
 * texts, the server's handlers and the client.
 *
 * One endpoint table serves both modes: input is rpc_demux_request, which
 * answers only in server mode, and get_hdr is rpc_get_hdr, which receives
 * write requests (server) and read replies (client) into 32-aligned messages.
 *
 * The server answers what a peer sends it only within the endpoint's largest
 * message: a read whose reply would not fit, a frame whose length disagrees
 * with its size word, or any other type is not handled (the library answers
 * 38) and allocates nothing. Read replies carry zeros.
 *
 * The client keeps `queue` requests in flight on its loop; every callback of
 * both modes runs on the engine's one loop, so their state needs no lock.
 */
#ifndef RPC_TPUT_H
#define RPC_TPUT_H

#include <string>

#include <ruk/process.h>
#include <ruk/rpc.h>

#include "rpc_testkit.h"

/* ------------------------------------------------------------------ options */

struct tput_opts {
	bool server = false;
	bool write = false;
	bool rdma = false;
	bool unix_path = false; /* addr is the path of a UNIX-domain socket */
	int time_s = 5;
	int interval_s = 0; /* 0: no intermediate reports */
	u32 size = 32768;
	int queue = 1;
	int log_level = 2;
	const char *logfile = nullptr;
	const char *addr = nullptr;
};

/* Longest -u path the options take; a socket address holds fewer (107). */
constexpr size_t tput_max_path = 127;

enum tput_parse_result {
	TPUT_OK = 0,
	TPUT_USAGE = 1, /* print tput_usage on standard error, exit 1 */
	TPUT_FATAL = 2, /* a fatal stop with the message in *err */
};

/* Parses argv with getopt (restarting it). */
tput_parse_result tput_parse_opts(int argc, char **argv, tput_opts *o, const char **err);
extern const char tput_usage[];

/* ---------------------------------------------------------------- histogram */

constexpr u32 tput_buckets = 250001;
constexpr u32 tput_last_bucket = tput_buckets - 1;

/* Bucket of a latency in microseconds: 0 below 1, else min(L - 1, 250000). */
static inline u32 tput_bucket(u64 latency_us)
{
	if (latency_us < 1)
		return 0;
	return latency_us - 1 < tput_last_bucket ? (u32)(latency_us - 1) : tput_last_bucket;
}

/* The 0.50, 0.90, 0.95 and 0.99 latency percentiles of `count` completions:
 * the histogram, less `snap` when given (an interval). Ends with "\n" when
 * final, else with "; ". */
std::string tput_percentiles(const u64 *hist, const u64 *snap, u64 count, bool final);

/* The "ru: ..." text (without newline): CPU use as percentages of each side's
 * elapsed time; negative differences count as 0. */
struct tput_cpu_sample {
	u64 time_us;
	rpc_bench_cpu_time utime, stime;
};
std::string tput_cpu_text(const tput_cpu_sample &c0, const tput_cpu_sample &c1,
			  const tput_cpu_sample &s0, const tput_cpu_sample &s1);

/* ------------------------------------------------------------------- server */

/* Tag of the read replies' allocation site. */
inline constexpr char tput_read_reply_tag[] = "rpc_tput_read_reply";

/* Server mode on: rpc_demux_request answers from now on. */
void tput_set_server_mode(bool on);

int rpc_demux_request(ruk_rpc_ep *ep, ruk_rpc_msg *req);
ruk_rpc_msg *rpc_get_hdr(ruk_rpc_ep *ep, const u8 hdr[RUK_RPC_LOOKAHEAD]);
/* Destructors of received messages from rpc_get_hdr and of the program's
 * own output messages. */
void msg_input_destructor(ruk_msg *m);
void msg_output_destructor(ruk_msg *m);

/* The operations both modes use. */
extern const rpc_ops tput_ops;

/* Server mode on an engine of node id 1: cluster id {123, 456}, an endpoint
 * listening on the path (unix_path) or the address, and the "listening on"
 * line. A failure to listen is the fatal stop "failed to listen". */
ruk_rpc_ep *tput_server_setup(ruk_rpc_engine *e, const tput_opts &o, const ruk_netaddr &addr);

/* ------------------------------------------------------------------- client */

/* Starts the client on `p` (not yet started) with an endpoint of `e`: posts
 * the worker, creates and addresses the endpoint, prepares the timers. The
 * final report terminates p; an error reply terminates it with status 1. */
void tput_client_setup(ruk_process *p, ruk_rpc_engine *e, const tput_opts &o,
		       const ruk_netaddr &addr);

#endif
