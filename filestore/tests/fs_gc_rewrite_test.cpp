// Rewrite zones on plain storages: the collector prepares partly used data
// zones (their reverse map rebuilt so that no free page carries a key) and
// hands them to writers, who fill the free pages in place. Verified reads
// must match a model before and after reopens, REWRITE replay included, and
// the checker must pass. Storages that are append-only never rewrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fs_full_disk.h"
#include "fs_gc_env.h"
#include "ruk/co.h"
#include "stor_gc_int.h"

using namespace fstest;

namespace {

struct FsGcRewrite : engine_test::CoFixture {};

inst_config plain_config(u32 key_len)
{
	inst_config c;
	c.disk = disk_kind::mem_plain;
	c.key_len = key_len;
	c.zone_pages = 128;
	c.zones = 130;
	c.gc_worker = false; // the seams drive the collector
	return c;
}

// A storage with objects written and partly overwritten, reopened so that
// the zones written become committed data zones.
void fill_and_reopen(instance_env &env, paged_objects &obj, ruk_rand_state *rs, u32 overwrites)
{
	ASSERT_EQ(env.create(), 0);
	obj.fs = env.fs;
	obj.create();
	for (u32 i = 0; i < overwrites; i++)
		ASSERT_EQ(obj.overwrite(rs, 4), 0);
	ASSERT_EQ(env.shutdown(), 0);
	env.free_instance();
	ASSERT_EQ(env.open(), 0);
	obj.fs = env.fs;
}

bool bit(const u64 *bm, u32 i) { return bm[i / 64] >> (i % 64) & 1; }

stor_gc_cached_zone *rewrite_entry(fs_instance *fs, u32 zone)
{
	ruk::co_mutex_guard l(&fs->gc.mutex);
	stor_gc_cached_zone *e = gc_find_zone(&fs->gc, zone);
	return e && e->state == GC_ENTRY_REWRITE ? e : nullptr;
}

// Preparation rebuilds the zone's reverse map: every record lies on a used
// page and holds at most 32 entries, every segment with an extent in the
// zone is still listed, nothing else in the key space changes. The bitmap
// counts the zone's used pages and the CRC buffer is the zone's area.
// Zones a journal still knows, or of another type, are skipped.
TEST_F(FsGcRewrite, PreparationRebuildsReverseMap)
{
	for (u32 key_len : {0u, 32u}) {
		SCOPED_TRACE("key " + std::to_string(key_len));
		instance_env env(plain_config(key_len));
		paged_objects obj;
		ruk_rand_state rs;
		ruk_srandom(&rs, 5);
		fill_and_reopen(env, obj, &rs, 150);
		fs_instance *fs = env.fs;
		const u32 z = fs->engine.info.zone_size, c = stor_cksum_area_pages(z), usable = z - c;

		// Skipped: the data journal's current zone, and an LSM zone.
		const u32 journal_zone = u32(stor_journal_get_write_offs(fs->data_journal) / z);
		u32 other = STOR_NO_ZONE;
		for (u32 k = 0; k < fs->engine.info.zones && other == STOR_NO_ZONE; k++)
			if (fs_zone_type(fs, k) == FS_ZONE_LSM_JOURNAL)
				other = k;
		ASSERT_NE(other, STOR_NO_ZONE);
		const kv_dump before = dump_key_space(fs);
		for (u32 zone : {journal_zone, other}) {
			EXPECT_EQ(gc_prepare_zone_for_rewrite(&fs->gc, zone), 0);
			EXPECT_EQ(rewrite_entry(fs, zone), nullptr) << "zone " << zone;
		}
		EXPECT_EQ(fs->gc.rewrite_prepared, 0u);
		EXPECT_EQ(dump_diff(dump_key_space(fs), before), "");

		const u32 zone = partly_used_zone(fs);
		ASSERT_NE(zone, STOR_NO_ZONE);
		ASSERT_EQ(gc_prepare_zone_for_rewrite(&fs->gc, zone), 0);
		EXPECT_EQ(fs->gc.rewrite_prepared, 1u);
		const stor_gc_cached_zone *e = rewrite_entry(fs, zone);
		ASSERT_NE(e, nullptr);
		u32 set = 0;
		for (u32 i = 0; i < usable; i++)
			set += bit(e->bitmap, i);
		EXPECT_EQ(set, zone_used(fs, zone));
		std::vector<u8> area(size_t(c) * PS);
		iovec v{area.data(), area.size()};
		ASSERT_EQ(fs->data_journal->disk->read(fs->data_journal->disk, u64(zone + 1) * z - c, 1, &v), 0);
		EXPECT_EQ(memcmp(area.data(), e->crc, area.size()), 0);

		const kv_dump after = dump_key_space(fs);
		EXPECT_EQ(dump_diff(without_reverse_map(after), without_reverse_map(before)), "");
		EXPECT_EQ(reverse_map_gaps(after, z), "");
		u32 records = 0;
		for (const auto &[key, val] : after) {
			if (key[0] != FS_KEY_PHYS_SEG || key[1] / z != zone)
				continue;
			records++;
			EXPECT_TRUE(bit(e->bitmap, u32(key[1] % z))) << "record on free page " << key[1] % z;
			EXPECT_LE(val.size(), FS_MAX_WORDS * sizeof(fs_rmap_entry));
		}
		EXPECT_GT(records, 0u);
		ASSERT_EQ(env.shutdown(), 0);
	}
}

// The hand-over waits until the data journal is durable up to the
// preparation and no reader pins an epoch from before it.
TEST_F(FsGcRewrite, HandOverWaitsForSyncAndReaders)
{
	instance_env env(plain_config(0));
	paged_objects obj;
	ruk_rand_state rs;
	ruk_srandom(&rs, 9);
	fill_and_reopen(env, obj, &rs, 150);
	fs_instance *fs = env.fs;
	stor_journal *dj = fs->data_journal;
	std::vector<u32> zones;
	const u32 z = fs->engine.info.zone_size, usable = fs_zone_usable_pages(z);
	for (u32 k = 0; k < fs->engine.info.zones && zones.size() < 2; k++)
		if (fs_zone_type(fs, k) == FS_ZONE_DATA && zone_used(fs, k) > 0 && zone_used(fs, k) < usable)
			zones.push_back(k);
	ASSERT_EQ(zones.size(), 2u);
	u64 *bitmap = nullptr;
	u32 *crc = nullptr;
	auto take = [&] {
		const u32 got = stor_gc_get_zone_for_rewrite(&fs->gc, &bitmap, &crc);
		if (got != STOR_NO_ZONE) {
			ruk_free(bitmap);
			stor_page_free(crc);
		}
		return got;
	};
	for (bool pinned : {true, false}) {
		SCOPED_TRACE(pinned ? "a reader pins an older epoch" : "not yet durable");
		const u32 zone = zones[pinned ? 0 : 1];
		stor_barrier_node *pin = pinned ? stor_barrier_lock(&dj->barrier) : nullptr;
		ASSERT_EQ(obj.overwrite(&rs, 2), 0); // a record not yet durable
		ASSERT_EQ(gc_prepare_zone_for_rewrite(&fs->gc, zone), 0);
		EXPECT_EQ(take(), STOR_NO_ZONE);
		ASSERT_EQ(fs_sync_all(fs), 0);
		if (pin) {
			EXPECT_EQ(take(), STOR_NO_ZONE);
			stor_barrier_unlock(pin);
		}
		EXPECT_EQ(take(), zone);
		EXPECT_EQ(take(), STOR_NO_ZONE);
	}
	EXPECT_EQ(fs->gc.rewrite_handed_over, 2u);
	ASSERT_EQ(env.shutdown(), 0);
}


// Makes the data journal's finished zones committable (a flush covers
// them), then waits up to 5 s for `done`, as maintenance commits them.
template <class F>
bool commit_journal_zones(fs_instance *fs, F done)
{
	EXPECT_EQ(fs_sync_all(fs), 0);
	EXPECT_EQ(lsm_db_flush(&fs->kv.db), 0);
	for (int i = 0; i < 5000 && !done(); i++) {
		int32_t ms = 1;
		ruk_co_wait_timeout(&ms);
	}
	return done();
}

// The score of a zone in the collector's table, 0 when not cached.
u32 cached_score(fs_instance *fs, u32 zone)
{
	ruk::co_mutex_guard l(&fs->gc.mutex);
	const stor_gc_cached_zone *e = gc_find_zone(&fs->gc, zone);
	return e ? e->score : 0u;
}

// The collector's call sites: the open scores the data zones and sets the
// low-space limit; a transaction that frees pages re-scores their zone; a
// committed data-journal zone joins the table; and the commit of a
// data-journal zone writes the current rewrite zone's CRC area.
TEST_F(FsGcRewrite, CallSitesReachCollector)
{
	instance_env env(plain_config(0));
	paged_objects obj;
	ruk_rand_state rs;
	ruk_srandom(&rs, 13);
	fill_and_reopen(env, obj, &rs, 150);
	fs_instance *fs = env.fs;
	const u32 z = fs->engine.info.zone_size, c = stor_cksum_area_pages(z);
	EXPECT_GT(fs->gc.nr_scored, 0u);
	EXPECT_EQ(fs->gc.low_space_limit, stor_space_amount(&fs->engine.zones, 0, 16));
	EXPECT_GT(fs->gc.low_space_limit, 0u);

	// An overwrite frees a page of a committed zone: its score rises.
	fs_extent ext;
	bool more = false;
	ASSERT_EQ(fs_db_get_extents(&fs->kv.db, 1, 0, 1, &ext, 1, false, &more), 1);
	const u32 zone = u32(ext.phys / z);
	auto score = [&](u32 k) { return cached_score(fs, k); };
	const u32 before = score(zone);
	ASSERT_EQ(obj.write(0, 0, 1, obj.next_ver++), 0);
	EXPECT_GT(score(zone), before);

	// Pages overwritten again and again: the journal zone they went to is
	// mostly free once committed, and joins the table.
	const u32 journal_zone = u32(stor_journal_get_write_offs(fs->data_journal) / z);
	for (u32 i = 0; i < 40; i++)
		ASSERT_EQ(obj.write(1, 0, 8, obj.next_ver++), 0);
	EXPECT_TRUE(commit_journal_zones(fs, [&] { return score(journal_zone) > 0; }));

	// A rewrite zone takes one write; metadata then fills data-journal
	// zones, whose commit writes the rewrite zone's CRC area.
	const u32 rz = partly_used_zone(fs);
	ASSERT_NE(rz, STOR_NO_ZONE);
	ASSERT_EQ(gc_prepare_zone_for_rewrite(&fs->gc, rz), 0);
	ASSERT_EQ(fs_sync_all(fs), 0);
	ASSERT_EQ(obj.write(2, 5, 1, obj.next_ver++), 0);
	ASSERT_EQ(fs->gc.rewrite_records, 1u);
	ASSERT_EQ(fs->rw_first, u64(rz) * z);
	EXPECT_NE(fs->rw_unflushed_seq, FS_NO_REWRITE_SEQ);
	std::vector<u8> value(4000, 0x5A);
	for (u32 k = 0; k < 3 * z; k++)
		ASSERT_EQ(fs_write_meta(fs, k % 64, value.data(), u32(value.size()), false), 0);
	EXPECT_TRUE(commit_journal_zones(fs, [&] { return fs->rw_unflushed_seq == FS_NO_REWRITE_SEQ; }));
	ASSERT_EQ(fs->rw_first, u64(rz) * z); // still current: written by the commit
	std::vector<u8> area(size_t(c) * PS);
	iovec v{area.data(), area.size()};
	ASSERT_EQ(fs->data_journal->disk->read(fs->data_journal->disk, u64(rz + 1) * z - c, 1, &v), 0);
	EXPECT_EQ(memcmp(area.data(), fs->rw_crc, area.size()), 0);
	obj.verify("at the end");
	ASSERT_EQ(env.shutdown(), 0);
}

// The zone table change of a zone that maintenance has just committed out of
// the data journal is not saved yet. Handed over for rewriting, the zone has
// a free page overwritten in place, ahead of the journal's commit blocks in
// it; a crash follows on the write-through disk. The reopen must find the
// zone a data zone and its page rewritten, not the journal's head zone with
// a broken chain.
TEST_F(FsGcRewrite, RewriteOfJustCommittedJournalZoneSurvivesCrash)
{
	for (u32 key_len : {0u, 32u}) {
		SCOPED_TRACE("key " + std::to_string(key_len));
		inst_config c = plain_config(key_len);
		c.disk = disk_kind::volatile_wt;
		instance_env env(c);
		paged_objects obj;
		ruk_rand_state rs;
		ruk_srandom(&rs, 17);
		fill_and_reopen(env, obj, &rs, 150);
		fs_instance *fs = env.fs;
		const u32 z = fs->engine.info.zone_size;
		// Pages overwritten again and again, and one more chunk every 8
		// writes: each journal zone keeps live pages, so that its commit
		// frees none (a release would save the zone table).
		const u32 zone = u32(stor_journal_get_write_offs(fs->data_journal) / z);
		for (u32 i = 0; i < 40; i++) {
			ASSERT_EQ(obj.write(1, 0, 8, obj.next_ver++), 0);
			if (i % 8 == 0) {
				ASSERT_EQ(obj.write(2, i, 8, obj.next_ver++), 0);
			}
		}
		ASSERT_TRUE(commit_journal_zones(fs, [&] { return fs_zone_type(fs, zone) == FS_ZONE_DATA; }));
		const stor_zones &zs = fs->engine.zones;
		ASSERT_TRUE(zs.dirty_map[zone / 64] >> (zone % 64) & 1) << "the commit is saved already";
		ASSERT_EQ(gc_prepare_zone_for_rewrite(&fs->gc, zone), 0);
		ASSERT_NE(rewrite_entry(fs, zone), nullptr);
		ASSERT_EQ(fs_sync_all(fs), 0);
		ASSERT_EQ(obj.write(3, 5, 1, obj.next_ver++), 0);
		ASSERT_EQ(fs->gc.rewrite_records, 1u);
		ASSERT_EQ(fs->rw_first, u64(zone) * z);
		ASSERT_EQ(fs_sync_all(fs), 0);

		env.crash();
		ASSERT_EQ(env.open(), 0);
		obj.fs = env.fs;
		EXPECT_EQ(fs_zone_type(env.fs, zone), FS_ZONE_DATA);
		obj.verify("after the crash");
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(true), 0);
		EXPECT_EQ(fs_check_consistency(env.fs), 0);
		env.free_instance();
	}
}

// The worker alone keeps a nearly full plain storage writable: under low
// space it prepares rewrite zones that writers fill in place, and compacts,
// through a reopen that replays REWRITE records and more writes.
TEST_F(FsGcRewrite, FullDiskWithRewriteZones)
{
	const u64 seed = test_seed(31);
	const u32 ops = env_ops(20000);
	for (u32 key_len : {0u, 16u, 32u}) {
		SCOPED_TRACE(testing::Message() << "key " << key_len << " seed " << seed);
		instance_env env(full_disk::config(disk_kind::mem_plain, key_len));
		ASSERT_EQ(env.create(), 0);
		full_disk_workload w(env.fs);
		ASSERT_EQ(w.fill(), 0);
		EXPECT_EQ(w.run(ops, 2, seed), 0) << "after " << w.ops_done << " operations";
		EXPECT_EQ(w.mismatch, "");
		const stor_gc &gc = env.fs->gc;
		printf("key %u: %llu compacted, %llu prepared, %llu handed over, %llu REWRITE records, %llu pages\n",
		       key_len, (unsigned long long)gc.zones_compacted, (unsigned long long)gc.rewrite_prepared,
		       (unsigned long long)gc.rewrite_handed_over, (unsigned long long)gc.rewrite_records,
		       (unsigned long long)gc.rewrite_pages);
		EXPECT_GT(gc.rewrite_handed_over, 0u);
		EXPECT_GT(gc.rewrite_records, 0u);
		EXPECT_GT(gc.rewrite_pages, 0u);

		// Without a shutdown the next open replays the REWRITE records,
		// rebuilding the reverse maps of their zones; more writes follow.
		ASSERT_EQ(fs_sync_all(env.fs), 0);
		env.free_instance();
		ASSERT_EQ(env.open(), 0);
		w.fs = env.fs;
		EXPECT_EQ(w.compare(), 0) << "after the replay: " << w.mismatch;
		EXPECT_EQ(w.run(5000, 2, seed + 1), 0) << "after " << w.ops_done << " operations";
		EXPECT_EQ(w.mismatch, "");
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(true), 0);
		w.fs = env.fs;
		EXPECT_EQ(w.compare(), 0) << "read-only: " << w.mismatch;
		EXPECT_EQ(fs_check_consistency(env.fs), 0);
		env.free_instance();
	}
}

// An append-only disk, and a plain disk whose storage was created with a
// pmem area, have no low-space limit, and their writers never take a
// rewrite zone, not even one prepared through the seam.
TEST_F(FsGcRewrite, AppendOnlyStoragesNeverRewrite)
{
	const u64 seed = test_seed(41);
	struct row {
		const char *name;
		disk_kind disk;
		bool pmem;
	};
	for (const row r : {row{"append-only disk", disk_kind::mem_ao, false},
			    row{"plain disk, created with a pmem area", disk_kind::mem_plain, true}}) {
		SCOPED_TRACE(r.name);
		inst_config c = full_disk::config(r.disk, 0, r.pmem);
		c.gc_worker = false;
		instance_env env(c);
		if (r.pmem && env.pmem_path.empty())
			continue; // no /dev/shm here
		ASSERT_EQ(env.create(), 0);
		full_disk_workload w(env.fs);
		ASSERT_EQ(w.fill(), 0);
		ASSERT_EQ(w.run(60, 2, seed), 0);
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(), 0);
		w.fs = env.fs;
		fs_instance *fs = env.fs;
		EXPECT_TRUE(fs->append_only);
		EXPECT_EQ(fs->gc.low_space_limit, 0u);
		const u32 zone = partly_used_zone(fs);
		ASSERT_NE(zone, STOR_NO_ZONE);
		ASSERT_EQ(gc_prepare_zone_for_rewrite(&fs->gc, zone), 0);
		ASSERT_EQ(fs_sync_all(fs), 0);
		EXPECT_EQ(w.run(60, 2, seed + 1), 0);
		EXPECT_EQ(w.mismatch, "");
		EXPECT_EQ(fs->gc.rewrite_handed_over, 0u);
		EXPECT_EQ(fs->gc.rewrite_records, 0u);
		ASSERT_EQ(env.shutdown(), 0);
	}
}

} // namespace
