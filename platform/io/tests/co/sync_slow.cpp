// The long synchronisation cases.
#include <gtest/gtest.h>

#include "sync_cases.h"

// Waiters blocked for 61 s are still served, with the five tests started a
// second apart as the long-blocked-waiter program does.
TEST(SyncSlow, LongBlockedWaiters61s)
{
	long_waiter::run(1000, 61000);
}

// 4 loops x 8 coroutines x 100,000 additions under one shared co-mutex.
TEST(SyncSlow, SharedMutexCounterOnFourLoopsFullSize)
{
	shared_counter::run(100000);
}
