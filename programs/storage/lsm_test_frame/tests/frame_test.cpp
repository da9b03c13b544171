// The item generator: sequences, copies and resets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lsm_test_io.h"

namespace {

using u128 = unsigned __int128;
u128 k128(const lsm_key &k) { return (u128(k.hi) << 64) | k.lo; }

TEST(LsmKvGenerator, Sequences)
{
	for (bool seq : {true, false}) {
		lsm_kv_generator g;
		lsm_kv_generator_init(&g, seq);
		u128 prev = 0;
		bool high_seen = false;
		for (int i = 0; i < 10000; i++) {
			const lsm_item *it = lsm_kv_generator_next(&g);
			ASSERT_GE(it->len, 1u);
			ASSERT_LE(it->len, 64u);
			ASSERT_EQ(it->val, static_cast<const void *>(g.buf));
			if (seq) {
				ASSERT_GT(k128(it->key), prev) << i;
			}
			high_seen |= it->key.hi != 0;
			prev = k128(it->key);
		}
		EXPECT_TRUE(high_seen);
	}
}

// A byte copy continues the same sequence; a reset copy replays the keys
// from 0 with the same gaps.
TEST(LsmKvGenerator, CopyAndReset)
{
	lsm_kv_generator a;
	lsm_kv_generator_init(&a, true);
	for (int i = 0; i < 5; i++)
		lsm_kv_generator_next(&a);
	lsm_kv_generator b, c;
	memcpy(&b, &a, sizeof a);
	memcpy(&c, &a, sizeof a);
	lsm_kv_generator_reset(&c);
	lsm_kv_generator_reset(&b);
	b.item.key = a.item.key;
	for (int i = 0; i < 1000; i++) {
		const lsm_item *x = lsm_kv_generator_next(&a);
		const lsm_item *y = lsm_kv_generator_next(&b);
		ASSERT_EQ(k128(x->key), k128(y->key));
		ASSERT_EQ(x->len, y->len);
		ASSERT_EQ(memcmp(x->val, y->val, x->len), 0);
		ASSERT_NE(x->val, y->val);
	}
	// Same state, reset to key 0: the same keys as a fresh replay.
	lsm_kv_generator d;
	memcpy(&d, &c, sizeof c);
	lsm_kv_generator_reset(&d);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(k128(lsm_kv_generator_next(&c)->key), k128(lsm_kv_generator_next(&d)->key));
}

// Many distinct read sizes spread over several lines, none reaching 64
// characters, every entry once and in order.
TEST(LsmTestFrame, ReadSizeLines)
{
	struct row {
		std::vector<std::pair<u32, u64>> entries;
		size_t lines;
	} rows[] = {
		{{}, 1},
		{{{1, 3}, {256, 252}}, 1},
		// 63 characters: still one line; one more entry starts a second.
		{{{1, 4000000000u}, {2, 4000000000u}, {3, 4000000000u}, {4, 4000000000u}}, 1},
		{{{1, 4000000000u}, {2, 4000000000u}, {3, 4000000000u}, {4, 4000000000u}, {5, 1}}, 2},
	};
	std::vector<std::pair<u32, u64>> many;
	for (u32 s = 1; s <= 1024; s += 7)
		many.push_back({s, s * 13});
	auto run = [](const std::vector<std::pair<u32, u64>> &entries) {
		std::vector<u64> counts(1025, 0);
		for (auto [s, n] : entries)
			counts[s] = n;
		std::vector<std::string> lines;
		lsm_test_read_size_lines(counts.data(), 1024, [](const char *l, void *a) {
			static_cast<std::vector<std::string> *>(a)->push_back(l);
		}, &lines);
		std::string joined;
		for (size_t i = 0; i < lines.size(); i++) {
			EXPECT_LT(lines[i].size(), 64u) << lines[i];
			EXPECT_EQ(lines[i].rfind("Read sizes:", 0) == 0, i == 0) << lines[i];
			EXPECT_NE(lines[i][0], ' ');
			joined += i ? " " + lines[i] : lines[i].substr(strlen("Read sizes:"));
		}
		std::string want;
		for (auto [s, n] : entries)
			want += " " + std::to_string(s) + ":" + std::to_string(n);
		EXPECT_EQ(joined, want);
		return lines.size();
	};
	for (auto &r : rows)
		EXPECT_EQ(run(r.entries), r.lines);
	EXPECT_GT(run(many), 10u);
}

} // namespace
