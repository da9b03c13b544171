// priority-queue-check: the min-heap's order, links and counts through
// inserts, pops, deletes of any entry and re-weighs both ways, on small heaps
// verified after every step and on large ones checked by what they yield.
// No runtime process; a failed check is a bug stop.
#include <vector>

#include <ruk/log.h>
#include <ruk/minheap.h>
#include <ruk/random.h>

#include <ruk/args.h>

namespace {

struct entry {
	struct mh_node node;
	u64 key;
};

int cmp_entries(const mh_node *a, const mh_node *b)
{
	const u64 x = ruk_container_of(a, entry, node)->key, y = ruk_container_of(b, entry, node)->key;
	return x < y ? -1 : x > y;
}

u64 key_of(const mh_node *n)
{
	return ruk_container_of(n, entry, node)->key;
}

ruk_rand_state g_rand;
mh_heap g_heap;
std::vector<entry> g_entries;
bool g_verify;
u64 g_zeros, g_odds; // keys of the last fill

// Level by level: every parent link names its parent, no child compares
// smaller than its parent, `count` nodes, and `last` is the node at position
// count.
void mh_verify(const mh_heap *h)
{
	if (h->count == 0) {
		RUK_CHECK(!h->last && !h->root);
		return;
	}
	RUK_CHECK(h->root && !h->root->parent);
	std::vector<const mh_node *> level{h->root};
	level.reserve(h->count);
	for (size_t i = 0; i < level.size(); i++) {
		const mh_node *n = level[i];
		for (const mh_node *c : {n->left, n->right}) {
			if (!c)
				continue;
			RUK_CHECK(c->parent == n);
			RUK_CHECK(cmp_entries(c, n) >= 0);
			level.push_back(c);
		}
	}
	RUK_CHECK(level.size() == h->count);
	RUK_CHECK(h->last == level.back());
	RUK_CHECK(h->last == mh_node_at(h, h->count));
}

void verify()
{
	if (g_verify)
		mh_verify(&g_heap);
}

// Keys rising by 0 to 4 from 0, shuffled, then inserted in array order.
void fill(size_t n)
{
	g_entries.assign(n, entry{});
	g_zeros = g_odds = 0;
	u64 k = 0;
	for (size_t i = 0; i < n; i++) {
		if (i)
			k += ruk_rand_range(&g_rand, 0, 4);
		g_entries[i].key = k;
		g_zeros += k == 0;
		g_odds += k & 1;
	}
	for (size_t i = 0; i < n; i++)
		std::swap(g_entries[i], g_entries[ruk_rand_range(&g_rand, i, n - 1)]);
	mh_init(&g_heap, cmp_entries);
	for (entry &e : g_entries) {
		mh_insert(&g_heap, &e.node);
		verify();
	}
}

void pop()
{
	mh_delete(&g_heap, g_heap.root);
	verify();
}

void check_sorted()
{
	RUK_CHECK(key_of(g_heap.root) == 0);
	u64 prev = 0;
	while (g_heap.root) {
		const u64 k = key_of(g_heap.root);
		RUK_CHECK(k >= prev);
		prev = k;
		pop();
	}
	RUK_CHECK(g_heap.count == 0);
}

// Deleting every odd key from wherever it sits leaves only even roots.
void big_test1()
{
	for (entry &e : g_entries) {
		if (e.key & 1) {
			mh_delete(&g_heap, &e.node);
			verify();
		}
	}
	while (g_heap.root) {
		RUK_CHECK(!(key_of(g_heap.root) & 1));
		pop();
	}
}

// Odd keys re-weighed up to 0 come out first with the zeros.
void big_test2()
{
	for (entry &e : g_entries) {
		if (e.key & 1) {
			e.key = 0;
			mh_reweigh_node(&g_heap, &e.node);
			verify();
		}
	}
	u64 popped = 0;
	while (g_heap.root && key_of(g_heap.root) == 0) {
		popped++;
		pop();
	}
	RUK_CHECK(popped == g_zeros + g_odds);
}

// Odd keys re-weighed down to the largest key come out last.
void big_test3()
{
	for (entry &e : g_entries) {
		if (e.key & 1) {
			e.key = UINT64_MAX;
			mh_reweigh_node(&g_heap, &e.node);
			verify();
		}
	}
	u64 maxed = 0;
	while (g_heap.root) {
		maxed += key_of(g_heap.root) == UINT64_MAX;
		pop();
	}
	RUK_CHECK(maxed == g_odds);
}

void rounds(int count, size_t n, bool verify_on)
{
	g_verify = verify_on;
	for (int r = 0; r < count; r++) {
		fill(n);
		check_sorted();
		fill(n);
		big_test1();
		fill(n);
		big_test2();
		fill(n);
		big_test3();
	}
}

// Keys 1, 2, 0: the 0 entry rises to the root, the 1 entry ends last.
void initial_test()
{
	entry e[3] = {};
	e[0].key = 1, e[1].key = 2, e[2].key = 0;
	mh_init(&g_heap, cmp_entries);
	for (entry &x : e)
		mh_insert(&g_heap, &x.node);
	RUK_CHECK(g_heap.root == &e[2].node);
	RUK_CHECK(g_heap.last == &e[0].node);
	mh_verify(&g_heap);
}

} // namespace

int main(int argc, char **argv)
{
	ruk_srandom(&g_rand, heap_seed(argc, argv));
	initial_test();
	rounds(100, 7, true);
	rounds(1000, 2047, false);
	return 0;
}
