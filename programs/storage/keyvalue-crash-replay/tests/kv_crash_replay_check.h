// Runs the crash-replay procedure on a disk with a volatile cache and checks
// the reopened store against a model of every key's journal and sequence:
// nothing committed is lost, exactly the keys whose records survived are
// found, and a second committed round adds exactly its keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "kv_crash_replay.h"
#include "lsm_test_support.h"
#include "volatile_disk.h"

namespace crash_test {

// Pages per zone, passed to the disk and to the procedure, so zone k starts at page k * 256.
constexpr u32 zone_pages = 256;

inline lsm_options tiny() { return lsmtest::small_options(4 << 20); }

struct harness {
	engine_test::VolatileDisk vd{u64(4096) * zone_pages, zone_pages, false};
	engine_test::VolatileDisk::Plan plan = engine_test::VolatileDisk::Plan::LoseAll;
	u64 seed = 0;
	// Models only the first round; a key written twice keeps its last journal and sequence.
	std::map<std::pair<u64, u64>, std::pair<u32, u64>> keys; // key -> (journal, sequence)
	std::function<void(kv_storage *)> before_crash;
	bool second = false;

	static void on_tx(void *user, u32 j, lsm_key k, u64 seq)
	{
		auto *h = static_cast<harness *>(user);
		// Second-round keys are not modelled; check counts them through more.
		if (!h->second)
			h->keys[{k.lo, k.hi}] = {j, seq};
	}
	static void crash(void *user)
	{
		auto *h = static_cast<harness *>(user);
		// The first crash follows plan and the second always LoseAll; second is set here so that
		// later callbacks know the first crash has happened.
		h->vd.crash(h->second ? engine_test::VolatileDisk::Plan::LoseAll : h->plan, h->seed);
		h->second = true;
	}
	static void before(void *user, kv_storage *kv)
	{
		auto *h = static_cast<harness *>(user);
		if (h->before_crash && !h->second)
			h->before_crash(kv);
	}

	kv_crash_result run(u32 journals, int branch, u64 txns, const lsm_options &opt, u64 more)
	{
		kv_crash_params p{};
		p.disk = vd.disk();
		p.zone_pages = zone_pages;
		p.txns = txns;
		p.journals = journals;
		p.branch = branch;
		p.opts = &opt;
		p.seed = seed;
		p.second_round = more;
		p.user = this;
		p.on_tx = on_tx;
		p.before_crash = before;
		p.crash = crash;
		kv_crash_result r{};
		lsmtest::run_in_loop([&] { kv_crash_replay_run(&p, &r); });
		return r;
	}

	void check(const kv_crash_result &r, u64 more)
	{
		u64 expect = 0;
		for (auto &[k, js] : keys)
			expect += js.second <= r.max_seq[js.first];
		for (u32 j = 0; j < r.journals; j++)
			EXPECT_LE(r.durable[j], r.max_seq[j]) << "journal " << j << ": committed records lost";
		EXPECT_EQ(r.found, expect) << "exactly the keys whose records survived";
		if (r.branch == 1) {
			// Branch 1 committed every data journal, so every modelled key must survive.
			EXPECT_EQ(r.found, keys.size()) << "the commit branch keeps every key";
		}
		if (more) {
			// The second round committed all its journals before its crash, so each new key adds
			// one.
			EXPECT_EQ(r.found2, r.found + more) << "the second round adds exactly its keys";
		}
	}
};

inline u64 seed_from_env(u64 dflt)
{
	const char *s = getenv("KV_TEST_SEED");
	// With base 0, a 0x prefix selects hex and a leading 0 octal.
	const u64 seed = s ? strtoull(s, nullptr, 0) : dflt;
	printf("seed %#llx\n", (unsigned long long)seed);
	return seed;
}

inline void cases(u64 base, u32 seeds, u64 txns)
{
	const lsm_options opt = tiny();
	for (u32 s = 0; s < seeds; s++)
		for (int branch : {0, 1})
			for (u32 n : {1u, 3u, 15u}) {
				SCOPED_TRACE(testing::Message() << "seed " << base + s << " branch " << branch << " journals " << n);
				harness h;
				h.seed = base + s;
				// Odd seeds use the Random plan, even seeds LoseAll.
				h.plan = s & 1 ? engine_test::VolatileDisk::Plan::Random : engine_test::VolatileDisk::Plan::LoseAll;
				const u64 more = txns / 10;
				h.check(h.run(n, branch, txns, opt, more), more);
			}
}

} // namespace crash_test
