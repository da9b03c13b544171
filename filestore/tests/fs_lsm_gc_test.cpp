// The LSM-zone collector: its zone thresholds, collection under metadata
// churn with reopen and checker, and its races with the tree's merges,
// moves and readers.
#include <gtest/gtest.h>

#include "fs_cache_env.h"
#include "fs_lsm_gc_crash.h"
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
// a reopen every value and object reads back and the checker passes. With
// a cache disk, every mirrored run extent equals the disk.
TEST_F(FsLsmGc, ChurnStaysBoundedAndReadsBack)
{
	const u64 seed = test_seed(31);
	struct Row {
		disk_kind k;
		u32 cache_zones; // > 0: LSM zones mirrored on a cache disk
	};
	for (const Row r : {Row{disk_kind::mem_plain, 0}, Row{disk_kind::mem_ao, 0}, Row{disk_kind::mem_plain, 64}}) {
		const disk_kind k = r.k;
		SCOPED_TRACE(testing::Message() << disk_name(k) << (r.cache_zones ? " with cache" : ""));
		lsm_gc_worker_off off;
		inst_config c;
		c.disk = k;
		c.zones = 256;
		c.cache_zones = r.cache_zones;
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
		// The collector's copies reach the mirror of their zone.
		auto mirror_equal = [&](const char *when) {
			if (!r.cache_zones)
				return;
			u32 mapped = 0;
			EXPECT_EQ(mirror_mismatches(env.fs, &mapped), 0u) << when;
			EXPECT_GT(mapped, 0u) << when;
		};
		mirror_equal("before the reopen");
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(), 0);
		w.verify(env.fs, "after the reopen");
		EXPECT_EQ(usage_mismatch(env.fs), "");
		mirror_equal("after the reopen");
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(true), 0);
		EXPECT_EQ(fs_check_consistency(env.fs), 0);
		w.verify(env.fs, "read-only");
		env.free_instance();
	}
}

// ---- races through the seams: one pass held between copy and relocation ----

namespace {

struct FsLsmGcRace : engine_test::CoFixture {};

std::function<void()> hold_fn;

void hold_hook(stor_gc_lsm *)
{
	if (auto f = std::exchange(hold_fn, nullptr))
		f();
}

// An instance with metadata spread over levels 3 and deeper, little free
// space, and partly dead LSM zones; the worker off and the hook installed.
struct race_env {
	lsm_gc_worker_off off;
	instance_env env;
	meta_workload w;

	// Deep levels by default; `shallow` keeps the tree in levels 0-2 and
	// leaves under 10 % free, where zones with level 1-2 pages are taken.
	// `cache_zones` > 0: a cache disk of that many zones mirrors LSM zones.
	explicit race_env(u64 seed, bool shallow = false, u32 cache_zones = 0)
		: env(config(cache_zones)), w(nullptr, seed, shallow ? 1500 : 6000)
	{
		w.stride = 1000;
		env.opts = shallow ? small_lsm_options() : deep_lsm_options();
		gc_lsm_test_between_copy_and_relocate = hold_hook;
		EXPECT_EQ(env.create(), 0);
		w.fs = env.fs;
		w.value_min = 100;
		w.value_span = 200;
		fill_to(env.fs, shallow ? 8 : 40);
		churn(shallow ? 6000 : 16000);
		// Merges run in the background: churn on until a zone qualifies.
		for (u32 i = 0; i < 20 && !has_candidate(); i++)
			churn(1000);
		EXPECT_TRUE(has_candidate()) << "no LSM zone qualifies for collection";
	}
	// Whether a pass would take a zone now.
	bool has_candidate()
	{
		const gc_lsm_thresholds t = gc_lsm_thresholds_for(free_percent(env.fs));
		const auto top = [](rb_root *root) {
			rb_node *n = rb_last(root);
			return n ? rb_entry(n, kv_known_zone, score_node)->score : 0u;
		};
		return (env.fs->kv.score_a.rb_node && top(&env.fs->kv.score_a) >= t.a) ||
		       (env.fs->kv.score_b.rb_node && top(&env.fs->kv.score_b) >= t.b);
	}
	~race_env()
	{
		gc_lsm_test_between_copy_and_relocate = nullptr;
		hold_fn = nullptr;
	}
	static inst_config config(u32 cache_zones)
	{
		inst_config c;
		c.disk = disk_kind::mem_plain;
		c.zones = 256;
		c.cache_zones = cache_zones;
		return c;
	}
	void churn(u32 n)
	{
		for (u32 i = 0; i < n; i++)
			ASSERT_EQ(w.step(i), 0);
		settle();
	}
	// Flushes the memory tree and waits for merges and punching.
	void settle()
	{
		ASSERT_EQ(lsm_db_flush(&env.fs->kv.db), 0);
		ASSERT_EQ(lsm_db_wait_merge(&env.fs->kv.db), 0);
	}
	fs_instance *fs() { return env.fs; }
	u32 zone_pages() { return env.fs->engine.info.zone_size; }
};

// The zone a held pass collects: locked, committed, with live pages.
u64 collected_zone(fs_instance *fs)
{
	for (rb_node *n = rb_first(&fs->kv.journals[0].known); n; n = rb_next(n)) {
		auto *z = rb_entry(n, kv_known_zone, node);
		if (z->locked && z->used && fs_zone_type(fs, u32(z->page / z->pages)) == FS_ZONE_LSM_DATA)
			return z->page;
	}
	ADD_FAILURE() << "no zone under collection";
	return ~0ull;
}

// The runs with extents in the zone at `first`, with their level.
std::map<lsm_run *, u32> runs_in_zone(fs_instance *fs, u64 first)
{
	struct walk {
		u64 first, end;
		std::map<lsm_run *, u32> m;
	} w{first, first + fs->engine.info.zone_size, {}};
	lsm_db_enum_extents(
		&fs->kv.db,
		[](u64 p, u32, lsm_run *run, void *user) {
			auto *w = static_cast<walk *>(user);
			if (p >= w->first && p < w->end)
				w->m[run] = run->level;
		},
		&w);
	return w.m;
}

// Zones holding the copies of the held pass: known zones of the LSM-GC
// stream and committed zones written after the pass began.
u32 zone_of(fs_instance *fs, u64 page) { return u32(page / fs->engine.info.zone_size); }

// Flushes and yields until the zone at `first` is released (out of the
// known-zone table); false when it stays.
bool wait_released(fs_instance *fs, u64 first)
{
	for (u32 i = 0; i < 200 && lsm_known_zone(fs, first); i++) {
		EXPECT_EQ(lsm_db_flush(&fs->kv.db), 0);
		EXPECT_EQ(lsm_db_wait_merge(&fs->kv.db), 0);
		u8 v = u8(i);
		EXPECT_EQ(fs_write_meta(fs, 0, &v, 1, true), 0);
		engine_test::yield(10);
	}
	return !lsm_known_zone(fs, first);
}

// Writes filler pages through the LSM-GC journal until at most `rest`
// pages remain in its current zone (or, with rest 0, until a new zone is
// begun), and commits them.
void fill_gc_journal(fs_instance *fs, u32 rest, stor_journal *j = nullptr)
{
	if (!j)
		j = &fs->gc_lsm.journal;
	const u32 z = fs->engine.info.zone_size;
	std::vector<u8> page(4096, 0xEE);
	const u64 start_zone = stor_journal_get_write_offs(j) / z;
	for (;;) {
		const u64 off = stor_journal_get_write_offs(j);
		const u64 left = (off / z + 1) * z - 1 - off;
		if ((rest && left <= rest) || (!rest && off / z != start_zone))
			break;
		struct iovec v{page.data(), 4096};
		u64 np = 0;
		ASSERT_GT(stor_journal_write_data(j, 1, &v, STOR_JW_PARTIAL | STOR_JW_NO_CKSUM, &np), 0);
	}
	ASSERT_EQ(gc_commit_mark(j), 0);
}

} // namespace

// The collected zone's runs are merged away while the pass is held: every
// run is refused, its copies' pages are given back, and the zone holding
// them ends with 0 used pages and is released. Once while that zone is still
// the collector journal's current zone, once after it was committed (the
// copy is larger than the zone's rest, or filler finishes the zone).
TEST_F(FsLsmGcRace, MergedAwayGivesPagesBack)
{
	const u64 seed = test_seed(41);
	for (bool committed : {false, true}) {
		SCOPED_TRACE(committed ? "destination committed first" : "destination active");
		race_env r(seed);
		fs_instance *fs = r.fs();
		if (committed)
			fill_gc_journal(fs, 2);
		const u64 dest_first = stor_journal_get_write_offs(&fs->gc_lsm.journal) / r.zone_pages() *
				       r.zone_pages();
		u64 zone = ~0ull;
		hold_fn = [&] {
			zone = collected_zone(fs);
			if (committed) {
				// The first destination zone is finished and committed. The
				// journal hands a zone over once a block after it is
				// durable: when the copy fit in the zone's rest, filler
				// finishes the zone; when it filled the zone exactly, the
				// pass's commit is still inside it. A mark after it is
				// that block.
				stor_journal *j = &fs->gc_lsm.journal;
				if (stor_journal_get_write_offs(j) < dest_first + r.zone_pages())
					fill_gc_journal(fs, 0);
				else
					ASSERT_EQ(gc_commit_mark(j), 0);
				engine_test::yield_until([&] {
					r.settle();
					return fs_zone_type(fs, zone_of(fs, dest_first)) == FS_ZONE_LSM_DATA;
				});
				ASSERT_EQ(fs_zone_type(fs, zone_of(fs, dest_first)), u32(FS_ZONE_LSM_DATA))
					<< "destination not committed";
				ASSERT_FALSE(lsm_known_zone(fs, dest_first)->locked);
			}
			// Rewrite every key until no run of the zone is left.
			for (u32 round = 0; round < 40 && !runs_in_zone(fs, zone).empty(); round++)
				for (u32 k = 0; k < r.w.keys; k++)
					ASSERT_EQ(r.w.step(k, ~0u), 0);
			r.settle();
			ASSERT_TRUE(runs_in_zone(fs, zone).empty()) << "the zone's runs were not merged away";
		};
		const stor_gc_lsm before = fs->gc_lsm;
		ASSERT_EQ(gc_lsm_run_pass(&fs->gc_lsm), 1);
		ASSERT_FALSE(HasFatalFailure());
		const stor_gc_lsm &g = fs->gc_lsm;
		EXPECT_EQ(g.runs_relocated, before.runs_relocated);
		EXPECT_GT(g.runs_refused, before.runs_refused);
		EXPECT_EQ(g.pages_given_back - before.pages_given_back, g.pages_copied - before.pages_copied);
		kv_known_zone *d = lsm_known_zone(fs, dest_first);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(d->used, 0u);
		if (!committed)
			fill_gc_journal(fs, 0); // the destination is finished and committed
		EXPECT_TRUE(wait_released(fs, dest_first)) << "destination zone " << zone_of(fs, dest_first);
		EXPECT_TRUE(wait_released(fs, zone)) << "collected zone " << zone_of(fs, zone);
		EXPECT_EQ(usage_mismatch(fs), "");
	}
}

// The collector's journal left a zone, whose pages no run holds, just
// before a crash: after the reopen the zone is still listed ahead of the
// one being written. A pass that finds nothing to collect moves the journal
// past it, so it is committed and released instead of staying allocated
// while the collector is idle; a further idle pass writes nothing.
TEST_F(FsLsmGcRace, IdlePassReleasesLeftZone)
{
	for (disk_kind k : {disk_kind::volatile_ao, disk_kind::volatile_cached}) {
		SCOPED_TRACE(disk_name(k));
		lsm_gc_worker_off off;
		inst_config c;
		c.disk = k;
		instance_env env(c);
		ASSERT_EQ(env.create(), 0);
		stor_journal *j = &env.fs->gc_lsm.journal;
		const u64 z = env.fs->engine.info.zone_size;
		const u64 first = stor_journal_get_write_offs(j) / z * z;
		fill_gc_journal(env.fs, 0);
		env.crash();
		ASSERT_EQ(env.open(), 0);
		fs_instance *fs = env.fs;
		j = &fs->gc_lsm.journal;
		ASSERT_EQ(stor_journal_zones_behind(j, nullptr), 1u);
		ASSERT_EQ(fs_zone_type(fs, zone_of(fs, first)), u32(FS_ZONE_LSM_GC_JOURNAL));
		ASSERT_NE(lsm_known_zone(fs, first), nullptr);
		EXPECT_EQ(lsm_known_zone(fs, first)->used, 0u);
		ASSERT_EQ(gc_lsm_run_pass(&fs->gc_lsm), 0);
		EXPECT_TRUE(wait_released(fs, first)) << "left zone " << zone_of(fs, first);
		EXPECT_EQ(stor_journal_zones_behind(j, nullptr), 0u);
		const u64 end = stor_journal_get_write_offs(j);
		ASSERT_EQ(gc_lsm_run_pass(&fs->gc_lsm), 0);
		EXPECT_EQ(stor_journal_get_write_offs(j), end);
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(), 0);
		EXPECT_EQ(usage_mismatch(env.fs), "");
		env.free_instance();
	}
}

// The same for the data collector's journal: its worker, idle in a store
// with nothing to compact, moves the journal past the zone left before the
// crash, and the zone leaves the journal's stream.
TEST_F(FsLsmGcRace, DataCollectorIdleReleasesLeftZone)
{
	for (disk_kind k : {disk_kind::volatile_ao, disk_kind::volatile_cached}) {
		SCOPED_TRACE(disk_name(k));
		inst_config c;
		c.disk = k;
		instance_env env(c);
		ASSERT_EQ(env.create(), 0);
		const u64 z = env.fs->engine.info.zone_size;
		const u64 first = stor_journal_get_write_offs(&env.fs->gc.journal) / z * z;
		fill_gc_journal(env.fs, 0, &env.fs->gc.journal);
		env.crash();
		ASSERT_EQ(env.open(), 0);
		fs_instance *fs = env.fs;
		constexpr u32 gc_type = FS_ZONE_DATA_GC_JOURNAL;
		// The worker's passes run on the loop; its idle wait is a second.
		for (u32 i = 0; i < 500 && fs_zone_type(fs, zone_of(fs, first)) == gc_type; i++) {
			s32 ms = 10;
			ruk_co_wait_timeout(&ms);
		}
		EXPECT_NE(fs_zone_type(fs, zone_of(fs, first)), gc_type) << "left zone " << zone_of(fs, first);
		EXPECT_EQ(stor_journal_zones_behind(&fs->gc.journal, nullptr), 0u);
		ASSERT_EQ(env.shutdown(), 0);
		env.free_instance();
		ASSERT_EQ(env.open(), 0);
		env.free_instance();
	}
}

// A run of the collected zone moves to a deeper level while the pass is
// held (to a level below the deepest, which nothing overlaps): it is still
// relocated, "level changed" is traced, and every zone's
// usage and level counts match a recount from the tree.
TEST_F(FsLsmGcRace, MovedDeeperKeepsAccounting)
{
	race_env r(test_seed(43), true);
	fs_instance *fs = r.fs();
	bool moved = false;
	u32 from = 0, to = 0;
	hold_fn = [&] {
		const std::map<lsm_run *, u32> runs = runs_in_zone(fs, collected_zone(fs));
		ASSERT_FALSE(runs.empty());
		lsm_run *run = runs.begin()->first;
		from = run->level;
		to = fs->kv.db.deepest + 1;
		ASSERT_LT(to, u32(LSM_LEVELS));
		lsmtest::move_run_down(&fs->kv.db, run, to);
		moved = runs_in_zone(fs, collected_zone(fs)).at(run) == to;
	};
	lsmtest::log_capture log;
	const int saved = __ruk_log_level;
	__ruk_log_level = 7;
	const u64 relocated = fs->gc_lsm.runs_relocated;
	const int rc = gc_lsm_run_pass(&fs->gc_lsm);
	__ruk_log_level = saved;
	ASSERT_EQ(rc, 1);
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_TRUE(moved) << "no run of the zone was moved";
	EXPECT_NE(log.text().find("level changed " + std::to_string(from) + " -> " + std::to_string(to)), std::string::npos);
	EXPECT_GT(fs->gc_lsm.runs_relocated, relocated);
	EXPECT_LE(from, 2u) << "the move should leave levels 0-2";
	EXPECT_EQ(usage_mismatch(fs), "");
	const kv_dump before = dump_key_space(fs);
	ASSERT_EQ(r.env.shutdown(), 0);
	r.env.free_instance();
	ASSERT_EQ(r.env.open(), 0);
	EXPECT_EQ(dump_diff(dump_key_space(r.fs()), before), "");
	EXPECT_EQ(usage_mismatch(r.fs()), "");
}

// A lookup that holds the old run across its relocation (as a pending read
// does, by a reference) still reads the run's items from the old pages, and
// those are punched only once it lets go.
TEST_F(FsLsmGcRace, ReaderHoldsOldPages)
{
	race_env r(test_seed(47));
	fs_instance *fs = r.fs();
	const kv_dump before = dump_key_space(fs);
	u64 zone = ~0ull;
	lsm_run *held = nullptr;
	const auto read_run = [&](lsm_run *run) {
		kv_dump out;
		lsm_reader rd;
		lsm_reader_init(&rd, &fs->kv.cache, run, 4);
		int rc;
		while ((rc = lsm_reader_next(&rd, nullptr)) == 1) {
			const u8 *v = static_cast<const u8 *>(rd.item.val);
			out.push_back({{rd.item.key.hi, rd.item.key.lo}, std::vector<u8>(v, v + rd.item.len)});
		}
		EXPECT_EQ(rc, 0);
		lsm_reader_fini(&rd);
		return out;
	};
	kv_dump items;
	hold_fn = [&] {
		zone = collected_zone(fs);
		const std::map<lsm_run *, u32> runs = runs_in_zone(fs, zone);
		ASSERT_FALSE(runs.empty());
		held = runs.begin()->first;
		__atomic_add_fetch(&held->extra_refs, 1, __ATOMIC_ACQ_REL);
		items = read_run(held);
	};
	ASSERT_EQ(gc_lsm_run_pass(&fs->gc_lsm), 1);
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_NE(held, nullptr);
	EXPECT_GT(fs->gc_lsm.runs_relocated, 0u);
	ASSERT_EQ(lsm_db_wait_merge(&fs->kv.db), 0);
	ASSERT_NE(lsm_known_zone(fs, zone), nullptr);
	EXPECT_GT(lsm_known_zone(fs, zone)->used, 0u) << "old pages punched under a reader";
	EXPECT_FALSE(items.empty());
	EXPECT_EQ(dump_diff(read_run(held), items), "") << "the old run reads differently";
	lsm_run_unref(&fs->kv.db, held);
	ASSERT_EQ(lsm_db_wait_merge(&fs->kv.db), 0);
	const kv_known_zone *z = lsm_known_zone(fs, zone);
	EXPECT_TRUE(!z || z->used == 0) << "old pages stay after the reader ended";
	EXPECT_EQ(dump_diff(dump_key_space(fs), before), "");
	EXPECT_EQ(usage_mismatch(fs), "");
}

// The commit of the zone that receives a pass's copies waits for their
// mirror write in flight: a finished mirror never misses a copy.
TEST_F(FsLsmGcRace, CommitWaitsForTheCopysMirrorWrite)
{
	race_env r(test_seed(53), false, 64);
	fs_instance *fs = r.fs();
	ASSERT_NE(fs->cache_disk, nullptr);
	const u32 zp = r.zone_pages();
	write_gate::install(fs->cache_disk, zp);
	write_gate::armed = true;
	int prc = 0;
	bool passed = false;
	engine_test::spawn([&] {
		prc = gc_lsm_run_pass(&fs->gc_lsm);
		passed = true;
	});
	engine_test::yield_until([&] { return write_gate::held || passed; });
	ASSERT_TRUE(write_gate::held) << "no mirror write in the pass";
	// The held write lands in the mirror of a zone of the collector's journal.
	const u16 c = u16(write_gate::page / zp);
	u32 zone = 0;
	while (zone < fs->engine.info.zones && fs->cache.map[zone] != c)
		zone++;
	ASSERT_LT(zone, fs->engine.info.zones);
	EXPECT_EQ(fs_zone_type(fs, zone), FS_ZONE_LSM_GC_JOURNAL);
	bool committed = false;
	engine_test::spawn([&] {
		EXPECT_EQ(fs_cache_zone_commit(fs, zone), 0);
		committed = true;
	});
	engine_test::yield(50);
	EXPECT_FALSE(committed) << "the commit did not wait for the copy's mirror write";
	ruk_co_event_signal(&write_gate::ev);
	engine_test::yield_until([&] { return committed && passed; });
	EXPECT_TRUE(committed);
	ASSERT_TRUE(passed);
	EXPECT_EQ(prc, 1);
	r.env.free_instance();
}

// ---- crashes ----

namespace {

struct FsLsmGcCrash : engine_test::CoFixture {};

} // namespace

TEST_F(FsLsmGcCrash, RecoveryAndCollectorZones)
{
	lsm_gc_crash_seeds(test_seed(51), 2, 4,
			   {{disk_kind::volatile_ao}, {disk_kind::volatile_wt, 8}, {disk_kind::volatile_cached}});
}
