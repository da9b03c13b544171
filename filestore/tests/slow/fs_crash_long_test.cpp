// The crash fixture at length: 50 seeds per setting, 5 rounds of 5,000 ops.
// One test per setting, so that the settings run in parallel.

#include <gtest/gtest.h>

#include <cstdlib>

#include "fs_crash_model.h"
#include "lsm_test_support.h"

using namespace fstest;

class FsCrashLong : public testing::TestWithParam<size_t> {};

TEST_P(FsCrashLong, RecoveryIsAPrefix)
{
	const io_setting s = io_settings_pmem()[GetParam()];
	crash_params p;
	p.ops_per_round = 5000;
	p.rounds = 5;
	const u64 seed = test_seed(1000);
	// FS_CRASH_SEEDS replays fewer (or more) seeds.
	const char *env = getenv("FS_CRASH_SEEDS");
	const u64 seeds = env ? strtoull(env, nullptr, 0) : 50;
	// The journals' progress lines would fill gigabytes here.
	const int level = __ruk_log_level;
	__ruk_log_level = 1;
	for (u64 i = seed; i < seed + seeds && !HasFatalFailure(); i++)
		lsmtest::run_in_loop([&] {
			SCOPED_TRACE(testing::Message() << name(s) << " seed " << i);
			fs_io_env e(s, 512);
			ASSERT_EQ(e.open(true), 0);
			crash_model(e, p, i).run();
		});
	__ruk_log_level = level;
}

INSTANTIATE_TEST_SUITE_P(Settings, FsCrashLong, testing::Range<size_t>(0, io_settings_pmem().size()),
			 [](const testing::TestParamInfo<size_t> &i) {
				 std::string n = name(io_settings_pmem()[i.param]);
				 for (char &c : n)
					 if (c == ' ' || c == '-')
						 c = '_';
				 return n;
			 });
