// Long crash runs of the LSM-zone collector: many seeds, both disk modes.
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
