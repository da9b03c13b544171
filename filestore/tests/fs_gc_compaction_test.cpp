// Compaction of data zones on an instance: objects are written, partly
// overwritten to leave holes, then every partly used data zone is compacted
// through the collector's seam. Verified reads must match a model before and
// after a reopen, the checker must pass, and compacted zones end unused. A
// write that lands between the copy and the relocation wins over the copy.
// With the worker running, full stores take overwrites without running out
// of space. Rows through the seams: a short copy placement, skipped zones, a
// failed relocation, and the entry points after the collector's fini.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <random>
#include <vector>

#include "fs_full_disk.h"
#include "fs_io_env.h"
#include "ruk/co.h"
#include "fs_test_util.h"
#include "stor_gc_int.h"
#include "stor_kv.h"

using namespace fstest;

namespace {

struct FsGcCompaction : engine_test::CoFixture {};

constexpr u64 PS = 4096;
constexpr u32 OBJ_PAGES = 160;

struct objects {
	fs_instance *fs;
	u32 count;
	std::vector<std::vector<u8>> model;

	explicit objects(fs_instance *f, u32 n = 4) : fs(f), count(n), model(n, std::vector<u8>(OBJ_PAGES * PS)) {}

	void write(u32 obj, u32 page, u32 pages, u32 tag)
	{
		u8 *p = model[obj].data() + page * PS;
		for (u32 k = 0; k < pages; k++)
			for (u64 b = 0; b < PS; b += 8) {
				const u64 v = (u64(tag) << 32) ^ (u64(obj) << 24) ^ ((page + k) << 12) ^ b;
				memcpy(p + k * PS + b, &v, 8);
			}
		fs_file *f = nullptr;
		ASSERT_EQ(fs_open(fs, obj + 1, &f), 0);
		const int rc = fs_write(f, u64(page) * PS, p, u64(pages) * PS, 0);
		EXPECT_EQ(rc, 0) << obj << " " << page << " tag " << tag;
		fs_close(f);
		failed |= rc != 0;
	}
	bool failed = false;
	void create()
	{
		for (u32 o = 0; o < count; o++) {
			fs_file *f = nullptr;
			ASSERT_EQ(fs_create(fs, o + 1, OBJ_PAGES * PS, false, &f), 0);
			fs_close(f);
			for (u32 p = 0; p < OBJ_PAGES; p += 16)
				write(o, p, 16, 1);
		}
	}
	void verify(const char *when)
	{
		std::vector<u8> buf(OBJ_PAGES * PS);
		for (u32 o = 0; o < count; o++) {
			fs_file *f = nullptr;
			ASSERT_EQ(fs_open(fs, o + 1, &f), 0);
			EXPECT_EQ(fs_read(f, 0, buf.data(), buf.size(), true), 0) << when;
			fs_close(f);
			EXPECT_TRUE(buf == model[o]) << when << ": object " << o;
		}
	}
};

u32 zone_used(fs_instance *fs, u32 zone)
{
	u32 used = 0;
	EXPECT_EQ(fs_db_get_zone_used_pages(&fs->rmap, &fs->kv.db, zone, &used), 0);
	return used;
}

// Compacts every partly used data zone; the zones compacted.
std::vector<u32> compact_all(fs_instance *fs)
{
	std::vector<u32> done;
	const u32 z = fs->engine.info.zone_size;
	const u32 usable = fs_zone_usable_pages(z);
	for (u32 zone = 0; zone < fs->engine.info.zones; zone++) {
		if (fs_zone_type(fs, zone) != FS_ZONE_DATA)
			continue;
		const u32 used = zone_used(fs, zone);
		if (!used || used >= usable)
			continue;
		const u64 before = fs->gc.zones_compacted;
		EXPECT_EQ(gc_compact_zone(&fs->gc, zone), 0) << "zone " << zone;
		if (fs->gc.zones_compacted > before) {
			done.push_back(zone);
			EXPECT_EQ(zone_used(fs, zone), 0u) << "zone " << zone;
		}
	}
	return done;
}

objects *hook_objects;
u32 hook_calls;

void overwrite_during_compaction(stor_gc *)
{
	if (hook_calls++)
		return;
	for (u32 o = 0; o < hook_objects->count; o++)
		hook_objects->write(o, 2, 3, 9);
}

TEST_F(FsGcCompaction, CompactsHoles)
{
	for (const io_setting s : {io_setting{true, 0}, io_setting{true, 32}, io_setting{false, 0}}) {
		for (bool racing : {false, true}) {
			SCOPED_TRACE(name(s) + (racing ? " with a write during compaction" : ""));
			fs_io_env e(s, 136, 128);
			e.env.cfg.gc_worker = false;
			ASSERT_EQ(e.open(true), 0);
			objects obj(e.fs);
			obj.create();
			std::mt19937 rng(7);
			for (u32 i = 0; i < 120; i++)
				obj.write(rng() % obj.count, rng() % (OBJ_PAGES - 4), 1 + rng() % 4, 2 + i);
			// A clean reopen commits the written zones: they become data zones.
			ASSERT_EQ(e.reopen(), 0);
			obj.fs = e.fs;

			hook_objects = &obj;
			hook_calls = 0;
			gc_test_between_copy_and_relocate = racing ? overwrite_during_compaction : nullptr;
			const std::vector<u32> done = compact_all(e.fs);
			gc_test_between_copy_and_relocate = nullptr;
			EXPECT_FALSE(done.empty());
			EXPECT_GT(e.fs->gc.pages_copied, 0u);
			EXPECT_GT(e.fs->gc.segments_relocated, 0u);
			EXPECT_EQ(hook_calls > 0, racing);
			obj.verify("after compaction");

			ASSERT_EQ(e.check(), 0);
			obj.fs = e.fs;
			obj.verify("after reopen");
			ASSERT_EQ(e.close(), 0);
		}
	}
}

bool hold_compaction, in_hook;

// Sleeps 1 ms: the loop polls for completed I/O meanwhile.
void nap()
{
	int32_t ms = 1;
	ruk_co_wait_timeout(&ms);
}

void hold_before_relocation(stor_gc *)
{
	in_hook = true;
	while (hold_compaction)
		nap();
}

// A shutdown waits for a running compaction: nothing the collector writes
// may follow the store's last flush. The storage then opens read-only with
// every object intact.
TEST_F(FsGcCompaction, ShutdownWaitsForCompaction)
{
	fs_io_env e(io_setting{true, 0}, 136, 128);
	e.env.cfg.gc_worker = false;
	ASSERT_EQ(e.open(true), 0);
	objects obj(e.fs);
	obj.create();
	std::mt19937 rng(5);
	for (u32 i = 0; i < 120; i++)
		obj.write(rng() % obj.count, rng() % (OBJ_PAGES - 4), 1 + rng() % 4, 2 + i);
	ASSERT_EQ(e.reopen(), 0);
	obj.fs = e.fs;
	const u32 z = e.fs->engine.info.zone_size, usable = fs_zone_usable_pages(z);
	u32 zone = STOR_NO_ZONE;
	for (u32 k = 0; k < e.fs->engine.info.zones && zone == STOR_NO_ZONE; k++)
		if (fs_zone_type(e.fs, k) == FS_ZONE_DATA && zone_used(e.fs, k) > 0 && zone_used(e.fs, k) < usable)
			zone = k;
	ASSERT_NE(zone, STOR_NO_ZONE);

	hold_compaction = true;
	in_hook = false;
	gc_test_between_copy_and_relocate = hold_before_relocation;
	fs_instance *fs = e.fs;
	bool compacted = false, shut = false;
	int compact_rc = 1, shut_rc = 1;
	fs->gc.compaction_zone = zone; // as the worker marks it
	engine_test::spawn([&] {
		compact_rc = gc_compact_zone(&fs->gc, zone);
		compacted = true;
	});
	for (int i = 0; i < 5000 && !in_hook; i++)
		nap();
	engine_test::spawn([&] {
		shut_rc = fs_shutdown(fs);
		shut = true;
	});
	for (int i = 0; i < 50; i++)
		nap();
	EXPECT_FALSE(shut);
	hold_compaction = false;
	for (int i = 0; i < 5000 && !(shut && compacted); i++)
		nap();
	gc_test_between_copy_and_relocate = nullptr;
	ASSERT_TRUE(shut && compacted);
	EXPECT_EQ(compact_rc, 0);
	EXPECT_EQ(shut_rc, 0);
	e.env.free_instance();

	ASSERT_EQ(e.open(false, true), 0);
	obj.fs = e.fs;
	obj.verify("after reopen");
	EXPECT_EQ(fs_check_consistency(e.fs), 0);
	ASSERT_EQ(e.close(), 0);
}

// The worker alone keeps a nearly full storage writable: random
// overwrites of many times its free space never fail.
TEST_F(FsGcCompaction, WorkerKeepsSpace)
{
	const u64 seed = test_seed(11);
	for (const io_setting &s : io_settings()) {
		SCOPED_TRACE(name(s) + " seed " + std::to_string(seed));
		fs_io_env e(s, 136, 128);
		ASSERT_EQ(e.open(true), 0);
		objects obj(e.fs, 56);
		obj.create();
		std::mt19937 rng(seed);
		for (u32 i = 0; i < 3000 && !obj.failed; i++) {
			obj.write(rng() % obj.count, rng() % (OBJ_PAGES - 4), 1 + rng() % 4, 2 + i);
			// Syncs and yields let maintenance commit zones and the worker run.
			if (i % 64 == 0) {
				EXPECT_EQ(fs_sync_all(e.fs), 0);
				for (int k = 0; k < 4; k++) {
					engine_test::yield(4);
					usleep(500);
				}
			}
		}
		EXPECT_GT(e.fs->gc.zones_compacted, 0u);
		obj.verify("after the workload");
		ASSERT_EQ(e.check(), 0);
		obj.fs = e.fs;
		obj.verify("after reopen");
		ASSERT_EQ(e.close(), 0);
	}
}

} // namespace

namespace {

// The full-disk workload on append-only memory disks: two writers overwrite
// disjoint halves of objects that fill 80 % of the disk many times over, and
// the collector alone keeps them writable. Every read matches the model, and
// after a shutdown the read-only store compares whole and passes the checker.
TEST_F(FsGcCompaction, FullDiskNeverRunsOutOfSpace)
{
	struct row {
		u32 key_len;
		bool pmem;
	};
	const u64 seed = test_seed(21);
	const u32 ops = env_ops(20000);
	for (const row r : {row{0, false}, row{32, false}, row{0, true}}) {
		SCOPED_TRACE(testing::Message() << "key " << r.key_len << (r.pmem ? " pmem" : "") << " seed " << seed);
		instance_env env(full_disk::config(disk_kind::mem_ao, r.key_len, r.pmem));
		ASSERT_EQ(env.create(), 0);
		full_disk_workload w(env.fs);
		ASSERT_EQ(w.fill(), 0);
		EXPECT_EQ(w.run(ops, 2, seed), 0) << "after " << w.ops_done << " operations";
		EXPECT_EQ(w.mismatch, "");
		EXPECT_GT(env.fs->gc.zones_compacted, 0u);
		EXPECT_GT(env.fs->gc.pages_copied, 0u);
		printf("%llu zones compacted, %llu pages copied, %llu segments relocated\n",
		       (unsigned long long)env.fs->gc.zones_compacted, (unsigned long long)env.fs->gc.pages_copied,
		       (unsigned long long)env.fs->gc.segments_relocated);
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(true), 0);
		w.fs = env.fs;
		EXPECT_EQ(w.compare(), 0) << w.mismatch;
		EXPECT_EQ(fs_check_consistency(env.fs), 0);
		env.free_instance();
	}
}

} // namespace

namespace {

// An append-only store with holes in committed data zones, the worker off.
struct holed_store {
	fs_io_env e{io_setting{true, 0}, 136, 128};
	objects obj{nullptr};

	holed_store()
	{
		e.env.cfg.gc_worker = false;
		EXPECT_EQ(e.open(true), 0);
		obj.fs = e.fs;
		obj.create();
		std::mt19937 rng(3);
		for (u32 i = 0; i < 120; i++)
			obj.write(rng() % obj.count, rng() % (OBJ_PAGES - 4), 1 + rng() % 4, 2 + i);
		EXPECT_EQ(e.reopen(), 0);
		obj.fs = e.fs;
	}
	// The data zone with the most used pages that still has holes.
	u32 fullest_holed_zone()
	{
		const u32 z = e.fs->engine.info.zone_size, usable = fs_zone_usable_pages(z);
		u32 best = STOR_NO_ZONE, most = 0;
		for (u32 k = 0; k < e.fs->engine.info.zones; k++) {
			if (fs_zone_type(e.fs, k) != FS_ZONE_DATA)
				continue;
			const u32 used = zone_used(e.fs, k);
			if (used < usable && used > most) {
				most = used;
				best = k;
			}
		}
		return best;
	}
};

// A copy write that the GC journal's current zone cannot take whole gives
// back the extents it did not place; the next batch writes them again.
// Everything ends relocated, with more pages written than copied.
TEST_F(FsGcCompaction, ShortPlacementGivesBackWholeExtents)
{
	holed_store h;
	fs_instance *fs = h.e.fs;
	const u32 zone = h.fullest_holed_zone();
	ASSERT_NE(zone, STOR_NO_ZONE);
	ASSERT_GT(zone_used(fs, zone), 24u);
	// Fill the GC journal's first zone up to a few pages.
	std::vector<u8> fill(size_t(fs->engine.info.zone_size) * 4096, 0x5A);
	u64 page = 0;
	struct iovec v{fill.data(), size_t(fs->engine.info.zone_size - 12) * 4096};
	ASSERT_GT(stor_journal_write_data(&fs->gc.journal, 1, &v, STOR_JW_PARTIAL, &page), 0);
	ASSERT_EQ(gc_compact_zone(&fs->gc, zone), 0);
	EXPECT_EQ(fs->gc.zones_compacted, 1u);
	EXPECT_EQ(zone_used(fs, zone), 0u);
	EXPECT_GT(fs->gc.pages_written, fs->gc.pages_copied);
	h.obj.verify("after compaction");
	ASSERT_EQ(h.e.check(), 0);
	h.obj.fs = h.e.fs;
	h.obj.verify("after reopen");
	EXPECT_EQ(h.e.close(), 0);
}

// A zone that is no data zone any more, or that the data journal still
// writes, is skipped: nothing is copied and the key space is unchanged.
TEST_F(FsGcCompaction, SkipsZonesOfOtherTypesAndJournalZones)
{
	holed_store h;
	fs_instance *fs = h.e.fs;
	h.obj.write(0, 0, 2, 77); // the data journal now has a current zone
	const kv_dump before = dump_key_space(fs);
	u32 skipped = 0;
	for (u32 k = 0; k < fs->engine.info.zones; k++) {
		const u32 type = fs_zone_type(fs, k);
		if (type == FS_ZONE_DATA || type == FS_ZONE_SUPERBLOCK || type == FS_ZONE_FREE)
			continue;
		SCOPED_TRACE(testing::Message() << "zone " << k << " type " << type);
		EXPECT_EQ(gc_compact_zone(&fs->gc, k), 0);
		skipped += type == FS_ZONE_DATA_JOURNAL;
	}
	EXPECT_GT(skipped, 0u);
	EXPECT_EQ(fs->gc.zones_compacted, 0u);
	EXPECT_EQ(fs->gc.pages_written, 0u);
	EXPECT_EQ(dump_diff(before, dump_key_space(fs)), "");
	EXPECT_EQ(h.e.close(), 0);
}

// A failed segment relocation is traced and the next segments follow; then
// the failure becomes the store's sticky error and the collector stops,
// without a fatal stop. The failed segment still reads its old pages.
TEST_F(FsGcCompaction, RelocationFailureStopsTheCollector)
{
	holed_store h;
	fs_instance *fs = h.e.fs;
	const u32 zone = h.fullest_holed_zone();
	ASSERT_NE(zone, STOR_NO_ZONE);
	gc_test_fail_next_relocation(-STOR_ERR_FS_CORRUPT);
	EXPECT_EQ(gc_compact_zone(&fs->gc, zone), -STOR_ERR_FS_CORRUPT);
	EXPECT_GT(fs->gc.segments_relocated, 0u);
	EXPECT_EQ(fs->kv.db.sticky_err, -STOR_ERR_FS_CORRUPT);
	EXPECT_TRUE(fs->gc.stopping);
	EXPECT_EQ(fs->gc.compaction_zone, STOR_NO_ZONE);
	h.obj.verify("after the failure");
	h.e.env.free_instance();
}

// After the collector's fini its entry points return at once and touch no
// freed table (run under the address sanitizer).
TEST_F(FsGcCompaction, EntryPointsAfterFiniReturnAtOnce)
{
	holed_store h;
	fs_instance *fs = h.e.fs;
	const u32 zone = h.fullest_holed_zone();
	ASSERT_NE(zone, STOR_NO_ZONE);
	kv_storage_stop(&fs->kv);
	stor_gc_fini(&fs->gc);
	EXPECT_EQ(fs->gc.entries, nullptr);
	stor_gc_zone_notify_usage(&fs->gc, zone, 3);
	stor_gc_zone_notify_usage(&fs->gc, zone, 0);
	stor_gc_zone_committed(&fs->gc, zone);
	u64 *bitmap = nullptr;
	u32 *crc = nullptr;
	EXPECT_EQ(stor_gc_get_zone_for_rewrite(&fs->gc, &bitmap, &crc), STOR_NO_ZONE);
	EXPECT_EQ(bitmap, nullptr);
	h.e.env.free_instance();
}

} // namespace

namespace {

// Once the disk fails, the collector's commit of finished zones fails and can
// never free space: a writer short of space must fail, not wait for a
// cleaning that cannot end.
TEST_F(FsGcCompaction, FailedCommitEndsCleaning)
{
	fs_io_env e(io_setting{false, 0, false, plain_disk::write_through}, full_disk::zones,
		   full_disk::zone_pages);
	ASSERT_EQ(e.open(true), 0);
	objects obj(e.fs, 8);
	obj.create();
	u64 total = 0, avail = 0;
	stor_zones_get_avail_space(&e.fs->engine.zones, &total, &avail);
	// Finished data-journal zones wait for their commit: the worker keeps
	// cleaning active for them.
	ASSERT_GT(kv_storage_pending_commits(e.fs->data_journal), 0u);
	e.disk().crash(engine_test::VolatileDisk::Plan::LoseAll);
	fs_file *f = nullptr;
	ASSERT_EQ(fs_open(e.fs, 1, &f), 0);
	std::vector<u8> buf((avail + 16) * PS, 0x5a);
	EXPECT_NE(fs_write(f, 0, buf.data(), buf.size(), 0), 0);
	fs_close(f);
	EXPECT_EQ(e.fs->gc.worker_running, 0);
	e.env.free_instance();
}

} // namespace
