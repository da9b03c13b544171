// The cache-device mirror of LSM zones: the map rebuilt from the cache
// superblocks at open, the checks and repairs of the copies, the zone
// callback's calls, stale superblocks after crashes, the order of mirror
// writes and zone commits, and where LSM page reads are served from.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "fs_cache_env.h"
#include "fs_alloc_tags.h"
#include "fs_lsm_gc_env.h"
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
	// The lowest (or highest) cache zone unused at the last snapshot.
	u32 free_cache_zone(bool highest = false) const
	{
		u32 found = ~0u;
		for (u32 c = 0; c < cache.d.size / ZP; c++)
			if (std::find(map.begin(), map.end(), c) == map.end()) {
				found = c;
				if (!highest)
					break;
			}
		return found;
	}
	// A mapped zone of content type `type` with run extents.
	u32 mapped_zone(u32 type, fs_instance *fs)
	{
		for (u32 zone : lsm_zones(fs))
			if (zone_type(fs, zone) == type && map[zone] != FS_CACHE_NONE &&
			    !extents_of_zone(fs, zone).empty())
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
	// Opens, picks a mapped zone of content type `type` with runs (with
	// `type` 0: none), and shuts down, keeping the instance for crafting;
	// the zone or ~0u.
	u32 stopped_with(u32 type = 0)
	{
		if (reopen() != 0)
			return ~0u;
		const u32 zone = type ? mapped_zone(type, fs()) : 0;
		if (env.shutdown() != 0)
			return ~0u;
		snapshot_state();
		return zone;
	}
	// A free cache zone made a copy of `zone`'s cache zone.
	u16 second_copy(u32 zone)
	{
		const u16 f = u16(free_cache_zone());
		memcpy(cache.page(u64(f) * ZP), cache.page(u64(map[zone]) * ZP), ZP * STOR_PAGE_SIZE);
		return f;
	}
	bool zero_page(u16 c) { return std::all_of(cache.page(u64(c) * ZP), cache.page(u64(c) * ZP + 1), [](u8 b) { return b == 0; }); }
	// Flips a bit of the mirror of a journal zone's last run page, after a
	// clean stop; that zone's extents.
	std::vector<run_extent> flip_journal_mirror()
	{
		const u32 zone = stopped_with(1);
		if (zone == ~0u)
			return {};
		const std::vector<run_extent> ext = extents_of_zone(fs(), zone);
		const s64 cp = fs_cache_convert_offs(fs(), ext.back().page + ext.back().pages - 1);
		env.free_instance();
		cache.page(u64(cp))[7] ^= 1;
		return ext;
	}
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
		 const u32 zone = p.stopped_with(3);
		 ASSERT_NE(zone, ~0u);
		 const u16 f = p.second_copy(zone);
		 p.write_sb(p.fs(), f, zone, p.last_seq + 1);
		 p.env.free_instance();
		 ASSERT_EQ(p.env.open(), 0);
		 EXPECT_EQ(p.fs()->cache.map[zone], f);
		 expect_whole_mirror(p);
	 }},
	{"two superblocks for one zone with equal sequences",
	 [](prepared &p) {
		 const u32 zone = p.stopped_with(3);
		 ASSERT_NE(zone, ~0u);
		 const u16 f = p.second_copy(zone);
		 p.write_sb(p.fs(), f, zone, p.sb_seq(p.fs(), p.map[zone]));
		 p.env.free_instance();
		 lsmtest::log_capture log;
		 EXPECT_EQ(p.env.open(), -STOR_ERR_CORRUPT);
		 EXPECT_NE(log.text().find("Duplicate sequence in cache zones"), std::string::npos);
	 }},
	{"a superblock sealed under another key",
	 [](prepared &p) {
		 const u32 zone = p.stopped_with(3);
		 ASSERT_NE(zone, ~0u);
		 const u16 f = p.second_copy(zone);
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
		 const u32 zone = p.stopped_with(3);
		 ASSERT_NE(zone, ~0u);
		 const s64 cp = fs_cache_convert_offs(p.fs(), extents_of_zone(p.fs(), zone).front().page);
		 p.env.free_instance();
		 p.cache.page(u64(cp))[100] ^= 0x10;
		 lsmtest::log_capture log;
		 EXPECT_EQ(p.env.open(), -STOR_ERR_CORRUPT);
		 EXPECT_NE(log.text().find("Data mismatch between disk zone " + std::to_string(zone) + " and cache zone"),
			   std::string::npos);
	 }},
	{"a flipped mirror page of an LSM journal zone, writable reopen",
	 [](prepared &p) {
		 ASSERT_FALSE(p.flip_journal_mirror().empty());
		 ASSERT_EQ(p.env.open(), 0);
		 expect_whole_mirror(p);
	 }},
	{"a flipped mirror page of an LSM journal zone, read-only reopen",
	 [](prepared &p) {
		 const std::vector<run_extent> ext = p.flip_journal_mirror();
		 ASSERT_FALSE(ext.empty());
		 const disk_image before = disk_image::take(*p.env.disk(), p.cache);
		 ASSERT_EQ(p.env.open(true), 0);
		 EXPECT_EQ(fs_cache_convert_offs(p.fs(), ext.front().page), -1);
		 EXPECT_EQ(p.model.check(p.fs()), 0);
		 EXPECT_EQ(mirror_mismatches(p.fs()), 0u);
		 p.env.free_instance();
		 EXPECT_TRUE(disk_image::take(*p.env.disk(), p.cache) == before);
	 }},
};

// The table per main-disk setting (append-only, key length), one test each
// so that the settings run in parallel.
class FsCacheMirrorTable : public engine_test::CoFixture,
			   public testing::WithParamInterface<std::pair<bool, u32>> {};

TEST_P(FsCacheMirrorTable, Cases)
{
	const auto [ao, key_len] = GetParam();
	prepared base(ao, key_len);
	ASSERT_FALSE(HasFailure());
	const disk_image img = disk_image::take(*base.env.disk(), base.cache);
	const std::vector<u16> map = base.map;
	const u64 id = base.cache_id, seq = base.last_seq;
	for (const mirror_case &c : mirror_cases) {
		SCOPED_TRACE(c.name);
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

INSTANTIATE_TEST_SUITE_P(Settings, FsCacheMirrorTable,
			 testing::Values(std::pair{false, 0u}, std::pair{false, 32u}, std::pair{true, 0u},
					 std::pair{true, 32u}),
			 [](const testing::TestParamInfo<std::pair<bool, u32>> &i) {
				 return std::string(i.param.first ? "append_only" : "plain") +
					(i.param.second ? "_key32" : "_nokey");
			 });

// More LSM zones than cache zones: the rest stay unmirrored and are served
// from the main disk.
TEST_F(FsCacheMirror, SmallCache)
{
	for (bool ao : {false, true}) {
		SCOPED_TRACE(ao ? "append-only" : "plain");
		lsmtest::log_capture log;
		prepared p(ao, 0, 3);
		EXPECT_NE(log.text().find("Failed to allocate cache zone"), std::string::npos);
		ASSERT_EQ(p.env.open(), 0);
		u32 unmapped = 0;
		for (u32 zone : lsm_zones(p.fs()))
			unmapped += fs_cache_convert_offs(p.fs(), u64(zone) * ZP) < 0;
		EXPECT_GT(unmapped, 0u);
		EXPECT_EQ(p.model.check(p.fs()), 0);
		EXPECT_EQ(mirror_mismatches(p.fs()), 0u);
		EXPECT_EQ(p.model.churn(p.fs(), 2000, 1, 9), 0);
		ASSERT_EQ(p.reopen(), 0);
		EXPECT_EQ(p.model.check(p.fs()), 0);
		EXPECT_EQ(mirror_mismatches(p.fs()), 0u);
	}
}

// The cache disk's calls, recorded: (slot, page).
struct cache_calls {
	static inline std::vector<std::pair<char, u64>> log;
	static inline int fail_next_write = 0;
	static inline stor_disk saved{};

	static void install(stor_disk *d)
	{
		saved = *d;
		log.clear();
		fail_next_write = 0;
		d->write = [](stor_disk *s, u64 page, int n, iovec *v) {
			if (int err = std::exchange(fail_next_write, 0))
				return err;
			log.push_back({'w', page});
			return saved.write(s, page, n, v);
		};
		d->finish = [](stor_disk *s, u64 page, u32 pages) {
			log.push_back({'f', page});
			return saved.finish(s, page, pages);
		};
		d->erase = [](stor_disk *s, u64 page, u32 pages) {
			log.push_back({'e', page});
			return saved.erase(s, page, pages);
		};
	}
	static bool has(char op, u64 page)
	{
		return std::find(log.begin(), log.end(), std::make_pair(op, page)) != log.end();
	}
};

int zone_cb(fs_instance *fs, int op, u32 id, stor_journal_zone *d)
{
	return fs->kv.zone_cb(op, id, d, fs->kv.zone_cb_user);
}

// The zone callback's calls into the mirror: allocation maps and seals,
// commit finishes the cache zone before the zone becomes LSM data, release
// clears the superblock page and erases; teardown frees the tables.
TEST_F(FsCacheMirror, ZoneCallback)
{
	instance_env env(mem_config(true, 0));
	cache_mem cache(8 * ZP);
	env.cache = &cache.d;
	ASSERT_EQ(env.create(), 0);
	fs_instance *fs = env.fs;
	// Create mirrored the first zones of both LSM journals.
	for (u32 id : {0x100u, 0x200u})
		EXPECT_GE(fs_cache_convert_offs(fs, u64(fs->streams[id >> 8]->list.head) * ZP), 0);
	cache_calls::install(&cache.d);
	for (u32 id : {0x100u, 0x200u}) {
		SCOPED_TRACE(id);
		const u64 seq = fs->cache.seq;
		stor_journal_zone d{};
		ASSERT_EQ(zone_cb(fs, 0, id, &d), 0);
		const u32 zone = u32(d.start / ZP);
		const u16 c = fs->cache.map[zone];
		ASSERT_NE(c, FS_CACHE_NONE);
		std::vector<u8> pg(cache.page(u64(c) * ZP), cache.page(u64(c) * ZP) + STOR_PAGE_SIZE);
		u32 named;
		u64 sseq;
		ASSERT_TRUE(fs_cache_open_superblock(fs, pg.data(), c, &named, &sseq));
		EXPECT_EQ(named, zone);
		EXPECT_EQ(sseq, seq + 1);
		// Commits come oldest first: the stream's head zone.
		stor_journal_zone h{u64(fs->streams[id >> 8]->list.head) * ZP, ZP, 0, 0};
		const u32 hz = u32(h.start / ZP);
		const u16 hc = fs->cache.map[hz];
		ASSERT_NE(hc, FS_CACHE_NONE);
		ASSERT_EQ(zone_cb(fs, 1, id, &h), 0);
		EXPECT_TRUE(cache_calls::has('f', u64(hc) * ZP));
		EXPECT_EQ(fs_zone_type(fs, hz), u32(FS_ZONE_LSM_DATA));
		ASSERT_EQ(zone_cb(fs, 2, id, &h), 0);
		EXPECT_EQ(fs->cache.map[hz], FS_CACHE_NONE);
		EXPECT_TRUE(cache_calls::has('e', u64(hc) * ZP));
		EXPECT_TRUE(std::all_of(cache.page(u64(hc) * ZP), cache.page(u64(hc) * ZP + 1), [](u8 b) { return b == 0; }));
	}
	// A superblock that cannot be written fails the allocation.
	cache_calls::fail_next_write = -EIO;
	stor_journal_zone d{};
	EXPECT_EQ(zone_cb(fs, 0, 0x100, &d), -EIO);
	cache_calls::fail_next_write = 0;
	env.free_instance();
	for (const char *tag : {FS_TAG_CACHE_BITMAP, FS_TAG_CACHE_MAP})
		if (ruk_alloc_site *site = ruk_alloc_site_find(tag)) {
			EXPECT_EQ(ruk_alloc_site_live_blocks(site), 0) << tag;
		}
	cache.d.write = cache_calls::saved.write;
	cache.d.finish = cache_calls::saved.finish;
	cache.d.erase = cache_calls::saved.erase;
}

// A regular file as the cache disk, through fs_set_cache.
TEST_F(FsCacheMirror, RegularFile)
{
	fake_zoned::TempDir dir;
	const std::string path = dir.file("cache.img");
	fake_zoned::make_sparse(path, u64(16) * ZP * STOR_PAGE_SIZE);
	instance_env env(mem_config(false, 32));
	meta_model m;
	for (bool create : {true, false}) {
		env.configure();
		if (int rc = fs_set_cache(env.fs, path.c_str())) {
			env.free_instance();
			GTEST_SKIP() << "the file cannot be opened for direct I/O: " << rc;
		}
		ASSERT_EQ(fs_init(env.fs, env.owner.data(), env.key.data(), u32(env.key.size()), create, &env.opts), 0);
		ASSERT_GT(env.fs->cache.nzones, 0u);
		if (create) {
			ASSERT_EQ(m.churn(env.fs, 6000, 2, 3), 0);
		}
		for (u32 zone : lsm_zones(env.fs))
			EXPECT_GE(fs_cache_convert_offs(env.fs, u64(zone) * ZP), 0);
		u32 mapped = 0;
		EXPECT_EQ(mirror_mismatches(env.fs, &mapped), 0u);
		EXPECT_GT(mapped, 0u);
		EXPECT_EQ(m.check(env.fs), 0);
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
	}
}

// The cache disk's append-only byte is not the instance's business.
TEST_F(FsCacheMirror, SetterKeepsAppendOnlyFlag)
{
	instance_env env(mem_config(false, 0));
	cache_mem cache(4 * ZP);
	cache.d.append_only = 1;
	env.cache = &cache.d;
	env.configure();
	EXPECT_EQ(env.fs->append_only, 0);
	ASSERT_EQ(fs_init(env.fs, env.owner.data(), env.key.data(), 0, true, &env.opts), 0);
	EXPECT_EQ(env.fs->append_only, 0);
	EXPECT_TRUE(env.fs->engine.info.flags & 1);
}

// The LSM collector's copies land in the mirror of their journal zone: after
// passes under churn every mirrored run page equals the disk, before and
// after a reopen.
TEST_F(FsCacheMirror, CollectorCopiesAreMirrored)
{
	lsm_gc_worker_off off;
	inst_config c;
	c.disk = disk_kind::mem_plain;
	c.zones = 256;
	instance_env env(c);
	cache_mem cache(u64(64) * c.zone_pages);
	env.cache = &cache.d;
	env.opts = deep_lsm_options();
	ASSERT_EQ(env.create(), 0);
	fill_to(env.fs, 20); // low free space: zones qualify at lower scores
	meta_workload w(env.fs, test_seed(41), 12000, 24, 16);
	w.value_min = 100;
	w.value_span = 200;
	for (u32 i = 0; i < 24000; i++) {
		ASSERT_EQ(w.step(i, 400), 0) << "op " << i;
		if (i % 2000 != 1999)
			continue;
		for (u32 n = 0; n < 10; n++) {
			ASSERT_EQ(lsm_db_wait_merge(&env.fs->kv.db), 0);
			const int rc = gc_lsm_run_pass(&env.fs->gc_lsm);
			ASSERT_GE(rc, 0);
			if (rc == 0)
				break;
		}
	}
	EXPECT_GT(env.fs->gc_lsm.pages_copied, 0u);
	u32 mapped = 0;
	EXPECT_EQ(mirror_mismatches(env.fs, &mapped), 0u);
	EXPECT_GT(mapped, 0u);
	ASSERT_EQ(env.shutdown(), 0);
	env.free_instance();
	ASSERT_EQ(env.open(), 0);
	w.verify(env.fs, "after the reopen");
	EXPECT_EQ(mirror_mismatches(env.fs), 0u);
}

// ---- stale superblocks ---------------------------------------------------------

// A released cache zone is given to another disk zone and the process stops
// before its superblock is written, after that zone's mirror writes landed.
// The old disk zone is an LSM data zone without a mirror at the next open,
// which must not take the old copy for its mirror.
TEST_F(FsCacheStale, ReassignedZoneBeforeItsSuperblock)
{
	prepared p(false, 0, 16);
	ASSERT_EQ(p.env.open(), 0);
	fs_instance *fs = p.fs();
	u32 y = ~0u;
	for (u32 zone : lsm_zones(fs))
		if (zone_type(fs, zone) == FS_ZONE_LSM_DATA && fs_cache_convert_offs(fs, u64(zone) * ZP) >= 0 &&
		    !extents_of_zone(fs, zone).empty())
			y = zone;
	ASSERT_NE(y, ~0u);
	const run_extent first = extents_of_zone(fs, y).front();
	ASSERT_EQ(p.env.shutdown(), 0);
	// The cache is full; y's cache zone is released and another zone x
	// takes it, and its superblock write fails as the process stops.
	auto free_disk_zone = [&] {
		u32 z = 0;
		while (fs->cache.map[z] != FS_CACHE_NONE || zone_type(fs, z) != FS_ZONE_FREE)
			z++;
		return z;
	};
	for (u32 c = 0; c < fs->cache.nzones; c++)
		if (std::find(fs->cache.map, fs->cache.map + fs->engine.info.zones, c) ==
		    fs->cache.map + fs->engine.info.zones) {
			ASSERT_EQ(fs_cache_zone_alloc(fs, free_disk_zone()), 0);
		}
	const u16 cy = fs->cache.map[y];
	ASSERT_EQ(fs_cache_zone_free(fs, y), 0);
	const u32 x = free_disk_zone();
	cache_calls::install(&p.cache.d);
	cache_calls::fail_next_write = -EIO;
	EXPECT_EQ(fs_cache_zone_alloc(fs, x), -EIO);
	ASSERT_EQ(fs->cache.map[x], cy);
	// x's pages land where y's mirror was.
	const size_t len = size_t(first.pages) * STOR_PAGE_SIZE;
	u8 *junk = static_cast<u8 *>(stor_page_alloc_nofail(len));
	memset(junk, 0x6B, len);
	iovec v{junk, len};
	ASSERT_EQ(fs_cache_mirror_write(fs, u64(x) * ZP + first.page % ZP, 1, &v), 0);
	stor_page_free(junk);
	p.env.free_instance();
	p.cache.d.write = cache_calls::saved.write;
	p.cache.d.finish = cache_calls::saved.finish;
	p.cache.d.erase = cache_calls::saved.erase;

	lsmtest::log_capture log;
	ASSERT_EQ(p.env.open(), 0);
	EXPECT_EQ(log.text().find("Data mismatch"), std::string::npos);
	EXPECT_EQ(zone_type(p.fs(), y), u32(FS_ZONE_LSM_DATA));
	EXPECT_EQ(mirror_mismatches(p.fs()), 0u);
	EXPECT_EQ(p.model.check(p.fs()), 0);
}

// A stale superblock with the highest sequence names a zone that is no LSM
// zone at the open. When that zone becomes an LSM zone with a mirror of its
// own, the next open maps the new mirror.
TEST_F(FsCacheStale, HighestSequenceOfAStaleSuperblock)
{
	prepared p(false, 0, 16);
	ASSERT_NE(p.stopped_with(), ~0u);
	fs_instance *fs = p.fs();
	const u32 d = fs->engine.zones.image->free_list.head;
	ASSERT_EQ(zone_type(fs, d), u32(FS_ZONE_FREE));
	// Far above every sequence the rest of the test writes, in the cache
	// zone the next allocations reach last.
	const u16 f = u16(p.free_cache_zone(true));
	p.write_sb(fs, f, d, p.last_seq + 1000);
	p.env.free_instance();

	ASSERT_EQ(p.env.open(), 0);
	fs = p.fs();
	ASSERT_EQ(fs->engine.zones.image->free_list.head, d);
	stor_journal_zone z{};
	ASSERT_EQ(zone_cb(fs, 0, 0x100, &z), 0);
	ASSERT_EQ(z.start, u64(d) * ZP);
	const u16 mine = fs->cache.map[d];
	ASSERT_NE(mine, FS_CACHE_NONE);
	ASSERT_EQ(p.env.shutdown(), 0);
	p.env.free_instance();

	lsmtest::log_capture log;
	ASSERT_EQ(p.env.open(), 0);
	EXPECT_EQ(log.text().find("Duplicate sequence"), std::string::npos);
	EXPECT_EQ(p.fs()->cache.map[d], mine);
	EXPECT_EQ(p.model.check(p.fs()), 0);
}

// An open clears the superblock page of every cache zone it leaves unused
// that held a valid superblock; a read-only open changes nothing.
TEST_F(FsCacheStale, OpenClearsUnusedSuperblocks)
{
	prepared p(true, 32, 16);
	ASSERT_NE(p.stopped_with(), ~0u);
	fs_instance *fs = p.fs();
	// A superblock naming a free zone, and an older one of a mapped zone.
	const u16 f1 = u16(p.free_cache_zone()), f2 = u16(p.free_cache_zone(true));
	ASSERT_NE(f1, f2);
	p.write_sb(fs, f1, fs->engine.zones.image->free_list.head, p.last_seq + 1);
	u32 mapped = 0;
	while (p.map[mapped] == FS_CACHE_NONE || zone_type(fs, mapped) != FS_ZONE_LSM_DATA)
		mapped++;
	p.write_sb(fs, f2, mapped, 0);
	p.env.free_instance();

	const std::vector<u8> before = p.cache.image();
	ASSERT_EQ(p.env.open(true), 0);
	p.env.free_instance();
	EXPECT_TRUE(p.cache.image() == before);

	ASSERT_EQ(p.env.open(), 0);
	for (u16 c : {f1, f2})
		EXPECT_TRUE(p.zero_page(c)) << "cache zone " << c;
	EXPECT_NE(p.fs()->cache.map[mapped], f2);
}

// ---- order of mirror writes and zone commits -------------------------------------

TEST_F(FsCacheOrder, CommitAndFreeWaitForMirrorWrites)
{
	using engine_test::VolatileDisk;
	for (bool from_lsm_write : {true, false})
		for (bool commit : {true, false}) {
			SCOPED_TRACE(testing::Message() << (from_lsm_write ? "lsm_write" : "collector copy") << ", "
							<< (commit ? "commit" : "free"));
			instance_env env(mem_config(false, 0));
			VolatileDisk vd(8 * ZP, 0, false);
			vd.disk()->close = [](stor_disk *) {};
			env.cache = vd.disk();
			ASSERT_EQ(env.create(), 0);
			fs_instance *fs = env.fs;
			write_gate::install(vd.disk(), ZP);
			write_gate::armed = true;
			vd.log.clear();
			u8 *buf = static_cast<u8 *>(stor_page_alloc_nofail(4 * STOR_PAGE_SIZE));
			memset(buf, 0x3C, 4 * STOR_PAGE_SIZE);
			iovec v{buf, 4 * STOR_PAGE_SIZE};
			int wrc = 1;
			engine_test::spawn([&] {
				if (from_lsm_write) {
					u64 page = 0;
					const lsm_ops &ops = fs->kv.cache.ops;
					const s64 n = ops.write(1, &v, &page, 0, ops.user);
					wrc = n == s64(v.iov_len) ? 0 : int(n);
				} else {
					const u64 head = fs->streams[2]->list.head;
					wrc = fs_cache_mirror_write(fs, head * ZP + 3, 1, &v);
				}
			});
			engine_test::yield_until([] { return write_gate::held; });
			ASSERT_TRUE(write_gate::held);
			const u16 c = u16(write_gate::page / ZP);
			u32 zone = 0;
			while (fs->cache.map[zone] != c)
				zone++;
			bool done = false;
			int crc = 1;
			engine_test::spawn([&] {
				crc = commit ? fs_cache_zone_commit(fs, zone) : fs_cache_zone_free(fs, zone);
				done = true;
			});
			engine_test::yield(50);
			EXPECT_FALSE(done);
			const VolatileDisk::Op last = commit ? VolatileDisk::Finish : VolatileDisk::Erase;
			auto index_of = [&](VolatileDisk::Op op, u64 page) {
				for (size_t i = 0; i < vd.log.size(); i++)
					if (vd.log[i].op == op && vd.log[i].page == page)
						return long(i);
				return -1L;
			};
			EXPECT_EQ(index_of(last, u64(c) * ZP), -1);
			const u64 gated = write_gate::page;
			ruk_co_event_signal(&write_gate::ev);
			engine_test::yield_until([&] { return done; });
			ASSERT_TRUE(done);
			EXPECT_EQ(crc, 0);
			EXPECT_EQ(wrc, 0);
			const long w = index_of(VolatileDisk::Write, gated), l = index_of(last, u64(c) * ZP);
			EXPECT_GE(w, 0);
			EXPECT_GT(l, w);
			stor_page_free(buf);
			env.free_instance();
		}
}

// ---- where reads come from ---------------------------------------------------------

// Every item of the key space, read through the tree; 0 or the first error.
int scan_key_space(fs_instance *fs)
{
	lsm_iter it;
	lsm_iter_init(&it, &fs->kv.db);
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, 0, ~0ull, ~0ull);
	while (rc == 1)
		rc = lsm_iter_lookup_next(&it);
	lsm_iter_fini(&it);
	return rc;
}

// A damaged LSM page on the main disk, outside the open-time sample: reads
// served from the mirror succeed; with the zone's mapping dropped they fail.
TEST_F(FsCacheReads, MappedZonesReadFromTheMirror)
{
	prepared p(true, 0, 16);
	p.env.opts.cache_bytes = 64 << 10; // pages are read again and again
	ASSERT_EQ(p.env.open(), 0);
	u32 zone = ~0u;
	for (u32 z : lsm_zones(p.fs()))
		if (zone_type(p.fs(), z) == FS_ZONE_LSM_DATA && extents_of_zone(p.fs(), z).size() >= 3 &&
		    fs_cache_convert_offs(p.fs(), u64(z) * ZP) >= 0)
			zone = z;
	ASSERT_NE(zone, ~0u);
	const std::vector<run_extent> ext = extents_of_zone(p.fs(), zone);
	ASSERT_EQ(p.env.shutdown(), 0);
	p.env.free_instance();
	// Every page of the middle extents.
	for (size_t i = 1; i + 1 < ext.size(); i++)
		for (u32 k = 0; k < ext[i].pages; k++)
			p.env.mem.backend.mem.data[(ext[i].page + k) * STOR_PAGE_SIZE + 200] ^= 0x40;

	ASSERT_EQ(p.env.open(), 0);
	const s64 cp = fs_cache_convert_offs(p.fs(), u64(zone) * ZP);
	ASSERT_GE(cp, 0);
	EXPECT_EQ(p.model.check(p.fs()), 0);
	EXPECT_EQ(scan_key_space(p.fs()), 0);
	EXPECT_EQ(scan_key_space(p.fs()), 0);
	ASSERT_EQ(p.env.shutdown(), 0);
	p.env.free_instance();

	// Without the zone's superblock a read-only open leaves it unmapped.
	memset(p.cache.page(u64(cp) - 1), 0, STOR_PAGE_SIZE);
	int rc = p.env.open(true);
	if (rc == 0) {
		EXPECT_EQ(fs_cache_convert_offs(p.fs(), u64(zone) * ZP), -1);
		rc = scan_key_space(p.fs());
	}
	EXPECT_EQ(rc, -STOR_ERR_LSM_CHECKSUM);
}

} // namespace
