/* LSM database: merge of runs, the memory tree and its flush, the levels,
 * state records of flushes, and lookups and iterators.
 *
 * Items enter a memory tree held in an arena; a full tree is flushed in the
 * background into a level-0 run; runs move down levels 1 to 8 by merges.
 * Every flush leaves as a serialised record handed to the owner's hook.
 */
#ifndef LSM_LSM_DB_H
#define LSM_LSM_DB_H

#include "lsm/lsm.h"
#include "ruk/bufqueue.h"

RUK_EXTERN_C_BEGIN

struct lsm_db;

/* Optional merge operations. max_val_sz: bytes to reserve for a merged value
 * of the key, 0 when the key is not mergeable. merge: folds the older value
 * into the accumulator in place (at most max_val_sz bytes) and returns the
 * new accumulator length, or -1 when the key vanishes. */
typedef struct lsm_merge_ops {
	u32 (*max_val_sz)(u64 lo, u64 hi);
	int (*merge)(u64 lo, u64 hi, void *acc, int acc_len, const void *older, u32 older_len);
} lsm_merge_ops;

typedef struct lsm_options {
	u64 cache_bytes;		/* for the owner's lsm_cache_init */
	u64 lookup_read_ahead_bytes;
	u64 arena_bytes;
	u64 batch_bytes;
	u64 merge_output_bytes;
	u32 l0_trigger;
	u32 l0_stall;			/* at most 8 */
	u64 level1_bytes;
	u32 level_ratio;		/* x 1000 */
	u32 max_merges;
	u32 levels_all_cached;
	u32 levels_index_cached;
	u32 bloom_bits;			/* bits per key x 1000 */
} lsm_options;

extern const lsm_options lsm_default_options;

/* ---- Binary heap of objects that begin with an lsm_key ------------------- */

/* order >= 0: smallest key on top; < 0: largest. Equal keys: the object at
 * the lower address comes first. */
void lsm_bin_heap_init(void **heap, u32 n, int order);
/* Restores the heap after the top element's key changed. */
void lsm_bin_heap_update(void **heap, u32 n, int order);

/* ---- Merge ------------------------------------------------------------------ */

/* Deletion-marker states. */
#define LSM_DEL_UNKNOWN 0
#define LSM_DEL_DROP 1		/* no deeper run holds keys at or above the last asked */
#define LSM_DEL_DROP_BELOW 2	/* no deeper run covers keys below the bound */
#define LSM_DEL_KEEP_UPTO 3	/* a deeper run covers keys up to the bound */

typedef struct lsm_merge_desc {
	struct lsm_db *db;
	lsm_cache *cache;
	lsm_merge_ops ops;
	lsm_run **sources;	/* newest first */
	lsm_run **bottom;	/* key order */
	lsm_run **outputs;	/* filled by the merge (ruk_malloc'd array) */
	u32 nsources;
	u32 nbottom;
	u32 noutputs;
	u32 src_level;
	u32 batch_pages;
	u32 max_pages;
	u32 bloom_bits;
	u32 cache_mode;
	u32 del_state;
	lsm_key bound;
	void (*del_marker_cb)(struct lsm_merge_desc *d, u64 lo, u64 hi);
} lsm_merge_desc;

/* 0 with the outputs in the descriptor (possibly none), or a negative error
 * and no outputs. */
int lsm_merge(lsm_merge_desc *d);

/* ---- Memory tree ----------------------------------------------------------- */

typedef struct lsm_memtree_node {
	struct rb_node rb;
	u64 key_lo;
	u64 key_hi;
	u32 len;
	u8 val[];
} lsm_memtree_node;

/* -1, 0 or 1 as the item's key is below, equal to or above the node's. */
int lsm_memtree_item_cmp(const lsm_item *item, const struct rb_node *node);
/* Puts an individually allocated node, replacing an older one of the same
 * key; the change in bytes. */
int64_t lsm_memtree_put_item(struct rb_root *tree, const lsm_item *item);
void lsm_memtree_free(struct rb_root *tree);

/* ---- Database ------------------------------------------------------------- */

#define LSM_LEVELS 9

typedef struct lsm_level {
	struct rb_root keys;	/* runs by smallest key */
	struct rb_root idle;	/* runs not in a merge, by sequence minimum */
	u64 nruns;
	u64 idle_pages;
} lsm_level;

typedef struct lsm_db_stats {
	u64 runs;
	u64 extents;
	u64 data;
	u64 index;
	u64 bloom;
} lsm_db_stats;

typedef struct lsm_db {
	/* configuration */
	lsm_cache *cache;
	lsm_merge_ops mops;
	u32 batch_pages;
	u32 read_ahead_pages;
	u32 merge_output_pages;
	u32 max_merges;
	u32 levels_all_cached;
	u32 cached_levels;
	u32 bloom_bits;
	u64 arena_bytes;
	u32 l0_trigger;
	u32 l0_stall;
	u64 level_budget[LSM_LEVELS];	/* pages; [0] unused */

	/* counters */
	u32 deepest;
	u32 merges_running;
	u64 seq;		/* last run sequence S */
	u64 next_seq;
	u64 merge_gen;

	/* levels */
	struct ruk_list_head l0;	/* newest first */
	u32 l0_count;
	lsm_level levels[LSM_LEVELS];	/* [1] .. [8] */

	/* memory trees */
	struct rb_root active;
	u64 active_used;
	u8 *active_arena;
	u64 active_size;
	struct rb_root flushing;
	u8 *flush_arena;
	u64 flush_size;
	u8 *spare_arena;
	u64 spare_size;
	bool flush_running;
	bool started;
	bool memtree_only;

	s32 sticky_err;		/* atomic; the first non-zero value wins */
	struct ruk_list_head dropped;	/* runs waiting to be punched */
	int (*completion)(struct lsm_db *db, bufqueue *q);

	/* Configuration and the completion hook are set before the first put
	 * and never change; lsm_db.cpp gives the order the locks nest in. */
	ruk_co_rwlock mt_lock;		/* guards the memory trees and their
					 * arenas, flush_running, started and
					 * next_seq */
	ruk_co_cond flush_done;		/* on mt_lock, waited in write mode */
	ruk_co_rwlock level_lock;	/* guards the levels (l0, l0_count,
					 * levels, deepest), seq, merge_gen,
					 * merges_running, dropped and each
					 * run's busy flag */
	ruk_co_cond merges_done;	/* waited in write mode */
	ruk_co_cond runs_punched;	/* waited in write mode */
	ruk_co_cond l0_shrank;		/* waited in read mode */
	ruk_co_mutex completion_mutex;	/* held from a change of the levels
					 * until the hook has taken its record,
					 * so records reach the hook in the
					 * order of the changes */
} lsm_db;

int lsm_db_init(lsm_db *db, lsm_cache *cache, const lsm_merge_ops *mops, const lsm_options *opt);
/* 0 or the sticky error; *sequence: the flush sequence of these items. */
int lsm_db_put_items(lsm_db *db, const lsm_item *items, u32 count, u64 *sequence);
int lsm_db_put_item(lsm_db *db, const lsm_item *item);
/* -RUK_ERR_ROFS without a write operation; else the sticky error once every item put
 * before the call is in a level-0 run whose record the hook has taken. Items
 * put while it waits may stay in memory. */
int lsm_db_flush(lsm_db *db);
int lsm_db_wait_merge(lsm_db *db);
void lsm_db_fini(lsm_db *db);
void lsm_db_reset(lsm_db *db);
void lsm_db_enum_extents(lsm_db *db, void (*cb)(u64 first, u32 pages, lsm_run *run, void *user),
			 void *user);
void lsm_db_get_stats(lsm_db *db, lsm_db_stats stats[LSM_LEVELS]);
void lsm_db_dump_stats(int level, lsm_db *db);
/* Switches a run of level 1 or deeper to the copies of its pages that the
 * owner made: `entries` map old storage stretches to new ones. The run is
 * searched by its smallest key {lo, hi} from *level (at least 1) down, and
 * *level becomes the level where it was found. 1 relocated (a merge record
 * goes to the hook, and the old pages are punched once the old run's last
 * reader is gone); 0 when the run is no longer in the tree, is in a merge,
 * or does not hold the first entry's pages. */
int lsm_db_relocate_extents(lsm_db *db, lsm_run *run, u32 *level, u64 lo, u64 hi, const lsm_ext_reloc *entries,
			    u32 count);

/* Sets the sticky error unless one is set; the error in force. */
int lsm_db_set_error(lsm_db *db, int err);
/* Puts a run into its level; the _locked form with the level write lock. */
void lsm_db_insert_run(lsm_db *db, lsm_run *run);
void lsm_db_insert_run_locked(lsm_db *db, lsm_run *run);
/* Drops a reference; below 0 the run joins the dropped-run list. */
void lsm_run_unref(lsm_db *db, lsm_run *run);
void lsm_run_unref_locked(lsm_db *db, lsm_run *run);
/* Frees a run taken out of the levels without punching its storage; a run
 * in a merge is an assertion stop. */
void lsm_run_destroy(lsm_db *db, lsm_run *run);
/* The deletion-marker callback of merges the database starts: decides from
 * the levels below the merge's target whether a marker for the key may go. */
void lsm_db_del_marker_cb(lsm_merge_desc *d, u64 lo, u64 hi);

/* ---- State records ------------------------------------------------------- */

/* The first byte of a state record. */
enum lsm_record_type {
	LSM_RECORD_DUMP = 1,
	LSM_RECORD_MERGE = 2,
	LSM_RECORD_FLUSH = 3,
};

/* Appends a run record (the level is the enclosing record's). */
void lsm_serialize_run(bufqueue *q, const lsm_run *run);
/* Appends u8 LSM_RECORD_FLUSH and the run's record, as one unit. */
void lsm_serialize_flush(bufqueue *q, const lsm_run *run);
/* Appends a merge record for target level src_level + 1: u8 LSM_RECORD_MERGE, u8 t, the
 * source, bottom and output counts, the first source's smallest key (t > 1
 * and sources), the first bottom run's smallest key (bottom runs), and the
 * output run records. A move passes its run as source and output; a
 * relocation no source, the old run as bottom run and its copy as output. */
void lsm_serialize_merge(bufqueue *q, const lsm_merge_desc *d);
/* Appends a dump record of the whole tree, under the level read lock:
 * u8 LSM_RECORD_DUMP, the last run sequence S, u8 L (1 + the deepest level holding
 * a run, 0 when empty), then for each level below L a u32 run count and the
 * run records; level 0 oldest first, deeper levels in key order. */
void lsm_serialize_db(bufqueue *q, lsm_db *db);
/* Applies one dump, merge or flush record; true when it was applied and
 * consumed exactly. False for size 0, an unknown type, a truncated record,
 * trailing bytes, or a record that does not fit the tree (a dump resets the
 * tree first; a refused merge or flush leaves it unchanged). Removed runs
 * are freed without punching. */
bool lsm_deserialize(lsm_db *db, const void *record, u32 size);

/* ---- Lookups and iterators ------------------------------------------------ */

#define LSM_ITER_LEVELS 16

struct lsm_iter;

typedef struct lsm_level_iter {
	lsm_item item;
	struct lsm_iter *owner;
	lsm_run *run;
	lsm_page *page;		/* referenced */
	u32 page_no;
	u32 item_no;
	int state;		/* 1 positioned, 0 no item, negative error */
	/* while a lookup coroutine is pending */
	u32 read_page;
	u32 block;
	u32 hash;
	int pend_mode;
	lsm_key pend_key;
} lsm_level_iter;

typedef struct lsm_iter {
	lsm_item item;
	lsm_key end;
	lsm_db *db;
	u8 *buf;
	u32 cap;
	int mode;
	u32 nheap;
	lsm_level_iter *heap[LSM_ITER_LEVELS];
	u64 snap_seq;
	u64 snap_gen;
	bool positioned;
	u32 mem_versions;
	u32 second_len;
	ruk_co_waitgroup wg;
	u64 steps;
	lsm_level_iter levels[LSM_ITER_LEVELS];
} lsm_iter;

/* Modes of lsm_iter_lookup. A positive mode scans forward and a negative one
 * backward; an inclusive mode doubled is the exclusive one. */
enum lsm_iter_mode {
	LSM_ITER_EXACT = 0,	/* the item of the key */
	LSM_ITER_FIRST_GE = 1,	/* first item >= key */
	LSM_ITER_FIRST_GT = 2,	/* first item > key */
	LSM_ITER_LAST_LE = -1,	/* last item <= key */
	LSM_ITER_LAST_LT = -2,	/* last item < key */
};

void lsm_iter_init(lsm_iter *it, lsm_db *db);
void lsm_iter_fini(lsm_iter *it);
/* 1 an item is in the iterator, 0 none, negative error. */
int lsm_iter_lookup(lsm_iter *it, int mode, u64 lo, u64 hi, u64 end_lo, u64 end_hi);
int lsm_iter_lookup_next(lsm_iter *it);
int lsm_iter_lookup_next_level(lsm_iter *it);

RUK_EXTERN_C_END

#endif
