/* LSM tree of 128-bit keys: the types shared by its parts and its users.
 *
 * Keys are two 64-bit words compared as one unsigned 128-bit number. A run is
 * an immutable sorted sequence of data, index and bloom pages; its pages lie
 * wherever the caller's write operation put them, recorded by the run's
 * extent map. All page I/O goes through the caller's lsm_ops table.
 */
#ifndef LSM_LSM_H
#define LSM_LSM_H

#include "ruk/list.h"
#include "ruk/rbtree.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

struct iovec;

typedef struct lsm_key {
	u64 lo;
	u64 hi;
} lsm_key;

/* One item; a length of 0 marks a deletion and its value is not read. */
typedef struct lsm_item {
	lsm_key key;
	const void *val;
	u32 len;
} lsm_item;

/* -1, 0 or 1 as a compares to b, as unsigned 128-bit numbers. */
static inline int lsm_key_cmp(lsm_key a, lsm_key b)
{
	if (a.hi != b.hi)
		return a.hi < b.hi ? -1 : 1;
	if (a.lo != b.lo)
		return a.lo < b.lo ? -1 : 1;
	return 0;
}

/* Error of a page whose checksum fails. */
#define LSM_ERR_CHECKSUM (-501)

/* The caller's page I/O table; positions and lengths are in pages.
 *  read:       0 or a negative error.
 *  write:      bytes written, a positive multiple of the page size, at most
 *              what was offered, contiguous from *first_out; or a negative
 *              error.
 *  punch_hole: 0 or a negative error.
 *  move:       a run's extent moves from one level to another unrewritten.
 * A NULL write makes the table read-only. */
typedef struct lsm_ops {
	int (*read)(u32 pages, const struct iovec *iov, u64 first, void *user);
	s64 (*write)(u32 pages, const struct iovec *iov, u64 *first_out, u32 level, void *user);
	int (*punch_hole)(u64 first, u32 pages, u32 level, void *user);
	void (*move)(u64 first, u32 pages, u32 from_level, u32 to_level, void *user);
	void *user;
} lsm_ops;

/* ---- Run extent maps ---------------------------------------------------- */

/* Run pages [first, next extent's first) lie at storage pages from `page`. */
typedef struct lsm_extent {
	u32 first;
	u64 page;
} lsm_extent;

/* One allocation. Invariants: n >= 1, ext[0].first == 0, firsts strictly
 * increase, the last extent runs up to total. */
typedef struct lsm_ext_map {
	u32 total;
	u32 n;
	lsm_extent ext[];
} lsm_ext_map;

/* Walks a map in run-page order; start it as {map, 0, 0}. */
typedef struct lsm_ext_cursor {
	const lsm_ext_map *map;
	u32 idx;
	u32 next;
} lsm_ext_cursor;

/* One relocation: `count` pages at storage page `old_page` now lie at
 * `new_page`. */
typedef struct lsm_ext_reloc {
	u64 old_page;
	u64 new_page;
	u32 count;
} lsm_ext_reloc;

/* Records `pages` more run pages at storage page `page`; a NULL map is
 * created, a placement that continues the last extent only grows it. */
void lsm_ext_map_add(lsm_ext_map **map, u64 page, u32 pages);
/* Appends src behind dst (joining the seam when contiguous) and frees src. */
void lsm_ext_map_merge(lsm_ext_map **dst, lsm_ext_map *src);
/* Pages (at most max) from the cursor to the end of its extent and their
 * first storage page; 0 when the map is exhausted. */
u32 lsm_ext_map_next(lsm_ext_cursor *c, u32 max, u64 *page);
/* Storage page of a run page; optionally the pages of the same extent
 * before and after it. */
u64 lsm_ext_map_lookup(const lsm_ext_map *map, u32 run_page, u32 *before, u32 *after);
/* A new map with the entries applied, or NULL when the first entry matches
 * no extent of the map. */
lsm_ext_map *lsm_ext_map_relocate(const lsm_ext_map *map, const lsm_ext_reloc *e, u32 count);
/* NULL is ignored. */
void lsm_ext_map_free(lsm_ext_map *map);

RUK_EXTERN_C_END

#endif
