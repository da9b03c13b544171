// The LSM-zone collector: its zone thresholds, collection under metadata
// churn with reopen and checker, and its races with the tree's merges,
// moves and readers.
#include <gtest/gtest.h>

#include "fs_lsm_gc_env.h"
#include "kv_env.h"

using namespace fstest;

namespace {

struct FsLsmGcThresholds : engine_test::CoFixture {};
struct FsLsmGc : engine_test::CoFixture {};

constexpr u32 never = KV_SCORE_NEVER + 1;

} // namespace

TEST_F(FsLsmGcThresholds, ByFreePercent)
{
	struct row {
		u32 p, a, b;
	};
	const row rows[] = {{100, 750, never}, {51, 750, never}, {50, 500, never}, {26, 500, never},
			    {25, 250, never},  {11, 250, never}, {10, 100, never}, {9, 100, 100},
			    {6, 100, 100},     {5, 50, 50},	     {0, 50, 50}};
	for (const row &r : rows) {
		const gc_lsm_thresholds t = gc_lsm_thresholds_for(r.p);
		EXPECT_EQ(t.a, r.a) << r.p << "%";
		EXPECT_EQ(t.b, r.b) << r.p << "%";
	}
}

// The thresholds against scripted known zones: scores are (256 - used) x
// 1000 / 256 of 256-page zones.
TEST_F(FsLsmGcThresholds, ChoiceOverKnownZones)
{
	struct zone {
		u32 level, used;
	};
	struct row {
		const char *name;
		u32 p;
		std::vector<zone> zones;
		s64 chosen; // index, -1 none
	};
	const std::vector<row> rows = {
		{"10%: A below 100, B high", 10, {{3, 231}, {1, 10}}, -1},
		{"10%: A at 101", 10, {{3, 230}, {1, 10}}, 0},
		{"9%: B when A has nothing", 9, {{3, 231}, {1, 10}}, 1},
		{"9%: A first", 9, {{1, 10}, {3, 230}}, 1},
		{"9%: B below 100", 9, {{2, 231}}, -1},
		{"60%: A at 750", 60, {{4, 64}, {4, 65}}, 0},
		{"3%: B at 50", 3, {{1, 243}, {2, 244}}, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		kvtest::kv_env e(16, 256);
		e.open(0);
		stor_journal *l = &e.kv.journals[0].j;
		for (u32 i = 0; i < r.zones.size(); i++) {
			kv_storage_report_zone(l, u64(i) * 256, 256, false);
			kv_storage_lsm_zone_usage_up(&e.kv, u64(i) * 256, r.zones[i].level, s32(r.zones[i].used));
		}
		const gc_lsm_thresholds t = gc_lsm_thresholds_for(r.p);
		u64 page = ~0ull;
		const bool got = kv_storage_get_lsm_zone_for_gc(&e.kv, t.a, t.b, &page);
		EXPECT_EQ(got, r.chosen >= 0);
		if (got) {
			EXPECT_EQ(page, u64(r.chosen) * 256);
		}
		e.close();
	}
}

// Metadata churn and object writes with collector passes in between: zones
// are collected, runs relocated, and the metadata zones stay bounded; after
// a reopen every value and object reads back and the checker passes.
TEST_F(FsLsmGc, ChurnStaysBoundedAndReadsBack)
{
	const u64 seed = test_seed(31);
	for (disk_kind k : {disk_kind::mem_plain, disk_kind::mem_ao}) {
		SCOPED_TRACE(disk_name(k));
		lsm_gc_worker_off off;
		inst_config c;
		c.disk = k;
		c.zones = 256;
		instance_env env(c);
		env.opts = deep_lsm_options();
		ASSERT_EQ(env.create(), 0);
		fill_to(env.fs, 20);
		meta_workload w(env.fs, seed, 12000, 24, 16);
		w.value_min = 100;
		w.value_span = 200;
		u32 max_zones = 0;
		for (u32 i = 0; i < 40000; i++) {
			ASSERT_EQ(w.step(i, 400), 0) << "op " << i;
			if (i % 2000 != 1999)
				continue;
			for (u32 n = 0; n < 20; n++) {
				// A run in a merge is refused, and a relocated run's old
				// pages are punched in the background: let both settle.
				ASSERT_EQ(lsm_db_wait_merge(&env.fs->kv.db), 0);
				const int rc = gc_lsm_run_pass(&env.fs->gc_lsm);
				ASSERT_GE(rc, 0);
				if (rc == 0)
					break;
			}
			max_zones = std::max(max_zones, metadata_zones(env.fs));
		}
		const stor_gc_lsm &g = env.fs->gc_lsm;
		printf("%s: %llu zones collected, %llu pages copied, %llu runs relocated, %llu refused; at most %u "
		       "metadata zones\n",
		       disk_name(k), (unsigned long long)g.zones_collected, (unsigned long long)g.pages_copied,
		       (unsigned long long)g.runs_relocated, (unsigned long long)g.runs_refused, max_zones);
		EXPECT_GT(g.zones_collected, 0u);
		EXPECT_GT(g.runs_relocated, 0u);
		EXPECT_LE(max_zones, 40u);
		EXPECT_EQ(usage_mismatch(env.fs), "");
		w.verify(env.fs, "before the reopen");
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(), 0);
		w.verify(env.fs, "after the reopen");
		EXPECT_EQ(usage_mismatch(env.fs), "");
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(true), 0);
		EXPECT_EQ(fs_check_consistency(env.fs), 0);
		w.verify(env.fs, "read-only");
		env.free_instance();
	}
}
