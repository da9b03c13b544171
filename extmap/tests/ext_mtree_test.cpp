// Lookups over memory trees and B-tree levels: at every byte the newest
// source wins, whether the cursors are fresh, reused through the stale flag,
// reset by a new generation, or interrupted by waits, evictions and failed
// reads.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "ext_model.h"
#include "ext_mtree.h"

namespace {

constexpr u32 kMax = 3;

// A domain of up to three memory trees over up to three levels, all levels
// in one block store.
struct domain {
	ext_tree trees[kMax]{};
	ext_btree levels[kMax]{};
	ext_btree_cursor cursors[kMax]{};
	std::vector<std::unique_ptr<test_tree>> mem;
	mem_blk_store store;
	ext_mtree m{trees, levels, 0, 0, 1};
	ext_mtree_ctx ctx{};
	std::vector<std::vector<test_extent>> sources; // newest first

	explicit domain(const mem_blk_store_params &p) : store(p)
	{
		test_waiter_init(&ctx.waiter);
		ctx.cursors = cursors;
	}

	// Memory trees are filled by adds, so their extents may overlap.
	void add_tree(const std::vector<test_extent> &adds)
	{
		mem.push_back(std::make_unique<test_tree>(store.params().xdata_size, &trees[m.ntrees++]));
		for (const test_extent &e : adds)
			mem.back()->add(e);
		sources.insert(sources.begin() + (m.ntrees - 1), mem.back()->extents());
	}
	void add_level(const std::vector<test_extent> &exts)
	{
		ref_btree_build(store, exts, &levels[m.nlevels++]);
		sources.push_back(exts);
	}

	std::optional<test_extent> find(const ext_range &r, ext_range *out)
	{
		const ext_extent *e = drive(store, ctx.waiter, [&] { return ext_mtree_find_range(&m, &ctx, &r, out); });
		EXPECT_EQ(ctx.waiter.state, RUK_ASYNC_IDLE);
		if (!e)
			return std::nullopt;
		bool ok;
		return to_test_extent(e, store.params().xdata_size, &ok);
	}
};

const mem_blk_store_params kTiny{.leaf_capacity = 4, .internal_capacity = 3, .xdata_size = 1};

TEST(ExtMtree, TreeOverLevel)
{
	domain d(kTiny);
	d.add_tree({{50, 10, 2}});
	d.add_level({{0, 100, 1}});
	struct row {
		ext_range r;
		std::optional<test_extent> want;
		ext_range out;
		s32 found_tree;
	} rows[] = {
		{{0, 100}, test_extent{0, 100, 1}, {0, 50}, -1},
		{{55, 45}, test_extent{50, 10, 2}, {55, 5}, 0},
		{{60, 0}, test_extent{0, 100, 1}, {60, 40}, -1},
		{{100, 5}, std::nullopt, {}, -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "{" << r.r.offset << ", " << r.r.length << "}");
		d.ctx.generation = 0;
		ext_range out{};
		EXPECT_EQ(d.find(r.r, &out), r.want);
		EXPECT_EQ(d.ctx.waiter.state, RUK_ASYNC_IDLE);
		if (r.want) {
			EXPECT_EQ(out.offset, r.out.offset);
			EXPECT_EQ(out.length, r.out.length);
		}
		EXPECT_EQ(d.ctx.found_tree, r.found_tree);
	}
}

TEST(ExtMtree, IsEmpty)
{
	domain d(kTiny);
	EXPECT_TRUE(ext_mtree_is_empty(&d.m));
	d.add_tree({});
	d.add_level({});
	EXPECT_TRUE(ext_mtree_is_empty(&d.m));
	d.add_level({{5, 1, 1}});
	EXPECT_FALSE(ext_mtree_is_empty(&d.m));
	domain t(kTiny);
	t.add_tree({{5, 1, 1}});
	EXPECT_FALSE(ext_mtree_is_empty(&t.m));
}

// Three memory trees over three levels against newest-wins on the byte
// model, walking random ranges with pending reads and evictions.
TEST(ExtMtree, MatchesNewestWins)
{
	constexpr u64 kSpace = 1 << 16;
	std::mt19937_64 rng(test_seed("ExtMtree.MatchesNewestWins"));
	for (int trial = 0; trial < 10; trial++) {
		mem_blk_store_params p = kTiny;
		p.seed = rng();
		domain d(p);
		for (u32 i = 0; i < kMax; i++) {
			std::vector<test_extent> adds;
			for (u32 n = rng() % 60; n; n--) {
				const u64 off = rng() % kSpace;
				adds.push_back({off, 1 + rng() % std::min<u64>(kSpace - off, 2000), u8(1 + rng() % 255)});
			}
			if (rng() % 3 == 0)
				adds.push_back({rng() % kSpace, 0, u8(rng())});
			d.add_tree(adds);
		}
		for (u32 i = 0; i < kMax; i++)
			d.add_level(random_extents(rng, kSpace, u32(rng() % 1500), rng() % 3 == 0));
		const byte_model model = byte_model::overlay(kSpace, d.sources);
		d.store.get_pending_one_in = 3;
		d.store.evict_one_in = 6;
		SCOPED_TRACE(testing::Message() << "trial " << trial);
		for (int walk = 0; walk < 15; walk++) {
			u64 from = rng() % kSpace, to = from + 1 + rng() % (kSpace + 500 - from);
			if (walk == 0)
				from = 0, to = kSpace + 500;
			d.ctx.generation = 0;
			ASSERT_EQ(model_walk_mtree(&d.m, &d.ctx, d.store, model, from, to, 1), "");
		}
	}
}

TEST(ExtMtree, TerminatorAndEndOffset)
{
	struct row {
		const char *name;
		std::vector<std::vector<test_extent>> trees, levels;
		std::optional<test_extent> terminator;
		s32 found_tree;
		s64 eoff;
	} rows[] = {
		{"in a tree", {{{0, 10, 1}}, {{10, 0, 0xE1}}}, {{{0, 100, 2}, {100, 0, 0xE2}}}, test_extent{10, 0, 0xE1}, 1, -1},
		{"in a level", {{{0, 10, 1}}}, {{{0, 100, 2}}, {{0, 50, 3}, {200, 0, 0xE3}}}, test_extent{200, 0, 0xE3}, -1, -1},
		{"none, end from a level", {{{0, 10, 1}}}, {{{0, 100, 2}, {150, 30, 3}}}, std::nullopt, -1, 180},
		{"none, end from a tree", {{{0, 500, 1}}}, {{{0, 100, 2}, {150, 30, 3}}}, std::nullopt, -1, 500},
		{"an end beyond 2^63", {{{u64(1) << 63, 10, 1}}}, {}, std::nullopt, -1, -1},
		{"nothing at all", {{}}, {{}}, std::nullopt, -1, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (bool waits : {false, true}) {
			domain d(kTiny);
			for (const auto &t : r.trees)
				d.add_tree(t);
			for (const auto &l : r.levels)
				d.add_level(l);
			d.store.get_pending_one_in = waits ? 1 : 0;
			// With every read pending, the first call of a lookup that
			// reaches a level waits: NULL or 0 with the waiter pending.
			const ext_extent *t = ext_mtree_find_terminator(&d.m, &d.ctx);
			if (d.ctx.waiter.state == RUK_ASYNC_PENDING) {
				EXPECT_TRUE(waits);
				EXPECT_EQ(t, nullptr);
				d.store.get_pending_one_in = 0;
				d.store.complete();
				t = ext_mtree_find_terminator(&d.m, &d.ctx);
			}
			bool ok;
			EXPECT_EQ(t ? std::optional(to_test_extent(t, 1, &ok)) : std::nullopt, r.terminator);
			EXPECT_EQ(d.ctx.found_tree, r.found_tree);

			d.ctx.generation = 0;
			d.store.evict_all();
			d.store.get_pending_one_in = waits ? 1 : 0;
			s64 eoff = ext_mtree_find_eoff(&d.m, &d.ctx);
			if (d.ctx.waiter.state == RUK_ASYNC_PENDING) {
				EXPECT_EQ(eoff, 0);
				d.store.get_pending_one_in = 0;
				d.store.complete();
				eoff = ext_mtree_find_eoff(&d.m, &d.ctx);
			}
			EXPECT_EQ(eoff, r.eoff);
		}
	}
}

// One level of many extents under an empty tree: a new generation resets
// the cursors (a fresh descent), the stale flag keeps them (a step inside
// the leaf), and either way the answers are the model's.
TEST(ExtMtree, GenerationResetsStaleFlagReuses)
{
	domain d(kTiny);
	d.add_tree({});
	std::vector<test_extent> exts;
	for (u64 i = 0; i < 200; i++)
		exts.push_back({10 * i, 5, u8(1 + i % 250)});
	d.add_level(exts);
	ext_range out;
	const ext_range r0 = {0, 2000};
	EXPECT_EQ(d.find(r0, &out), exts[0]);
	const u64 depth = d.cursors[0].depth;
	ASSERT_GE(depth, 3u);

	// Forward in the same leaf: no block read at all.
	u64 gets = d.store.n_get;
	d.ctx.stale = 1;
	const ext_range r1 = {5, 1995};
	EXPECT_EQ(d.find(r1, &out), exts[1]);
	EXPECT_EQ(d.store.n_get, gets) << "the stale cursor was not reused";

	// A new generation: every level is read again from the root.
	d.m.generation++;
	const ext_range r2 = {15, 1985};
	EXPECT_EQ(d.find(r2, &out), exts[2]);
	EXPECT_EQ(d.store.n_get, gets + depth) << "the cursors were not reset";
}

// A read that fails at once gives NULL with state -1 and leaves nobody
// waiting. The stale flag then discards the descent that the failure cut
// short: the next range is searched from the root, not along the old path.
TEST(ExtMtree, FailedReadThenNewRange)
{
	std::vector<test_extent> exts;
	for (u64 i = 0; i < 200; i++)
		exts.push_back({10 * i, 5, u8(1 + i % 250)});
	domain d(kTiny);
	d.add_tree({});
	d.add_level(exts);
	d.store.fail_get(2, true, 29);
	ext_range out;
	const ext_range right = {1900, 10};
	EXPECT_EQ(ext_mtree_find_range(&d.m, &d.ctx, &right, &out), nullptr);
	EXPECT_EQ(d.ctx.waiter.state, RUK_ASYNC_FAILED);
	EXPECT_EQ(d.ctx.waiter.error, 29);
	EXPECT_FALSE(d.store.has_waiters()) << "a failed read left someone waiting";
	EXPECT_EQ(d.cursors[0].depth, 1) << "the failure should cut the descent after the root";

	d.ctx.waiter.state = RUK_ASYNC_IDLE;
	d.ctx.stale = 1;
	const ext_range left = {20, 10};
	EXPECT_EQ(d.find(left, &out), exts[2]);
	EXPECT_EQ(out.offset, 20u);
	EXPECT_EQ(out.length, 5u);
}

TEST(ExtMtreeDeath, BrokenPreconditionsStop)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto generation_zero = [] {
		domain d(kTiny);
		d.m.generation = 0;
		ext_range out;
		const ext_range r = {0, 1};
		ext_mtree_find_range(&d.m, &d.ctx, &r, &out);
	};
	EXPECT_DEATH(generation_zero(), "BUG at ext_mtree:[0-9]+ in ext_mtree_validate_ctx");
}

} // namespace
