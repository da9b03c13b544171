/* Shared pieces of the RPC test programs: the benchmark's wire messages, the
 * endpoint parameter rows, any-address construction and engine set-up.
 *
 * Benchmark messages are little-endian plain structs laid over a message's
 * data (offset 0 is the RPC header). A reader must check the frame length
 * against the struct's size before it reads a field past the header.
 */
#ifndef RPC_TESTKIT_H
#define RPC_TESTKIT_H

#include <ruk/net.h>
#include <ruk/process.h>
#include <ruk/rpc.h>

/* Message types of the throughput benchmark. */
enum rpc_bench_type : u32 {
	RPC_BENCH_READ = 0x1000,       /* request: read `size` bytes from the server */
	RPC_BENCH_READ_REPLY = 0x1001, /* reply: header, then `size` bytes */
	RPC_BENCH_WRITE = 0x1002,      /* request: header, then `size` bytes; reply: header */
	RPC_BENCH_STATS = 0x1004,      /* request: bare RPC header; reply: rpc_bench_stats_reply */
};

/* Read request, read reply header, write request header and write reply:
 * the RPC header, the size word and four zero bytes. */
struct rpc_bench_msg {
	rpc_msg_header hdr;
	u32 size; /* data bytes asked for or carried */
	u32 pad;  /* zero */
};
static_assert(sizeof(rpc_bench_msg) == 32);
static_assert(offsetof(rpc_bench_msg, size) == 24);

/* CPU time as getrusage gives it, in two 64-bit words. */
struct rpc_bench_cpu_time {
	u64 sec;
	u64 usec;
};

struct rpc_bench_stats_reply {
	rpc_msg_header hdr;
	u64 time_us; /* the server's monotonic clock */
	rpc_bench_cpu_time utime;
	rpc_bench_cpu_time stime;
};
static_assert(sizeof(rpc_bench_stats_reply) == 64);
static_assert(offsetof(rpc_bench_stats_reply, time_us) == 24);
static_assert(offsetof(rpc_bench_stats_reply, utime) == 32);
static_assert(offsetof(rpc_bench_stats_reply, stime) == 48);

/* Frame sizes of the benchmark messages. */
constexpr u32 rpc_bench_stats_req_size = RUK_RPC_HDR_SIZE;
constexpr u32 rpc_bench_hdr_size = sizeof(rpc_bench_msg);
constexpr u32 rpc_bench_stats_reply_size = sizeof(rpc_bench_stats_reply);

/* Writes a read request (32 bytes), a write request's first 32 bytes (the
 * frame is size + 32), or a stats request (24 bytes) at `data`, with a zero
 * transaction id. The caller checked that size + 32 fits a u32. */
void rpc_bench_put_read(void *data, u32 size);
void rpc_bench_put_write_hdr(void *data, u32 size);
void rpc_bench_put_stats_req(void *data);
/* Fills a stats reply's body (the header is the library's). */
void rpc_bench_put_stats_reply(void *data, u64 time_us, rpc_bench_cpu_time utime,
			       rpc_bench_cpu_time stime);

/* Endpoint parameter rows. */
/* The metadata-server clients (except the failover check) and the four
 * small RPC tools. */
constexpr rpc_param rpc_param_default = {.hdr_size = 24,
					 .max_msg = 4096,
					 .connect_timeout_ms = 3000,
					 .reconnect_ms = 1000,
					 .call_timeout_ms = 20000,
					 .max_timeouts = 3,
					 .reserved = 0};
constexpr rpc_param rpc_param_failover = {.hdr_size = 24,
					  .max_msg = 4096,
					  .connect_timeout_ms = 3000,
					  .reconnect_ms = 1000,
					  .call_timeout_ms = 60000,
					  .max_timeouts = 3,
					  .reserved = 0};
constexpr rpc_param rpc_param_bench = {.hdr_size = 24,
				       .max_msg = 4194304,
				       .connect_timeout_ms = 3000,
				       .reconnect_ms = 1000,
				       .call_timeout_ms = 3000,
				       .max_timeouts = 3,
				       .reserved = 0};
constexpr rpc_param rpc_param_fault_metrics = {.hdr_size = 24,
					       .max_msg = 4096,
					       .connect_timeout_ms = 500,
					       .reconnect_ms = 500,
					       .call_timeout_ms = 500,
					       .max_timeouts = 1,
					       .reserved = 0};
constexpr rpc_param rpc_param_lost_reply = {.hdr_size = 24,
					    .max_msg = 4096,
					    .connect_timeout_ms = 1000,
					    .reconnect_ms = 3000,
					    .call_timeout_ms = 2000,
					    .max_timeouts = 1,
					    .reserved = 0};

/* A TCP (type 1) address of the all-zero host on `port` (host byte order). */
ruk_netaddr rpc_any_addr(u16 port);

/* ruk_rpc_engine_init(p, e, 0), then node_id `node_id` marked valid. A
 * failure is the fatal stop "ruk_rpc_engine_init failed (%d)". */
void rpc_engine_setup(ruk_process *p, ruk_rpc_engine *e, u64 node_id);
/* The 16-byte cluster id of two 64-bit words. */
void rpc_set_cluster(ruk_rpc_engine *e, u64 lo, u64 hi);

/* The header of a message the RPC library allocated or received. */
static inline rpc_msg_header *rpc_hdr(ruk_rpc_msg *m)
{
	return static_cast<rpc_msg_header *>(ruk_rpc_msg_data(m));
}
/* A reply's error code. */
static inline u32 rpc_code(const ruk_rpc_msg *m)
{
	return m->status & RUK_RPC_STATUS_CODE;
}
/* An input op for endpoints that serve no requests: "not handled" (2), so
 * the library answers 38. */
int rpc_input_not_handled(ruk_rpc_ep *ep, ruk_rpc_msg *req);
/* The engine's request sequence carried in a header's id (offset 16). */
u32 rpc_seq(ruk_rpc_msg *m);

#endif
