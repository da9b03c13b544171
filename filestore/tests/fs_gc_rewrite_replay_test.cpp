// REWRITE replay keeps only the check values that match the pages on disk:
// a value whose page holds other content (reused, or never written) leaves
// its slot of the zone's CRC area as it was, and a record with no matching
// value writes nothing. Plain and encrypted, writable and read-only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs_instance_env.h"
#include "stor_gc_int.h"

using namespace fstest;

namespace {

struct FsGcRewriteReplay : engine_test::CoFixture {};

constexpr u32 N = 4;	 // pages of the record
constexpr u32 FIRST = 4; // their index in the zone

struct row {
	const char *name;
	std::vector<u32> wrong; // indexes of values that do not match
};

} // namespace

TEST_F(FsGcRewriteReplay, CopiesOnlyMatchingValues)
{
	const row rows[] = {
		{"all wrong", {0, 1, 2, 3}},
		{"one wrong", {1}},
		{"all matching", {}},
	};
	for (u32 key : {0u, 32u}) {
		SCOPED_TRACE(key);
		inst_config c;
		c.disk = disk_kind::mem_plain;
		c.key_len = key;
		instance_env env(c);
		stor_disk *raw = env.disk();
		FailPageDisk counting(raw);
		env.disk_override = &counting.d;
		ASSERT_EQ(env.create(), 0);
		fs_instance *fs = env.fs;
		const u32 z = fs->engine.info.zone_size;
		u64 zid;
		const u32 zone = stor_stream_allocate(&fs->engine.zones, fs->streams[FS_STREAM_DATA >> 8], &zid);
		ASSERT_NE(zone, STOR_NO_ZONE);
		ASSERT_EQ(storage_flush_dirty_sb(&fs->engine, 1), 0);
		const u64 first = u64(zone) * z, area_page = first + z - 1;
		std::vector<u32> value(N);
		for (u32 k = 0; k < N; k++)
			value[k] = write_page_raw(fs, first + FIRST + k, u8(0x31 + k));

		for (bool readonly : {false, true}) {
			SCOPED_TRACE(readonly ? "read-only" : "writable");
			// A known CRC area; the rows change it in turn.
			std::vector<u32> area(STOR_PAGE_SIZE / 4);
			for (u32 i = 0; i < area.size(); i++)
				area[i] = 0x5A000000u + i;
			iovec av{area.data(), STOR_PAGE_SIZE};
			ASSERT_EQ(raw->write(raw, area_page, 1, &av), 0);
			if (readonly) {
				ASSERT_EQ(env.shutdown(), 0);
				env.free_instance();
				ASSERT_EQ(env.open(true), 0);
				fs = env.fs;
			}
			bool any_copied = false;
			for (const row &r : rows) {
				SCOPED_TRACE(r.name);
				std::vector<u32> values = value;
				for (u32 k : r.wrong)
					values[k] ^= 0x10000u;
				std::vector<u8> rec(FS_REC_REWRITE_MIN + 4 * N);
				fs_encode_rewrite(rec.data(), first + FIRST, values.data(), N);
				counting.writes.clear();
				ASSERT_EQ(fs_replay_transaction(rec.data(), u32(rec.size()), fs->replay_start, fs), 0);
				ASSERT_EQ(fs_complete_replay(fs), 0);
				for (u32 k = 0; k < N; k++)
					if (values[k] == value[k])
						area[FIRST + k] = value[k];
				any_copied |= r.wrong.size() < N;
				const bool written = !readonly && r.wrong.size() < N;
				EXPECT_EQ(counting.writes[area_page], written ? 1u : 0u);
				if (readonly) {
					for (const auto &[page, n] : counting.writes)
						EXPECT_EQ(n, 0u) << "page " << page;
				}
				std::vector<u32> got(N);
				if (readonly) {
					ASSERT_EQ(fs_get_kept_cksums(fs, first + FIRST, got.data(), N), any_copied);
				} else {
					std::vector<u32> disk_area(STOR_PAGE_SIZE / 4);
					iovec dv{disk_area.data(), STOR_PAGE_SIZE};
					ASSERT_EQ(raw->read(raw, area_page, 1, &dv), 0);
					EXPECT_TRUE(disk_area == area);
					memcpy(got.data(), disk_area.data() + FIRST, 4 * N);
				}
				if (any_copied) {
					EXPECT_TRUE(std::equal(got.begin(), got.end(), area.begin() + FIRST));
				}
			}
			EXPECT_EQ(fs->kv.db.sticky_err, 0);
		}
		env.free_instance();
	}
}
