// Lifetime: closing completes every call exactly once with 12; messages keep
// their endpoint alive until the last is released; reset is safe inside the
// endpoint's callbacks; a listener can be started from another loop; and
// after the processes have ended, close and engine fini release every
// descriptor and block without running a callback.
#include <atomic>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_testlib.h"
#include "ruk/errors.h"

using namespace rpctest;

namespace {

// A server that keeps every request until told otherwise.
struct keeper {
	std::mutex lock;
	std::vector<ruk_rpc_msg *> held;
	std::atomic<int> n{0};
	int answer_first = 0; // answer this many at once
};

keeper *g_keep;

int keep_input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	if (g_keep->n++ < g_keep->answer_first) {
		ruk_rpc_send(req, ruk_alloc_response(req, 24));
		return 0;
	}
	std::lock_guard<std::mutex> g(g_keep->lock);
	g_keep->held.push_back(req);
	return 0;
}

// Answers half of the held requests (their connection may be gone) and
// releases the rest, on the server's loop.
void settle(node &server)
{
	server.on_loop([] {
		std::lock_guard<std::mutex> g(g_keep->lock);
		for (size_t i = 0; i < g_keep->held.size(); i++) {
			ruk_rpc_msg *req = g_keep->held[i];
			if (i % 2)
				ruk_free_msg(&req->msg);
			else
				ruk_rpc_send(req, ruk_alloc_response(req, 24));
		}
		g_keep->held.clear();
	});
}

struct calls {
	std::mutex lock;
	std::vector<int> per_index;
	std::vector<u32> codes; // in completion order
	std::vector<ruk_rpc_msg *> kept;
	bool keep_replies = false;
	std::atomic<int> done{0}, destructed{0};
};

calls *g_calls;

void calls_done(ruk_rpc_msg *reply)
{
	std::lock_guard<std::mutex> g(g_calls->lock);
	g_calls->per_index[reply->user[0]]++;
	g_calls->codes.push_back(code_of(reply));
	g_calls->done++;
	if (g_calls->keep_replies)
		g_calls->kept.push_back(reply);
	else
		ruk_free_msg(&reply->msg);
}

// The destructor of the benchmark's own output messages.
void out_destructor(ruk_msg *m)
{
	auto *rm = reinterpret_cast<ruk_rpc_msg *>(m);
	g_calls->destructed++;
	ruk_rpc_put(rm->ep);
	ruk_mr_free(m);
}

void make_calls(node &client, ruk_rpc_ep *c, int n, bool own_destructor = false)
{
	{
		std::lock_guard<std::mutex> g(g_calls->lock);
		g_calls->per_index.resize(g_calls->per_index.size() + n);
	}
	client.on_loop([&] {
		size_t base = g_calls->per_index.size() - n;
		for (int i = 0; i < n; i++) {
			ruk_rpc_msg *m = ruk_rpc_alloc_aligned_msg(24, 32);
			memset(ruk_rpc_msg_data(m), 0, 24);
			static_cast<rpc_msg_header *>(ruk_rpc_msg_data(m))->length = 24;
			static_cast<rpc_msg_header *>(ruk_rpc_msg_data(m))->type = 4;
			m->done = calls_done;
			m->user[0] = base + i;
			if (own_destructor)
				m->msg.destructor = out_destructor;
			EXPECT_EQ(ruk_rpc_call(c, m), 0);
		}
	});
}

struct pair_setup {
	node server{2}, client{1};
	ruk_rpc_ep *s = nullptr, *c = nullptr;
	pair_setup(const rpc_ops *sops, const rpc_ops *cops, rpc_param prm = params(2000, 50, 20000, 3))
	{
		s = ruk_rpc_create(server.engine(), &prm, sops);
		c = ruk_rpc_create(client.engine(), &prm, cops);
		ruk_netaddr any = loopback(0);
		EXPECT_EQ(ruk_rpc_listen_ext(s, &any), 0);
		ruk_netaddr a = bound(s);
		EXPECT_EQ(ruk_rpc_set_address(c, &a), 0);
	}
};

const rpc_ops keep_ops = ops_with([](rpc_ops &o) { o.input = keep_input; });

} // namespace

TEST(RpcLifetime, CloseCompletesEveryCallOnce)
{
	keeper k;
	calls cl;
	g_keep = &k;
	g_calls = &cl;
	pair_setup p(&keep_ops, nullptr);
	make_calls(p.client, p.c, 100);
	ASSERT_TRUE(wait_for([&] { return k.n == 100; }));
	ruk_rpc_close(p.c); // from this thread: posted to the client's loop
	ASSERT_TRUE(wait_for([&] { return cl.done == 100; }));
	p.client.on_loop([] {}); // a second completion queued by close runs before this
	EXPECT_EQ(cl.per_index, std::vector<int>(100, 1)) << "a done ran twice or never";
	EXPECT_EQ(cl.codes, std::vector<u32>(100, RUK_ERR_CANCELLED));
	settle(p.server);
	ruk_rpc_close(p.s);
}

TEST(RpcLifetime, MessagesHoldTheEndpoint)
{
	keeper k;
	calls cl;
	k.answer_first = 10;
	cl.keep_replies = true;
	g_keep = &k;
	g_calls = &cl;
	pair_setup p(&keep_ops, nullptr);
	s64 before = live_blocks(ruk::rpc::tag_ep);
	make_calls(p.client, p.c, 10, true);
	ASSERT_TRUE(wait_for([&] { return cl.done == 10; }));
	EXPECT_EQ(cl.destructed.load(), 10) << "each request is released once, after its done";
	p.client.on_loop([&] { ruk_rpc_close(p.c); });
	EXPECT_EQ(live_blocks(ruk::rpc::tag_ep), before) << "the replies no longer hold the endpoint";
	for (size_t i = 0; i < cl.kept.size(); i++) {
		EXPECT_EQ(live_blocks(ruk::rpc::tag_ep), before) << "gone before its last message";
		ruk_free_msg(&cl.kept[i]->msg);
	}
	EXPECT_EQ(live_blocks(ruk::rpc::tag_ep), before - 1) << "the last message did not free it";
	ruk_rpc_close(p.s);
}

namespace {

enum class reset_in { hook, done, eof };
reset_in g_reset_in;
std::atomic<int> g_eofs;

int reset_hook(ruk_rpc_ep *ep, ruk_rpc_msg *reply)
{
	if (g_reset_in == reset_in::hook && code_of(reply) == 0)
		ruk_rpc_reset(ep);
	return 0;
}

void reset_done(ruk_rpc_msg *reply)
{
	ruk_rpc_ep *ep = reply->ep;
	bool first = code_of(reply) == 0;
	calls_done(reply);
	if (g_reset_in == reset_in::done && first)
		ruk_rpc_reset(ep);
}

void reset_eof(ruk_rpc_ep *ep, int)
{
	g_eofs++;
	ruk_rpc_reset(ep);
}

} // namespace

// A reset inside hook_response or done cancels the calls still pending,
// after the done that is running; a reset inside eof leaves the endpoint
// ready to dial again.
TEST(RpcLifetime, ResetInsideCallbacks)
{
	static const rpc_ops cops = ops_with([](rpc_ops &o) {
		o.hook_response = reset_hook;
		o.eof = reset_eof;
	});
	for (reset_in where : {reset_in::hook, reset_in::done, reset_in::eof}) {
		SCOPED_TRACE((int)where);
		keeper k;
		calls cl;
		k.answer_first = 1;
		g_keep = &k;
		g_calls = &cl;
		g_reset_in = where;
		g_eofs = 0;
		pair_setup p(&keep_ops, &cops);
		p.client.on_loop([&] {
			cl.per_index.resize(5);
			for (int i = 0; i < 5; i++) {
				ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
				m->done = reset_done;
				m->user[0] = (uintptr_t)i;
				EXPECT_EQ(ruk_rpc_call(p.c, m), 0);
			}
		});
		if (where == reset_in::eof) {
			// The server drops the connection: every call ends with 10.
			ASSERT_TRUE(wait_for([&] { return cl.done == 1 && k.n == 5; }));
			ruk_rpc_reset(p.s);
			ASSERT_TRUE(wait_for([&] { return cl.done == 5 && g_eofs == 1; }));
			EXPECT_EQ(cl.codes, (std::vector<u32>{0, 10, 10, 10, 10}));
			make_calls(p.client, p.c, 1); // dials again; kept by the server
			ASSERT_TRUE(wait_for([&] { return k.n == 6; }));
		} else {
			ASSERT_TRUE(wait_for([&] { return cl.done == 5; }));
			EXPECT_EQ(cl.codes, (std::vector<u32>{0, 12, 12, 12, 12}));
		}
		p.client.on_loop([&] { ruk_rpc_close(p.c); });
		ASSERT_TRUE(wait_for([&] { return cl.done == (int)cl.per_index.size(); }));
		EXPECT_EQ(cl.per_index, std::vector<int>(cl.per_index.size(), 1));
		settle(p.server);
		ruk_rpc_close(p.s);
	}
}

namespace {

struct listen_later {
	ruk_rpc_ep *server;
	ruk_netaddr addr;
	std::atomic<int> result{1};
};

listen_later *g_later;

void listen_in_done(ruk_rpc_msg *reply)
{
	g_later->result = ruk_rpc_listen_ext(g_later->server, &g_later->addr);
	calls_done(reply);
}

} // namespace

// A done callback on the client's loop starts the server endpoint's listener,
// which lives on the server's loop; a call then reaches it.
TEST(RpcLifetime, ListenFromAnotherLoop)
{
	static const rpc_ops echo_ops = ops_with([](rpc_ops &o) {
		o.input = [](ruk_rpc_ep *, ruk_rpc_msg *req) {
			ruk_rpc_send(req, ruk_alloc_response(req, 24));
			return 0;
		};
	});
	keeper k;
	calls cl;
	k.answer_first = 1000;
	g_keep = &k;
	g_calls = &cl;
	pair_setup p(&keep_ops, nullptr);
	const rpc_param prm = params(2000, 50, 20000, 3);
	listen_later later{ruk_rpc_create(p.server.engine(), &prm, &echo_ops), loopback(40003)};
	g_later = &later;
	p.client.on_loop([&] {
		cl.per_index.resize(1);
		ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
		m->done = listen_in_done;
		m->user[0] = 0;
		EXPECT_EQ(ruk_rpc_call(p.c, m), 0);
	});
	ASSERT_TRUE(wait_for([&] { return cl.done == 1; }));
	EXPECT_EQ(later.result.load(), 0);
	ruk_rpc_ep *c2 = ruk_rpc_create(p.client.engine(), &prm, nullptr);
	ASSERT_EQ(ruk_rpc_set_address(c2, &later.addr), 0);
	make_calls(p.client, c2, 1);
	ASSERT_TRUE(wait_for([&] { return cl.done == 2; }));
	EXPECT_EQ(cl.codes, (std::vector<u32>{0, 0}));
	p.client.on_loop([&] {
		ruk_rpc_close(c2);
		ruk_rpc_close(p.c);
	});
	ruk_rpc_close(later.server);
	ruk_rpc_close(p.s);
}

// Close and engine fini after both processes have ended: descriptors close,
// pending messages are released through their destructors, no callback runs.
TEST(RpcLifetime, TeardownAfterTheProcessesEnded)
{
	int fds = cotest::count_fds();
	s64 blocks = live_rpc_blocks();
	std::string path = scratch_path("teardown.sock");
	{
		keeper k;
		calls cl;
		k.answer_first = 2;
		g_keep = &k;
		g_calls = &cl;
		pair_setup p(&keep_ops, nullptr);
		const rpc_param prm = params(2000, 50, 20000, 3);
		ruk_rpc_ep *local = ruk_rpc_create(p.server.engine(), &prm, &keep_ops);
		ASSERT_EQ(ruk_rpc_listen_local(local, path.c_str()), 0);
		ruk_rpc_ep *lc = ruk_rpc_create(p.client.engine(), &prm, nullptr);
		ASSERT_EQ(ruk_rpc_set_local(lc, path.c_str(), 0), 0);
		make_calls(p.client, p.c, 6, true);
		make_calls(p.client, lc, 3);
		ASSERT_TRUE(wait_for([&] { return k.n == 9 && cl.done == 2; }));
		p.client.end();
		p.server.end();
		int done = cl.done;
		ruk_rpc_close(p.c);
		ruk_rpc_close(lc);
		ruk_rpc_reset(p.s);
		ruk_rpc_close(p.s);
		ruk_rpc_close(local);
		EXPECT_EQ(cl.done.load(), done) << "a callback ran after the processes ended";
		EXPECT_EQ(cl.destructed.load(), 6) << "pending calls not released by their destructor";
		EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is left";
		{
			std::lock_guard<std::mutex> g(k.lock);
			for (ruk_rpc_msg *m : k.held)
				ruk_free_msg(&m->msg);
			k.held.clear();
		}
	}
	EXPECT_EQ(cotest::count_fds(), fds) << "descriptors left open";
	EXPECT_EQ(live_rpc_blocks(), blocks) << "blocks left behind";
}
