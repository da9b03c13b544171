// The stress run in every configuration at a size CI affords, and proof that
// it notices damaged data on the disk or a wrong shadow.
#include <ruk/log.h>

#include "fs_stress_cases.h"
#include "stor_fs_db.h"

namespace {

using namespace fs_stress_test;

class FsStress : public testing::TestWithParam<u32> {};

// Every step with 20,000 operations; the collectors and the mirror must
// have taken part.
TEST_P(FsStress, Config)
{
	run_config(GetParam(), 20000);
}

INSTANTIATE_TEST_SUITE_P(, FsStress, testing::Range(0u, 8u));

// A short run after the object's write leaves the collector's work half
// done at the shutdown: its final flush must still find room.
TEST_F(FsStress, ShortRunShutsDown)
{
	struct run {
		u32 config;
		u64 ops;
	};
	for (const run r : {run{0, 300}, run{4, 1000}}) {
		SCOPED_TRACE(testing::Message() << "config " << r.config << ", " << r.ops << " ops");
		lsmtest::run_in_loop([&] {
			ruk_rand_state rs;
			ruk_srandom(&rs, seed_of(r.config));
			fs_stress::run(&rs, config_of(r.config), r.ops);
		});
	}
}

// Flips one byte, on the disk itself, of the first page with data from
// logical page 0x123 on, found through the key space.
void damage_disk(const fs_stress::view &v)
{
	constexpr u32 from = 0x123;
	fs_extent e{};
	bool more = false;
	const int n = fs_db_get_extents(&v.fs->kv.db, fs_stress::OBJECT_ID, from, 4096, &e, 1, true, &more);
	if (n != 1)
		ruk_fatal("no data from page %#x (n=%d)", from, n);
	v.disk->backend.mem.data[e.phys * 4096 + 0x456] ^= 0x20;
}

void damage_shadow(const fs_stress::view &v)
{
	v.shadow[0x6543210] ^= 0x01;
}

void run_short(void (*damage)(const fs_stress::view &))
{
	constexpr u64 ops = 20;
	lsmtest::run_in_loop([&] {
		ruk_rand_state rs;
		ruk_srandom(&rs, 0xbadda7a);
		fs_stress::run(&rs, fs_stress::config{}, ops, [&](const fs_stress::view &v) {
			if (v.ph == fs_stress::phase::after_op && v.op == ops - 1)
				damage(v);
		});
	});
}

// A green run means something: damaged data on the disk fails the verified
// full read, a wrong shadow fails the compare.
TEST_F(FsStress, DetectsCorruption)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(run_short(damage_disk), "fs_read failed \\(err=-500\\)");
	EXPECT_DEATH(run_short(damage_shadow), "data mismatch");
}

} // namespace
