// The benchmark server against what a peer may send it, over loopback in one
// program: a read whose reply would exceed the largest message, and frames
// whose length disagrees with their type or size word, are not handled (38)
// and allocate no reply; the server then still answers good requests, holds
// no input and keeps no reply. A stats reply too short for its fields ends
// the client as an error.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <ruk/clock.h>
#include <ruk/mem.h>

#include "rpc_tput.h"

namespace {

// A started one-loop process with an engine.
struct node {
	ruk_process p{};
	ruk_rpc_engine e{};
	explicit node(u64 id)
	{
		EXPECT_EQ(ruk_process_init(&p), 0);
		rpc_engine_setup(&p, &e, id);
	}
	void start() { EXPECT_EQ(ruk_process_start(&p, "eventloop"), 0); }
	int end()
	{
		ruk_process_terminate(&p);
		return ruk_process_wait(&p);
	}
	void fini()
	{
		ruk_rpc_engine_fini(&e);
		ruk_process_fini(&p);
	}
};

struct result {
	u32 code = 0;
	std::vector<u8> data;
};

// Completed calls, handed from the client's loop to the test thread.
struct inbox {
	std::mutex lock; // guards got
	std::condition_variable cv;
	std::vector<result> got;
};
inbox g_inbox;

void collect(ruk_rpc_msg *reply)
{
	result r;
	r.code = rpc_code(reply);
	auto *d = static_cast<u8 *>(ruk_rpc_msg_data(reply));
	r.data.assign(d, d + reply->msg.size);
	ruk_free_msg(&reply->msg);
	std::lock_guard<std::mutex> g(g_inbox.lock);
	g_inbox.got.push_back(std::move(r));
	g_inbox.cv.notify_all();
}

result call(ruk_rpc_ep *ep, ruk_rpc_msg *m)
{
	m->done = collect;
	EXPECT_EQ(ruk_rpc_call(ep, m), 0);
	std::unique_lock<std::mutex> g(g_inbox.lock);
	EXPECT_TRUE(g_inbox.cv.wait_for(g, std::chrono::seconds(60), [] { return !g_inbox.got.empty(); }))
		<< "no reply";
	if (g_inbox.got.empty())
		return {~0u, {}};
	result r = std::move(g_inbox.got.front());
	g_inbox.got.erase(g_inbox.got.begin());
	return r;
}

// A frame of `len` bytes of `type` whose size word (when it has one) is `size`.
ruk_rpc_msg *frame(u32 type, u32 len, u32 size)
{
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(type, len);
	if (len >= 28)
		memcpy(static_cast<u8 *>(ruk_rpc_msg_data(m)) + 24, &size, 4);
	return m;
}

u64 read_reply_calls()
{
	ruk_alloc_site *s = ruk_alloc_site_find(tput_read_reply_tag);
	return s ? ruk_alloc_site_total_calls(s) : 0;
}

s64 read_replies_live()
{
	ruk_alloc_site *s = ruk_alloc_site_find(tput_read_reply_tag);
	return s ? ruk_alloc_site_live_blocks(s) : 0;
}

bool wait_until(bool (*cond)())
{
	for (u64 end = get_abs_time_ms() + 30000; get_abs_time_ms() < end; usleep(1000))
		if (cond())
			return true;
	return cond();
}

// A server from the benchmark's own set-up, listening on a free port, and a
// client endpoint dialling it as the benchmark client does.
struct pair {
	node server{1}, client{2};
	ruk_rpc_ep *s = nullptr, *c = nullptr;
	pair()
	{
		tput_opts o;
		ruk_netaddr any = rpc_any_addr(0);
		any.addr[0] = 127;
		any.addr[3] = 1;
		s = tput_server_setup(&server.e, o, any);
		ruk_netaddr a{};
		EXPECT_EQ(ruk_rpc_listen_addr(s, &a), 0);
		c = ruk_rpc_create(&client.e, &rpc_param_bench, &tput_ops);
		EXPECT_EQ(ruk_rpc_set_peer_id(c, 1, 0), 0);
		EXPECT_EQ(ruk_rpc_set_address(c, &a), 0);
		server.start();
		client.start();
	}
	~pair()
	{
		client.end();
		server.end();
		ruk_rpc_close(c);
		ruk_rpc_close(s);
		client.fini();
		server.fini();
	}
};

u32 size_word(const result &r)
{
	u32 v = 0;
	if (r.data.size() >= 28)
		memcpy(&v, r.data.data() + 24, 4);
	return v;
}

} // namespace

TEST(RpcBenchServer, ReadsBoundedByTheLargestMessage)
{
	pair t;
	u64 before = read_reply_calls();
	for (u32 size : {0xFFFFFFE0u, 0xFFFFFFFFu, 4194273u}) {
		SCOPED_TRACE(size);
		ruk_rpc_msg *m = ruk_rpc_alloc_output_msg(rpc_bench_hdr_size);
		rpc_bench_put_read(ruk_rpc_msg_data(m), size);
		EXPECT_EQ(call(t.c, m).code, 38u);
	}
	EXPECT_EQ(read_reply_calls(), before) << "an oversized read allocated a reply";

	ruk_rpc_msg *m = ruk_rpc_alloc_output_msg(rpc_bench_hdr_size);
	rpc_bench_put_read(ruk_rpc_msg_data(m), 4096);
	result r = call(t.c, m);
	ASSERT_EQ(r.code, 0u);
	ASSERT_EQ(r.data.size(), 4128u);
	EXPECT_EQ(size_word(r), 4096u);
	for (size_t i = 32; i < r.data.size(); i++)
		ASSERT_EQ(r.data[i], 0) << "read reply byte " << i << " is not zero";

	// The largest read still fits.
	m = ruk_rpc_alloc_output_msg(rpc_bench_hdr_size);
	rpc_bench_put_read(ruk_rpc_msg_data(m), 4194272);
	r = call(t.c, m);
	EXPECT_EQ(r.code, 0u);
	EXPECT_EQ(r.data.size(), 4194304u);
	EXPECT_EQ(read_reply_calls(), before + 2);
	EXPECT_TRUE(wait_until([] { return read_replies_live() == 0; })) << "a read reply was kept";
}

TEST(RpcBenchServer, MalformedFramesAreRefused)
{
	pair t;
	const struct {
		const char *name;
		u32 type, len, size;
	} rows[] = {
		{"write of a bare header", RPC_BENCH_WRITE, 24, 0},
		{"write cut inside its size word", RPC_BENCH_WRITE, 27, 0},
		{"write of 31 bytes", RPC_BENCH_WRITE, 31, 0},
		{"write of 33 bytes claiming 0", RPC_BENCH_WRITE, 33, 0},
		{"write of 33 bytes claiming 2", RPC_BENCH_WRITE, 33, 2},
		{"write claiming more than it carries", RPC_BENCH_WRITE, 64, 0xFFFFFFFF},
		{"read of 24 bytes", RPC_BENCH_READ, 24, 0},
		{"read of 40 bytes", RPC_BENCH_READ, 40, 8},
		{"read reply sent as a request", RPC_BENCH_READ_REPLY, 40, 8},
		{"unknown type", 0x1003, 32, 0},
	};
	u64 before = read_reply_calls();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(call(t.c, frame(row.type, row.len, row.size)).code, 38u);
	}
	EXPECT_EQ(read_reply_calls(), before);

	ruk_rpc_msg *m = ruk_rpc_alloc_aligned_msg(100 + rpc_bench_hdr_size, 32);
	rpc_bench_put_write_hdr(ruk_rpc_msg_data(m), 100);
	m->msg.destructor = msg_output_destructor;
	result r = call(t.c, m);
	EXPECT_EQ(r.code, 0u);
	EXPECT_EQ(r.data.size(), 32u);
	EXPECT_EQ(size_word(r), 100u);

	m = ruk_rpc_alloc_msg_w_hdr(RPC_BENCH_STATS, rpc_bench_stats_req_size);
	u64 t0 = get_abs_time_us();
	r = call(t.c, m);
	ASSERT_EQ(r.code, 0u);
	ASSERT_EQ(r.data.size(), 64u);
	rpc_bench_stats_reply st;
	memcpy(&st, r.data.data(), sizeof(st));
	EXPECT_GE(st.time_us, t0);
	EXPECT_LE(st.time_us, get_abs_time_us());
	EXPECT_LT(st.utime.usec, 1000000u);
	EXPECT_EQ(ruk_rpc_input_held(t.s), 0u) << "the server holds received input";
}

namespace {

// Answers stats with a bare header: shorter than the fields the client reads.
int short_stats(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	ruk_rpc_msg *r = ruk_alloc_response(req, RUK_RPC_HDR_SIZE);
	EXPECT_EQ(ruk_rpc_respond(req, r), 0);
	ruk_free_msg(&req->msg);
	return 0;
}

} // namespace

TEST(RpcBenchClient, ShortStatsReplyEndsTheRun)
{
	static const rpc_ops ops = [] {
		rpc_ops o{};
		o.input = short_stats;
		return o;
	}();
	node server(1), client(2);
	ruk_rpc_ep *s = ruk_rpc_create(&server.e, &rpc_param_bench, &ops);
	ruk_netaddr any = rpc_any_addr(0);
	any.addr[0] = 127;
	any.addr[3] = 1;
	ASSERT_EQ(ruk_rpc_listen_ext(s, &any), 0);
	ruk_netaddr a{};
	ASSERT_EQ(ruk_rpc_listen_addr(s, &a), 0);
	server.start();
	tput_opts o;
	o.time_s = 1;
	tput_client_setup(&client.p, &client.e, o, a);
	client.start();
	EXPECT_EQ(ruk_process_wait(&client.p), 1) << "a short stats reply passed as a result";
	server.end();
	ruk_rpc_close(s);
	server.fini();
	client.fini();
}
