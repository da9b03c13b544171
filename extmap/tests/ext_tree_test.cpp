// Extent trees: the newest extent wins over every older one it overlaps,
// the tree stays sorted and disjoint with its terminator last, and every
// node made through the callbacks is released exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "ext_model.h"
#include "ext_tree.h"

namespace {

// The last offset of the 64-bit space. An extent that reaches it, such as {kTop - 15, 16}, has
// offset + length wrap to 0, so the "split at the top" row checks that a cut there keeps both
// pieces.
constexpr u64 kTop = ~u64(0);

TEST(ExtTree, AddEdgeCases)
{
	// Each row builds `before`, adds one extent and checks the resulting sequence, the offsets
	// handed to del, and how many nodes alloc made.
	struct row {
		const char *name;
		std::vector<test_extent> before;
		test_extent add;
		std::vector<test_extent> after;
		std::vector<u64> released; // offsets passed to del, in order
		u64 clones;		   // tails made by alloc during the add
	} rows[] = {
		{"inside one: the tail is a clone with its xdata", {{0, 100, 7}}, {10, 10, 9},
		 {{0, 10, 7}, {10, 10, 9}, {20, 80, 7}}, {}, 1},
		{"exact bounds release the old node", {{0, 10, 1}, {10, 10, 2}, {20, 10, 3}}, {10, 10, 5},
		 {{0, 10, 1}, {10, 10, 5}, {20, 10, 3}}, {10}, 0},
		{"open-ended at 0 releases everything", {{0, 10, 1}, {15, 5, 2}, {30, 0, 3}}, {0, 0, 4},
		 {{0, 0, 4}}, {0, 15, 30}, 0},
		{"terminator moves up", {{0, 10, 1}, {10, 0, 0xEE}}, {50, 0, 0xEF},
		 {{0, 10, 1}, {10, 40, 0xEE}, {50, 0, 0xEF}}, {}, 0},
		{"terminator moves down", {{0, 10, 1}, {20, 10, 2}, {40, 10, 3}, {60, 0, 0xEE}}, {25, 0, 0xEF},
		 {{0, 10, 1}, {20, 5, 2}, {25, 0, 0xEF}}, {40, 60}, 0},
		{"touching extents stay apart", {{0, 10, 1}}, {10, 10, 1}, {{0, 10, 1}, {10, 10, 1}}, {}, 0},
		{"covers some, cuts both neighbours", {{0, 10, 1}, {10, 10, 2}, {20, 10, 3}, {30, 10, 4}},
		 {5, 30, 9}, {{0, 5, 1}, {5, 30, 9}, {35, 5, 4}}, {10, 20}, 0},
		{"split at the top of the space", {{kTop - 15, 16, 1}}, {kTop - 7, 4, 2},
		 {{kTop - 15, 8, 1}, {kTop - 7, 4, 2}, {kTop - 3, 4, 1}}, {}, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		test_tree t(3);
		for (const test_extent &e : r.before)
			t.add(e);
		// The setup adds may already have released nodes, so only releases made by the add under
		// test are counted.
		t.released.clear();
		const u64 allocs = t.allocs;
		t.add(r.add);
		EXPECT_EQ(t.extents(), r.after);
		EXPECT_EQ(t.released, r.released);
		// One node for the added extent plus one per split tail. In the first row, adding {10, 10,
		// 9} inside {0, 100, 7} allocates 2: the new node and the tail {20, 80, 7}.
		EXPECT_EQ(t.allocs - allocs, 1 + r.clones);
		// Every node still allocated must be one of the extents now in the tree.
		EXPECT_EQ(t.allocs - t.dels, r.after.size()) << "a node leaked or was released twice";
	}
}

TEST(ExtTree, FindRange)
{
	test_tree t(1);
	for (const test_extent &e : std::vector<test_extent>{{0, 10, 1}, {10, 10, 2}, {40, 10, 3}, {60, 0, 4}})
		t.add(e);
	// A range overlapping no extent gives 0. A zero length runs to the end of the space, so {55,
	// 0} reaches the terminator at 60 while {50, 10} finds nothing. {20, 20} falls in the gap, but
	// {25, 20} reaches the extent at 40.
	struct row {
		ext_range r;
		int want; // value of the answer, 0 for none
	} rows[] = {
		{{10, 1}, 2},  {{5, 0}, 1},   {{0, 1}, 1},   {{9, 2}, 1},	 {{20, 1}, 0},	{{25, 10}, 0},
		{{25, 20}, 3}, {{20, 20}, 0}, {{49, 11}, 3}, {{50, 10}, 0}, {{55, 0}, 4}, {{1000, 5}, 4},
		{{kTop, 1}, 4},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "{" << r.r.offset << ", " << r.r.length << "}");
		const ext_node *n = ext_tree_find_range(t.tree, &r.r);
		EXPECT_EQ(n ? n->ext.xdata[0] : 0, r.want);
	}
	// An empty tree gives NULL even for the open range from 0.
	test_tree empty(1);
	const ext_range any = {0, 0};
	EXPECT_EQ(ext_tree_find_range(empty.tree, &any), nullptr);
}

TEST(ExtTree, EmptyIteratorIsExhaustedAtStart)
{
	test_tree t(1);
	ext_tree_iter it;
	ext_tree_iter_init(&it, t.tree);
	// A memory tree iterator is started with a NULL waiter, and an empty tree is DONE at once.
	EXPECT_EQ(it.ops.start(&it.ops, nullptr), 0);
	EXPECT_EQ(it.ops.state, EXT_SRC_DONE);
}

TEST(ExtTree, CleanupReleasesInAscendingOrder)
{
	std::mt19937_64 rng(test_seed("CleanupReleasesInAscendingOrder"));
	// The offsets are 10 apart and the extents 5 long, so no add cuts another and every node
	// survives until cleanup, whatever the insertion order.
	for (u32 n : {0u, 1u, 2u, 7u, 1000u}) {
		SCOPED_TRACE(n);
		std::vector<u64> offs(n);
		for (u32 i = 0; i < n; i++)
			offs[i] = 10 * u64(i);
		std::shuffle(offs.begin(), offs.end(), rng);
		test_tree t(1);
		for (u64 o : offs)
			t.add({o, 5, 1});
		t.cleanup();
		std::sort(offs.begin(), offs.end());
		EXPECT_EQ(t.released, offs);
		EXPECT_EQ(ext_tree_get_first(t.tree), nullptr);
	}
}

// 100,000 random adds below a moving terminator against the byte model.
TEST(ExtTree, MatchesByteModel)
{
	constexpr u64 kSpace = 1 << 20;
	std::mt19937_64 rng(test_seed("MatchesByteModel"));
	byte_model model(kSpace);
	u64 terminator = kSpace / 2;
	u64 allocs = 0, dels = 0;
	{
		test_tree t(5);
		auto add = [&](const test_extent &e) {
			t.add(e);
			model.apply(e);
		};
		add({terminator, 0, 0xEE});
		for (int step = 1; step <= 100000; step++) {
			// The terminator also moves when it reaches 0, because rng() % terminator below would
			// then divide by zero.
			if (rng() % 500 == 0 || terminator == 0) {
				terminator = rng() % kSpace;
				add({terminator, 0, u8(rng())});
			} else {
				// Finite adds stay below the terminator, since one inside an open-ended extent
				// stops the program, as the death test below shows.
				const u64 off = rng() % terminator;
				const u64 room = terminator - off;
				// Nine steps in ten cap the length at 256, the rest at 16384, and never past the
				// terminator.
				const u64 len = 1 + rng() % std::min<u64>(room, rng() % 10 ? 256 : 16384);
				add({off, len, u8(1 + rng() % 255)});
			}
			// The full checks run only every 1000th step.
			if (step % 1000)
				continue;
			const std::vector<test_extent> seq = t.extents();
			ASSERT_EQ(model.check_sequence(seq), "") << "after step " << step;
			// Only the position of the terminator is checked, because its value changes with each
			// move.
			ASSERT_EQ(seq.back(), (test_extent{terminator, 0, seq.back().value})) << "terminator not last";
			ASSERT_EQ(t.allocs - t.dels, seq.size());
			// The iterator yields what get_first/get_next walk.
			ext_tree_iter it;
			ext_tree_iter_init(&it, t.tree);
			ASSERT_EQ(it.ops.start(&it.ops, nullptr), 0);
			for (const ext_node *n = ext_tree_get_first(t.tree); n; n = ext_tree_get_next(n)) {
				ASSERT_EQ(it.ops.state, EXT_SRC_POSITIONED);
				// get yields the node's own extent, not a copy.
				ASSERT_EQ(it.ops.get(&it.ops, nullptr), &n->ext);
				it.ops.next(&it.ops);
			}
			ASSERT_EQ(it.ops.state, EXT_SRC_DONE);
		}
		t.cleanup();
		// The counts are read after cleanup and before `t` leaves the scope.
		allocs = t.allocs;
		dels = t.dels;
	}
	EXPECT_EQ(allocs, dels) << "alloc and del do not balance";
}

TEST(ExtTreeDeath, BadTableAndOpenEndedCutsStop)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	ext_tree bad;
	// A NULL table gives callbacks that each stop with a BUG naming itself, as the first four rows
	// expect.
	ext_tree_init(&bad, nullptr);
	extent_buf e({0, 10, 1}, 1);
	const ext_range cut = {2, 3};
	struct row {
		const char *name;
		std::function<void()> run;
		const char *stop;
	} rows[] = {
		{"alloc", [&] { ext_tree_add_new_ex(&bad, e.get(), 0); }, "ext_bad_alloc"},
		{"trim", [&] { bad.cb->trim(&bad, nullptr, &cut); }, "ext_bad_trim"},
		{"split", [&] { bad.cb->split(&bad, nullptr, &cut); }, "ext_bad_split"},
		{"del", [&] { bad.cb->del(&bad, nullptr); }, "ext_bad_del"},
		{"a finite extent inside a terminator",
		 [] {
			 test_tree t(1);
			 t.add({0, 0, 1});
			 // The tree already ends in a terminator at 0, so this finite extent lands inside it.
			 t.add({10, 5, 2});
		 },
		 "ext_tree_split"},
		{"split of an open-ended extent",
		 [] {
			 test_tree t(1);
			 const ext_range c = {20, 5};
			 ext_tree_split(t.tree, t.add({10, 0, 1}), &c);
		 },
		 "ext_tree_split"},
		{"head cut of an open-ended extent",
		 [] {
			 test_tree t(1);
			 const ext_range c = {10, 5};
			 ext_tree_trim(t.tree, t.add({10, 0, 1}), &c);
		 },
		 "ext_tree_trim"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Each stop must name the ext_tree function that detected it, whatever the line number.
		EXPECT_DEATH(r.run(), std::string("BUG at ext_tree:[0-9]+ in ") + r.stop);
	}
}

} // namespace
