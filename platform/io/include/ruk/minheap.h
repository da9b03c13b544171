/* Intrusive min-heap: a complete binary tree of nodes linked by pointers.
 *
 * Each entry embeds a struct mh_node; the heap never allocates and entries
 * never move in memory. Positions are 1-based in level order; the node at
 * position p is found from the root by following the bits of p below its top
 * bit (0 left, 1 right), so any position costs O(log n) and no memory.
 *
 * Invariants: no node compares smaller than its parent; `last` is the node at
 * position `count`; an empty heap has count 0 and root and last NULL.
 * Sifting relinks nodes (parent, children and the parent's child pointer),
 * moving an entry up only while it compares strictly smaller, so equal keys
 * never swap. `root` is the minimum; callers read root, count and last.
 *
 * `cmp` returns -1, 0 or 1. The heap is not thread-safe; a node must be in at
 * most one heap, and mh_delete / mh_reweigh_node only take linked nodes.
 */
#ifndef RUK_MINHEAP_H
#define RUK_MINHEAP_H

#include "types.h"

RUK_EXTERN_C_BEGIN

struct mh_node {
	struct mh_node *parent, *left, *right;
};

typedef int (*mh_cmp_fn)(const struct mh_node *, const struct mh_node *);

struct mh_heap {
	struct mh_node *root;
	u64 count;
	struct mh_node *last; /* the node at position count (level order) */
	mh_cmp_fn cmp;	      /* -1, 0, 1 */
};

/* Empties the heap (entries still linked are simply forgotten). */
void mh_init(struct mh_heap *h, mh_cmp_fn cmp);
/* Adds `n` at position count + 1 and sifts it up. O(log n). */
void mh_insert(struct mh_heap *h, struct mh_node *n);
/* Removes `n`, any node (the root included); its links are cleared. O(log n). */
void mh_delete(struct mh_heap *h, struct mh_node *n);
/* Restores the order after the key of `n` moved either way. O(log n). */
void mh_reweigh_node(struct mh_heap *h, struct mh_node *n);
/* The node at 1-based level-order position `pos` (1..count), else NULL. */
struct mh_node *mh_node_at(const struct mh_heap *h, u64 pos);

RUK_EXTERN_C_END

#endif
