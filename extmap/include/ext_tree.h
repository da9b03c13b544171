/* Extent trees and extent sources.
 *
 * An extent gives the bytes [offset, offset + length) of a 64-bit offset
 * space a fixed-size payload of its owner (xdata). Length 0 marks an
 * open-ended extent, which runs to the end of the space; owners use one as
 * the terminator of a map. All range arithmetic is unsigned 64-bit and wraps;
 * the helpers below are the only place it is written.
 *
 * An ext_tree holds non-overlapping extents ordered by offset in a red-black
 * tree. Adding never fails on overlap: the new extent wins, and every older
 * extent it overlaps is split, trimmed or released through the owner's
 * callbacks. Extents that only touch stay apart, even with equal xdata.
 * Invariants: no two extents overlap; an open-ended extent, if any, is last.
 * With the generic trim and split, an open-ended extent cannot be split, so
 * owners keep every finite extent below their terminator.
 *
 * Nodes are made and released only through the callbacks, so a node's size
 * (the red-black node, the extent and its xdata) is the owner's choice.
 *
 * ext_src_ops begins every extent source of the subsystem (trees, B-trees,
 * leaf-block arrays, merges), so sources nest:
 * - start(src, waiter): 0 when positioned (state 1, or 2 for an empty
 *   source); otherwise the waiter's state: 1 means wait for its callback,
 *   then call start again while the state is still 0; -1 means failed now.
 * - get(src, waiter), only in state 1: the current extent, valid until next;
 *   NULL when exhausted (state 2) or when it must wait (waiter state 1 or -1
 *   as above, then call get again).
 * - next(src), only in state 1: advance, state 2 after the last; never waits.
 * Sources over memory never wait. A tree must not change while an iterator
 * is positioned on it.
 *
 * Everything here is single-threaded. Broken preconditions stop the program
 * naming source "ext_tree"; an allocation failure in ext_tree_add_new_ex or
 * ext_tree_split stops it with "allocation failed".
 */
#ifndef EXTMAP_EXT_TREE_H
#define EXTMAP_EXT_TREE_H

#include <assert.h>
#include <stddef.h>

#include "ruk/rbtree.h"
#include "ruk/types.h"
#include "ruk_async.h"

RUK_EXTERN_C_BEGIN

/* A range {offset, length}; length 0 is open-ended. */
typedef struct ext_range {
	u64 offset;
	u64 length;
} ext_range;

typedef struct ext_extent {
	u64 offset;
	u64 length; /* 0: open-ended */
	u8 xdata[]; /* the owner's payload, copied but never read here */
} ext_extent;

/* A red-black node immediately followed by its extent. */
typedef struct ext_node {
	struct rb_node rb;
	ext_extent ext;
} ext_node;

typedef struct ext_tree ext_tree;

/* The owner's node operations; each receives the tree first. */
typedef struct ext_tree_cb {
	/* 0: a new node holding a copy of the whole extent (offset, length,
	 * xdata); NULL when out of memory. `arg` comes from ext_tree_add_new_ex;
	 * the tree passes 0 when it clones the tail of a split. */
	ext_node *(*alloc)(ext_tree *tree, const ext_extent *ext, uintptr_t arg);
	/* 1: cut the head or the tail `cut` off the node's extent in place; the
	 * node stays linked and its order is unaffected. */
	void (*trim)(ext_tree *tree, ext_node *node, const ext_range *cut);
	/* 2: remove the middle range `cut`: the node keeps the head and the
	 * returned node (not linked yet) holds the tail with the same xdata. */
	ext_node *(*split)(ext_tree *tree, ext_node *node, const ext_range *cut);
	/* 3: release a node the tree has already unlinked. */
	void (*del)(ext_tree *tree, ext_node *node);
} ext_tree_cb;

struct ext_tree {
	struct rb_root root;
	const ext_tree_cb *cb;
	void *user; /* the owner's; never touched by the tree */
};

/* The table of a tree initialised without one: every slot stops the program. */
extern const ext_tree_cb ext_tree_bad_cb;

enum ext_src_state {
	EXT_SRC_NEW = 0,	/* not started */
	EXT_SRC_POSITIONED = 1, /* on an extent */
	EXT_SRC_DONE = 2,	/* exhausted */
};

typedef struct ext_src_ops ext_src_ops;
struct ext_src_ops {
	u32 state; /* enum ext_src_state; written only by the source */
	int (*start)(ext_src_ops *src, ruk_async *waiter);
	const ext_extent *(*get)(ext_src_ops *src, ruk_async *waiter);
	void (*next)(ext_src_ops *src);
};

/* A source over one tree. */
typedef struct ext_tree_iter {
	ext_src_ops ops;
	ext_tree *tree;
	ext_node *cur;
} ext_tree_iter;

static_assert(sizeof(struct rb_node) == 24, "a red-black node is three words");
static_assert(offsetof(ext_extent, xdata) == 16, "xdata follows offset and length");
static_assert(offsetof(ext_node, ext) == 24, "the extent follows the node");
static_assert(sizeof(ext_node) == 40, "node and extent without xdata");
static_assert(offsetof(ext_tree, cb) == 8 && offsetof(ext_tree, user) == 16, "root, cb, user");
static_assert(offsetof(ext_tree_cb, del) == 3 * sizeof(void *), "alloc, trim, split, del");
static_assert(offsetof(ext_src_ops, start) == 8 && offsetof(ext_src_ops, next) == 24,
	      "state, start, get, next");
static_assert(offsetof(ext_tree_iter, tree) == sizeof(ext_src_ops), "the header comes first");

/* Range arithmetic. */

/* The last byte: offset + length - 1, or 2^64 - 1 when open-ended. */
static inline u64 ext_last(u64 offset, u64 length)
{
	return length ? offset + length - 1 : ~(u64)0;
}

/* The end, offset + length (wrapping; the offset itself when open-ended). */
static inline u64 ext_end(u64 offset, u64 length)
{
	return offset + length;
}

/* True when each range starts at or before the other's last byte. */
static inline bool ext_overlap(u64 a_offset, u64 a_length, u64 b_offset, u64 b_length)
{
	return a_offset <= ext_last(b_offset, b_length) && b_offset <= ext_last(a_offset, a_length);
}

static inline u64 ext_range_last(const ext_range *r)
{
	return ext_last(r->offset, r->length);
}

static inline u64 ext_extent_last(const ext_extent *e)
{
	return ext_last(e->offset, e->length);
}

/* Conversions between a node and its extent. */
static inline ext_extent *ext_node_extent(ext_node *node)
{
	return &node->ext;
}

static inline ext_node *ext_extent_node(ext_extent *ext)
{
	return ruk_container_of(ext, ext_node, ext);
}

static inline ext_node *ext_node_of_rb(const struct rb_node *rb)
{
	return rb ? rb_entry(rb, ext_node, rb) : NULL;
}

/* Trees. */

/* Empty root and `cb` (ext_tree_bad_cb when NULL); the user word is kept. */
void ext_tree_init(ext_tree *tree, const ext_tree_cb *cb);
/* Link a node holding a new extent; the new extent wins over older ones. */
void ext_tree_add(ext_tree *tree, ext_node *node);
/* alloc(tree, ext, arg), then ext_tree_add; returns the new node. */
ext_node *ext_tree_add_new_ex(ext_tree *tree, const ext_extent *ext, uintptr_t arg);
/* Unlink the node; it stays the caller's. */
void ext_tree_rm(ext_tree *tree, ext_node *node);
/* Unlink the node, then release it through del. */
void ext_tree_delete(ext_tree *tree, ext_node *node);
ext_node *ext_tree_get_first(const ext_tree *tree);
ext_node *ext_tree_get_last(const ext_tree *tree);
ext_node *ext_tree_get_next(const ext_node *node);
/* The first node, in offset order, whose extent overlaps `r`, or NULL. */
ext_node *ext_tree_find_range(const ext_tree *tree, const ext_range *r);
/* Release every node through del, in ascending order; the tree is empty
 * afterwards. */
void ext_tree_cleanup(ext_tree *tree);
/* The generic trim and split, for owners whose xdata does not depend on the
 * position. Neither accepts an open-ended extent except that trim may cut
 * the tail of one back (it becomes finite). */
void ext_tree_trim(ext_tree *tree, ext_node *node, const ext_range *cut);
ext_node *ext_tree_split(ext_tree *tree, ext_node *node, const ext_range *cut);

/* Tree iterator. */

/* Fills the header (state 0) and the tree; not positioned yet. */
void ext_tree_iter_init(ext_tree_iter *iter, ext_tree *tree);
int ext_tree_iter_start(ext_src_ops *src, ruk_async *waiter);
const ext_extent *ext_tree_iter_get(ext_src_ops *src, ruk_async *waiter);
void ext_tree_iter_next(ext_src_ops *src);

RUK_EXTERN_C_END

#endif
