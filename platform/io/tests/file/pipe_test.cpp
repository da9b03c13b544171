// Kernel pipes and in-process pipes: ordered delivery, end of stream and
// broken pipes, cancelled and timed-out reads, and late data.
#include <atomic>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_testlib.h"
#include "ruk/ruk_io.h"

namespace {

enum pipe_kind { UPIPE, DUPLEX, KERNEL };

// Makes a reading and a writing end. With DUPLEX, each end also carries the
// other direction; the test uses b -> a.
void make_pipe(pipe_kind k, ruk_co_file **rd, ruk_co_file **wr)
{
	// UPIPE and DUPLEX use a 1024 capacity, so large writes must block and resume many times.
	if (k == UPIPE)
		ASSERT_EQ(ruk_co_upipe(1024, rd, wr), 0);
	else if (k == DUPLEX)
		ASSERT_EQ(ruk_co_upipe_duplex(1024, rd, wr), 0);
	else
		ASSERT_EQ(ruk_co_file_pipe(rd, wr), 0);
}

class Pipes : public testing::TestWithParam<pipe_kind> {};

std::string kind_name(const testing::TestParamInfo<pipe_kind> &i)
{
	// Used as the test-name suffix, giving names such as "Kinds/Pipes.ClosedEnds/kernel".
	return i.param == UPIPE ? "upipe" : i.param == DUPLEX ? "duplex" : "kernel";
}

TEST_P(Pipes, MegabyteInRandomChunksArrivesInOrder)
{
	pipe_kind k = GetParam();
	cotest::run_in_co([k] {
		ruk_co_file *rd, *wr;
		make_pipe(k, &rd, &wr);
		constexpr size_t total = 1 << 20;
		std::vector<u8> src(total), dst;
		// rng is seeded 5 to fill the source. It then keeps running to pick read sizes, while the
		// writer uses its own seed-9 generator for chunk sizes.
		std::mt19937 rng(5);
		for (auto &c : src)
			c = (u8)rng();
		struct arg {
			ruk_co_file *wr;
			std::vector<u8> *src;
			s64 result = 0;
			std::atomic<bool> done{false};
		} a{wr, &src};
		ruk_co_create(nullptr, [](void *v) {
			auto *x = static_cast<arg *>(v);
			std::mt19937 r(9);
			size_t at = 0;
			while (at < x->src->size()) {
				// Chunks are 1 to 5000 bytes, clamped to what is left. A partial last chunk is
				// sent whole, so at reaches exactly 1 MiB.
				size_t n = std::min<size_t>(1 + r() % 5000, x->src->size() - at);
				s64 w = ruk_co_file_write_ex(x->wr, x->src->data() + at, n, 0);
				if (w != (s64)n) {
					x->result = w;
					break;
				}
				at += n;
			}
			// Closing the writing end is what makes the reader's loop below get 0 and stop.
			ruk_co_file_close(x->wr);
			x->done = true;
		}, &a);
		u8 buf[7000];
		for (;;) {
			// Read sizes of 1 to 7000 bytes, unrelated to the write chunks, check that bytes keep
			// their order across differing boundaries.
			s64 n = ruk_co_file_read_ex(rd, buf, 1 + rng() % sizeof(buf), 0);
			ASSERT_GE(n, 0);
			if (n == 0)
				break;
			dst.insert(dst.end(), buf, buf + n);
		}
		EXPECT_EQ(a.result, 0);
		EXPECT_TRUE(dst == src);
		ruk_co_file_close(rd);
	});
}

TEST_P(Pipes, ClosedEnds)
{
	pipe_kind k = GetParam();
	signal(SIGPIPE, SIG_DFL); // the runtime must not let it through
	cotest::run_in_co([k] {
		ruk_co_file *rd, *wr;
		make_pipe(k, &rd, &wr);
		char c[8];
		EXPECT_EQ(ruk_co_file_write(wr, "abc", 3, 0), 3);
		ruk_co_file_close(wr);
		// RUK_CO_IO_FULL asks for all 8 bytes, but the write side is closed. The read therefore
		// stops at the 3 bytes there are.
		EXPECT_EQ(ruk_co_file_read_ex(rd, c, sizeof(c), RUK_CO_IO_FULL), 3);
		EXPECT_EQ(ruk_co_file_read_ex(rd, c, sizeof(c), 0), 0);
		ruk_co_file_close(rd);

		make_pipe(k, &rd, &wr);
		ruk_co_file_close(rd);
		int32_t ms = 1;
		ruk_co_wait_timeout(&ms); // let the descriptor close
		// SIGPIPE is at its default action, so a raised signal would kill the test. The write must
		// report the closed reader through a negative return instead.
		EXPECT_EQ(ruk_co_file_write(wr, "abc", 3, 0), -32);
		ruk_co_file_close(wr);
	});
}

TEST_P(Pipes, CancelledReadGivesMinus125)
{
	pipe_kind k = GetParam();
	cotest::run_in_co([k] {
		ruk_co_file *rd, *wr;
		make_pipe(k, &rd, &wr);
		struct arg {
			ruk_co_file *rd;
			// 1 is a value the read cannot return on an empty pipe. The polling loop below waits
			// for it to change.
			s64 result = 1;
		} a{rd};
		ruk_ctx *child = ruk_context_alloc_child();
		ruk_co_create(child, [](void *v) {
			auto *x = static_cast<arg *>(v);
			char buf[1024];
			x->result = ruk_co_file_read_ex(x->rd, buf, sizeof(buf), 0);
		}, &a);
		// One schedule lets the child coroutine start and park in its read before the context is
		// cancelled.
		ruk_co_schedule();
		ruk_context_cancel(child);
		while (a.result == 1) {
			int32_t ms = 1;
			ruk_co_wait_timeout(&ms);
		}
		// The child context is released only after its coroutine has stored its result.
		ruk_context_put(child);
		EXPECT_EQ(a.result, RUK_WAIT_CANCELLED);
		ruk_co_file_close(rd);
		ruk_co_file_close(wr);
	});
}

// A read that timed out never gets the data that come later: they go to the
// next read.
TEST_P(Pipes, LateDataStaysOutOfATimedOutRead)
{
	pipe_kind k = GetParam();
	cotest::run_in_co([k] {
		ruk_co_file *rd, *wr;
		make_pipe(k, &rd, &wr);
		struct arg {
			ruk_co_file *wr;
			s64 sent = 0;
		} a{wr};
		ruk_co_create(nullptr, [](void *v) {
			auto *x = static_cast<arg *>(v);
			int32_t ms = 40;
			ruk_co_wait_timeout(&ms);
			u8 data[64];
			memset(data, 0xfe, sizeof(data));
			x->sent = ruk_co_file_write(x->wr, data, sizeof(data), 0);
		}, &a);
		u8 buf[1024] = {};
		// The coroutine's context is swapped for the read only. prev is restored before timed is
		// released, so the coroutine never keeps a released context.
		ruk_ctx *prev = ruk_co_get_ctx();
		ruk_ctx *timed = ruk_context_alloc_child();
		ruk_context_set_timeout(timed, 30);
		ruk_co_set_ctx(timed);
		// Timeline: the read times out at 30, the writer sends 64 bytes at 40, and the wait of 60
		// below runs past both.
		s64 r = ruk_co_file_read(rd, buf, sizeof(buf), 0);
		ruk_co_set_ctx(prev);
		ruk_context_put(timed);
		EXPECT_EQ(r, RUK_WAIT_TIMEDOUT);
		int32_t ms = 60;
		ruk_co_wait_timeout(&ms);
		EXPECT_EQ(a.sent, 64);
		// The timed-out read left the buffer untouched, even though data arrived later.
		for (u8 c : buf)
			ASSERT_EQ(c, 0);
		EXPECT_EQ(ruk_co_file_read(rd, buf, sizeof(buf), 0), 64);
		EXPECT_EQ(buf[0], 0xfe);
		EXPECT_EQ(buf[63], 0xfe);
		// The second read delivered exactly 64 bytes, so byte 64 is still the zero from
		// initialisation.
		EXPECT_EQ(buf[64], 0);
		ruk_co_file_close(rd);
		ruk_co_file_close(wr);
	});
}

// RUK_CO_IO_NOWAIT never parks: an empty pipe gives RUK_WAIT_WOULDBLOCK, a full one takes
// what fits, then RUK_WAIT_WOULDBLOCK, and every byte taken comes out.
TEST_P(Pipes, NoWaitTakesWhatFitsAndNeverParks)
{
	pipe_kind k = GetParam();
	cotest::run_in_co([k] {
		ruk_co_file *rd, *wr;
		make_pipe(k, &rd, &wr);
		char buf[4096];
		EXPECT_EQ(ruk_co_file_read_ex(rd, buf, sizeof(buf), RUK_CO_IO_NOWAIT), -EAGAIN);
		std::vector<char> big(1 << 20, 'n');
		// 1 MiB cannot fit in an empty pipe, so the write takes part of it, 0 < took < 1 MiB, and
		// returns without parking.
		s64 took = ruk_co_file_write_ex(wr, big.data(), big.size(), RUK_CO_IO_NOWAIT);
		EXPECT_GT(took, 0);
		EXPECT_LT(took, (s64)big.size());
		EXPECT_EQ(ruk_co_file_write_ex(wr, big.data(), big.size(), RUK_CO_IO_NOWAIT), -EAGAIN);
		s64 got = 0, n;
		while ((n = ruk_co_file_read_ex(rd, buf, sizeof(buf), RUK_CO_IO_NOWAIT)) > 0)
			got += n;
		EXPECT_EQ(n, -EAGAIN);
		// Draining with RUK_CO_IO_NOWAIT until it would block yields exactly the bytes the write
		// accepted.
		EXPECT_EQ(got, took);
		ruk_co_file_close(rd);
		ruk_co_file_close(wr);
	});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Pipes, testing::Values(UPIPE, DUPLEX, KERNEL), kind_name);

TEST(Pipes, IoWaitSeesReadiness)
{
	cotest::run_in_co([] {
		for (pipe_kind k : {UPIPE, KERNEL}) {
			ruk_co_file *rd, *wr;
			make_pipe(k, &rd, &wr);
			int32_t ms = 20;
			// The empty reading end waits out its 20 ms and times out.
			EXPECT_EQ(ruk_co_io_wait_cancelable(rd, 1, &ms), RUK_WAIT_TIMEDOUT);
			// The writing end is ready at once, so no timeout is needed.
			EXPECT_EQ(ruk_co_io_wait_cancelable(wr, 4, nullptr), 0);
			EXPECT_EQ(ruk_co_file_write(wr, "x", 1, 0), 1);
			ms = 1000;
			EXPECT_EQ(ruk_co_io_wait_cancelable(rd, 1, &ms), 0);
			// ms is written back with the time left. A value above 0 shows the wait ended on
			// readiness, not at the limit.
			EXPECT_GT(ms, 0);
			ruk_co_file_close(rd);
			ruk_co_file_close(wr);
		}
	});
}

} // namespace
