// The key space against a page-map model: many seeds, long runs.
#include "fs_model.h"

TEST(FsDbModelLong, RandomOperations)
{
	const u64 seed = fstest::test_seed(1000);
	for (u64 s = seed; s < seed + 20; s++)
		fstest::run_model(s, 40000);
}
