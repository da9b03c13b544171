// Relocation of runs to the copies a garbage collector made, and the
// replay of every record of a random workload: the replayed tree equals the
// live one, and every retired page is punched exactly once.
#include <gtest/gtest.h>

#include <set>

#include "lsm_ondisk.h"
#include "lsm_state_env.h"

using namespace lsmtest;
using lsm::ld32;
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
	return {r[1], ld32(&r[2]), ld32(&r[6]), ld32(&r[10])};
}

} // namespace

TEST(LsmRelocate, Cases)
{
	run_in_loop([] {
		fake_store store(STATE_PS);
		const lsm_options opt = flush_only_options();
		state_db live(store, opt, true);
		std::map<u64, std::string> model;
		for (u64 base : {0u, 1000u, 2000u})
			live.flush_range(base, 300, model);
		std::vector<lsm_run *> l0 = live.runs(0);
		lsm_run *a = l0[0], *b = l0[1], *c = l0[2];
		live.place(a, 1);
		live.place(b, 3);
		live.records.clear();
		const record before = dump_of(&live.db);
		const std::vector<u64> b_pages = pages_of(b);
		ASSERT_GE(b_pages.size(), 4u);

		// Pages the run does not hold: refused, nothing changes.
		u32 level = 3;
		EXPECT_EQ(gc_relocate(store, &live.db, b, &level, b->min_key, {{pages_of(c)[0], 1}}), 0);
		// A run in a merge: refused.
		b->busy = 1;
		EXPECT_EQ(gc_relocate(store, &live.db, b, &level, b->min_key, {{b_pages[0], 1}}), 0);
		b->busy = 0;
		EXPECT_EQ(dump_of(&live.db), before);
		EXPECT_TRUE(live.records.empty());

		// Noted at level 1, the run has gone down to level 3 meanwhile.
		const std::vector<stretch> moved = {{b_pages[0], 2}, {b_pages.back(), 1}};
		level = 1;
		ASSERT_EQ(gc_relocate(store, &live.db, b, &level, b->min_key, moved), 1);
		EXPECT_EQ(level, 3u);
		ASSERT_EQ(live.records.size(), 1u);
		const record reloc = live.records[0];
		const merge_form f = form_of(reloc);
		EXPECT_EQ(reloc[0], 2);
		EXPECT_EQ(f.t, 3u);
		EXPECT_EQ(f.sources, 0u);
		EXPECT_EQ(f.bottom, 1u);
		EXPECT_EQ(f.outputs, 1u);

		// The relocation of a level-3 run replays onto the state it came from.
		state_db copy(store, opt, false);
		ASSERT_TRUE(copy.apply(before));
		ASSERT_TRUE(copy.apply(reloc));
		EXPECT_EQ(dump_of(&copy.db), normalised(store, opt, dump_of(&live.db)));

		// Lookups read the new pages: in the live tree, and in a tree that
		// has nothing cached (a read of a poisoned page is a fault).
		for (const auto &[k, v] : model)
			ASSERT_EQ(live.get(k), v) << "key " << k;
		EXPECT_EQ(copy.scan(), model);

		// Once the old record is punched, only the moved stretches are gone.
		ASSERT_EQ(lsm_db_wait_merge(&live.db), 0);
		std::set<u64> gone;
		for (auto [first, n] : moved)
			for (u32 i = 0; i < n; i++)
				gone.insert(first + i);
		for (u64 p : b_pages)
			EXPECT_EQ(store.state(p), gone.count(p) ? pstate::punched : pstate::live) << "page " << p;

		// The old record is freed: its pointer matches no run any more.
		level = 3;
		lsm_key key{1000, 0};
		EXPECT_EQ(gc_relocate(store, &live.db, b, &level, key, {{b_pages[2], 1}}), 0);
		EXPECT_EQ(live.records.size(), 1u);

		// A whole level-1 run relocated: every old page is punched.
		const std::vector<u64> a_pages = pages_of(a);
		level = 1;
		ASSERT_EQ(gc_relocate(store, &live.db, a, &level, a->min_key, {{a_pages[0], u32(a_pages.size())}}), 1);
		ASSERT_EQ(lsm_db_wait_merge(&live.db), 0);
		for (u64 p : a_pages)
			EXPECT_EQ(store.state(p), pstate::punched) << "page " << p;
		ASSERT_TRUE(copy.apply(live.records.back()));
		EXPECT_EQ(dump_of(&copy.db), normalised(store, opt, dump_of(&live.db)));
		EXPECT_EQ(copy.scan(), model);

		// A failing hook becomes the sticky error; the relocation stands.
		live.hook_result = -71;
		lsm_run *b2 = live.runs(3)[0];
		level = 3;
		ASSERT_EQ(gc_relocate(store, &live.db, b2, &level, b2->min_key, {{pages_of(b2)[1], 1}}), 1);
		EXPECT_EQ(live.db.sticky_err, -71);
		EXPECT_NE(live.runs(3)[0], b2);
		EXPECT_EQ(live.get(1005), model[1005]);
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
