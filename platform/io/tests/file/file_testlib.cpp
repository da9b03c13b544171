/*
 * Test helpers: scratch_dir gives each running gtest test an empty directory named after its suite
 * and test, and tid reports the calling thread's kernel id.
 */
#include "file_testlib.h"

#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ftest {

std::string scratch_dir()
{
	const auto *info = testing::UnitTest::GetInstance()->current_test_info();
	// The path is RUK_FILE_SCRATCH, then "/", then "Suite.Name". Parameterized tests have slashes
	// in both parts, such as "Kinds/Pipes.ClosedEnds/upipe".
	std::string d = std::string(RUK_FILE_SCRATCH) + "/" + info->test_suite_name() + "." +
			info->name();
	// Each '/' after the RUK_FILE_SCRATCH prefix becomes '_', which keeps the test's directory one
	// level deep. sizeof of the literal counts its NUL, so the -1 leaves the separator '/' at the
	// prefix's end as the first '/' that gets replaced. "X/Kinds/Pipes.A/b" becomes
	// "X/Kinds_Pipes.A_b".
	for (char &c : d)
		if (c == '/' && &c > d.data() + sizeof(RUK_FILE_SCRATCH) - 1)
			c = '_';
	// Clearing the directory first means files from an earlier run never leak into this one.
	std::filesystem::remove_all(d);
	std::filesystem::create_directories(d);
	return d;
}

int tid()
{
	return (int)gettid();
}

} // namespace ftest
