// Rewrite placement on a plain storage: aligned writes fill the free pages of
// a handed-over rewrite zone in order, skipping used pages, each run
// announced by a REWRITE record; the finished zone's CRC area serves
// verified reads, also after a crash and the replay of those records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs_instance_env.h"
#include "stor_fs_io.h"
#include "stor_gc_int.h"

using namespace fstest;

namespace {

constexpr u64 P = 4096;

struct FsRewritePlace : engine_test::CoFixture {};

std::vector<u8> pattern(u64 len, u64 seed)
{
	std::vector<u8> v(len);
	for (u64 i = 0; i < len; i++)
		v[i] = u8(i * 131 + seed * 7 + (i >> 12));
	return v;
}

// Physical page of every logical page of [0, pages) of an object (~0: none).
std::vector<u64> phys_pages(fs_instance *fs, u64 id, u32 pages)
{
	std::vector<u64> out(pages, ~0ull);
	std::vector<fs_extent> ext(pages);
	bool more = false;
	const int n = fs_db_get_extents(&fs->kv.db, id, 0, pages, ext.data(), pages, false, &more);
	EXPECT_GE(n, 0);
	for (int k = 0; k < n; k++)
		for (u32 j = 0; j < ext[k].pages; j++)
			out[ext[k].logical + j] = ext[k].phys + j;
	return out;
}

// Whole-object read with verification against the model's bytes.
void expect_reads(fs_instance *fs, const std::vector<u8> &model)
{
	fs_file *f;
	ASSERT_EQ(fs_open(fs, 1, &f), 0);
	std::vector<u8> got(model.size());
	EXPECT_EQ(fs_read(f, 0, got.data(), got.size(), true), 0);
	EXPECT_TRUE(got == model);
	fs_close(f);
}

inst_config plain(u32 key_len)
{
	inst_config c;
	c.disk = disk_kind::mem_plain;
	c.key_len = key_len;
	c.gc_worker = false; // the test hands the zone over
	return c;
}

} // namespace

TEST_F(FsRewritePlace, FillsFreePagesInOrder)
{
	for (u32 key : {0u, 32u}) {
		SCOPED_TRACE(key);
		instance_env env(plain(key));
		ASSERT_EQ(env.create(), 0);
		fs_instance *fs = env.fs;
		const u32 z = fs->engine.info.zone_size, usable = fs_zone_usable_pages(z);
		std::vector<u32> used = {0, 1, 5, 100, 101, usable - 1};
		for (u32 i = 10; i < 20; i++)
			used.push_back(i);
		std::vector<bool> is_used(usable);
		for (u32 i : used)
			is_used[i] = true;
		std::vector<u32> free_idx;
		for (u32 i = 0; i < usable; i++)
			if (!is_used[i])
				free_idx.push_back(i);
		const u32 zone = inject_rewrite_zone(fs, used);
		const u64 first = u64(zone) * z;
		ASSERT_EQ(fs_sync_all(fs), 0);

		// Writes of a few pages each, one from a misaligned buffer and one
		// with a run large enough for a worker thread, until every free
		// page is taken; a run ends at a used page or at the write's end,
		// and each run is one REWRITE record.
		fs_file *f;
		ASSERT_EQ(fs_open(fs, 1, &f), 0);
		std::vector<u8> model;
		const u32 sizes[] = {3, 1, 8, 2, 90, 5, 40};
		u32 records = 0;
		for (u32 w = 0; model.size() / P < free_idx.size(); w++) {
			const u32 at = u32(model.size() / P);
			const u32 pages = std::min<u32>(sizes[w % 7], u32(free_idx.size()) - at);
			for (u32 j = at; j < at + pages; j++)
				records += j == at || free_idx[j] != free_idx[j - 1] + 1;
			std::vector<u8> data = pattern(u64(pages) * P, w);
			std::vector<u8> raw(data.size() + 1);
			u8 *src = w == 2 ? raw.data() + 1 : data.data();
			memcpy(src, data.data(), data.size());
			ASSERT_EQ(fs_write(f, model.size(), src, data.size(), 0), 0);
			model.insert(model.end(), data.begin(), data.end());
			if (w == 0) {
				// The zone is current: verified reads take its CRC buffer.
				EXPECT_EQ(fs->rw_first, first);
				expect_reads(fs, model);
			}
		}
		const std::vector<u64> where = phys_pages(fs, 1, u32(free_idx.size()));
		for (u32 j = 0; j < free_idx.size(); j++)
			ASSERT_EQ(where[j], first + free_idx[j]) << "logical page " << j;
		EXPECT_EQ(fs->gc.rewrite_handed_over, 1u);
		EXPECT_EQ(fs->gc.rewrite_records, records);
		EXPECT_EQ(fs->gc.rewrite_pages, free_idx.size());
		// Finished: the CRC area is on disk and the next write goes to
		// the data journal.
		EXPECT_EQ(fs->rw_pages, 0u);
		EXPECT_EQ(fs->rw_bitmap, nullptr);
		std::vector<u8> more = pattern(4 * P, 99);
		ASSERT_EQ(fs_write(f, model.size(), more.data(), more.size(), 0), 0);
		EXPECT_EQ(phys_pages(fs, 1, u32(model.size() / P) + 1).back() / z == zone, false);
		model.insert(model.end(), more.begin(), more.end());
		EXPECT_EQ(fs->gc.rewrite_pages, free_idx.size());
		fs_close(f);
		expect_reads(fs, model);
		ASSERT_EQ(fs_sync_all(fs), 0);

		// A crash: the replayed REWRITE records match the pages, and
		// verified reads pass; then a read-only reopen and the checker.
		env.free_instance();
		ASSERT_EQ(env.open(), 0);
		expect_reads(env.fs, model);
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(true), 0);
		expect_reads(env.fs, model);
		EXPECT_EQ(fs_check_consistency(env.fs), 0);
		env.free_instance();
	}
}
