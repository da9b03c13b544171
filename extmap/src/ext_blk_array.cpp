// Leaf-block arrays: listing the leaf ids from the lowest internal level,
// the read-ahead window and the source over the held leaves.
#include "ext_blk_array.h"

#include <string.h>

#include "ext_btree_int.h"
#include "extmap_check.h"
#include "ruk/mem.h"
#include "ruk_async_co.h"

#define ARRAY_CHECK(cond) EXTMAP_CHECK("ext_blk_array", cond)

namespace {

ext_btree_handle *slot_handle(const ruk_ext_blk_array *a, u32 i)
{
	return reinterpret_cast<ext_btree_handle *>(a->slots[i]);
}

// The block of a leaf that is read ahead.
const ext_btree_blk *leaf_blk(const ruk_ext_blk_array *a, u32 i)
{
	ARRAY_CHECK(i < a->preloaded);
	const ext_btree_blk *b = slot_handle(a, i)->blk;
	ARRAY_CHECK(b != nullptr);
	return b;
}

// Waits for a pending waiter: 0 to try again, or the error of a failed one.
int wait_for(ruk_async_co *w)
{
	return ruk_async_co_wait(w) == RUK_ASYNC_IDLE ? 0 : w->waiter.error;
}

u64 *alloc_slots(const char *tag, u32 n)
{
	static ruk_alloc_site one_site, many_site;
	ruk_alloc_site *site = n == 1 ? &one_site : &many_site;
	return static_cast<u64 *>(__ruk_malloc(site, tag, 1, sizeof(u64) * n));
}

void append_slot(ruk_ext_blk_array *a, u64 id)
{
	static ruk_alloc_site site;
	ARRAY_CHECK(a->capacity != 0);
	ARRAY_CHECK(a->count <= a->capacity);
	if (a->count == a->capacity) {
		a->capacity *= 2;
		a->slots = static_cast<u64 *>(
			__ruk_realloc(&site, EXT_BLK_ARRAY_GROW_TAG, 1, a->slots, sizeof(u64) * a->capacity));
	}
	a->slots[a->count++] = id;
}

// Positions the cursor on the first leaf record; 0 or a read error.
int first_leaf(ext_btree_cursor *cur, ruk_async_co *w)
{
	for (;;) {
		const int rc = ext_btree_first(cur, &w->waiter);
		if (rc == 0)
			return 0;
		if (rc == RUK_ASYNC_FAILED)
			return w->waiter.error;
		if (rc != RUK_ASYNC_PENDING)
			ruk_bug("ext_blk_array", __LINE__, "blk_array_build_start");
		if (const int err = wait_for(w))
			return err;
	}
}

// Walks the records of the lowest internal level with the cursor and
// appends each child id: the leaf ids in order. 0 or a read error.
int list_children(ruk_ext_blk_array *a, ext_btree_cursor *cur, ruk_async_co *w)
{
	for (;;) {
		ARRAY_CHECK(cur->state == EXT_CURSOR_POSITIONED);
		const ext_btree_blk *b;
		const u8 *rec = ext_btree_get_record(cur, &w->waiter, &b);
		if (!rec) {
			if (w->waiter.state == RUK_ASYNC_PENDING) {
				if (const int err = wait_for(w))
					return err;
				continue;
			}
			if (w->waiter.state == RUK_ASYNC_FAILED)
				return w->waiter.error;
			ruk_bug("ext_blk_array", __LINE__, "blk_array_get_next");
		}
		ARRAY_CHECK(!(b->flags & EXT_BTREE_LEAF));
		append_slot(a, reinterpret_cast<const ext_btree_int_rec *>(rec)->child);
		ext_btree_next(cur);
		if (cur->state == EXT_CURSOR_END)
			return 0;
		ruk_async_co_tick(w);
	}
}

// Gives back the handles of slots [released, end).
void release_until(ruk_ext_blk_array *a, u32 end)
{
	for (; a->released < end; a->released++) {
		a->cb->put_blk(slot_handle(a, a->released));
		a->slots[a->released] = 0;
	}
}

} // namespace

void ruk_ext_blk_array_init(ruk_ext_blk_array *a, ext_btree *tree, const ext_blk_array_cb *cb)
{
	memset(a, 0, sizeof *a);
	a->tree = tree;
	a->ops = {EXT_SRC_NEW, blk_array_it_start, blk_array_it_get, blk_array_it_next};
	a->cb = cb;
}

int ruk_ext_blk_array_build_co(ruk_ext_blk_array *a)
{
	ARRAY_CHECK(a->slots == nullptr);
	if (a->tree->root == EXT_BTREE_NO_BLK)
		return 0;
	ruk_async_co w;
	ruk_async_co_init(&w);
	ext_btree_cursor cur;
	memset(&cur, 0, sizeof cur);
	cur.tree = a->tree;
	if (const int err = first_leaf(&cur, &w))
		return err;
	ARRAY_CHECK(cur.depth != 0);
	if (cur.depth == 1) {
		a->slots = alloc_slots(EXT_BLK_ARRAY_ONE_TAG, 1);
		a->slots[0] = a->tree->root;
		a->count = a->capacity = 1;
		return 0;
	}
	a->slots = alloc_slots(EXT_BLK_ARRAY_SLOTS_TAG, EXT_BLK_ARRAY_FIRST_SLOTS);
	a->capacity = EXT_BLK_ARRAY_FIRST_SLOTS;
	// The deepest level left is the lowest internal one; its records' child
	// ids are the leaf ids in order.
	cur.depth--;
	return list_children(a, &cur, &w);
}

int ruk_ext_blk_array_preload_co(ruk_ext_blk_array *a, u32 n)
{
	release_until(a, a->cur_leaf);
	const u32 target = n < a->count - a->cur_leaf ? a->cur_leaf + n : a->count;
	ruk_async_co w;
	ruk_async_co_init(&w);
	while (a->preloaded < target) {
		ext_btree_handle *h = a->cb->get_blk(a->tree, a->slots[a->preloaded], &w.waiter);
		if (!h) {
			if (w.waiter.state == RUK_ASYNC_PENDING) {
				if (const int err = wait_for(&w))
					return err;
				continue;
			}
			if (w.waiter.state == RUK_ASYNC_FAILED)
				return w.waiter.error;
			ruk_bug("ext_blk_array", __LINE__, "blk_array_preload_next");
		}
		const ext_btree_blk *b = h->blk;
		if (!b || b->magic != EXT_BTREE_MAGIC || !(b->flags & EXT_BTREE_LEAF)) {
			static const ruk_bug_site site = {"ext_blk_array", "blk_array_preload_next", __LINE__};
			ruk_bug_cond_at(&site, "a read-ahead block is a resident leaf");
		}
		a->slots[a->preloaded++] = reinterpret_cast<u64>(h);
		ruk_async_co_tick(&w);
	}
	return 0;
}

void ruk_ext_blk_array_fini(ruk_ext_blk_array *a)
{
	ARRAY_CHECK(a->cur_leaf <= a->preloaded);
	release_until(a, a->preloaded);
	__ruk_free(a->slots);
	a->slots = nullptr;
	a->count = a->capacity = 0;
}

int blk_array_it_start(ext_src_ops *src, ruk_async *)
{
	ruk_ext_blk_array *a = ruk_ext_blk_array_of(src);
	ARRAY_CHECK(src->state == EXT_SRC_NEW);
	ARRAY_CHECK(a->cur_leaf == 0 && a->cur_rec == 0);
	src->state = a->count ? EXT_SRC_POSITIONED : EXT_SRC_DONE;
	return 0;
}

const ext_extent *blk_array_it_get(ext_src_ops *src, ruk_async *)
{
	ruk_ext_blk_array *a = ruk_ext_blk_array_of(src);
	ARRAY_CHECK(src->state == EXT_SRC_POSITIONED);
	ARRAY_CHECK(a->cur_leaf < a->count);
	if (a->cur_leaf >= a->preloaded)
		return nullptr; // the owner reads ahead and calls again
	const ext_btree_blk *b = leaf_blk(a, a->cur_leaf);
	ARRAY_CHECK(a->cur_rec < b->count);
	return ext_btree_blk_extent(b, a->cur_rec);
}

void blk_array_it_next(ext_src_ops *src)
{
	ruk_ext_blk_array *a = ruk_ext_blk_array_of(src);
	ARRAY_CHECK(src->state == EXT_SRC_POSITIONED);
	ARRAY_CHECK(a->cur_leaf < a->count);
	const ext_btree_blk *b = leaf_blk(a, a->cur_leaf);
	if (++a->cur_rec < b->count)
		return;
	a->cur_rec = 0;
	if (++a->cur_leaf == a->count)
		src->state = EXT_SRC_DONE;
}
