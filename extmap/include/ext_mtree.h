/* Read-only lookups over a stack of memory trees and B-tree levels.
 *
 * An ext_mtree describes one domain of an LSM of extent B-trees: its memory
 * trees (newest first) over its B-tree levels (level 0 newest), searched as
 * one map in which the newest source wins at every byte. The owner fills it
 * and changes the generation (never 0) whenever the set of levels changes.
 *
 * A lookup context (ext_mtree_ctx) belongs to one lookup at a time. It
 * starts with its waiter, so the context is passed where a waiter is
 * expected, and it keeps one B-tree cursor per level. Every lookup first
 * validates the context: a generation other than the remembered one resets
 * every cursor to its level; otherwise a set stale flag marks the cursors
 * stale, so they are re-found for the new range. Hence:
 * - a repeated call for the same range after a wait reuses the positions
 *   already reached: leave the context alone between the two calls;
 * - a lookup of a new range must either set the stale flag or clear the
 *   remembered generation. The stale flag keeps the positions and is meant
 *   for forward walks (each range starting at or after the previous one,
 *   and after ext_mtree_find_range only); any other new lookup clears the
 *   generation, which makes it start afresh.
 * A lookup returns NULL either because nothing answers or because it must
 * wait: the waiter's state tells (0 nothing, 1 wait for the callback and call
 * again, -1 a read failed with the error in the waiter). Memory trees never
 * wait; a hit in a newer memory tree never touches the levels. Nothing here
 * allocates. Broken preconditions stop the program naming source
 * "ext_mtree".
 */
#ifndef EXTMAP_EXT_MTREE_H
#define EXTMAP_EXT_MTREE_H

#include <assert.h>
#include <stddef.h>

#include "ext_btree.h"
#include "ext_tree.h"
#include "ruk/types.h"
#include "ruk_async.h"

RUK_EXTERN_C_BEGIN

typedef struct ext_mtree {
	ext_tree *trees;   /* memory trees, newest first */
	ext_btree *levels; /* B-tree levels, level 0 first */
	u32 ntrees;
	u32 nlevels;
	u64 generation; /* non-zero; changes when the levels change */
} ext_mtree;

typedef struct ext_mtree_ctx {
	ruk_async waiter;	    /* first: the context is the waiter */
	ext_btree_cursor *cursors;  /* one per level */
	u64 generation;		    /* the cursors' generation; 0 in a fresh context */
	s32 found_tree;		    /* see ext_mtree_find_range, _find_terminator */
	u8 stale;		    /* set by the owner before a lookup of a new range */
} ext_mtree_ctx;

static_assert(offsetof(ext_mtree, levels) == 8 && offsetof(ext_mtree, ntrees) == 16 &&
		      offsetof(ext_mtree, nlevels) == 20 && offsetof(ext_mtree, generation) == 24,
	      "descriptor: trees, levels, counts, generation");
static_assert(offsetof(ext_mtree_ctx, waiter) == 0 && offsetof(ext_mtree_ctx, cursors) == 40 &&
		      offsetof(ext_mtree_ctx, generation) == 48 &&
		      offsetof(ext_mtree_ctx, found_tree) == 56 && offsetof(ext_mtree_ctx, stale) == 60,
	      "context: waiter, cursors, generation, found tree, stale");

/* True when every memory tree is empty and every level has no root. */
bool ext_mtree_is_empty(const ext_mtree *m);

/* The first piece of the domain's content inside `r`: returns the extent
 * whose xdata describes it and sets `out` to the piece ({offset, length},
 * clipped to r; the bytes of r before out->offset are a hole). found_tree is
 * the memory tree that answered when its extent starts at or before
 * r->offset, else -1. NULL when nothing overlaps r or when it must wait. To
 * walk a range, repeat from out's end (with the stale flag). An extent of a
 * level points into a cached block: it is good until the next block read
 * through the same cache (any lookup, merge or read-ahead), so copy what is
 * kept longer. */
const ext_extent *ext_mtree_find_range(ext_mtree *m, ext_mtree_ctx *ctx, const ext_range *r,
				       ext_range *out);

/* The domain's open-ended extent, newest source first; found_tree is the
 * memory tree that holds it, else -1. NULL when none or when it must wait. */
const ext_extent *ext_mtree_find_terminator(ext_mtree *m, ext_mtree_ctx *ctx);

/* The end of the domain's data: -1 when an open-ended extent exists (or an
 * end does not fit an s64); 0 also when it must wait (the waiter's state
 * tells a wait from an empty domain). */
s64 ext_mtree_find_eoff(ext_mtree *m, ext_mtree_ctx *ctx);

RUK_EXTERN_C_END

#endif
