// Coroutine sockets: listeners of the three families, the error table,
// cancelled and timed-out reads, late data, and a byte-stream model both
// ways over TCP, UNIX and wrapped socket pairs.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "net_testlib.h"
#include "ruk/ruk_io.h"

namespace {

// The three address families each listener test runs under.
enum family { IPV4, IPV6, UNIX };

std::string family_name(const testing::TestParamInfo<family> &i)
{
	return i.param == IPV4 ? "ipv4" : i.param == IPV6 ? "ipv6" : "unix";
}

class CoSock : public testing::TestWithParam<family> {};

// The listener replay: the accepting side writes "X" and closes, the
// connecting side reads exactly "X" and then the end of the stream.
TEST_P(CoSock, ListenAcceptConnectOneByte)
{
	family fam = GetParam();
	// The skip happens before any coroutine starts, so a machine without IPv6 loopback reports a
	// skip, not a failure.
	if (fam == IPV6 && !nettest::have_ipv6_loopback())
		GTEST_SKIP() << "no IPv6 loopback on this machine";
	// The path is built for every family; for IPv4 and IPv6 nothing is created there, and the
	// check at the end still holds.
	std::string path = nettest::unix_path("listen");
	cotest::run_in_co([&] {
		ruk_co_ctx_set_timeout(10000);
		ruk_netaddr a{};
		ruk_co_file *l = nullptr;
		if (fam == UNIX) {
			ASSERT_EQ(ruk_co_listen_unix(path.c_str(), 1, &l), 0);
		} else {
			ASSERT_EQ(ruk_co_parse_netaddr(fam == IPV4 ? "127.0.0.1:23654" : "[::1]:23654", &a), 0);
			ASSERT_EQ(ruk_co_listen(&a, 1, &l), 0);
		}
		ruk_netaddr peer;
		// The 0xAB fill shows whether accept really wrote the peer address.
		memset(&peer, 0xAB, sizeof(peer));
		s64 got = -1, end = -1;
		char buf[128] = {};
		nettest::run_all({
			[&] {
				ruk_co_file *c = nullptr;
				ASSERT_EQ(ruk_co_accept(l, &peer, &c), 0);
				EXPECT_EQ(ruk_co_file_write_ex(c, "X", 1, 0), 1);
				EXPECT_EQ(ruk_co_file_close(c), 0);
				// The accepting side also closes the listener, so only the connection is left.
				EXPECT_EQ(ruk_co_file_close(l), 0);
			},
			[&] {
				ruk_co_file *c = nullptr;
				int e = fam == UNIX ? ruk_co_connect_unix(path.c_str(), &c) : ruk_co_connect(&a, &c);
				ASSERT_EQ(e, 0);
				got = ruk_co_file_read_ex(c, buf, sizeof(buf), 0);
				// The second read writes at buf + 1 to keep the 'X' for checking; it must return
				// 0, the end of the stream.
				end = ruk_co_file_read_ex(c, buf + 1, sizeof(buf) - 1, 0);
				EXPECT_EQ(ruk_co_file_close(c), 0);
			},
		});
		EXPECT_EQ(got, 1);
		EXPECT_EQ(buf[0], 'X');
		EXPECT_EQ(end, 0);
		char text[64];
		if (fam == UNIX) {
			EXPECT_TRUE(ruk_netaddr_is_unix(&peer));
			// The listener does not remove its path, so the test unlinks it; the access check
			// after the coroutine expects it gone.
			EXPECT_EQ(ruk_co_file_unlink(path.c_str()), 0);
		} else {
			ASSERT_EQ(ruk_format_netaddr(&peer, text, sizeof(text)), 0);
			EXPECT_EQ(std::string(text).rfind(fam == IPV4 ? "127.0.0.1:" : "[::1]:", 0), 0u) << text;
		}
	});
	EXPECT_NE(access(path.c_str(), F_OK), 0) << "the UNIX path is left behind";
}

// The empty prefix leaves the instance names to family_name, which gives ipv4, ipv6 or unix.
INSTANTIATE_TEST_SUITE_P(, CoSock, testing::Values(IPV4, IPV6, UNIX), family_name);

TEST(CoSockErrors, RefusedInUseTooLongCancelledAndClosed)
{
	cotest::run_in_co([] {
		ruk_co_ctx_set_timeout(10000);
		// Nothing listens on 44314, so the connect is refused and the out pointer stays null.
		ruk_netaddr closed = nettest::addr("127.0.0.1:44314");
		ruk_co_file *f = nullptr;
		EXPECT_EQ(ruk_co_connect(&closed, &f), -ECONNREFUSED);
		EXPECT_EQ(f, nullptr);

		ruk_netaddr a = nettest::addr("127.0.0.1:23765");
		ruk_co_file *l1 = nullptr, *l2 = nullptr;
		ASSERT_EQ(ruk_co_listen(&a, 1, &l1), 0);
		// A second listener on an address already bound fails instead of sharing it.
		EXPECT_EQ(ruk_co_listen(&a, 1, &l2), -EADDRINUSE);

		// "/tmp/" plus 103 bytes makes 108, which fills the 108-byte sun_path and leaves no room
		// for the terminating NUL.
		std::string long_path = "/tmp/" + std::string(103, 'p'); // 108 bytes
		ASSERT_EQ(long_path.size(), 108u);
		EXPECT_EQ(ruk_co_listen_unix(long_path.c_str(), 1, &l2), -ENAMETOOLONG);
		std::string path = nettest::unix_path("exists");
		ASSERT_EQ(ruk_co_listen_unix(path.c_str(), 1, &l2), 0);
		ruk_co_file *l3 = nullptr;
		// Listening on a path that already exists must fail, not replace the socket that is there.
		EXPECT_EQ(ruk_co_listen_unix(path.c_str(), 1, &l3), -EADDRINUSE) << "an existing path was unlinked";
		ruk_co_file_close(l2);
		EXPECT_EQ(ruk_co_file_unlink(path.c_str()), 0);

		// An accept in a cancelled context, and one whose listener is closed.
		ruk_ctx *ctx = ruk_context_alloc_child();
		int cancelled = 1, closed_wait = 1;
		nettest::run_all({
			[&] {
				ruk_co_set_ctx(ctx);
				ruk_co_file *c = nullptr;
				cancelled = ruk_co_accept(l1, nullptr, &c);
				ruk_co_set_ctx(nullptr);
			},
			[&] {
				// Yielding first lets the accept coroutine block before the cancel arrives.
				ruk_co_schedule();
				ruk_context_cancel(ctx);
			},
		});
		EXPECT_EQ(cancelled, -ECANCELED);
		ruk_context_put(ctx);
		nettest::run_all({
			[&] {
				ruk_co_file *c = nullptr;
				closed_wait = ruk_co_accept(l1, nullptr, &c);
			},
			[&] {
				ruk_co_schedule();
				// Closing a listener under a blocked accept ends that accept with -EBADF.
				ruk_co_file_close(l1);
			},
		});
		EXPECT_EQ(closed_wait, -EBADF);
		// The port is free again at once.
		ASSERT_EQ(ruk_co_listen(&a, 1, &l1), 0);
		ruk_co_file_close(l1);
	});
}

TEST(CoSockErrors, WrappingAndShutdownRefuseOtherKinds)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// A pipe end and a datagram socket are refused when wrapped: only stream sockets become socket
	// files.
	EXPECT_EQ(ruk_co_file_alloc_socket(p[0]), nullptr);
	int u[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, u), 0);
	EXPECT_EQ(ruk_co_file_alloc_socket(u[0]), nullptr);
	cotest::run_in_co([&] {
		ruk_co_file *rd, *wr;
		ASSERT_EQ(ruk_co_file_pipe(&rd, &wr), 0);
		// shutdown on a pipe end or on a listener gives -ENOTSOCK.
		EXPECT_EQ(ruk_co_file_shutdown(wr, SHUT_WR), -ENOTSOCK);
		ruk_netaddr a = nettest::addr("127.0.0.1:23765");
		ruk_co_file *l;
		ASSERT_EQ(ruk_co_listen(&a, 1, &l), 0);
		EXPECT_EQ(ruk_co_file_shutdown(l, SHUT_RDWR), -ENOTSOCK);
		ruk_co_file_close(l);
		ruk_co_file_close(rd);
		ruk_co_file_close(wr);
	});
	// The raw descriptors were never wrapped, so the test still owns them and closes them itself.
	for (int fd : {p[0], p[1], u[0], u[1]})
		close(fd);
}

// A reader blocked on a socket: cancelled, timed out, and then the data that
// arrives after the time-out must go to the next read only.
TEST(SockRead, CancelledTimedOutAndLateData)
{
	cotest::run_in_co([] {
		auto [c, s] = nettest::tcp_pair("127.0.0.1:23765");
		char buf[1024] = {};
		s64 r = 1;
		ruk_ctx *ctx = ruk_context_alloc_child();
		nettest::run_all({
			[&] {
				ruk_co_set_ctx(ctx);
				// The server never writes here, so the read blocks until the context is cancelled.
				r = ruk_co_file_read_ex(c, buf, sizeof(buf), 0);
				ruk_co_set_ctx(nullptr);
			},
			[&] {
				ruk_co_schedule();
				ruk_context_cancel(ctx);
			},
		});
		ruk_context_put(ctx);
		EXPECT_EQ(r, -ECANCELED);

		ruk_co_event timed_out;
		ruk_co_event_init(&timed_out);
		nettest::run_all({
			[&] {
				ruk_ctx *t = ruk_context_alloc_child();
				// A 30 ms deadline on this read alone, in a context of its own.
				ruk_context_set_timeout(t, 30);
				ruk_co_set_ctx(t);
				r = ruk_co_file_read_ex(c, buf, sizeof(buf), 0);
				ruk_co_set_ctx(nullptr);
				ruk_context_put(t);
				// The event is signalled only after the timed-out read has returned, so the late
				// write comes strictly after it.
				ruk_co_event_signal(&timed_out);
			},
			[&] {
				ruk_co_event_wait(&timed_out);
				u8 late[64];
				memset(late, 0xFE, sizeof(late));
				EXPECT_EQ(ruk_co_file_write(s, late, sizeof(late), 0), 64);
			},
		});
		EXPECT_EQ(r, -ETIMEDOUT);
		// Wait until the late bytes are there, then look at the old buffer.
		int32_t ms = 10000;
		// Blocks until c is readable, up to 10 s, before the old buffer is inspected.
		ASSERT_EQ(ruk_co_io_wait_cancelable(c, RUK_IO_READ, &ms), 0);
		// buf must still be all zeros: no late byte may land in the buffer of the read that timed
		// out.
		for (char b : buf)
			ASSERT_EQ(b, 0) << "data landed in the buffer of a read that had timed out";
		u8 next[1024];
		// The next read gets exactly the 64 late bytes of 0xFE.
		ASSERT_EQ(ruk_co_file_read_ex(c, next, sizeof(next), 0), 64);
		for (int i = 0; i < 64; i++)
			ASSERT_EQ(next[i], 0xFE);
		ruk_co_file_close(c);
		ruk_co_file_close(s);
	});
}

enum stream_kind { TCP, UNIX_STREAM, PAIR };

std::string stream_name(const testing::TestParamInfo<stream_kind> &i)
{
	return i.param == TCP ? "tcp" : i.param == UNIX_STREAM ? "unix" : "socketpair";
}

// Aborts on setup failure, since it returns a pair and cannot use ASSERT; path is used only for
// the UNIX kind.
std::pair<ruk_co_file *, ruk_co_file *> make_stream(stream_kind k, const std::string &path)
{
	if (k == TCP)
		return nettest::tcp_pair("127.0.0.1:23654");
	if (k == PAIR) {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
			abort();
		return {ruk_co_file_alloc_socket(sv[0]), ruk_co_file_alloc_socket(sv[1])};
	}
	ruk_co_file *l, *c, *s;
	if (ruk_co_listen_unix(path.c_str(), 1, &l) || ruk_co_connect_unix(path.c_str(), &c) ||
	    ruk_co_accept(l, nullptr, &s))
		abort();
	ruk_co_file_close(l);
	// The path is unlinked as soon as the accept is done; the connected pair does not need it.
	ruk_co_file_unlink(path.c_str());
	return {c, s};
}

class SockStream : public testing::TestWithParam<stream_kind> {};

TEST_P(SockStream, MegabyteBothWaysArrivesWholeThenEnd)
{
	stream_kind k = GetParam();
	std::string path = nettest::unix_path("stream");
	cotest::run_in_co([&] {
		ruk_co_ctx_set_timeout(30000);
		auto [a, b] = make_stream(k, path);
		ASSERT_TRUE(a && b);
		std::vector<u8> ab(1 << 20), ba(1 << 20), got_ab, got_ba;
		// Seeding with k + 1 gives each stream kind its own data.
		std::mt19937 rng(k + 1);
		for (auto &x : ab)
			x = (u8)rng();
		for (auto &x : ba)
			x = (u8)rng();
		s64 r[4] = {1, 1, 1, 1};
		// Both directions run at once, so each megabyte is drained while it is sent instead of
		// stalling on a full socket buffer.
		nettest::run_all({
			[&] { r[0] = nettest::send_model(a, ab, 1); },
			[&] { r[1] = nettest::send_model(b, ba, 2); },
			[&] { r[2] = nettest::recv_model(b, got_ab, 3); },
			[&] { r[3] = nettest::recv_model(a, got_ba, 4); },
		});
		// Every model must return 0: the senders wrote everything and shut down, and the receivers
		// reached the end of the stream.
		for (s64 x : r)
			EXPECT_EQ(x, 0);
		EXPECT_TRUE(got_ab == ab) << "a -> b: " << got_ab.size() << " bytes differ from the model";
		EXPECT_TRUE(got_ba == ba) << "b -> a: " << got_ba.size() << " bytes differ from the model";
		ruk_co_file_close(a);
		ruk_co_file_close(b);
	});
}

INSTANTIATE_TEST_SUITE_P(, SockStream, testing::Values(TCP, UNIX_STREAM, PAIR), stream_name);

TEST(SockStreamEnd, WritesToAClosedPeerFailWithoutSigpipe)
{
	// With the default action, any SIGPIPE would end the program, so a write to a closed peer must
	// fail with an error instead; the old handler is put back at the end.
	auto old = signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end the test program
	cotest::run_in_co([] {
		for (stream_kind k : {TCP, PAIR}) {
			SCOPED_TRACE(k == TCP ? "tcp" : "socketpair");
			auto [a, b] = make_stream(k, "");
			ruk_co_file_close(b);
			std::vector<u8> chunk(64 << 10, 1);
			s64 w = 0;
			// The first writes may still be buffered and succeed; up to 1000 writes of 64 KiB are
			// tried, stopping at the first negative result.
			for (int i = 0; i < 1000 && w >= 0; i++)
				w = ruk_co_file_write_ex(a, chunk.data(), chunk.size(), 0);
			EXPECT_TRUE(w == -EPIPE || w == -ECONNRESET) << w;
			ruk_co_file_close(a);
		}
		// A peer that resets the connection gives -104 to a read.
		auto [a, b] = nettest::tcp_pair("127.0.0.1:23654");
		// Linger on with a zero timeout makes the close send a reset instead of an orderly end, so
		// the read sees -ECONNRESET rather than 0.
		struct linger lg{1, 0};
		ASSERT_EQ(setsockopt(ruk_co_file_fd(b), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
		ruk_co_file_close(b);
		char c;
		EXPECT_EQ(ruk_co_file_read_ex(a, &c, 1, 0), -ECONNRESET);
		ruk_co_file_close(a);
	});
	signal(SIGPIPE, old);
}

} // namespace
