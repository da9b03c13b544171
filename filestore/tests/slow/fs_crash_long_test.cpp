// The crash fixture at length: 50 seeds per setting (every disk mode with and
// without a key and a pmem area), 5 rounds of 5,000 ops.
// One test per setting, so that the settings run in parallel.

#include <gtest/gtest.h>

#include <cstdlib>

#include "fs_crash_model.h"
#include "lsm_test_support.h"

using namespace fstest;

namespace {

// Every disk mode with and without a key and a pmem area.
const std::vector<io_setting> &long_settings()
{
	static const std::vector<io_setting> all = [] {
		std::vector<io_setting> v;
		for (const io_setting &m : crash_modes())
			for (const io_setting &s : crash_settings(m))
				v.push_back(s);
		return v;
	}();
	return all;
}

} // namespace

class FsCrashLong : public testing::TestWithParam<size_t> {};

TEST_P(FsCrashLong, RecoveryIsAPrefix)
{
	const io_setting s = long_settings()[GetParam()];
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

INSTANTIATE_TEST_SUITE_P(Settings, FsCrashLong, testing::Range<size_t>(0, long_settings().size()),
			 [](const testing::TestParamInfo<size_t> &i) { return test_name(long_settings()[i.param]); });
