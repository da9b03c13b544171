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
		const u32 z = fs->engine.info.zone_size, c = (z + 1023) / 1024, usable = z - c;

		// Skipped: the data journal's current zone, and an LSM zone.
		const u32 journal_zone = u32(stor_journal_get_write_offs(fs->data_journal) / z);
		u32 other = STOR_NO_ZONE;
		for (u32 k = 0; k < fs->engine.info.zones && other == STOR_NO_ZONE; k++)
			if (fs_zone_type(fs, k) == FS_STREAM_LSM_JOURNAL >> 8)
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
	const u32 z = fs->engine.info.zone_size, usable = z - (z + 1023) / 1024;
	for (u32 k = 0; k < fs->engine.info.zones && zones.size() < 2; k++)
		if (fs_zone_type(fs, k) == FS_STREAM_DATA >> 8 && zone_used(fs, k) > 0 && zone_used(fs, k) < usable)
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


// A nearly full storage: 160 zones of 128 pages, objects filling most of it.
inst_config full_config(disk_kind disk, u32 key_len, bool pmem = false)
{
	inst_config c;
	c.disk = disk;
	c.key_len = key_len;
	c.pmem = pmem;
	c.zone_pages = 128;
	c.zones = 160;
	return c;
}

constexpr u32 FULL_OBJECTS = 96; // 96 x 160 pages: about 75 % of the disk

struct workload_result {
	u32 failed_writes = 0;
	int first_error = 0;
	u32 bad_reads = 0;
};

// Two writers on disjoint halves of the objects overwrite random ranges and
// read each back verified at once.
workload_result run_writers(paged_objects &obj, u64 seed, u32 ops)
{
	workload_result res;
	u32 running = 2;
	for (u32 w = 0; w < 2; w++) {
		engine_test::spawn([&, w] {
			ruk_rand_state rs;
			ruk_srandom(&rs, seed * 2 + w);
			const u32 half = obj.count / 2;
			for (u32 i = 0; i < ops / 2 && !res.failed_writes; i++) {
				const u32 pages = 1 + u32(rnd(&rs, 8));
				const u32 o = w * half + u32(rnd(&rs, half));
				const u32 page = u32(rnd(&rs, OBJ_PAGES - pages + 1));
				if (int rc = obj.write(o, page, pages, obj.next_ver++)) {
					res.failed_writes++;
					res.first_error = res.first_error ? res.first_error : rc;
				} else if (obj.check(o, page, pages)) {
					res.bad_reads++;
				}
			}
			running--;
		});
	}
	for (int i = 0; running && i < 600000; i++) {
		int32_t ms = 1;
		ruk_co_wait_timeout(&ms);
	}
	EXPECT_EQ(running, 0u);
	return res;
}

// The worker alone keeps a nearly full storage writable: under low space it
// prepares rewrite zones that writers fill in place, and compacts, through
// a reopen that replays REWRITE records. Plain storages rewrite; an
// append-only disk, and a plain disk whose storage was created with a pmem
// area, never write a REWRITE record.
TEST_F(FsGcRewrite, WorkerKeepsFullStorageWritable)
{
	const u64 seed = test_seed(31);
	struct row {
		const char *name;
		disk_kind disk;
		u32 key_len;
		bool pmem_created;
		bool rewrites;
	};
	const row rows[] = {
		{"plain", disk_kind::mem_plain, 0, false, true},
		{"plain, key 16", disk_kind::mem_plain, 16, false, true},
		{"plain, key 32", disk_kind::mem_plain, 32, false, true},
		{"append-only", disk_kind::mem_ao, 0, false, false},
		{"plain disk, created with a pmem area", disk_kind::mem_plain, 0, true, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		instance_env env(full_config(r.disk, r.key_len, r.pmem_created));
		if (r.pmem_created && env.pmem_path.empty())
			continue; // no /dev/shm here
		// The pmem row writes less than the disk holds: it checks only
		// that no rewrite zone is used.
		paged_objects obj(r.pmem_created ? 16 : FULL_OBJECTS);
		ASSERT_EQ(env.create(), 0);
		obj.fs = env.fs;
		if (r.pmem_created) {
			// The storage stays append-only once created so, whatever
			// the disk.
			ASSERT_EQ(env.shutdown(), 0);
			env.free_instance();
			ASSERT_EQ(env.open(), 0);
			obj.fs = env.fs;
		}
		obj.create();
		const u32 ops = r.pmem_created ? 600 : 4000;
		const stor_gc &gc = env.fs->gc;
		auto expect_writes_ok = [&](const char *when) {
			const workload_result res = run_writers(obj, seed, ops);
			EXPECT_EQ(res.failed_writes, 0u) << when << ": first error " << res.first_error;
			EXPECT_EQ(res.bad_reads, 0u) << when;
		};
		expect_writes_ok("first pass");
		printf("%s: %llu compacted, %llu prepared, %llu handed over, %llu REWRITE records, %llu pages\n", r.name,
		       (unsigned long long)gc.zones_compacted, (unsigned long long)gc.rewrite_prepared,
		       (unsigned long long)gc.rewrite_handed_over, (unsigned long long)gc.rewrite_records,
		       (unsigned long long)gc.rewrite_pages);
		if (r.rewrites) {
			EXPECT_GT(gc.rewrite_handed_over, 0u);
			EXPECT_GT(gc.rewrite_records, 0u);
			EXPECT_GT(gc.rewrite_pages, 0u);
		} else {
			EXPECT_EQ(gc.low_space_limit, 0u);
			EXPECT_EQ(gc.rewrite_records, 0u);
		}
		obj.verify("after the first pass");

		// Without a shutdown the next open replays the REWRITE records,
		// rebuilding the reverse maps of their zones; more writes follow.
		ASSERT_EQ(fs_sync_all(env.fs), 0);
		env.free_instance();
		ASSERT_EQ(env.open(), 0);
		obj.fs = env.fs;
		obj.verify("after the replay");
		expect_writes_ok("second pass");
		obj.verify("after the second pass");
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(true), 0);
		obj.fs = env.fs;
		obj.verify("read-only");
		EXPECT_EQ(fs_check_consistency(env.fs), 0);
		env.free_instance();
	}
}

} // namespace
