// The B-tree import builds the same tree as a plain bottom-up build, whatever
// the capacities, filters, combines and waits of the source and of the
// saves: every block it makes is saved exactly once and given back, and the
// tree answers what the model answers.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "ext_btree.h"
#include "ext_model.h"

namespace {

using extents = std::vector<test_extent>;

// A source over another that answers "wait" once before every get that
// would give an extent. The waiter goes on a list that wake() completes.
struct waiting_source {
	ext_src_ops ops;
	ext_src_ops *inner;
	bool waited = false;
	u32 waits = 0;
	ruk_list_head waiters;

	explicit waiting_source(ext_src_ops *in) : inner(in)
	{
		ops = {EXT_SRC_NEW, start, get, next};
		ruk_list_init(&waiters);
	}
	static waiting_source *of(ext_src_ops *s) { return reinterpret_cast<waiting_source *>(s); }
	static int start(ext_src_ops *s, ruk_async *w)
	{
		const int rc = of(s)->inner->start(of(s)->inner, w);
		s->state = of(s)->inner->state;
		return rc;
	}
	static const ext_extent *get(ext_src_ops *s, ruk_async *w)
	{
		waiting_source *ws = of(s);
		if (!ws->waited) {
			ws->waited = true;
			ws->waits++;
			ruk_async_enqueue(w, &ws->waiters);
			return nullptr;
		}
		ws->waited = false;
		return ws->inner->get(ws->inner, w);
	}
	static void next(ext_src_ops *s)
	{
		of(s)->inner->next(of(s)->inner);
		s->state = of(s)->inner->state;
	}
	bool wake()
	{
		const bool any = !ruk_list_empty(&waiters);
		ruk_async_wake_up(&waiters, 0);
		return any;
	}
};

// One import of `exts` into a fresh tree of `store`.
struct import_run {
	mem_blk_store &store;
	test_tree src_tree;
	ext_tree_iter iter;
	ext_btree tree{};
	ext_btree_imp_cursor imp{};
	ruk_async w;
	std::unique_ptr<waiting_source> waiting;
	u32 calls = 0;

	import_run(mem_blk_store &s, const extents &exts, bool waits = false)
		: store(s), src_tree(s.params().xdata_size)
	{
		for (const test_extent &e : exts)
			src_tree.add(e);
		ext_tree_iter_init(&iter, src_tree.tree);
		store.init_tree(&tree, EXT_BTREE_NO_BLK);
		imp.tree = &tree;
		imp.src = &iter.ops;
		if (waits) {
			waiting = std::make_unique<waiting_source>(&iter.ops);
			imp.src = &waiting->ops;
		}
		test_waiter_init(&w);
	}

	// Calls the import until it returns 0 or -1, completing each wait.
	// `after_call` sees the cursor after every call that had to wait.
	int run(const std::function<void()> &after_call = nullptr)
	{
		for (;;) {
			calls++;
			const int rc = ext_btree_import(&imp, &w);
			if (rc != 1)
				return rc;
			EXPECT_EQ(w.state, RUK_ASYNC_PENDING);
			if (after_call)
				after_call();
			const bool woke = (waiting && waiting->wake()) | store.complete();
			EXPECT_TRUE(woke) << "pending with nobody to complete it";
			if (!woke || w.state != RUK_ASYNC_IDLE)
				return -1;
		}
	}

	extents collect()
	{
		ext_btree_iter it;
		ext_btree_iter_init(&it, &tree);
		std::string err;
		extents got = collect_source(&it.ops, store, store.params().xdata_size, &err);
		EXPECT_EQ(err, "");
		return got;
	}
};

// A tree's blocks level by level from the root, without the block ids:
// each block's header span and records (internal records as offset and
// length, leaf records as extents).
struct blk_shape {
	bool leaf;
	u64 first_offset, covered_length;
	std::vector<test_extent> recs;
	bool operator==(const blk_shape &) const = default;
};

std::vector<std::vector<blk_shape>> shape_of(mem_blk_store &store, u64 root)
{
	std::vector<std::vector<blk_shape>> levels;
	std::vector<u64> ids;
	if (root != EXT_BTREE_NO_BLK)
		ids.push_back(root);
	const u32 xdata = store.params().xdata_size;
	while (!ids.empty()) {
		std::vector<blk_shape> level;
		std::vector<u64> next;
		for (u64 id : ids) {
			const ext_btree_blk *b = store.block(id);
			EXPECT_TRUE(b && (b->flags & EXT_BTREE_SEALED) && b->id == id);
			if (!b)
				return levels;
			blk_shape s{bool(b->flags & EXT_BTREE_LEAF), b->first_offset, b->covered_length, {}};
			for (u32 i = 0; i < b->count; i++) {
				bool ok = true;
				const ext_extent *e = ext_btree_blk_extent(b, i);
				s.recs.push_back(s.leaf ? to_test_extent(e, xdata, &ok) : test_extent{e->offset, e->length, 0});
				EXPECT_TRUE(ok);
				if (!s.leaf)
					next.push_back(ext_btree_blk_int_rec(b, i)->child);
			}
			level.push_back(std::move(s));
		}
		levels.push_back(std::move(level));
		ids.swap(next);
	}
	return levels;
}

void expect_balanced(const mem_blk_store &store)
{
	EXPECT_EQ(store.n_new, store.n_saved) << "a block saved twice or never";
	EXPECT_EQ(store.n_new, store.n_put) << "a block not given back";
	EXPECT_EQ(store.building(), 0u);
}

mem_blk_store_params caps(u32 leaf, u32 internal, u32 xdata = 2, u64 seed = 1)
{
	mem_blk_store_params p;
	p.leaf_capacity = leaf;
	p.internal_capacity = internal;
	p.xdata_size = xdata;
	p.seed = seed;
	return p;
}

// n extents that touch, with values 1..255.
extents touching(u32 n)
{
	extents v;
	for (u32 i = 0; i < n; i++)
		v.push_back({10 * u64(i), 10, u8(1 + i % 255)});
	return v;
}

// Combine callbacks: take e into the buffer (it is now full).
int absorb(ext_btree *t, const ext_extent *e, ext_extent *buf)
{
	memcpy(buf, e, sizeof(ext_extent) + t->xdata_size);
	return 1;
}

int absorb_when_empty(ext_btree *t, const ext_extent *e, ext_extent *buf, int full)
{
	return full ? 0 : absorb(t, e, buf);
}

TEST(ExtBtreeImport, Shapes)
{
	const u32 c = 4, m = 3;
	struct row {
		const char *name;
		u32 n;
		u32 levels;
		std::vector<size_t> blocks_per_level; // root first
	} rows[] = {
		{"c extents: one leaf", c, 1, {1}},
		{"c + 1: two leaves under a root of two", c + 1, 2, {1, 2}},
		{"k c + 1 with k = m: a new root", m * c + 1, 3, {1, 2, m + 1}},
		{"k c + 1 with k = 8", 8 * c + 1, 3, {1, 3, 9}},
		{"one extent", 1, 1, {1}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		mem_blk_store store(caps(c, m));
		import_run run(store, touching(r.n));
		ASSERT_EQ(run.run(), 0);
		const auto shape = shape_of(store, run.tree.root);
		ASSERT_EQ(shape.size(), r.levels);
		for (size_t L = 0; L < shape.size(); L++)
			EXPECT_EQ(shape[L].size(), r.blocks_per_level[L]) << "level " << L;
		if (r.levels == 2) {
			EXPECT_EQ(shape[0][0].recs.size(), 2u);
		}
		EXPECT_EQ(run.collect(), touching(r.n));
		expect_balanced(store);
	}
}

TEST(ExtBtreeImport, EmptyOrFilteredSourceLeavesTheTreeEmpty)
{
	for (bool filtered : {false, true}) {
		SCOPED_TRACE(filtered ? "every extent filtered" : "empty source");
		mem_blk_store store(caps(4, 3));
		import_run run(store, filtered ? touching(20) : extents{});
		if (filtered)
			run.imp.filter = [](ext_btree *, const ext_extent *) { return 1; };
		ASSERT_EQ(run.run(), 0);
		EXPECT_EQ(run.tree.root, EXT_BTREE_NO_BLK);
		EXPECT_EQ(store.n_new + store.n_saved + store.n_put, 0u);
	}
}

TEST(ExtBtreeImportDeath, AnEighthLevelStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Leaves of one record under internal blocks of two: 7 levels hold 64.
	mem_blk_store store(caps(1, 2));
	import_run ok(store, touching(64));
	ASSERT_EQ(ok.run(), 0);
	EXPECT_EQ(shape_of(store, ok.tree.root).size(), 7u);
	EXPECT_DEATH(
		{
			import_run run(store, touching(65));
			run.run();
		},
		"ext_btree_import_prepare");
	EXPECT_DEATH(
		{
			ext_btree_imp_cursor imp{};
			imp.tree = &ok.tree; // not empty
			imp.src = &ok.iter.ops;
			ext_btree_import(&imp, nullptr);
		},
		"ext_btree_import");
}

// For random extent sets, capacities and xdata sizes, with saves that wait
// 1 time in 4: the same blocks as the plain build, each saved once, and the
// model's answers.
TEST(ExtBtreeImport, MatchesReferenceBuild)
{
	const u64 seed = test_seed("ExtBtreeImport.MatchesReferenceBuild");
	std::mt19937_64 rng(seed);
	for (int trial = 0; trial < 150; trial++) {
		const mem_blk_store_params p = caps(1 + rng() % 8, 2 + rng() % 6, 1 + rng() % 24, seed + trial);
		const u64 space = 200 + rng() % 5000;
		const extents exts = random_extents(rng, space, rng() % 300, rng() % 2);
		SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << exts.size() << " extents, leaves of "
						<< p.leaf_capacity << ", internal blocks of " << p.internal_capacity);
		mem_blk_store ref_store(p), store(p);
		ext_btree ref{};
		const u32 levels = ref_btree_build(ref_store, exts, &ref);
		if (levels > EXT_BTREE_MAX_DEPTH)
			continue;
		store.save_pending_one_in = trial % 2 ? 4 : 0;
		import_run run(store, exts);
		ASSERT_EQ(run.run(), 0);
		EXPECT_EQ(shape_of(store, run.tree.root), shape_of(ref_store, ref.root));
		expect_balanced(store);
		EXPECT_EQ(run.collect(), exts);
		// Range lookups against the model's first overlapping extent.
		ext_btree_cursor cur;
		for (int q = 0; q < 20; q++) {
			const ext_range r = {rng() % (space + 10), rng() % 3 ? 1 + rng() % 50 : 0};
			memset(&cur, 0, sizeof cur);
			cur.tree = &run.tree;
			ASSERT_EQ(ext_btree_find_range(&cur, &r, nullptr), 0);
			const ext_extent *e = ext_btree_get(&cur, nullptr);
			auto it = std::find_if(exts.begin(), exts.end(), [&](const test_extent &x) {
				return ext_overlap(x.offset, x.length, r.offset, r.length);
			});
			ASSERT_EQ(e != nullptr, it != exts.end()) << "range " << r.offset << "+" << r.length;
			if (e) {
				bool ok;
				EXPECT_EQ(to_test_extent(e, p.xdata_size, &ok), *it);
			}
		}
	}
}

TEST(ExtBtreeImport, Callbacks)
{
	static u32 filter_calls;
	static std::mt19937_64 rng;
	const u64 seed = test_seed("ExtBtreeImport.Callbacks");
	rng.seed(seed);
	const extents exts = seeded_extents(seed, 3000, 200, true);
	struct row {
		const char *name;
		ext_btree_filter_fn filter;
		ext_btree_combine_fn combine;
		bool waits;
		std::function<bool(const test_extent &)> kept;
		u32 want_filter_calls; // 0: not checked
	} rows[] = {
		{"filter gives up at once",
		 [](ext_btree *, const ext_extent *) { return filter_calls++ ? 1 : -1; },
		 nullptr,
		 false,
		 [](const test_extent &) { return true; },
		 1},
		{"filter drops odd values",
		 [](ext_btree *, const ext_extent *e) {
			 filter_calls++;
			 return e->xdata[0] % 2;
		 },
		 nullptr,
		 false,
		 [](const test_extent &e) { return e.value % 2 == 0; },
		 0},
		{"combine absorbs 1 in 4",
		 nullptr,
		 [](ext_btree *t, const ext_extent *e, ext_extent *buf, int full) {
			 return full || rng() % 4 ? 0 : absorb(t, e, buf);
		 },
		 false,
		 [](const test_extent &) { return true; },
		 0},
		{"combine gives up after absorbing",
		 nullptr,
		 [](ext_btree *t, const ext_extent *e, ext_extent *buf, int full) {
			 return full ? -1 : absorb(t, e, buf);
		 },
		 false,
		 [](const test_extent &) { return true; },
		 0},
		{"source waits before every get, combine and filter",
		 [](ext_btree *, const ext_extent *e) { return e->xdata[0] % 3 == 0 ? 1 : 0; },
		 [](ext_btree *t, const ext_extent *e, ext_extent *buf, int full) {
			 return full || rng() % 2 ? 0 : absorb(t, e, buf);
		 },
		 true,
		 [](const test_extent &e) { return e.value % 3 != 0; },
		 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		filter_calls = 0;
		mem_blk_store store(caps(5, 4, 3, seed));
		store.save_pending_one_in = 3;
		import_run run(store, exts, r.waits);
		run.imp.filter = r.filter;
		run.imp.combine = r.combine;
		ASSERT_EQ(run.run(), 0);
		extents want;
		std::copy_if(exts.begin(), exts.end(), std::back_inserter(want), r.kept);
		EXPECT_EQ(run.collect(), want);
		expect_balanced(store);
		if (r.want_filter_calls) {
			EXPECT_EQ(filter_calls, r.want_filter_calls) << "the filter was called after it gave up";
		}
	}
}

// A buffered extent is in the leaf before a call that must wait returns.
TEST(ExtBtreeImport, BufferedExtentIsWrittenBeforeAWait)
{
	mem_blk_store store(caps(100, 4, 1));
	const extents exts = touching(30);
	import_run run(store, exts, true);
	run.imp.combine = absorb_when_empty;
	u32 checked = 0;
	ASSERT_EQ(run.run([&] {
		// Every extent the source gave so far is in the open leaf.
		const u32 given = run.waiting->waits - 1;
		if (given == 0)
			return;
		ASSERT_EQ(run.imp.levels, 1);
		ASSERT_EQ(run.imp.used[0], given);
		bool ok;
		EXPECT_EQ(to_test_extent(ext_btree_blk_extent(run.imp.blk[0], given - 1), 1, &ok), exts[given - 1]);
		checked++;
	}),
		  0);
	EXPECT_EQ(checked, exts.size() - 1); // the last one is written at the end
	EXPECT_EQ(run.collect(), exts);
	expect_balanced(store);
}

// A write-out before a wait that fills the leaf asks for the save, so the
// next call seals the leaf before adding to it.
TEST(ExtBtreeImport, WriteOutThatFillsTheLeafIsSavedNext)
{
	mem_blk_store store(caps(4, 4, 1));
	const extents exts = touching(23);
	import_run run(store, exts, true);
	run.imp.combine = absorb_when_empty;
	ASSERT_EQ(run.run(), 0);
	EXPECT_EQ(run.collect(), exts);
	expect_balanced(store);
}

TEST(ExtBtreeImport, FailedSaveIsAbandonedCleanly)
{
	for (u64 nth : {1, 2, 5}) {
		SCOPED_TRACE(testing::Message() << "save " << nth << " fails");
		mem_blk_store store(caps(3, 3, 2));
		store.fail_save(nth, 6);
		import_run run(store, touching(40));
		ASSERT_EQ(run.run(), -1);
		EXPECT_EQ(run.w.state, RUK_ASYNC_FAILED);
		EXPECT_EQ(run.w.error, 6);
		EXPECT_EQ(run.tree.root, EXT_BTREE_NO_BLK);
		ext_btree_imp_cursor_fini(&run.imp);
		EXPECT_EQ(store.n_new, store.n_put);
		EXPECT_EQ(store.building(), 0u);
	}
}

} // namespace
