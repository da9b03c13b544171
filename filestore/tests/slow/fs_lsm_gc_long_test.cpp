// Long crash runs of the LSM-zone collector: many seeds on the append-only
// disk and on the plain disk with a write cache.
#include <gtest/gtest.h>

#include "fs_lsm_gc_crash.h"

using namespace fstest;

namespace {

struct FsLsmGcCrashLong : engine_test::CoFixture {};

} // namespace

TEST_F(FsLsmGcCrashLong, RecoveryAndCollectorZones)
{
	lsm_gc_crash_seeds(test_seed(1051), 20, 9);
}

// A plain disk's erase is not ordered by its write cache: released zones
// must already be out of their journal's saved zone list.
TEST_F(FsLsmGcCrashLong, PlainDiskWithCache)
{
	lsm_gc_crash_seeds(test_seed(1051), 20, 9, {false});
}
