// The merge iterator lays a newer source over an older one: its output
// describes exactly "apply older, then newer" at every byte, newer extents
// come out whole with their own xdata, older ones only in the gaps, and
// nested merges behave like any other source, also over B-trees whose reads
// wait and whose blocks are evicted.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "ext_merge.h"
#include "ext_model.h"
#include "ruk/mem.h"

namespace {

using extents = std::vector<test_extent>;

// Sources for a merge: memory trees, or B-trees in one block store.
struct sources {
	u32 xdata;
	mem_blk_store store;
	std::vector<std::unique_ptr<test_tree>> trees;
	std::vector<std::unique_ptr<ext_tree_iter>> tree_iters;
	std::vector<std::unique_ptr<ext_btree>> btrees;
	std::vector<std::unique_ptr<ext_btree_iter>> btree_iters;
	std::vector<std::unique_ptr<extent_merge_iter>> merges;

	explicit sources(u32 xdata_size, u64 seed = 1) : xdata(xdata_size), store(params(xdata_size, seed)) {}
	~sources()
	{
		for (auto &m : merges)
			extent_merge_iter_fini(m.get());
	}
	static mem_blk_store_params params(u32 xdata, u64 seed)
	{
		mem_blk_store_params p;
		p.xdata_size = xdata;
		p.leaf_capacity = 3;
		p.internal_capacity = 3;
		p.seed = seed;
		return p;
	}

	ext_src_ops *tree(const extents &exts)
	{
		trees.push_back(std::make_unique<test_tree>(xdata));
		for (const test_extent &e : exts)
			trees.back()->add(e);
		tree_iters.push_back(std::make_unique<ext_tree_iter>());
		ext_tree_iter_init(tree_iters.back().get(), trees.back()->tree);
		return &tree_iters.back()->ops;
	}
	ext_src_ops *btree(const extents &exts)
	{
		btrees.push_back(std::make_unique<ext_btree>());
		ref_btree_build(store, exts, btrees.back().get());
		btree_iters.push_back(std::make_unique<ext_btree_iter>());
		ext_btree_iter_init(btree_iters.back().get(), btrees.back().get());
		return &btree_iters.back()->ops;
	}
	ext_src_ops *merge(ext_src_ops *newer, ext_src_ops *older)
	{
		merges.push_back(std::make_unique<extent_merge_iter>());
		extent_merge_iter_init(merges.back().get(), newer, older, xdata);
		return &merges.back()->ops;
	}
	extents collect(ext_src_ops *src)
	{
		std::string err;
		extents out = collect_source(src, store, xdata, &err);
		EXPECT_EQ(err, "");
		return out;
	}
};

TEST(ExtMerge, EdgeCases)
{
	const test_extent open4 = {5, 0, 4};
	struct row {
		const char *name;
		extents newer, older, want;
	} rows[] = {
		{"newer empty", {}, {{0, 10, 1}, {20, 10, 2}}, {{0, 10, 1}, {20, 10, 2}}},
		{"older empty", {{0, 10, 1}, {20, 10, 2}}, {}, {{0, 10, 1}, {20, 10, 2}}},
		{"newer cuts the older on both sides",
		 {{5, 10, 9}},
		 {{0, 10, 1}, {12, 8, 2}},
		 {{0, 5, 1}, {5, 10, 9}, {15, 5, 2}}},
		{"older straddles two newer",
		 {{10, 10, 2}, {30, 10, 3}},
		 {{0, 100, 1}},
		 {{0, 10, 1}, {10, 10, 2}, {20, 10, 1}, {30, 10, 3}, {40, 60, 1}}},
		{"older hidden whole", {{5, 20, 2}}, {{10, 10, 1}, {30, 10, 3}}, {{5, 20, 2}, {30, 10, 3}}},
		{"equal starts", {{10, 10, 2}}, {{10, 20, 1}}, {{10, 10, 2}, {20, 10, 1}}},
		{"open-ended older in pieces",
		 {{10, 10, 2}, {30, 10, 3}},
		 {{0, 5, 1}, open4},
		 {{0, 5, 1}, {5, 5, 4}, {10, 10, 2}, {20, 10, 4}, {30, 10, 3}, {40, 0, 4}}},
		{"open-ended newer ends it", {{10, 0, 7}}, {{0, 20, 1}, {30, 5, 2}}, {{0, 10, 1}, {10, 0, 7}}},
		{"two empty inputs", {}, {}, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (u32 xdata : {1u, 3u, 16u}) {
			sources s(xdata);
			ext_src_ops *m = s.merge(s.tree(r.newer), s.tree(r.older));
			EXPECT_EQ(s.collect(m), r.want) << "xdata " << xdata;
		}
	}
}

// The state after each call, where the rows above only see the output.
TEST(ExtMerge, StatesAtTheEnds)
{
	sources s(3);
	ruk_async w;
	test_waiter_init(&w);
	ext_src_ops *empty = s.merge(s.tree({}), s.tree({}));
	EXPECT_EQ(empty->start(empty, &w), 0);
	EXPECT_EQ(empty->state, u32(EXT_SRC_DONE));

	// The open-ended output is the last; the state turns 2 at the next.
	ext_src_ops *m = s.merge(s.tree({{10, 10, 2}}), s.tree({{0, 0, 4}}));
	ASSERT_EQ(m->start(m, &w), 0);
	std::vector<std::pair<u64, u64>> got;
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(m->state, u32(EXT_SRC_POSITIONED)) << "output " << i;
		const ext_extent *e = m->get(m, &w);
		ASSERT_NE(e, nullptr);
		got.push_back({e->offset, e->length});
		m->next(m);
	}
	EXPECT_EQ(m->state, u32(EXT_SRC_DONE));
	EXPECT_EQ(got, (std::vector<std::pair<u64, u64>>{{0, 10}, {10, 10}, {20, 0}}));
}

// Checks `out` against the overlay of `newest_first` on a byte model, and
// that every extent of the newest source comes out unchanged.
void check_merge(const extents &out, const std::vector<extents> &newest_first, u64 space)
{
	const byte_model model = byte_model::overlay(space, newest_first);
	EXPECT_EQ(model.check_sequence(out), "");
	size_t j = 0;
	for (const test_extent &e : newest_first[0]) {
		while (j < out.size() && out[j].offset < e.offset)
			j++;
		ASSERT_LT(j, out.size()) << "newer " << to_string(e) << " missing";
		EXPECT_EQ(out[j], e) << "newer extent cut or changed";
	}
}

TEST(ExtMerge, TwoSourcesMatchModel)
{
	const u64 seed = test_seed("ExtMerge.TwoSourcesMatchModel");
	std::mt19937_64 rng(seed);
	for (int trial = 0; trial < 300; trial++) {
		const u64 space = 50 + rng() % 400;
		const u32 xdata = 1 + rng() % 20;
		const extents newer = random_extents(rng, space, rng() % 12, rng() % 2);
		const extents older = random_extents(rng, space, rng() % 12, rng() % 2);
		SCOPED_TRACE(testing::Message() << "trial " << trial << " space " << space << " xdata " << xdata);
		sources s(xdata, seed + trial);
		check_merge(s.collect(s.merge(s.tree(newer), s.tree(older))), {newer, older}, space);
	}
}

// Chains of 3 and 4 sources, nested to the right (each merge the older
// input of the one above) and to the left (each the newer input), over
// memory trees and over B-trees whose reads wait and whose blocks go.
TEST(ExtMerge, NestedChainsMatchModel)
{
	const u64 seed = test_seed("ExtMerge.NestedChainsMatchModel");
	std::mt19937_64 rng(seed);
	for (int trial = 0; trial < 200; trial++) {
		const u64 space = 100 + rng() % 500;
		const u32 n = 3 + trial % 2;
		const bool btrees = trial % 4 >= 2;
		const bool left = rng() % 2;
		std::vector<extents> newest_first;
		for (u32 i = 0; i < n; i++)
			newest_first.push_back(random_extents(rng, space, rng() % 15, rng() % 3 == 0));
		SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << n << " sources, "
						<< (btrees ? "B-trees" : "trees") << (left ? ", nested left" : ""));
		sources s(1 + rng() % 9, seed + trial);
		s.store.get_pending_one_in = btrees ? 3 : 0;
		s.store.evict_one_in = btrees ? 4 : 0;
		std::vector<ext_src_ops *> in;
		for (const extents &e : newest_first)
			in.push_back(btrees ? s.btree(e) : s.tree(e));
		ext_src_ops *m;
		if (left) {
			m = in[0];
			for (u32 i = 1; i < n; i++)
				m = s.merge(m, in[i]);
		} else {
			m = in[n - 1];
			for (u32 i = n - 1; i-- > 0;)
				m = s.merge(in[i], m);
		}
		check_merge(s.collect(m), newest_first, space);
	}
}

TEST(ExtMerge, InitAllocatesOnceAndFiniFrees)
{
	sources s(5);
	ext_src_ops *a = s.tree({{0, 10, 1}});
	ext_src_ops *b = s.tree({{5, 10, 2}});
	const ruk_alloc_site *site = nullptr;
	extent_merge_iter it;
	extent_merge_iter_init(&it, a, b, 5);
	site = ruk_alloc_site_find(EXT_MERGE_BUF_TAG);
	ASSERT_NE(site, nullptr);
	const s64 live = ruk_alloc_site_live_blocks(site);
	const s64 bytes = ruk_alloc_site_live_bytes(site);
	EXPECT_EQ(s.collect(&it.ops), (extents{{0, 10, 1}, {10, 5, 2}}));
	EXPECT_EQ(ruk_alloc_site_live_blocks(site), live) << "an output allocated";
	extent_merge_iter_fini(&it);
	EXPECT_EQ(ruk_alloc_site_live_blocks(site), live - 1);
	// Two buffers of 16 + 8 bytes each: xdata 5 rounds up to 8.
	EXPECT_EQ(bytes - ruk_alloc_site_live_bytes(site), 48);
}

} // namespace
