// The crash fixture on the write-through disk in the full-disk setting: the
// collector prepares and hands over rewrite zones while rounds crash at
// random writes or at gated points (rewrite page writes in flight, the gap
// between a REWRITE record and its WRITE DATA, compaction copy and
// relocation, CRC-area writes).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "fs_crash_model.h"
#include "fs_full_disk.h"
#include "lsm_test_support.h"

namespace fstest {

inline constexpr crash_point gated_points[] = {crash_point::rewrite_write, crash_point::rewrite_gap,
					       crash_point::compaction_copy, crash_point::relocation,
					       crash_point::crc_area};

// Odd rounds crash at a gated point; run `run` continues where run - 1 left.
inline crash_params rewrite_crash_params(u32 rounds, u32 run)
{
	crash_params p;
	p.ids.clear();
	for (u32 o = 0; o < full_disk::objects; o++)
		p.ids.push_back(full_disk::id(o));
	p.window = full_disk::object_bytes;
	p.fill = true;
	p.check_each = true;
	p.keep_full = true;
	p.rounds = rounds;
	constexpr u32 n = sizeof(gated_points) / sizeof(gated_points[0]);
	for (u32 r = 0; r < rounds; r++)
		p.points.push_back(r % 2 ? gated_points[(run * (rounds / 2) + r / 2) % n] : crash_point::random);
	return p;
}

// One run; the collector must have placed pages in rewrite zones.
inline void run_rewrite_crash(u32 key_len, u64 seed, u32 rounds, u32 run)
{
	lsmtest::run_in_loop([&] {
		SCOPED_TRACE(testing::Message() << "key length " << key_len << " seed " << seed);
		fs_io_env e(io_setting{false, key_len, false, plain_disk::write_through}, full_disk::zones,
			    full_disk::zone_pages);
		ASSERT_EQ(e.open(true), 0);
		crash_model m(e, rewrite_crash_params(rounds, run), seed);
		m.run();
		const gc_totals &t = m.gc();
		printf("key length %u seed %llu: %s\n", key_len, (unsigned long long)seed,
		       testing::PrintToString(t).c_str());
		EXPECT_GT(t.handed_over, 0u) << t;
		EXPECT_GT(t.records, 0u) << t;
		EXPECT_GT(t.pages, 0u) << t;
	});
}

} // namespace fstest
