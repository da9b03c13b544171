// TLS streams over socket pairs and in-process pipes: both directions at once
// checked byte for byte against what was sent, the end of stream at
// close_notify, the duplex stall replay, and roles set before any I/O.
#include <cstring>
#include <random>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "net_testlib.h"
#include "ssl_testlib.h"

namespace {

class ssl_env : public testing::Environment {
	void SetUp() override { ASSERT_EQ(ruk_ssl_init(), 0); }
	void TearDown() override { ruk_ssl_fini(); }
};
const auto *const env = testing::AddGlobalTestEnvironment(new ssl_env);

using tlstest::background;
using tlstest::transport;

class TlsStream : public testing::TestWithParam<transport> {};

// 16 MiB of random data each way at once, in pieces of 1 byte to 64 KiB
// through the plain and the vector calls; each side compares what arrived
// with what was sent, and the close_notify after it ends each reader's
// stream.
TEST_P(TlsStream, SixteenMegabytesEachWayAtOnceThenCloseNotify)
{
	transport t = GetParam();
	cotest::run_in_co([t] {
		ruk_co_ctx_set_timeout(120000);
		constexpr size_t total = 16 << 20, piece = 64 << 10;
		std::vector<u8> to_client(total), to_server(total), got_client, got_server;
		std::mt19937_64 rng(11);
		for (auto &c : to_client)
			c = (u8)rng();
		for (auto &c : to_server)
			c = (u8)rng();
		tlstest::pair p = tlstest::make_pair(t); // roles only: the I/O below shakes hands
		s64 r[4] = {1, 1, 1, 1};
		nettest::run_all({
			[&] { r[0] = nettest::send_model(p.server, to_client, 1, piece); },
			[&] { r[1] = nettest::send_model(p.client, to_server, 2, piece); },
			[&] { r[2] = nettest::recv_model(p.client, got_client, 3, piece); },
			[&] { r[3] = nettest::recv_model(p.server, got_server, 4, piece); },
		});
		for (s64 x : r)
			EXPECT_EQ(x, 0) << "client: " << ruk_ssl_socket_last_read_err(p.client) << " / "
					<< ruk_ssl_socket_last_write_err(p.client)
					<< "; server: " << ruk_ssl_socket_last_read_err(p.server) << " / "
					<< ruk_ssl_socket_last_write_err(p.server);
		EXPECT_TRUE(got_client == to_client) << got_client.size() << " bytes differ from what was sent";
		EXPECT_TRUE(got_server == to_server) << got_server.size() << " bytes differ from what was sent";
		p.close();
	});
}

INSTANTIATE_TEST_SUITE_P(, TlsStream,
			 testing::Values(tlstest::SOCKETPAIR, tlstest::UPIPE, tlstest::UPIPE_SMALL),
			 [](const auto &i) { return tlstest::transport_name(i.param); });

int count_hello(ruk_co_file *, void *arg)
{
	++*static_cast<int *>(arg);
	return 1;
}

// The stall check in full: B floods 1024-byte writes until the socket buffer
// is full; 100 ms later A sends a 4-byte counter every 20 ms; 40 counters
// must come out of B within the 2000 ms context while B's writer stays stuck.
// Cancelling the context then ends the stuck writer with RUK_WAIT_CANCELLED.
TEST(TlsDuplex, StuckWriterDoesNotStallTheReaderOfTheSameSocket)
{
	cotest::run_in_co([] {
		int fds[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
		ruk_co_file *a = ruk_ssl_socket_from_fd(fds[0]);
		ruk_co_file *b = ruk_ssl_socket_from_fd(fds[1]);
		ASSERT_TRUE(a && b);
		int hellos = 0;
		ASSERT_EQ(ruk_ssl_socket_set_hello_cb(a, count_hello, &hellos), 0);
		ASSERT_EQ(ruk_ssl_socket_set_cert(a, tlstest::cert(), tlstest::key()), 0);
		ASSERT_EQ(ruk_ssl_trust_cert(tlstest::cert()), 0) << "b verifies a";
		ruk_ctx *ctx = ruk_context_alloc_child();
		ruk_context_set_timeout(ctx, 2000);
		ruk_co_set_ctx(ctx);
		ASSERT_EQ(ruk_ssl_socket_co_accept(a), 0);
		ASSERT_EQ(ruk_ssl_socket_co_connect(b), 0);

		s64 flood_end = 0, slow_end = 0;
		u64 flooded = 0;
		background flood([&] {
			char block[1024] = {};
			s64 w;
			while ((w = ruk_co_file_write_ex(b, block, sizeof(block), 0)) == (s64)sizeof(block))
				flooded += sizeof(block);
			flood_end = w;
			ruk_context_cancel(ctx);
		}, ctx);
		int32_t ms = 100;
		ruk_co_io_wait_cancelable(nullptr, 0, &ms);
		background slow([&] {
			for (u32 i = 0;; i++) {
				s64 w = ruk_co_file_write_ex(a, &i, sizeof(i), 0);
				int32_t gap = 20;
				int e = w == (s64)sizeof(i) ? ruk_co_io_wait_cancelable(nullptr, 0, &gap) : (int)w;
				if (e != -ETIMEDOUT) {
					slow_end = e;
					break;
				}
			}
		}, ctx);
		for (u32 i = 0; i < 40; i++) {
			u32 v = ~0u;
			s64 r = ruk_co_file_read_ex(b, &v, sizeof(v), 0);
			ASSERT_EQ(r, (s64)sizeof(v)) << "counter " << i << ": " << ruk_ssl_socket_last_read_err(b);
			ASSERT_EQ(v, i) << "counters out of order";
		}
		EXPECT_FALSE(flood.done()) << "the flooding writer was never stuck";
		EXPECT_GT(flooded, 0u);
		ruk_context_cancel(ctx);
		flood.join();
		slow.join();
		EXPECT_EQ(flood_end, -ECANCELED);
		EXPECT_EQ(slow_end, -ECANCELED);
		EXPECT_EQ(hellos, 1);
		ruk_co_set_ctx(nullptr);
		ruk_context_put(ctx);
		ruk_co_file_close(b);
		ruk_co_file_close(a);
	});
}

// Roles come first, from one coroutine, with no I/O; other coroutines then
// talk. A cipher nothing can use lets the role call succeed and fails the
// first write with a named TLS error.
TEST(TlsRoles, RolesBeforeIoThenOtherCoroutinesTalk)
{
	cotest::run_in_co([] {
		ruk_co_ctx_set_timeout(10000);
		tlstest::pair p = tlstest::make_pair(tlstest::SOCKETPAIR);
		EXPECT_STREQ(ruk_ssl_socket_get_cipher_name(p.client), "(NONE)");
		EXPECT_STREQ(ruk_ssl_socket_get_cipher_version(p.client), "(NONE)");
		EXPECT_EQ(ruk_ssl_socket_co_connect(p.client), -RUK_ERR_INVAL) << "a second role";
		EXPECT_EQ(ruk_ssl_socket_co_accept(p.client), -RUK_ERR_INVAL) << "a second role";
		char got[8] = {};
		s64 r = 0;
		{
			background reader([&] { r = ruk_co_file_read_ex(p.server, got, sizeof(got), 0); });
			background writer([&] { EXPECT_EQ(ruk_co_file_write_ex(p.client, "hello", 5, 0), 5); });
		}
		EXPECT_EQ(r, 5);
		EXPECT_STREQ(got, "hello");
		EXPECT_STRNE(ruk_ssl_socket_get_cipher_name(p.client), "(NONE)");
		EXPECT_STREQ(ruk_ssl_socket_get_cipher_name(p.client), ruk_ssl_socket_get_cipher_name(p.server));
		EXPECT_STREQ(ruk_ssl_socket_get_cipher_version(p.client), "TLSv1.3");
		EXPECT_EQ(ruk_ssl_socket_set_ciphers(p.client, "ECDHE-RSA-AES128-GCM-SHA256"), -RUK_ERR_INVAL)
			<< "a setter after the handshake";
		p.close();

		p = tlstest::make_pair(tlstest::SOCKETPAIR);
		EXPECT_EQ(ruk_ssl_socket_set_proto_version(p.client, 0x303, 0x303), 0);
		EXPECT_EQ(ruk_ssl_socket_set_ciphers(p.client, "PSK-AES256-CBC-SHA"), 0);
		EXPECT_EQ(ruk_co_file_write_ex(p.client, "GET /", 5, 0), -99999);
		EXPECT_STRNE(ruk_ssl_socket_last_write_err(p.client), "");
		EXPECT_STREQ(ruk_ssl_socket_last_read_err(p.client), "");
		char c;
		EXPECT_EQ(ruk_co_file_read_ex(p.client, &c, 1, 0), -99999) << "both directions fail";
		EXPECT_STREQ(ruk_ssl_socket_last_read_err(p.client), ruk_ssl_socket_last_write_err(p.client));
		p.close();
	});
}

} // namespace
