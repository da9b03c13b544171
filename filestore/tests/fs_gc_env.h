// Shared pieces of the rewrite-zone tests: objects whose pages carry
// (object, page, version) patterns checked by verified reads, and zone
// queries.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs_instance_env.h"
#include "fs_test_util.h"
#include "stor_fs_io.h"

namespace fstest {

constexpr u64 PS = 4096;
constexpr u32 OBJ_PAGES = 160;

// Objects whose pages carry (object, page, version) patterns, and the
// version each page should read back.
struct paged_objects {
	fs_instance *fs = nullptr;
	u32 count;
	std::vector<std::vector<u32>> ver;
	u32 next_ver = 2;

	explicit paged_objects(u32 n = 4) : count(n), ver(n, std::vector<u32>(OBJ_PAGES)) {}

	static void fill(u8 *p, u32 obj, u32 page, u32 v)
	{
		for (u64 b = 0; b < PS; b += 8) {
			const u64 w = (u64(v) << 40) ^ (u64(obj) << 32) ^ (u64(page) << 16) ^ b;
			memcpy(p + b, &w, 8);
		}
	}
	int write(u32 obj, u32 page, u32 pages, u32 v)
	{
		std::vector<u8> buf(pages * PS);
		for (u32 k = 0; k < pages; k++) {
			fill(buf.data() + k * PS, obj, page + k, v);
			ver[obj][page + k] = v;
		}
		fs_file *f = nullptr;
		int rc = fs_open(fs, obj + 1, &f);
		if (rc == 0)
			rc = fs_write(f, u64(page) * PS, buf.data(), buf.size(), 0);
		fs_close(f);
		return rc;
	}
	void create()
	{
		for (u32 o = 0; o < count; o++) {
			fs_file *f = nullptr;
			ASSERT_EQ(fs_create(fs, o + 1, OBJ_PAGES * PS, false, &f), 0);
			fs_close(f);
			for (u32 p = 0; p < OBJ_PAGES; p += 16)
				ASSERT_EQ(write(o, p, 16, 1), 0);
		}
	}
	// Overwrites 1 to max_pages pages at a random place of objects
	// [first, first + n) (n 0: all) with a new version.
	int overwrite(ruk_rand_state *rs, u32 max_pages, u32 first = 0, u32 n = 0)
	{
		const u32 pages = 1 + u32(rnd(rs, max_pages));
		const u32 o = first + u32(rnd(rs, n ? n : count));
		return write(o, u32(rnd(rs, OBJ_PAGES - pages + 1)), pages, next_ver++);
	}
	// Verified read of pages of one object against the model.
	int check(u32 obj, u32 page, u32 pages)
	{
		std::vector<u8> buf(pages * PS), want(PS);
		fs_file *f = nullptr;
		int rc = fs_open(fs, obj + 1, &f);
		if (rc == 0)
			rc = fs_read(f, u64(page) * PS, buf.data(), buf.size(), true);
		fs_close(f);
		for (u32 k = 0; k < pages && rc == 0; k++) {
			fill(want.data(), obj, page + k, ver[obj][page + k]);
			if (memcmp(buf.data() + k * PS, want.data(), PS))
				rc = -1;
		}
		return rc;
	}
	// Verified reads of every page; the first page that differs.
	void verify(const char *when)
	{
		std::vector<u8> buf(OBJ_PAGES * PS), want(PS);
		for (u32 o = 0; o < count; o++) {
			fs_file *f = nullptr;
			ASSERT_EQ(fs_open(fs, o + 1, &f), 0);
			ASSERT_EQ(fs_read(f, 0, buf.data(), buf.size(), true), 0) << when;
			fs_close(f);
			for (u32 p = 0; p < OBJ_PAGES; p++) {
				fill(want.data(), o, p, ver[o][p]);
				ASSERT_EQ(memcmp(buf.data() + p * PS, want.data(), PS), 0)
					<< when << ": object " << o << " page " << p << " version " << ver[o][p];
			}
		}
	}
};

inline u32 zone_used(fs_instance *fs, u32 zone)
{
	u32 used = 0;
	EXPECT_EQ(fs_db_get_zone_used_pages(&fs->rmap, &fs->kv.db, zone, &used), 0);
	return used;
}

// A committed data zone with both used and free pages.
inline u32 partly_used_zone(fs_instance *fs)
{
	const u32 z = fs->engine.info.zone_size, usable = fs_zone_usable_pages(z);
	for (u32 k = 0; k < fs->engine.info.zones; k++) {
		if (fs_zone_type(fs, k) != FS_ZONE_DATA)
			continue;
		const u32 used = zone_used(fs, k);
		if (used > 0 && used < usable)
			return k;
	}
	return STOR_NO_ZONE;
}

} // namespace fstest
