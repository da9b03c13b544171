// Long crash runs of the LSM-zone collector: many seeds on the append-only
// and write-through disks, without and with a cache disk, and on plain disks
// with a write cache.
#include <gtest/gtest.h>

#include "fs_lsm_gc_crash.h"

using namespace fstest;

namespace {

struct FsLsmGcCrashLong : engine_test::CoFixture {};

} // namespace

TEST_F(FsLsmGcCrashLong, RecoveryAndCollectorZones)
{
	lsm_gc_crash_seeds(test_seed(1051), 20, 9,
			   {{disk_kind::volatile_ao}, {disk_kind::volatile_wt}, {disk_kind::volatile_ao, 8},
			    {disk_kind::volatile_wt, 8}});
}

// A plain disk's erase is not ordered by its write cache: released zones
// must already be out of their journal's saved zone list.
TEST_F(FsLsmGcCrashLong, PlainDiskWithCache)
{
	lsm_gc_crash_seeds(test_seed(1051), 20, 9,
			   {{disk_kind::volatile_cached}, {disk_kind::volatile_plain}, {disk_kind::volatile_cached, 8}});
}
