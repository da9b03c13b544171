// The ring walk takes exactly the events between head and tail, across the
// ring's end, and the stall decision fires once a pass outlives a second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "aio_ring.h"

namespace {

// A ring of `nr` slots in memory, laid out as the kernel's.
struct fake_ring {
	std::unique_ptr<char[]> mem;
	aio_ring *ring;

	fake_ring(unsigned nr, unsigned head, unsigned tail)
		: mem(new char[sizeof(aio_ring) + nr * sizeof(io_event)]()),
		  ring(reinterpret_cast<aio_ring *>(mem.get()))
	{
		ring->nr = nr;
		ring->head = head;
		ring->tail = tail;
		ring->magic = kAioRingMagic;
		ring->header_length = sizeof(aio_ring);
	}
};

TEST(AioRing, WrappedTailIsTakenInTwoChunks)
{
	fake_ring f(8, 6, 2);
	ASSERT_TRUE(aio_ring_recognised(f.ring));
	std::vector<std::pair<long, unsigned>> chunks;
	int n = aio_ring_harvest(f.ring, [&](const io_event *ev, unsigned count) {
		chunks.emplace_back(ev - f.ring->events, count);
	});
	EXPECT_EQ(n, 4);
	EXPECT_EQ(chunks, (std::vector<std::pair<long, unsigned>>{{6, 2}, {0, 2}}));
	EXPECT_EQ(f.ring->head, 2u);
	EXPECT_EQ(aio_ring_harvest(f.ring), 0) << "events taken twice";
}

TEST(AioRing, RefusesWhatIsNotTheKernelsRing)
{
	struct Row {
		const char *name;
		unsigned magic, nr, head, tail;
	} rows[] = {
		{"bad magic", 0x12345678, 8, 0, 0},
		{"no slots", kAioRingMagic, 0, 0, 0},
		{"head outside", kAioRingMagic, 8, 8, 0},
		{"tail outside", kAioRingMagic, 8, 0, 9},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		fake_ring f(8, 0, 0);
		f.ring->magic = r.magic;
		f.ring->nr = r.nr;
		f.ring->head = r.head;
		f.ring->tail = r.tail;
		EXPECT_FALSE(aio_ring_recognised(f.ring));
		if (r.magic == kAioRingMagic) {
			EXPECT_EQ(aio_ring_harvest(f.ring), -1);
		}
	}
}

TEST(AioRing, PassEndsWithItsTwoCompletions)
{
	fake_ring f(8, 3, 5);
	int run = 10, sleeps = 0;
	auto r = stall_check(f.ring, 2, &run, [] { return 100LL; }, [&](unsigned) { sleeps++; });
	EXPECT_EQ(r, pass_result::done);
	EXPECT_EQ(run, 12);
	EXPECT_EQ(sleeps, 0);
}

TEST(AioRing, StalledTailReportsAndSleepsOnce)
{
	fake_ring f(8, 4, 5); // one completion, then the tail never moves
	long long now = 100;
	auto clock = [&] { return now++; }; // one second per look
	std::vector<unsigned> sleeps;
	int run = 7;
	testing::internal::CaptureStderr();
	auto r = stall_check(f.ring, 2, &run, clock, [&](unsigned s) { sleeps.push_back(s); });
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(r, pass_result::stalled);
	EXPECT_EQ(err, "count=8\n");
	EXPECT_EQ(sleeps, std::vector<unsigned>{3600});
	EXPECT_GE(now - 100, 3) << "gave up within the first second";
}

} // namespace
