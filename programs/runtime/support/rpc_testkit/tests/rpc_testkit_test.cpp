// The benchmark's messages byte for byte as they go on the wire, the
// any-address and the parameter rows as the library checks them.
#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_testkit.h"

namespace {

using bytes = std::vector<u8>;

TEST(RpcTestkit, Encoders)
{
	struct row {
		const char *name;
		void (*put)(void *);
		bytes want;
	};
	const row rows[] = {
		{"read request of 4096", [](void *d) { rpc_bench_put_read(d, 4096); },
		 {0x20, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		  0,    0, 0, 0, 0,    0,    0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}},
		{"write header of 0x10000", [](void *d) { rpc_bench_put_write_hdr(d, 0x10000); },
		 {0x20, 0, 1, 0, 0x02, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		  0,    0, 0, 0, 0,    0,    0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
		{"write header of the largest size",
		 [](void *d) { rpc_bench_put_write_hdr(d, 4194272); },
		 {0, 0, 0x40, 0, 0x02, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		  0, 0, 0,    0, 0,    0,    0, 0, 0xe0, 0xff, 0x3f, 0, 0, 0, 0, 0}},
		{"stats request", [](void *d) { rpc_bench_put_stats_req(d); },
		 {0x18, 0, 0, 0, 0x04, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
		{"stats reply body",
		 [](void *d) {
			 rpc_bench_put_stats_reply(d, 0x0102030405060708ull, {7, 999999}, {0x100, 1});
		 },
		 {0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,
		  0,    0,    0,    0,    0,    0,    0,    0,    8, 7, 6, 5, 4, 3, 2, 1,
		  7,    0,    0,    0,    0,    0,    0,    0,    0x3f, 0x42, 0x0f, 0, 0, 0, 0, 0,
		  0,    1,    0,    0,    0,    0,    0,    0,    1, 0, 0, 0, 0, 0, 0, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		bytes got(64, 0);
		r.put(got.data());
		got.resize(r.want.size());
		EXPECT_EQ(got, r.want);
	}
}

// The encoders write only their own bytes: a write header leaves the data
// after it alone.
TEST(RpcTestkit, WriteHeaderLeavesTheData)
{
	bytes buf(40, 0xab);
	rpc_bench_put_write_hdr(buf.data(), 8);
	EXPECT_EQ(buf[0], 40);
	for (size_t i = 32; i < buf.size(); i++)
		EXPECT_EQ(buf[i], 0xab) << i;
}

TEST(RpcTestkit, AnyAddress)
{
	ruk_netaddr a = rpc_any_addr(40002);
	EXPECT_EQ(a.type, RUK_NETADDR_TCP);
	EXPECT_EQ(a.port, htons(40002));
	const u8 zero[16] = {};
	EXPECT_EQ(memcmp(a.addr, zero, sizeof(zero)), 0);
	char text[64];
	ASSERT_EQ(ruk_format_netaddr(&a, text, sizeof(text)), 0);
	EXPECT_STREQ(text, "0.0.0.0:40002");
}

// Every row is one the library accepts: a program cannot fail at its first
// endpoint over a mistyped value.
TEST(RpcTestkit, ParameterRowsAreAccepted)
{
	ruk_process p{};
	ASSERT_EQ(ruk_process_init(&p), 0);
	ruk_rpc_engine e{};
	rpc_engine_setup(&p, &e, 2);
	EXPECT_EQ(e.node_id, 2u);
	EXPECT_TRUE(e.flags & RUK_RPC_ENGINE_NODE_ID);
	for (const rpc_param *prm : {&rpc_param_default, &rpc_param_failover, &rpc_param_bench,
				     &rpc_param_fault_metrics, &rpc_param_lost_reply}) {
		ruk_rpc_ep *ep = ruk_rpc_create(&e, prm, nullptr);
		EXPECT_NE(ep, nullptr) << prm->max_msg << " " << prm->call_timeout_ms;
		if (ep)
			ruk_rpc_close(ep);
	}
	ruk_rpc_engine_fini(&e);
	ruk_process_fini(&p);
}

} // namespace
