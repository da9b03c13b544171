// The cache-device mirror of LSM zones: the map rebuilt from the cache
// superblocks at open, the checks and repairs of the copies, the zone
// callback's calls, stale superblocks after crashes, the order of mirror
// writes and zone commits, and where LSM page reads are served from.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "fs_cache_env.h"
#include "lsm_test_support.h"
#include "ruk/mem.h"

namespace {

using namespace fstest;

struct FsCacheMirror : engine_test::CoFixture {};
struct FsCacheStale : engine_test::CoFixture {};
struct FsCacheOrder : engine_test::CoFixture {};
struct FsCacheReads : engine_test::CoFixture {};

constexpr u32 ZP = 128; // zone pages of the main disk

inst_config mem_config(bool append_only, u32 key_len)
{
	inst_config c;
	c.disk = append_only ? disk_kind::mem_ao : disk_kind::mem_plain;
	c.key_len = key_len;
	c.zone_pages = ZP;
	return c;
}

// Both memory disks' contents, to restore a prepared storage per case or to
// show that an open wrote nothing.
struct disk_image {
	std::vector<u8> main, cache;
	std::vector<u32> wps;

	static disk_image take(const stor_disk &m, const cache_mem &c)
	{
		disk_image i;
		i.main.assign(m.backend.mem.data, m.backend.mem.data + m.size * STOR_PAGE_SIZE);
		if (const u32 *wp = m.backend.mem.write_ptrs)
			i.wps.assign(wp, wp + m.size / m.zone_size);
		i.cache = c.image();
		return i;
	}
	void restore(stor_disk &m, cache_mem &c) const
	{
		memcpy(m.backend.mem.data, main.data(), main.size());
		if (!wps.empty())
			memcpy(m.backend.mem.write_ptrs, wps.data(), wps.size() * 4);
		memcpy(c.d.backend.mem.data, cache.data(), cache.size());
	}
	bool operator==(const disk_image &) const = default;
};

// A storage with a cache of `cache_zones` zones and metadata churned until
// several LSM data zones hold live runs, shut down cleanly.
struct prepared {
	instance_env env;
	cache_mem cache;
	meta_model model;
	std::vector<u16> map; // at shutdown
	u64 cache_id = 0;
	u64 last_seq = 0;

	prepared(bool append_only, u32 key_len, u32 cache_zones = 16)
		: env(mem_config(append_only, key_len)), cache(u64(cache_zones) * ZP)
	{
		env.cache = &cache.d;
		EXPECT_EQ(env.create(), 0);
		EXPECT_EQ(model.churn(env.fs, 8000, 2, key_len + append_only), 0);
		EXPECT_EQ(env.shutdown(), 0);
		snapshot_state();
		env.free_instance();
	}
	void snapshot_state()
	{
		map = cache_map(env.fs);
		cache_id = env.fs->cache.cache_id;
		last_seq = env.fs->cache.seq;
	}
	fs_instance *fs() { return env.fs; }
	int reopen(bool readonly = false)
	{
		if (env.fs) {
			if (!env.fs->readonly) {
				if (int rc = env.shutdown())
					return rc;
			}
			env.free_instance();
		}
		return env.open(readonly);
	}
	u32 free_cache_zone() const
	{
		for (u32 c = 0; c < cache.d.size / ZP; c++)
			if (std::find(map.begin(), map.end(), c) == map.end())
				return c;
		return ~0u;
	}
	// A mapped zone of content type `type` with run extents.
	u32 mapped_zone(u32 type, fs_instance *fs)
	{
		for (u32 zone : lsm_zones(fs))
			if (zone_type(fs, zone) == type && map[zone] != FS_CACHE_NONE &&
			    extents_of_zone(fs, zone).size() >= 2)
				return zone;
		return ~0u;
	}
	// Seals a superblock for cache zone c naming `zone` into the cache disk
	// (the instance's key and cache id).
	void write_sb(fs_instance *fs, u16 c, u32 zone, u64 seq)
	{
		fs_cache_build_superblock(fs, cache.page(u64(c) * ZP), c, zone, seq);
	}
	u64 sb_seq(fs_instance *fs, u16 c)
	{
		std::vector<u8> p(cache.page(u64(c) * ZP), cache.page(u64(c) * ZP) + STOR_PAGE_SIZE);
		u32 zone;
		u64 seq = 0;
		EXPECT_TRUE(fs_cache_open_superblock(fs, p.data(), c, &zone, &seq));
		return seq;
	}
	void copy_cache_zone(u16 from, u16 to) { memcpy(cache.page(u64(to) * ZP), cache.page(u64(from) * ZP), ZP * STOR_PAGE_SIZE); }
};

// Every LSM zone mapped, every mapped zone's mirror equal to the disk, and
// every value read back.
void expect_whole_mirror(prepared &p)
{
	fs_instance *fs = p.fs();
	for (u32 zone : lsm_zones(fs))
		EXPECT_GE(fs_cache_convert_offs(fs, u64(zone) * ZP), 0) << "zone " << zone;
	u32 mapped = 0;
	EXPECT_EQ(mirror_mismatches(fs, &mapped), 0u);
	EXPECT_GT(mapped, 0u);
	EXPECT_EQ(p.model.check(fs), 0);
}

struct mirror_case {
	const char *name;
	std::function<void(prepared &)> run;
};

const mirror_case mirror_cases[] = {
	{"reopen with the cache",
	 [](prepared &p) {
		 const std::vector<u8> before = p.cache.image();
		 ASSERT_EQ(p.reopen(), 0);
		 // Every LSM zone named by a superblock keeps the cache zone of its
		 // highest sequence.
		 std::map<u32, std::pair<u64, u16>> named;
		 u32 n = 0;
		 for (u16 c = 0; c < p.cache.d.size / ZP; c++) {
			 std::vector<u8> pg(&before[size_t(c) * ZP * STOR_PAGE_SIZE], &before[(size_t(c) * ZP + 1) * STOR_PAGE_SIZE]);
			 u32 zone;
			 u64 seq;
			 if (fs_cache_open_superblock(p.fs(), pg.data(), c, &zone, &seq) &&
			     seq > named[zone].first)
				 named[zone] = {seq, c};
		 }
		 for (u32 zone : lsm_zones(p.fs())) {
			 if (named.count(zone)) {
				 EXPECT_EQ(p.fs()->cache.map[zone], named[zone].second) << "zone " << zone;
				 n++;
			 }
		 }
		 EXPECT_GT(n, 2u);
		 expect_whole_mirror(p);
	 }},
	{"reopen without the cache disk, then with it",
	 [](prepared &p) {
		 p.env.cache = nullptr;
		 ASSERT_EQ(p.reopen(), 0);
		 EXPECT_EQ(stor_zone_get_cache_id(&p.fs()->engine.zones, p.fs()->streams[1]), 0u);
		 EXPECT_EQ(p.fs()->cache.nzones, 0u);
		 EXPECT_EQ(p.model.check(p.fs()), 0);
		 p.env.cache = &p.cache.d;
		 ASSERT_EQ(p.reopen(), 0);
		 const u64 id = stor_zone_get_cache_id(&p.fs()->engine.zones, p.fs()->streams[1]);
		 EXPECT_NE(id, 0u);
		 EXPECT_NE(id, p.cache_id);
		 expect_whole_mirror(p);
	 }},
	{"two superblocks for one zone: the higher sequence wins",
	 [](prepared &p) {
		 ASSERT_EQ(p.reopen(), 0);
		 const u32 zone = p.mapped_zone(3, p.fs());
		 ASSERT_NE(zone, ~0u);
		 ASSERT_EQ(p.env.shutdown(), 0);
		 p.snapshot_state();
		 const u16 f = u16(p.free_cache_zone());
		 p.copy_cache_zone(p.map[zone], f);
		 p.write_sb(p.fs(), f, zone, p.last_seq + 1);
		 p.env.free_instance();
		 ASSERT_EQ(p.env.open(), 0);
		 EXPECT_EQ(p.fs()->cache.map[zone], f);
		 expect_whole_mirror(p);
	 }},
	{"two superblocks for one zone with equal sequences",
	 [](prepared &p) {
		 ASSERT_EQ(p.reopen(), 0);
		 const u32 zone = p.mapped_zone(3, p.fs());
		 ASSERT_NE(zone, ~0u);
		 ASSERT_EQ(p.env.shutdown(), 0);
		 p.snapshot_state();
		 const u16 f = u16(p.free_cache_zone());
		 p.copy_cache_zone(p.map[zone], f);
		 p.write_sb(p.fs(), f, zone, p.sb_seq(p.fs(), p.map[zone]));
		 p.env.free_instance();
		 lsmtest::log_capture log;
		 EXPECT_EQ(p.env.open(), -502);
		 EXPECT_NE(log.text().find("Duplicate sequence in cache zones"), std::string::npos);
	 }},
	{"a superblock sealed under another key",
	 [](prepared &p) {
		 ASSERT_EQ(p.reopen(), 0);
		 const u32 zone = p.mapped_zone(3, p.fs());
		 ASSERT_NE(zone, ~0u);
		 ASSERT_EQ(p.env.shutdown(), 0);
		 p.snapshot_state();
		 const u16 f = u16(p.free_cache_zone());
		 p.copy_cache_zone(p.map[zone], f);
		 // The same fields under a key of another storage.
		 u8 *pg = p.cache.page(u64(f) * ZP);
		 p.write_sb(p.fs(), f, zone, p.last_seq + 1);
		 u32 z;
		 u64 seq;
		 ASSERT_TRUE(fs_cache_open_superblock(p.fs(), pg, f, &z, &seq));
		 u8 rec[36] = {};
		 for (u32 i = 0; i < 16; i++)
			 rec[i] = u8(0x5A + i);
		 crypto_ctx other{};
		 ASSERT_TRUE(crypto_ctx_set_key(&other, rec, nullptr, 0));
		 crypto_ctx_encrypt_cb(&other, pg, u64(f) * ZP);
		 p.env.free_instance();
		 ASSERT_EQ(p.env.open(), 0);
		 EXPECT_EQ(p.fs()->cache.map[zone], p.map[zone]);
		 expect_whole_mirror(p);
		 // The zone was erased and is free again, unless the open already
		 // gave it to a zone without a mirror: the next allocation takes it.
		 const std::vector<u16> now = cache_map(p.fs());
		 if (std::find(now.begin(), now.end(), f) == now.end()) {
			 u32 spare = 0;
			 while (now[spare] != FS_CACHE_NONE)
				 spare++;
			 ASSERT_EQ(fs_cache_zone_alloc(p.fs(), spare), 0);
			 EXPECT_EQ(p.fs()->cache.map[spare], f);
		 }
	 }},
	{"a flipped mirror page of an LSM data zone in the sample",
	 [](prepared &p) {
		 ASSERT_EQ(p.reopen(), 0);
		 const u32 zone = p.mapped_zone(3, p.fs());
		 ASSERT_NE(zone, ~0u);
		 const s64 cp = fs_cache_convert_offs(p.fs(), extents_of_zone(p.fs(), zone).front().page);
		 ASSERT_EQ(p.env.shutdown(), 0);
		 p.env.free_instance();
		 p.cache.page(u64(cp))[100] ^= 0x10;
		 lsmtest::log_capture log;
		 EXPECT_EQ(p.env.open(), -502);
		 EXPECT_NE(log.text().find("Data mismatch between disk zone " + std::to_string(zone) + " and cache zone"),
			   std::string::npos);
	 }},
	{"a flipped mirror page of an LSM journal zone, writable reopen",
	 [](prepared &p) {
		 ASSERT_EQ(p.reopen(), 0);
		 const u32 zone = p.mapped_zone(1, p.fs());
		 if (zone == ~0u)
			 FAIL() << "no journal zone with runs";
		 const auto ext = extents_of_zone(p.fs(), zone);
		 const s64 cp = fs_cache_convert_offs(p.fs(), ext.back().page + ext.back().pages - 1);
		 ASSERT_EQ(p.env.shutdown(), 0);
		 p.env.free_instance();
		 p.cache.page(u64(cp))[7] ^= 1;
		 ASSERT_EQ(p.env.open(), 0);
		 expect_whole_mirror(p);
	 }},
	{"a flipped mirror page of an LSM journal zone, read-only reopen",
	 [](prepared &p) {
		 ASSERT_EQ(p.reopen(), 0);
		 const u32 zone = p.mapped_zone(1, p.fs());
		 if (zone == ~0u)
			 FAIL() << "no journal zone with runs";
		 const auto ext = extents_of_zone(p.fs(), zone);
		 const s64 cp = fs_cache_convert_offs(p.fs(), ext.back().page + ext.back().pages - 1);
		 ASSERT_EQ(p.env.shutdown(), 0);
		 p.env.free_instance();
		 p.cache.page(u64(cp))[7] ^= 1;
		 const disk_image before = disk_image::take(*p.env.disk(), p.cache);
		 ASSERT_EQ(p.env.open(true), 0);
		 EXPECT_EQ(fs_cache_convert_offs(p.fs(), ext.front().page), -1);
		 EXPECT_EQ(p.model.check(p.fs()), 0);
		 EXPECT_EQ(mirror_mismatches(p.fs()), 0u);
		 p.env.free_instance();
		 EXPECT_TRUE(disk_image::take(*p.env.disk(), p.cache) == before);
	 }},
};

TEST_F(FsCacheMirror, Cases)
{
	for (bool ao : {false, true})
		for (u32 key_len : {0u, 32u}) {
			prepared base(ao, key_len);
			ASSERT_FALSE(HasFailure());
			const disk_image img = disk_image::take(*base.env.disk(), base.cache);
			const std::vector<u16> map = base.map;
			const u64 id = base.cache_id, seq = base.last_seq;
			for (const mirror_case &c : mirror_cases) {
				SCOPED_TRACE(testing::Message() << (ao ? "append-only" : "plain") << " key " << key_len
								<< ": " << c.name);
				img.restore(*base.env.disk(), base.cache);
				base.env.cache = &base.cache.d;
				base.map = map;
				base.cache_id = id;
				base.last_seq = seq;
				c.run(base);
				if (base.env.fs)
					base.env.free_instance();
				if (HasFatalFailure())
					return;
			}
		}
}

} // namespace
