// The long synchronisation cases.
#include <gtest/gtest.h>

#include "long_waiter.h"

// Waiters blocked for 61 s are still served, with the five tests started a
// second apart as the long-blocked-waiter program does.
TEST(SyncSlow, LongBlockedWaiters61s)
{
	long_waiter::run(1000, 61000);
}
