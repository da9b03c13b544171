// The stress run in every configuration at the program's own size.
#include "fs_stress_cases.h"

namespace {

class FsStressFull : public testing::TestWithParam<u32> {};

// Needs the data collector's worker (and rewrite zones on plain disks).
TEST_P(FsStressFull, DISABLED_Config)
{
	fs_stress_test::run_config(GetParam(), fs_stress::PROGRAM_OPS);
}

INSTANTIATE_TEST_SUITE_P(, FsStressFull, testing::Range(0u, 8u));

} // namespace
