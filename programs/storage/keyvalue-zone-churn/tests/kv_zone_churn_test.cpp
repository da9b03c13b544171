/*
 * Runs the zone-churn check, plain and append-only, with one million updates each.
 */
#include "kv_zone_churn_check.h"

TEST(KvZoneChurn, ZonesCycleInOrderAndKeysKeepTheirLastValue)
{
	const u64 seed = churn_test::seed_from_env(0x600d);
	for (bool ao : {false, true}) {
		SCOPED_TRACE(ao ? "append-only" : "plain");
		churn_test::run(ao, 1000000, seed);
	}
}
