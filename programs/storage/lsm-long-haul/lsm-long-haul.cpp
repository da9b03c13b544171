// Half a billion random puts into a database with the default options: a
// soak of flushes, merges at every level and hole punching that runs for
// hours and ends by itself.
#include "lsm/lsm_db.h"
#include "lsm_test_frame.h"

namespace {

constexpr u32 PUTS = 500000000;
constexpr u32 LOG_EVERY = 100000;

} // namespace

void run_test(lsm_cache *cache)
{
	const lsm_options opt = lsm_default_options;
	lsm_db db;
	LSM_CHECK(lsm_db_init(&db, cache, nullptr, &opt) == 0);
	lsm_kv_generator gen;
	lsm_kv_generator_init(&gen, false);
	for (u32 i = 0; i < PUTS; i++) {
		if (i % LOG_EVERY == 0)
			ruk_log(2, "%u", i);
		LSM_CHECK(lsm_db_put_item(&db, lsm_kv_generator_next(&gen)) == 0);
	}
	ruk_log(2, "%u", PUTS);
	LSM_CHECK(lsm_db_wait_merge(&db) == 0);
	lsm_db_dump_stats(2, &db);
	lsm_db_fini(&db);
}
