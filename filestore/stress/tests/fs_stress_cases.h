// The eight configurations of the stress run and the checks every run of
// them makes: it ends without a fatal stop, and the collectors and the cache
// mirror did their part.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "fs_stress.h"
#include "lsm_test_support.h"
#include "stor_fs_int.h"

namespace fs_stress_test {

// Append-only {0, 1} x cache {0, 1} x key {none, 16 or 32 alternating}.
inline fs_stress::config config_of(u32 i)
{
	fs_stress::config c;
	c.append_only = i & 4;
	c.cache = i & 2;
	c.key_len = (i & 1) ? ((i & 2) ? 32 : 16) : 0;
	return c;
}

// The case's seed, or FS_STRESS_SEED when set; printed first so that a
// fatal stop still shows it.
inline u64 seed_of(u32 i)
{
	u64 seed = 0x5eed5eed00ull + i;
	if (const char *s = getenv("FS_STRESS_SEED"))
		seed = strtoull(s, nullptr, 0);
	printf("stress seed %#llx (set FS_STRESS_SEED to repeat)\n", (unsigned long long)seed);
	fflush(stdout);
	return seed;
}

struct observed {
	u64 compacted = 0;
	u64 prepared = 0;
	u64 rewrite_records = 0;
	bool lsm_zone_seen = false;
	bool mirrored = false;
};

// The first page of the first LSM zone (journal, collector journal or
// data), or ~0 when none.
inline u64 first_lsm_zone_page(const fs_stress::view &v)
{
	const u64 zone_pages = v.disk->zone_size;
	for (u32 z = 0; z < v.fs->engine.info.zones; z++) {
		const u32 t = fs_zone_type(v.fs, z);
		if (t >= FS_ZONE_LSM_JOURNAL && t <= FS_ZONE_LSM_DATA)
			return z * zone_pages;
	}
	return ~0ull;
}

inline void observe(const fs_stress::view &v, observed *o)
{
	if (v.ph == fs_stress::phase::before_shutdown) {
		o->compacted = v.fs->gc.zones_compacted;
		o->prepared = v.fs->gc.rewrite_prepared;
		o->rewrite_records = v.fs->gc.rewrite_records;
	} else if (v.ph == fs_stress::phase::after_reopen && v.cache) {
		const u64 page = first_lsm_zone_page(v);
		o->lsm_zone_seen = page != ~0ull;
		o->mirrored = o->lsm_zone_seen && fs_cache_convert_offs(v.fs, page) != -1;
	}
}

// Runs configuration i with `ops` operations through every step.
inline void run_config(u32 i, u64 ops)
{
	const fs_stress::config cfg = config_of(i);
	const u64 seed = seed_of(i);
	SCOPED_TRACE(testing::Message() << "seed " << std::hex << seed);
	observed o;
	lsmtest::run_in_loop([&] {
		ruk_rand_state rs;
		ruk_srandom(&rs, seed);
		fs_stress::run(&rs, cfg, ops, [&](const fs_stress::view &v) { observe(v, &o); });
	});
	// The object fills most of the disk: the operations need the collector.
	EXPECT_GT(o.compacted + o.prepared, 0u);
	if (!cfg.append_only) {
		EXPECT_GT(o.rewrite_records, 0u);
	}
	if (cfg.cache) {
		EXPECT_TRUE(o.lsm_zone_seen);
		EXPECT_TRUE(o.mirrored);
	}
}
} // namespace fs_stress_test
