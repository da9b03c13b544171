// The crash fixture at length: 50 seeds per setting, 5 rounds of 5,000 ops.

#include <gtest/gtest.h>

#include "fs_crash_model.h"
#include "lsm_test_support.h"

using namespace fstest;

TEST(FsCrashLong, RecoveryIsAPrefix)
{
	crash_params p;
	p.ops_per_round = 5000;
	p.rounds = 5;
	const u64 seed = test_seed(1000);
	// The journals' progress lines would fill gigabytes here.
	const int level = __ruk_log_level;
	__ruk_log_level = 1;
	for (const io_setting &s : io_settings_pmem()) {
		for (u64 i = seed; i < seed + 50 && !HasFatalFailure(); i++) {
			lsmtest::run_in_loop([&] {
				SCOPED_TRACE(testing::Message() << name(s) << " seed " << i);
				fs_io_env e(s, 512);
				ASSERT_EQ(e.open(true), 0);
				crash_model(e, p, i).run();
			});
		}
		printf("%s: done\n", name(s).c_str());
	}
	__ruk_log_level = level;
}
