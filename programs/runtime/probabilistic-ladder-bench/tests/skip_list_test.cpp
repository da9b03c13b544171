// The skip list against a multiset model: items with one key repeated many
// times are removed by identity, never their equal neighbours; and the depth
// follows the level generator alone.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "skip_list.h"

namespace {

// Level 0 must hold exactly the items of `present`, in non-decreasing key
// order.
void expect_level0(const sl_head &h, const std::set<const sl_item *> &present)
{
	std::set<const sl_item *> seen;
	const sl_item *prev = nullptr;
	for (const sl_item *it = h.next[0]; it; it = it->next[0]) {
		ASSERT_TRUE(present.count(it)) << "removed or foreign item still linked, key " << it->key;
		ASSERT_TRUE(seen.insert(it).second) << "item linked twice";
		if (prev) {
			ASSERT_LE(prev->key, it->key) << "level 0 out of order";
		}
		prev = it;
	}
	ASSERT_EQ(seen.size(), present.size()) << "present item lost from level 0";
}

TEST(SkipList, EqualKeysByIdentity)
{
	std::mt19937_64 rng(7);
	std::vector<sl_item> items(2000);
	for (size_t i = 0; i < items.size(); i++)
		items[i].key = i < 1000 ? 5 : rng() % 1000;
	std::vector<size_t> order(items.size());
	for (size_t i = 0; i < order.size(); i++)
		order[i] = i;
	std::shuffle(order.begin(), order.end(), rng);

	sl_head h;
	sl_init(&h);
	std::set<const sl_item *> present;
	for (size_t i : order) {
		sl_insert(&h, &items[i]);
		present.insert(&items[i]);
	}
	expect_level0(h, present);

	std::shuffle(order.begin(), order.end(), rng);
	for (size_t n = 0; n < order.size(); n++) {
		sl_item *it = &items[order[n]];
		sl_remove(&h, it);
		present.erase(it);
		SCOPED_TRACE("after removing " + std::to_string(n + 1) + " items");
		ASSERT_NO_FATAL_FAILURE(expect_level0(h, present));
		// No level at or above the depth holds an item, and the top one does.
		for (u32 l = h.depth; l < SL_LEVELS; l++)
			ASSERT_EQ(h.next[l], nullptr) << "level " << l << " above depth " << h.depth;
		if (h.depth) {
			ASSERT_NE(h.next[h.depth - 1], nullptr) << "top level " << h.depth - 1 << " empty";
		}
	}
	EXPECT_EQ(h.depth, 0u);
}

TEST(SkipList, DepthFollowsGenerator)
{
	struct Row {
		u32 inserts, depth;
	};
	for (const Row &r : {Row{4, 2}, Row{1024, 6}, Row{4096, 7}}) {
		SCOPED_TRACE(std::to_string(r.inserts) + " inserts");
		for (u64 seed : {1, 2}) {
			std::mt19937_64 rng(seed);
			std::vector<sl_item> items(r.inserts);
			sl_head h;
			sl_init(&h);
			for (sl_item &it : items) {
				it.key = seed == 1 ? rng() : 0; // random keys, then all equal
				sl_insert(&h, &it);
			}
			EXPECT_EQ(h.depth, r.depth) << (seed == 1 ? "random keys" : "equal keys");
		}
	}
}

} // namespace
