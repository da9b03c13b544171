// Thread-local addresses across hops, compiled at -O2: every runtime call
// returns its own error, errno read right after each call is right, and
// the identity accessors follow the coroutine to the thread it runs on.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_testlib.h"
#include "ruk/ruk_io.h"

namespace {

struct where {
	ruk_co *co;
	int loop;
	int tid;
};

// errno as the running thread sees it. glibc declares __errno_location
// const, so a direct read in a function that also hops may reuse the address
// of the thread it started on; a component copies errno right after the call
// through a fresh read like this one.
__attribute__((noinline)) int errno_here()
{
	asm volatile("" ::: "memory");
	return errno;
}

where here()
{
	return {ruk_co_current(), ruk_evloop_index(), ftest::tid()};
}

TEST(ThreadLocals, ErrnoAndIdentityAcrossHops)
{
	cotest::run_in_co([] {
		ruk_co *self = ruk_co_current();
		int loop_tid = ftest::tid();
		struct stat st;

		int r1 = ruk_sync_open("/nonexistent/file", O_RDONLY, 0);
		int e1 = errno_here();
		ruk_co_migrate_to_thread(nullptr);
		where w1 = here();
		int r2 = ruk_sync_fstat(-1, &st);
		int e2 = errno_here();
		ruk_move_to_coroutine(nullptr); // nested: back to this loop
		where w2 = here();
		int r3 = ruk_sync_open("/nonexistent/other", O_RDONLY, 0);
		int e3 = errno_here();
		ruk_move_from_coroutine();
		where w3 = here();
		int r4 = ruk_sync_fstat(-2, &st);
		int e4 = errno_here();
		ruk_co_migrate_from_thread();
		where w4 = here();
		int r5 = ruk_sync_open("/nonexistent/third", O_RDONLY, 0);
		int e5 = errno_here();

		EXPECT_EQ(r1, -ENOENT);
		EXPECT_EQ(e1, ENOENT);
		EXPECT_EQ(r2, -EBADF);
		EXPECT_EQ(e2, EBADF);
		EXPECT_EQ(r3, -ENOENT);
		EXPECT_EQ(e3, ENOENT);
		EXPECT_EQ(r4, -EBADF);
		EXPECT_EQ(e4, EBADF);
		EXPECT_EQ(r5, -ENOENT);
		EXPECT_EQ(e5, ENOENT);

		EXPECT_EQ(w1.co, self);
		EXPECT_EQ(w1.loop, -1);
		EXPECT_NE(w1.tid, loop_tid);
		EXPECT_EQ(w2.co, self);
		EXPECT_EQ(w2.loop, 0);
		EXPECT_EQ(w2.tid, loop_tid);
		EXPECT_EQ(w3.co, self);
		EXPECT_EQ(w3.loop, -1);
		EXPECT_EQ(w3.tid, w1.tid);
		EXPECT_EQ(w4.co, self);
		EXPECT_EQ(w4.loop, 0);
		EXPECT_EQ(w4.tid, loop_tid);
	});
}

} // namespace
