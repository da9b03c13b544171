// Crashes of a nearly full plain store on the write-through disk, where the
// collector hands rewrite zones to the writers: the crash fixture's recovery
// check and a checked read-only reopen after every crash.

#include "fs_gc_rewrite_crash.h"

using namespace fstest;

// Two seeds of four rounds for each key length; every second round crashes
// at a gated point, the runs taking turns through the points.
TEST(FsGcRewriteCrash, RecoveryIsAPrefix)
{
	const u64 seed = test_seed(31);
	u32 run = 0;
	for (u32 key_len : {0u, 32u})
		for (u64 s = seed; s < seed + 2 && !HasFatalFailure(); s++)
			run_rewrite_crash(key_len, s, 4, run++);
}
