// Every kind of stream a coroutine file carries (socket, kernel pipe,
// in-process pipe, TLS over a socket and over an in-process pipe) stops at
// its context's deadline even when no call ever has to wait: a call made once
// the deadline has passed gives RUK_WAIT_TIMEDOUT at once and moves nothing, and a writer
// and a reader that hand over to each other by yielding end at the deadline.
#include <chrono>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "ssl_testlib.h"

namespace {

using tlstest::background;

// The two ends of one kind of stream, ready to move bytes from `wr` to `rd`.
struct ends {
	ruk_co_file *rd = nullptr;
	ruk_co_file *wr = nullptr;
	void close()
	{
		ruk_co_file_close(rd);
		ruk_co_file_close(wr);
	}
};

struct stream_kind {
	const char *name;
	std::function<ends()> make; // from a coroutine
};

ends socket_ends()
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
		abort();
	return {ruk_co_file_alloc_socket(fds[0]), ruk_co_file_alloc_socket(fds[1])};
}

ends tls_ends(tlstest::transport t)
{
	tlstest::pair p = tlstest::connected_pair(t);
	return {p.server, p.client};
}

const std::vector<stream_kind> kinds = {
	{"socket pair", socket_ends},
	{"kernel pipe",
	 [] {
		 ends e;
		 if (ruk_co_file_pipe(&e.rd, &e.wr))
			 abort();
		 return e;
	 }},
	{"in-process pipe",
	 [] {
		 ends e;
		 if (ruk_co_upipe(4096, &e.rd, &e.wr))
			 abort();
		 return e;
	 }},
	{"duplex in-process pipe",
	 [] {
		 ends e;
		 if (ruk_co_upipe_duplex(4096, &e.rd, &e.wr))
			 abort();
		 return e;
	 }},
	{"TLS over a socket pair", [] { return tls_ends(tlstest::SOCKETPAIR); }},
	{"TLS over an in-process pipe", [] { return tls_ends(tlstest::UPIPE_SMALL); }},
};

// Runs fn with the calling coroutine in a child context whose deadline has
// already passed.
template <class Fn>
auto past_deadline(Fn fn)
{
	ruk_ctx *prev = ruk_co_get_ctx();
	ruk_ctx *c = ruk_context_alloc_child();
	ruk_context_set_timeout(c, 0);
	ruk_co_set_ctx(c);
	auto r = fn();
	ruk_co_set_ctx(prev);
	ruk_context_put(c);
	return r;
}

// Bytes waiting to be read and room to write: nothing would wait, and still
// every call gives RUK_WAIT_TIMEDOUT and leaves the stream as it was.
TEST(StreamDeadline, CallsAfterTheDeadlineFailAtOnceAndMoveNothing)
{
	cotest::run_in_co([] {
		ruk_co_ctx_set_timeout(60000);
		for (const auto &k : kinds) {
			SCOPED_TRACE(k.name);
			ends e = k.make();
			ASSERT_EQ(ruk_co_file_write_ex(e.wr, "ready", 5, 0), 5);
			char buf[16] = {};
			struct iovec iov = {buf, sizeof(buf)};
			struct call {
				const char *name;
				std::function<s64()> run;
			} calls[] = {
				{"read_ex", [&] { return ruk_co_file_read_ex(e.rd, buf, sizeof(buf), 0); }},
				{"read_ex nowait",
				 [&] { return ruk_co_file_read_ex(e.rd, buf, sizeof(buf), RUK_CO_IO_NOWAIT); }},
				{"read", [&] { return ruk_co_file_read(e.rd, buf, sizeof(buf), 0); }},
				{"readv", [&] { return ruk_co_file_readv(e.rd, &iov, 1, 0); }},
				{"write_ex", [&] { return ruk_co_file_write_ex(e.wr, "x", 1, 0); }},
				{"write", [&] { return ruk_co_file_write(e.wr, "x", 1, 0); }},
				{"writev", [&] { return ruk_co_file_writev(e.wr, &iov, 1, 0); }},
				{"readiness wait",
				 [&] { return s64(ruk_co_io_wait_cancelable(e.rd, RUK_IO_READ, nullptr)); }},
			};
			for (const auto &c : calls) {
				SCOPED_TRACE(c.name);
				EXPECT_EQ(past_deadline(c.run), RUK_WAIT_TIMEDOUT) << "a call after the deadline went on";
			}
			EXPECT_EQ(ruk_co_file_read_ex(e.rd, buf, sizeof(buf), 0), 5) << "bytes lost or added";
			EXPECT_EQ(std::string(buf, 5), "ready");
			e.close();
		}
	});
}

// The benchmark's pattern with a small buffer: a writer and a reader that
// yield after each call and so never park. Each gives up on its own after
// `runaway_ms`, so that a pair that misses its deadline fails the test
// instead of hanging it.
constexpr int pair_deadline_ms = 300;
constexpr int runaway_ms = 20 * pair_deadline_ms; // a small multiple, with room for a loaded machine

int ms_since(std::chrono::steady_clock::time_point start)
{
	return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
			   .count());
}

TEST(StreamDeadline, PairThatNeverWaitsEndsAtTheDeadline)
{
	cotest::run_in_co([] {
		for (const auto &k : kinds) {
			SCOPED_TRACE(k.name);
			ruk_co_ctx_set_timeout(60000);
			ends e = k.make();
			auto start = std::chrono::steady_clock::now();
			u64 moved = 0;
			s64 wr_end = 1, rd_end = 1;
			// Runs one side's calls until one fails or the runaway limit.
			auto side = [&](s64 &end, const std::function<s64()> &call) {
				while ((end = call()) > 0 && ms_since(start) < runaway_ms)
					ruk_co_schedule();
			};
			ruk_ctx *ctx = ruk_context_alloc_child();
			ruk_context_set_timeout(ctx, pair_deadline_ms);
			{
				std::vector<char> out(1024, 'p'), in(1024);
				background writer([&] {
					side(wr_end, [&] { return ruk_co_file_write_ex(e.wr, out.data(), out.size(), 0); });
				}, ctx);
				background reader([&] {
					side(rd_end, [&] {
						s64 n = ruk_co_file_read_ex(e.rd, in.data(), in.size(), 0);
						moved += n > 0 ? u64(n) : 0;
						return n;
					});
				}, ctx);
			}
			ruk_context_put(ctx);
			int took_ms = ms_since(start);
			EXPECT_EQ(wr_end, RUK_WAIT_TIMEDOUT) << "the writer did not end at its deadline";
			EXPECT_EQ(rd_end, RUK_WAIT_TIMEDOUT) << "the reader did not end at its deadline";
			EXPECT_GE(took_ms, pair_deadline_ms);
			EXPECT_LT(took_ms, runaway_ms) << "the pair ran past its deadline";
			EXPECT_GT(moved, 0u);
			e.close();
		}
	});
}

} // namespace
