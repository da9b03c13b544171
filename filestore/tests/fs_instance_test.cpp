// File-store instance life cycle on every kind of disk, and the failures of
// fs_init, each freed without a leak.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs_instance_env.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

using fstest::disk_kind;
using fstest::inst_config;
using fstest::instance_env;

struct FsInstanceLifecycle : engine_test::CoFixture {};
struct FsInstanceErrors : engine_test::CoFixture {};

// Live blocks of the instance's own allocation sites.
s64 live_blocks()
{
	s64 n = 0;
	for (const char *tag : {"stor_fs_lowlevel:472", "stor_fs:230", "stor_kv:549"})
		if (ruk_alloc_site *s = ruk_alloc_site_find(tag))
			n += ruk_alloc_site_live_blocks(s);
	return n;
}

u32 stream_count(fs_instance *fs)
{
	u32 n = 0;
	for (u32 t = 1; t <= FS_NR_STREAMS; t++)
		n += stor_zones_find_stream(&fs->engine.zones, u16(t << 8)) != nullptr;
	return n;
}

void check_info(fs_instance *fs, const fs_disk_info &want, const u8 *owner)
{
	fs_disk_info info{};
	u8 got_owner[32];
	ASSERT_EQ(fs_get_disk_info(fs, &info, got_owner), 0);
	EXPECT_EQ(memcmp(info.storage_id, want.storage_id, 16), 0);
	EXPECT_EQ(memcmp(got_owner, owner, 32), 0);
	EXPECT_EQ(info.disk_bytes, fs->disk->size << 12);
}

TEST_F(FsInstanceLifecycle, CreateReopen)
{
	struct Row {
		disk_kind disk;
		u32 key_len;
		bool pmem;
	};
	const Row rows[] = {
		{disk_kind::mem_ao, 0, false},	 {disk_kind::mem_ao, 16, true},
		{disk_kind::mem_plain, 32, false}, {disk_kind::mem_plain, 0, true},
		{disk_kind::file, 16, false},	 {disk_kind::zoned, 32, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(fstest::disk_name(r.disk)) + " key " + std::to_string(r.key_len) +
			     (r.pmem ? " pmem" : ""));
		const s64 live0 = live_blocks();
		inst_config c;
		c.disk = r.disk;
		c.key_len = r.key_len;
		c.pmem = r.pmem;
		instance_env env(c);
		if (r.pmem && env.pmem_path.empty())
			GTEST_SKIP() << "no /dev/shm";
		ASSERT_EQ(env.create(), 0);
		fs_disk_info created{};
		ASSERT_EQ(fs_get_disk_info(env.fs, &created, nullptr), 0);
		const bool ao = env.fs->append_only;
		EXPECT_EQ(ao, env.fs->disk->append_only || r.pmem);
		EXPECT_EQ(env.shutdown(), 0);
		env.free_instance();
		EXPECT_EQ(live_blocks(), live0);

		// Queries of an instance that is not initialised open nothing for good.
		env.configure();
		check_info(env.fs, created, env.owner.data());
		env.free_instance();
		EXPECT_EQ(live_blocks(), live0);

		ASSERT_EQ(env.open(), 0);
		check_info(env.fs, created, env.owner.data());
		u64 free = 0, total = 0;
		fs_get_free_space(env.fs, &free, &total);
		EXPECT_EQ(total, env.fs->disk->size << 12);
		EXPECT_EQ(free % (u64(env.fs->engine.info.zone_size) << 12), 0u);
		EXPECT_GT(free, 0u);
		EXPECT_EQ(fs_get_user_data_size(env.fs), 0u);
		EXPECT_EQ(stream_count(env.fs), 6u);
		EXPECT_EQ(bool(env.fs->append_only), ao);
		EXPECT_EQ(env.shutdown(), 0);
		env.free_instance();
		EXPECT_EQ(live_blocks(), live0);
	}
}

// The append-only flag is an OR of the disk's flag, a pmem area and bit 0
// of the stored flags.
TEST_F(FsInstanceLifecycle, AppendOnlySources)
{
	{
		// Created append-only, reopened from a copy of the image on a plain
		// disk of the same geometry: still append-only.
		inst_config c;
		c.disk = disk_kind::mem_ao;
		instance_env env(c);
		ASSERT_EQ(env.create(), 0);
		EXPECT_EQ(env.shutdown(), 0);
		env.free_instance();
		stor_disk plain{};
		mem_disk_create(&plain, env.mem.size, u32(env.mem.zone_size), false);
		memcpy(plain.backend.mem.data, env.mem.backend.mem.data, env.mem.size * 4096);
		auto real_close = plain.close;
		plain.close = [](stor_disk *) {};
		env.disk_override = &plain;
		ASSERT_EQ(env.open(), 0);
		EXPECT_EQ(env.fs->engine.info.flags & 1, 0u);
		EXPECT_TRUE(env.fs->append_only);
		env.free_instance();
		plain.close = real_close;
		plain.close(&plain);
	}
	{
		// Created plain, reopened through a copy of the stor_disk whose
		// append_only byte is set: append-only.
		inst_config c;
		c.disk = disk_kind::mem_plain;
		instance_env env(c);
		ASSERT_EQ(env.create(), 0);
		EXPECT_FALSE(env.fs->append_only);
		EXPECT_EQ(env.fs->engine.info.flags & 1, 1u);
		EXPECT_EQ(env.shutdown(), 0);
		env.free_instance();
		stor_disk copy = *env.disk();
		copy.append_only = 1;
		env.disk_override = &copy;
		ASSERT_EQ(env.open(), 0);
		EXPECT_TRUE(env.fs->append_only);
		env.free_instance();
	}
}

} // namespace
