/* Key-value store over zone journals: one LSM tree whose pages and state
 * records live in the LSM journal (slot 0, id 0x100), and up to 15 data
 * journals of the owner. A writer logs a record in a data journal and puts
 * the matching items into the tree in one call; after a crash the tree is
 * rebuilt from the LSM journal and each data journal is replayed from the
 * sequence the rebuilt state covers.
 *
 * LSM-journal records are the tree's state records (lsm_record_type: dump,
 * merge, flush); dumps and flushes carry one u64 per data journal behind the
 * state: the highest sequence of that journal whose items the state holds.
 * Every zone of the LSM journal begins with a dump.
 *
 * A maintenance coroutine commits finished journal zones to the owner and
 * releases LSM zones once a durable state no longer needs them. Per known
 * zone the store keeps the usage of LSM pages for the LSM collector.
 *
 * Everything runs in coroutines of one event loop. Errors are 0 or negative;
 * the store's sticky error is the tree's sticky word.
 */
#ifndef FILESTORE_STOR_KV_H
#define FILESTORE_STOR_KV_H

#include "lsm/lsm_db.h"
#include "ruk/co_sync.h"
#include "ruk/rbtree.h"
#include "stor_crypto.h"
#include "stor_journal.h"

RUK_EXTERN_C_BEGIN

/* Zone streams of the file store, which are also the ids of its journals
 * (a journal stores the id it is given); the zone table keeps id >> 8 as a
 * zone's content type. The LSM journal and the LSM collector's journal are
 * never encrypted and carry no page checksums. */
enum fs_stream_id {
	FS_STREAM_LSM_JOURNAL = 0x100,
	FS_STREAM_LSM_GC_JOURNAL = 0x200,
	FS_STREAM_LSM_DATA = 0x300,
	FS_STREAM_DATA_JOURNAL = 0x400,
	FS_STREAM_DATA_GC_JOURNAL = 0x500,
	FS_STREAM_DATA = 0x600,
};

#define KV_MAX_JOURNALS 16
#define KV_FLUSH_ROWS 4
#define KV_ROW_WORDS 16 /* u64 per flush-sequence and commit-point row */
/* A minimum score above this never selects a zone for collection. */
#define KV_SCORE_NEVER 1000

struct kv_storage;

/* One zone a journal owns; entries of a journal never overlap. */
typedef struct kv_known_zone {
	struct rb_node node;	   /* journal's table, by first page */
	struct rb_node score_node; /* score tree A or B, by (score, first page) */
	u64 page;
	u32 pages;
	u32 used;     /* LSM: pages in use; data journals: 0 or 1 */
	u32 l0_pages;
	u32 l02_pages; /* pages of levels 0 to 2 */
	u64 seq;      /* last transaction that changed its use */
	u8 locked;
	u8 tree;      /* 0 none, 1 A, 2 B */
	u32 score;
} kv_known_zone;

typedef struct kv_journal {
	stor_journal j;
	struct kv_storage *kv;
	/* guards the order of the journal's records against the tree: a
	 * record is written and its items put under it, so the items enter the
	 * tree in record order. Taken before the store's mutex. */
	ruk_co_mutex write_mutex;
	struct rb_root known;
	stor_journal_zone_list commits; /* finished zones, by last sequence */
	u32 index;
} kv_journal;

/* States of the maintenance coroutine, in kv_storage.maint_state. */
enum kv_maint_state {
	KV_MAINT_NOT_STARTED = 0,
	KV_MAINT_IDLE = 1,
	KV_MAINT_RUNNING = 2,
};

typedef struct kv_storage {
	stor_journal_zone_cb zone_cb;
	void *zone_cb_user;
	crypto_ctx crypto; /* shared by all journals; the owner keys it */
	u64 key;
	bool readonly;
	lsm_cache cache;
	lsm_db db;
	/* guards maint_state, every journal's known-zone table (known, the
	 * zones' fields) and commits list, lsm_free, flush_seq and flush_rows,
	 * the commit points, last_dump_seq and the score trees. Released around
	 * the owner's zone callback, barrier waits, journal commits and tree
	 * flushes; taken after a slot's write mutex and the tree's completion
	 * mutex. */
	ruk_co_mutex mutex;
	ruk_co_cond cond; /* on mutex: maintenance went idle */
	int maint_state; /* kv_maint_state */
	u32 count;
	kv_journal journals[KV_MAX_JOURNALS];
	/* LSM zones to release, by the LSM-journal sequence in last_seq */
	stor_journal_zone_list lsm_free;
	/* {generation, journal 1 .. 15}; row 0 the state the tree has or
	 * will have next */
	u64 flush_seq[KV_FLUSH_ROWS][KV_ROW_WORDS];
	u32 flush_rows;
	/* rows of KV_ROW_WORDS: {LSM sequence, journal 1 ..}; row 0 the limits */
	u64 *commit_points;
	u32 cp_rows;
	u32 cp_cap;
	u64 last_dump_seq; /* last dump or merge written outside a flush */
	struct rb_root score_a;
	struct rb_root score_b;
	bool skipping;
} kv_storage;

int kv_storage_init(kv_storage *kv, u64 journal_key, stor_disk *disk, bool readonly,
		    const lsm_options *opts);
void kv_storage_set_zone_alloc_cb(kv_storage *kv, stor_journal_zone_cb cb, void *user);
stor_journal *kv_storage_alloc_journal(kv_storage *kv, u32 id, stor_disk *disk, bool encrypted,
				       bool page_checksums);
void kv_storage_start(kv_storage *kv);

int kv_storage_write_transaction(stor_journal *j, const void *record, u32 length,
				 const lsm_item *items, u32 count, u64 *seq);
int kv_storage_replay_transaction(stor_journal *j, const lsm_item *items, u32 count, u64 seq);
/* Puts items that have no record of their own at the journal's last assigned
 * sequence, under the slot's write mutex: every record up to that sequence
 * already has its items in the tree, so the flush-sequence entry claims no
 * record whose items are still to come. *seq (may be NULL) receives it. */
int kv_storage_put_at_last_seq(stor_journal *j, const lsm_item *items, u32 count, u64 *seq);
/* The slot's write mutex (tests hold it to stall writers). */
ruk_co_mutex *kv_storage_write_mutex(stor_journal *j);
u64 kv_storage_get_start_seq(stor_journal *j);
int kv_storage_replay_lsm_journal(kv_storage *kv);

/* Writes LSM pages into the LSM journal; bytes written or an error. */
s64 kv_storage_lsm_write(kv_storage *kv, u32 iovcnt, const struct iovec *iov, u64 *page,
			 u32 level);

void kv_storage_report_zone(stor_journal *j, u64 page, u32 pages, bool locked);
void kv_storage_lock_zone(stor_journal *j, u64 page, u32 pages);
int kv_storage_try_lock_zone(stor_journal *j, u64 page, u32 pages);
void kv_storage_abort_lock_zone(stor_journal *j, u64 page);
void kv_storage_unlock_zone(stor_journal *j, u64 page);
void kv_storage_zone_used(stor_journal *j, const stor_journal_zone *zone, bool used);
/* Finished zones of the journal that maintenance has not committed yet. */
u32 kv_storage_pending_commits(stor_journal *j);
/* `pages` may be negative: the LSM collector gives pages back. */
void kv_storage_lsm_zone_usage_up(kv_storage *kv, u64 page, u32 level, s32 pages);
bool kv_storage_get_lsm_zone_for_gc(kv_storage *kv, u32 min_score_a, u32 min_score_b, u64 *page);

/* Waits until a running maintenance pass has ended. */
void kv_storage_wait_maintenance(kv_storage *kv);
/* Makes the data journals durable, flushes the tree, makes its journal
 * durable and runs maintenance to its end: every finished zone whose records
 * are all in flushed runs is committed on return. */
int kv_storage_commit_finished(kv_storage *kv);
int kv_storage_shutdown(kv_storage *kv);
void kv_storage_stop(kv_storage *kv);
void kv_storage_fini(kv_storage *kv);

/* Maintenance's limit step over a commit-point table of *rows rows of
 * KV_ROW_WORDS (columns 0 .. count - 1) and the journals' committed
 * sequences: drops the reached rows and raises entry 0 of row 0. */
void kv_storage_advance_limits(u64 *rows, u32 *nrows, u32 count, const u64 *committed,
			       u64 last_dump_seq);

RUK_EXTERN_C_END

#endif
