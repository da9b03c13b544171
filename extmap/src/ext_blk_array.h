/* Leaf-block arrays: an existing extent B-tree's leaves as an extent source.
 *
 * A merge reads the level it replaces through a ruk_ext_blk_array. The array
 * lists the tree's leaf ids once (ruk_ext_blk_array_build_co, from the
 * records of the lowest internal level, so listing reads only the first
 * leaf, on the way down), then serves their records as an ext_src_ops source
 * while a read-ahead coroutine keeps a window of leaf blocks held through
 * the owner's callbacks and releases those already passed.
 *
 * Life cycle: init, build (once), then read-ahead and source calls in turn,
 * then fini. The source differs from the ext_src_ops contract in one point:
 * get on a leaf that is not read ahead yet returns NULL without touching the
 * waiter; the owner runs ruk_ext_blk_array_preload_co and calls again. The
 * source calls must not run while a read-ahead changes the slots.
 *
 * The two coroutines run on the event loop, yield once per 128 items
 * handled without a wait, and return 0 or the error kind of a failed read.
 * Broken preconditions stop the program naming source "ext_blk_array".
 */
#ifndef EXTMAP_EXT_BLK_ARRAY_H
#define EXTMAP_EXT_BLK_ARRAY_H

#include <assert.h>
#include <stddef.h>

#include "ext_btree.h"
#include "ext_tree.h"
#include "ruk/types.h"
#include "ruk_async.h"

RUK_EXTERN_C_BEGIN

/* Allocation tags of the slot array. */
#define EXT_BLK_ARRAY_ONE_TAG "ext_blk_array:196"    /* a one-leaf tree */
#define EXT_BLK_ARRAY_SLOTS_TAG "ext_blk_array:201"  /* the first 4096 slots */
#define EXT_BLK_ARRAY_GROW_TAG "ext_blk_array:155"   /* doubling */
#define EXT_BLK_ARRAY_FIRST_SLOTS 4096

typedef struct ext_blk_array_cb {
	/* 0: the block's handle, resident and unchanged until put_blk; NULL to
	 * wait (the waiter is then pending, or failed with the error). */
	ext_btree_handle *(*get_blk)(ext_btree *tree, u64 id, ruk_async *waiter);
	/* 1: release a handle that get_blk gave. */
	void (*put_blk)(ext_btree_handle *handle);
} ext_blk_array_cb;

typedef struct ruk_ext_blk_array {
	ext_btree *tree;
	ext_src_ops ops; /* the source object begins here */
	const ext_blk_array_cb *cb;
	u64 *slots;	 /* per leaf: its id, or its handle once read ahead */
	u32 count;	 /* leaves */
	u32 capacity;	 /* of slots */
	u32 preloaded;	 /* slots below hold handles */
	u32 released;	 /* slots below were given back */
	u32 cur_leaf;
	u32 cur_rec;
} ruk_ext_blk_array;

static_assert(offsetof(ruk_ext_blk_array, ops) == 8 &&
		      offsetof(ruk_ext_blk_array, cb) == 8 + sizeof(ext_src_ops) &&
		      offsetof(ruk_ext_blk_array, count) == 24 + sizeof(ext_src_ops) &&
		      offsetof(ruk_ext_blk_array, cur_rec) == 44 + sizeof(ext_src_ops),
	      "array: tree, source, cb, slots, count, capacity, preloaded, released, leaf, record");

/* The array of a source that ext_src_ops calls receive. */
static inline ruk_ext_blk_array *ruk_ext_blk_array_of(ext_src_ops *src)
{
	return ruk_container_of(src, ruk_ext_blk_array, ops);
}

/* Sets the tree, the source header (state 0) and the table; no slots. */
void ruk_ext_blk_array_init(ruk_ext_blk_array *array, ext_btree *tree, const ext_blk_array_cb *cb);
/* Lists the tree's leaves (coroutine): 0, or the error of a failed read. */
int ruk_ext_blk_array_build_co(ruk_ext_blk_array *array);
/* Releases the leaves already passed and reads ahead up to n leaves from the
 * current one (coroutine): 0, or the error of a failed read. */
int ruk_ext_blk_array_preload_co(ruk_ext_blk_array *array, u32 n);
/* Releases every handle read ahead and frees the slots. */
void ruk_ext_blk_array_fini(ruk_ext_blk_array *array);

int blk_array_it_start(ext_src_ops *src, ruk_async *waiter);
const ext_extent *blk_array_it_get(ext_src_ops *src, ruk_async *waiter);
void blk_array_it_next(ext_src_ops *src);

RUK_EXTERN_C_END

#endif
