// Helpers of the cache-mirror tests: a memory cache disk that outlives the
// instances, a metadata churn with its model, and walks that compare every
// mirrored run extent with the main disk.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "fs_instance_env.h"
#include "stor_fs_cache_int.h"
#include "stor_fs_io.h"

namespace fstest {

// A memory disk without zones; instances close it with a no-op.
struct cache_mem {
	stor_disk d{};
	void (*close)(stor_disk *) = nullptr;

	explicit cache_mem(u64 pages)
	{
		mem_disk_create(&d, pages, 0, false);
		close = d.close;
		d.close = [](stor_disk *) {};
	}
	~cache_mem() { close(&d); }
	cache_mem(const cache_mem &) = delete;
	cache_mem &operator=(const cache_mem &) = delete;
	u8 *page(u64 p) { return d.backend.mem.data + p * STOR_PAGE_SIZE; }
	std::vector<u8> image() const
	{
		const u8 *b = d.backend.mem.data;
		return {b, b + d.size * STOR_PAGE_SIZE};
	}
};

// Metadata values by key, rewritten round after round.
struct meta_model {
	std::map<u32, std::vector<u8>> v;

	static std::vector<u8> value(u64 seed, u32 round, u32 key)
	{
		u64 x = seed * 0x9E3779B97F4A7C15ull ^ (u64(round) << 32 | key);
		std::vector<u8> out(40 + x % 90);
		for (u8 &b : out) {
			x = x * 6364136223846793005ull + 1442695040888963407ull;
			b = u8(x >> 56);
		}
		return out;
	}
	// fs_write_meta of every key per round; the first error or 0.
	int churn(fs_instance *fs, u32 keys, u32 rounds, u64 seed)
	{
		for (u32 r = 0; r < rounds; r++)
			for (u32 k = 0; k < keys; k++) {
				std::vector<u8> val = value(seed, r, k);
				if (int rc = fs_write_meta(fs, k, val.data(), u32(val.size()), false))
					return rc;
				v[k] = std::move(val);
			}
		return 0;
	}
	// 0 when every value reads back, else the first error (or -1 for
	// different bytes).
	int check(fs_instance *fs) const
	{
		std::vector<u8> buf(4096);
		for (const auto &[k, val] : v) {
			const int n = fs_read_meta(fs, k, buf.data(), u32(buf.size()));
			if (n < 0)
				return n;
			if (size_t(n) != val.size() || memcmp(buf.data(), val.data(), val.size()))
				return -1;
		}
		return 0;
	}
};

struct run_extent {
	u64 page;
	u32 pages;
};

inline std::vector<run_extent> run_extents(fs_instance *fs)
{
	std::vector<run_extent> v;
	lsm_db_enum_extents(
		&fs->kv.db,
		[](u64 first, u32 pages, lsm_run *, void *u) {
			static_cast<std::vector<run_extent> *>(u)->push_back({first, pages});
		},
		&v);
	std::sort(v.begin(), v.end(), [](const run_extent &a, const run_extent &b) { return a.page < b.page; });
	return v;
}

inline std::vector<run_extent> extents_of_zone(fs_instance *fs, u32 zone)
{
	const u32 z = fs->engine.info.zone_size;
	std::vector<run_extent> out;
	for (const run_extent &e : run_extents(fs))
		if (e.page / z == zone)
			out.push_back(e);
	return out;
}

inline std::vector<u16> cache_map(fs_instance *fs)
{
	if (!fs->cache.nzones)
		return {};
	return {fs->cache.map, fs->cache.map + fs->engine.info.zones};
}

inline u32 zone_type(fs_instance *fs, u32 zone) { return fs_zone_type(fs, zone); }

// Extents of mapped zones whose mirror differs from the disk (or fails to
// read); *mapped counts the mapped extents.
inline u32 mirror_mismatches(fs_instance *fs, u32 *mapped = nullptr)
{
	u32 bad = 0, n = 0;
	for (const run_extent &e : run_extents(fs)) {
		const s64 cp = fs_cache_convert_offs(fs, e.page);
		if (cp < 0)
			continue;
		n++;
		// Aligned buffers: the cache may be a file opened for direct I/O.
		const size_t len = size_t(e.pages) * STOR_PAGE_SIZE;
		u8 *a = static_cast<u8 *>(stor_page_alloc_nofail(2 * len)), *b = a + len;
		iovec va{a, len}, vb{b, len};
		stor_disk *m = fs->engine.disk, *c = fs->cache_disk;
		if (m->read(m, e.page, 1, &va) || c->read(c, u64(cp), 1, &vb) || memcmp(a, b, len))
			bad++;
		stor_page_free(a);
	}
	if (mapped)
		*mapped = n;
	return bad;
}

// LSM zones (streams 0x100, 0x200, 0x300) of the instance.
inline std::vector<u32> lsm_zones(fs_instance *fs)
{
	std::vector<u32> v;
	for (u32 zone = 0; zone < fs->engine.info.zones; zone++) {
		const u32 t = fs_zone_type(fs, zone);
		if (t >= 1 && t <= 3)
			v.push_back(zone);
	}
	return v;
}

// Holds the next mirror write of LSM pages (not a superblock page) on a
// cache disk of `zone_pages`-page zones until `ev` is signalled.
struct write_gate {
	static inline stor_disk saved{};
	static inline ruk_co_event ev = RUK_CO_EVENT_INIT;
	static inline bool armed = false, held = false;
	static inline u64 page = 0;
	static inline u32 zone_pages = 0;

	static void install(stor_disk *d, u32 zp)
	{
		saved = *d;
		zone_pages = zp;
		ruk_co_event_init(&ev);
		armed = held = false;
		d->write = [](stor_disk *s, u64 pg, int n, iovec *v) {
			if (armed && pg % zone_pages != 0) {
				armed = false;
				held = true;
				page = pg;
				ruk_co_event_wait(&ev);
				held = false;
			}
			return saved.write(s, pg, n, v);
		};
	}
};

} // namespace fstest
