// Object I/O against the shadow model: long runs without crashes, and runs
// whose rounds end in a crash of the volatile-cache fake disk and a
// recovery check.

#include <gtest/gtest.h>

#include "fs_crash_model.h"
#include "lsm_test_support.h"

using namespace fstest;

namespace {

void run_model(const crash_params &p, u64 seed, u32 zones, const std::vector<io_setting> &settings)
{
	for (const io_setting &s : settings) {
		lsmtest::run_in_loop([&] {
			SCOPED_TRACE(name(s));
			fs_io_env e(s, zones);
			ASSERT_EQ(e.open(true), 0);
			crash_model m(e, p, seed);
			m.run();
		});
		if (testing::Test::HasFatalFailure())
			return;
	}
}

} // namespace

// Two objects of 2 MiB, 10,000 ops: reads compared at once, then the
// end-of-run check.
TEST(FsObjectModel, OpsMatchModel)
{
	crash_params p;
	p.ids = {0, ~0ull};
	p.window = 2 << 20;
	p.max_len = 16 << 10;
	p.ops_per_round = 10000;
	p.rounds = 0;
	run_model(p, test_seed(11), 136, io_settings_pmem());
}

// One test per disk mode, each with and without a key and a pmem area.
class FsCrash : public testing::TestWithParam<io_setting> {};

TEST_P(FsCrash, RecoveryIsAPrefix)
{
	const u64 seed = test_seed(21);
	for (u64 s = seed; s < seed + 2; s++) {
		SCOPED_TRACE(testing::Message() << "seed " << s);
		run_model(crash_params{}, s, 256, crash_settings(GetParam()));
		if (HasFatalFailure())
			return;
	}
}

INSTANTIATE_TEST_SUITE_P(Modes, FsCrash, testing::ValuesIn(crash_modes()),
			 [](const testing::TestParamInfo<io_setting> &i) { return test_name(i.param); });
