#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "ruk/random.h"

namespace {

constexpr u64 MAX64 = ~0ULL;

TEST(Random, RangeEdges)
{
	ruk_rand_state st;
	ruk_srandomdev(&st);
	for (int i = 0; i < 65536; i++)
		ruk_random(&st);
	for (int i = 0; i < 100; i++) {
		EXPECT_EQ(ruk_rand_range(&st, 0, 0), 0u);
		EXPECT_EQ(ruk_rand_range(&st, MAX64, MAX64), MAX64);
		EXPECT_EQ(ruk_rand_range(&st, 12345, 12345), 12345u);
		const u64 v = ruk_rand_range(&st, MAX64 - 1, MAX64);
		EXPECT_GE(v, MAX64 - 1);
	}
	// The full span is a raw draw.
	ruk_rand_state a = st, b = st;
	for (int i = 0; i < 100; i++)
		EXPECT_EQ(ruk_rand_range(&a, 0, MAX64), ruk_random(&b));
}

TEST(Random, CoinAndDiceShowEveryFace)
{
	ruk_rand_state st;
	ruk_srandomdev(&st);
	int coin[2] = {}, dice[7] = {};
	for (int i = 0; i < 1024; i++) {
		coin[ruk_rand_range(&st, 0, 1)]++;
		const u64 d = ruk_rand_range(&st, 1, 6);
		ASSERT_TRUE(d >= 1 && d <= 6);
		dice[d]++;
	}
	EXPECT_GT(coin[0], 0);
	EXPECT_GT(coin[1], 0);
	for (int f = 1; f <= 6; f++)
		EXPECT_GT(dice[f], 0) << "face " << f;
}

// Chi-square over ten cells with 9 degrees of freedom: the 99.99th
// percentile is about 33.7, so a bound of 40 fails only a broken generator.
TEST(Random, ChiSquareOfDigits)
{
	ruk_rand_state st;
	ruk_srandom(&st, 2024);
	constexpr int draws = 100000;
	std::array<int, 10> cells{};
	for (int i = 0; i < draws; i++)
		cells[ruk_rand_range(&st, 0, 9)]++;
	double chi = 0;
	for (int c : cells) {
		const double d = c - draws / 10.0;
		chi += d * d / (draws / 10.0);
	}
	EXPECT_LT(chi, 40.0);
}

// A span just above 2^63 rejects almost half the raw draws; a biased
// reduction would put about two thirds of the results into the lower half.
TEST(Random, LargeSpanIsUnbiased)
{
	ruk_rand_state st;
	ruk_srandom(&st, 99);
	const u64 hi = (1ULL << 63) + (1ULL << 62);
	int low = 0;
	constexpr int draws = 20000;
	for (int i = 0; i < draws; i++) {
		const u64 v = ruk_rand_range(&st, 0, hi);
		ASSERT_LE(v, hi);
		low += v < hi / 2;
	}
	EXPECT_NEAR(low, draws / 2, draws / 20);
}

TEST(Random, SeedingAndCopies)
{
	ruk_rand_state a, b, c;
	ruk_srandom(&a, 1);
	ruk_srandom(&b, 1);
	ruk_srandom(&c, 2);
	bool differs = false;
	for (int i = 0; i < 1000; i++) {
		const u64 x = ruk_random(&a);
		EXPECT_EQ(x, ruk_random(&b));
		differs |= x != ruk_random(&c);
	}
	EXPECT_TRUE(differs);

	// Copying a state copies its sequence.
	ruk_rand_state d;
	ruk_srandomdev(&d);
	ruk_rand_state e = d;
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(ruk_random(&d), ruk_random(&e));

	// Seeded states differ from one another and from an all-zero state.
	ruk_rand_state f, g;
	ruk_srandomdev(&f);
	ruk_srandomdev(&g);
	EXPECT_NE(memcmp(&f, &g, sizeof(f)), 0);
	ruk_srandom(&f, 0);
	EXPECT_NE(f.s[0] | f.s[1] | f.s[2] | f.s[3], 0u);
}

// First outputs for seed 0, computed independently from the published
// splitmix64 and xoshiro256** definitions.
TEST(Random, KnownSequence)
{
	ruk_rand_state st;
	ruk_srandom(&st, 0);
	EXPECT_EQ(st.s[0], 0xe220a8397b1dcdafULL);
	EXPECT_EQ(st.s[1], 0x6e789e6aa1b965f4ULL);
	EXPECT_EQ(st.s[2], 0x06c45d188009454fULL);
	EXPECT_EQ(st.s[3], 0xf88bb8a8724c81ecULL);
	EXPECT_EQ(ruk_random(&st), 0x99ec5f36cb75f2b4ULL);
}

TEST(Random, UrandomFillsLargeBuffers)
{
	std::vector<u8> buf(1 << 20, 0);
	ASSERT_EQ(ruk_get_urandom(buf.data(), buf.size()), 0);
	size_t zeros = 0;
	for (u8 b : buf)
		zeros += b == 0;
	EXPECT_LT(zeros, buf.size() / 128); // expected about 1/256
	EXPECT_EQ(ruk_get_urandom(nullptr, 0), 0);
}

TEST(RandomDeathTest, InvertedRangeStops)
{
	ruk_rand_state st;
	ruk_srandom(&st, 3);
	EXPECT_DEATH(ruk_rand_range(&st, 5, 4), "lo > hi");
}

} // namespace
