// The consistency checker over a key space built by real transactions, then
// damaged one way per row: each damage fails with -503 and logs its line.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fs_env.h"
#include "stor_fs_check.h"

using namespace fstest;

namespace {

constexpr u32 ZONES = 64, ZP = 256;
constexpr u32 LSM_ZONE = 40; // the only zone of another type (3)

u32 zone_type(void *, u32 zone) { return zone == LSM_ZONE ? 3 : 6; }

size_t count_of(const std::string &s, const std::string &needle)
{
	size_t n = 0;
	for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1))
		n++;
	return n;
}

struct check_env : fs_env {
	check_env() : fs_env(small_options(), 8 << 20, ZONES, ZP) {}

	int check()
	{
		fs_check_target t{&db, ZONES, ZP, zone_type, nullptr};
		return fs_check_keyspace(&t);
	}
	void put_usage(u64 zone, u32 used) { ASSERT_EQ(put_raw(zone, FS_KEY_ZONE_USAGE, &used, 4), 0); }
	void put_words(u64 id, u32 seg, std::vector<u64> w)
	{
		const fs_db_key k = fsdb::seg_key(id, seg);
		ASSERT_EQ(put_raw(k.lo, k.hi, w.data(), u32(w.size() * 8)), 0);
	}
	// Objects 1 and 2 in zones 1 and 2, with a hole and a partial overwrite.
	void populate()
	{
		ASSERT_EQ(write(1, {0, 40, 1 * ZP}), 0);
		ASSERT_EQ(write(1, {100, 8, 1 * ZP + 40}), 0);
		ASSERT_EQ(write(2, {5, 20, 2 * ZP}), 0);
		ASSERT_EQ(write(1, {10, 4, 2 * ZP + 20}), 0);
		ASSERT_EQ(zero(2, 6, 2), 0);
	}
};

} // namespace

TEST(FsCheck, KeySpaceWithoutDamagePasses)
{
	lsmtest::run_in_loop([] {
		check_env e;
		EXPECT_EQ(e.check(), 0);
		e.populate();
		EXPECT_EQ(e.check(), 0);
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
		EXPECT_EQ(e.check(), 0);
	});
}

TEST(FsCheck, KeySpaceDamage)
{
	struct row {
		const char *name;
		std::function<void(check_env &)> damage;
		const char *line;
		size_t lines; // 0: at least one
	};
	const row rows[] = {
		{"usage of zone 0xFFFFFFF", [](check_env &e) { e.put_usage(0xFFFFFFF, 1); },
		 "Corrupted zone usage key", 1},
		{"usage beyond the zone count", [](check_env &e) { e.put_usage(0xFFFFFFE, 1); },
		 "Corrupted zone usage key", 1},
		{"usage value of 3 bytes",
		 [](check_env &e) { ASSERT_EQ(e.put_raw(3, FS_KEY_ZONE_USAGE, "abc", 3), 0); },
		 "Corrupted zone usage key", 1},
		{"usage on an LSM zone", [](check_env &e) { e.put_usage(LSM_ZONE, 1); },
		 "Invalid type 3 of data zone 0x28", 1},
		{"usage raised", [](check_env &e) { e.put_usage(1, u32(e.usage_key(1) + 1)); },
		 "Invalid usage for zone 0x1: stored 45, actual 44", 1},
		{"usage deleted", [](check_env &e) { ASSERT_EQ(e.put_raw(2, FS_KEY_ZONE_USAGE, nullptr, 0), 0); },
		 "Invalid usage for zone 0x2: stored 0, actual 22", 1},
		{"pages shared by two objects", [](check_env &e) { ASSERT_EQ(e.write(9, {0, 3, 1 * ZP + 2}), 0); },
		 "Found intersction at physical offset 0x10", 3},
		{"physical-segment record deleted",
		 [](check_env &e) {
			 auto keys = e.dump(FS_KEY_PHYS_SEG, FS_KEY_PHYS_SEG);
			 ASSERT_FALSE(keys.empty());
			 ASSERT_EQ(e.put_raw(keys.begin()->first.second, FS_KEY_PHYS_SEG, nullptr, 0), 0);
		 },
		 "is missing in zone", 0},
		{"physical-segment value of 18 bytes",
		 [](check_env &e) {
			 const u8 v[18] = {};
			 ASSERT_EQ(e.put_raw(5 * ZP, FS_KEY_PHYS_SEG, v, 18), 0);
		 },
		 "Corrupted physical segment key", 1},
		{"extent word past its zone's end",
		 [](check_env &e) { e.put_words(7, 0, {fsdb::make_word(3 * ZP + 250, 0, 10)}); },
		 "Extent list corrupted for segment", 1},
		{"extent word beyond the zone count",
		 [](check_env &e) { e.put_words(7, 0, {fsdb::make_word(u64(ZONES) * ZP, 0, 1)}); },
		 "Extent list corrupted for segment", 1},
		{"segment value not a multiple of 8",
		 [](check_env &e) {
			 const fs_db_key k = fsdb::seg_key(7, 0);
			 ASSERT_EQ(e.put_raw(k.lo, k.hi, "1234567", 7), 0);
		 },
		 "Extent list corrupted for segment", 1},
		{"overlapping words of one segment",
		 [](check_env &e) {
			 e.put_words(7, 0, {fsdb::make_word(3 * ZP, 0, 4), fsdb::make_word(3 * ZP + 2, 2, 2)});
			 e.put_usage(3, 6);
		 },
		 "Found intersction", 2},
		{"zone without usage referenced",
		 [](check_env &e) { e.put_words(7, 0, {fsdb::make_word(4 * ZP, 0, 1)}); },
		 "Invalid usage for zone 0x4: stored 0, actual 1", 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		lsmtest::run_in_loop([&] {
			check_env e;
			e.populate();
			ASSERT_EQ(e.check(), 0);
			r.damage(e);
			if (::testing::Test::HasFatalFailure())
				return;
			lsmtest::log_capture log;
			EXPECT_EQ(e.check(), -503);
			const std::string text = log.text();
			const size_t n = count_of(text, r.line);
			if (r.lines)
				EXPECT_EQ(n, r.lines) << text;
			else
				EXPECT_GT(n, 0u) << text;
		});
	}
}

TEST(FsCheck, KeyStatistics)
{
	check_env e;
	e.populate();
	const u32 v = 7;
	ASSERT_EQ(e.put_raw(1, FS_KEY_META, &v, 4), 0);
	ASSERT_EQ(e.put_raw(2, FS_KEY_META, &v, 3), 0);
	{
		lsmtest::log_capture log;
		EXPECT_EQ(fs_dump_keyspace_stats(0, &e.db), 0);
		const std::string text = log.text();
		EXPECT_NE(text.find("Meta:       2 (7 bytes)"), std::string::npos) << text;
		EXPECT_NE(text.find("Zones:      2 (8 bytes)"), std::string::npos) << text;
		EXPECT_NE(text.find("-----------------------------------"), std::string::npos) << text;
	}
	ASSERT_EQ(e.put_raw(5, 0x8300000000000000ull, &v, 4), 0);
	lsmtest::log_capture log;
	EXPECT_EQ(fs_dump_keyspace_stats(0, &e.db), -503);
	EXPECT_NE(log.text().find("Unknown key type {83000000000000000000000000000005}"), std::string::npos);
}
