// Rewrite-zone crashes at length: 20 seeds of 5 rounds for each key length,
// one test per key length so that they run in parallel.

#include <gtest/gtest.h>

#include <cstdlib>

#include "fs_gc_rewrite_crash.h"

using namespace fstest;

class FsGcRewriteCrashLong : public testing::TestWithParam<u32> {};

TEST_P(FsGcRewriteCrashLong, RecoveryIsAPrefix)
{
	const u64 seed = test_seed(2000);
	// FS_CRASH_SEEDS replays fewer (or more) seeds.
	const char *env = getenv("FS_CRASH_SEEDS");
	const u64 seeds = env ? strtoull(env, nullptr, 0) : 20;
	// The journals' progress lines would fill gigabytes here.
	const int level = __ruk_log_level;
	__ruk_log_level = 1;
	for (u64 i = 0; i < seeds && !HasFatalFailure(); i++)
		run_rewrite_crash(GetParam(), seed + i, 5, u32(i));
	__ruk_log_level = level;
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, FsGcRewriteCrashLong, testing::Values(0u, 32u),
			 [](const testing::TestParamInfo<u32> &i) { return "key" + std::to_string(i.param); });
