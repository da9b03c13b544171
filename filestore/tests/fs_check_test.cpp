// The consistency checker over a key space built by real transactions, then
// damaged one way per row: each damage fails with -STOR_ERR_FS_CORRUPT and logs its line.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fs_env.h"
#include "fs_io_env.h"
#include "stor_fs_check.h"

using namespace fstest;

namespace {

// Zone count and pages per zone; the same pair sizes the environment and the checker's target, so
// the checker's zone bounds match the store's.
constexpr u32 ZONES = 64, ZP = 256;
constexpr u32 LSM_ZONE = 40; // the only zone of another type (3)

// Callback the checker uses for zone types; it ignores the context pointer, which is the nullptr
// passed in check().
u32 zone_type(void *, u32 zone) { return zone == LSM_ZONE ? FS_ZONE_LSM_DATA : FS_ZONE_DATA; }

// Counts overlapping matches too, because the search resumes one byte past each hit: "aa" occurs
// twice in "aaa".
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
		// The checker walks db's key space using these bounds and asks zone_type for each zone's
		// type.
		fs_check_target t{&db, ZONES, ZP, zone_type, nullptr};
		return fs_check_keyspace(&t);
	}
	// Overwrites the 4-byte usage value stored for a zone with an arbitrary count.
	void put_usage(u64 zone, u32 used) { ASSERT_EQ(put_raw(zone, FS_KEY_ZONE_USAGE, &used, 4), 0); }
	// Stores raw extent words as a segment's value, 8 bytes each, with no checks, so the rows can
	// build extent lists the store would never write.
	void put_words(u64 id, u32 seg, std::vector<u64> w)
	{
		const fs_db_key k = fsdb::seg_key(id, seg);
		ASSERT_EQ(put_raw(k.lo, k.hi, w.data(), u32(w.size() * 8)), 0);
	}
	// Objects 1 and 2 in zones 1 and 2, with a hole and a partial overwrite.
	void populate()
	{
		// The rows' numbers follow from these writes: zone 1 holds 40 + 8 pages less the 4 that
		// object 1 moves to zone 2, so 44; zone 2 holds 20 + 4 less the 2 zeroed, so 22.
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
		// Checked empty, after the writes, and again after a flush, so both the unflushed and the
		// flushed key space must pass.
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
			 // The pair's second member is the key's low part, which is used below to address the
			 // same record.
			 auto keys = e.dump(FS_KEY_PHYS_SEG, FS_KEY_PHYS_SEG);
			 ASSERT_FALSE(keys.empty());
			 // An empty value stands for a deletion here, as in the "usage deleted" row, whose
			 // stored usage reads as 0.
			 ASSERT_EQ(e.put_raw(keys.begin()->first.second, FS_KEY_PHYS_SEG, nullptr, 0), 0);
		 },
		 "is missing in zone", 0},
		{"physical-segment value of 18 bytes",
		 [](check_env &e) {
			 const u8 v[18] = {};
			 // Offset 5 * ZP is the first page of zone 5, which populate leaves unused.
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
			 // The first word covers pages 0 to 3 and the second covers pages 2 and 3 again, so
			 // two pages are shared.
			 e.put_words(7, 0, {fsdb::make_word(3 * ZP, 0, 4), fsdb::make_word(3 * ZP + 2, 2, 2)});
			 // Usage 6 is the 4 + 2 pages the two words claim, so the usage check stays quiet and
			 // only the intersection is reported.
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
			// The undamaged store must pass first, so that any later failure comes from the damage
			// alone.
			ASSERT_EQ(e.check(), 0);
			r.damage(e);
			// An ASSERT inside a damage lambda only leaves that lambda, so the row stops here
			// instead of checking a half-built state.
			if (::testing::Test::HasFatalFailure())
				return;
			// Capture starts after the damage, so only the second check's log lines are counted.
			lsmtest::log_capture log;
			EXPECT_EQ(e.check(), -STOR_ERR_FS_CORRUPT);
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
	// Two meta values of 4 and 3 bytes give "2 (7 bytes)"; populate's two usage keys of 4 bytes
	// give "2 (8 bytes)".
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
	// A key of a type the dump does not recognise makes the whole dump fail and log the key in
	// hex.
	ASSERT_EQ(e.put_raw(5, 0x8300000000000000ull, &v, 4), 0);
	lsmtest::log_capture log;
	EXPECT_EQ(fs_dump_keyspace_stats(0, &e.db), -STOR_ERR_FS_CORRUPT);
	EXPECT_NE(log.text().find("Unknown key type {83000000000000000000000000000005}"), std::string::npos);
}

// On an instance: a fresh and a written store pass; damage put in place by a
// replayed transaction fails the checker and the reads over it.

namespace {

// Puts raw items into the key space of a writable instance, as a replayed
// transaction at the data journal's last sequence.
int put_items(fs_instance *fs, std::vector<lsm_item> items)
{
	// Replaying at the journal's current last sequence puts the items into the key space without
	// going through the object write path.
	return kv_storage_replay_transaction(fs->data_journal, items.data(), u32(items.size()),
					     fs->data_journal->last_seq);
}

u32 stored_usage(fs_instance *fs, u32 zone)
{
	lsm_iter it;
	lsm_iter_init(&it, &fs->kv.db);
	u32 u = 0;
	// A return value of 1 means the exact key exists; a missing usage key counts as 0.
	if (lsm_iter_lookup(&it, LSM_ITER_EXACT, zone, FS_KEY_ZONE_USAGE, 0, 0) == 1)
		memcpy(&u, it.item.val, 4);
	lsm_iter_fini(&it);
	return u;
}

} // namespace

TEST(FsCheck, InstanceChecksAndOverlappingExtents)
{
	for (const io_setting &s : {io_settings()[0], io_settings()[3]})
		lsmtest::run_in_loop([&] {
			SCOPED_TRACE(name(s));
			fs_io_env e(s);
			ASSERT_EQ(e.open(true), 0);
			ASSERT_EQ(e.check(), 0);
			fs_file *f;
			ASSERT_EQ(fs_open(e.fs, 1, &f), 0);
			std::vector<u8> d(4 * PS, 0x33), out(4 * PS);
			ASSERT_EQ(fs_write(f, 0, d.data(), d.size(), FS_WRITE_SYNC), 0);
			fs_close(f);
			ASSERT_EQ(e.check(), 0);
			{
				lsmtest::log_capture log;
				fs_dump_stats(0, e.fs);
				EXPECT_FALSE(log.text().empty());
			}

			// Object 7: two words over the same pages, usage raised to
			// match. A read fails with -STOR_ERR_FS_CORRUPT and the process goes on.
			fs_extent x{};
			bool more;
			// Takes the first extent of object 1, pages 0 to 3, so object 7's words point at pages
			// that object 1 already owns.
			ASSERT_EQ(fs_db_get_extents(&e.fs->kv.db, 1, 0, 4, &x, 1, false, &more), 1);
			const u32 zone = u32(x.phys / e.fs->engine.info.zone_size);
			const u64 w[2] = {fsdb::make_word(x.phys, 0, 4), fsdb::make_word(x.phys + 2, 2, 2)};
			// 6 is the 4 + 2 pages the two words claim, so the only fault left is the overlap.
			const u32 used = stored_usage(e.fs, zone) + 6;
			const fs_db_key k = fsdb::seg_key(7, 0);
			ASSERT_EQ(put_items(e.fs, {{{k.lo, k.hi}, w, 16}, {{zone, FS_KEY_ZONE_USAGE}, &used, 4}}), 0);
			ASSERT_EQ(fs_open(e.fs, 7, &f), 0);
			// Both read modes must report corruption instead of returning data.
			EXPECT_EQ(fs_read(f, 0, out.data(), out.size(), true), -STOR_ERR_FS_CORRUPT);
			EXPECT_EQ(fs_read(f, 0, out.data(), out.size(), false), -STOR_ERR_FS_CORRUPT);
			fs_close(f);
			ASSERT_EQ(e.reopen(true), 0);
			lsmtest::log_capture log;
			EXPECT_EQ(fs_check_consistency(e.fs), -STOR_ERR_FS_CORRUPT);
			EXPECT_GE(count_of(log.text(), "Found intersction"), 2u) << log.text();
		});
}

TEST(FsCheckDeathTest, WritableInstanceStops)
{
	// The threadsafe style re-executes the test in the child process, which is needed when the
	// environment may have started threads.
	testing::FLAGS_gtest_death_test_style = "threadsafe";
	EXPECT_DEATH(lsmtest::run_in_loop([] {
		fs_io_env e(io_settings()[0]);
		// Running the consistency check on a writable instance must end the process with a message
		// containing "read-only".
		if (e.open(true) == 0)
			fs_check_consistency(e.fs);
	}),
		     "read-only");
}
