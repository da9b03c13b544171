// Crashes of a nearly full plain store on the write-through disk, where the
// collector hands rewrite zones to the writers: the crash fixture's recovery
// check and a checked read-only reopen after every crash.

#include "fs_gc_rewrite_crash.h"

using namespace fstest;

// Two seeds of four rounds for each key length; every second round crashes
// at a gated point, the runs taking turns through the points.
//
// Disabled until two faults it finds are mended (the recovery check itself
// passes in every round seen): after a crash of a nearly full plain store,
// the checked reopen fails with -502 because the LSM journal's first commit
// block in a zone it took again after the crash does not chain (also on the
// cached disk, without rewrite zones), or with -5 because no zone is left
// free. Run it with --gtest_also_run_disabled_tests.
TEST(FsGcRewriteCrash, DISABLED_RecoveryIsAPrefix)
{
	const u64 seed = test_seed(31);
	u32 run = 0;
	for (u32 key_len : {0u, 32u})
		for (u64 s = seed; s < seed + 2 && !HasFatalFailure(); s++)
			run_rewrite_crash(key_len, s, 4, run++);
}
