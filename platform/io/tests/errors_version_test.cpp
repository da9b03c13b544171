/*
 * Checks the ruk error, version, CPU, clock and machine helpers against fixed tables and against
 * what the kernel reports. Each errno maps to one error code in either sign, and every code has
 * its own text. Build version strings are accepted or refused by a table, and the version check
 * logs at level 7 or ends the process. CPU probes, clocks and memory size are compared with
 * /proc/cpuinfo, time() and sysinfo().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "ruk/clock.h"
#include "ruk/cpu.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/version.h"

// Declared with C linkage so the call binds to the unmangled symbol; zero means the C side passed.
extern "C" int ruk_c_compat_check(void);

namespace {

TEST(Errors, ErrnoTable)
{
	struct row {
		int err, code;
	};
	// Every errno is checked as given and negated. The last group, including 4095, falls to 6 like
	// any unlisted failure.
	const row rows[] = {
		{0, 0},
		{EACCES, 3}, {EPERM, 3},
		{EPIPE, 4}, {ECONNABORTED, 4}, {ENOTCONN, 4},
		{ENOSPC, 5}, {EDQUOT, 5},
		{EIO, 6},
		{ENOENT, 8},
		{EAGAIN, 9}, {EINTR, 9},
		{ECONNRESET, 10}, {ECONNREFUSED, 10}, {EHOSTUNREACH, 10}, {ENETUNREACH, 10},
		{ETIMEDOUT, 13},
		{ESHUTDOWN, 19},
		{EBUSY, 22},
		{ENOTDIR, 24},
		{EISDIR, 25},
		{ENOTEMPTY, 26},
		{EBADMSG, 29}, {EILSEQ, 29},
		{EINVAL, 30},
		{ENOMEM, 33}, {ENFILE, 33}, {EMFILE, 33},
		{EROFS, 36},
		{ENOTSUP, 38}, {EOPNOTSUPP, 38}, {ENOSYS, 38},
		{EEXIST, 70},
		// Not listed: any other failure.
		{EXDEV, 6}, {E2BIG, 6}, {ESPIPE, 6}, {4095, 6},
	};
	for (const row &r : rows) {
		EXPECT_EQ(ruk_errno_to_err(r.err), r.code) << "errno " << r.err;
		EXPECT_EQ(ruk_errno_to_err(-r.err), r.code) << "errno -" << r.err;
	}
	// INT32_MIN has no positive counterpart in int, so this checks that the sign handling copes
	// with it.
	EXPECT_EQ(ruk_errno_to_err(INT32_MIN), RUK_ERR_IO);
}

TEST(Errors, EveryCodeHasText)
{
	// 12, 20 and 32 have no errno in the table above but still need text.
	const int codes[] = {3, 4, 5, 6, 8, 9, 10, 12, 13, 19, 20, 22, 24, 25, 26, 29, 30, 32, 33, 36, 38, 70};
	std::set<std::string> texts;
	for (int c : codes) {
		const char *t = ruk_strerror(c);
		ASSERT_NE(t, nullptr);
		EXPECT_GT(strlen(t), 0u) << c;
		EXPECT_STREQ(ruk_strerror(-c), t) << c;
		texts.insert(t);
	}
	// A set no smaller than the array means no two codes share a text.
	EXPECT_EQ(texts.size(), std::size(codes)); // each names its own condition
	for (int c : {0, 1, 7, 99, 500, 777, -12345})
		EXPECT_GT(strlen(ruk_strerror(c)), 0u) << c;
}

TEST(Version, CompatibilityTable)
{
	const std::string long_one(200, '7');
	struct row {
		const char *v;
		bool ok;
	};
	// Only major 7 and minor 27 with a patch from 0 to 314 pass. Signs, spaces, leading zeros,
	// extra parts and overflowing numbers are refused.
	const row rows[] = {
		{"7.27.202", true}, {"7.27.204", true}, {"7.27.312", true}, {"7.27.314", true},
		{"7.27.0", true},
		{"7.27.315", false}, {"7.28.0", false}, {"7.26.400", false}, {"7.27", false},
		{"7.27.x", false}, {"", false}, {nullptr, false}, {long_one.c_str(), false},
		{"7.27.314 ", false}, {"7.27.31a", false}, {" 7.27.1", false}, {"7.27.-1", false},
		{"7.27.+1", false}, {"7.27.1.", false}, {"7.27.1.0", false}, {"8.27.1", false},
		{"7.27.99999999999999999999", false}, {"07.27.1", false},
	};
	for (const row &r : rows)
		EXPECT_EQ(ruk_build_version_compatible(r.v), r.ok) << (r.v ? r.v : "NULL");
	EXPECT_STREQ(ruk_build_version(), "7.27.314");
}

TEST(Version, CheckLogsBothStringsAtLevel7)
{
	// The level is global, so it is restored to keep other tests unaffected.
	const int saved = __ruk_log_level;
	__ruk_log_level = 7;
	::testing::internal::CaptureStdout();
	ruk_check_build_version("7.27.312");
	const std::string out = ::testing::internal::GetCapturedStdout();
	__ruk_log_level = saved;
	EXPECT_THAT(out, ::testing::HasSubstr("7.27.312"));
	EXPECT_THAT(out, ::testing::HasSubstr("7.27.314"));

	// At level 6 nothing is printed, which shows the message above is logged at level 7.
	__ruk_log_level = 6;
	::testing::internal::CaptureStdout();
	ruk_check_build_version("7.27.202");
	EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
	__ruk_log_level = saved;
}

TEST(VersionDeathTest, RefusalNamesBothStrings)
{
	// The pattern requires the refused string before the build's own in the death output. A null
	// prints as "(null)".
	EXPECT_DEATH(ruk_check_build_version("7.28.0"), "7\\.28\\.0.*7\\.27\\.314");
	EXPECT_DEATH(ruk_check_build_version("7.27.315"), "7\\.27\\.315.*7\\.27\\.314");
	EXPECT_DEATH(ruk_check_build_version(nullptr), "\\(null\\).*7\\.27\\.314");
}

// The probes agree with the flags the kernel reports for this CPU.
TEST(Cpu, ProbesMatchKernelFlags)
{
	std::ifstream in("/proc/cpuinfo");
	std::string line;
	std::set<std::string> flags;
	while (std::getline(in, line))
		if (line.rfind("flags", 0) == 0) {
			// Without a ':' the find gives npos, and npos + 1 wraps to 0, so the whole line is
			// split.
			std::istringstream words(line.substr(line.find(':') + 1));
			for (std::string w; words >> w;)
				flags.insert(w);
			break;
		}
	if (flags.empty())
		GTEST_SKIP() << "no flags line in /proc/cpuinfo";
	EXPECT_EQ(ruk_is_crc32_sse_supported(), flags.count("sse4_2") == 1);
	EXPECT_EQ(ruk_is_avx_supported(), flags.count("avx") == 1);
	EXPECT_EQ(ruk_is_avx2_supported(), flags.count("avx2") == 1);
	EXPECT_EQ(ruk_is_avx512f_supported(), flags.count("avx512f") == 1);
	EXPECT_EQ(ruk_is_avx512dq_supported(), flags.count("avx512dq") == 1);
}

TEST(Clock, MonotonicAndWallClocks)
{
	const u64 ms0 = get_abs_time_ms(), us0 = get_abs_time_us();
	usleep(20000);
	const u64 ms1 = get_abs_time_ms(), us1 = get_abs_time_us();
	EXPECT_GE(us1 - us0, 20000u);
	// 19 rather than 20 allows for truncation when microseconds become whole milliseconds.
	EXPECT_GE(ms1 - ms0, 19u);
	// The ms reading comes first, so us0/1000 is not below ms0. A wrap here would give a huge
	// unsigned value and fail.
	EXPECT_LE(us0 / 1000 - ms0, 1u); // same clock in two units
	const u64 wall = get_real_time_ms();
	EXPECT_LE((s64)(wall / 1000) - (s64)time(nullptr), 1);
	EXPECT_GE((s64)(wall / 1000) - (s64)time(nullptr), -1);
}

TEST(Machine, PhysicalMemoryAndProfileHook)
{
	struct sysinfo si;
	ASSERT_EQ(sysinfo(&si), 0);
	// Both totals are cut to 4096-byte pages, so sub-page rounding does not matter.
	EXPECT_EQ(ruk_phys_memory_size() / 4096, ((u64)si.totalram * si.mem_unit) / 4096);
	// Only checks that enabling then disabling returns.
	ruk_profile_enable(1);
	ruk_profile_enable(0);
}

TEST(CCompat, HeadersAndInitialisersWorkFromC)
{
	EXPECT_EQ(ruk_c_compat_check(), 0);
}

} // namespace
