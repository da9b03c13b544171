// The data collector's zone table and selection, driven as pure functions
// with a fed clock: scoring, the per-free-percent limits, selection by score
// and age, the full table's threshold and eviction, rewrite entries and the
// rescan rule.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine_co.h"
#include "stor_gc_int.h"

namespace {

struct FsGcSelect : engine_test::CoFixture {};

// A collector table with no instance behind it.
struct gc_table {
	std::unique_ptr<stor_gc> gc = std::make_unique<stor_gc>();
	gc_table() { gc_table_init(gc.get()); }
	~gc_table() { gc_table_fini(gc.get()); }
	gc_table(const gc_table &) = delete;
	gc_table &operator=(const gc_table &) = delete;
	void score(u32 zone, u32 score, u64 time, bool forced = false)
	{
		gc_update_cached_zone_at(gc.get(), zone, score, forced, time);
	}
	bool has(u32 zone) { return gc_find_zone(gc.get(), zone) != nullptr; }
};

TEST_F(FsGcSelect, ScoreAndLimits)
{
	struct score_row {
		u32 zone_pages, used, score;
	};
	for (const score_row &r : std::vector<score_row>{
		     {128, 0, 1000}, {128, 127, 0}, {128, 63, 503}, {1024, 1023, 0}, {1025, 0, 1000}, {1025, 1022, 0}, {2048, 1023, 500}}) {
		EXPECT_EQ(stor_gc_score(r.zone_pages, r.used), r.score) << r.zone_pages << " " << r.used;
	}

	struct level_row {
		u32 percent, min_score, min_age;
	};
	for (const level_row &r : std::vector<level_row>{{100, 750, 8000},
							 {51, 750, 2400},
							 {50, 500, 2285},
							 {35, 500, 571},
							 {31, 500, 114},
							 {30, 500, 0},
							 {26, 500, 0},
							 {25, 250, 0},
							 {11, 250, 0},
							 {10, 100, 0},
							 {6, 100, 0},
							 {5, 50, 0},
							 {0, 50, 0}}) {
		EXPECT_EQ(gc_min_score(r.percent), r.min_score) << r.percent << "%";
		EXPECT_EQ(gc_min_age(r.percent), r.min_age) << r.percent << "%";
	}
}

// Rescan when the threshold reached the limit and fewer than the maximum
// are cached: (512, 750) above 50 %, (768, 500) from 26 %, (922, 250) from
// 11 %, (1024, 100) from 6 %, (1024, 50) below.
TEST_F(FsGcSelect, Rescan)
{
	struct row {
		u32 percent, threshold, cached;
		bool rescan;
	};
	auto gc = std::make_unique<stor_gc>();
	for (const row &r : std::vector<row>{{60, 750, 511, true},
					     {60, 749, 0, false},
					     {60, 750, 512, false},
					     {40, 500, 767, true},
					     {26, 500, 768, false},
					     {20, 250, 921, true},
					     {20, 250, 922, false},
					     {8, 100, 1023, true},
					     {8, 99, 1023, false},
					     {3, 50, 1023, true},
					     {3, 49, 0, false}}) {
		gc->score_threshold = r.threshold;
		gc->nr_scored = r.cached;
		EXPECT_EQ(gc_need_rescan(gc.get(), r.percent), r.rescan)
			<< r.percent << "% threshold " << r.threshold << " cached " << r.cached;
	}
}

struct scored {
	u32 zone, score;
	u64 time;
};

struct select_row {
	const char *name;
	u32 percent;
	u64 now;
	std::vector<scored> zones; // in the order they were scored
	u32 expect;
};

// `fillers` zones of score 510 scored at times 0.., then `extra`, then a
// young best (zone 1, 900, 1000 ms old at now 100000).
std::vector<scored> aged_walk(u32 fillers, scored extra)
{
	std::vector<scored> v;
	for (u32 i = 0; i < fillers; i++)
		v.push_back({100 + i, 510, i});
	v.push_back(extra);
	v.push_back({1, 900, 99000});
	return v;
}

TEST_F(FsGcSelect, Selection)
{
	const std::vector<select_row> rows{
		{"empty table", 30, 1000, {}, STOR_NO_ZONE},
		{"best below the minimum score", 100, 100000, {{1, 700, 0}}, STOR_NO_ZONE},
		{"best older than 4000 ms taken", 30, 6000, {{2, 600, 0}, {1, 900, 1000}}, 1},
		{"young best: an aged candidate", 35, 10100, {{3, 400, 8000}, {2, 600, 9000}, {1, 900, 10000}}, 2},
		{"young best: no aged candidate", 35, 10100, {{3, 400, 8000}, {1, 900, 10000}}, STOR_NO_ZONE},
		{"young best: small clock does not wrap", 35, 100, {{1, 900, 50}}, STOR_NO_ZONE},
		{"two-thirds floor met", 30, 11000, {{2, 650, 7000}, {1, 900, 10000}}, 2},
		{"below the two-thirds floor", 30, 11000, {{2, 550, 7000}, {1, 900, 10000}}, 1},
		{"after the cut-off", 30, 11000, {{2, 650, 7500}, {1, 900, 10000}}, 1},
		{"64th from the oldest is seen", 30, 100000, aged_walk(63, {200, 800, 63}), 200},
		{"65th from the oldest is not", 30, 100000, aged_walk(64, {200, 800, 64}), 1},
		{"equal score keeps the older", 30, 100000, {{5, 700, 10}, {6, 700, 20}, {1, 900, 99000}}, 5},
		{"strictly higher replaces", 30, 100000, {{5, 700, 10}, {6, 701, 20}, {1, 900, 99000}}, 6},
	};
	for (const select_row &r : rows) {
		gc_table t;
		for (const scored &s : r.zones)
			t.score(s.zone, s.score, s.time);
		ruk_co_mutex_lock(&t.gc->mutex);
		EXPECT_EQ(gc_select_zone(t.gc.get(), r.percent, r.now), r.expect) << r.name;
		ruk_co_mutex_unlock(&t.gc->mutex);
	}
}

// A full table turns away a zone no better than its worst entry, raising
// the threshold to that score; a better one evicts the worst and raises the
// threshold to the evicted score. Scores at or below the threshold are
// ignored, a re-score is only taken when higher or forced.
TEST_F(FsGcSelect, FullTable)
{
	gc_table t;
	t.score(0, 300, 0);
	for (u32 z = 1; z < STOR_GC_CACHED_ZONES; z++)
		t.score(z, 500, z);
	ASSERT_EQ(t.gc->nr_scored, STOR_GC_CACHED_ZONES);

	t.score(5000, 200, 2000);
	EXPECT_FALSE(t.has(5000));
	EXPECT_EQ(t.gc->score_threshold, 200u);
	t.score(5001, 300, 2000);
	EXPECT_FALSE(t.has(5001));
	EXPECT_EQ(t.gc->score_threshold, 300u);

	t.score(5002, 600, 2000);
	EXPECT_TRUE(t.has(5002));
	EXPECT_FALSE(t.has(0));
	EXPECT_EQ(t.gc->score_threshold, 300u);
	EXPECT_EQ(t.gc->nr_scored, STOR_GC_CACHED_ZONES);

	t.score(5003, 700, 2000); // evicts a 500: the threshold follows
	EXPECT_EQ(t.gc->score_threshold, 500u);
	EXPECT_TRUE(t.has(5003));

	t.score(5002, 550, 3000); // lower, not forced: kept at 600
	EXPECT_EQ(gc_find_zone(t.gc.get(), 5002)->score, 600u);
	t.score(5002, 550, 3000, true);
	EXPECT_EQ(gc_find_zone(t.gc.get(), 5002)->score, 550u);

	gc_unuse_cached_zone(t.gc.get(), 5002);
	EXPECT_FALSE(t.has(5002));
	EXPECT_EQ(t.gc->nr_scored, STOR_GC_CACHED_ZONES - 1);
}

// Rewrite entries stay out of scoring, selection and eviction until they are
// dropped.
TEST_F(FsGcSelect, RewriteEntries)
{
	gc_table t;
	for (u32 z = 0; z < STOR_GC_CACHED_ZONES; z++)
		t.score(z, 400 + z % 7, z);
	auto *bitmap = static_cast<u64 *>(ruk_zmalloc(64));
	gc_add_rewrite_zone(t.gc.get(), 7, 42, bitmap, nullptr);
	EXPECT_EQ(t.gc->nr_scored, STOR_GC_CACHED_ZONES - 1);
	EXPECT_EQ(t.gc->nr_rewrite, 1u);

	t.score(7, 999, 5000, true);
	const stor_gc_cached_zone *e = gc_find_zone(t.gc.get(), 7);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->state, GC_ENTRY_REWRITE);
	EXPECT_EQ(t.gc->nr_scored, STOR_GC_CACHED_ZONES - 1);

	// Full again: every newcomer evicts a scored entry, never the rewrite one.
	for (u32 z = 2000; z < 2000 + STOR_GC_CACHED_ZONES; z++)
		t.score(z, 900, 6000);
	EXPECT_EQ(gc_find_zone(t.gc.get(), 7), e);
	ruk_co_mutex_lock(&t.gc->mutex);
	EXPECT_NE(gc_select_zone(t.gc.get(), 0, 100000), 7u);
	ruk_co_mutex_unlock(&t.gc->mutex);

	gc_unuse_cached_zone(t.gc.get(), 7);
	EXPECT_FALSE(t.has(7));
	EXPECT_EQ(t.gc->nr_rewrite, 0u);
}

} // namespace
