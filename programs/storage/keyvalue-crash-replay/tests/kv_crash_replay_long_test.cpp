/*
 * Runs the crash-replay cases: 8 seeds, 500000 transactions each.
 */
#include "kv_crash_replay_check.h"

TEST(KvCrashReplayLong, DurableKeysSurviveAndLostOnesStayLost)
{
	crash_test::cases(crash_test::seed_from_env(0xB16), 8, 500000);
}
