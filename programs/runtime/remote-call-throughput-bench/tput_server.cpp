// Server side of the throughput benchmark: the request demux, the frame
// receiver for large messages, and the messages' destructors.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>

#include <ruk/clock.h>
#include <ruk/log.h>
#include <ruk/mem.h>

#include "rpc_tput.h"

namespace {

std::atomic<bool> g_server_mode{false};
ruk_alloc_site g_read_reply_site;

constexpr u64 max_frame = (u64)rpc_param_bench.max_msg;
// Largest data part of a read reply.
constexpr u32 max_read = (u32)max_frame - rpc_bench_hdr_size;
// The size word and the four bytes after it, copied from request to reply.
constexpr u32 size_off = offsetof(rpc_bench_msg, size);

[[noreturn]] void alloc_failed(const char *file, int line, const char *func)
{
	ruk_err("allocation failed", file, line, func);
}
#define ALLOC_FAILED() alloc_failed(__FILE__, __LINE__, __func__)

// Read replies carry zeros: their data is read from one read-only anonymous
// mapping, so a reply never shows another client's bytes and costs neither a
// large allocation nor a fill.
const u8 *zeros()
{
	static const u8 *z = [] {
		void *p = mmap(nullptr, max_read, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			ALLOC_FAILED();
		return static_cast<const u8 *>(p);
	}();
	return z;
}

// A read reply: the message record and its 32-byte header in one tracked
// block; the data bytes come from zeros().
struct read_reply {
	ruk_rpc_msg m;
	rpc_bench_msg hdr;
};

void *read_reply_chunk(ruk_msg *m, u32 off, u32 *len)
{
	auto *r = reinterpret_cast<read_reply *>(m);
	if (off < rpc_bench_hdr_size) {
		*len = rpc_bench_hdr_size - off;
		return reinterpret_cast<u8 *>(&r->hdr) + off;
	}
	*len = m->size - off;
	return const_cast<u8 *>(zeros() + (off - rpc_bench_hdr_size));
}

// The reply to a read of `size` bytes; the caller checked that it fits the
// endpoint's largest message.
ruk_rpc_msg *alloc_read_reply(u32 size)
{
	auto *r = static_cast<read_reply *>(
		__ruk_zmalloc(&g_read_reply_site, tput_read_reply_tag, 0, sizeof(read_reply)));
	if (!r)
		return nullptr;
	ruk_msg_init(&r->m.msg, size + rpc_bench_hdr_size, read_reply_chunk, msg_output_destructor);
	r->hdr.hdr.length = size + rpc_bench_hdr_size;
	r->hdr.hdr.type = RPC_BENCH_READ_REPLY;
	return &r->m;
}

rpc_bench_cpu_time cpu(const timeval &tv)
{
	return {(u64)tv.tv_sec, (u64)tv.tv_usec};
}

// The reply to `req` (of `len` bytes, its data at `d`), or NULL when the
// request is not one the server handles.
ruk_rpc_msg *answer(ruk_rpc_msg *req, const u8 *d, u32 len, bool *not_handled)
{
	rpc_msg_header h;
	memcpy(&h, d, sizeof(h));
	*not_handled = true;
	rpc_bench_msg q{};
	if (h.type == RPC_BENCH_READ || h.type == RPC_BENCH_WRITE) {
		if (len < rpc_bench_hdr_size)
			return nullptr;
		memcpy(&q, d, sizeof(q));
	}
	ruk_rpc_msg *r;
	switch (h.type) {
	case RPC_BENCH_READ:
		// The reply must fit the largest message: a peer can never make the
		// server allocate or send more.
		if (len != rpc_bench_hdr_size || (u64)q.size + rpc_bench_hdr_size > max_frame)
			return nullptr;
		*not_handled = false;
		if ((r = alloc_read_reply(q.size)))
			memcpy(&reinterpret_cast<read_reply *>(r)->hdr.size, d + size_off, 8);
		return r;
	case RPC_BENCH_WRITE:
		if ((u64)q.size + rpc_bench_hdr_size != len)
			return nullptr;
		*not_handled = false;
		if ((r = ruk_alloc_response(req, rpc_bench_hdr_size)))
			memcpy(static_cast<u8 *>(ruk_rpc_msg_data(r)) + size_off, d + size_off, 8);
		return r;
	case RPC_BENCH_STATS: {
		*not_handled = false;
		if (!(r = ruk_alloc_response(req, rpc_bench_stats_reply_size)))
			return nullptr;
		rusage ru{};
		getrusage(RUSAGE_SELF, &ru);
		rpc_bench_put_stats_reply(ruk_rpc_msg_data(r), get_abs_time_us(), cpu(ru.ru_utime),
					  cpu(ru.ru_stime));
		return r;
	}
	default:
		return nullptr;
	}
}

} // namespace

void tput_set_server_mode(bool on)
{
	if (on)
		zeros(); // mapped before the first read, not inside a send
	g_server_mode.store(on, std::memory_order_relaxed);
}

int rpc_demux_request(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	if (!g_server_mode.load(std::memory_order_relaxed))
		return 2;
	bool not_handled;
	ruk_rpc_msg *resp = answer(req, static_cast<const u8 *>(ruk_rpc_msg_data(req)), req->msg.size,
				   &not_handled);
	if (not_handled)
		return 2;
	if (!resp)
		ALLOC_FAILED();
	RUK_CHECK(ruk_rpc_respond(req, resp) == 0);
	ruk_free_msg(&req->msg);
	return 0;
}

ruk_rpc_msg *rpc_get_hdr(ruk_rpc_ep *, const u8 hdr[RUK_RPC_LOOKAHEAD])
{
	rpc_msg_header h;
	memcpy(&h, hdr, sizeof(h));
	if (h.type != RPC_BENCH_READ_REPLY && h.type != RPC_BENCH_WRITE)
		return nullptr;
	// Shorter frames (a malformed request) are the library's to receive:
	// the 32 bytes below would not fit.
	if (h.length < rpc_bench_hdr_size)
		return nullptr;
	ruk_rpc_msg *m = ruk_rpc_alloc_aligned_msg(h.length, 32);
	if (!m)
		ALLOC_FAILED();
	memcpy(ruk_rpc_msg_data(m), hdr, rpc_bench_hdr_size);
	m->msg.complete = rpc_work_input;
	m->expected_size = h.length;
	m->msg.destructor = msg_input_destructor;
	return m;
}

void msg_input_destructor(ruk_msg *m)
{
	ruk_rpc_deaccount_msg(m);
	ruk_mr_free(m);
}

void msg_output_destructor(ruk_msg *m)
{
	// A message the library never took (a refused call or response) holds
	// no endpoint reference.
	if (ruk_rpc_ep *ep = reinterpret_cast<ruk_rpc_msg *>(m)->ep)
		ruk_rpc_put(ep);
	ruk_mr_free(m);
}

const rpc_ops tput_ops = [] {
	rpc_ops o{};
	o.input = rpc_demux_request;
	o.get_hdr = rpc_get_hdr;
	return o;
}();

ruk_rpc_ep *tput_server_setup(ruk_rpc_engine *e, const tput_opts &o, const ruk_netaddr &addr)
{
	constexpr u64 cluster_lo = 123, cluster_hi = 456;
	rpc_set_cluster(e, cluster_lo, cluster_hi);
	ruk_rpc_ep *ep = ruk_rpc_create(e, &rpc_param_bench, &tput_ops);
	if (!ep)
		ruk_fatal("ruk_rpc_create failed");
	tput_set_server_mode(true);
	if (o.unix_path ? ruk_rpc_listen_local(ep, o.addr) : ruk_rpc_listen_ext(ep, &addr))
		ruk_fatal("failed to listen");
	if (o.unix_path) {
		printf("listening on a local unix domain socket %s\n", o.addr);
	} else {
		char text[128];
		ruk_format_netaddr(&addr, text, sizeof(text));
		printf("listening on %s%s\n", o.rdma ? "" : "tcp://", text);
	}
	return ep;
}
