// Data collector of the file store. Cleaning stays inactive in this form: the
// collector owns the data-GC journal (0x500) and its zone callback, tracks
// nothing and never hands out a rewrite zone, so every write goes through
// the data journal.
#include "stor_gc_int.h"

#include "ruk/log.h"

namespace {

// Op 1 forgets the zone's last sequence (the collector's records are
// committed with the data journal); every op then goes on to the data
// journal's slot callback, so these zones are committed and freed like
// data-journal zones. No compaction copies here, so no zone is held back.
int gc_zone_cb(int op, u32 id, stor_journal_zone *zone, void *user)
{
	auto *gc = static_cast<stor_gc *>(user);
	stor_journal *dj = gc->fs->data_journal;
	if (op == 1)
		zone->last_seq = 0;
	return dj->zone_cb(op, id, zone, dj->zone_cb_user);
}

} // namespace

void stor_gc_init(stor_gc *gc, fs_instance *fs)
{
	gc->fs = fs;
	gc->stopping = 0;
	gc->finished = 0;
	stor_journal_init(&gc->journal, FS_STREAM_DATA_GC_JOURNAL, fs->kv.key, fs->engine.disk,
			  &fs->kv.crypto, fs->data_journal->encrypted, true);
	stor_journal_set_zone_alloc_cb(&gc->journal, gc_zone_cb, gc);
}

void stor_gc_start(stor_gc *gc)
{
	GC_GUARD(gc->finished);
	RUK_TRACE(7, "stor_gc_start");
}

void stor_gc_fini(stor_gc *gc)
{
	GC_GUARD(gc->finished);
	RUK_TRACE(7, "stor_gc_fini");
	gc->stopping = 1;
	stor_journal_fini(&gc->journal);
	gc->finished = 1;
}

void stor_gc_zone_notify_usage(stor_gc *gc, u32, u32)
{
	GC_GUARD(gc->finished);
}

void stor_gc_zone_committed(stor_gc *gc, u32)
{
	GC_GUARD(gc->finished);
}

u32 stor_gc_get_zone_for_rewrite(stor_gc *gc, u64 **bitmap, u32 **)
{
	GC_GUARD(gc->finished);
	RUK_ASSERT(bitmap);
	return STOR_NO_ZONE;
}

int stor_gc_fixup_reverse_map(fs_instance *fs, u32)
{
	GC_GUARD(fs->gc.finished);
	return 0;
}
