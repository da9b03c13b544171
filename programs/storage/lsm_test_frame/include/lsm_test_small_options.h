// Options of the LSM programs that churn a database with tiny arenas and
// runs (16 KiB each), so that flushes, merges and punches never rest.
#pragma once

#include "lsm/lsm_db.h"

inline constexpr lsm_options lsm_test_small_options = {
	.cache_bytes = 0,
	.lookup_read_ahead_bytes = 128 << 10,
	.arena_bytes = 16 << 10,
	.batch_bytes = 1 << 20,
	.merge_output_bytes = 16 << 10,
	.l0_trigger = 2,
	.l0_stall = 4,
	.level1_bytes = 128 << 10,
	.level_ratio = 5000, // a ratio of 5, x 1000
	.max_merges = 10,
	.levels_all_cached = 0,
	.levels_index_cached = 2,
	.bloom_bits = 8000, // 8 bits per key, x 1000
};
