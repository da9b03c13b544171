// The learner writes the short record only when the local acceptor holds the
// very value, applies at once, tells the owner, and takes batches in order.
#include <gtest/gtest.h>

#include "paxos_cache.h"
#include "paxos_testlib.h"

using namespace pt;

namespace {

constexpr u32 P = 2;

TEST(Learner, ShortRecordOnlyForTheAcceptedValue)
{
	const u64 N = 0x10002, N2 = 0x20002;
	struct Row {
		const char *name;
		u64 accept_n;		// 0: nothing accepted
		std::string accepted;
		u64 learn_n;
		std::string learnt;
		size_t rec_size;
	} rows[] = {
		{"accepted here under that ballot", N, "value", N, "value", 9},
		{"accepted under another ballot", N, "value", N2, "value", 13 + 5},
		{"nothing accepted", 0, "", N, "value", 13 + 5},
		{"learnt through catch-up (n 0)", N, "value", 0, "value", 13 + 5},
		{"same ballot, other bytes", N, "value", N, "VALUE", 13 + 5},
	};
	in_loop([&](ruk_process *p) {
		for (const Row &row : rows) {
			SCOPED_TRACE(row.name);
			Node nd(p, nullptr, true);
			if (row.accept_n)
				nd.deliver(P, propose(P, row.accept_n, 1, row.accepted));
			nd.drain();
			nd.deliver(P, learn(P, row.learn_n, 1, row.learnt));
			nd.drain();
			auto recs = nd.records();
			ASSERT_FALSE(recs.empty());
			EXPECT_EQ(recs.back().size(), row.rec_size);
			EXPECT_EQ(recs.back()[0], PAXOS_REC_LEARN);
			EXPECT_EQ(msg_get_u64(recs.back().data(), 1), 1u);
		}
	});
}

TEST(Learner, AppliesEarlyAndTellsTheOwner)
{
	in_loop([](ruk_process *p) {
		Node nd(p, nullptr, true);
		nd.deliver(P, learn(P, 0x10002, 1, "first"));
		// Applied before its record is durable.
		ASSERT_EQ(nd.owner.applied.size(), 1u);
		EXPECT_EQ(nd.owner.applied[0].type, (u32)PAXOS_APPLY_VALUE);
		EXPECT_EQ(nd.owner.applied[0].round, 1u);
		EXPECT_EQ(nd.owner.applied[0].data, "first");
		EXPECT_EQ(nd.owner.failed, std::vector<int>{PAXOS_FAIL_OTHER_VALUE});
		EXPECT_EQ(paxos_get_round(&nd.px), 2u);
		EXPECT_EQ(nd.px.rounds_completed, 1u);
		EXPECT_EQ(nd.acc().round, 2u);
		EXPECT_EQ(nd.px.proposer.i, 2u);
		// The value sits in the cache under its round.
		paxos_cache_entry *e = paxos_cache_find(nd.lrn().cache, 1);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(std::string((const char *)e->value, e->len), "first");
		// A repeated LEARN of a past round with the same value is no news.
		nd.deliver(P, learn(P, 0x10002, 1, "first"));
		EXPECT_EQ(nd.owner.applied.size(), 1u);
		nd.drain();
	});
}

TEST(Learner, AppliesWhenDurableWithoutEarlyApply)
{
	in_loop([](ruk_process *p) {
		Node nd(p, nullptr, true);
		nd.lrn().apply_early = 0;
		nd.deliver(P, learn_batch(P, 1, {"a", "b"}));
		EXPECT_TRUE(nd.owner.applied.empty());
		EXPECT_EQ(nd.lrn().state, LEARNER_LEARNING);
		nd.drain();
		// Only the current round was taken; the rest waits for a request.
		ASSERT_EQ(nd.owner.applied.size(), 1u);
		EXPECT_EQ(nd.owner.applied[0].data, "a");
		EXPECT_EQ(paxos_get_round(&nd.px), 2u);
	});
}

TEST(Learner, OtherValueForAPastRoundStops)
{
	in_loop([](ruk_process *p) {
		EXPECT_STOPS({
			Node nd(p, nullptr, true);
			nd.deliver(P, learn(P, 0x10002, 1, "one"));
			nd.deliver(P, learn(P, 0x10002, 1, "two"));
		});
	});
}

TEST(Learner, BatchOfAllValuesInOrder)
{
	in_loop([](ruk_process *p) {
		Node nd(p, nullptr, true);
		std::vector<std::string> vals;
		for (int i = 0; i < PAXOS_CATCHUP_BATCH_VALUES; i++)
			vals.push_back("v" + std::to_string(i));
		nd.deliver(P, learn_batch(P, 1, vals));
		ASSERT_EQ(nd.owner.applied.size(), vals.size());
		for (size_t i = 0; i < vals.size(); i++) {
			EXPECT_EQ(nd.owner.applied[i].round, i + 1);
			EXPECT_EQ(nd.owner.applied[i].data, vals[i]);
		}
		nd.drain();
		EXPECT_EQ(nd.records().size(), vals.size());
	});
}

} // namespace
