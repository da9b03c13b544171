// Byte counts with binary suffixes and plain decimals: accepted forms, the
// bounds, and the rule that a refused text leaves the output alone.
#include <gtest/gtest.h>

#include <string>

#include "ruk/errors.h"
#include "ruk/parse.h"

namespace {

TEST(DiskSpace, Table)
{
	constexpr u64 untouched = 0xdeadbeef;
	struct row {
		const char *text;
		int rc;
		u64 value;
	};
	const row rows[] = {
		{"0", 0, 0},
		{"4096", 0, 4096},
		{"1k", 0, 1024},
		{"1K", 0, 1024},
		{"64M", 0, 64ull << 20},
		{"2g", 0, 2ull << 30},
		{"1T", 0, 1ull << 40},
		{"16777215T", 0, 16777215ull << 40},
		{"18446744073709551615", 0, UINT64_MAX},
		{"18446744073709551616", -RUK_ERR_INVAL, untouched},
		{"16777216T", -RUK_ERR_INVAL, untouched},
		{"", -RUK_ERR_INVAL, untouched},
		{"K", -RUK_ERR_INVAL, untouched},
		{"12x", -RUK_ERR_INVAL, untouched},
		{"12KB", -RUK_ERR_INVAL, untouched},
		{"1.5M", -RUK_ERR_INVAL, untouched},
		{"-1", -RUK_ERR_INVAL, untouched},
		{" 1", -RUK_ERR_INVAL, untouched},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string("\"") + r.text + "\"");
		u64 v = untouched;
		EXPECT_EQ(parse_diskspace(r.text, &v), r.rc);
		EXPECT_EQ(v, r.value);
	}
}

TEST(Decimal, Table)
{
	constexpr u64 untouched = 0xdeadbeef;
	struct row {
		const char *text;
		u64 max;
		int rc;
		u64 value;
	};
	const row rows[] = {
		{"0", 0, 0, 0},
		{"12345", UINT32_MAX, 0, 12345},
		{"4294967295", UINT32_MAX, 0, UINT32_MAX},
		{"4294967296", UINT32_MAX, -RUK_ERR_INVAL, untouched},
		{"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
		{"18446744073709551616", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"12x", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"1K", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"-1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"+1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{" 1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string("\"") + r.text + "\"");
		u64 v = untouched;
		EXPECT_EQ(parse_decimal(r.text, r.max, &v), r.rc);
		EXPECT_EQ(v, r.value);
	}
}

} // namespace
