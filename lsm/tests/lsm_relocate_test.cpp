// Relocation of runs to the copies a garbage collector made, and the
// replay of every record of a random workload: the replayed tree equals the
// live one, and every retired page is punched exactly once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "lsm_ondisk.h"
#include "lsm_state_env.h"

using namespace lsmtest;
using pstate = fake_store::pstate;

namespace {

// Storage pages of a run in run-page order.
std::vector<u64> pages_of(const lsm_run *run)
{
	std::vector<u64> out;
	lsm_ext_cursor c{run->ext, 0, 0};
	u64 page;
	while (u32 n = lsm_ext_map_next(&c, ~0u, &page))
		for (u32 i = 0; i < n; i++)
			out.push_back(page + i);
	return out;
}

// The dump of a tree loaded from `d`: loading joins contiguous extents that
// relocation may have left apart.
record normalised(fake_store &store, const lsm_options &opt, const record &d)
{
	state_db t(store, opt, false);
	EXPECT_TRUE(t.apply(d));
	return dump_of(&t.db);
}

struct merge_form {
	u32 t, sources, bottom, outputs;
};

merge_form form_of(const record &r)
{
	return {r[1], ruk_load_le32(&r[2]), ruk_load_le32(&r[6]), ruk_load_le32(&r[10])};
}

// Three flushed runs of 300 keys: a placed at level 1, b at level 3, c left
// at level 0; the records of building them are dropped.
struct three_runs {
	fake_store store{STATE_PS};
	const lsm_options opt = flush_only_options();
	state_db live{store, opt, true};
	std::map<u64, std::string> model;
	lsm_run *a = nullptr, *b = nullptr, *c = nullptr;
	record before; // the dump of the tree as built
	std::vector<u64> b_pages;
	// b's first two pages and its last one
	std::vector<stretch> moved;
	u32 found_level = 0; // where b's relocation found it
	record reloc;	     // the record of b's relocation
	std::unique_ptr<state_db> copy; // a tree loaded from records, nothing cached

	void build()
	{
		for (u64 base : {0u, 1000u, 2000u})
			live.flush_range(base, 300, model);
		std::vector<lsm_run *> l0 = live.runs(0);
		a = l0[0], b = l0[1], c = l0[2];
		live.place(a, 1);
		live.place(b, 3);
		live.records.clear();
		before = dump_of(&live.db);
		b_pages = pages_of(b);
		ASSERT_GE(b_pages.size(), 4u);
		moved = {{b_pages[0], 2}, {b_pages.back(), 1}};
	}

	// Relocates `moved`, noting b at level 1 though it is at level 3.
	void relocate_b()
	{
		found_level = 1;
		ASSERT_EQ(gc_relocate(store, &live.db, b, &found_level, b->min_key, moved), 1);
		ASSERT_EQ(live.records.size(), 1u);
		reloc = live.records[0];
	}

	// relocate_b, then the old run is punched and freed.
	void relocate_b_and_punch()
	{
		ASSERT_NO_FATAL_FAILURE(relocate_b());
		ASSERT_EQ(lsm_db_wait_merge(&live.db), 0);
	}

	// Loads `copy` from `before` and b's relocation.
	void replay_b()
	{
		copy = std::make_unique<state_db>(store, opt, false);
		ASSERT_TRUE(copy->apply(before));
		ASSERT_TRUE(copy->apply(reloc));
	}
};

// Runs `body` in the loop over freshly built runs.
void with_three_runs(const std::function<void(three_runs &)> &body)
{
	run_in_loop([&] {
		three_runs t;
		t.build();
		if (!::testing::Test::HasFatalFailure())
			body(t);
	});
}

} // namespace

TEST(LsmRelocate, RefusesPagesTheRunDoesNotHoldAndRunsInAMerge)
{
	with_three_runs([](three_runs &t) {
		// Pages the run does not hold: refused, nothing changes.
		u32 level = 3;
		EXPECT_EQ(gc_relocate(t.store, &t.live.db, t.b, &level, t.b->min_key, {{pages_of(t.c)[0], 1}}), 0);
		// A run in a merge: refused.
		t.b->busy = 1;
		EXPECT_EQ(gc_relocate(t.store, &t.live.db, t.b, &level, t.b->min_key, {{t.b_pages[0], 1}}), 0);
		t.b->busy = 0;
		EXPECT_EQ(dump_of(&t.live.db), t.before);
		EXPECT_TRUE(t.live.records.empty());
	});
}

TEST(LsmRelocate, FindsTheRunBelowTheNotedLevelAndWritesAMergeRecord)
{
	with_three_runs([](three_runs &t) {
		// Noted at level 1, the run has gone down to level 3 meanwhile.
		ASSERT_NO_FATAL_FAILURE(t.relocate_b());
		EXPECT_EQ(t.found_level, 3u);
		const merge_form f = form_of(t.reloc);
		EXPECT_EQ(t.reloc[0], 2);
		EXPECT_EQ(f.t, 3u);
		EXPECT_EQ(f.sources, 0u);
		EXPECT_EQ(f.bottom, 1u);
		EXPECT_EQ(f.outputs, 1u);
	});
}

TEST(LsmRelocate, RecordReplaysOntoTheStateItCameFrom)
{
	with_three_runs([](three_runs &t) {
		ASSERT_NO_FATAL_FAILURE(t.relocate_b());
		// The relocation of a level-3 run replays onto the state it came from.
		ASSERT_NO_FATAL_FAILURE(t.replay_b());
		EXPECT_EQ(dump_of(&t.copy->db), normalised(t.store, t.opt, dump_of(&t.live.db)));
	});
}

TEST(LsmRelocate, LookupsReadTheNewPages)
{
	with_three_runs([](three_runs &t) {
		ASSERT_NO_FATAL_FAILURE(t.relocate_b());
		ASSERT_NO_FATAL_FAILURE(t.replay_b());
		// Lookups read the new pages: in the live tree, and in a tree that
		// has nothing cached (a read of a poisoned page is a fault).
		for (const auto &[k, v] : t.model)
			ASSERT_EQ(t.live.get(k), v) << "key " << k;
		EXPECT_EQ(t.copy->scan(), t.model);
	});
}

TEST(LsmRelocate, PunchesOnlyTheMovedStretches)
{
	with_three_runs([](three_runs &t) {
		// Once the old record is punched, only the moved stretches are gone.
		ASSERT_NO_FATAL_FAILURE(t.relocate_b_and_punch());
		std::set<u64> gone;
		for (auto [first, n] : t.moved)
			for (u32 i = 0; i < n; i++)
				gone.insert(first + i);
		for (u64 p : t.b_pages)
			EXPECT_EQ(t.store.state(p), gone.count(p) ? pstate::punched : pstate::live) << "page " << p;
	});
}

TEST(LsmRelocate, FreedRunMatchesNoRun)
{
	with_three_runs([](three_runs &t) {
		ASSERT_NO_FATAL_FAILURE(t.relocate_b_and_punch());
		// The old record is freed: its pointer matches no run any more.
		u32 level = 3;
		lsm_key key{1000, 0};
		EXPECT_EQ(gc_relocate(t.store, &t.live.db, t.b, &level, key, {{t.b_pages[2], 1}}), 0);
		EXPECT_EQ(t.live.records.size(), 1u);
	});
}

TEST(LsmRelocate, WholeLevel1RunRelocatedPunchesEveryPage)
{
	with_three_runs([](three_runs &t) {
		ASSERT_NO_FATAL_FAILURE(t.relocate_b());
		ASSERT_NO_FATAL_FAILURE(t.replay_b());
		ASSERT_EQ(lsm_db_wait_merge(&t.live.db), 0);
		// A whole level-1 run relocated: every old page is punched.
		const std::vector<u64> a_pages = pages_of(t.a);
		u32 level = 1;
		ASSERT_EQ(gc_relocate(t.store, &t.live.db, t.a, &level, t.a->min_key,
				      {{a_pages[0], u32(a_pages.size())}}),
			  1);
		ASSERT_EQ(lsm_db_wait_merge(&t.live.db), 0);
		for (u64 p : a_pages)
			EXPECT_EQ(t.store.state(p), pstate::punched) << "page " << p;
		ASSERT_TRUE(t.copy->apply(t.live.records.back()));
		EXPECT_EQ(dump_of(&t.copy->db), normalised(t.store, t.opt, dump_of(&t.live.db)));
		EXPECT_EQ(t.copy->scan(), t.model);
	});
}

TEST(LsmRelocate, FailingHookBecomesTheStickyErrorAndTheRelocationStands)
{
	with_three_runs([](three_runs &t) {
		ASSERT_NO_FATAL_FAILURE(t.relocate_b_and_punch());
		// A failing hook becomes the sticky error; the relocation stands.
		t.live.hook_result = -71;
		lsm_run *b2 = t.live.runs(3)[0];
		u32 level = 3;
		ASSERT_EQ(gc_relocate(t.store, &t.live.db, b2, &level, b2->min_key, {{pages_of(b2)[1], 1}}), 1);
		EXPECT_EQ(t.live.db.sticky_err, -71);
		EXPECT_NE(t.live.runs(3)[0], b2);
		EXPECT_EQ(t.live.get(1005), t.model[1005]);
	});
}

// A random workload of puts, deletion markers, overwrites, lookups, flushes
// and relocations, with merges and moves at many levels; trigger 1 adds
// level-0 moves.
TEST(LsmRelocate, ReplayEquivalenceAndPunchAccounting)
{
	for (u32 trigger : {2u, 1u}) {
		SCOPED_TRACE(trigger);
		run_in_loop([trigger] {
			fake_store store(STATE_PS);
			store.scatter = true;
			const lsm_options opt = tiny_options(trigger);
			state_db live(store, opt, true);
			std::map<u64, std::string> model;
			ruk_rand_state rs;
			ruk_srandom(&rs, 99 + trigger);
			constexpr u64 KEYS = 1500;
			u32 relocated = 0;
			for (u32 op = 0; op < 10000; op++) {
				const u64 k = ruk_random(&rs) % KEYS;
				const u32 r = u32(ruk_random(&rs) % 100);
				if (r < 75) {
					std::string v;
					if (r >= 15)
						v = value_of(k, op, 1 + u32(ruk_random(&rs) % 200));
					lsm_item it{{k, 0}, v.data(), u32(v.size())};
					ASSERT_EQ(lsm_db_put_item(&live.db, &it), 0);
					model[k] = v;
				} else if (r < 90) {
					ASSERT_EQ(live.get(k), model[k]) << "key " << k;
				} else if (r < 92) {
					ASSERT_EQ(lsm_db_flush(&live.db), 0);
				} else {
					u32 level = 1 + u32(ruk_random(&rs) % 8);
					std::vector<lsm_run *> runs = live.runs(level);
					if (runs.empty())
						continue;
					lsm_run *run = runs[ruk_random(&rs) % runs.size()];
					relocated += gc_relocate(store, &live.db, run, &level, run->min_key,
								 pick_stretches(run, &rs));
				}
			}
			ASSERT_EQ(lsm_db_flush(&live.db), 0);
			ASSERT_EQ(lsm_db_wait_merge(&live.db), 0);
			EXPECT_GT(relocated, 20u);

			// Every record form happened.
			std::map<std::string, u32> seen;
			for (const record &rec : live.records) {
				if (rec[0] != 2)
					continue;
				const merge_form f = form_of(rec);
				const char *kind = f.sources == 0		    ? "relocation"
						   : f.sources == 1 && f.bottom == 0 ? "move"
										     : "merge";
				seen[std::string(kind) + (f.t == 1 ? " to 1" : " deeper")]++;
			}
			for (const char *kind : {"merge to 1", "merge deeper", "relocation to 1", "relocation deeper"})
				EXPECT_GT(seen[kind], 0u) << kind;
			EXPECT_GT(seen["move deeper"] + seen["move to 1"], 0u);
			if (trigger == 1) {
				EXPECT_GT(seen["move to 1"], 0u);
			}

			// Page counts: the statistics' own check, and their sum over
			// the pages of live runs.
			lsm_db_stats st[LSM_LEVELS];
			lsm_db_get_stats(&live.db, st);
			u64 counted = 0;
			for (const lsm_db_stats &s : st)
				counted += s.data + s.index + s.bloom;
			std::set<u64> live_pages;
			lsm_db_enum_extents(
				&live.db,
				[](u64 first, u32 n, lsm_run *, void *u) {
					for (u32 i = 0; i < n; i++)
						EXPECT_TRUE(static_cast<std::set<u64> *>(u)->insert(first + i).second);
				},
				&live_pages);
			EXPECT_EQ(counted, live_pages.size());

			// Punch accounting: live pages are intact, every other written
			// page was punched (a second punch is a fault of the store).
			for (auto [first, n] : store.writes)
				for (u32 i = 0; i < n; i++) {
					const pstate s = store.state(first + i);
					if (live_pages.count(first + i))
						EXPECT_TRUE(s == pstate::live || s == pstate::moved) << "page " << first + i;
					else
						EXPECT_EQ(s, pstate::punched) << "page " << first + i;
				}

			// The records replayed onto a fresh tree give the live state.
			state_db replay(store, opt, false);
			for (size_t i = 0; i < live.records.size(); i++)
				ASSERT_TRUE(replay.apply(live.records[i])) << "record " << i;
			const record live_dump = dump_of(&live.db);
			EXPECT_EQ(dump_of(&replay.db), normalised(store, opt, live_dump));
			EXPECT_EQ(replay.db.seq, live.db.seq);
			const std::map<u64, std::string> want = live_items(model);
			EXPECT_EQ(replay.scan(), want);
			for (u64 k = 0; k < KEYS; k++)
				ASSERT_EQ(replay.get(k), model[k]) << "key " << k;

			// Dump, reset and reload of the live tree itself.
			lsm_db_reset(&live.db);
			EXPECT_TRUE(live.scan().empty());
			ASSERT_TRUE(live.apply(live_dump));
			lsm_db_stats again[LSM_LEVELS];
			lsm_db_get_stats(&live.db, again);
			for (u32 l = 0; l < LSM_LEVELS; l++) {
				EXPECT_EQ(again[l].runs, st[l].runs);
				EXPECT_EQ(again[l].data, st[l].data);
				EXPECT_EQ(again[l].index, st[l].index);
				EXPECT_EQ(again[l].bloom, st[l].bloom);
				EXPECT_LE(again[l].extents, st[l].extents);
			}
			EXPECT_EQ(live.scan(), want);
			for (u64 k = 0; k < KEYS; k += 7)
				ASSERT_EQ(live.get(k), model[k]) << "key " << k;
		});
	}
}

// Loading a dump while a relocated run still waits to be punched: the old
// run holds its replacement, which the reset must not free under it.
TEST(LsmRelocate, DumpLoadWaitsForPendingPunches)
{
	run_in_loop([] {
		fake_store store(STATE_PS);
		const lsm_options opt = flush_only_options();
		state_db live(store, opt, true);
		std::map<u64, std::string> model;
		live.flush_range(0, 300, model);
		lsm_run *a = live.runs(0)[0];
		live.place(a, 2);
		const std::vector<u64> pages = pages_of(a);
		u32 level = 2;
		ASSERT_EQ(gc_relocate(store, &live.db, a, &level, a->min_key, {{pages[0], 1}}), 1);
		const bool pending = !ruk_list_empty(&live.db.dropped);
		ASSERT_TRUE(live.apply(dump_of(&live.db)));
		EXPECT_TRUE(ruk_list_empty(&live.db.dropped));
		EXPECT_EQ(live.scan(), model);
		if (!pending)
			GTEST_SKIP() << "the punch ran before the load";
	});
}
