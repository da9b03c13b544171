// A snapshot of the pool taken at any moment of traffic, walked while the
// traffic goes on, restores into a fresh instance the acceptor, learner,
// members and value cache exactly as they were at that moment.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "paxos_cache.h"
#include "paxos_testlib.h"

using namespace pt;

namespace {

constexpr u32 P = 2;

struct State {
	u64 promised_n, round, accepted_n, accepted_round;
	std::string value;
	u64 learnt_n, learnt_round;
	std::set<std::pair<u32, int>> members; // (id, active)
	std::map<u64, std::string> cache;

	bool operator==(const State &) const = default;
};

State capture(paxos &px, paxos_nodes &nodes)
{
	const acceptor &a = px.acceptor;
	State s{a.promised_n, a.round, a.accepted_n, a.accepted_round,
		std::string((const char *)a.value, a.len), px.learner.learnt_n, px.learner.round,
		{}, {}};
	for (u32 id = 1; id <= 65535 && (int)s.members.size() < nodes.nr_nodes; id++)
		if (paxos_node *n = paxos_nodes_by_id(&nodes, id))
			s.members.emplace(id, n->active);
	for (rb_node *r = rb_first(&px.learner.cache->tree); r; r = rb_next(r)) {
		auto *e = rb_entry(r, paxos_cache_entry, node);
		s.cache[e->round] = std::string((const char *)e->value, e->len);
	}
	return s;
}

using Records = std::vector<std::string>;

void keep_record(const snap_rec_hdr *rec, u32 size, void *arg)
{
	static_cast<Records *>(arg)->emplace_back(reinterpret_cast<const char *>(rec), size);
}

void run(ruk_process *p, u64 seed)
{
	std::mt19937_64 rng(seed);
	Node nd(p, nullptr, true, 3);
	snap_snapshot *snap = nullptr;
	State captured;
	Records recs;
	const int snap_at = 20 + (int)(rng() % 150);
	const u64 ballots[] = {0x10002, 0x20003, 0x30004};
	for (int step = 0; step < 300; step++) {
		if (step == snap_at) {
			snap = snap_pool_snapshot_create(nd.pool);
			ASSERT_NE(snap, nullptr);
			captured = capture(nd.px, nd.nodes);
		}
		const u64 cur = paxos_get_round(&nd.px);
		const u64 n = ballots[rng() % 3];
		const std::string v((n + cur) % 40, (char)('a' + cur % 26)); // one per (n, i)
		switch (rng() % 6) {
		case 0:
			nd.deliver(P, prepare(P, n, cur));
			break;
		case 1:
			nd.deliver(P, propose(P, n, cur, v));
			break;
		case 2:
			// One value per round: the round's letter and a length.
			nd.deliver(P, learn(P, n, cur, std::string(cur % 9, (char)('a' + cur % 26))));
			break;
		default:
			nd.complete(1 + rng() % 4);
			break;
		}
		// Walk the snapshot a step at a time while the traffic goes on.
		if (snap && !snap_pool_snapshot_iterate_finished(snap))
			snap_pool_snapshot_iterate_next(snap, keep_record, &recs);
	}
	ASSERT_NE(snap, nullptr);
	while (snap_pool_snapshot_iterate_next(snap, keep_record, &recs))
		;
	snap_pool_snapshot_release(snap);

	// A fresh, idle instance built by its owner, then the records.
	snap_pool *pool = snap_pool_create();
	paxos_nodes nodes{};
	paxos_nodes_init(&nodes, p, pool, nullptr);
	nodes.flags |= PAXOS_NODES_F_OFFLINE;
	paxos px{};
	paxos_init(&px, p, pool, &nodes, nullptr);
	for (const auto &r : recs)
		ASSERT_EQ(snap_pool_deserialize_one(pool, r.data(), (u32)r.size()), 0);
	snap_pool_fixup(pool);
	EXPECT_TRUE(capture(px, nodes) == captured) << "seed " << seed;
	const acceptor &a = px.acceptor;
	const int want = a.accepted_round && a.accepted_round == a.round ? ACCEPTOR_ACCEPTED
			 : a.promised_n					 ? ACCEPTOR_PROMISED
									 : ACCEPTOR_NONE;
	EXPECT_EQ(a.state, want);
	EXPECT_EQ(px.learner.state, LEARNER_NONE);
	EXPECT_EQ(px.learner.value, nullptr);
	paxos_fini(&px);
	paxos_nodes_fini(&nodes);
	snap_pool_free(pool);
}

TEST(SnapshotState, RestoresTheMomentOfTheSnapshot)
{
	const u64 first = std::random_device{}();
	printf("seed %llu\n", (unsigned long long)first);
	in_loop([&](ruk_process *p) {
		for (u64 s = 0; s < 20; s++) {
			SCOPED_TRACE("seed " + std::to_string(first + s));
			run(p, first + s);
			if (testing::Test::HasFatalFailure())
				return;
		}
	});
}

} // namespace
