// Identity: both sides refuse a peer other than the one their endpoint names,
// or from another cluster; the authenticate op may narrow acceptance, never
// widen it, and a refusal reaches the caller as status 3 and eof kind 2.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "rpc_testlib.h"
#include "ruk/errors.h"

using namespace rpctest;

namespace {

struct row {
	const char *name;
	bool client_anonymous;
	u64 client_names, server_names; // peer ids named, 0 for none
	u64 server_cluster, client_cluster;
	int op; // the authenticate op's result; -1: it follows may_accept; -2: no op
	u32 status;
	bool op_saw_may_accept;
};

struct outcome {
	// may_accept starts at -1 so an op that never ran matches neither expected value.
	std::atomic<int> done{0}, eof_kind{0}, op_calls{0}, may_accept{-1};
	std::atomic<u32> status{~0u};
	const row *r = nullptr;
};

outcome *g_out;

int identity_op(ruk_rpc_msg *hello, ruk_rpc_ep *ep, u64, int may_accept)
{
	g_out->op_calls++;
	g_out->may_accept = may_accept;
	// Rows with -1 accept exactly when may_accept allows; other rows force the op's result. Only 0
	// completes authentication.
	int r = g_out->r->op == -1 ? (may_accept ? 0 : 3) : g_out->r->op;
	if (r == 0) {
		ruk_rpc_complete_auth(ep, ruk_rpc_alloc_auth_response(hello, 0));
		ruk_free_msg(&hello->msg);
	}
	return r;
}

int echo(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	ruk_rpc_send(req, ruk_alloc_response(req, 24));
	return 0;
}

void identity_done(ruk_rpc_msg *reply)
{
	g_out->status = code_of(reply);
	g_out->done++;
	ruk_free_msg(&reply->msg);
}

void identity_eof(ruk_rpc_ep *, int kind)
{
	g_out->eof_kind = kind;
}

} // namespace

TEST(RpcIdentity, Table)
{
	const u32 refused = RUK_ERR_ACCESS;
	// In "op returns 0 with may_accept 0" the dialler names peer 5 but the listener is node 2, so
	// may_accept is 0; the op returns 0 regardless and the call is still refused.
	const row rows[] = {
		{"dialler names another peer", false, 5, 0, 0, 0, -1, refused, false},
		{"listener names another client", false, 2, 9, 0, 0, -1, refused, false},
		{"anonymous dialler, listener names an id", true, 2, 1, 0, 0, -1, refused, false},
		{"cluster ids differ", false, 2, 1, 123, 1, -1, refused, false},
		{"one cluster id zero", false, 2, 1, 123, 0, -1, 0, true},
		{"both anonymous and unnamed", true, 0, 0, 0, 0, -1, 0, true},
		{"op returns 0 with may_accept 0", false, 5, 0, 0, 0, 0, refused, false},
		{"op returns 3", false, 2, 1, 0, 0, 3, refused, true},
		{"op returns 1", false, 2, 1, 0, 0, 1, refused, true},
		{"no op, all agree", false, 2, 1, 123, 123, -2, 0, false},
		{"no op, wrong peer", false, 5, 1, 0, 0, -2, refused, false},
	};
	static const rpc_ops with_op = ops_with([](rpc_ops &o) {
		o.input = echo;
		o.authenticate = identity_op;
	});
	static const rpc_ops without_op = ops_with([](rpc_ops &o) { o.input = echo; });
	static const rpc_ops cops = ops_with([](rpc_ops &o) { o.eof = identity_eof; });
	node server(2), client(1);
	const rpc_param prm = params(2000, 100, 5000, 3);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		outcome out;
		out.r = &r;
		g_out = &out;
		server.new_engine();
		client.new_engine();
		// Clearing RUK_RPC_ENGINE_NODE_ID makes the client engine dial without a node id.
		if (r.client_anonymous)
			client.engine()->flags &= ~RUK_RPC_ENGINE_NODE_ID;
		// A cluster id of 0 in the row leaves that engine's cluster unset.
		if (r.server_cluster)
			set_cluster(server.engine(), r.server_cluster, r.server_cluster);
		if (r.client_cluster)
			set_cluster(client.engine(), r.client_cluster, r.client_cluster);
		// Rows with op -2 run the listener without an authenticate op.
		ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, r.op == -2 ? &without_op : &with_op);
		ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, &cops);
		ASSERT_EQ(ruk_rpc_set_peer_id(s, r.server_names, 0), 0);
		ASSERT_EQ(ruk_rpc_set_peer_id(c, r.client_names, 3), 0); // no mode turns it off
		ruk_netaddr any = loopback(0);
		ASSERT_EQ(ruk_rpc_listen_ext(s, &any), 0);
		ruk_netaddr a = bound(s);
		ASSERT_EQ(ruk_rpc_set_address(c, &a), 0);
		ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
		m->done = identity_done;
		ASSERT_EQ(ruk_rpc_call(c, m), 0);
		ASSERT_TRUE(wait_for([&] { return out.done == 1; }));
		EXPECT_EQ(out.status.load(), r.status);
		if (r.status) {
			ASSERT_TRUE(wait_for([&] { return out.eof_kind != 0; }));
			EXPECT_EQ(out.eof_kind.load(), RUK_RPC_ERR_AUTH_REFUSED);
		} else {
			EXPECT_EQ(out.eof_kind.load(), 0);
		}
		// Where an op exists it must run exactly once and see may_accept as the row expects.
		if (r.op != -2) {
			EXPECT_EQ(out.op_calls.load(), 1);
			EXPECT_EQ(out.may_accept.load(), r.op_saw_may_accept ? 1 : 0);
		}
		// Closed on its loop, so no eof of this row reaches the next.
		client.on_loop([&] { ruk_rpc_close(c); });
		ruk_rpc_close(s);
	}
}
