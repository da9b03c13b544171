// Helpers of the LSM-zone collector tests: a switch for the worker, zone
// counts per stream, a recount of LSM page usage from the tree's extents,
// and a metadata and object workload with its model.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fs_io_env.h"
#include "fs_test_util.h"
#include "stor_gc_int.h"

namespace fstest {

// Keeps the LSM collector's worker from starting while it lives.
struct lsm_gc_worker_off {
	bool saved = gc_lsm_worker_enabled;
	lsm_gc_worker_off() { gc_lsm_worker_enabled = false; }
	~lsm_gc_worker_off() { gc_lsm_worker_enabled = saved; }
};

// Small LSM options with tiny level sizes: a few hundred KiB of metadata
// reach levels 3 and deeper, whose zones the collector takes at any free
// space.
inline lsm_options deep_lsm_options()
{
	lsm_options o = small_lsm_options();
	o.level1_bytes = 16 << 10;
	return o;
}

inline u32 stream_zones(fs_instance *fs, u32 stream_id)
{
	u32 n = 0;
	stor_zone_iter it;
	for (int rc = stor_zone_first(&fs->engine.zones, fs->streams[stream_id >> 8], &it); rc == 0;
	     rc = stor_zone_next(&fs->engine.zones, &it))
		n++;
	return n;
}

// Zones of the LSM journal, the LSM-GC journal and committed LSM zones.
inline u32 metadata_zones(fs_instance *fs)
{
	return stream_zones(fs, FS_STREAM_LSM_JOURNAL) + stream_zones(fs, FS_STREAM_LSM_GC_JOURNAL) +
	       stream_zones(fs, FS_STREAM_LSM_DATA);
}

inline kv_known_zone *lsm_known_zone(fs_instance *fs, u64 page)
{
	for (rb_node *n = rb_first(&fs->kv.journals[0].known); n; n = rb_next(n)) {
		auto *z = rb_entry(n, kv_known_zone, node);
		if (page >= z->page && page < z->page + z->pages)
			return z;
	}
	return nullptr;
}

struct zone_usage {
	u32 used = 0, l02 = 0, l0 = 0;
	bool operator==(const zone_usage &) const = default;
};

// Usage per LSM zone (first page) recounted from the tree's run extents.
inline std::map<u64, zone_usage> recount_usage(fs_instance *fs)
{
	struct walk {
		fs_instance *fs;
		std::map<u64, zone_usage> m;
	} w{fs, {}};
	lsm_db_enum_extents(
		&fs->kv.db,
		[](u64 first, u32 pages, lsm_run *run, void *user) {
			auto *w = static_cast<walk *>(user);
			const u64 z = w->fs->engine.info.zone_size;
			zone_usage &u = w->m[first / z * z];
			u.used += pages;
			u.l02 += run->level <= 2 ? pages : 0;
			u.l0 += run->level == 0 ? pages : 0;
		},
		&w);
	return w.m;
}

// "" when every known LSM zone's usage equals the recount (merges idle).
inline std::string usage_mismatch(fs_instance *fs)
{
	EXPECT_EQ(lsm_db_wait_merge(&fs->kv.db), 0);
	std::map<u64, zone_usage> r = recount_usage(fs);
	for (rb_node *n = rb_first(&fs->kv.journals[0].known); n; n = rb_next(n)) {
		auto *z = rb_entry(n, kv_known_zone, node);
		const zone_usage k{z->used, z->l02_pages, z->l0_pages}, c = r[z->page];
		if (!(k == c))
			return "zone " + std::to_string(z->page / z->pages) + ": used " + std::to_string(k.used) + "/" +
			       std::to_string(c.used) + " l02 " + std::to_string(k.l02) + "/" + std::to_string(c.l02) +
			       " l0 " + std::to_string(k.l0) + "/" + std::to_string(c.l0);
	}
	return "";
}

inline u32 free_percent(fs_instance *fs)
{
	u64 total = 0, avail = 0;
	stor_zones_get_avail_space(&fs->engine.zones, &total, &avail);
	return u32(avail * 100 / total);
}

// Writes ballast objects (ids from 1000 on) until at most `percent` of the
// space is free, so the collector's low-space thresholds apply.
inline void fill_to(fs_instance *fs, u32 percent)
{
	std::vector<u8> chunk(1 << 20, 0x5A);
	for (u64 i = 0; free_percent(fs) > percent; i++) {
		fs_file *f = nullptr;
		ASSERT_EQ(fs_open(fs, 1000 + i / 32, &f), 0);
		const int rc = fs_write(f, (i % 32) << 20, chunk.data(), chunk.size(), 0);
		fs_close(f);
		ASSERT_EQ(rc, 0) << "at " << free_percent(fs) << "% free";
	}
}

// Metadata churn over `keys` keys plus object writes, with their model.
struct meta_workload {
	fs_instance *fs;
	u32 keys;
	u32 objects;
	u32 obj_pages;
	u32 value_min = 8, value_span = 40;
	u32 stride = 1; // metadata key k is stored under k x stride
	ruk_rand_state rs;
	std::map<u32, std::string> meta;
	std::vector<std::vector<u8>> obj;

	meta_workload(fs_instance *f, u64 seed, u32 nkeys, u32 nobj = 0, u32 pages = 16)
		: fs(f), keys(nkeys), objects(nobj), obj_pages(pages), obj(nobj, std::vector<u8>(pages * 4096ull))
	{
		ruk_srandom(&rs, seed);
	}

	// One metadata write, or an object write every `obj_every` ops.
	int step(u32 i, u32 obj_every = 16)
	{
		if (objects && i % obj_every == 0)
			return write_object(u32(rnd(&rs, objects)));
		const u32 k = u32(rnd(&rs, keys)) * stride;
		std::string v(value_min + rnd(&rs, value_span), char('a' + rnd(&rs, 26)));
		memcpy(v.data(), &i, sizeof(i));
		meta[k] = v;
		return fs_write_meta(fs, k, v.data(), u32(v.size()), false);
	}
	int write_object(u32 o)
	{
		const u32 page = u32(rnd(&rs, obj_pages)), pages = 1 + u32(rnd(&rs, obj_pages - page));
		std::vector<u8> &m = obj[o];
		const u8 fill = u8(1 + rnd(&rs, 255));
		for (u64 b = u64(page) * 4096; b < u64(page + pages) * 4096; b++)
			m[b] = u8(fill + b * 13);
		fs_file *f = nullptr;
		if (int rc = fs_open(fs, o + 1, &f))
			return rc;
		const int rc = fs_write(f, u64(page) * 4096, m.data() + u64(page) * 4096, u64(pages) * 4096, 0);
		fs_close(f);
		return rc;
	}
	// Every value and object reads back as the model.
	void verify(fs_instance *f, const char *when)
	{
		std::string buf(FS_META_MAX, '\0');
		u32 bad = 0;
		for (u32 k = 0; k < keys * stride; k += stride) {
			const int n = fs_read_meta(f, k, buf.data(), u32(buf.size()));
			auto it = meta.find(k);
			const std::string want = it == meta.end() ? std::string() : it->second;
			bad += n < 0 || buf.substr(0, size_t(n)) != want;
		}
		EXPECT_EQ(bad, 0u) << when << ": metadata values differ";
		std::vector<u8> data(obj_pages * 4096ull);
		for (u32 o = 0; o < objects; o++) {
			fs_file *h = nullptr;
			ASSERT_EQ(fs_open(f, o + 1, &h), 0);
			EXPECT_EQ(fs_read(h, 0, data.data(), data.size(), true), 0) << when;
			fs_close(h);
			EXPECT_TRUE(data == obj[o]) << when << ": object " << o;
		}
	}
};

} // namespace fstest
