// Message records: re-initialisation, inline data, clones and the I/O count.
#include <cstring>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "ruk/ruk_io.h"

namespace {

// An owner-laid-out message: record, then its bytes.
struct owned {
	ruk_msg m;
	char data[32];
};

int g_completed;
void count_complete(ruk_msg *)
{
	g_completed++;
}

TEST(Msg, InitKeepsOwnerBitAndUserWords)
{
	owned o;
	// Filling the whole record with 0xAB shows which fields the init call resets: flags keep only
	// the inline and owner bits, counts, offsets and pointers are cleared, and user[0] keeps the
	// fill pattern.
	memset(&o, 0xAB, sizeof(o));
	ruk_msg_init(&o.m, sizeof(o.data), ruk_msg_chunk_inline, nullptr);
	EXPECT_EQ(o.m.flags & ~RUK_MSG_F_INLINE, RUK_MSG_F_OWNER);
	EXPECT_EQ(o.m.io_count, 0);
	EXPECT_EQ(o.m.rx_off, 0u);
	EXPECT_EQ(o.m.err, 0);
	EXPECT_EQ(o.m.complete, &ruk_free_msg);
	EXPECT_EQ(o.m.sock, nullptr);
	EXPECT_EQ(o.m.orig, nullptr);
	EXPECT_EQ(o.m.user[0], (void *)0xABABABABABABABABull);
	u32 len = 0;
	// At offset 5 of the 32-byte inline buffer the chunk is o.data + 5 and runs to the end, so len
	// is 32 - 5 = 27.
	EXPECT_EQ(ruk_msg_chunk_inline(&o.m, 5, &len), o.data + 5);
	EXPECT_EQ(len, sizeof(o.data) - 5);
	EXPECT_EQ(ruk_msg_data(&o.m), o.data);
}

TEST(Msg, InputMessageDataAndEmptyMessage)
{
	ruk_msg *m = ruk_alloc_input_msg(14);
	ASSERT_NE(m, nullptr);
	// Input message data must start on a 16-byte boundary.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(ruk_msg_data(m)) % 16, 0u);
	memcpy(ruk_msg_data(m), "Hello, World!", 14);
	ruk_free_msg(m);
	// A zero-size input message still gets a record but has no data pointer.
	ruk_msg *e = ruk_alloc_input_msg(0);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ruk_msg_data(e), nullptr);
	ruk_free_msg(e);
}

TEST(Msg, ClonesReadTheOriginalAndReleaseItOnce)
{
	ruk_msg *orig = ruk_alloc_input_msg(10);
	ASSERT_NE(orig, nullptr);
	memcpy(ruk_msg_data(orig), "0123456789", 10);
	g_completed = 0;
	// With count_complete in place of the default release, the final release only bumps a counter
	// and leaves the record alive, so it is freed by hand at the end.
	orig->complete = count_complete;
	// The builder's hold raises io_count before any clone exists; each clone is followed by an
	// io_sched on the original.
	ruk_msg_io_start(orig);
	ruk_msg *c1 = ruk_clone_msg(orig);
	ruk_msg_io_sched(orig);
	ruk_msg *c2 = ruk_clone_msg(c1); // a clone of a clone points at the first original
	ruk_msg_io_sched(orig);
	ASSERT_TRUE(c1 && c2);
	EXPECT_EQ(c2->orig, orig);
	EXPECT_EQ(c2->size, 10u);
	u32 len = 0;
	// Offset 3 of "0123456789" is read through the clone's own get_chunk and gives the 7 bytes
	// "3456789" from the original's data.
	EXPECT_EQ(memcmp(c2->get_chunk(c2, 3, &len), "3456789", 7), 0);
	EXPECT_EQ(len, 7u);
	// Once the builder's hold is gone, only the clones hold the original, so completion must wait
	// for the last clone.
	ruk_msg_io_end(orig); // the builder's hold
	ruk_free_msg(c1);
	EXPECT_EQ(g_completed, 0) << "original released while a clone holds it";
	ruk_free_msg(c2);
	EXPECT_EQ(g_completed, 1);
	ruk_free(orig);
}

TEST(Msg, CountErrorsAreBugStops)
{
	// In a forked child, an io_end with no matching start drives the count below zero; the child
	// must stop rather than exit and must print "below zero".
	auto below = cotest::fork_collect([] {
		ruk_msg *m = ruk_alloc_input_msg(1);
		ruk_msg_io_end(m);
	});
	EXPECT_FALSE(below.exited);
	EXPECT_NE(below.out.find("below zero"), std::string::npos) << below.out;
	// A second io_start without an io_end is also a stop, and the message must name
	// ruk_msg_io_start.
	auto twice = cotest::fork_collect([] {
		ruk_msg *m = ruk_alloc_input_msg(1);
		ruk_msg_io_start(m);
		ruk_msg_io_start(m);
	});
	EXPECT_FALSE(twice.exited);
	EXPECT_NE(twice.out.find("ruk_msg_io_start"), std::string::npos) << twice.out;
}

} // namespace
