// Byte counts with binary suffixes, plain decimals, numbers of base 0 and the
// whole numbers of command lines: accepted forms, the bounds, and the rule
// that a refused text leaves the output alone.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "ruk/args.h"
#include "ruk/errors.h"
#include "ruk/parse.h"

namespace {

// A refused text must leave the output holding this sentinel.
constexpr u64 untouched = 0xdeadbeef; // what a refusal leaves in the output

// Suffixes k, M, g and T are binary in either case, for example "64M" is 64 << 20 = 67108864.
// "16777215T" is (2^24 - 1) << 40 = 2^64 - 2^40, the largest T that fits. "16777216T" would be
// 2^64 and is refused. Two-letter suffixes, fractions, signs and leading spaces are all refused.
TEST(DiskSpace, Table)
{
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
		// Preset on every row, so a parser that writes before refusing fails the value check.
		u64 v = untouched;
		EXPECT_EQ(parse_diskspace(r.text, &v), r.rc);
		EXPECT_EQ(v, r.value);
	}
}

// A parser with an upper bound, and its rows.
using bounded_parser = int (*)(const char *text, u64 max, u64 *out);
struct bounded_row {
	const char *text;
	// The bound is inclusive: "4294967295" with a max of UINT32_MAX is accepted, and one more is
	// refused.
	u64 max;
	int rc;
	u64 value;
};

// One loop serves both parse_decimal and parse_number, which share the bounded_parser signature.
void check_rows(bounded_parser parse, std::initializer_list<bounded_row> rows)
{
	for (const bounded_row &r : rows) {
		SCOPED_TRACE(std::string("\"") + r.text + "\"");
		u64 v = untouched;
		EXPECT_EQ(parse(r.text, r.max, &v), r.rc);
		EXPECT_EQ(v, r.value);
	}
}

TEST(Decimal, Table)
{
	// Only digits are accepted, with no suffix, prefix, sign or space. "0" under a max of 0 shows
	// the bound is inclusive.
	check_rows(parse_decimal, {
		{"0", 0, 0, 0},
		{"12345", UINT32_MAX, 0, 12345},
		{"4294967295", UINT32_MAX, 0, UINT32_MAX},
		{"4294967296", UINT32_MAX, -RUK_ERR_INVAL, untouched},
		{"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
		{"18446744073709551616", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"12x", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"1K", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"0x10", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"-1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"+1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{" 1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
	});
}

// The forms of strtoul's base 0, whole: decimal, 0x hexadecimal, 0 octal.
TEST(Number, Table)
{
	// "052" is octal for 42, so "08" is refused because 8 is not an octal digit.
	// "01777777777777777777777" is 1 followed by 21 sevens, which is 2^64 - 1; the next row is
	// 2^64. Unlike strtoul, trailing text such as "1 " is refused, and so is "0x" with no digits.
	check_rows(parse_number, {
		{"0", 0, 0, 0},
		{"42", UINT64_MAX, 0, 42},
		{"0x2a", UINT64_MAX, 0, 42},
		{"0X2A", UINT64_MAX, 0, 42},
		{"052", UINT64_MAX, 0, 42},
		{"00", UINT64_MAX, 0, 0},
		{"0xffffffffffffffff", UINT64_MAX, 0, UINT64_MAX},
		{"01777777777777777777777", UINT64_MAX, 0, UINT64_MAX},
		{"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
		{"18446744073709551616", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"0x10000000000000000", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"02000000000000000000000", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"0x100", 255, -RUK_ERR_INVAL, untouched},
		{"0xff", 255, 0, 255},
		{"", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"0x", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"08", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"0xg", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"1x", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"abc", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"zz", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"1a", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"-1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"+1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{" 1", UINT64_MAX, -RUK_ERR_INVAL, untouched},
		{"1 ", UINT64_MAX, -RUK_ERR_INVAL, untouched},
	});
}

// Command-line values: a sign only where the range is negative, nothing
// wrapped or cut to the type that keeps the value.
TEST(Args, WholeNumbers)
{
	struct row {
		const char *text;
		bool ok;
		// The value is checked only when the call succeeds; otherwise s must still hold 77.
		s64 s32_value; // through arg_number into an int32_t, -100..100
		// Only the result is checked for the uint32_t call, not the value stored.
		bool u32_ok;	  // through arg_number into a uint32_t, its whole range
	};
	for (const row &r : std::initializer_list<row>{
		     {"0", true, 0, true},
		     {"100", true, 100, true},
		     {"-100", true, -100, false},
		     {"-0", true, 0, false},
		     {"101", false, 0, true},
		     {"-101", false, 0, false},
		     {"-5", true, -5, false},
		     {"4294967295", false, 0, true},
		     {"4294967296", false, 0, false},
		     {"99999999999999999999", false, 0, false},
		     {"9223372036854775808", false, 0, false},
		     {"abc", false, 0, false},
		     {"", false, 0, false},
		     {"-", false, 0, false},
		     {"+5", false, 0, false},
		     {" 5", false, 0, false},
		     {"5 ", false, 0, false},
		     {"0x10", false, 0, false},
		     {"--5", false, 0, false},
	     }) {
		SCOPED_TRACE(std::string("\"") + r.text + "\"");
		int32_t s = 77;
		// "-0" passes here because the range reaches below zero. It fails for uint32_t, whose
		// range does not.
		EXPECT_EQ(arg_number(r.text, -100, 100, &s), r.ok);
		EXPECT_EQ(s, r.ok ? r.s32_value : 77);
		uint32_t u = 77;
		EXPECT_EQ(arg_number(r.text, &u), r.u32_ok);
	}
	s64 v = 0;
	EXPECT_TRUE(arg_s64("-9223372036854775808", INT64_MIN, INT64_MAX, &v));
	EXPECT_EQ(v, INT64_MIN);
	// One below INT64_MIN is refused, not wrapped.
	EXPECT_FALSE(arg_s64("-9223372036854775809", INT64_MIN, INT64_MAX, &v));
	u64 w = 0;
	EXPECT_TRUE(arg_u64("18446744073709551615", 1, UINT64_MAX, &w));
	EXPECT_EQ(w, UINT64_MAX);
	// The lower bound is inclusive: with a minimum of 1, "0" is refused.
	EXPECT_FALSE(arg_u64("0", 1, UINT64_MAX, &w));
	char buf[64];
	// The refusal text is built into buf, and the same pointer is returned.
	EXPECT_STREQ(arg_refusal(buf, sizeof(buf), "-n", "-5"), "invalid value '-5' for -n");
}

} // namespace
