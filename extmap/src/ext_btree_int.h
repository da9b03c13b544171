/* Internals of the extent B-tree that tests, the leaf listing and the
 * lookups over levels use. Not for other callers. */
#ifndef EXTMAP_EXT_BTREE_INT_H
#define EXTMAP_EXT_BTREE_INT_H

#include "ext_btree.h"
#include "ruk/types.h"

/* Probes made by the last in-block search of the calling thread (0 when the
 * bounds answered at once). */
u32 ext_btree_search_probes(void);

/* The in-block range search of the descent: the index of the first record
 * of a sealed block that reaches past r->offset, provided it overlaps r;
 * else -1. Uses the index or interpolation when the block's flags say so. */
s32 ext_btree_lookup_range(ext_btree_blk *blk, const ext_range *r);

/* ext_btree_get without the leaf check: the current record of the deepest
 * level, whatever its block's kind (*blk). The leaf listing lowers a
 * cursor's depth by one to walk the lowest internal level with it. */
const u8 *ext_btree_get_record(ext_btree_cursor *cur, ruk_async *waiter, const ext_btree_blk **blk);

/* The offset and length of a positioned cursor's current record, as the
 * lookup that moved there copied them: no block is read, so reading other
 * blocks meanwhile changes nothing. Not for a cursor moved with
 * ext_btree_next, which copies nothing. */
ext_range ext_btree_cursor_bounds(const ext_btree_cursor *cur);

#endif
