#include "kv_crash_replay_check.h"

TEST(KvCrashReplay, DurableKeysSurviveAndLostOnesStayLost)
{
	crash_test::cases(crash_test::seed_from_env(0xACE), 4, 20000);
}

// Zone 0 of the LSM journal committed while a live run still lies in it:
// the reopen's sweep must report it.
TEST(KvCrashReplay, CommittedZoneZeroWithALiveRun)
{
	lsm_options opt = crash_test::tiny();
	opt.arena_bytes = 1 << 20;
	opt.l0_trigger = 8;
	bool seen = false;
	for (u64 seed = 1; seed <= 6 && !seen; seed++) {
		crash_test::harness h;
		h.seed = seed;
		bool zone0_live = false;
		h.before_crash = [&](kv_storage *kv) {
			ruk_co_mutex_lock(&kv->mutex);
			while (kv->maint_state == KV_MAINT_RUNNING)
				ruk_co_cond_wait(&kv->cond);
			ruk_co_mutex_unlock(&kv->mutex);
			bool in_list = false;
			for (auto *n = rb_first(&kv->journals[0].known); n; n = rb_next(n))
				in_list |= rb_entry(n, kv_known_zone, node)->page == 0 &&
					   rb_entry(n, kv_known_zone, node)->locked;
			bool live = false;
			lsm_db_enum_extents(
				&kv->db, [](u64 first, u32, lsm_run *, void *u) { *static_cast<bool *>(u) |= first < crash_test::zone_pages; },
				&live);
			zone0_live = live && !in_list;
		};
		const kv_crash_result r = h.run(2, 0, 60000, opt, 0);
		h.check(r, 0);
		seen = zone0_live;
	}
	EXPECT_TRUE(seen) << "no seed committed zone 0 with a live run";
}

// A commit for a zone other than the oldest of its list stops the procedure.
TEST(KvCrashReplay, CommitOfAZoneOutOfOrderStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const lsm_options opt = crash_test::tiny();
	auto out_of_order = [&] {
		crash_test::harness h;
		h.before_crash = [](kv_storage *kv) {
			stor_journal_zone wrong{u64(4000) * crash_test::zone_pages, crash_test::zone_pages, 4000, 0};
			kv->zone_cb(1, FS_STREAM_DATA_JOURNAL, &wrong, kv->zone_cb_user);
		};
		h.run(1, 1, 100, opt, 0);
	};
	EXPECT_DEATH(out_of_order(), "BUG at keyvalue-crash-replay:[0-9]+ in alloc_zone_cb");
}
