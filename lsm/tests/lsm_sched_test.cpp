// Merge scheduling and run retirement: a random workload checked against a
// model while merges and moves run at many levels, level budgets after the
// merges settle, the records of merges and moves, and punching of retired
// runs.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_ondisk.h"
#include "lsm_test_support.h"
#include "ruk/random.h"

using namespace lsmtest;

namespace {

constexpr u32 PS = 4096;

struct sched_env {
	fake_store store{PS};
	lsm_cache cache;
	lsm_db db;
	std::vector<std::vector<u8>> records;

	explicit sched_env(const lsm_options &opt)
	{
		lsm_ops o = store.ops();
		lsm_cache_init(&cache, &o, PS, 4 << 20);
		lsm_db_init(&db, &cache, nullptr, &opt);
		db.completion = hook;
		hooked = this;
	}
	~sched_env()
	{
		lsm_db_fini(&db);
		lsm_cache_fini(&cache);
	}

	static inline sched_env *hooked = nullptr;
	static int hook(lsm_db *, bufqueue *q)
	{
		std::vector<u8> rec(q->total);
		bufqueue_get_copy(q, rec.data(), u32(rec.size()));
		hooked->records.push_back(rec);
		return 0;
	}

	// The value under the key, "" when it is absent or deleted.
	std::string get(u64 k) { return get_value(&db, k); }

	u32 count_records(u8 type) const
	{
		u32 n = 0;
		for (const auto &r : records)
			n += r[0] == type;
		return n;
	}
};

std::string value_for(u64 k, u32 round, u32 len)
{
	std::string v(len, '\0');
	for (u32 i = 0; i < len; i++)
		v[i] = char('a' + (k * 7 + round + i) % 26);
	return v;
}

// After merges settle, every level the scheduler looks at is under its
// budget and level 0 under its trigger.
void expect_settled(const lsm_db &db)
{
	EXPECT_LT(db.l0_count, db.l0_trigger);
	for (u32 k = 1; k <= std::min(db.deepest, 7u); k++)
		EXPECT_LT(db.levels[k].idle_pages, db.level_budget[k]) << "level " << k;
}

// Pages of live runs are live (or moved down unrewritten); every other
// written page has been punched.
void expect_punched(sched_env &e)
{
	std::set<u64> live;
	lsm_db_enum_extents(
		&e.db,
		[](u64 first, u32 n, lsm_run *, void *u) {
			for (u32 i = 0; i < n; i++)
				static_cast<std::set<u64> *>(u)->insert(first + i);
		},
		&live);
	u64 punched = 0;
	for (auto [first, n] : e.store.writes)
		for (u32 i = 0; i < n; i++) {
			auto st = e.store.state(first + i);
			if (live.count(first + i)) {
				EXPECT_TRUE(st == fake_store::pstate::live || st == fake_store::pstate::moved);
			} else {
				EXPECT_EQ(st, fake_store::pstate::punched) << "page " << first + i;
				punched++;
			}
		}
	EXPECT_GT(punched, 0u);
}

} // namespace

TEST(LsmSched, RandomWorkloadMatchesModel)
{
	for (u32 trigger : {2u, 1u}) {
		SCOPED_TRACE(trigger);
		run_in_loop([trigger] {
			sched_env e(tiny_options(trigger, 3000));
			std::map<u64, std::string> model;
			ruk_rand_state rs;
			ruk_srandom(&rs, 1234 + trigger);
			constexpr u64 KEYS = 1500;
			for (u32 op = 0; op < 8000; op++) {
				u64 k = ruk_random(&rs) % KEYS;
				std::string v;
				if (ruk_random(&rs) % 5)
					v = value_for(k, op, 1 + u32(ruk_random(&rs) % 200));
				lsm_item it{{k, 0}, v.data(), u32(v.size())};
				ASSERT_EQ(lsm_db_put_item(&e.db, &it), 0);
				model[k] = v;
				if (op % 1000 == 999)
					for (u32 i = 0; i < 40; i++) {
						u64 q = ruk_random(&rs) % KEYS;
						ASSERT_EQ(e.get(q), model.count(q) ? model[q] : "") << "key " << q;
					}
			}
			ASSERT_EQ(lsm_db_flush(&e.db), 0);
			ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
			for (u64 k = 0; k < KEYS; k++)
				ASSERT_EQ(e.get(k), model.count(k) ? model[k] : "") << "key " << k;
			EXPECT_GE(e.db.deepest, 2u);
			EXPECT_GT(e.count_records(LSM_RECORD_MERGE), 0u);
			expect_settled(e.db);
			lsm_db_stats st[LSM_LEVELS];
			lsm_db_get_stats(&e.db, st); // asserts the page counts
			ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
			expect_punched(e);
		});
	}
}
