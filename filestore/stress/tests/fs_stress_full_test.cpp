// The stress run in every configuration at the program's own size.
#include "fs_stress_cases.h"

namespace {

class FsStressFull : public testing::TestWithParam<u32> {};

// Every step at the program's own operation count.
TEST_P(FsStressFull, Config)
{
	fs_stress_test::run_config(GetParam(), fs_stress::PROGRAM_OPS);
}

INSTANTIATE_TEST_SUITE_P(, FsStressFull, testing::Range(0u, 8u));

} // namespace
