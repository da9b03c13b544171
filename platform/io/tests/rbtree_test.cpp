/*
 * Tests the intrusive red-black tree by checking its colour and link rules directly and comparing
 * its contents with a reference. The first test inserts and deletes items under a seeded random
 * sequence, with many equal keys, and compares the in-order walk with a std::multiset. The second
 * part builds an interval tree on the augmented insert and delete calls, with range_propagate
 * keeping each node's max. The interval tests check that max stays correct and that overlaps
 * agrees with a brute-force scan. null_propagations is shared between the interval tests, so each
 * test resets it before use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ruk/random.h"
#include "ruk/rbtree.h"

namespace {

// A null child counts as black, and a set low bit of rb_parent_color means black.
bool black(const rb_node *n) { return !n || (n->rb_parent_color & 1); }

// Checks colours, black heights and parent links below `n`; returns the
// black height or -1 after recording the first fault in `err`.
int check_subtree(const rb_node *n, const rb_node *parent, std::string &err)
{
	// Null leaves count one, so a black node with two null children has black height 2.
	if (!n)
		return 1;
	if (rb_parent(n) != parent) {
		err = "parent link";
		return -1;
	}
	if (!black(n) && (!black(n->rb_left) || !black(n->rb_right))) {
		err = "red node with a red child";
		return -1;
	}
	const int l = check_subtree(n->rb_left, n, err);
	const int r = check_subtree(n->rb_right, n, err);
	if (l < 0 || r < 0)
		return -1;
	if (l != r) {
		err = "black heights differ";
		return -1;
	}
	// Only black nodes add to the height, so a red node returns the same height as its children.
	return l + (black(n) ? 1 : 0);
}

std::string check_tree(const rb_root &root)
{
	std::string err;
	// check_subtree cannot tell the root from other nodes, so the root's colour is tested here.
	if (root.rb_node && !black(root.rb_node))
		return "red root";
	check_subtree(root.rb_node, nullptr, err);
	return err;
}

// In-order nodes by rb_first/rb_next, checked against rb_last/rb_prev.
std::vector<rb_node *> walk(const rb_root &root)
{
	std::vector<rb_node *> fwd, back;
	for (rb_node *n = rb_first(&root); n; n = rb_next(n))
		fwd.push_back(n);
	for (rb_node *n = rb_last(&root); n; n = rb_prev(n))
		back.push_back(n);
	std::reverse(back.begin(), back.end());
	// Comparing both walks catches a fault in either rb_next or rb_prev.
	EXPECT_EQ(fwd, back);
	return fwd;
}

struct item {
	rb_node node;
	u64 key;
	bool in_tree;
};

item *item_of(rb_node *n) { return rb_entry(n, item, node); }

void insert_item(rb_root *root, item *it)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		// Equal keys go right, so a key inserted later comes after the keys already there that
		// equal it.
		link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_fixup(root, &it->node);
}

TEST(RbTree, ToggleModelAgainstMultiset)
{
	// The node is three pointers, so the colour has to share the parent word, as black() reads it.
	static_assert(sizeof(rb_node) == 3 * sizeof(void *));
	constexpr int slots = 3000, steps = 200000, check_every = 1000;
	std::vector<item> items(slots);
	std::multiset<u64> model;
	rb_root root = RB_ROOT_INIT;
	ruk_rand_state rs;
	ruk_srandom(&rs, 0x5eed);

	for (int step = 1; step <= steps; step++) {
		item &it = items[ruk_rand_range(&rs, 0, slots - 1)];
		if (it.in_tree) {
			rb_delete(&root, &it.node);
			// erase(find) removes one copy, whereas erase(key) would drop every equal key.
			model.erase(model.find(it.key));
		} else {
			// 3000 slots over 1000 keys give about three items per key when all are present.
			it.key = ruk_rand_range(&rs, 0, 999); // plenty of equal keys
			insert_item(&root, &it);
			model.insert(it.key);
		}
		it.in_tree = !it.in_tree;
		if (step % check_every)
			continue;
		ASSERT_EQ(check_tree(root), "") << "step " << step;
		std::vector<u64> keys;
		for (rb_node *n : walk(root))
			keys.push_back(item_of(n)->key);
		// The multiset iterates in sorted order, which the in-order walk must match key for key.
		ASSERT_TRUE(std::equal(keys.begin(), keys.end(), model.begin(), model.end()))
			<< "step " << step;
	}
	for (item &it : items)
		if (it.in_tree)
			rb_delete(&root, &it.node);
	EXPECT_TRUE(rb_empty_root(&root));
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
}

// Interval tree: half-open ranges ordered by (start, end), an equal range
// going before the present one; `max` is the largest end in the subtree.
struct range {
	rb_node node;
	s32 start, end, max;
};

range *range_of(rb_node *n) { return rb_entry(n, range, node); }

int null_propagations;

void range_propagate(rb_node *n)
{
	if (!n) {
		null_propagations++;
		return;
	}
	range *r = range_of(n);
	// The new max is built from the children's stored max, so the children must be up to date
	// before their parent.
	r->max = r->end;
	if (n->rb_left)
		r->max = std::max(r->max, range_of(n->rb_left)->max);
	if (n->rb_right)
		r->max = std::max(r->max, range_of(n->rb_right)->max);
}

s32 recompute_max(rb_node *n, std::string &err)
{
	// INT32_MIN never wins the std::max, so an empty subtree adds nothing.
	if (!n)
		return INT32_MIN;
	const range *r = range_of(n);
	const s32 m = std::max({r->end, recompute_max(n->rb_left, err), recompute_max(n->rb_right, err)});
	// Only the first stale node found is named.
	if (m != r->max && err.empty())
		err = "stale max at [" + std::to_string(r->start) + "," + std::to_string(r->end) + ")";
	return m;
}

struct interval_tree {
	rb_root root = RB_ROOT_INIT;

	void insert(range *r)
	{
		rb_node **link = &root.rb_node, *parent = nullptr;
		while (*link) {
			parent = *link;
			const range *p = range_of(parent);
			// An equal range counts as lower, so it goes into the left subtree.
			const bool lower = r->start < p->start || (r->start == p->start && r->end <= p->end);
			link = lower ? &parent->rb_left : &parent->rb_right;
		}
		rb_link_node(&r->node, parent, link);
		rb_insert_fixup_augmented(&root, &r->node, range_propagate);
	}

	void remove(range *r) { rb_delete_augmented(&root, &r->node, range_propagate); }

	range *find(s32 start, s32 end)
	{
		for (rb_node *n = root.rb_node; n;) {
			range *r = range_of(n);
			if (r->start == start && r->end == end)
				return r;
			const bool lower = start < r->start || (start == r->start && end < r->end);
			n = lower ? n->rb_left : n->rb_right;
		}
		return nullptr;
	}

	// A range with start < hi and lo < end, found through the max values.
	range *overlaps(s32 lo, s32 hi)
	{
		for (rb_node *n = root.rb_node; n;) {
			range *r = range_of(n);
			if (r->start < hi && lo < r->end)
				return r;
			// If some end in the left subtree is above lo but no range there overlaps, those
			// ranges start at or after hi. The right subtree starts no earlier, so taking the left
			// branch misses nothing.
			n = n->rb_left && range_of(n->rb_left)->max > lo ? n->rb_left : n->rb_right;
		}
		return nullptr;
	}

	std::string check()
	{
		std::string err = check_tree(root);
		if (err.empty())
			recompute_max(root.rb_node, err);
		const range *prev = nullptr;
		for (rb_node *n : walk(root)) {
			const range *r = range_of(n);
			if (prev && (prev->start > r->start || (prev->start == r->start && prev->end > r->end)))
				err = "order";
			prev = r;
		}
		// Any call to the callback with NULL counts as a fault, even when max is correct.
		if (null_propagations)
			err = "propagate called with NULL";
		return err;
	}
};

TEST(RbTree, IntervalTreeFixedRanges)
{
	null_propagations = 0;
	interval_tree t;
	// The last [0,10) duplicates the first and tests equal keys.
	std::vector<range> rs = {{{}, 0, 10, 0}, {{}, 1, 11, 0}, {{}, 4, 14, 0},
				 {{}, 3, 13, 0}, {{}, 2, 12, 0}, {{}, 0, 10, 0}};
	for (range &r : rs) {
		t.insert(&r);
		ASSERT_EQ(t.check(), "");
	}
	// Two identical ranges come back and go one after the other.
	for (int i = 0; i < 2; i++) {
		range *r = t.find(0, 10);
		ASSERT_NE(r, nullptr);
		t.remove(r);
		ASSERT_EQ(t.check(), "");
	}
	EXPECT_EQ(t.find(0, 10), nullptr);
	for (s32 s = 1; s <= 4; s++)
		EXPECT_NE(t.find(s, s + 10), nullptr);

	// Overlap is strict at both ends.
	EXPECT_EQ(t.overlaps(-1, 1), nullptr); // [1,11) starts at 1
	// [1,11) overlaps because 1 < 2 and -1 < 11.
	EXPECT_NE(t.overlaps(-1, 2), nullptr);
	// The largest end is 14, and since 14 < 14 is false, no range overlaps.
	EXPECT_EQ(t.overlaps(14, 15), nullptr);
	EXPECT_NE(t.overlaps(13, 15), nullptr);
	for (s32 s = 1; s <= 4; s++) {
		t.remove(t.find(s, s + 10));
		ASSERT_EQ(t.check(), "");
	}
	EXPECT_TRUE(rb_empty_root(&t.root));
}

TEST(RbTree, IntervalTreeRandomOpsKeepMax)
{
	null_propagations = 0;
	constexpr int slots = 400, ops = 6000;
	std::vector<range> rs(slots);
	std::vector<bool> in(slots);
	interval_tree t;
	ruk_rand_state st;
	ruk_srandom(&st, 42);
	for (int op = 0; op < ops; op++) {
		const size_t i = ruk_rand_range(&st, 0, slots - 1);
		range &r = rs[i];
		if (in[i]) {
			t.remove(&r);
		} else {
			const s32 a = (s32)ruk_rand_range(&st, 0, 5000), len = (s32)ruk_rand_range(&st, 1, 300);
			r.start = a;
			r.end = a + len;
			t.insert(&r);
		}
		in[i] = !in[i];
		ASSERT_EQ(t.check(), "") << "op " << op;

		// The max-guided query agrees with a brute-force scan.
		const s32 lo = (s32)ruk_rand_range(&st, 0, 5400), hi = lo + (s32)ruk_rand_range(&st, 1, 50);
		// lo runs to 5400, past the largest possible end of 5300, so some queries must find
		// nothing.
		bool any = false;
		for (int j = 0; j < slots; j++)
			any |= in[j] && rs[j].start < hi && lo < rs[j].end;
		range *hit = t.overlaps(lo, hi);
		ASSERT_EQ(hit != nullptr, any) << "op " << op << " query [" << lo << "," << hi << ")";
		if (hit) {
			ASSERT_TRUE(hit->start < hi && lo < hit->end);
		}
	}
}

} // namespace
