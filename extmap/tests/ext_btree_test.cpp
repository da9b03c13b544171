// Extent B-trees: every lookup answers what a plain scan of the extents
// answers, whatever the block shape, search mode, pending reads and
// evictions; blocks that break the format stop before a record is read.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "ext_btree.h"
#include "ext_btree_int.h"
#include "ext_model.h"
#include "ruk/log.h"

namespace {

struct fixture {
	mem_blk_store store;
	ext_btree tree{};
	std::vector<test_extent> exts;
	u32 levels;
	ruk_async w;

	fixture(const mem_blk_store_params &p, std::vector<test_extent> e)
		: store(p), exts(std::move(e)), levels(ref_btree_build(store, exts, &tree))
	{
		test_waiter_init(&w);
	}
	u32 xdata() const { return store.params().xdata_size; }

	ext_btree_cursor cursor()
	{
		ext_btree_cursor c;
		memset(&c, 0, sizeof c);
		c.tree = &tree;
		return c;
	}

	// The current record of a positioned cursor, reading what get needs.
	std::optional<test_extent> get(ext_btree_cursor &c)
	{
		const ext_extent *e = drive(store, w, [&] { return ext_btree_get(&c, &w); });
		EXPECT_EQ(w.state, RUK_ASYNC_IDLE);
		if (!e)
			return std::nullopt;
		bool ok;
		test_extent t = to_test_extent(e, xdata(), &ok);
		EXPECT_TRUE(ok) << "broken xdata in " << to_string(t);
		return t;
	}

	// find_range as a caller drives it: repeated after a wait while the
	// cursor is unpositioned; a re-find that ended in a refresh is finished
	// by get.
	std::optional<test_extent> find(ext_btree_cursor &c, const ext_range &r)
	{
		while (ext_btree_find_range(&c, &r, &w)) {
			EXPECT_EQ(w.state, RUK_ASYNC_PENDING);
			store.complete();
			if (w.state != RUK_ASYNC_IDLE || c.state != EXT_CURSOR_NEW)
				break;
		}
		EXPECT_NE(c.state, u32(EXT_CURSOR_NEW));
		return get(c);
	}

	std::optional<test_extent> first_or_last(bool first)
	{
		ext_btree_cursor c = cursor();
		EXPECT_EQ(drive(store, w, [&] { return first ? ext_btree_first(&c, &w) : ext_btree_last(&c, &w); }), 0);
		return get(c);
	}

	// The model's answer: the first extent overlapping r.
	std::optional<test_extent> expect(const ext_range &r) const
	{
		auto it = std::partition_point(exts.begin(), exts.end(), [&](const test_extent &e) {
			return ext_last(e.offset, e.length) < r.offset;
		});
		if (it == exts.end() || !ext_overlap(it->offset, it->length, r.offset, r.length))
			return std::nullopt;
		return *it;
	}

	std::vector<test_extent> iterate(std::string *err)
	{
		ext_btree_iter it;
		ext_btree_iter_init(&it, &tree);
		return collect_source(&it.ops, store, xdata(), err);
	}
};

// Ranges of every kind over the extents of a space: short and long, open,
// past the end, from a hole into the next extent, exact bounds.
ext_range random_range(std::mt19937_64 &rng, const std::vector<test_extent> &exts, u64 space)
{
	const u64 off = rng() % space;
	switch (rng() % 6) {
	case 0:
		return {off, 1 + rng() % 64};
	case 1:
		return {off, 1 + rng() % (space - off)};
	case 2:
		return {rng() % (space + space / 4), 0};
	case 3:
		return {space + rng() % space, rng() % 3 ? 1 + rng() % 100 : 0};
	default:
		break;
	}
	if (exts.empty())
		return {off, 1};
	const size_t i = rng() % exts.size();
	const test_extent &e = exts[i];
	const u64 prev_end = i ? exts[i - 1].offset + exts[i - 1].length : 0;
	if (rng() % 2 && e.offset > prev_end) {
		const u64 start = prev_end + rng() % (e.offset - prev_end);
		return {start, e.offset - start + rng() % 4};
	}
	return rng() % 2 ? ext_range{e.offset, e.length} : ext_range{ext_last(e.offset, e.length), 1};
}

struct shape {
	const char *name;
	mem_blk_store_params params;
	u32 max_extents;
} const kShapes[] = {
	{"tiny", {.leaf_capacity = 4, .internal_capacity = 3, .xdata_size = 1}, 4 * 729}, // 7 levels
	{"4096", mem_blk_store_params::for_block_size(4096, 16, 0), 30000},
};

// Random trees of both shapes with pending reads and evictions: first,
// last, find_range and the iterator against the extents, and one cursor
// walked forward with the stale flag against the same answers.
TEST(ExtBtree, MatchesModel)
{
	constexpr u64 kSpace = 1 << 20;
	std::mt19937_64 rng(test_seed("ExtBtree.MatchesModel"));
	for (const shape &s : kShapes) {
		for (int trial = 0; trial < 12; trial++) {
			mem_blk_store_params p = s.params;
			p.seed = rng();
			const u32 n = trial < 2 ? trial : u32(rng() % s.max_extents);
			fixture f(p, random_extents(rng, kSpace, n, rng() % 2));
			SCOPED_TRACE(testing::Message() << s.name << " trial " << trial << ": " << f.exts.size()
							<< " extents, " << f.levels << " levels");
			ASSERT_LE(f.levels, u32(EXT_BTREE_MAX_DEPTH));
			f.store.get_pending_one_in = 4;
			f.store.evict_one_in = 8;

			auto front = f.exts.empty() ? std::nullopt : std::optional(f.exts.front());
			auto back = f.exts.empty() ? std::nullopt : std::optional(f.exts.back());
			EXPECT_EQ(f.first_or_last(true), front);
			EXPECT_EQ(f.first_or_last(false), back);

			std::string err;
			const std::vector<test_extent> all = f.iterate(&err);
			EXPECT_EQ(err, "");
			EXPECT_EQ(all, f.exts);
			byte_model model(kSpace);
			for (const test_extent &e : f.exts)
				model.apply(e);
			EXPECT_EQ(model.check_sequence(all), "");

			for (int q = 0; q < 300; q++) {
				const ext_range r = random_range(rng, f.exts, kSpace);
				ext_btree_cursor c = f.cursor();
				ASSERT_EQ(f.find(c, r), f.expect(r)) << "range {" << r.offset << ", " << r.length << "}";
			}

			// Forward walk of one cursor: increasing offsets, any length.
			ext_btree_cursor c = f.cursor();
			u64 off = 0;
			for (int q = 0; q < 300 && off < kSpace + 100; q++) {
				const ext_range r = {off, rng() % 8 ? 1 + rng() % 4096 : 0};
				if (c.state != EXT_CURSOR_NEW)
					c.stale = 1;
				ASSERT_EQ(f.find(c, r), f.expect(r)) << "stale walk at {" << r.offset << ", " << r.length << "}";
				f.store.evict_random(16);
				off += rng() % 6000;
			}
		}
	}
}

// Bisection, interpolation on every block and the index on every block
// that takes one give the same answers.
TEST(ExtBtree, SearchModesAgree)
{
	std::mt19937_64 rng(test_seed("ExtBtree.SearchModesAgree"));
	for (const shape &s : kShapes) {
		for (u64 space : {u64(1) << 20, u64(1) << 40}) {
			mem_blk_store_params p = s.params;
			p.seed = rng();
			fixture f(p, random_extents(rng, space, s.max_extents / 2, true));
			SCOPED_TRACE(testing::Message() << s.name << " space " << space);
			f.store.get_pending_one_in = 5;
			std::vector<ext_range> queries;
			for (int q = 0; q < 2000; q++)
				queries.push_back(random_range(rng, f.exts, space));
			auto run = [&] {
				std::vector<std::optional<test_extent>> v;
				for (const ext_range &r : queries) {
					ext_btree_cursor c = f.cursor();
					v.push_back(f.find(c, r));
				}
				return v;
			};
			std::vector<std::optional<test_extent>> want;
			for (const ext_range &r : queries)
				want.push_back(f.expect(r));
			EXPECT_EQ(run(), want) << "bisection";

			f.store.for_each_block([](ext_btree_blk *b) { ext_btree_blk_enable_ad_hoc_search(b); });
			EXPECT_EQ(run(), want) << "ad hoc search";

			u32 indexed = 0;
			f.store.for_each_block([&](ext_btree_blk *b) {
				b->flags &= ~u32(EXT_BTREE_AD_HOC);
				if (ext_btree_blk_can_mk_index(b))
					indexed += ext_btree_blk_mk_index(b);
			});
			EXPECT_EQ(run(), want) << "index";
			if (space == u64(1) << 20) {
				EXPECT_GT(indexed, 0u);
			}

			f.store.for_each_block([](ext_btree_blk *b) { ext_btree_blk_enable_ad_hoc_search(b); });
			EXPECT_EQ(run(), want) << "index with interpolation";
		}
	}
}

TEST(ExtBtree, EmptyAndOneLeafTrees)
{
	const mem_blk_store_params p{.leaf_capacity = 4, .internal_capacity = 3, .xdata_size = 1};
	fixture empty(p, {});
	for (int i = 0; i < 3; i++) {
		ext_btree_cursor c = empty.cursor();
		const ext_range r = {0, 0};
		const int rc = i == 0 ? ext_btree_first(&c, nullptr)
			       : i == 1 ? ext_btree_last(&c, nullptr)
					: ext_btree_find_range(&c, &r, nullptr);
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(c.state, u32(EXT_CURSOR_END));
		EXPECT_EQ(ext_btree_get(&c, nullptr), nullptr);
	}

	fixture one(p, {{0, 10, 1}, {10, 5, 2}, {20, 0, 3}});
	ASSERT_EQ(one.levels, 1u);
	ext_btree_cursor c = one.cursor();
	ASSERT_EQ(ext_btree_first(&c, nullptr), 0);
	EXPECT_EQ(c.depth, 1);
	for (const test_extent &e : one.exts) {
		ASSERT_EQ(c.state, u32(EXT_CURSOR_POSITIONED));
		EXPECT_EQ(one.get(c), e);
		ext_btree_next(&c);
	}
	EXPECT_EQ(c.state, u32(EXT_CURSOR_END));
	EXPECT_EQ(ext_btree_get(&c, nullptr), nullptr);
}

// A block evicted between next and get is read again; the first get waits.
TEST(ExtBtree, EvictedBlockIsReadAgainAfterNext)
{
	fixture f({.leaf_capacity = 4, .internal_capacity = 3, .xdata_size = 1},
		  seeded_extents(7, 1000, 40, false));
	ASSERT_GE(f.levels, 2u);
	ext_btree_cursor c = f.cursor();
	ASSERT_EQ(ext_btree_first(&c, &f.w), 0);
	for (int i = 0; i < 5; i++)
		ext_btree_next(&c); // into the second leaf
	f.store.evict_all();
	f.store.get_pending_one_in = 1;
	EXPECT_EQ(ext_btree_get(&c, &f.w), nullptr);
	EXPECT_EQ(f.w.state, RUK_ASYNC_PENDING);
	f.store.get_pending_one_in = 0;
	EXPECT_TRUE(f.store.complete());
	EXPECT_EQ(f.get(c), f.exts[5]);
}

// A sealed leaf of the given extents, for the in-block searches.
const mem_blk_store_params kLeaf16{.leaf_capacity = 16, .internal_capacity = 3, .xdata_size = 0};

struct leaf {
	mem_blk_store store{kLeaf16};
	ext_btree tree{};
	ext_btree_blk *blk;

	explicit leaf(const std::vector<ext_range> &recs)
	{
		store.init_tree(&tree, EXT_BTREE_NO_BLK);
		blk = ext_btree_alloc_blk(&tree, 1);
		for (u32 i = 0; i < recs.size(); i++)
			*reinterpret_cast<ext_range *>(ext_btree_blk_rec(blk, i)) = recs[i];
		blk->count = u32(recs.size());
		blk->flags |= EXT_BTREE_SEALED;
	}
	~leaf() { tree.cb->put_blk(&tree, blk); }
};

TEST(ExtBtree, AdHocSearchGivesUpAfterTooManyProbes)
{
	// Ends 16^i: interpolation creeps one record a probe.
	std::vector<ext_range> recs;
	u64 end = 0;
	for (int i = 0; i < 16; i++) {
		const u64 next = u64(1) << (4 * i);
		recs.push_back({end, next - end});
		end = next;
	}
	leaf l(recs);
	ASSERT_EQ(ext_btree_blk_enable_ad_hoc_search(l.blk), 1);
	const int level = __ruk_log_level;
	__ruk_log_level = 7;
	testing::internal::CaptureStdout();
	const ext_range r = {u64(1) << 28, 1};
	EXPECT_EQ(ext_btree_lookup_range(l.blk, &r), 8);
	const std::string log = testing::internal::GetCapturedStdout();
	__ruk_log_level = level;
	EXPECT_EQ(ext_btree_search_probes(), 8u);
	EXPECT_FALSE(l.blk->flags & EXT_BTREE_AD_HOC) << "2^6 > 2 x 16 must disable it";
	EXPECT_NE(log.find("ext_btree_blk_lookup_offset: adsearch disabled"), std::string::npos) << log;

	// Evenly spread records keep it.
	std::vector<ext_range> even;
	for (u64 i = 0; i < 16; i++)
		even.push_back({100 * i, 50});
	leaf e(even);
	ext_btree_blk_enable_ad_hoc_search(e.blk);
	for (u64 k = 0; k < 1600; k += 7) {
		const ext_range q = {k, 1};
		ext_btree_lookup_range(e.blk, &q);
		EXPECT_LE(ext_btree_search_probes(), 3u);
	}
	EXPECT_TRUE(e.blk->flags & EXT_BTREE_AD_HOC);
}

TEST(ExtBtree, BlockHelpers)
{
	struct row {
		const char *name;
		std::vector<ext_range> recs;
		bool can_index;
		int mk_index;
		int ad_hoc;
	} rows[] = {
		{"no records", {}, false, 0, 0},
		{"three records", {{0, 1}, {1, 1}, {2, 1}}, false, 1, 1},
		{"four records", {{0, 1}, {1, 1}, {2, 1}, {3, 0}}, true, 1, 1},
		{"span of 2^32 - 1", {{1, 1}, {2, 1}, {3, 1}, {4, 0xFFFFFFFCull}}, true, 1, 1},
		{"span above 2^32 - 1", {{0, 1}, {1, 1}, {2, 1}, {3, 0xFFFFFFFDull}}, false, 0, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		leaf l(r.recs);
		EXPECT_EQ(ext_btree_blk_can_mk_index(l.blk), r.can_index);
		EXPECT_EQ(ext_btree_blk_mk_index(l.blk), r.mk_index);
		EXPECT_EQ(bool(l.blk->flags & EXT_BTREE_INDEX), r.mk_index == 1);
		EXPECT_EQ(ext_btree_blk_enable_ad_hoc_search(l.blk), r.ad_hoc);
	}
}

// Decision on synchronous failure: a read that fails at once is returned
// with state -1, nobody waits.
TEST(ExtBtree, ReadFailures)
{
	for (bool at_once : {true, false}) {
		SCOPED_TRACE(at_once ? "at once" : "through the completion");
		fixture f({.leaf_capacity = 4, .internal_capacity = 3, .xdata_size = 1},
			  {{0, 10, 1}, {10, 10, 2}, {30, 10, 3}, {50, 10, 4}, {70, 0, 5}});
		f.store.fail_get(2, at_once, 29);
		ext_btree_cursor c = f.cursor();
		const ext_range r = {55, 1};
		const int rc = ext_btree_find_range(&c, &r, &f.w);
		if (at_once) {
			EXPECT_EQ(rc, RUK_ASYNC_FAILED);
			EXPECT_FALSE(f.store.has_waiters());
		} else {
			EXPECT_EQ(rc, RUK_ASYNC_PENDING);
			EXPECT_TRUE(f.store.complete());
		}
		EXPECT_EQ(f.w.state, RUK_ASYNC_FAILED);
		EXPECT_EQ(f.w.error, 29);
		// The failed read left the cursor half-way; a new attempt goes on.
		f.w.state = RUK_ASYNC_IDLE;
		EXPECT_EQ(f.find(c, r), (test_extent{50, 10, 4}));
	}
}

TEST(ExtBtreeDeath, BrokenBlocksAndPreconditionsStop)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const mem_blk_store_params tiny{.leaf_capacity = 4, .internal_capacity = 3, .xdata_size = 1,
					.index_room = false};
	// Breaks the root or the first leaf of a two-level tree, then reads the
	// whole tree. Blocks are allocated to their exact size, so a record
	// read past one shows in the sanitizer build.
	auto broken = [tiny](std::function<void(ext_btree_blk *root, ext_btree_blk *leaf)> hurt) {
		return [tiny, hurt] {
			fixture f(tiny, seeded_extents(3, 1000, 10, true));
			ext_btree_blk *root = f.store.block(f.tree.root);
			hurt(root, f.store.block(ext_btree_blk_int_rec(root, 0)->child));
			std::string err;
			f.iterate(&err);
		};
	};
	struct row {
		const char *name;
		std::function<void()> run;
		const char *stop;
	} rows[] = {
		{"an eighth level",
		 [tiny] {
			 fixture f(tiny, seeded_extents(5, 1 << 20, 3400, false));
			 RUK_CHECK(f.levels == 8);
			 ext_btree_cursor c = f.cursor();
			 ext_btree_first(&c, nullptr);
			 ext_btree_get(&c, nullptr);
		 },
		 "ext_btree_get\\(\\): cur->depth >= 1"},
		{"an unsealed block", broken([](ext_btree_blk *b, ext_btree_blk *) { b->flags &= ~u32(EXT_BTREE_SEALED); }),
		 "ext_btree_lookup_blk\\(\\): b->flags & EXT_BTREE_SEALED"},
		{"a wrong id", broken([](ext_btree_blk *b, ext_btree_blk *) { b->id++; }),
		 "ext_btree_lookup_blk\\(\\): b->id == lvl->id"},
		{"a wrong magic", broken([](ext_btree_blk *, ext_btree_blk *l) { l->magic ^= 1; }),
		 "ext_btree_lookup_blk\\(\\): b->magic == "},
		{"a count above the capacity", broken([](ext_btree_blk *, ext_btree_blk *l) { l->count = l->capacity + 1; }),
		 "ext_btree_lookup_blk\\(\\): b->count <= b->capacity"},
		{"a capacity the size cannot hold", broken([](ext_btree_blk *b, ext_btree_blk *) { b->capacity++; }),
		 "ext_btree_lookup_blk\\(\\): .* <= b->size"},
		{"a non-idle waiter",
		 [tiny] {
			 fixture f(tiny, {{0, 1, 1}});
			 ext_btree_cursor c = f.cursor();
			 const ext_range r = {0, 1};
			 f.w.state = RUK_ASYNC_PENDING;
			 ext_btree_find_range(&c, &r, &f.w);
		 },
		 "ext_btree_find_range\\(\\): waiter_idle"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_DEATH(r.run(), std::string("BUG at ext_btree:[0-9]+ in ") + r.stop);
	}
}

} // namespace
