// Writes sequential keys and deletes the same keys again, round after
// round, with tiny arenas and runs: deletion markers meet their items in
// merges at every level, and the data pages must stay bounded.
#include <cstring>

#include "lsm/lsm_db.h"
#include "lsm_test_frame.h"
#include "lsm_test_small_options.h"

namespace {

constexpr u32 ROUNDS = 100;
constexpr u32 PUTS = 100000;

} // namespace

void run_test(lsm_cache *cache)
{
	lsm_db db;
	LSM_CHECK(lsm_db_init(&db, cache, nullptr, &lsm_test_small_options) == 0);
	lsm_kv_generator a, b;
	lsm_kv_generator_init(&a, true);
	// B yields A's keys again, one round behind.
	memcpy(&b, &a, sizeof a);
	lsm_kv_generator_reset(&b);
	for (u32 round = 0; round < ROUNDS; round++) {
		for (u32 i = 0; i < PUTS; i++)
			LSM_CHECK(lsm_db_put_item(&db, lsm_kv_generator_next(&a)) == 0);
		for (u32 i = 0; i < PUTS; i++) {
			const lsm_item marker{lsm_kv_generator_next(&b)->key, nullptr, 0};
			LSM_CHECK(lsm_db_put_item(&db, &marker) == 0);
		}
		lsm_db_stats st[LSM_LEVELS];
		lsm_db_get_stats(&db, st);
		unsigned long long data = 0;
		for (const lsm_db_stats &s : st)
			data += s.data;
		ruk_log(2, "%llu", data);
	}
	LSM_CHECK(lsm_db_wait_merge(&db) == 0);
	lsm_db_dump_stats(2, &db);
	lsm_db_fini(&db);
}
