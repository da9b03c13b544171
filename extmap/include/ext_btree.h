/* Extent B-trees: block format, cursors and resumable lookups.
 *
 * An ext_btree is an immutable tree of sorted, non-overlapping extents in
 * fixed-size blocks, built once bottom-up. The tree never touches storage:
 * it asks its owner for blocks through ext_btree_cb, and every read may have
 * to wait, so every lookup is resumable. A call that returns non-zero hands
 * back the waiter's state: 1 means wait for its callback and make the same
 * call again (it resumes from the levels already read); -1 means the read
 * failed and the error is in the waiter. A lookup without a waiter requires
 * get_blk to answer at once.
 *
 * What the owner's callbacks promise (ext_btree_cb):
 * 1. new_blk returns a block with size, record size and capacity filled in:
 *    record size 24 for an internal block and ((xdata + 7) & ~7) + 16 for a
 *    leaf, capacity at least 1, size at least 64 + capacity x record size.
 * 2. save_blk writes the block's id before it returns; after a pending
 *    answer and the wait, the block counts as saved.
 * 3. get_blk returns a handle owned by the provider. While the handle's
 *    generation is unchanged, its block pointer stays valid and the block
 *    keeps its id; the provider raises the generation whenever it may evict
 *    or replace the block. Without a waiter it must return the block.
 *
 * Every block a lookup meets is checked before its records are touched:
 * magic, version, id, leaf record size, sealed, count in 1..capacity and
 * 64 + capacity x record size <= size. A failed check is a fatal stop naming
 * source "ext_btree", as is every broken precondition below. Nothing here
 * allocates except ext_btree_alloc_blk (through new_blk) and an import whose
 * xdata is too large for its 256-byte combine buffer on the stack. A finite
 * extent stored in a B-tree must not reach the top of the offset space (its
 * end, offset + length, must not wrap to 0).
 *
 * Cursors (ext_btree_cursor, zero-filled = fresh, then the tree pointer):
 * - first, last and find_range position a cursor on an extent (state 1) or
 *   report none (state 2); get returns the current record or NULL (state 2,
 *   or a block must be re-read: the waiter says pending or failed); next
 *   moves along without I/O, and the following get re-reads what it needs.
 * - first and last take only a cursor in state 0: zero it again before
 *   re-use. find_range takes state 0, or a positioned cursor whose owner set
 *   the stale flag to reuse it for a new range. The stale flag also discards
 *   a descent left half-way by a wait or a failed read.
 * - Caller contracts of the stale re-find (nothing in the system breaks
 *   them): it assumes the new range starts at or after the previous one
 *   (lookups walk forward); and it trusts the offsets that a lookup copied
 *   into the cursor, which ext_btree_next does not copy, so a cursor moved
 *   with next must not be made stale: start it afresh.
 * Any number of cursors may read one tree; each cursor belongs to one
 * thread or coroutine. Nothing here locks.
 */
#ifndef EXTMAP_EXT_BTREE_H
#define EXTMAP_EXT_BTREE_H

#include <assert.h>
#include <stddef.h>

#include "ext_tree.h"
#include "ruk/types.h"
#include "ruk_async.h"

RUK_EXTERN_C_BEGIN

#define EXT_BTREE_MAGIC 0x7462746E65747865ull /* "extentbt" */
#define EXT_BTREE_NO_BLK (~(u64)0)	       /* no block; the root of an empty tree */
#define EXT_BTREE_VERSION 1
#define EXT_BTREE_HDR_SIZE 64
#define EXT_BTREE_INT_REC_SIZE 24
#define EXT_BTREE_MAX_DEPTH 7 /* levels of a tree */
#define EXT_BTREE_CURSOR_LEVELS 8

/* Block flags. The last two are set by a reader in memory, never stored. */
enum ext_btree_blk_flag {
	EXT_BTREE_LEAF = 0x1,
	EXT_BTREE_SEALED = 0x100,
	EXT_BTREE_LZ4 = 0x1000,
	EXT_BTREE_AD_HOC = 0x40000000,
	EXT_BTREE_INDEX = 0x80000000u,
};

/* The block header; `size` bytes in all, little-endian on disk. */
typedef struct ext_btree_blk {
	u64 magic;	     /* EXT_BTREE_MAGIC */
	u64 id;		     /* EXT_BTREE_NO_BLK until saved */
	u64 first_offset;    /* record 0's offset, set when sealed */
	u64 covered_length;  /* last record's end - first offset; 0 when open-ended */
	u32 size;	     /* bytes of the block */
	u32 rec_size;	     /* 24 internal, ((xdata + 7) & ~7) + 16 leaf */
	u32 capacity;	     /* records */
	u32 count;	     /* records used, at least 1 once sealed */
	u32 version;	     /* EXT_BTREE_VERSION */
	u32 flags;	     /* enum ext_btree_blk_flag */
	u32 compressed_size; /* of the records area on disk; 0 uncompressed */
	u32 checksum;	     /* CRC-32C of the uncompressed block, this field 0 */
	u8 records[];	     /* count x rec_size, in offset order */
} ext_btree_blk;

/* An internal record: the child's header fields 16, 24 and 8. A leaf record
 * is an ext_extent padded with zeros to the record size. */
typedef struct ext_btree_int_rec {
	u64 offset; /* the child's first offset */
	u64 length; /* the child's covered length; 0 when it ends open-ended */
	u64 child;  /* the child's block id */
} ext_btree_int_rec;

/* What get_blk returns: the block (NULL while not resident) and the
 * generation the provider raises whenever the block may have changed. */
typedef struct ext_btree_handle {
	ext_btree_blk *blk;
	u64 generation;
} ext_btree_handle;

typedef struct ext_btree ext_btree;

typedef struct ext_btree_cb {
	/* 0: a block being built, sizes filled in; NULL when out of memory. */
	ext_btree_blk *(*new_blk)(ext_btree *tree, u32 is_leaf);
	/* 1: store a sealed block and write its id; 0 or the waiter's state. */
	int (*save_blk)(ext_btree *tree, ext_btree_blk *blk, ruk_async *waiter);
	/* 2: release a buffer that new_blk gave. */
	void (*put_blk)(ext_btree *tree, ext_btree_blk *blk);
	/* 3: the block's handle, or NULL with the waiter pending or failed. */
	ext_btree_handle *(*get_blk)(ext_btree *tree, u64 id, ruk_async *waiter);
} ext_btree_cb;

struct ext_btree {
	u64 root; /* EXT_BTREE_NO_BLK for an empty tree */
	u32 xdata_size;
	const ext_btree_cb *cb;
	void *user; /* the owner's; never touched by the tree */
};

enum ext_btree_cursor_state {
	EXT_CURSOR_NEW = 0,	   /* not positioned */
	EXT_CURSOR_POSITIONED = 1, /* on a leaf record */
	EXT_CURSOR_END = 2,	   /* nothing found, or past the last record */
};

/* One level of a cursor's path, level 0 being the root. */
typedef struct ext_btree_level {
	u64 id;			  /* EXT_BTREE_NO_BLK: take it from the parent's record */
	ext_btree_handle *handle; /* NULL when dropped */
	u64 generation;		  /* the handle's generation when the block was read */
	u32 count;		  /* records of the block */
	s32 index;		  /* current record */
	u64 offset;		  /* current record's offset and length, copied */
	u64 length;		  /* by the lookup that moved there */
} ext_btree_level;

typedef struct ext_btree_cursor {
	ext_btree *tree;
	u32 state; /* enum ext_btree_cursor_state */
	s32 depth; /* level entries filled */
	u32 stale; /* set by the owner: re-find for a new range before get */
	ext_btree_level levels[EXT_BTREE_CURSOR_LEVELS];
} ext_btree_cursor;

/* A source over one tree; zero-fill, then ext_btree_iter_init. */
typedef struct ext_btree_iter {
	ext_src_ops ops;
	ext_btree_cursor cursor;
} ext_btree_iter;

static_assert(offsetof(ext_btree_blk, id) == 8, "block header: id");
static_assert(offsetof(ext_btree_blk, first_offset) == 16, "block header: first offset");
static_assert(offsetof(ext_btree_blk, covered_length) == 24, "block header: covered length");
static_assert(offsetof(ext_btree_blk, size) == 32, "block header: size");
static_assert(offsetof(ext_btree_blk, rec_size) == 36, "block header: record size");
static_assert(offsetof(ext_btree_blk, capacity) == 40, "block header: capacity");
static_assert(offsetof(ext_btree_blk, count) == 44, "block header: count");
static_assert(offsetof(ext_btree_blk, version) == 48, "block header: version");
static_assert(offsetof(ext_btree_blk, flags) == 52, "block header: flags");
static_assert(offsetof(ext_btree_blk, compressed_size) == 56, "block header: compressed size");
static_assert(offsetof(ext_btree_blk, checksum) == 60, "block header: checksum");
static_assert(offsetof(ext_btree_blk, records) == EXT_BTREE_HDR_SIZE, "records follow the header");
static_assert(sizeof(ext_btree_int_rec) == EXT_BTREE_INT_REC_SIZE, "internal record");
static_assert(offsetof(ext_btree_int_rec, child) == 16, "internal record: child id");
static_assert(sizeof(ext_btree_handle) == 16 && offsetof(ext_btree_handle, generation) == 8,
	      "handle: block, generation");
static_assert(offsetof(ext_btree, xdata_size) == 8 && offsetof(ext_btree, cb) == 16 &&
		      offsetof(ext_btree, user) == 24,
	      "tree: root, xdata size, cb, user");
static_assert(offsetof(ext_btree_cb, get_blk) == 3 * sizeof(void *), "new, save, put, get");
static_assert(offsetof(ext_btree_level, handle) == 8 && offsetof(ext_btree_level, generation) == 16 &&
		      offsetof(ext_btree_level, count) == 24 && offsetof(ext_btree_level, index) == 28 &&
		      offsetof(ext_btree_level, offset) == 32 && sizeof(ext_btree_level) == 48,
	      "level: id, handle, generation, count, index, offset, length");
static_assert(offsetof(ext_btree_cursor, state) == 8 && offsetof(ext_btree_cursor, depth) == 12 &&
		      offsetof(ext_btree_cursor, stale) == 16 && offsetof(ext_btree_cursor, levels) == 24,
	      "cursor: tree, state, depth, stale, levels");
static_assert(offsetof(ext_btree_iter, cursor) == sizeof(ext_src_ops), "the header comes first");

/* The record size a block of this kind needs for the xdata size. */
static inline u32 ext_btree_rec_size(u32 is_leaf, u32 xdata_size)
{
	return is_leaf ? ((xdata_size + 7) & ~7u) + 16 : EXT_BTREE_INT_REC_SIZE;
}

static inline u8 *ext_btree_blk_rec(const ext_btree_blk *blk, u32 i)
{
	return (u8 *)blk->records + (size_t)i * blk->rec_size;
}

static inline const ext_extent *ext_btree_blk_extent(const ext_btree_blk *blk, u32 i)
{
	return (const ext_extent *)ext_btree_blk_rec(blk, i);
}

static inline const ext_btree_int_rec *ext_btree_blk_int_rec(const ext_btree_blk *blk, u32 i)
{
	return (const ext_btree_int_rec *)ext_btree_blk_rec(blk, i);
}

/* Sets root, xdata size and callbacks; the user word is kept. */
void ext_btree_init(ext_btree *tree, u64 root, u32 xdata_size, const ext_btree_cb *cb);

/* Position a cursor in state 0 on the first or last extent. 0 when done
 * (state 1, or 2 for an empty tree), else the waiter's state. The waiter,
 * when given, must be idle. */
int ext_btree_first(ext_btree_cursor *cur, ruk_async *waiter);
int ext_btree_last(ext_btree_cursor *cur, ruk_async *waiter);
/* Position on the first extent that overlaps `r` (state 1) or report none
 * (state 2); 0 when done, else the waiter's state. */
int ext_btree_find_range(ext_btree_cursor *cur, const ext_range *r, ruk_async *waiter);
/* Move to the next extent (state 2 after the last); no I/O. */
void ext_btree_next(ext_btree_cursor *cur);
/* The current leaf record, or NULL: in state 2, or while a block must be
 * re-read (the waiter's state is then 1 or -1). Positioned, not stale. */
const ext_extent *ext_btree_get(ext_btree_cursor *cur, ruk_async *waiter);
/* Make every level's block resident again; 0 or the waiter's state. */
int ext_btree_refresh(ext_btree_cursor *cur, ruk_async *waiter);

/* A new block from new_blk: magic, id EXT_BTREE_NO_BLK, count 0, version 1,
 * flags = leaf or 0. Out of memory is a fatal stop. */
ext_btree_blk *ext_btree_alloc_blk(ext_btree *tree, u32 is_leaf);
/* True when the block has at least 4 records spanning at most 2^32 - 1
 * bytes from record 0's offset to the last record's end. */
bool ext_btree_blk_can_mk_index(const ext_btree_blk *blk);
/* Writes the u32 index after the block's `size` bytes (the buffer needs
 * 8 + 4 x count bytes of room there): 1 and the index flag, or 0 when the
 * block has no records or an end does not fit. */
int ext_btree_blk_mk_index(ext_btree_blk *blk);
/* Enables interpolation search on a block of at least 3 records: 1, else 0. */
int ext_btree_blk_enable_ad_hoc_search(ext_btree_blk *blk);

/* Bulk import: builds an empty tree bottom-up from a sorted source.
 *
 * The caller zero-fills an ext_btree_imp_cursor and sets the first four
 * fields; the target's root must be EXT_BTREE_NO_BLK. ext_btree_import
 * streams the source's extents into leaves in order, seals and saves every
 * block as soon as it is full (save_blk), grows the tree upwards, and at the
 * end publishes the root id. It returns 0 when the tree is complete (an
 * empty or wholly filtered source leaves it empty and saves nothing), else
 * the waiter's state: 1 means wait and call again with the same cursor, which
 * resumes where it stopped without saving any block twice; -1 means failed,
 * and the owner abandons the import with ext_btree_imp_cursor_fini. A source
 * that returns NULL without a waiter to wait on (a leaf-block array whose
 * next leaf is not read ahead) ends the call with 0 before the source is
 * exhausted; the owner reads ahead and calls again.
 *
 * Filter (optional): < 0 stop filtering for the rest of the import and keep
 * e; 0 keep e; > 0 drop e. Combine (optional): given a buffer of 16 + xdata
 * bytes and whether it holds an extent, < 0 stop combining for the rest of
 * the import (e is imported as it is); 0 e is not absorbed; > 0 e was copied
 * or merged into the buffer, which is now full. A buffered extent is always
 * written out before the call returns. After a call, an extent the filter
 * already saw may be offered to it again (the leaf filled before it could be
 * written). A tree has at most 7 levels; an eighth is a fatal stop. The
 * import keeps no state outside the cursor and may run on any thread, one
 * thread at a time. */
typedef int (*ext_btree_filter_fn)(ext_btree *tree, const ext_extent *e);
typedef int (*ext_btree_combine_fn)(ext_btree *tree, const ext_extent *e, ext_extent *buf, int buf_full);

typedef struct ext_btree_imp_cursor {
	ext_btree *tree;	      /* the target, empty */
	ext_src_ops *src;	      /* sorted, non-overlapping extents */
	ext_btree_filter_fn filter;   /* or NULL */
	ext_btree_combine_fn combine; /* or NULL */
	s32 levels;		      /* levels built so far, 0 to 7 */
	ext_btree_blk *blk[EXT_BTREE_CURSOR_LEVELS]; /* the open block of each level, 0 = leaves */
	u32 used[EXT_BTREE_CURSOR_LEVELS]; /* records used in each; an internal record is filled
					    * when its child is sealed */
	u32 save_needed; /* the last leaf written became full: save before anything else */
} ext_btree_imp_cursor;

static_assert(offsetof(ext_btree_imp_cursor, levels) == 32 && offsetof(ext_btree_imp_cursor, blk) == 40 &&
		      offsetof(ext_btree_imp_cursor, used) == 104 &&
		      offsetof(ext_btree_imp_cursor, save_needed) == 136,
	      "import cursor: tree, source, filter, combine, levels, blocks, used, save-needed");

int ext_btree_import(ext_btree_imp_cursor *imp, ruk_async *waiter);
/* Releases every open block through put_blk. */
void ext_btree_imp_cursor_fini(ext_btree_imp_cursor *imp);

/* The tree as an extent source. */
void ext_btree_iter_init(ext_btree_iter *iter, ext_btree *tree);
int ext_btree_iter_start(ext_src_ops *src, ruk_async *waiter);
const ext_extent *ext_btree_iter_get(ext_src_ops *src, ruk_async *waiter);
void ext_btree_iter_next(ext_src_ops *src);

RUK_EXTERN_C_END

#endif
