// Data-journal records: malformed records stop the replay with -STOR_ERR_CORRUPT and
// change nothing, records covered by the LSM state are only validated, and
// a crash rebuilds the key space exactly from LSM state plus records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fs_instance_env.h"
#include "fs_test_util.h"
#include "lsm_test_support.h"

namespace {

using fstest::disk_kind;
using fstest::inst_config;
using fstest::instance_env;
using fstest::record_driver;

struct FsRecordReplay : engine_test::CoFixture {};

std::vector<u8> bytes_of(const void *p, u32 n)
{
	auto *b = static_cast<const u8 *>(p);
	return {b, b + n};
}

std::vector<u8> wd(u64 id, u32 page, u32 pages, u64 phys)
{
	fs_rec_write_data r{FS_REC_WRITE_DATA, id, page, pages, phys};
	return bytes_of(&r, sizeof(r));
}
std::vector<u8> wz(u64 id, u32 page, u32 pages)
{
	fs_rec_write_zero r{FS_REC_WRITE_ZERO, id, page, pages};
	return bytes_of(&r, sizeof(r));
}
std::vector<u8> wm(u32 len)
{
	std::vector<u8> v(FS_REC_WRITE_META_MIN + len, 7);
	fs_encode_write_meta(v.data(), 9, v.data() + FS_REC_WRITE_META_MIN, len);
	return v;
}
std::vector<u8> reloc(u64 lo, u64 hi, std::vector<u64> words)
{
	std::vector<u8> v(FS_REC_RELOCATE_MIN + 8 * words.size());
	fs_encode_relocate(v.data(), lo, hi, words.data(), u32(words.size()));
	return v;
}
std::vector<u8> rw(u64 page, u32 n)
{
	std::vector<u32> ck(n, 0xABCD0000u);
	std::vector<u8> v(FS_REC_REWRITE_MIN + 4 * n);
	fs_encode_rewrite(v.data(), page, ck.data(), n);
	return v;
}
std::vector<u8> resized(std::vector<u8> v, size_t n)
{
	v.resize(n);
	return v;
}
std::vector<u8> typed(u8 type)
{
	std::vector<u8> v = wd(1, 0, 1, 0);
	v[0] = type;
	return v;
}

// The segment's current extent words.
std::vector<u64> seg_words(fs_instance *fs, u64 id, u32 seg)
{
	std::vector<u64> w;
	const fs_db_key k = fsdb::seg_key(id, seg);
	lsm_iter it;
	lsm_iter_init(&it, &fs->kv.db);
	if (lsm_iter_lookup(&it, LSM_ITER_EXACT, k.lo, k.hi, k.lo, k.hi) == 1) {
		w.resize(it.item.len / 8);
		memcpy(w.data(), it.item.val, w.size() * 8);
	}
	lsm_iter_fini(&it);
	return w;
}

// A seq the replay does not skip.
u64 live_seq(fs_instance *fs)
{
	return std::max(fs->data_journal->last_seq, fs->replay_start + 1);
}

TEST_F(FsRecordReplay, MalformedRecords)
{
	inst_config c;
	c.disk = disk_kind::volatile_plain;
	instance_env env(c);
	ASSERT_EQ(env.create(), 0);
	fs_instance *fs = env.fs;
	record_driver drv{fs};
	ASSERT_EQ(drv.write_data(1, 0, 4, 0x11), 0);
	const u32 z = fs->engine.info.zone_size;
	const u64 npages = u64(z) * fs->engine.info.zones;
	const u64 dz = u64(z) * 50; // a zone's first page
	const std::vector<u64> words = seg_words(fs, 1, 0);
	ASSERT_FALSE(words.empty());
	const fs_db_key k1 = fsdb::seg_key(1, 0);
	const char *size_msg = "invalid size";

	struct Row {
		const char *name;
		std::vector<u8> rec;
		const char *message;
	};
	std::vector<u64> w33(33, fsdb::make_word(dz, 0, 1));
	const Row rows[] = {
		{"WRITE DATA of 24 bytes", resized(wd(1, 0, 1, dz), 24), size_msg},
		{"WRITE DATA of 26 bytes", resized(wd(1, 0, 1, dz), 26), size_msg},
		{"WRITE DATA pages 0", wd(1, 0, 0, dz), "logical offset"},
		{"WRITE DATA page 0x1000000", wd(1, 0x1000000, 1, dz), "logical offset"},
		{"WRITE DATA page 0xFFFFFF, 2 pages", wd(1, 0xFFFFFF, 2, dz), "logical offset"},
		{"WRITE DATA phys 2^48", wd(1, 0, 1, 1ull << 48), "physical page"},
		{"WRITE DATA past the disk", wd(1, 0, 2, npages - 1), "physical page"},
		{"WRITE DATA across a zone end", wd(1, 0, 2, dz + z - 1), "physical page"},
		{"WRITE ZERO of 16 bytes", resized(wz(1, 0, 1), 16), size_msg},
		{"WRITE ZERO pages 0", wz(1, 0, 0), "logical offset"},
		{"WRITE META of 4 bytes", resized(wm(0), 4), size_msg},
		{"WRITE META value 4071", wm(FS_META_MAX + 1), size_msg},
		{"RELOCATE of 16 bytes", resized(reloc(k1.lo, k1.hi, {}), 16), size_msg},
		{"RELOCATE of 17 bytes", reloc(k1.lo, k1.hi, {}), size_msg},
		{"RELOCATE of 24 bytes", resized(reloc(k1.lo, k1.hi, words), 24), size_msg},
		{"RELOCATE of 33 words", reloc(k1.lo, k1.hi, w33), size_msg},
		{"RELOCATE key 0x81", reloc(k1.lo, 0x81ull << 56, words), "invalid RELOCATE"},
		{"RELOCATE word beyond the zones", reloc(k1.lo, k1.hi, {fsdb::make_word(npages, 0, 1)}),
		 "invalid RELOCATE"},
		{"RELOCATE word past 32 pages", reloc(k1.lo, k1.hi, {fsdb::make_word(dz, 31, 2)}), "invalid RELOCATE"},
		{"REWRITE of 9 bytes", resized(rw(dz, 1), 9), size_msg},
		{"REWRITE of 12 bytes", resized(rw(dz, 1), 12), size_msg},
		{"REWRITE of 14 bytes", resized(rw(dz, 2), 14), size_msg},
		{"REWRITE past U", rw(dz + z - 2, 2), size_msg},
		{"REWRITE beyond the disk", rw(npages, 1), size_msg},
		{"type 0", typed(0), "unknown type"},
		{"type 4", typed(4), "unknown type"},
		{"type 9", typed(9), "unknown type"},
		{"type 18", typed(18), "unknown type"},
		{"type 255", typed(255), "unknown type"},
	};
	const fstest::kv_dump before = fstest::dump_key_space(fs);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		lsmtest::log_capture log;
		EXPECT_EQ(fs_replay_transaction(r.rec.data(), u32(r.rec.size()), live_seq(fs), fs), -STOR_ERR_CORRUPT);
		EXPECT_NE(log.text().find(r.message), std::string::npos) << log.text();
		EXPECT_EQ(fstest::dump_diff(fstest::dump_key_space(fs), before), "");
	}
	// Every type's minimal valid record is taken.
	const std::vector<u8> valid[] = {reloc(k1.lo, k1.hi, words), wd(2, 0, 1, dz), wz(1, 0, 1), wm(0),
					 rw(dz, 1)};
	for (const std::vector<u8> &v : valid) {
		SCOPED_TRACE(int(v[0]));
		EXPECT_EQ(fs_replay_transaction(v.data(), u32(v.size()), live_seq(fs), fs), 0);
	}
	env.free_instance();

	// No REWRITE on an append-only storage.
	inst_config ac;
	ac.disk = disk_kind::mem_ao;
	instance_env aenv(ac);
	ASSERT_EQ(aenv.create(), 0);
	lsmtest::log_capture log;
	const std::vector<u8> r = rw(dz, 1);
	EXPECT_EQ(fs_replay_transaction(r.data(), u32(r.size()), 5, aenv.fs), -STOR_ERR_CORRUPT);
	EXPECT_NE(log.text().find("REWRITE transaction is not supported on this storage"), std::string::npos);
}

// Records at or below the replay start change nothing but are still
// validated; a malformed record in the journal fails the open with -STOR_ERR_CORRUPT.
TEST_F(FsRecordReplay, SkipAndJournalled)
{
	inst_config c;
	c.disk = disk_kind::volatile_plain;
	instance_env env(c);
	ASSERT_EQ(env.create(), 0);
	record_driver drv{env.fs};
	ASSERT_EQ(drv.write_data(1, 0, 8, 0x22), 0);
	const fstest::kv_dump before = fstest::dump_key_space(env.fs);
	const std::vector<u8> zero = wz(1, 0, 8);
	env.fs->replay_start = env.fs->data_journal->last_seq + 10;
	EXPECT_EQ(fs_replay_transaction(zero.data(), u32(zero.size()), env.fs->replay_start, env.fs), 0);
	EXPECT_EQ(fstest::dump_diff(fstest::dump_key_space(env.fs), before), "");
	const std::vector<u8> bad = wz(1, 0, 0);
	EXPECT_EQ(fs_replay_transaction(bad.data(), u32(bad.size()), 1, env.fs), -STOR_ERR_CORRUPT);
	env.fs->replay_start = 0;

	u64 seq = 0;
	ASSERT_EQ(stor_journal_write_transaction(env.fs->data_journal, bad.data(), u32(bad.size()), 0, &seq), 0);
	ASSERT_EQ(fs_sync_all(env.fs), 0);
	env.crash();
	lsmtest::log_capture log;
	EXPECT_EQ(env.open(), -STOR_ERR_CORRUPT);
	EXPECT_NE(log.text().find("invalid WRITE ZERO transaction"), std::string::npos);
	env.free_instance();
}

// Random records of every kind; a crash and reopen rebuild the same key
// space and user-data size: all from records while the tree never flushed,
// and from a mix of LSM state and records once flushes ran, whether the
// tree filled its arenas or maintenance forced the flushes of a tree too
// large to fill while the records kept coming.
TEST_F(FsRecordReplay, RoundTrip)
{
	struct Case {
		const char *name;
		bool small_lsm;
		int ops;
		bool from_records;
	};
	const Case cases[] = {
		{"no flush", false, 150, true},
		{"flushes forced by maintenance", false, 2000, false},
		{"small LSM", true, 2000, false},
	};
	for (const Case &t : cases) {
		SCOPED_TRACE(t.name);
		inst_config c;
		c.disk = disk_kind::mem_plain;
		c.small_lsm = t.small_lsm;
		c.zones = 200;
		// The collector's idle pass would flush on its own timing.
		c.gc_worker = !t.from_records;
		instance_env env(c);
		if (!t.small_lsm)
			env.opts.arena_bytes = 64 << 20;
		ASSERT_EQ(env.create(), 0);
		fs_instance *fs = env.fs;
		record_driver drv{fs};
		std::mt19937_64 rng(fstest::test_seed(t.small_lsm ? 5 : 4));
		const u32 objects = 12;
		for (int i = 0; i < t.ops; i++) {
			if (t.small_lsm && i % 50 == 0)
				engine_test::yield(4); // let flushes and merges run
			const u64 id = 1 + rng() % objects;
			const u32 page = u32(rng() % 96), pages = 1 + u32(rng() % 6);
			const u32 kind = u32(rng() % 10);
			if (kind < 5) {
				ASSERT_EQ(drv.write_data(id, page, pages, u8(rng())), 0);
			} else if (kind < 7) {
				ASSERT_EQ(drv.write_zero(id, page, pages), 0);
			} else if (kind < 8) {
				const u32 len = u32(rng() % 64);
				std::vector<u8> v(len, u8(i));
				ASSERT_EQ(drv.write_meta(u32(rng() % 16), v.data(), len), 0);
			} else {
				// Move a segment's extents into the data-GC journal, as
				// the collector will.
				std::vector<u64> words = seg_words(fs, id, page / FS_SEG_PAGES), moved;
				for (u64 w : words) {
					void *p = stor_page_alloc_nofail(size_t(fsdb::word_pages(w)) * 4096);
					memset(p, 0x5A, size_t(fsdb::word_pages(w)) * 4096);
					iovec v{p, size_t(fsdb::word_pages(w)) * 4096};
					u64 at = 0;
					int n = stor_journal_write_data(&fs->gc.journal, 1, &v, 0, &at);
					stor_page_free(p);
					if (n == int(v.iov_len))
						moved.push_back(fsdb::make_word(at, fsdb::word_first(w), fsdb::word_pages(w)));
				}
				if (moved.empty())
					continue;
				const fs_db_key k = fsdb::seg_key(id, page / FS_SEG_PAGES);
				const std::vector<u8> r = reloc(k.lo, k.hi, moved);
				ASSERT_EQ(drv.write_record(r.data(), u32(r.size())), 0);
			}
		}
		ASSERT_EQ(stor_journal_commit(&fs->gc.journal, ~0ull), 0);
		ASSERT_EQ(fs_sync_all(fs), 0);
		if (t.from_records) {
			// The premise: no flush ran, so the LSM state holds no record.
			ASSERT_EQ(fs->kv.db.seq, 0u);
			ASSERT_FALSE(fs->kv.db.flush_running);
		} else {
			// The LSM state written so far becomes durable too, once
			// maintenance forced no more flushes.
			kv_storage_wait_maintenance(&fs->kv);
			ASSERT_EQ(stor_journal_commit(&fs->kv.journals[0].j, ~0ull), 0);
		}
		const fstest::kv_dump before = fstest::dump_key_space(fs);
		const u64 user = fs_get_user_data_size(fs);
		EXPECT_GT(user, 0u);
		const u64 last = fs->data_journal->last_seq;
		env.crash();
		ASSERT_EQ(env.open(), 0);
		EXPECT_EQ(env.fs->data_journal->last_seq, last);
		const fstest::kv_dump after = fstest::dump_key_space(env.fs);
		EXPECT_EQ(env.fs->replay_start == 0, t.from_records);
		EXPECT_LE(env.fs->replay_start, last);
		if (t.from_records) {
			// All from records: the same records in the same order.
			EXPECT_EQ(fstest::dump_diff(after, before), "");
		}
		const u32 z = env.fs->engine.info.zone_size;
		EXPECT_EQ(fstest::dump_diff(fstest::without_reverse_map(after), fstest::without_reverse_map(before)), "");
		EXPECT_EQ(fstest::reverse_map_gaps(before, z), "");
		EXPECT_EQ(fstest::reverse_map_gaps(after, z), "");
		EXPECT_EQ(fs_get_user_data_size(env.fs), user);
		EXPECT_EQ(env.shutdown(), 0);
		env.free_instance();
	}
}

} // namespace

namespace {

using fstest::FailPageDisk;

struct RewriteImage {
	instance_env env;
	u32 z = 0;
	u64 zr = 0, zr2 = 0, zfree = 0, djzone = 0; // first pages
	std::vector<u32> area, area2;		     // CRC areas before the replay
	std::map<u64, u32> value;		     // check values of the pages written
	stor_disk *raw = nullptr;		     // the disk under any wrapper

	RewriteImage() : env(config()) {}
	static inst_config config()
	{
		inst_config c;
		c.disk = disk_kind::mem_plain;
		return c;
	}
	u64 area_page(u64 first) const { return first + z - 1; }
	std::vector<u32> read_area(u64 first)
	{
		std::vector<u32> a(STOR_PAGE_SIZE / 4);
		iovec v{a.data(), STOR_PAGE_SIZE};
		EXPECT_EQ(raw->read(raw, area_page(first), 1, &v), 0);
		return a;
	}
	// A REWRITE record of pages filled with `fills`, written first so that
	// the record carries their check values; `crafted` journals the fills
	// themselves as values and writes no page.
	void journal(u64 page, std::vector<u32> fills, bool crafted = false)
	{
		std::vector<u32> values = fills;
		for (u32 k = 0; k < fills.size() && !crafted; k++)
			values[k] = value[page + k] = fstest::write_page_raw(env.fs, page + k, u8(fills[k]));
		std::vector<u8> r(FS_REC_REWRITE_MIN + 4 * values.size());
		fs_encode_rewrite(r.data(), page, values.data(), u32(values.size()));
		u64 seq;
		ASSERT_EQ(stor_journal_write_transaction(env.fs->data_journal, r.data(), u32(r.size()), 0, &seq), 0);
	}
	// Two data zones with patterned CRC areas, REWRITE records for them (in
	// order for the first, one behind the scan position for the second),
	// one for the data journal's active zone and one for a free zone;
	// committed, then a crash.
	void build()
	{
		raw = env.disk();
		ASSERT_EQ(env.create(), 0);
		fs_instance *fs = env.fs;
		z = fs->engine.info.zone_size;
		u64 zid;
		zr = u64(stor_stream_allocate(&fs->engine.zones, fs->streams[6], &zid)) * z;
		zr2 = u64(stor_stream_allocate(&fs->engine.zones, fs->streams[6], &zid)) * z;
		ASSERT_EQ(storage_flush_dirty_sb(&fs->engine, 1), 0);
		zfree = u64(fs->engine.zones.image->free_list.head) * z;
		djzone = fs->data_journal->zones[fs->data_journal->cur].start;
		for (u64 first : {zr, zr2, zfree}) {
			std::vector<u32> a(STOR_PAGE_SIZE / 4);
			for (u32 i = 0; i < a.size(); i++)
				a[i] = u32(first) * 1000 + i;
			iovec v{a.data(), STOR_PAGE_SIZE};
			ASSERT_EQ(raw->write(raw, area_page(first), 1, &v), 0);
		}
		area = read_area(zr);
		area2 = read_area(zr2);
		journal(zr + 2, {0xA2, 0xA3, 0xA4});
		journal(zr + 10, {0xAA, 0xAB});
		journal(zr2 + 10, {0xBA, 0xBB});
		journal(zr2 + 2, {0xB2});
		journal(djzone + 5, {0xDD}, true);
		journal(zfree + 3, {0xFF}, true);
		ASSERT_EQ(fs_sync_all(fs), 0);
		env.crash();
	}
};

} // namespace

// REWRITE replay patches the CRC areas of data zones: in-order records cost
// one area write, a record behind the scan position writes the area first,
// records for a journal's zone or a zone that is no longer a data zone are
// ignored, a failing area write fails the open, and a read-only open keeps
// the patched area in memory.
TEST_F(FsRecordReplay, Rewrite)
{
	{
		RewriteImage im;
		im.build();
		FailPageDisk counting(im.env.disk());
		im.env.disk_override = &counting.d;
		ASSERT_EQ(im.env.open(), 0);
		// Before anything yields: the writable open queues the unused zones.
		std::vector<u32> want = im.area;
		for (u32 i : {2, 3, 4, 10, 11})
			want[i] = im.value[im.zr + i];
		EXPECT_EQ(im.read_area(im.zr), want);
		std::vector<u32> want2 = im.area2;
		for (u32 i : {2, 10, 11})
			want2[i] = im.value[im.zr2 + i];
		EXPECT_EQ(im.read_area(im.zr2), want2);
		// In-order records: one read and one write of the area; one behind
		// the scan position: the area is written and read again.
		EXPECT_EQ(counting.reads[im.area_page(im.zr)], 1u);
		EXPECT_EQ(counting.writes[im.area_page(im.zr)], 1u);
		EXPECT_EQ(counting.reads[im.area_page(im.zr2)], 2u);
		EXPECT_EQ(counting.writes[im.area_page(im.zr2)], 2u);
		EXPECT_EQ(counting.writes[im.area_page(im.djzone)], 0u);
		EXPECT_EQ(counting.writes[im.area_page(im.zfree)], 0u);
		im.env.free_instance();
	}
	{
		// A failing area write fails the open and is the store's error.
		RewriteImage im;
		im.build();
		FailPageDisk fd(im.env.disk());
		fd.fail_page = im.area_page(im.zr);
		im.env.disk_override = &fd.d;
		im.env.configure();
		fs_instance *fs = im.env.fs;
		EXPECT_EQ(fs_init(fs, im.env.owner.data(), nullptr, 0, false, &im.env.opts), -EIO);
		EXPECT_EQ(fs->kv.db.sticky_err, -EIO);
		im.env.free_instance();
	}
	{
		// Read-only: nothing written, the patched values kept in memory.
		RewriteImage im;
		im.build();
		FailPageDisk counting(im.env.disk());
		im.env.disk_override = &counting.d;
		ASSERT_EQ(im.env.open(true), 0);
		u32 got[3] = {};
		ASSERT_TRUE(fs_get_kept_cksums(im.env.fs, im.zr + 2, got, 3));
		EXPECT_EQ(got[0], im.value[im.zr + 2]);
		EXPECT_EQ(got[2], im.value[im.zr + 4]);
		ASSERT_TRUE(fs_get_kept_cksums(im.env.fs, im.zr2 + 10, got, 2));
		EXPECT_EQ(got[1], im.value[im.zr2 + 11]);
		EXPECT_FALSE(fs_get_kept_cksums(im.env.fs, im.zfree + 3, got, 1));
		EXPECT_EQ(im.read_area(im.zr), im.area);
		im.env.free_instance();
		EXPECT_TRUE(counting.writes.empty());
	}
}
