// Lookups and scans over memory trees, a held flush, level-0 runs and runs
// at levels 1 to 8, compared with a model of the newest version per key.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_ondisk.h"
#include "lsm_test_support.h"
#include "ruk/co.h"

using namespace lsmtest;
using lsm::u128;

namespace {

constexpr u32 PS = 4096;

using model = std::map<u128, std::string>; // newest version; "" = deleted

// Pairs a database with a model of the newest value for each key, written alongside every insert.
// One seeded random stream drives keys, values and scan choices, so every run repeats the same
// cases.
struct state {
	fake_store store{PS};
	lsm_cache cache;
	lsm_db db;
	model m;
	ruk_rand_state rs;
	ruk_co_event gate;

	state(u64 cache_bytes, u32 all_cached, u32 index_cached, const lsm_merge_ops *ops = nullptr)
	{
		lsm_ops o = store.ops();
		lsm_cache_init(&cache, &o, PS, cache_bytes);
		lsm_options opt = lsm_default_options;
		opt.arena_bytes = 256 << 10;
		opt.levels_all_cached = all_cached;
		opt.levels_index_cached = index_cached;
		opt.lookup_read_ahead_bytes = 16 << 10;
		lsm_db_init(&db, &cache, ops, &opt);
		ruk_srandom(&rs, 42);
		ruk_co_event_init(&gate);
	}
	~state()
	{
		lsm_db_fini(&db);
		lsm_cache_fini(&cache);
	}

	lsm_item item(u128 k, std::string &v)
	{
		return {lsm::to_key(k), v.data(), u32(v.size())};
	}

	// When the 0..7 draw is 0, the value is empty, which the model treats as a deletion. Otherwise
	// it is a string of one letter taken from the key plus a random number, so versions of a key
	// usually differ.
	std::string value(u128 k)
	{
		if (ruk_rand_range(&rs, 0, 7) == 0)
			return "";
		return std::string(ruk_rand_range(&rs, 1, 120), char('A' + u64(k) % 26)) + std::to_string(ruk_random(&rs) % 1000);
	}

	// High words 0..3 and low words 0..30000, so both halves of the 128-bit key take part in
	// comparisons.
	u128 key() { return u128(ruk_rand_range(&rs, 0, 3)) << 64 | ruk_rand_range(&rs, 0, 30000); }

	// A run at `level` holding keys of [lo, hi) of its key space.
	void level_run(u32 level, u128 lo, u128 hi, u32 n)
	{
		// The map drops repeated draws and hands keys to the writer in ascending order.
		std::map<u128, std::string> items;
		for (u32 i = 0; i < n; i++) {
			u128 k = lo + ruk_rand_range(&rs, 0, u64(hi - lo - 1));
			items[k] = value(k);
		}
		lsm_writer w;
		lsm_writer_init(&w, &cache, level, 4, 0xFFFFFFFF, nullptr);
		for (auto &[k, v] : items) {
			lsm_item it = item(k, v);
			ASSERT_EQ(lsm_writer_append(&w, &it), 1);
		}
		lsm_run *r;
		// The writer mode comes from the same thresholds the database holds for that level.
		int mode = level < db.levels_all_cached ? 2 : level < db.cached_levels ? 1 : 0;
		ASSERT_EQ(lsm_writer_finalize(&w, mode, 8000, &r), 0);
		lsm_writer_fini(&w);
		// Sequence 0 makes these runs older than anything put later. build inserts deeper levels
		// first, so each shallower run overwrites the model just as it hides deeper versions.
		r->seq_min = r->seq_max = 0;
		lsm_db_insert_run(&db, r);
		for (auto &[k, v] : items)
			m[k] = v;
	}

	void put_batch(u32 n)
	{
		std::vector<std::string> vals;
		std::vector<lsm_item> items;
		// Reserving keeps earlier strings in place, so the data pointers taken into items stay
		// valid as vals grows.
		vals.reserve(n);
		for (u32 i = 0; i < n; i++) {
			u128 k = key();
			vals.push_back(value(k));
			items.push_back(item(k, vals.back()));
			m[k] = vals.back();
		}
		u64 seq;
		ASSERT_EQ(lsm_db_put_items(&db, items.data(), n, &seq), 0);
	}

	// Older versions deeper: levels 8 .. 1, then flushed level-0 runs, a
	// flush held at the gate and the active tree.
	void build()
	{
		for (u32 k = 8; k >= 1; k--) {
			// Splits the key space of high words 0..3 into thirds. Each third gets a run, on a
			// nonzero draw, spanning about its first half plus up to 1000.
			u128 span = (u128(4) << 64) / 3;
			for (u32 j = 0; j < 3; j++)
				if (ruk_rand_range(&rs, 0, 2))
					level_run(k, span * j, span * j + span / 2 + ruk_rand_range(&rs, 0, 1000), 1500);
		}
		// Three flushed batches make level-0 runs; a fourth is caught mid-flush at the gate and a
		// fifth stays in the active tree, so lookups meet every source at once.
		for (int f = 0; f < 3; f++) {
			put_batch(700);
			ASSERT_EQ(lsm_db_flush(&db), 0);
		}
		put_batch(700);
		store.gate = &gate;
		ruk_co_create(nullptr, [](void *a) { lsm_db_flush(static_cast<lsm_db *>(a)); }, &db);
		ruk_co_schedule();
		ASSERT_TRUE(db.flush_running);
		put_batch(700);
	}

	void release()
	{
		// Opening the gate lets the held flush's writes go through before this flush is asked for;
		// clearing the gate afterwards keeps later writes from waiting.
		ruk_co_event_signal(&gate);
		ASSERT_EQ(lsm_db_flush(&db), 0);
		store.gate = nullptr;
	}
};

std::string val_of(const lsm_item &it) { return std::string(static_cast<const char *>(it.val), it.len); }

// Expected first answer of a scan in the model.
model::const_iterator model_scan_first(const model &m, int mode, u128 k)
{
	// Mode 1 starts at the first key not below k, 2 at the first above k, -1 at the last not above
	// k, and any other mode at the last below k; end() stands for no answer.
	switch (mode) {
	case 1: return m.lower_bound(k);
	case 2: return m.upper_bound(k);
	case -1: {
		auto i = m.upper_bound(k);
		return i == m.begin() ? m.end() : std::prev(i);
	}
	default: {
		auto i = m.lower_bound(k);
		return i == m.begin() ? m.end() : std::prev(i);
	}
	}
}

// The number of items checked.
int check_against_model(state &s, int rounds)
{
	int checked = 0;
	// Deleted keys leave the copy, since no lookup may return them.
	model live;
	for (auto &[k, v] : s.m)
		if (!v.empty())
			live[k] = v;
	lsm_iter it;
	lsm_iter_init(&it, &s.db);
	for (int r = 0; r < rounds; r++) {
		int mode = int(ruk_rand_range(&s.rs, 0, 4)) - 2;
		// Odd rounds start at a key the model holds, possibly a deleted one, so exact hits and
		// markers are tested; even rounds start at a random key.
		u128 k = r % 2 && !s.m.empty() ? std::next(s.m.begin(), ruk_rand_range(&s.rs, 0, s.m.size() - 1))->first : s.key();
		// The end lies up to 4000 past k in the scan's direction; going backward it is clamped so
		// it stops at 0 instead of wrapping.
		u128 end = mode > 0 ? k + ruk_rand_range(&s.rs, 0, 4000) : k - std::min<u128>(k, ruk_rand_range(&s.rs, 0, 4000));
		lsm_key sk = lsm::to_key(k), ek = lsm::to_key(end);
		int rc = lsm_iter_lookup(&it, mode, sk.lo, sk.hi, ek.lo, ek.hi);
		if (mode == LSM_ITER_EXACT) {
			auto w = live.find(k);
			EXPECT_EQ(rc, w != live.end() ? 1 : 0) << "exact " << u64(k);
			if (rc == 1) {
				EXPECT_EQ(val_of(it.item), w->second);
				checked++;
			}
			// An exact lookup yields one item, so stepping on must report nothing.
			EXPECT_EQ(lsm_iter_lookup_next(&it), 0);
			continue;
		}
		auto w = model_scan_first(live, mode, k);
		// Walks the model in step with lookup_next for 1..300 steps. It expects 1 while the
		// model's key is within end and 0 once it passes, and it stops at the first mismatch so
		// one error does not cascade.
		for (int step = 0, len = int(ruk_rand_range(&s.rs, 1, 300)); step < len; step++) {
			bool in = w != live.end() && (mode > 0 ? w->first <= end : w->first >= end);
			EXPECT_EQ(rc, in ? 1 : 0) << "mode " << mode << " step " << step;
			if (!in || rc != 1)
				break;
			EXPECT_EQ(lsm::to_u128(it.item.key), w->first) << "mode " << mode << " step " << step;
			if (lsm::to_u128(it.item.key) != w->first)
				break;
			EXPECT_EQ(val_of(it.item), w->second);
			checked++;
			if (mode > 0)
				++w;
			else
				w = w == live.begin() ? live.end() : std::prev(w);
			rc = lsm_iter_lookup_next(&it);
		}
	}
	lsm_iter_fini(&it);
	return checked;
}

struct cfg {
	u64 cache_bytes;
	u32 all_cached, index_cached;
};

TEST(LsmIter, ModelAllLevels)
{
	// The two small caches, one with nothing pinned and one that also caches the index of the
	// shallowest levels, must fetch pages from the store; the large cache keeps every level
	// cached.
	for (cfg c : {cfg{256 << 10, 0, 0}, cfg{256 << 10, 0, 2}, cfg{64 << 20, 9, 9}}) {
		run_in_loop([c] {
			state s(c.cache_bytes, c.all_cached, c.index_cached);
			s.build();
			EXPECT_GT(check_against_model(s, 1500), 20000);
			if (c.cache_bytes < (1 << 20)) {
				EXPECT_GT(s.store.read_calls, 100u); // missing pages took the coroutine paths
			}
			// Once released, the held and active data sit in level-0 runs, and lookups must still
			// agree with the model.
			s.release();
			EXPECT_GT(check_against_model(s, 300), 4000);
		});
	}
}

} // namespace
