/* File store internals: the instance's layout, the data-journal records that
 * describe every object change and their replay, and the collectors' and
 * cache mirror's entry points. Callers outside the file store see only
 * stor_fs.h and stor_fs_io.h.
 *
 * Calls run in coroutines of the runtime's event loop and return 0 or a
 * negative error code (stor_eng.h).
 */
#ifndef FILESTORE_STOR_FS_INT_H
#define FILESTORE_STOR_FS_INT_H

#include <ruk/co_file.h>
#include <ruk/co_sync.h>
#include <ruk/rbtree.h>

#include "blk_disk.h"
#include "pmem_cache.h"
#include "stor_eng.h"
#include "stor_fs.h"
#include "stor_fs_db.h"
#include "stor_journal.h"
#include "stor_kv.h"

RUK_EXTERN_C_BEGIN

/* Pages of a data zone before its CRC area (the journal's checksum area). */
static inline u32 fs_zone_usable_pages(u32 zone_pages) { return zone_pages - stor_cksum_area_pages(zone_pages); }

/* ---- data-journal records (little-endian, packed; byte 0 = type) ---- */

enum fs_record_type {
	FS_REC_WRITE_DATA = 1,
	FS_REC_WRITE_ZERO = 2,
	FS_REC_WRITE_META = 3,
	FS_REC_RELOCATE = 16,
	FS_REC_REWRITE = 17,
};

typedef struct __attribute__((packed)) fs_rec_write_data {
	u8 type;
	u64 id;
	u32 page;
	u32 pages;
	u64 phys;
} fs_rec_write_data;

typedef struct __attribute__((packed)) fs_rec_write_zero {
	u8 type;
	u64 id;
	u32 page;
	u32 pages;
} fs_rec_write_zero;

/* Followed by the value bytes (none: delete). */
typedef struct __attribute__((packed)) fs_rec_write_meta {
	u8 type;
	u32 key;
} fs_rec_write_meta;

/* Followed by the segment's extent words (u64 each). */
typedef struct __attribute__((packed)) fs_rec_relocate {
	u8 type;
	u64 lo;
	u64 hi;
} fs_rec_relocate;

/* Followed by n >= 1 u32 check values of pages page .. page + n - 1. */
typedef struct __attribute__((packed)) fs_rec_rewrite {
	u8 type;
	u64 page;
} fs_rec_rewrite;

#define FS_REC_WRITE_DATA_SIZE 25u
#define FS_REC_WRITE_ZERO_SIZE 17u
#define FS_REC_WRITE_META_MIN 5u
#define FS_REC_RELOCATE_MIN 17u
#define FS_REC_REWRITE_MIN 9u
/* Largest logical page + 1 of an object range. */
#define FS_LOGICAL_LIMIT 0x1000000u
/* Largest record the encoders produce. */
#define FS_REC_MAX_SIZE (FS_REC_WRITE_META_MIN + FS_META_MAX)

#ifdef __cplusplus
static_assert(sizeof(fs_rec_write_data) == FS_REC_WRITE_DATA_SIZE);
static_assert(sizeof(fs_rec_write_zero) == FS_REC_WRITE_ZERO_SIZE);
static_assert(sizeof(fs_rec_write_meta) == FS_REC_WRITE_META_MIN);
static_assert(sizeof(fs_rec_relocate) == FS_REC_RELOCATE_MIN);
static_assert(sizeof(fs_rec_rewrite) == FS_REC_REWRITE_MIN);
#endif

/* Encoders: write the record into buf and return its size. */
u32 fs_encode_write_data(void *buf, u64 id, u32 page, u32 pages, u64 phys);
u32 fs_encode_write_zero(void *buf, u64 id, u32 page, u32 pages);
u32 fs_encode_write_meta(void *buf, u32 key, const void *value, u32 len);
u32 fs_encode_relocate(void *buf, u64 lo, u64 hi, const u64 *words, u32 nwords);
u32 fs_encode_rewrite(void *buf, u64 page, const u32 *cksums, u32 n);

/* ---- the instance ---- */

struct fs_file;

/* A data zone known to the collector: scored (zone tree, score tree, age
 * list), prepared for rewriting (zone tree, rewrite list) or free. */
typedef struct stor_gc_cached_zone {
	struct rb_node zone_node;
	struct rb_node score_node;
	struct ruk_list_head link; /* free, age or rewrite list */
	u32 zone;
	u32 score;
	u64 time;	/* ms when scored */
	u8 state;	/* GC_ENTRY_* of stor_gc_int.h */
	/* rewrite entries */
	u64 *bitmap;	/* used pages */
	u32 *crc;	/* the zone's CRC area */
	u64 seq;	/* data-journal sequence at preparation */
} stor_gc_cached_zone;

#define STOR_GC_CACHED_ZONES 1024u
#define STOR_GC_MAX_REWRITE 8u

/* Data collector (journal 0x500). */
typedef struct stor_gc {
	fs_instance *fs;
	stor_journal journal;
	struct ruk_list_head held; /* GC-journal zones finished during a copy */
	ruk_co_mutex mutex;	/* guards the entries, their lists and trees,
				 * nr_scored, nr_rewrite, score_threshold and
				 * compaction_zone; stopping and worker_running
				 * are set under it. Only the key-value store's
				 * mutex is taken under it (dropping a rewrite
				 * entry unlocks its zone) */
	ruk_co_cond cond;	/* on mutex: wakes the worker, and gc_stop when
				 * the worker or a compaction ends */
	stor_gc_cached_zone *entries;
	struct ruk_list_head free_list;
	struct ruk_list_head age_list; /* scored entries, newest at the tail */
	struct ruk_list_head rewrite_list; /* oldest first */
	struct rb_root by_zone;	/* scored and rewrite entries */
	struct rb_root by_score; /* scored entries */
	u32 nr_scored;
	u32 nr_rewrite;
	u32 score_threshold;
	u32 free_percent;
	u64 low_space_limit; /* pages */
	u32 compaction_zone; /* STOR_NO_ZONE: none */
	u8 copying;
	u8 stopping;
	u8 worker_running;
	u8 finished; /* set by fini; nothing may enter afterwards */
	u8 no_worker; /* tests: stor_gc_start starts no worker */
	u32 cleaning_active;
	u32 activity;	   /* events that may free space */
	u32 idle_activity; /* activity at the worker's last idle pass */
	u8 idle_drove;	   /* that pass drove a commit of finished zones */
	/* counters */
	u64 zones_compacted;
	u64 pages_copied;
	u64 pages_written; /* by compaction, with the tails a short write gave back */
	u64 segments_relocated;
	u64 rewrite_prepared;
	u64 rewrite_handed_over;
	u64 rewrite_records;
	u64 rewrite_pages;
} stor_gc;

/* LSM collector (journal 0x200). */
typedef struct stor_gc_lsm {
	fs_instance *fs;
	stor_journal journal;
	ruk_co_event stop;
	ruk_co_event done;
	u8 finished;
	/* counters */
	u64 zones_collected;
	u64 pages_copied;
	u64 runs_relocated;
	u64 runs_refused;
	u64 pages_given_back;
} stor_gc_lsm;

/* Cache-device state of the LSM-zone mirror. The mutex guards the bitmap,
 * the map, the sequence and the in-flight counts; cond is signalled when a
 * cache zone's count of mirror writes in flight drops to 0. */
typedef struct fs_cache_state {
	ruk_co_mutex mutex;	/* guards bitmap, map, seq and inflight; never
				 * held across I/O */
	ruk_co_cond cond;	/* on mutex */
	u64 cache_id;
	u64 seq;	/* highest superblock sequence */
	u64 *bitmap;	/* used cache zones */
	u16 *map;	/* per disk zone: cache zone or 0xFFFF */
	u32 *inflight;	/* per cache zone: mirror writes in flight */
	u32 nzones;	/* 0: no mirror */
	u8 active;
	void *sb_buf;
	void *io_buf;
} fs_cache_state;

/* A rewrite zone's CRC area kept in memory by a read-only instance. */
typedef struct fs_kept_cksums {
	u64 first;	/* zone's first page */
	u32 pages;	/* zone pages */
	u32 *buf;	/* its CRC area */
} fs_kept_cksums;

#define FS_NR_STREAMS 6
#define FS_NO_REWRITE_SEQ (~0ull)

struct fs_instance {
	stor_disk *disk;
	stor_engine engine;
	kv_storage kv;
	pmem_cache pmem;
	fs_db_reverse_mapping rmap;
	/* guards rmap (the zone-usage cache and the reverse-map builders) and
	 * keeps the data journal's records in the order their reverse-map and
	 * usage keys were built: a transaction builds them and writes its
	 * record under it. Taken before the key-value store's write mutex;
	 * stor_fs.cpp gives the order of the instance's locks. */
	ruk_co_mutex tx_mutex;
	stor_gc gc;
	stor_gc_lsm gc_lsm;
	stor_journal *data_journal;
	ruk_co_aio_ctx *aio;
	struct rb_root open_files; /* fs_file by object id */
	/* guards open_files and each open fs_file's refs; taken only with
	 * multi_loop (on one loop open and close never wait, so nothing
	 * interleaves them). Nothing else is locked under it. */
	ruk_co_mutex open_mutex;
	/* guards the pairing of the zone table with the journals' known-zone
	 * tables: a zone's allocation or release in its stream and its entry in
	 * the known-zone table change together, and the collector's zone lock
	 * sees both or neither. Taken while no other instance mutex is held,
	 * before the zone table's lock and the key-value store's mutex; never
	 * held across the cache mirror or a wait for the zone table's save. */
	ruk_co_mutex zone_mutex;
	stor_zone_stream *streams[FS_NR_STREAMS + 1]; /* by fs_stream_id >> 8 */
	void *pmem_addr;
	u64 pmem_len;
	u64 replay_start;
	u64 disk_bytes;
	u64 user_pages;	/* atomic */
	u8 multi_loop;
	u8 initialised;
	u8 readonly;
	u8 append_only;
	/* rewrite state */
	/* guards the rw_ fields (rw_unflushed_seq is also read atomically
	 * without it) and keeps REWRITE records in the order of the pages they
	 * place: a record is written under it, its pages after it is released.
	 * Taken before tx_mutex (at replay) and the collector's mutex; a record
	 * write under it may wait for the journal's zone manager.
	 * fs_finish_rewrite_zone releases it before it hands the zone to the
	 * data journal's callback, whose commit takes it again. */
	ruk_co_mutex rewrite_mutex;
	u64 rw_first;	/* current rewrite zone's first page */
	u32 rw_pages;	/* its size Z; 0 = none */
	u32 rw_scan;	/* index behind the last page written */
	u64 *rw_bitmap;	/* bit i % 64 of word i / 64 set: page i is used */
	u32 *rw_crc;	/* ceil(Z / 1024) pages */
	u64 rw_unflushed_seq; /* first REWRITE not on disk; FS_NO_REWRITE_SEQ = none */
	u8 rw_copied;	/* replay: the CRC buffer holds values to keep */
	/* cache disk */
	stor_disk *cache_disk;
	fs_cache_state cache;
	/* internal */
	u32 init_stage;	/* how far fs_init got: what fs_instance_free undoes */
	u64 lsm_cache_bytes; /* requested before fs_init; 0 = default */
	fs_kept_cksums *kept;
	u32 nkept;
};

/* Zone types: the content type that the zone table keeps in tag bits 28-31,
 * a stream's fs_stream_id >> 8. */
enum fs_zone_content {
	FS_ZONE_FREE = 0,
	FS_ZONE_LSM_JOURNAL = FS_STREAM_LSM_JOURNAL >> 8,
	FS_ZONE_LSM_GC_JOURNAL = FS_STREAM_LSM_GC_JOURNAL >> 8,
	FS_ZONE_LSM_DATA = FS_STREAM_LSM_DATA >> 8,
	FS_ZONE_DATA_JOURNAL = FS_STREAM_DATA_JOURNAL >> 8,
	FS_ZONE_DATA_GC_JOURNAL = FS_STREAM_DATA_GC_JOURNAL >> 8,
	FS_ZONE_DATA = FS_STREAM_DATA >> 8,
	FS_ZONE_SUPERBLOCK = STOR_SB_ZONE_TAG >> 28,
};

/* Zone type (an fs_zone_content) of a zone, under the table's read lock. */
u32 fs_zone_type(fs_instance *fs, u32 zone);

/* ---- records: replay and the shared transaction builder ---- */

/* Validates a record (types 1, 2, 3, 16) and adds its key changes, reverse
 * map included, to tx; -STOR_ERR_CORRUPT for a malformed record. The caller holds the
 * transaction mutex. */
int fs_build_transaction(fs_instance *fs, const void *record, u32 size, u64 seq,
			 fs_db_transaction *tx);
/* The data journal's replay callback (user = the instance). */
int fs_replay_transaction(const void *record, u32 size, u64 seq, void *fs);
int fs_complete_replay(fs_instance *fs);
int fs_write_out_checksums(fs_instance *fs, u64 seq);
/* Every free page of the current rewrite zone is written: its CRC area goes
 * to disk, the zone is forgotten and handed to the data journal's zone
 * callback as finished (takes the rewrite mutex). */
int fs_finish_rewrite_zone(fs_instance *fs);
/* Zone rules after a transaction with sequence seq went into the journal. */
void fs_notify_tx_completed(fs_instance *fs, const fs_db_transaction *tx, u64 seq);
/* Check values of a read-only instance's kept CRC areas; false when none
 * holds the pages. */
bool fs_get_kept_cksums(fs_instance *fs, u64 page, u32 *out, u32 n);

/* ---- data collector ---- */
void stor_gc_init(stor_gc *gc, fs_instance *fs);
void stor_gc_start(stor_gc *gc);
void stor_gc_fini(stor_gc *gc);
void stor_gc_zone_notify_usage(stor_gc *gc, u32 zone, u32 used);
void stor_gc_zone_committed(stor_gc *gc, u32 zone);
/* A zone handed over for rewriting (its bitmap and CRC buffer move to the
 * caller), or STOR_NO_ZONE. */
u32 stor_gc_get_zone_for_rewrite(stor_gc *gc, u64 **bitmap, u32 **crc);
/* Rebuilds the zone's reverse map for rewriting at data-journal sequence seq
 * (REWRITE replay passes the record's own). */
int stor_gc_fixup_reverse_map(fs_instance *fs, u32 zone, u64 seq);

/* ---- LSM collector ---- */
void stor_gc_lsm_init(stor_gc_lsm *gc, fs_instance *fs);
void stor_gc_lsm_start(stor_gc_lsm *gc);
void stor_gc_lsm_fini(stor_gc_lsm *gc);

/* ---- cache-device mirror ---- */
int fs_cache_init(fs_instance *fs);
int fs_cache_zone_alloc(fs_instance *fs, u32 zone);
int fs_cache_zone_free(fs_instance *fs, u32 zone);
int fs_cache_zone_commit(fs_instance *fs, u32 zone);
/* The cache page of a disk page, or -1 when its zone has no cache zone. */
s64 fs_cache_convert_offs(fs_instance *fs, u64 page);

/* ---- object I/O ---- */
/* Tests only: the next reverse-map step of a change fails with err. */
void fs_test_fail_next_reverse_map(int err);

RUK_EXTERN_C_END

#endif
