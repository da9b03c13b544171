// Leaf-block arrays list a tree's leaves without reading them, hand out
// their records through a bounded window of held blocks, wait for and fail
// with the reads beneath, and feed a merge into an import as a merge of
// levels does.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "ext_blk_array.h"
#include "ext_merge.h"
#include "ext_model.h"
#include "ruk/co.h"
#include "test_process.h"

namespace {

using extents = std::vector<test_extent>;
using ruk_test::in_process;

// Block-array callbacks over a tree's own get_blk, counting the blocks held.
struct holder {
	static inline u32 held = 0, max_held = 0;
	static ext_btree_handle *get(ext_btree *tree, u64 id, ruk_async *w)
	{
		ext_btree_handle *h = tree->cb->get_blk(tree, id, w);
		if (h && ++held > max_held)
			max_held = held;
		return h;
	}
	static void put(ext_btree_handle *) { held--; }
	static void reset() { held = max_held = 0; }
};
const ext_blk_array_cb holder_cb = {holder::get, holder::put};

mem_blk_store_params small_blocks(u64 seed = 1)
{
	mem_blk_store_params p;
	p.leaf_capacity = 3;
	p.internal_capacity = 3;
	p.xdata_size = 2;
	p.seed = seed;
	return p;
}

// Runs fn in a coroutine of its own while this one completes the store's
// reads, as a device would; returns fn's result.
int run_co(mem_blk_store &store, const std::function<int()> &fn)
{
	struct job {
		const std::function<int()> *fn;
		int rc;
		bool done;
	} j{&fn, 0, false};
	ruk_co_create(
		nullptr,
		[](void *a) {
			auto *j = static_cast<job *>(a);
			j->rc = (*j->fn)();
			j->done = true;
		},
		&j);
	while (!j.done) {
		store.complete();
		ruk_co_schedule();
	}
	return j.rc;
}

// The leaf ids of a tree, left to right, read straight from the store.
std::vector<u64> leaf_ids(mem_blk_store &store, u64 root)
{
	std::vector<u64> ids = {root};
	for (;;) {
		const ext_btree_blk *b = store.block(ids[0]);
		if (b->flags & EXT_BTREE_LEAF)
			return ids;
		std::vector<u64> next;
		for (u64 id : ids) {
			const ext_btree_blk *p = store.block(id);
			for (u32 i = 0; i < p->count; i++)
				next.push_back(ext_btree_blk_int_rec(p, i)->child);
		}
		ids.swap(next);
	}
}

TEST(ExtBlkArray, ListsTheLeaves)
{
	in_process([](ruk_process *) {
		struct row {
			const char *name;
			u32 n;
			u32 levels;
		} rows[] = {{"empty tree", 0, 0}, {"one leaf", 3, 1}, {"three levels", 25, 3}, {"five levels", 200, 5}};
		for (const row &r : rows) {
			SCOPED_TRACE(r.name);
			mem_blk_store store(small_blocks());
			ext_btree tree{};
			extents exts;
			for (u32 i = 0; i < r.n; i++)
				exts.push_back({100 * u64(i), 50, u8(1 + i)});
			ASSERT_EQ(ref_btree_build(store, exts, &tree), r.levels);
			store.get_pending_one_in = 2;
			ruk_ext_blk_array a;
			ruk_ext_blk_array_init(&a, &tree, &holder_cb);
			ASSERT_EQ(run_co(store, [&] { return ruk_ext_blk_array_build_co(&a); }), 0);
			if (r.n == 0) {
				EXPECT_EQ(a.count, 0u);
				EXPECT_EQ(a.ops.start(&a.ops, nullptr), 0);
				EXPECT_EQ(a.ops.state, u32(EXT_SRC_DONE));
			} else {
				EXPECT_EQ(std::vector<u64>(a.slots, a.slots + a.count), leaf_ids(store, tree.root));
				if (r.levels == 1) {
					EXPECT_EQ(a.slots[0], tree.root);
				}
			}
			ruk_ext_blk_array_fini(&a);
		}
	});
}

// Without waits the count of gets is exact: no leaf but the first is read.
TEST(ExtBlkArray, ListingReadsOnlyTheFirstLeaf)
{
	in_process([](ruk_process *) {
		mem_blk_store store(small_blocks());
		ext_btree tree{};
		ASSERT_GE(ref_btree_build(store, seeded_extents(3, 10000, 100, true), &tree), 3u);
		ruk_ext_blk_array a;
		ruk_ext_blk_array_init(&a, &tree, &holder_cb);
		const u64 gets = store.n_get;
		ASSERT_EQ(run_co(store, [&] { return ruk_ext_blk_array_build_co(&a); }), 0);
		u64 internal = 0;
		for (u64 id : store.ids())
			internal += !(store.block(id)->flags & EXT_BTREE_LEAF);
		EXPECT_EQ(store.n_get - gets, internal + 1);
		EXPECT_EQ(a.count, store.ids().size() - internal);
		ruk_ext_blk_array_fini(&a);
	});
}

// Walks the array as its owner does, reading ahead n leaves whenever get
// has nothing; returns the extents.
extents walk(mem_blk_store &store, ruk_ext_blk_array &a, u32 n)
{
	extents got;
	ruk_async w;
	test_waiter_init(&w);
	EXPECT_EQ(a.ops.start(&a.ops, &w), 0);
	while (a.ops.state == EXT_SRC_POSITIONED) {
		const ext_extent *e = a.ops.get(&a.ops, &w);
		EXPECT_EQ(w.state, RUK_ASYNC_IDLE) << "get touched the waiter";
		if (!e) {
			EXPECT_EQ(run_co(store, [&] { return ruk_ext_blk_array_preload_co(&a, n); }), 0);
			EXPECT_LE(a.preloaded - a.released, n) << "window larger than asked";
			continue;
		}
		bool ok;
		got.push_back(to_test_extent(e, store.params().xdata_size, &ok));
		a.ops.next(&a.ops);
	}
	return got;
}

TEST(ExtBlkArray, WindowOfHeldLeaves)
{
	in_process([](ruk_process *) {
		for (u32 n : {1u, 2u, 5u, 64u}) {
			SCOPED_TRACE(testing::Message() << "window " << n);
			mem_blk_store store(small_blocks(n));
			store.get_pending_one_in = 3;
			ext_btree tree{};
			const extents exts = seeded_extents(11, 50000, 300, true);
			ref_btree_build(store, exts, &tree);
			holder::reset();
			ruk_ext_blk_array a;
			ruk_ext_blk_array_init(&a, &tree, &holder_cb);
			ASSERT_EQ(run_co(store, [&] { return ruk_ext_blk_array_build_co(&a); }), 0);
			EXPECT_EQ(walk(store, a, n), exts);
			EXPECT_LE(holder::max_held, n);
			ruk_ext_blk_array_fini(&a);
			EXPECT_EQ(holder::held, 0u) << "fini left blocks held";
		}
	});
}

TEST(ExtBlkArray, FailedReadsReturnTheirError)
{
	in_process([](ruk_process *) {
		for (bool at_once : {true, false}) {
			for (bool in_listing : {true, false}) {
				SCOPED_TRACE(testing::Message() << (in_listing ? "listing" : "read-ahead") << ", "
								<< (at_once ? "at once" : "through the completion"));
				mem_blk_store store(small_blocks());
				ext_btree tree{};
				ref_btree_build(store, seeded_extents(5, 10000, 60, false), &tree);
				holder::reset();
				ruk_ext_blk_array a;
				ruk_ext_blk_array_init(&a, &tree, &holder_cb);
				if (in_listing)
					store.fail_get(store.n_get + 2, at_once, 6);
				const int built = run_co(store, [&] { return ruk_ext_blk_array_build_co(&a); });
				if (in_listing) {
					EXPECT_EQ(built, 6);
				} else {
					ASSERT_EQ(built, 0);
					store.fail_get(store.n_get + 3, at_once, 29);
					EXPECT_EQ(run_co(store, [&] { return ruk_ext_blk_array_preload_co(&a, 10); }), 29);
					EXPECT_EQ(a.preloaded, 2u) << "read ahead past the failure";
				}
				ruk_ext_blk_array_fini(&a);
				EXPECT_EQ(holder::held, 0u);
			}
		}
	});
}

// A merge of a memory tree (newer) over a level read through a block array
// (older), imported as a merge of levels does it: read ahead 64 leaves,
// import without a waiter, repeat until the merge is exhausted.
TEST(ExtBlkArray, MergeIntoImportMatchesModel)
{
	const u64 seed = test_seed("ExtBlkArray.MergeIntoImportMatchesModel");
	in_process([seed](ruk_process *) {
		std::mt19937_64 rng(seed);
		for (int trial = 0; trial < 20; trial++) {
			const u64 space = 20000 + rng() % 20000;
			const extents newer = random_extents(rng, space, rng() % 500, rng() % 2);
			const extents older = random_extents(rng, space, rng() % 2000, rng() % 2);
			SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << newer.size() << " over "
							<< older.size());
			mem_blk_store store(small_blocks(seed + trial));
			store.get_pending_one_in = 4;
			ext_btree level{}, out{};
			ref_btree_build(store, older, &level);
			test_tree mem(store.params().xdata_size);
			for (const test_extent &e : newer)
				mem.add(e);
			ext_tree_iter it;
			ext_tree_iter_init(&it, mem.tree);
			holder::reset();
			ruk_ext_blk_array a;
			ruk_ext_blk_array_init(&a, &level, &holder_cb);
			ASSERT_EQ(run_co(store, [&] { return ruk_ext_blk_array_build_co(&a); }), 0);
			extent_merge_iter m;
			extent_merge_iter_init(&m, &it.ops, &a.ops, store.params().xdata_size);
			store.init_tree(&out, EXT_BTREE_NO_BLK);
			ext_btree_imp_cursor imp{};
			imp.tree = &out;
			imp.src = &m.ops;
			u32 rounds = 0;
			while (m.ops.state != EXT_SRC_DONE) {
				ASSERT_LT(rounds++, 10000u) << "no progress";
				ASSERT_EQ(run_co(store, [&] { return ruk_ext_blk_array_preload_co(&a, 64); }), 0);
				ASSERT_EQ(ext_btree_import(&imp, nullptr), 0);
			}
			EXPECT_LE(holder::max_held, 64u);
			ext_btree_iter bi;
			ext_btree_iter_init(&bi, &out);
			std::string err;
			const extents got = collect_source(&bi.ops, store, store.params().xdata_size, &err);
			EXPECT_EQ(err, "");
			EXPECT_EQ(byte_model::overlay(space, {newer, older}).check_sequence(got), "");
			extent_merge_iter_fini(&m);
			ruk_ext_blk_array_fini(&a);
			EXPECT_EQ(holder::held, 0u);
		}
	});
}

} // namespace
