// The key space against a page-map model, a few seeds.
#include "fs_model.h"

TEST(FsDbModel, RandomOperations)
{
	const u64 seed = fstest::test_seed(1);
	for (u64 s = seed; s < seed + 3; s++)
		fstest::run_model(s, 7000);
}
