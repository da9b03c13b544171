/* LSM tree of 128-bit keys: the types shared by its parts and its users.
 *
 * Keys are two 64-bit words compared as one unsigned 128-bit number. A run is
 * an immutable sorted sequence of data, index and bloom pages; its pages lie
 * wherever the caller's write operation put them, recorded by the run's
 * extent map. All page I/O goes through the caller's lsm_ops table. A page
 * whose checksum fails is an error of -STOR_ERR_LSM_CHECKSUM.
 */
#ifndef LSM_LSM_H
#define LSM_LSM_H

#include <sys/uio.h>

#include "ruk/co_sync.h"
#include "ruk/list.h"
#include "ruk/rbtree.h"
#include "ruk/types.h"
#include "stor_errors.h"

RUK_EXTERN_C_BEGIN

struct ruk_file_job_pool;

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

/* ---- Page cache ----------------------------------------------------------- */

struct lsm_ioreq;

/* Page states besides a negative read error (failed). */
#define LSM_PAGE_VALID 0
#define LSM_PAGE_READING 1

/* One page buffer. Owner kinds: none (free or private), a slot of a pinned
 * array, or the rb-tree of a run. What a lookup of a cached page touches
 * comes first. */
typedef struct lsm_page {
	u8 *buf;
	void *owner;		/* lsm_page ** slot, or struct rb_root * */
	u8 owner_kind;
	s32 state;		/* LSM_PAGE_VALID, LSM_PAGE_READING or -error; atomic */
	s32 refs;		/* atomic */
	u32 run_page;
	struct ruk_list_head link; /* LRU or free list */
	struct lsm_ioreq *req;	/* while being read */
	struct rb_node node;
} lsm_page;

/* The pages of one run: 0 empty; an rb-tree root of pages keyed by run page
 * (a map that starts empty and is filled by reads); or, with the low bit
 * set, a pinned array (an lsm_page_vec whose count is the run's pages and
 * whose skip is the first pinned page, the count when none is). Runs that
 * are written or loaded take the array form. */
typedef union lsm_page_map {
	uintptr_t word;
	struct rb_root root;
} lsm_page_map;

/* A vector of referenced pages. As a pinned array, count is the number of
 * run pages and skip the first page that holds a permanent reference. */
typedef struct lsm_page_vec {
	u32 count;
	u32 skip;
	lsm_page *pages[];
} lsm_page_vec;

typedef struct lsm_cache {
	u32 ps;
	u32 capacity;		/* pages */
	u32 lru_count;
	u32 nr_pages;		/* buffers owned */
	u64 reads;		/* read requests of lsm_page_read */
	struct ruk_list_head lru; /* oldest first */
	struct ruk_list_head free_list;
	struct ruk_list_head pools;
	/* guards the counts, the lists, every run's page map and the pages'
	 * states, owners and read requests; refs are atomic, pinned slots are
	 * read without it, and with one event loop capacity changes without
	 * it. Never held across I/O or a wait. */
	ruk_co_mutex lock;
	lsm_ops ops;
} lsm_cache;

int lsm_cache_init(lsm_cache *c, const lsm_ops *ops, u32 ps, u64 capacity_bytes);
/* Every run's pages must have been discarded and every page put. */
void lsm_cache_fini(lsm_cache *c);
void lsm_cache_set_size(lsm_cache *c, u64 bytes);

/* A valid cached page or NULL. A pinned page comes back without a reference
 * and with *pinned set; any other with a reference. */
lsm_page *lsm_page_lookup(lsm_cache *c, lsm_page_map *map, u32 run_page, bool *pinned);
/* Reads one page (from storage page `page`) with up to |read_ahead| < 64
 * neighbours, forward or backward; 0 and a referenced valid page, or the
 * page's error. */
int lsm_page_read(lsm_cache *c, lsm_page_map *map, u64 page, u32 run_page, int read_ahead,
		  lsm_page **out);
/* Drops one reference; NULL is ignored. */
void lsm_page_put(lsm_cache *c, lsm_page *pg);
/* Takes one more reference on a page the caller can already reach (a
 * pinned page kept beyond the current call). */
void lsm_page_get(lsm_page *pg);

/* n fresh private pages, referenced. */
lsm_page_vec *lsm_page_vec_alloc(lsm_cache *c, u32 n);
void lsm_page_vec_resize(lsm_cache *c, lsm_page_vec **vec, u32 n);
/* Puts every page and frees the vector; NULL is ignored. */
void lsm_page_vec_free(lsm_cache *c, lsm_page_vec *vec);
/* Appends src's pages to *dst (or makes src the destination) and frees src. */
void lsm_page_vec_merge(lsm_page_vec **dst, lsm_page_vec *src);
/* Run pages [run_page, run_page + n) stored from storage page `page`: 0 and
 * a vector of referenced valid pages, or an error and nothing. */
int lsm_page_vec_read(lsm_cache *c, lsm_page_map *map, u64 page, u32 run_page, u32 n,
		      lsm_page_vec **out);
/* Registers freshly written pages in an empty map, page i as run page i.
 * With pin the vector becomes the map's pinned array (first pinned page =
 * vec->skip); otherwise the pages go into the map's tree and the vector is
 * freed. */
void lsm_page_vec_cache_and_free(lsm_cache *c, lsm_page_map *map, lsm_page_vec *vec, bool pin);
/* Makes an empty map a pinned array of n empty slots, pinned from page m. */
void lsm_cache_pin_index(lsm_page_map *map, u32 n, u32 m);
/* Forgets every page of a map; referenced pages are freed at their last put. */
void lsm_cache_discard(lsm_cache *c, lsm_page_map *map);
/* Moves a run's pages to an empty map; *src becomes empty. */
void lsm_cache_move(lsm_cache *c, lsm_page_map *dst, lsm_page_map *src);
void lsm_cache_dump_stats(int level, lsm_cache *c);

/* ---- Runs -------------------------------------------------------------------- */

typedef struct lsm_run {
	union {
		struct rb_node tree;	/* key tree of levels 1 to 8 */
		struct ruk_list_head list; /* level 0 or the dropped runs */
	} link;
	struct rb_node idle_node;
	lsm_page_map pages;
	lsm_ext_map *ext;
	struct lsm_run *replacement;
	u32 level;
	s32 extra_refs;		/* atomic */
	u64 merge_gen;
	u64 seq_min;
	u64 seq_max;
	u32 nd;
	u32 ni;
	u32 nb;
	u8 probes;
	u8 busy;
	lsm_key min_key;
	lsm_key index_keys[];	/* ni: the last key of each index page */
} lsm_run;

/* -1, 0 or 1 as key compares to the run's smallest or largest key. */
int lsm_run_cmp_min_key(const lsm_run *r, lsm_key key);
int lsm_run_cmp_max_key(const lsm_run *r, lsm_key key);
/* Drops the run's cached pages, its extent map and the record; NULL is
 * ignored. */
void lsm_run_free(lsm_cache *c, lsm_run *r);

/* ---- Run writer ------------------------------------------------------------ */

/* Builds one page; lens holds ps value lengths. */
typedef struct lsm_page_builder {
	u8 *page;
	u32 count;
	u32 free_end;
	u32 ps;
	u16 *lens;
} lsm_page_builder;

typedef struct lsm_writer {
	lsm_cache *cache;
	u32 level;
	u32 batch_pages;
	u32 max_pages;		/* data plus index pages; 0xFFFFFFFF: unlimited */
	struct ruk_file_job_pool *pool;
	lsm_page_builder data;
	lsm_page_builder index;
	lsm_page_vec *batch;	/* being built */
	lsm_page_vec *writing;	/* being written */
	lsm_page_vec *written;
	lsm_page_vec *index_pages;
	u32 nd;			/* closed data pages */
	u32 ni;			/* closed index pages */
	u32 batch_used;
	u64 items;
	lsm_key min_key;
	lsm_ext_map *ext;
	struct iovec *iov;
	u32 iov_len;
	ruk_co_event write_done; /* set while no write runs */
	int write_status;
} lsm_writer;

/* Cache modes of lsm_writer_finalize. */
#define LSM_CACHE_EVICTABLE 0
#define LSM_CACHE_PIN_INDEX 1
#define LSM_CACHE_PIN_ALL 2

/* With a pool, the calls may be made from a worker thread of it: they go
 * back to the loop for every wait and return on the worker. */
int lsm_writer_init(lsm_writer *w, lsm_cache *c, u32 level, u32 batch_pages, u32 max_pages,
		    struct ruk_file_job_pool *pool);
/* 1 appended; 0 run full (not appended); or the error of an earlier batch. */
int lsm_writer_append(lsm_writer *w, const lsm_item *it);
/* bloom_bits: bits per key x 1000. */
int lsm_writer_finalize(lsm_writer *w, int cache_mode, u32 bloom_bits, lsm_run **out);
void lsm_writer_fini(lsm_writer *w);
void lsm_writer_reset(lsm_writer *w);

/* ---- Run reader ------------------------------------------------------------ */

typedef struct lsm_reader {
	lsm_item item;		/* the current item */
	lsm_cache *cache;
	lsm_page_map *map;
	lsm_ext_cursor cursor;
	lsm_page_vec *vec;
	lsm_page_vec *prefetched;
	u32 vec_idx;
	const u8 *page;
	u32 item_idx;
	u32 page_items;
	u32 val_end;
	u32 ps;
	u32 read_ahead;
	u32 left;		/* data pages still to prefetch */
	int prefetch_status;
	ruk_co_event prefetch_done;
	u64 seq_min;
	u64 seq_max;
} lsm_reader;

void lsm_reader_init(lsm_reader *r, lsm_cache *c, lsm_run *run, u32 read_ahead);
/* 1 an item is in r->item, 0 end of the run, or a read error. */
int lsm_reader_next(lsm_reader *r, struct ruk_file_job_pool *pool);
void lsm_reader_reset(lsm_reader *r, lsm_run *run);
void lsm_reader_fini(lsm_reader *r);

RUK_EXTERN_C_END

#endif
