// Crash and replay of the key-value store on a disk with a volatile cache:
// nothing a commit made durable is lost, and no key whose record did not
// survive comes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "kv_env.h"
#include "ruk/random.h"
#include "volatile_disk.h"

using kvtest::kv_env;

namespace {

using key = std::pair<u64, u64>;

struct written {
	u32 journal;
	u64 seq;
};

// Keys written and their (journal, sequence); keys are random and distinct.
struct crash_model {
	std::map<key, written> keys;

	// The keys whose records the journals kept: sequence <= M of their journal.
	std::set<key> surviving(const std::vector<u64> &max_seq) const
	{
		std::set<key> out;
		for (auto &[k, w] : keys)
			if (w.seq <= max_seq[w.journal])
				out.insert(k);
		return out;
	}
};

void write_random(kv_env &e, ruk_rand_state &rs, crash_model &m, u32 n, int count)
{
	for (int i = 0; i < count; i++) {
		const key k{ruk_random(&rs), ruk_random(&rs)};
		const u32 j = u32(ruk_rand_range(&rs, 0, n - 1));
		std::string v(ruk_rand_range(&rs, 1, 64), char('A' + i % 26));
		u64 seq = 0;
		ASSERT_EQ(e.put(j, k.first, k.second, v, &seq), 0);
		m.keys[k] = {j, seq};
	}
}

std::set<key> keys_of(kv_env &e)
{
	std::set<key> out;
	for (auto &[k, v] : e.scan())
		out.insert(k);
	return out;
}

u64 seed_from_env(u64 dflt)
{
	const char *s = getenv("KV_TEST_SEED");
	const u64 seed = s ? strtoull(s, nullptr, 0) : dflt;
	printf("seed %#llx\n", (unsigned long long)seed);
	return seed;
}

enum class branch { flush, commit };

void crash_case(u64 seed, branch b, u32 n, int txns, engine_test::VolatileDisk::Plan plan)
{
	lsmtest::run_in_loop([&] {
		engine_test::VolatileDisk vd(u64(512) * 64, 64, false);
		kv_env e(vd.disk(), 64);
		ruk_rand_state rs;
		ruk_srandom(&rs, seed);
		crash_model m;
		e.open(n);
		e.format_and_start();
		write_random(e, rs, m, n, txns);
		if (b == branch::flush) {
			ASSERT_EQ(lsm_db_flush(&e.kv.db), 0);
			ASSERT_EQ(stor_journal_commit(&e.kv.journals[0].j, ~0ull), 0);
		} else {
			for (stor_journal *d : e.data)
				ASSERT_EQ(stor_journal_commit(d, ~0ull), 0);
		}
		std::vector<u64> durable(n);
		for (u32 j = 0; j < n; j++)
			durable[j] = e.data[j]->durable_seq;
		e.close();
		vd.crash(plan, seed);

		ASSERT_EQ(e.reopen(n), 0);
		std::vector<u64> max_seq(n);
		for (u32 j = 0; j < n; j++) {
			max_seq[j] = stor_journal_get_max_seq(e.data[j]);
			EXPECT_LE(durable[j], max_seq[j]) << "journal " << j << ": committed records lost";
		}
		kv_storage_start(&e.kv);
		const std::set<key> found = keys_of(e);
		EXPECT_EQ(found, m.surviving(max_seq));
		if (b == branch::commit) {
			EXPECT_EQ(found.size(), m.keys.size());
		}

		// Second round: everything new is committed, so all of it comes back.
		crash_model more;
		write_random(e, rs, more, n, txns / 4);
		for (stor_journal *d : e.data)
			ASSERT_EQ(stor_journal_commit(d, ~0ull), 0);
		e.close();
		vd.crash(engine_test::VolatileDisk::Plan::LoseAll);
		ASSERT_EQ(e.reopen(n), 0);
		kv_storage_start(&e.kv);
		EXPECT_EQ(keys_of(e).size(), found.size() + more.keys.size());
		e.close();
	});
}

} // namespace

TEST(KvStoreCrash, CommittedRecordsSurviveAndLostOnesStayLost)
{
	using Plan = engine_test::VolatileDisk::Plan;
	const u64 seed = seed_from_env(0xC0FFEE);
	for (u64 s = 0; s < 2; s++)
		for (branch b : {branch::flush, branch::commit})
			for (u32 n : {1u, 3u, 15u}) {
				SCOPED_TRACE(testing::Message() << "seed " << seed + s << " branch "
								<< (b == branch::flush ? "flush" : "commit") << " journals " << n);
				crash_case(seed + s, b, n, 6000, s ? Plan::Random : Plan::LoseAll);
			}
}
