// LSM collector of the file store. In this form it owns the LSM-GC journal
// (0x200) and its zone callback and starts no worker: LSM zones are only
// released by the key-value store when their content is dropped.
#include "stor_gc_int.h"

#include "ruk/log.h"

namespace {

// Op 1 forgets the zone's last sequence; every op then goes to the LSM
// journal's slot callback, so these zones live in the LSM journal's
// known-zone table and commit at its next maintenance pass.
int gc_lsm_zone_cb(int op, u32 id, stor_journal_zone *zone, void *user)
{
	auto *gc = static_cast<stor_gc_lsm *>(user);
	stor_journal *lj = &gc->fs->kv.journals[0].j;
	if (op == 1)
		zone->last_seq = 0;
	return lj->zone_cb(op, id, zone, lj->zone_cb_user);
}

} // namespace

void stor_gc_lsm_init(stor_gc_lsm *gc, fs_instance *fs)
{
	gc->fs = fs;
	gc->finished = 0;
	ruk_co_event_init(&gc->stop);
	ruk_co_event_init(&gc->done);
	stor_journal_init(&gc->journal, FS_STREAM_LSM_GC_JOURNAL, fs->kv.key, &fs->engine.disk[0],
			  &fs->kv.crypto, false, false);
	stor_journal_set_zone_alloc_cb(&gc->journal, gc_lsm_zone_cb, gc);
	ruk_co_event_signal(&gc->done);
}

void stor_gc_lsm_start(stor_gc_lsm *gc)
{
	GC_GUARD(gc->finished);
	RUK_TRACE(7, "stor_gc_lsm_start");
}

void stor_gc_lsm_fini(stor_gc_lsm *gc)
{
	GC_GUARD(gc->finished);
	RUK_TRACE(7, "stor_gc_lsm_fini");
	ruk_co_event_signal(&gc->stop);
	ruk_co_event_wait(&gc->done);
	stor_journal_fini(&gc->journal);
	gc->finished = 1;
}
