// Puts a million random items into a database with small arenas and runs,
// so that flushes and merges run all the time, and waits for the merges.
#include "lsm/lsm_db.h"
#include "lsm_test_frame.h"
#include "lsm_test_small_options.h"

namespace {

constexpr u32 PUTS = 1000000;

} // namespace

void run_test(lsm_cache *cache)
{
	lsm_db db;
	LSM_CHECK(lsm_db_init(&db, cache, nullptr, &lsm_test_small_options) == 0);
	lsm_kv_generator gen;
	lsm_kv_generator_init(&gen, false);
	for (u32 i = 0; i < PUTS; i++)
		LSM_CHECK(lsm_db_put_item(&db, lsm_kv_generator_next(&gen)) == 0);
	LSM_CHECK(lsm_db_wait_merge(&db) == 0);
	lsm_db_dump_stats(2, &db);
	lsm_db_fini(&db);
}
