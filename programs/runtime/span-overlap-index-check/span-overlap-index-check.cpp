// span-overlap-index-check: an interval tree of half-open ranges on the
// augmented red-black tree, checked by fixed inserts, lookups, removals and
// overlap queries, then timed over random ranges. No runtime process; a
// failed check is the C library's assertion with the checked expression.
//
// Ranges are ordered by (start, end); an equal range goes before the one
// present. Each node's `max` is the largest end in its subtree, kept by
// range_propagate on every node the tree's fix-ups change.

// Every check below is an assert, some with side effects: they must never
// compile away.
#undef NDEBUG
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <ruk/mem.h>
#include <ruk/rbtree.h>

#include <ruk/args.h>

namespace {

struct range {
	struct rb_node rb;
	s32 start, end, max;
};

struct rb_root root = RB_ROOT_INIT;
// Keeps the compiler from dropping timed queries whose result is unused.
struct range *volatile overlap_sink;

struct range *range_of(struct rb_node *node)
{
	return rb_entry(node, struct range, rb);
}

void range_propagate(struct rb_node *node)
{
	assert(node);
	struct range *r = range_of(node);
	r->max = r->end;
	if (node->rb_left && range_of(node->rb_left)->max > r->max)
		r->max = range_of(node->rb_left)->max;
	if (node->rb_right && range_of(node->rb_right)->max > r->max)
		r->max = range_of(node->rb_right)->max;
}

// Recomputes the subtree's max into *max; returns the count of nodes whose
// stored max differs from it.
int check_max_at(struct rb_node *node, s32 *max)
{
	if (!node)
		return 0;
	const struct range *r = range_of(node);
	s32 m = r->end, sub;
	int bad = 0;
	if (node->rb_left) {
		bad += check_max_at(node->rb_left, &sub);
		m = sub > m ? sub : m;
	}
	if (node->rb_right) {
		bad += check_max_at(node->rb_right, &sub);
		m = sub > m ? sub : m;
	}
	*max = m;
	return bad + (r->max != m);
}

int check_max()
{
	s32 max;
	return check_max_at(root.rb_node, &max);
}

// The count of in-order neighbours whose (start, end) decreases.
int check_order()
{
	int bad = 0;
	const struct range *prev = NULL;
	for (struct rb_node *n = rb_first(&root); n; n = rb_next(n)) {
		const struct range *r = range_of(n);
		if (prev && (prev->start > r->start || (prev->start == r->start && prev->end > r->end)))
			bad++;
		prev = r;
	}
	return bad;
}

struct range *insert_range(s32 start, s32 end)
{
	struct range *r = static_cast<struct range *>(ruk_malloc_nofail(sizeof(*r)));
	r->start = start;
	r->end = end;
	r->max = end;
	struct rb_node **link = &root.rb_node, *parent = NULL;
	while (*link) {
		parent = *link;
		const struct range *p = range_of(parent);
		const bool before = start < p->start || (start == p->start && end <= p->end);
		link = before ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&r->rb, parent, link);
	rb_insert_fixup_augmented(&root, &r->rb, range_propagate);
	assert(!check_max());
	assert(!check_order());
	return r;
}

void delete_range(struct range *r)
{
	rb_delete_augmented(&root, &r->rb, range_propagate);
	ruk_free(r);
	assert(!check_max());
	assert(!check_order());
}

struct range *find_range(s32 start, s32 end)
{
	for (struct rb_node *n = root.rb_node; n;) {
		struct range *r = range_of(n);
		if (r->start == start && r->end == end)
			return r;
		const bool before = start < r->start || (start == r->start && end < r->end);
		n = before ? n->rb_left : n->rb_right;
	}
	return NULL;
}

// A range with start < hi and lo < end. When the lower subtree reaches past
// lo but holds no overlap, every range there starts at or after hi, and so
// does every range on the higher side: going lower is never a wrong turn.
struct range *overlaps(s32 lo, s32 hi)
{
	for (struct rb_node *n = root.rb_node; n;) {
		struct range *r = range_of(n);
		if (r->start < hi && lo < r->end)
			return r;
		n = n->rb_left && range_of(n->rb_left)->max > lo ? n->rb_left : n->rb_right;
	}
	return NULL;
}

void delete_all()
{
	while (!rb_empty_root(&root))
		delete_range(range_of(rb_first(&root)));
}

void insert_all(const s32 (*ranges)[2], int n)
{
	for (int i = 0; i < n; i++)
		insert_range(ranges[i][0], ranges[i][1]);
}

void test_simple()
{
	static const s32 ranges[][2] = {{0, 10}, {1, 11}, {4, 14}, {3, 13}, {2, 12}, {0, 10}};
	insert_all(ranges, 6);
	struct range *range;
	assert((range = find_range(0, 10)));
	delete_range(range);
	assert((range = find_range(0, 10)));
	delete_range(range);
	assert(!find_range(0, 10));
	assert(find_range(1, 11));
	assert(find_range(2, 12));
	assert(find_range(3, 13));
	assert(find_range(4, 14));
}

void test_overlaps()
{
	static const s32 ranges[][2] = {{0, 10}, {1, 11}, {4, 14}, {3, 13}, {0, 10}, {2, 12}};
	insert_all(ranges, 6);
	assert(!overlaps(-1, 0));
	assert(!overlaps(14, 15));
	assert(overlaps(-1, 1));
	assert(overlaps(13, 15));
	assert(overlaps(-1, 15));
	struct range *range;
	for (s32 s = 1; s <= 4; s++) {
		assert((range = find_range(s, s + 10)));
		delete_range(range);
	}
	assert(!overlaps(10, 11));
	assert(!overlaps(11, 12));
	assert(!overlaps(12, 13));
	assert(!overlaps(13, 14));
	assert(!overlaps(10, 15));
	assert((range = overlaps(9, 10)));
	delete_range(range);
	assert((range = overlaps(9, 10)));
	delete_range(range);
	assert(!overlaps(9, 10));
}

void test_performance()
{
	srand(time(NULL));
	for (int i = 0; i < 2000; i++) {
		const s32 a = rand(), b = rand();
		insert_range(a < b ? a : b, a < b ? b : a);
	}
	for (int i = 0; i < 10000000; i++) {
		const s32 a = rand(), b = rand();
		overlap_sink = overlaps(a < b ? a : b, a < b ? b : a);
	}
}

void run_test(const char *name, void (*test)())
{
	printf("start test: %s\n", name);
	test();
	delete_all();
	printf("finished test: %s\n", name);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	run_test("simple inserts, lookups and removes of ranges", test_simple);
	run_test("check for overlapping ranges", test_overlaps);
	run_test("just a bit more overlaps to check performance", test_performance);
	return 0;
}
