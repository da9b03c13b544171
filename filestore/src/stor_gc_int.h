// Data collector internals shared by its sources and its tests.
#ifndef FILESTORE_STOR_GC_INT_H
#define FILESTORE_STOR_GC_INT_H

#include "region_lock.h"
#include "stor_fs_int.h"
#include "stor_fs_io.h"

#ifdef __cplusplus
// A collector entry point after its fini is a teardown-order fault.
#define GC_GUARD(finished) \
	do { \
		if (unlikely(finished)) \
			ruk_fatal("%s called after the collector was finished", __func__); \
	} while (0)

enum : u8 {
	GC_ENTRY_FREE = 0,
	GC_ENTRY_SCORED = 1,
	GC_ENTRY_REWRITE = 2,
};

// Per-mille free of a data zone of `zone_pages` pages with `used` pages in
// use, counted over its usable pages (the rest is the CRC area).
u32 stor_gc_score(u32 zone_pages, u32 used);

// Minimum score and age (ms) a zone needs to be selected at `free_percent`.
u32 gc_min_score(u32 free_percent);
u32 gc_min_age(u32 free_percent);
// True when the table should be rebuilt from the zone table: the threshold
// reached its limit for `free_percent` and fewer than the maximum are cached.
bool gc_need_rescan(const stor_gc *gc, u32 free_percent);

// The table alone (entries, lists, trees, mutex and condition); stor_gc_init
// and stor_gc_fini use these, the tests drive them without an instance.
void gc_table_init(stor_gc *gc);
void gc_table_fini(stor_gc *gc);

// Scores `zone`, scored at `now` ms. A rewrite entry is left alone, and an
// entry already scored at least as high unless `forced`.
void gc_update_cached_zone_at(stor_gc *gc, u32 zone, u32 score, bool forced, u64 now);
void gc_update_cached_zone(stor_gc *gc, u32 zone, u32 score, bool forced);
// Forgets `zone`: a rewrite entry frees its buffers and unlocks the zone in
// the data journal's table.
void gc_unuse_cached_zone(stor_gc *gc, u32 zone);
// The zone to process at `free_percent` and `now`, or STOR_NO_ZONE. The
// caller holds the mutex and drops the zone from the table.
u32 gc_select_zone(stor_gc *gc, u32 free_percent, u64 now);
// Takes a scored zone out of the table (caller holds the mutex).
void gc_drop_zone_locked(stor_gc *gc, u32 zone);
// Puts `zone` on the rewrite list's tail with its buffers (moved in) and
// the data-journal sequence it waits for.
void gc_add_rewrite_zone(stor_gc *gc, u32 zone, u64 seq, u64 *bitmap, u32 *crc);
// Stops the worker and waits for it and for a running compaction; the
// collector then changes nothing more.
void gc_stop(stor_gc *gc);
// Compacts `zone` now, as the worker does with a selected zone: copies its
// live pages through the GC journal and points the objects at the copies.
int gc_compact_zone(stor_gc *gc, u32 zone);
// Prepares a selected zone (already out of the table) as a
// rewrite zone: locks it, rebuilds its reverse map so that no free page
// carries a key, reads its CRC area and puts it on the rewrite list. 0 when
// prepared or skipped (not lockable, type changed, nothing live), else an
// error that unlocks the zone, becomes the store's sticky error and ends
// the worker.
int gc_prepare_zone_for_rewrite(stor_gc *gc, u32 zone);
// Something that may free space happened: a zone was scored or freed, or
// writers took a new data-journal zone (whose predecessor now waits to be
// committed). Writers short of space wait, and the worker looks again.
void gc_cleaning_active(stor_gc *gc);

// Writes a collector journal's 1-byte transaction {0} and commits it.
int gc_commit_mark(stor_journal *j);
// A collector journal hands a zone it has left to the store only once a
// block written after it is durable, and an idle collector writes nothing:
// a zone left before a reopen, or closed by the last pass's mark, would stay
// allocated although its copies may all be dead. A mark moves past it.
// Without a zone to write into (none could be allocated) the mark waits: an
// idle pass must not turn short space into the journal's error.
int gc_hand_over_left_zones(stor_journal *j);
// Tests: the next segment relocation of a compaction fails with `err`
// instead of updating the segment.
void gc_test_fail_next_relocation(int err);
// Called between the copy and the relocation of every compaction (tests).
extern void (*gc_test_between_copy_and_relocate)(stor_gc *gc);
// The object's write lock of 128 KiB units (object I/O owns it).
region_lock_tree *fs_file_write_lock(fs_file *f);

// The entry of `zone`, scored or rewrite, or null (caller holds the mutex).
stor_gc_cached_zone *gc_find_zone(stor_gc *gc, u32 zone);

// ---- LSM collector ----

// Minimum scores of the two score trees at `free_percent`: a for zones
// without level 0-2 pages, b for zones with level 1-2 pages. A value above
// KV_SCORE_NEVER selects nothing from that tree.
struct gc_lsm_thresholds {
	u32 a;
	u32 b;
};
gc_lsm_thresholds gc_lsm_thresholds_for(u32 free_percent);
// One pass of the LSM collector's worker: takes the best-scored LSM zone,
// copies its live run pages into the LSM-GC journal and relocates the runs,
// then unlocks the zone. 1 when a zone was processed, 0 when none
// qualified, or an error (the caller makes it sticky).
int gc_lsm_run_pass(stor_gc_lsm *gc);
// Signals the worker to stop and waits for its end; nothing is copied or
// relocated afterwards.
void gc_lsm_stop(stor_gc_lsm *gc);
// stor_gc_lsm_start starts the worker only when set (before fs_init).
extern bool gc_lsm_worker_enabled;
// Called in every pass between the copy's commit and the relocation (tests).
extern void (*gc_lsm_test_between_copy_and_relocate)(stor_gc_lsm *gc);

#endif

#endif
