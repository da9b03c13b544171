// Usable space: the table call against the single call against brute force.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "effective_space.h"

namespace {

// Tables filled by cl_get_effective_space_table hold one entry per r from 1 to kMaxR, with r
// stored at index r - 1.
constexpr u32 kMaxR = CL_EFFECTIVE_SPACE_MAX_R;

// Capacity sits behind the link and the scratch bytes, so kOffset is not zero.
struct rec {
	ruk_list_head link;
	u8 scratch[32];
	u64 capacity;
};
constexpr u32 kOffset = offsetof(rec, capacity);

struct domains {
	std::vector<rec> recs;
	ruk_list_head head;
	// The vector is sized once, before any record is linked. Growing it later would move the
	// records and leave the list pointing at freed memory.
	explicit domains(const std::vector<u64> &caps) : recs(caps.size())
	{
		ruk_list_init(&head);
		for (size_t i = 0; i < caps.size(); i++) {
			recs[i].capacity = caps[i];
			ruk_list_add_tail(&recs[i].link, &head);
		}
	}
};

// The largest X with sum(min(c, X)) >= r * X.
u64 brute_force(const std::vector<u64> &caps, u32 r)
{
	// With fewer domains than r, no X above 0 can satisfy the bound.
	if (caps.size() < r)
		return 0;
	// The sums are 128 bits wide because the large random capacities could overflow 64 bits when
	// added up or multiplied by r.
	unsigned __int128 total = 0;
	for (u64 c : caps)
		total += c;
	// sum(min(c, X)) never exceeds the total, so r * X <= total gives the upper bound. For {10,
	// 10, 10} and r = 2, hi is 15, and fits(15) holds because 30 >= 30.
	u64 lo = 0, hi = (u64)(total / r);
	auto fits = [&](u64 x) {
		unsigned __int128 s = 0;
		for (u64 c : caps)
			s += std::min(c, x);
		return s >= (unsigned __int128)r * x;
	};
	while (lo < hi) {
		// Rounding mid up ensures that lo = mid still moves lo forward when hi = lo + 1.
		const u64 mid = lo + (hi - lo + 1) / 2;
		if (fits(mid))
			lo = mid;
		else
			hi = mid - 1;
	}
	return lo;
}

void check_all(const std::vector<u64> &caps)
{
	domains d(caps);
	u64 table[kMaxR];
	cl_get_effective_space_table(&d.head, kOffset, table);
	for (u32 r = 1; r <= kMaxR; r++) {
		const u64 want = brute_force(caps, r);
		ASSERT_EQ(cl_get_effective_space(&d.head, kOffset, r, r), want) << "r " << r;
		ASSERT_EQ(table[r - 1], want) << "r " << r;
	}
}

TEST(EffectiveSpace, KnownAnswers)
{
	struct known {
		std::vector<u64> caps;
		std::vector<u64> expected; // for r = 1, 2, ...; the rest 0
	};
	const known cases[] = {
		{{}, {}},
		{{10, 10, 10}, {30, 15, 10, 0}},
		{{10, 10, 0}, {20, 10, 0}},   // a rising r - j reaches no zero
		{{0, 10, 20}, {30, 10, 0}},
		{{10, 10, 10, 30, 90, 250}, {400, 150, 60, 30, 15, 10}},
	};
	for (const auto &k : cases) {
		// Appending domains with zero capacity must change no answer.
		for (size_t zeros = 0; zeros < 3; zeros++) {
			std::vector<u64> caps = k.caps;
			caps.insert(caps.end(), zeros, 0);
			domains d(caps);
			u64 table[kMaxR];
			cl_get_effective_space_table(&d.head, kOffset, table);
			for (u32 r = 1; r <= kMaxR; r++) {
				const u64 want = r <= k.expected.size() ? k.expected[r - 1] : 0;
				EXPECT_EQ(table[r - 1], want) << "r " << r << " zeros " << zeros;
				EXPECT_EQ(cl_get_effective_space(&d.head, kOffset, r, r), want);
			}
		}
	}
	// With M < R the walk stops at the first level whose group holds fewer
	// than M domains.
	domains d({0, 10, 20});
	EXPECT_EQ(cl_get_effective_space(&d.head, kOffset, 3, 2), 10u);
	EXPECT_EQ(cl_get_effective_space(&d.head, kOffset, 3, 1), 20u);
}

TEST(EffectiveSpace, RandomListsMatchBruteForce)
{
	std::mt19937_64 rng(5);
	for (int round = 0; round < 300; round++) {
		const size_t n = rng() % 71;
		const int kind = round % 3;
		std::vector<u64> caps(n);
		for (auto &c : caps) {
			if (kind == 0)
				c = rng() % 8;  // zeros and duplicates
			else if (kind == 1)
				c = rng() % 1000;
			else
				c = rng() >> 8; // large, the total stays below 2^64
		}
		SCOPED_TRACE(testing::Message() << "round " << round << " n " << n);
		// A fatal failure inside check_all ends the loop at the first mismatching list.
		ASSERT_NO_FATAL_FAILURE(check_all(caps));
	}
}

TEST(EffectiveSpaceDeathTest, BadArguments)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	domains d({1, 2, 3});
	// An M of 0 and an M above R must both abort, with a message naming effective_space.
	EXPECT_DEATH(cl_get_effective_space(&d.head, kOffset, 1, 0), "effective_space");
	EXPECT_DEATH(cl_get_effective_space(&d.head, kOffset, 1, 2), "effective_space");
}

} // namespace
