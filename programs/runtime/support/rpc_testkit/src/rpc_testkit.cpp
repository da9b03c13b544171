/*
 * Builds the benchmark's messages in caller buffers, plus helpers the RPC tools share for
 * addresses, engine setup, the cluster id and a reply's sequence.
 */
#include "rpc_testkit.h"

#include <arpa/inet.h>
#include <cstring>

#include <ruk/log.h>

void rpc_bench_put_read(void *data, u32 size)
{
	// Value-initialised, so fields not set below are written as zero; for size 4096 the length is
	// the bare header size.
	rpc_bench_msg m{};
	m.hdr.length = rpc_bench_hdr_size;
	m.hdr.type = RPC_BENCH_READ;
	m.size = size;
	memcpy(data, &m, sizeof(m));
}

void rpc_bench_put_write_hdr(void *data, u32 size)
{
	rpc_bench_msg m{};
	m.hdr.length = size + rpc_bench_hdr_size;
	m.hdr.type = RPC_BENCH_WRITE;
	m.size = size;
	memcpy(data, &m, sizeof(m));
}

void rpc_bench_put_stats_req(void *data)
{
	rpc_msg_header h{};
	h.length = rpc_bench_stats_req_size;
	h.type = RPC_BENCH_STATS;
	memcpy(data, &h, sizeof(h));
}

void rpc_bench_put_stats_reply(void *data, u64 time_us, rpc_bench_cpu_time utime,
			       rpc_bench_cpu_time stime)
{
	// Writes only the three fields, leaving any header bytes before them untouched.
	auto *r = static_cast<rpc_bench_stats_reply *>(data);
	r->time_us = time_us;
	r->utime = utime;
	r->stime = stime;
}

ruk_netaddr rpc_any_addr(u16 port)
{
	// The address bytes stay zero, meaning any address; only the port is put in network order.
	ruk_netaddr a{};
	a.type = RUK_NETADDR_TCP;
	a.port = htons(port);
	a.family = RUK_NETADDR_IPV4;
	return a;
}

void rpc_engine_setup(ruk_process *p, ruk_rpc_engine *e, u64 node_id)
{
	if (int r = ruk_rpc_engine_init(p, e, 0))
		ruk_fatal("ruk_rpc_engine_init failed (%d)", r);
	e->flags |= RUK_RPC_ENGINE_NODE_ID;
	e->node_id = node_id;
}

void rpc_set_cluster(ruk_rpc_engine *e, u64 lo, u64 hi)
{
	u8 id[16];
	// lo fills bytes 0..7 and hi bytes 8..15, each in host byte order.
	memcpy(id, &lo, 8);
	memcpy(id + 8, &hi, 8);
	ruk_rpc_set_cluster_id(e, id);
}

u32 rpc_seq(ruk_rpc_msg *m)
{
	u32 seq;
	memcpy(&seq, rpc_hdr(m)->id + 8, sizeof(seq));
	return seq;
}

int rpc_input_not_handled(ruk_rpc_ep *, ruk_rpc_msg *)
{
	return 2;
}
