// extent-btree-random-check: the extent tree, the extent B-tree with its
// import, lookups and cursors, and the merge iterator against a plain byte
// model, for as long as it runs.
//
// A 100,000,000-byte model holds the value of every byte below the current
// size (0 where nothing was written). The main tree mirrors it as extents
// ending in an open-ended terminator at the size; the delta tree holds every
// change since the last merge test and the snapshot tree the main tree as
// it was then. Iteration i writes a random extent, and every 13th checks a
// point, every 17th truncates, every 19th builds a B-tree from the main tree
// and checks its lookups and iterators, every 23rd does the same with zero
// extents filtered out, and every 29th checks that the delta laid over the
// snapshot gives the main tree. B-tree blocks live in memory; saves and
// reads answer "pending" at random and blocks are evicted, and every call
// that had to wait is simply made again. A "*" goes to standard output every
// 256 iterations.
//
// The C library's random() is never seeded, so every run is the same. Any
// difference stops the program through ruk_bug_at naming the check's
// function. No runtime process, no file, no end.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ruk/args.h>
#include "ext_btree.h"
#include "ext_merge.h"
#include "ext_tree.h"
#include "ruk/log.h"
#include "ruk/mem.h"

#define CHECK(cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site check_site_ = {"extent-btree-random-check", __func__, __LINE__}; \
			ruk_bug_at(&check_site_); \
		} \
	} while (0)

namespace {

constexpr u32 kSpace = 100000000;
constexpr u32 kXdata = 1;			   // the value byte
constexpr size_t kNodeSize = sizeof(ext_node) + kXdata; // 41 bytes
constexpr u32 kRecords = 16;			   // per B-tree block
constexpr u32 kRangeChecks = 100;

u8 g_model[kSpace];
u32 g_size;

ext_tree g_main, g_delta, g_snap;

u8 value_of(const ext_extent *e)
{
	return e->xdata[0];
}

ext_node *new_node(u64 offset, u64 length, u8 value)
{
	static ruk_alloc_site site;
	auto *n = static_cast<ext_node *>(__ruk_malloc(&site, "extent-btree-random-check:72", 1, kNodeSize));
	n->ext.offset = offset;
	n->ext.length = length;
	n->ext.xdata[0] = value;
	return n;
}

ext_node *ext_alloc_cb(ext_tree *, const ext_extent *e, uintptr_t)
{
	static ruk_alloc_site site;
	auto *n = static_cast<ext_node *>(__ruk_malloc(&site, "extent-btree-random-check:81", 1, kNodeSize));
	n->ext.offset = e->offset;
	n->ext.length = e->length;
	n->ext.xdata[0] = value_of(e);
	return n;
}

void ext_del_cb(ext_tree *, ext_node *n)
{
	RUK_TRACE(7, "%u [%u] = %u", u32(n->ext.offset), u32(n->ext.length), u32(value_of(&n->ext)));
	__ruk_free(n);
}

const ext_tree_cb g_tree_cb = {ext_alloc_cb, ext_tree_trim, ext_tree_split, ext_del_cb};

// The block store: each block follows a 32-byte prefix whose last two
// words are the block's handle. Blocks given back with put_blk stay
// readable in the store list until the end of the test step.
struct blk_prefix {
	blk_prefix *next, *prev;
	ext_btree_handle handle; // blk NULL while the block counts as not resident
};
static_assert(sizeof(blk_prefix) == 32, "a 32-byte prefix");

blk_prefix g_store = {&g_store, &g_store, {}};
u64 g_allocated, g_saved, g_put;

blk_prefix *prefix_of(ext_btree_blk *blk)
{
	return reinterpret_cast<blk_prefix *>(blk) - 1;
}

ext_btree_blk *new_blk(ext_btree *tree, u32 is_leaf)
{
	static ruk_alloc_site site;
	const u32 rec = is_leaf ? ((tree->xdata_size + 7) & ~7u) + 16 : EXT_BTREE_INT_REC_SIZE;
	const u32 size = EXT_BTREE_HDR_SIZE + kRecords * rec;
	auto *p = static_cast<blk_prefix *>(
		__ruk_malloc(&site, "extent-btree-random-check:193", 1, sizeof(blk_prefix) + size));
	p->next = p->prev = p;
	p->handle = {};
	auto *blk = reinterpret_cast<ext_btree_blk *>(p + 1);
	blk->size = size;
	blk->rec_size = rec;
	blk->capacity = kRecords;
	g_allocated++;
	return blk;
}

// The id is the block's address; with a waiter, 1 save in 4 is pending.
int save_blk(ext_btree *, ext_btree_blk *blk, ruk_async *waiter)
{
	g_saved++;
	blk->id = reinterpret_cast<u64>(blk);
	if (waiter && (random() & 3) == 0) {
		waiter->state = RUK_ASYNC_PENDING;
		return RUK_ASYNC_PENDING;
	}
	return 0;
}

void put_blk(ext_btree *, ext_btree_blk *blk)
{
	blk_prefix *p = prefix_of(blk);
	p->next = g_store.next;
	p->prev = &g_store;
	g_store.next->prev = p;
	g_store.next = p;
	g_put++;
}

// A read of a block that is not resident is pending once when the caller
// can wait; the next call finds it resident.
ext_btree_handle *get_blk(ext_btree *, u64 id, ruk_async *waiter)
{
	CHECK(id != EXT_BTREE_NO_BLK);
	auto *blk = reinterpret_cast<ext_btree_blk *>(id);
	CHECK(blk->id == id);
	blk_prefix *p = prefix_of(blk);
	p->handle.generation++;
	const bool resident = p->handle.blk != nullptr;
	p->handle.blk = blk;
	if (waiter && !resident) {
		waiter->state = RUK_ASYNC_PENDING;
		return nullptr;
	}
	return &p->handle;
}

const ext_btree_cb g_bt_cb = {new_blk, save_blk, put_blk, get_blk};

// In 1 step in 4, each block of the store is evicted with chance 1 in 4.
void maybe_evict()
{
	if (random() & 3)
		return;
	for (blk_prefix *p = g_store.next; p != &g_store; p = p->next) {
		if ((random() & 3) == 0) {
			p->handle.generation++;
			p->handle.blk = nullptr;
		}
	}
}

void free_store()
{
	for (blk_prefix *p = g_store.next, *n; p != &g_store; p = n) {
		n = p->next;
		__ruk_free(p);
	}
	g_store.next = g_store.prev = &g_store;
}

void check_counts()
{
	CHECK(g_allocated == g_saved);
	CHECK(g_saved == g_put);
}

// A call that answered "pending" is made again once the waiter is reset.
void resume(int rc, ruk_async *waiter)
{
	CHECK(rc == RUK_ASYNC_PENDING);
	CHECK(waiter->state == RUK_ASYNC_PENDING);
	waiter->state = RUK_ASYNC_IDLE;
}

bool same(const ext_extent *e, const ext_node *n)
{
	return e->offset == n->ext.offset && e->length == n->ext.length && value_of(e) == value_of(&n->ext);
}

void add_both(u64 offset, u64 length, u8 value)
{
	ext_tree_add(&g_main, new_node(offset, length, value));
	ext_tree_add(&g_delta, new_node(offset, length, value));
}

void test_set_ext()
{
	const u32 offset = u32(random() % g_size);
	CHECK(offset < g_size);
	const u32 length = u32(random() % (g_size - offset) + 1);
	const long r = random();
	const u8 value = u8(r + r / 255 + 1); // (r % 255) + 1
	RUK_TRACE(7, "%u [%u] = %u", offset, length, u32(value));
	CHECK(value != 0);
	CHECK(length != 0);
	CHECK(u64(offset) + length <= g_size);
	add_both(offset, length, value);
	memset(g_model + offset, value, length);
}

void test_point()
{
	const u32 a = u32(random() % kSpace);
	const ext_range r = {a, 1};
	const ext_node *e = ext_tree_find_range(&g_main, &r);
	if (a < g_size) {
		if (e) {
			CHECK(value_of(&e->ext) == g_model[a]);
			CHECK(e->ext.length != 0);
			CHECK(e->ext.offset <= a && a < e->ext.offset + e->ext.length);
		} else {
			CHECK(g_model[a] == 0);
		}
	} else {
		CHECK(e != nullptr);
		CHECK(e->ext.length == 0);
		CHECK(e->ext.offset == g_size);
		CHECK(value_of(&e->ext) == 0);
		CHECK(g_model[a] == 0);
	}
	if (e) {
		const ext_node *next = ext_tree_get_next(e);
		CHECK((next == nullptr) == (e->ext.length == 0));
		CHECK(!next || next->ext.offset >= e->ext.offset + e->ext.length);
	}
	const ext_node *last = ext_tree_get_last(&g_main);
	CHECK(last != nullptr);
	CHECK(last->ext.length == 0);
	CHECK(last->ext.offset == g_size);
}

void truncate_to(u32 size)
{
	RUK_TRACE(7, "%u", size);
	add_both(size, 0, 0);
	if (size < g_size)
		memset(g_model + size, 0, g_size - size);
	g_size = size;
}

void test_truncate()
{
	truncate_to(u32(random() % kSpace));
}

int zero_extent_flt(ext_btree *, const ext_extent *e)
{
	return value_of(e) == 0;
}

// Holds back 1 extent in 4 while the buffer is empty; it is imported later.
int test_combine_cb(ext_btree *tree, const ext_extent *e, ext_extent *buf, int buf_full)
{
	if (buf_full || (random() & 3) != 0)
		return 0;
	memcpy(buf, e, sizeof(ext_extent) + tree->xdata_size);
	return 1;
}

void test_btree_create_async_from(ext_btree *tree, ext_src_ops *src, ext_btree_filter_fn filter)
{
	ext_btree_init(tree, EXT_BTREE_NO_BLK, kXdata, &g_bt_cb);
	ext_btree_imp_cursor imp = {};
	imp.tree = tree;
	imp.src = src;
	imp.filter = filter;
	imp.combine = test_combine_cb;
	ruk_async waiter = {};
	for (int rc; (rc = ext_btree_import(&imp, &waiter)) != 0;)
		resume(rc, &waiter);
}

ext_btree_cursor fresh_cursor(ext_btree *tree)
{
	ext_btree_cursor c;
	memset(&c, 0, sizeof c);
	c.tree = tree;
	return c;
}

// A fresh cursor on the first (or last) extent finds the main tree's.
void test_btree_first_last(ext_btree *tree, bool first)
{
	ext_btree_cursor c = fresh_cursor(tree);
	CHECK((first ? ext_btree_first(&c, nullptr) : ext_btree_last(&c, nullptr)) == 0);
	const ext_node *n = first ? ext_tree_get_first(&g_main) : ext_tree_get_last(&g_main);
	CHECK((c.state == EXT_CURSOR_END) == (n == nullptr));
	if (n) {
		const ext_extent *e = ext_btree_get(&c, nullptr);
		CHECK(e && same(e, n));
	}
}

// The B-tree's first extent overlapping a random range is the main tree's
// first one overlapping it that the filter keeps.
void test_btree_random_range(ext_btree *tree, ext_btree_filter_fn filter)
{
	const u32 offset = u32(random() % kSpace);
	const u32 length = u32(random() % (kSpace - offset) + 1);
	const ext_range r = {offset, length};
	ext_btree_cursor c = fresh_cursor(tree);
	CHECK(ext_btree_find_range(&c, &r, nullptr) == 0);
	const ext_node *n = ext_tree_find_range(&g_main, &r);
	if (filter) {
		while (n && n->ext.offset < u64(offset) + length && filter(tree, &n->ext) != 0)
			n = ext_tree_get_next(n);
		if (n && n->ext.offset >= u64(offset) + length)
			n = nullptr;
	}
	CHECK((c.state == EXT_CURSOR_END) == (n == nullptr));
	if (n) {
		const ext_extent *e = ext_btree_get(&c, nullptr);
		CHECK(e && same(e, n));
	}
}

// The source yields exactly the main tree, whatever waits and evictions.
void test_btree_iter_verify_async(ext_src_ops *src)
{
	ruk_async waiter = {};
	for (int rc; (rc = src->start(src, &waiter)) != 0;)
		resume(rc, &waiter);
	const ext_node *n = ext_tree_get_first(&g_main);
	while (src->state != EXT_SRC_DONE) {
		const ext_extent *e = src->get(src, &waiter);
		if (!e) {
			if (src->state == EXT_SRC_DONE)
				break;
			resume(RUK_ASYNC_PENDING, &waiter);
			continue;
		}
		CHECK(waiter.state == RUK_ASYNC_IDLE);
		CHECK(n != nullptr);
		CHECK(same(e, n));
		src->next(src);
		n = ext_tree_get_next(n);
		maybe_evict();
	}
	CHECK(n == nullptr);
}

// A merge of a tree with itself reproduces the tree.
void test_btree_self_merge(ext_btree *tree)
{
	ext_btree_iter newer, older;
	ext_btree_iter_init(&newer, tree);
	ext_btree_iter_init(&older, tree);
	extent_merge_iter m;
	extent_merge_iter_init(&m, &newer.ops, &older.ops, kXdata);
	test_btree_iter_verify_async(&m.ops);
	extent_merge_iter_fini(&m);
}

void test_btree()
{
	ext_btree tree;
	ext_tree_iter src;
	ext_tree_iter_init(&src, &g_main);
	test_btree_create_async_from(&tree, &src.ops, nullptr);
	check_counts();
	test_btree_first_last(&tree, true);
	test_btree_first_last(&tree, false);
	for (u32 i = 0; i < kRangeChecks; i++)
		test_btree_random_range(&tree, nullptr);
	ext_btree_iter it;
	ext_btree_iter_init(&it, &tree);
	test_btree_iter_verify_async(&it.ops);
	test_btree_self_merge(&tree);
	free_store();
}

void test_btree_filtered()
{
	ext_btree tree;
	ext_tree_iter src;
	ext_tree_iter_init(&src, &g_main);
	test_btree_create_async_from(&tree, &src.ops, zero_extent_flt);
	check_counts();
	for (u32 i = 0; i < kRangeChecks; i++)
		test_btree_random_range(&tree, zero_extent_flt);
	free_store();
}

// The changes since the last merge test, laid over the state then, give the
// state now; then the state now becomes the snapshot.
void test_merge()
{
	ext_btree a, b;
	ext_tree_iter delta, snap;
	ext_tree_iter_init(&delta, &g_delta);
	ext_tree_iter_init(&snap, &g_snap);
	test_btree_create_async_from(&a, &delta.ops, nullptr);
	test_btree_create_async_from(&b, &snap.ops, nullptr);
	check_counts();
	ext_btree_iter newer, older;
	ext_btree_iter_init(&newer, &a);
	ext_btree_iter_init(&older, &b);
	extent_merge_iter m;
	extent_merge_iter_init(&m, &newer.ops, &older.ops, kXdata);
	test_btree_iter_verify_async(&m.ops);
	extent_merge_iter_fini(&m);
	free_store();
	ext_tree_cleanup(&g_snap);
	for (const ext_node *n = ext_tree_get_first(&g_main); n; n = ext_tree_get_next(n))
		ext_tree_add(&g_snap, new_node(n->ext.offset, n->ext.length, value_of(&n->ext)));
	ext_tree_cleanup(&g_delta);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ext_tree_init(&g_main, &g_tree_cb);
	ext_tree_init(&g_delta, &g_tree_cb);
	ext_tree_init(&g_snap, &g_tree_cb);
	truncate_to(0);
	for (u64 i = 0;; i++) {
		if (g_size)
			test_set_ext();
		if (i % 13 == 0)
			test_point();
		if (i % 17 == 0)
			test_truncate();
		if (i % 19 == 0)
			test_btree();
		if (i % 23 == 0)
			test_btree_filtered();
		if (i % 29 == 0)
			test_merge();
		if (i % 256 == 0) {
			fputs("*", stdout);
			fflush(stdout);
		}
	}
}
