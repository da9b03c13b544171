// Durations: exact decimal results (no binary rounding) and every refusal,
// which must leave the output untouched.
#include <gtest/gtest.h>

#include <string>

#include "ruk/errors.h"
#include "ruk/parse.h"

namespace {

TEST(Duration, Table)
{
	struct row {
		const char *text;
		int rc;
		u64 ms;
	};
	const row rows[] = {
		{"1w2d3h4m5s", 0, 788645000},
		{"1.5s", 0, 1500},
		{"128ms", 0, 128},
		{"4.35s", 0, 4350}, // 4.35 * 1000.0 truncates to 4349
		{"1m30s", 0, 90000},
		{"0s", 0, 0},
		{"0.0004s", 0, 0},
		{"1.0009ms", 0, 1},
		{"0.1h", 0, 360000},
		{".5s", 0, 500},
		{"2.000000000000000000000000001s", 0, 2000},
		{"1ms1ms", 0, 2},
		{"18446744073709551615ms", 0, ~0ULL},
		{"", -RUK_ERR_INVAL, 0},
		{"5", -RUK_ERR_INVAL, 0},
		{"5x", -RUK_ERR_INVAL, 0},
		{"1.5.2s", -RUK_ERR_INVAL, 0},
		{"-1s", -RUK_ERR_INVAL, 0},
		{"+1s", -RUK_ERR_INVAL, 0},
		{"s", -RUK_ERR_INVAL, 0},
		{"1s s", -RUK_ERR_INVAL, 0},
		{"1mss", -RUK_ERR_INVAL, 0},
		{".s", -RUK_ERR_INVAL, 0},
		{"99999999999999999999w", -RUK_ERR_INVAL, 0},
		{"18446744073709551616ms", -RUK_ERR_INVAL, 0},
		{"18446744073709551615ms1ms", -RUK_ERR_INVAL, 0},
		{"30500568904w", 0, 30500568904ULL * 604800000},
		{"30500568905w", -RUK_ERR_INVAL, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string("\"") + r.text + "\"");
		// A refusal must leave this sentinel in place.
		u64 ms = 0xdead;
		EXPECT_EQ(parse_time_duration(r.text, &ms), r.rc);
		EXPECT_EQ(ms, r.rc ? 0xdead : r.ms);
	}
}

} // namespace
