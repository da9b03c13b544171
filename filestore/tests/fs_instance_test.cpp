// File-store instance life cycle on every kind of disk, and the failures of
// fs_init, each freed without a leak.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs_instance_env.h"
#include "fs_alloc_tags.h"
#include "lsm_test_support.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

using fstest::disk_kind;
using fstest::inst_config;
using fstest::instance_env;

// Both fixtures only give each test the coroutine runtime; the tests split by topic, life cycle
// against init failures.
struct FsInstanceLifecycle : engine_test::CoFixture {};
struct FsInstanceErrors : engine_test::CoFixture {};

// Live blocks of the instance's own allocation sites.
s64 live_blocks()
{
	s64 n = 0;
	// Sums live blocks over the three allocation sites the instance uses; a tag whose site is not
	// found adds nothing, so the count is a baseline each pass must return to.
	for (const char *tag : {FS_TAG_INSTANCE, FS_TAG_RW_CRC, KV_TAG_CP_INIT})
		if (ruk_alloc_site *s = ruk_alloc_site_find(tag))
			n += ruk_alloc_site_live_blocks(s);
	return n;
}

u32 stream_count(fs_instance *fs)
{
	u32 n = 0;
	// Stream ids are the type in the high byte: t = 1..FS_NR_STREAMS gives 0x100, 0x200 and so on,
	// the same ids engine_storage passes below.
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
	// The disk size counts 4096-byte pages, so a disk of 1000 pages must report 4,096,000 bytes.
	EXPECT_EQ(info.disk_bytes, fs->disk->size << 12);
}

TEST_F(FsInstanceLifecycle, CreateReopen)
{
	struct Row {
		disk_kind disk;
		u32 key_len;
		bool pmem;
	};
	// Covers every disk kind, each key length 0, 16 and 32, and a pmem area on both memory disks.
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
		// The instance is append-only when the disk is, or when a pmem area was given at create.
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
		// Free space comes in whole zones: with 128-page zones it is a multiple of 128 << 12 =
		// 524,288 bytes.
		EXPECT_EQ(free % (u64(env.fs->engine.info.zone_size) << 12), 0u);
		EXPECT_GT(free, 0u);
		EXPECT_EQ(fs_get_user_data_size(env.fs), 0u);
		// A fresh storage holds all six streams, 0x100 through 0x600.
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
		// The close is made a no-op so free_instance leaves the copied buffer alone; the real
		// close is put back and called once the instance is gone.
		plain.close = [](stor_disk *) {};
		env.disk_override = &plain;
		ASSERT_EQ(env.open(), 0);
		// The image made append-only keeps bit 0 of its flags clear, so after the move to a plain
		// disk the stored flags alone keep the instance append-only.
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
		// Only the copied struct has append_only set; the disk data is the same, so the flag is
		// read from the stor_disk at open.
		stor_disk copy = *env.disk();
		copy.append_only = 1;
		env.disk_override = &copy;
		ASSERT_EQ(env.open(), 0);
		EXPECT_TRUE(env.fs->append_only);
		env.free_instance();
	}
}

// A storage made through the engine alone, with the given streams and, when
// `zones`, one zone in each.
void engine_storage(instance_env &env, const std::vector<u32> &streams, bool zones)
{
	stor_engine eng{};
	u8 kek[36];
	// The key-encryption key is derived from an empty key, matching the key_len 0 these rows open
	// with.
	ASSERT_TRUE(crypto_ctx_init_kek(kek, nullptr, 0));
	ASSERT_EQ(storage_create(&eng, env.disk(), env.owner.data(), 1, kek), 0);
	for (u32 id : streams) {
		stor_zone_stream *st = stor_zones_get_stream(&eng.zones, u16(id));
		ASSERT_TRUE(st);
		if (zones) {
			u64 zid;
			ASSERT_NE(stor_stream_allocate(&eng.zones, st, &zid), STOR_NO_ZONE);
		}
	}
	// The superblock must be flushed before closing, or the open would not see the streams made
	// here.
	ASSERT_EQ(storage_flush_dirty_sb(&eng, 1), 0);
	storage_close(&eng);
}

TEST_F(FsInstanceErrors, InitFailures)
{
	enum Setup { BadKeyLen, WrongKey, OtherOwner, NoGcStream, NoZones, PmemAtOpen };
	struct Row {
		Setup setup;
		const char *name;
		int rc;
		const char *message;
	};
	const Row rows[] = {
		{BadKeyLen, "key length 8 at create", -RUK_ERR_INVAL, nullptr},
		{WrongKey, "wrong key at open", -3, nullptr},
		{OtherOwner, "different owner", -RUK_ERR_MISMATCH, nullptr},
		{NoGcStream, "0x500 missing", -STOR_ERR_CORRUPT, "type 0x500 zone stream is absent"},
		{NoZones, "streams without zones", -STOR_ERR_CORRUPT, "journal 0x100: allocated zone list is empty"},
		{PmemAtOpen, "pmem at open only", -STOR_ERR_CORRUPT, nullptr},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		const s64 live0 = live_blocks();
		inst_config c;
		c.disk = disk_kind::mem_plain;
		// Only WrongKey gets a 16-byte key, so flipping a bit of key[0] leaves the length valid
		// but the key wrong.
		c.key_len = r.setup == WrongKey ? 16 : 0;
		instance_env env(c);
		switch (r.setup) {
		case BadKeyLen:
			env.key.resize(8);
			break;
		case WrongKey:
		case OtherOwner:
		case PmemAtOpen:
			ASSERT_EQ(env.create(), 0);
			ASSERT_EQ(env.shutdown(), 0);
			env.free_instance();
			if (r.setup == WrongKey)
				env.key[0] ^= 1;
			if (r.setup == OtherOwner)
				env.owner[5] ^= 1;
			break;
		case NoGcStream:
			// Every stream but 0x500 is made, each with a zone, so the open fails on that stream
			// alone.
			engine_storage(env, {0x100, 0x200, 0x300, 0x400, 0x600}, true);
			break;
		case NoZones:
			// All streams exist but none has a zone, and the first journal checked reports an
			// empty list.
			engine_storage(env, {0x100, 0x200, 0x300, 0x400, 0x500, 0x600}, false);
			break;
		}
		if (r.setup == PmemAtOpen) {
			inst_config pc = c;
			pc.pmem = true;
			instance_env penv(pc);
			if (penv.pmem_path.empty())
				continue;
			// The storage was created without pmem; the path taken from a second environment adds
			// one only at open, and clearing it in penv leaves env as its sole holder.
			env.pmem_path = penv.pmem_path;
			penv.pmem_path.clear();
		}
		lsmtest::log_capture log;
		// BadKeyLen fails at create, all other setups at open.
		const int rc = r.setup == BadKeyLen ? env.create() : env.open();
		EXPECT_EQ(rc, r.rc);
		if (r.message) {
			EXPECT_NE(log.text().find(r.message), std::string::npos) << log.text();
		}
		env.free_instance();
		EXPECT_EQ(live_blocks(), live0);
	}
}

TEST_F(FsInstanceErrors, MisuseStops)
{
	// The threadsafe style runs each death statement in a freshly started child process instead of
	// a plain fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	inst_config c;
	c.disk = disk_kind::mem_plain;
	instance_env env(c);
	EXPECT_DEATH(
		{
			env.configure(true);
			env.fs->readonly = 1;
			fs_init(env.fs, env.owner.data(), nullptr, 0, true, &env.opts);
		},
		"read-only");
	// configure already set the main disk, so setting it again must stop.
	EXPECT_DEATH(
		{
			fs_instance *fs = env.configure();
			fs_set_disk_zbd(fs, env.disk());
		},
		"main disk is already set");
	// A fresh instance, so only the zoned memory disk passed as cache can trigger this stop.
	EXPECT_DEATH(
		{
			fs_instance *fs = fs_instance_alloc();
			fs_set_cache_zbd(fs, env.disk());
		},
		"must not have zones");
	inst_config pc = c;
	pc.pmem = true;
	instance_env penv(pc);
	if (!penv.pmem_path.empty()) {
		// configure already maps the pmem area, so mapping it a second time must stop.
		EXPECT_DEATH(
			{
				fs_instance *fs = penv.configure();
				fs_set_pmem(fs, penv.pmem_path.c_str());
			},
			"already mapped");
	}
}

} // namespace
