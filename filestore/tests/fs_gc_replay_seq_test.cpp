// The sequence a reverse-map rebuild claims. A rebuild puts its items into
// the tree without a record of its own; the flush-sequence entry it sets
// must not cover records whose items are not in the tree yet, or a crash
// after a later flush skips them at the next open. At replay the rebuild of
// a REWRITE record takes that record's sequence; live, it waits for the data
// journal's write mutex, so that every record before it has put its items.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs_gc_env.h"
#include "fs_test_util.h"
#include "ruk/co.h"
#include "stor_crypto.h"
#include "stor_gc_int.h"
#include "stor_kv.h"

using namespace fstest;

namespace {

struct FsGcReplaySeq : engine_test::CoFixture {};

// The data journal's column in the commit-point rows.
u32 data_column(fs_instance *fs)
{
	for (u32 i = 0; i < fs->kv.count; i++)
		if (&fs->kv.journals[i].j == fs->data_journal)
			return fs->kv.journals[i].index;
	return 0;
}

void nap()
{
	int32_t ms = 1;
	ruk_co_wait_timeout(&ms);
}

TEST_F(FsGcReplaySeq, RebuildClaimsOnlyReplayedRecords)
{
	const u64 seed = test_seed(3);
	inst_config c;
	c.disk = disk_kind::mem_plain;
	c.zone_pages = 128;
	c.zones = 130;
	c.gc_worker = false;
	instance_env env(c);
	env.opts.arena_bytes = 4096; // the memory tree flushes every few items
	paged_objects obj;
	ASSERT_EQ(env.create(), 0);
	obj.fs = env.fs;
	obj.create();
	ruk_rand_state rs;
	ruk_srandom(&rs, seed);
	for (u32 i = 0; i < 80; i++)
		ASSERT_EQ(obj.overwrite(&rs, 4), 0);
	// A clean reopen commits the written zones: they become data zones.
	ASSERT_EQ(env.shutdown(), 0);
	env.free_instance();
	ASSERT_EQ(env.open(), 0);
	fs_instance *fs = obj.fs = env.fs;
	const u32 zone = partly_used_zone(fs);
	ASSERT_NE(zone, STOR_NO_ZONE);

	// Live: a writer holding the data journal's write mutex keeps the
	// preparation's rebuild from applying until it lets go.
	ruk_co_mutex *wm = kv_storage_write_mutex(fs->data_journal);
	ruk_co_mutex_lock(wm);
	bool prepared = false;
	int prep_rc = 1;
	engine_test::spawn([&] {
		prep_rc = gc_prepare_zone_for_rewrite(&fs->gc, zone);
		prepared = true;
	});
	for (int i = 0; i < 50; i++)
		nap();
	EXPECT_FALSE(prepared);
	EXPECT_EQ(fs->gc.rewrite_prepared, 0u);
	ruk_co_mutex_unlock(wm);
	for (int i = 0; i < 5000 && !prepared; i++)
		nap();
	ASSERT_TRUE(prepared);
	ASSERT_EQ(prep_rc, 0);
	ASSERT_EQ(fs->gc.rewrite_prepared, 1u);

	// A REWRITE record for a free page of the prepared zone, carrying the
	// check value of what that page holds, then many writes behind it.
	const u32 z = fs->engine.info.zone_size, usable = z - (z + 1023) / 1024;
	u64 *bitmap = nullptr;
	{
		ruk::co_mutex_guard l(&fs->gc.mutex);
		stor_gc_cached_zone *e = gc_find_zone(&fs->gc, zone);
		ASSERT_TRUE(e && e->state == GC_ENTRY_REWRITE);
		bitmap = e->bitmap;
	}
	u32 idx = 0;
	while (idx < usable && (bitmap[idx / 64] >> (idx % 64) & 1))
		idx++;
	ASSERT_LT(idx, usable);
	const u64 page = u64(zone) * z + idx;
	void *raw = stor_page_alloc_nofail(PS);
	iovec rv{raw, PS};
	stor_disk *d = fs->data_journal->disk;
	ASSERT_EQ(d->read(d, page, 1, &rv), 0);
	u32 ck = 0;
	stor_calculate_crc32(1, &rv, &ck, 1);
	stor_page_free(raw);
	u8 rec[FS_REC_REWRITE_MIN + 4];
	const u32 len = fs_encode_rewrite(rec, page, &ck, 1);
	u64 rewrite_seq = 0;
	ASSERT_EQ(stor_journal_write_transaction(fs->data_journal, rec, len, 0, &rewrite_seq), 0);
	for (u32 i = 0; i < 120; i++)
		ASSERT_EQ(obj.overwrite(&rs, 1), 0);
	ASSERT_EQ(fs_sync_all(fs), 0);
	obj.verify("before the first reopen");

	// The replay rebuilds the zone's reverse map at the REWRITE record and
	// goes on flushing: a commit point after the rebuild covers it.
	env.free_instance();
	ASSERT_EQ(env.open(), 0);
	fs = obj.fs = env.fs;
	const u32 col = data_column(fs);
	u32 after = 0;
	for (u32 r = 1; r < fs->kv.cp_rows; r++)
		after += fs->kv.commit_points[r * KV_ROW_WORDS + col] >= rewrite_seq;
	EXPECT_GT(after, 0u) << "no flush after the rebuild: the row does not test the claimed sequence";

	// Every flush record of that replay becomes durable; the writes behind
	// the REWRITE whose items were still in the memory tree must be replayed
	// again at the next open.
	ASSERT_EQ(stor_journal_commit(&fs->kv.journals[0].j, ~0ull), 0);
	env.free_instance();
	ASSERT_EQ(env.open(), 0);
	obj.fs = env.fs;
	obj.verify("after the second reopen");
	ASSERT_EQ(env.shutdown(), 0);
	env.free_instance();
	ASSERT_EQ(env.open(true), 0);
	EXPECT_EQ(fs_check_consistency(env.fs), 0);
}

} // namespace
