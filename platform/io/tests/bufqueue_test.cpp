/*
 * Tests the byte queue three ways. A fixed scenario of puts, printfs, peeks, drains, gets and
 * clears is replayed with the expected buffer count and byte total after each step. The same
 * replay runs again in a child process with the debug allocator on. A long random run is checked
 * against a std::string model. After every replayed step the live blocks on the test's own
 * allocation site must equal the listed buffers, so a leaked or extra buffer fails at once. The
 * last test covers a printf far longer than the 16 given to bufqueue_init, and the macro forms
 * that take no site.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ruk/bufqueue.h"
#include "ruk/mem.h"
#include "ruk/random.h"

namespace {

// Walks the q.bufs list once, so the count is linear in the number of buffers.
size_t count_bufs(const bufqueue &q)
{
	size_t n = 0;
	const ruk_list_head *pos;
	ruk_list_for_each(pos, &q.bufs)
		n++;
	return n;
}

enum class kind { limit, put, put_z, printf_, peek, drain, get, clear };

// One step of the scenario and the state expected after it (-1: not checked).
struct op {
	kind k;
	const char *text; // data put, or the bytes expected from peek/get
	u32 n;		  // limit, drain/get length, or the peeked length
	// bufs is the expected number of listed buffers and total the expected bufqueue_size.
	int bufs;
	s64 total;
};

std::vector<op> fifo_scenario()
{
	static const char *const strs[] = {"000000", "", "1", "12", "123", "1234", "12345"};
	std::vector<op> ops;
	// Put-copy test: every string with its terminator gets its own buffer.
	s64 sum = 0;
	// Each put_z adds one buffer, so after the seventh put there are 7 buffers and 28 bytes
	// (7+1+2+3+4+5+6).
	int i = 0;
	for (const char *s : strs) {
		sum += (s64)strlen(s) + 1;
		ops.push_back({kind::put_z, s, 0, ++i, sum});
	}
	// Each peek must return exactly one string with its terminator, so peek yields only the head
	// buffer and draining it exposes the next.
	for (const char *s : strs) {
		ops.push_back({kind::peek, s, (u32)strlen(s) + 1, -1, -1});
		ops.push_back({kind::drain, nullptr, (u32)strlen(s) + 1, -1, -1});
	}
	ops.push_back({kind::peek, nullptr, 0, 0, 0});
	ops.push_back({kind::put_z, "1234", 0, 1, 5});
	ops.push_back({kind::clear, nullptr, 0, 0, 0});
	for (const char *s : strs)
		ops.push_back({kind::put, s, 0, -1, -1}); // "" adds nothing
	// Six zeros followed by 1, 12, 123, 1234 and 12345 without terminators is 6+0+1+2+3+4+5 = 21
	// bytes, which empties the queue.
	ops.push_back({kind::get, "000000112123123412345", 21, 0, 0});
	ops.push_back({kind::clear, nullptr, 0, 0, 0});

	// With limit 10, "FGH" joins the 5-byte buffer (8 bytes) and "IJKLMN" would make 14, so it
	// starts a second buffer. The 26 letters start a third. A 30-byte get then takes 8+6+16,
	// leaving one 10-byte buffer.
	const std::vector<op> rest = {
		// Coalescing test.
		{kind::limit, nullptr, 5, 0, 0},
		{kind::put, "12345", 0, 1, 5},
		{kind::put, "6789A", 0, 2, 10},
		{kind::peek, "12345", 5, 2, 10},
		{kind::clear, nullptr, 0, 0, 0},
		{kind::limit, nullptr, 10, 0, 0},
		{kind::put, "ABCDE", 0, 1, 5},
		{kind::put, "FGH", 0, 1, 8},
		{kind::put, "IJKLMN", 0, 2, 14},
		{kind::peek, "ABCDEFGH", 8, 2, 14}, // a copy-in is never split
		{kind::put, "abcdefghijklmnopqrstuvwxyz", 0, 3, 40},
		{kind::get, "ABCDEFGHIJKLMNabcdefghijklmnop", 30, 1, 10},
		{kind::get, "qrstuvwxyz", 10, 0, 0},
		{kind::clear, nullptr, 0, 0, 0},
		// Printf test.
		{kind::limit, nullptr, 13, 0, 0},
		{kind::printf_, "012345", 0, 1, 6},
		{kind::printf_, "01234567", 0, 2, 14},
		{kind::printf_, "012", 0, 2, 17},
		{kind::get, "01234501234567012", 127, 0, 0},
		{kind::clear, nullptr, 0, 0, 0},
	};
	// The printf steps follow the same limit: 6+8 exceeds 13, so "01234567" opens a second buffer
	// and "012" joins it (11), 17 bytes in all.
	ops.insert(ops.end(), rest.begin(), rest.end());
	return ops;
}

// Replays the scenario; the buffers are counted on a site of their own, whose
// live blocks must always equal the listed buffers.
void replay_fifo_scenario()
{
	static ruk_alloc_site site;
	bufqueue q;
	// The 1024 passed here holds only until a limit step overwrites q.limit.
	bufqueue_init(&q, 1024);
	int step = 0;
	for (const op &o : fifo_scenario()) {
		SCOPED_TRACE("step " + std::to_string(step++));
		switch (o.k) {
		case kind::limit:
			q.limit = o.n;
			break;
		case kind::put:
		case kind::put_z:
			// put_z adds one to the length so the terminator is queued too.
			ASSERT_EQ(__bufqueue_put_copy(&site, "fifo", 1, &q, o.text,
						      (u32)strlen(o.text) + (o.k == kind::put_z)),
				  0);
			break;
		case kind::printf_:
			ASSERT_EQ(__bufqueue_printf(&site, "fifo", 1, &q, "%s", o.text), 0);
			break;
		case kind::peek: {
			void *data = nullptr;
			const u32 len = bufqueue_peek(&q, &data);
			ASSERT_EQ(len, o.n);
			if (o.text)
				ASSERT_EQ(memcmp(data, o.text, o.n), 0);
			else
				ASSERT_EQ(data, nullptr);
			break;
		}
		case kind::drain:
			bufqueue_drain(&q, o.n);
			break;
		case kind::get: {
			std::string out(o.n, '\0');
			// out is shrunk to the bytes actually copied, so asking for 127 compares only the 17
			// returned.
			out.resize(bufqueue_get_copy(&q, out.data(), o.n));
			ASSERT_EQ(out, o.text);
			break;
		}
		case kind::clear:
			bufqueue_clear(&q);
			break;
		}
		if (o.bufs >= 0) {
			ASSERT_EQ(count_bufs(q), (size_t)o.bufs);
		}
		if (o.total >= 0) {
			ASSERT_EQ(bufqueue_size(&q), (u64)o.total);
		}
		ASSERT_EQ(ruk_alloc_site_live_blocks(&site), (s64)count_bufs(q));
	}
}

TEST(ByteQueue, FifoScenario)
{
	replay_fifo_scenario();
}

// The same run with debug allocation on (canaries checked on every free), in
// a child so the rest of the binary keeps the plain allocator.
TEST(ByteQueueDeathTest, FifoScenarioUnderDebugAllocator)
{
	// The block runs in a child process; any failed assertion inside turns into exit code 1.
	EXPECT_EXIT(
		{
			ruk_malloc_debug_enable();
			replay_fifo_scenario();
			exit(::testing::Test::HasFailure() ? 1 : 0);
		},
		::testing::ExitedWithCode(0), "");
}

TEST(ByteQueue, RandomOpsAgainstStringModel)
{
	static ruk_alloc_site site;
	ruk_rand_state rs;
	// The fixed seed makes a failing step reproducible.
	ruk_srandom(&rs, 7);
	bufqueue q;
	bufqueue_init(&q, 64);
	std::string model;
	std::vector<u8> scratch(5000);
	for (int step = 0; step < 20000; step++) {
		SCOPED_TRACE("step " + std::to_string(step));
		switch (ruk_rand_range(&rs, 0, 5)) {
		case 0:
			q.limit = (u32)ruk_rand_range(&rs, 0, 200);
			break;
		case 1:
		case 2: {
			// Lengths up to 40 or up to 300 with equal chance, zero included; scratch is large
			// enough for these and for 600-byte gets.
			const u32 len = (u32)ruk_rand_range(&rs, 0, ruk_rand_range(&rs, 0, 1) ? 40 : 300);
			for (u32 i = 0; i < len; i++)
				scratch[i] = (u8)ruk_random(&rs);
			ASSERT_EQ(__bufqueue_put_copy(&site, "rand", 1, &q, scratch.data(), len), 0);
			model.append(reinterpret_cast<char *>(scratch.data()), len);
			break;
		}
		case 3: {
			void *data;
			const u32 len = bufqueue_peek(&q, &data);
			// Peek must return 0 exactly when the model is empty, otherwise a prefix of it.
			ASSERT_EQ(len == 0, model.empty());
			ASSERT_LE(len, model.size());
			ASSERT_EQ(std::string(static_cast<char *>(data), len), model.substr(0, len));
			const u32 d = (u32)ruk_rand_range(&rs, 0, len);
			bufqueue_drain(&q, d);
			model.erase(0, d);
			break;
		}
		case 4:
		case 5: {
			const u32 want = (u32)ruk_rand_range(&rs, 0, 600);
			const u32 got = bufqueue_get_copy(&q, scratch.data(), want);
			// A get copies min(want, queued) bytes.
			ASSERT_EQ(got, std::min<size_t>(want, model.size()));
			ASSERT_EQ(std::string(reinterpret_cast<char *>(scratch.data()), got),
				  model.substr(0, got));
			model.erase(0, got);
			break;
		}
		}
		ASSERT_EQ(bufqueue_size(&q), model.size());
		// Every listed buffer holds unread bytes and they add up.
		u64 sum = 0;
		const ruk_list_head *pos;
		ruk_list_for_each(pos, &q.bufs)
		{
			const bufqueue_buf *b = ruk_list_entry(pos, bufqueue_buf, link);
			// start < end means no emptied buffer stays on the list.
			ASSERT_LT(b->start, b->end);
			ASSERT_LE(b->end, b->cap);
			sum += b->end - b->start;
		}
		ASSERT_EQ(sum, model.size());
	}
	// Draining more than is queued empties the queue.
	bufqueue_drain(&q, UINT32_MAX);
	EXPECT_EQ(bufqueue_size(&q), 0u);
	EXPECT_EQ(count_bufs(q), 0u);
	// Zero live blocks means every buffer freed by the drains went back through the site.
	EXPECT_EQ(ruk_alloc_site_live_blocks(&site), 0);
}

TEST(ByteQueue, LongPrintfAndMacros)
{
	bufqueue q;
	bufqueue_init(&q, 16);
	const std::string big(3000, 'x');
	ASSERT_EQ(bufqueue_printf(&q, "<%s>", big.c_str()), 0);
	ASSERT_EQ(bufqueue_put_copy(&q, "!", 1), 0);
	// The test expects the one-byte put to start a second buffer rather than join the printf's
	// buffer.
	EXPECT_EQ(count_bufs(q), 2u);
	std::string out(4000, '\0');
	out.resize(bufqueue_get_copy(&q, out.data(), (u32)out.size()));
	EXPECT_EQ(out, "<" + big + ">!");
	bufqueue_clear(&q);
}

} // namespace
