// The key-value store: known-zone accounting, maintenance and replay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "kv_env.h"
#include "ruk/co.h"
#include "ruk/log.h"
#include "ruk/random.h"

using kvtest::known;
using kvtest::kv_env;

namespace {

// Journal id under which count_ops tallies the zone operations issued for the LSM journal.
constexpr u32 lsm_id = FS_STREAM_LSM_JOURNAL;

std::string stop_at(const char *func)
{
	// Builds the death-test regex for a stop raised in stor_kv.cpp inside func. The optional
	// directory part accepts a bare or prefixed path, and any line number matches, so
	// stop_at("rescore") matches "BUG at stor_kv.cpp:12 in rescore()".
	return std::string("BUG at ([^ ]*/)?stor_kv\\.cpp:[0-9]+ in ") + func + "\\(\\)";
}

u64 seed_from_env(u64 dflt)
{
	const char *s = getenv("KV_TEST_SEED");
	// strtoull with base 0 accepts decimal, 0x-prefixed hex or 0-prefixed octal, so a printed seed
	// such as 0x5eed can be pasted back into KV_TEST_SEED.
	const u64 seed = s ? strtoull(s, nullptr, 0) : dflt;
	// Printed on every run so that a failing sequence can be repeated.
	printf("seed %#llx\n", (unsigned long long)seed);
	return seed;
}

u32 known_count(kv_storage *kv, u32 slot)
{
	u32 n = 0;
	// Walks the known-zone tree of one journal slot in order. In these tests slot 0 is the LSM
	// journal and slot 1 the first data journal.
	for (rb_node *r = rb_first(&kv->journals[slot].known); r; r = rb_next(r))
		n++;
	return n;
}

// Runs `body` with a store of `n` data journals that is opened (not started).
void with_store(u32 n, const std::function<void(kv_env &)> &body)
{
	lsmtest::run_in_loop([&] {
		kv_env e(64, 256);
		e.open(n);
		// close runs inside the same loop as body, because the store's teardown needs the
		// coroutine loop that opened it.
		body(e);
		e.close();
	});
}

} // namespace

TEST(KvZones, RegisterLockAndRelease)
{
	with_store(1, [](kv_env &e) {
		stor_journal *d = e.data[0];
		// Zone [0, 256) is registered at open as already locked, and lock_zone then adds [256,
		// 512).
		kv_storage_report_zone(d, 0, 256, true);
		kv_storage_lock_zone(d, 256, 256);
		// A try-lock on a zone the store has never seen returns 1 and registers it with one use
		// and the lock held, as the next two checks show.
		EXPECT_EQ(kv_storage_try_lock_zone(d, 512, 256), 1) << "unknown zone";
		EXPECT_EQ(known(&e.kv, 1, 512)->used, 1u);
		EXPECT_TRUE(known(&e.kv, 1, 512)->locked);
		// On a known zone the try-lock returns 0 and registers nothing.
		EXPECT_EQ(kv_storage_try_lock_zone(d, 256, 256), 0) << "known zone";
		// Aborting the lock removes zone 256 outright, leaving zones 0 and 512.
		kv_storage_abort_lock_zone(d, 256);
		EXPECT_EQ(known(&e.kv, 1, 256), nullptr);
		EXPECT_EQ(known_count(&e.kv, 1), 2u);
		// An LSM zone with pages stays known, unlocked and scored.
		stor_journal *l = &e.kv.journals[0].j;
		kv_storage_lock_zone(l, 1024, 256);
		kv_storage_lsm_zone_usage_up(&e.kv, 1024, 3, 200);
		kv_storage_unlock_zone(l, 1024);
		kv_known_zone *z = known(&e.kv, 0, 1024);
		ASSERT_NE(z, nullptr);
		EXPECT_FALSE(z->locked);
		EXPECT_EQ(z->tree, 1);
		// With 200 of 256 pages used, the free share is 56, and 56 * 1000 / 256 gives 218 in
		// integer division.
		EXPECT_EQ(z->score, (256u - 200u) * 1000 / 256);
	});
}

TEST(KvZones, Stops)
{
	// The threadsafe style re-executes the test binary for each death test instead of only
	// forking, which the running coroutine loop needs.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		const char *name;
		const char *func;
		std::function<void(kv_env &)> call;
	};
	// Each row misuses the zone API once and must stop inside the named function of stor_kv.cpp.
	const row rows[] = {
		{"duplicate", "insert_zone", [](kv_env &e) {
			 kv_storage_lock_zone(e.data[0], 0, 256);
			 // The second lock hits a zone that starts at the same page as a known one.
			 kv_storage_lock_zone(e.data[0], 0, 256);
		 }},
		{"overlap", "insert_zone", [](kv_env &e) {
			 kv_storage_lock_zone(e.data[0], 0, 256);
			 // [128, 384) overlaps the known [0, 256) without sharing its start.
			 kv_storage_report_zone(e.data[0], 128, 256, false);
		 }},
		{"unlock unknown", "kv_storage_unlock_zone", [](kv_env &e) { kv_storage_unlock_zone(e.data[0], 0); }},
		{"unlock unlocked", "unlock_zone", [](kv_env &e) {
			 // An LSM zone reported unlocked, so unlock_zone finds a zone that is not locked.
			 kv_storage_report_zone(&e.kv.journals[0].j, 0, 256, false);
			 kv_storage_unlock_zone(&e.kv.journals[0].j, 0);
		 }},
		{"abort unknown", "kv_storage_abort_lock_zone", [](kv_env &e) { kv_storage_abort_lock_zone(e.data[0], 0); }},
		{"abort unlocked", "kv_storage_abort_lock_zone", [](kv_env &e) {
			 kv_storage_report_zone(e.data[0], 0, 256, false);
			 kv_storage_abort_lock_zone(e.data[0], 0);
		 }},
		{"report after start", "kv_storage_report_zone", [](kv_env &e) {
			 // Once the store is started, zones may no longer be reported.
			 kv_storage_start(&e.kv);
			 kv_storage_report_zone(e.data[0], 0, 256, true);
		 }},
		{"used above pages", "rescore", [](kv_env &e) {
			 kv_storage_lock_zone(&e.kv.journals[0].j, 0, 256);
			 // 257 used pages exceed the zone's 256.
			 kv_storage_lsm_zone_usage_up(&e.kv, 0, 3, 257);
		 }},
		{"used below a level count", "update_known_zone_usage", [](kv_env &e) {
			 kv_storage_lock_zone(&e.kv.journals[0].j, 0, 256);
			 kv_storage_lsm_zone_usage_up(&e.kv, 0, 0, 10);
			 // The zone's total would fall to 5, below the 10 pages still counted at level 0.
			 kv_storage_lsm_zone_usage_up(&e.kv, 0, 3, -5);
		 }},
		{"try-lock on the LSM journal", "kv_storage_try_lock_zone",
		 [](kv_env &e) { kv_storage_try_lock_zone(&e.kv.journals[0].j, 0, 256); }},
		{"data zone still used", "kv_storage_unlock_zone", [](kv_env &e) {
			 kv_storage_try_lock_zone(e.data[0], 0, 256);
			 // The zone is marked used after its try-lock, so the later unlock finds it still in
			 // use.
			 kv_storage_zone_used(e.data[0], &(const stor_journal_zone &)stor_journal_zone{0, 256, 0, 0}, true);
			 kv_storage_unlock_zone(e.data[0], 0);
		 }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_DEATH(with_store(1, r.call), stop_at(r.func));
	}
}

// Placement by the rule and the collector's choice by the thresholds.
TEST(KvZones, ScoreTreesAndCollectorChoice)
{
	with_store(0, [](kv_env &e) {
		stor_journal *l = &e.kv.journals[0].j;
		struct zone {
			u32 level;
			u32 used;
			bool locked;
			u8 tree;
		};
		const zone zones[] = {
			{3, 230, false, 1}, // score 101 in A
			{3, 200, false, 1}, // 218 in A
			{1, 100, false, 2}, // 609 in B
			{0, 10, false, 0},  // level 0: no tree
			{3, 10, true, 0},   // locked: no tree
		};
		for (u32 i = 0; i < std::size(zones); i++) {
			// Zone i starts at page i * 256 and spans 256 pages; the tree is checked after the
			// usage update has placed it.
			kv_storage_report_zone(l, u64(i) * 256, 256, zones[i].locked);
			kv_storage_lsm_zone_usage_up(&e.kv, u64(i) * 256, zones[i].level, s32(zones[i].used));
			EXPECT_EQ(known(&e.kv, 0, u64(i) * 256)->tree, zones[i].tree) << i;
		}
		// Sentinel, so a call that picks nothing is visible as an untouched page.
		u64 page = ~0ull;
		// No zone can reach a threshold above KV_SCORE_NEVER, so nothing is picked.
		EXPECT_FALSE(kv_storage_get_lsm_zone_for_gc(&e.kv, KV_SCORE_NEVER + 1, KV_SCORE_NEVER + 1, &page));
		// 10 %: A only, score >= 100; highest first.
		ASSERT_TRUE(kv_storage_get_lsm_zone_for_gc(&e.kv, 100, KV_SCORE_NEVER + 1, &page));
		// Page 256 is the zone scored 218, taken before the one scored 101.
		EXPECT_EQ(page, 256u);
		ASSERT_TRUE(kv_storage_get_lsm_zone_for_gc(&e.kv, 100, KV_SCORE_NEVER + 1, &page));
		EXPECT_EQ(page, 0u);
		// A picked zone is locked, which keeps the next call from picking it again.
		EXPECT_TRUE(known(&e.kv, 0, 0)->locked);
		// 9 %: B when A has none.
		ASSERT_TRUE(kv_storage_get_lsm_zone_for_gc(&e.kv, 90, 90, &page));
		// Both tree-A zones are now locked, so the zone at 512 (score 609) is taken from tree B.
		EXPECT_EQ(page, 512u);
		// Only the level-0 zone and the locked ones remain, and neither kind is ever offered.
		EXPECT_FALSE(kv_storage_get_lsm_zone_for_gc(&e.kv, 90, 90, &page));
	});
}

// Moves between levels: level-0 pages leave level 0 and the zone is scored.
TEST(KvZones, Moves)
{
	struct row {
		u32 from, to;
		u32 l0, l02;
		u8 tree;
	};
	// After 100 pages move, pages at level 1 or 2 keep l02_pages at 100 and place the zone in tree
	// 2. Pages at level 3 leave l02_pages at 0 and place it in tree 1. l0_pages is 0 in every row.
	const row rows[] = {{0, 1, 0, 100, 2}, {1, 2, 0, 100, 2}, {2, 3, 0, 0, 1}, {0, 3, 0, 0, 1}};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.from << "->" << r.to);
		with_store(0, [&](kv_env &e) {
			kv_storage_report_zone(&e.kv.journals[0].j, 0, 256, false);
			kv_storage_lsm_zone_usage_up(&e.kv, 0, r.from, 100);
			// Calls the cache's move callback directly: 100 pages from page 0, from level r.from
			// to level r.to.
			e.kv.cache.ops.move(0, 100, r.from, r.to, e.kv.cache.ops.user);
			kv_known_zone *z = known(&e.kv, 0, 0);
			EXPECT_EQ(z->l0_pages, r.l0);
			EXPECT_EQ(z->l02_pages, r.l02);
			EXPECT_EQ(z->tree, r.tree);
			// Punching at the new level empties the zone without a stop.
			EXPECT_EQ(e.kv.cache.ops.punch_hole(0, 100, r.to, e.kv.cache.ops.user), 0);
			EXPECT_EQ(z->used, 0u);
			EXPECT_TRUE(z->locked) << "queued for release";
			// The emptied zone stays locked and sits on the LSM free list until it is released.
			EXPECT_EQ(e.kv.lsm_free.count, 1u);
		});
	}
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(with_store(0,
				[](kv_env &e) {
					kv_storage_report_zone(&e.kv.journals[0].j, 0, 256, false);
					kv_storage_lsm_zone_usage_up(&e.kv, 0, 2, 10);
					// A move whose source and target level are both 2 stops in lsm_move.
					e.kv.cache.ops.move(0, 10, 2, 2, e.kv.cache.ops.user);
				}),
		     stop_at("lsm_move"));
}

// A data zone reported at open carries sequence 0; marking it used must
// stick, so maintenance hands it to the owner (STOR_ZONE_OP_FINISHED) and
// never frees it.
TEST(KvZones, LiveZoneReportedWithSequenceZero)
{
	lsmtest::run_in_loop([] {
		kv_env e(64, 256);
		e.open(1);
		stor_journal *d = e.data[0];
		// Zone 60, 256 pages from page 60 * 256, with sequence 0 in the last field.
		stor_journal_zone live{u64(60) * 256, 256, 60, 0};
		kv_storage_report_zone(d, live.start, live.pages, true);
		e.format_and_start();
		// Marked used only after start, the point where the sequence-0 report must not let it
		// count as unused.
		kv_storage_zone_used(d, &live, true);
		// Puts the zone in the env's list for slot 1, as the owner would after finishing it.
		e.listed[1].insert(e.listed[1].begin(), live);
		// Op 1 is STOR_ZONE_OP_FINISHED, invoked through the journal's zone callback directly. A
		// nonzero result would mean the store refused the hand-over.
		ASSERT_EQ(d->zone_cb(1, d->id, &live, d->zone_cb_user), 0);
		// Yields until the maintenance pass that handles the finished zone is over.
		while (e.kv.maint_state == KV_MAINT_RUNNING)
			ruk_co_schedule();
		EXPECT_EQ(e.count_ops(1, d->id), 1);
		EXPECT_EQ(e.count_ops(2, d->id), 0);
		EXPECT_EQ(known(&e.kv, 1, live.start), nullptr) << "the data collector owns it now";
		e.close();
		// Even close must not release the zone.
		EXPECT_EQ(e.count_ops(2, d->id), 0);
	});
}

// Maintenance's limit step as a table: rows {LSM, journal 1}, committed
// sequences {LSM, journal 1}.
TEST(KvMaintenance, LimitStep)
{
	struct row {
		const char *name;
		std::vector<std::array<u64, 2>> table;
		std::array<u64, 2> committed;
		u64 last_dump;
		std::vector<std::array<u64, 2>> expect;
	};
	const row rows[] = {
		{"one row", {{0, 0}}, {50, 9}, 40, {{40, 0}}},
		{"one row, dump beyond committed", {{0, 0}}, {30, 9}, 40, {{30, 0}}},
		{"row 1 not reached", {{5, 0}, {20, 10}, {30, 12}}, {50, 9}, 40, {{19, 0}, {20, 10}, {30, 12}}},
		{"rows 1-2 reached, 3 not", {{5, 0}, {20, 10}, {30, 12}, {45, 20}}, {50, 12}, 40, {{44, 12}, {45, 20}}},
		{"all reached", {{5, 0}, {20, 10}, {30, 12}}, {50, 12}, 40, {{40, 12}}},
		{"never lowered", {{35, 0}, {20, 10}}, {50, 9}, 40, {{35, 0}, {20, 10}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Flattens the table with a stride of KV_ROW_WORDS. Only the first two words of each row
		// are set, and the rest stay zero.
		std::vector<u64> t(r.table.size() * KV_ROW_WORDS);
		for (size_t i = 0; i < r.table.size(); i++)
			for (u32 c = 0; c < 2; c++)
				t[i * KV_ROW_WORDS + c] = r.table[i][c];
		u32 n = u32(r.table.size());
		// In these rows a row is reached when its journal-1 value is at most committed[1]. Reached
		// rows fold into one row that carries the last reached journal-1 value. Its LSM value
		// becomes the next unreached row's LSM value minus one (20 gives 19, 45 gives 44). With no
		// unreached row left, it becomes the lower of last_dump and the committed LSM value (40 or
		// 30). It is never lowered, so 35 stays 35.
		kv_storage_advance_limits(t.data(), &n, 2, r.committed.data(), r.last_dump);
		ASSERT_EQ(n, r.expect.size());
		for (u32 i = 0; i < n; i++)
			for (u32 c = 0; c < 2; c++)
				EXPECT_EQ(t[i * KV_ROW_WORDS + c], r.expect[i][c]) << "row " << i << " col " << c;
	}
}

// A stopped store fails writes with -RUK_ERR_STOPPING and leaves the journal untouched.
TEST(KvMaintenance, WriteAfterStop)
{
	lsmtest::run_in_loop([] {
		kv_env e(64, 256);
		e.open(1);
		e.format_and_start();
		ASSERT_EQ(e.put(0, 1, 1, "one"), 0);
		// Taken after a successful put, so it includes that put's record.
		const u64 last = e.data[0]->last_seq;
		kv_storage_stop(&e.kv);
		EXPECT_EQ(e.put(0, 2, 2, "two"), -RUK_ERR_STOPPING);
		// The refused write must not take a sequence number.
		EXPECT_EQ(e.data[0]->last_seq, last);
		e.close();
	});
}

// Many updates through three data journals with tiny tree options: flushes,
// merges, zone commits and releases all happen. After an orderly shutdown
// (or only data-journal commits) a reopen with replay gives back every key's
// last value.
TEST(KvMaintenance, ReopenRestoresEveryKey)
{
	const u64 seed = seed_from_env(0x5eed);
	// The second pass skips the shutdown and only commits the data journals, so the reopen must
	// replay their records over the last LSM state.
	for (bool orderly : {true, false}) {
		SCOPED_TRACE(orderly);
		lsmtest::run_in_loop([&] {
			kv_env e(256, 64);
			e.open(3);
			e.format_and_start();
			ruk_rand_state rs;
			ruk_srandom(&rs, seed);
			std::map<std::pair<u64, u64>, std::string> model;
			for (int i = 0; i < 20000; i++) {
				const u64 k = ruk_rand_range(&rs, 0, 2999);
				std::string v(ruk_rand_range(&rs, 1, 48), char('a' + i % 26));
				// Key k goes to data journal k % 3 under the pair (k times the constant, k). 20000
				// updates over 3000 keys overwrite most keys several times.
				ASSERT_EQ(e.put(u32(k % 3), k * 0x9E3779B97F4A7C15ull, k, v), 0);
				// The model keeps only the last value per key, which is what scan must return.
				model[{k * 0x9E3779B97F4A7C15ull, k}] = v;
			}
			if (orderly) {
				ASSERT_EQ(kv_storage_shutdown(&e.kv), 0);
			} else {
				for (stor_journal *d : e.data)
					ASSERT_EQ(stor_journal_commit(d, ~0ull), 0);
			}
			// The run must be long enough to commit LSM zones and release them, or it would not
			// cover zone replay.
			EXPECT_GT(e.count_ops(1, lsm_id), 0) << "LSM zones were committed";
			EXPECT_GT(e.count_ops(2, lsm_id), 0) << "LSM zones were released";
			e.close();
			ASSERT_EQ(e.reopen(3), 0);
			// Reads go through a started store, as in normal use.
			kv_storage_start(&e.kv);
			EXPECT_EQ(e.scan(), model);
			e.close();
		});
	}
}

namespace {

std::vector<u8> le64_bytes(std::initializer_list<u64> words)
{
	std::vector<u8> out;
	for (u64 w : words)
		for (int i = 0; i < 8; i++)
			out.push_back(u8(w >> (8 * i)));
	return out;
}

// A dump of an empty tree with state sequence s, then the journal entries.
std::vector<u8> empty_dump(u64 s, std::initializer_list<u64> entries)
{
	// Byte 1 is the dump type, followed by the state sequence, a zero byte, and then the entries
	// as 8-byte words. An 8-byte record made this way with no entries is the "no longer than its
	// entries" case.
	std::vector<u8> r{1};
	auto w = le64_bytes({s});
	r.insert(r.end(), w.begin(), w.end());
	r.push_back(0);
	auto e = le64_bytes(entries);
	r.insert(r.end(), e.begin(), e.end());
	return r;
}

// A record whose content is never read: the replay skips it.
std::vector<u8> junk(u8 type, std::initializer_list<u64> entries)
{
	// Two 0xEE filler bytes follow the type. In the rows, type 2 is logged as a merge, type 3 as a
	// flush and type 9 as unknown.
	std::vector<u8> r{type, 0xEE, 0xEE};
	auto e = le64_bytes(entries);
	r.insert(r.end(), e.begin(), e.end());
	return r;
}

} // namespace

// Crafted LSM journals with one data journal durable to sequence 3.
TEST(KvReplay, CraftedJournals)
{
	enum mode { writable, readonly };
	struct row {
		const char *name;
		std::vector<std::vector<u8>> records;
		mode m;
		int rc;
		const char *line;
		bool skipped_at_end;
	};
	const std::vector<u8> dump0 = empty_dump(0, {0});
	const row rows[] = {
		{"type 9", {dump0, junk(9, {0})}, writable, -STOR_ERR_CORRUPT, "unknown type 0x9 of LSM transaction", false},
		{"dump no longer than its entries", {std::vector<u8>{1, 0, 0, 0, 0, 0, 0, 0}}, writable, -STOR_ERR_CORRUPT,
		 "invalid size 0x8 of LSM transaction", false},
		{"truncated merge", {dump0, {2, 1}}, writable, -STOR_ERR_CORRUPT, "failed to deserialize LSM merge transaction", false},
		{"truncated dump", {junk(1, {0})}, writable, -STOR_ERR_CORRUPT, "failed to deserialize LSM dump transaction", false},
		{"skip to the end", {dump0, junk(3, {5}), junk(2, {}), junk(3, {6})}, writable, 0,
		 "skipping LSM flush", true},
		{"skip until a later dump", {dump0, junk(3, {5}), junk(2, {}), empty_dump(0, {3})}, writable, 0,
		 "skipping LSM merge", false},
		{"skip on a read-only store", {dump0, junk(3, {5}), junk(2, {})}, readonly, 0, "skipping LSM", true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		lsmtest::run_in_loop([&] {
			kv_env e(32, 64);
			e.open(1);
			e.format();
			for (int i = 0; i < 3; i++) {
				u64 s;
				std::vector<u8> rec(20, u8(i));
				// Three committed 20-byte records make data journal 0 durable to sequence 3, which
				// the later dump's entry {3} refers to.
				ASSERT_EQ(stor_journal_write_transaction(e.data[0], rec.data(), 20, 0, &s), 0);
			}
			for (auto &rec : r.records) {
				u64 s;
				ASSERT_EQ(stor_journal_write_transaction(&e.kv.journals[0].j, rec.data(), u32(rec.size()), 0, &s), 0);
			}
			ASSERT_EQ(stor_journal_commit(&e.kv.journals[0].j, ~0ull), 0);
			ASSERT_EQ(stor_journal_commit(e.data[0], ~0ull), 0);
			e.close();
			// Taken after close, so a read-only reopen can be checked for writing nothing.
			const u64 hash = e.disk_hash();
			lsmtest::log_capture log;
			const int level = __ruk_log_level;
			// Level 7 lets the replay's skip lines reach the capture. The old level is restored
			// before any check can fail.
			__ruk_log_level = 7;
			// Read-only for the last row. The empty list and false are passed in every row.
			const int rc = e.reopen(1, r.m == readonly, {}, false);
			__ruk_log_level = level;
			EXPECT_EQ(rc, r.rc);
			EXPECT_EQ(e.kv.db.sticky_err, r.rc) << "the result is the sticky error";
			EXPECT_NE(log.text().find(r.line), std::string::npos) << log.text();
			if (rc == 0) {
				EXPECT_EQ(e.kv.skipping, r.skipped_at_end);
				// A later dump with entry 3 ends the skip. When skipping lasts to the end, the
				// first dump's entry 0 is what stays applied.
				EXPECT_EQ(kv_storage_get_start_seq(e.data[0]), r.skipped_at_end ? 0u : 3u)
					<< "the state is the last dump applied";
				// Every crafted dump carries state sequence 0.
				EXPECT_EQ(e.kv.db.seq, 0u);
				const u64 n = u64(r.records.size());
				if (r.m == readonly)
					EXPECT_EQ(e.disk_hash(), hash) << "nothing written";
				else if (r.skipped_at_end)
					EXPECT_EQ(e.kv.journals[0].j.durable_seq, n + 1) << "a fresh dump is committed";
				else
					EXPECT_EQ(e.kv.journals[0].j.last_seq, n);
			}
			e.close();
		});
	}
}

// A store after many updates and an orderly shutdown, with one spare zone
// that no journal lists and no run uses.
namespace {

struct filled {
	kv_env e{256, 64};
	u32 spare = 0;
	std::map<std::pair<u64, u64>, std::string> model;

	void fill(u32 n, int updates, u64 keys = 2000)
	{
		e.open(n);
		e.format_and_start();
		ruk_rand_state rs;
		ruk_srandom(&rs, 42);
		for (int i = 0; i < updates; i++) {
			const u64 k = ruk_rand_range(&rs, 0, keys - 1);
			std::string v(ruk_rand_range(&rs, 1, 48), char('a' + i % 26));
			// Key k goes to data journal k % n under the pair (k, ~k), and the model keeps the
			// last value.
			ASSERT_EQ(e.put(u32(k % n), k, ~k, v), 0);
			model[{k, ~k}] = v;
		}
		ASSERT_EQ(kv_storage_shutdown(&e.kv), 0);
		// Taken before close, while the shut-down store still holds its runs and the lists are
		// final.
		committed_run_zones = run_zones();
		state_seq = e.kv.db.seq;
		e.close();
		// Taken after close, so the spare zone is one no run and no listed zone uses.
		spare = e.take().zone_id;
	}
	// The zones holding live runs that no journal lists.
	std::vector<u64> run_zones()
	{
		std::vector<u64> out;
		lsm_db_enum_extents(
			&e.kv.db,
			[](u64 first, u32, lsm_run *, void *user) {
				auto *f = static_cast<filled *>(user);
				// The first page of an extent divided by the zone size gives its zone index; page
				// 130 with 64-page zones is zone 2.
				f->zones_seen.push_back(first / f->e.zone_pages);
			},
			this);
		for (u64 z : zones_seen) {
			bool listed = false;
			for (auto &l : e.listed)
				for (auto &d : l)
					listed |= d.zone_id == z;
			// Keeps each zone once even when several extents share it.
			if (!listed && std::find(out.begin(), out.end(), z) == out.end())
				out.push_back(z);
		}
		return out;
	}
	std::vector<u64> zones_seen;
	std::vector<u64> committed_run_zones;
	u64 state_seq = 0;
};

} // namespace

// A read-only reopen releases and writes nothing; a writable one then
// releases the unused zone.
TEST(KvReplay, ReadOnlyReleasesNothing)
{
	lsmtest::run_in_loop([] {
		filled f;
		f.fill(2, 6000);
		const u64 hash = f.e.disk_hash();
		// Zone operations recorded so far, the baseline for both reopens.
		const size_t ops = f.e.ops.size();
		ASSERT_EQ(f.e.reopen(2, true, {}, false), 0);
		EXPECT_EQ(f.e.ops.size(), ops) << "no zone operation";
		EXPECT_GT(f.state_seq, 0u);
		EXPECT_EQ(f.e.kv.db.seq, f.state_seq) << "the state is rebuilt";
		// The spare zone is reported to the LSM journal's slot and must appear there free: neither
		// locked nor used.
		kv_known_zone *z = known(&f.e.kv, 0, u64(f.spare) * f.e.zone_pages);
		ASSERT_NE(z, nullptr);
		EXPECT_FALSE(z->locked);
		EXPECT_EQ(z->used, 0u);
		f.e.close();
		EXPECT_EQ(f.e.disk_hash(), hash);
		ASSERT_EQ(f.e.reopen(2), 0);
		bool released = false;
		for (size_t i = ops; i < f.e.ops.size(); i++)
			released |= f.e.ops[i].op == 2 && f.e.ops[i].start == u64(f.spare) * f.e.zone_pages;
		EXPECT_TRUE(released);
		kv_storage_start(&f.e.kv);
		EXPECT_EQ(f.e.scan(), f.model);
		f.e.close();
	});
}

// A run in a zone the owner did not report fails the open with -STOR_ERR_CORRUPT.
TEST(KvReplay, RunOutsideKnownZones)
{
	lsmtest::run_in_loop([] {
		filled f;
		// 30000 updates over 20000 keys leave enough runs that at least one lies in a committed
		// zone.
		f.fill(1, 30000, 20000);
		const std::vector<u64> &zones = f.committed_run_zones;
		ASSERT_FALSE(zones.empty()) << "some run lies in a committed zone";
		lsmtest::log_capture log;
		const size_t ops = f.e.ops.size();
		// zones[0] goes into the list that reopen takes, which leaves the zone holding a run
		// unreported by the owner.
		EXPECT_EQ(f.e.reopen(1, false, {zones[0]}, false), -STOR_ERR_CORRUPT);
		EXPECT_EQ(f.e.kv.db.sticky_err, -STOR_ERR_CORRUPT);
		EXPECT_NE(log.text().find("lies outside the known zones"), std::string::npos);
		// The failure comes before any zone is released.
		EXPECT_EQ(f.e.ops.size(), ops) << "nothing released";
		f.e.close();
	});
}

// A data journal whose analysis starts above the state's entry lost records
// the state needs.
TEST(KvReplay, DataJournalStartsAboveTheState)
{
	lsmtest::run_in_loop([] {
		kv_env e(32, 16);
		e.open(1);
		e.format();
		// 40 committed 3000-byte records spread over several of the small 16-page zones.
		for (int i = 0; i < 40; i++) {
			u64 s;
			std::vector<u8> rec(3000, u8(i));
			ASSERT_EQ(stor_journal_write_transaction(e.data[0], rec.data(), 3000, 0, &s), 0);
			ASSERT_EQ(stor_journal_commit(e.data[0], s), 0);
		}
		// The dump's entry 0 means the state needs data journal 0 from its first record.
		const std::vector<u8> dump = empty_dump(0, {0});
		u64 s;
		ASSERT_EQ(stor_journal_write_transaction(&e.kv.journals[0].j, dump.data(), u32(dump.size()), 0, &s), 0);
		ASSERT_EQ(stor_journal_commit(&e.kv.journals[0].j, ~0ull), 0);
		e.close();
		ASSERT_GE(e.listed[1].size(), 2u);
		// Dropping the first listed zone makes the journal's analysis start above sequence 0.
		e.listed[1].erase(e.listed[1].begin());
		lsmtest::log_capture log;
		EXPECT_EQ(e.reopen(1, false, {}, false), -STOR_ERR_CORRUPT);
		EXPECT_NE(log.text().find("minimal transition sequence"), std::string::npos) << log.text();
		e.close();
	});
}

// A data zone reported unused advances the journal's barrier to its
// sequence; an unknown one is registered locked and released through
// STOR_ZONE_OP_RELEASE.
TEST(KvZones, UnusedDataZoneIsFreed)
{
	lsmtest::run_in_loop([] {
		kv_env e(64, 64);
		e.open(1);
		e.format_and_start();
		stor_journal *d = e.data[0];
		for (int i = 0; i < 5; i++)
			ASSERT_EQ(e.put(0, u64(i), 0, "v"), 0);
		ASSERT_EQ(stor_journal_commit(d, ~0ull), 0);
		// Zone 60 of 64 pages with sequence 5, the last sequence written.
		const stor_journal_zone z{u64(60) * 64, 64, 60, 5};
		// false reports the zone unused. It is unknown to the store, so it is registered locked
		// and queued for release.
		kv_storage_zone_used(d, &z, false);
		EXPECT_GE(d->barrier.current->epoch, 5u);
		// Yields, with a cap of 1000 passes, until the release shows up.
		for (int i = 0; i < 1000 && !e.count_ops(2, d->id); i++)
			ruk_co_schedule();
		EXPECT_EQ(e.count_ops(2, d->id), 1);
		EXPECT_EQ(known(&e.kv, 1, z.start), nullptr) << "released and forgotten";
		e.close();
	});
}
