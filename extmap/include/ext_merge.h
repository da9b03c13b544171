/* Extent merge iterator: a newer extent source laid over an older one.
 *
 * extent_merge_iter is itself an ext_src_ops source (see ext_tree.h), so
 * merges nest and feed the B-tree import. It yields the combined map in
 * offset order: wherever the newer source has an extent, that extent wins
 * whole and appears unchanged; the older source's extents show only in the
 * gaps, cut to them. An older extent can therefore come out in several
 * pieces (one before each newer extent it straddles and one after the last),
 * and one that lies entirely under newer extents never comes out. The output
 * never overlaps.
 *
 * Each output lives in the buffer of the slot that produced it: the slot's
 * current extent copied whole (so its xdata is the source's), with offset
 * and length replaced by the piece emitted. It stays valid until next or
 * fini. Nothing is allocated after init.
 *
 * Waits and read errors of the inputs pass through the caller's waiter:
 * start returns an input's non-zero result (the input keeps its progress),
 * get returns NULL while the state stays 1; the caller waits, reads a failure
 * from the waiter, and otherwise makes the same call again.
 *
 * One thread or coroutine at a time; the inputs must not change while the
 * merge runs, and they stay the caller's. Broken preconditions stop the
 * program naming source "ext_merge".
 */
#ifndef EXTMAP_EXT_MERGE_H
#define EXTMAP_EXT_MERGE_H

#include <assert.h>
#include <stddef.h>

#include "ext_tree.h"
#include "ruk/types.h"
#include "ruk_async.h"

RUK_EXTERN_C_BEGIN

/* Allocation tag of the two output buffers. */
#define EXT_MERGE_BUF_TAG "ext_merge:208"

enum ext_merge_slot_id {
	EXT_MERGE_NEWER = 0,
	EXT_MERGE_OLDER = 1,
	EXT_MERGE_NONE = -1, /* no output yet */
};

/* One input. */
typedef struct ext_merge_slot {
	ext_src_ops *src;
	u64 cur_offset; /* the source's current extent, copied: the output */
	u64 cur_length; /* may overwrite the buffer's own offset and length */
	ext_extent *buf; /* this slot's output buffer */
	u64 pos;	 /* every byte below is emitted or hidden for this slot */
	u32 need_get;	 /* the current extent must be fetched before use */
	u32 active;	 /* the source is not exhausted */
} ext_merge_slot;

typedef struct extent_merge_iter {
	ext_src_ops ops;
	ext_merge_slot slot[2]; /* EXT_MERGE_NEWER, EXT_MERGE_OLDER */
	s32 last_slot;		/* enum ext_merge_slot_id of the last output */
	u32 xdata_size;
	void *alloc; /* both buffers */
} extent_merge_iter;

static_assert(offsetof(extent_merge_iter, slot) == sizeof(ext_src_ops), "the header comes first");
static_assert(offsetof(ext_merge_slot, cur_offset) == 8 && offsetof(ext_merge_slot, buf) == 24 &&
		      offsetof(ext_merge_slot, pos) == 32 && offsetof(ext_merge_slot, need_get) == 40 &&
		      offsetof(ext_merge_slot, active) == 44,
	      "slot: source, offset, length, buffer, position, need-get, active");

/* Zeroes the object, fills the header and the sources, allocates the
 * buffers (out of memory is a fatal stop); not started yet. */
void extent_merge_iter_init(extent_merge_iter *iter, ext_src_ops *newer, ext_src_ops *older, u32 xdata_size);
/* Frees the buffers and zeroes the object; the sources are the caller's. */
void extent_merge_iter_fini(extent_merge_iter *iter);

int extent_merge_iter_start(ext_src_ops *src, ruk_async *waiter);
const ext_extent *extent_merge_iter_get(ext_src_ops *src, ruk_async *waiter);
void extent_merge_iter_next(ext_src_ops *src);

RUK_EXTERN_C_END

#endif
