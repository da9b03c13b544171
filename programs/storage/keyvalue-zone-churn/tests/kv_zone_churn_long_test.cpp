/*
 * Runs the zone-churn check, plain and append-only, with ten million updates each.
 */
#include "kv_zone_churn_check.h"

TEST(KvZoneChurnLong, ZonesCycleInOrderAndKeysKeepTheirLastValue)
{
	const u64 seed = churn_test::seed_from_env(0x1006);
	for (bool ao : {false, true}) {
		SCOPED_TRACE(ao ? "append-only" : "plain");
		churn_test::run(ao, 10000000, seed);
	}
}
