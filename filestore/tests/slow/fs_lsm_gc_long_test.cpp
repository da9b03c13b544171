// Long crash runs of the LSM-zone collector: many seeds on the append-only
// disk. The plain disk with a write cache is kept apart: its runs fail to
// reopen (-502, the data journal's chain) also with the collector idle.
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

// Fails also without collector passes: after a crash, a data-journal zone
// freed once its successor began is gone while the successor's first commit
// block refers back to it. Run with --gtest_also_run_disabled_tests.
TEST_F(FsLsmGcCrashLong, DISABLED_PlainDiskWithCache)
{
	lsm_gc_crash_seeds(test_seed(1051), 20, 9, {false});
}
