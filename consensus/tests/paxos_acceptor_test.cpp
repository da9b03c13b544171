// The acceptor answers only once its record is durable, writes the exact
// records, keeps one message waiting, and goes silent above the journal's
// in-flight limit. Peer 2 plays the proposer.
#include <gtest/gtest.h>

#include "paxos_testlib.h"
#include "ruk/log.h"

using namespace pt;

namespace {

constexpr u32 P = 2; // the scripted proposer

std::string rec_promise(u64 n)
{
	std::string r(PAXOS_REC_PROMISE_SIZE, '\0');
	r[0] = PAXOS_REC_PROMISE;
	msg_put_u64(r.data(), 1, n);
	return r;
}

std::string rec_accept(u64 n, u64 i, const std::string &v)
{
	std::string r(PAXOS_REC_ACCEPT_FIXED, '\0');
	r[0] = PAXOS_REC_ACCEPT;
	msg_put_u64(r.data(), 1, n);
	msg_put_u64(r.data(), 9, i);
	msg_put_u32(r.data(), 17, (u32)v.size());
	return r + v;
}

struct Answer {
	u32 type;
	u64 n, i;
};

Answer answer(const std::string &m)
{
	return {type_of(m), field64(m, PAXOS_MSG_OFF_N), field64(m, PAXOS_MSG_OFF_I)};
}

// Brings the node to round `round` through LEARNs of one-byte values.
void advance_to(Node &nd, u64 round)
{
	while (paxos_get_round(&nd.px) < round)
		nd.deliver(P, learn(P, 0, paxos_get_round(&nd.px), "x"));
	nd.drain();
	nd.take(P);
}

TEST(Acceptor, StepsTable)
{
	const u64 N = 0x10002, N2 = 0x20002, N0 = 0x0ffff;
	struct Row {
		const char *name;
		std::function<void(Node &)> setup; // state before the message
		std::string msg;
		std::vector<u32> answers;	   // types answered, in order
		bool record;			   // a record was written
		bool catchup;			   // catch-up started
	};
	const Row rows[] = {
		{"prepare below the promise", [&](Node &nd) { nd.deliver(P, prepare(P, N, 1)); },
		 prepare(P, N0, 1), {PAXOS_MSG_PREPARE_REJECTED}, false, false},
		{"prepare of an older round", [&](Node &nd) { advance_to(nd, 3); }, prepare(P, N, 2),
		 {PAXOS_MSG_PREPARE_REJECTED}, false, false},
		{"prepare of a later round", [](Node &) {}, prepare(P, N, 5), {}, false, true},
		{"duplicate prepare", [&](Node &nd) { nd.deliver(P, prepare(P, N, 1)); },
		 prepare(P, N, 1), {PAXOS_MSG_PREPARE_PROMISED}, false, false},
		{"new prepare", [](Node &) {}, prepare(P, N, 1), {PAXOS_MSG_PREPARE_PROMISED}, true, false},
		{"propose below the accepted n",
		 [&](Node &nd) { nd.deliver(P, propose(P, N2, 1, "v")); }, propose(P, N, 1, "w"),
		 {PAXOS_MSG_PROPOSE_REJECTED}, false, false},
		{"propose below the promise", [&](Node &nd) { nd.deliver(P, prepare(P, N2, 1)); },
		 propose(P, N, 1, "w"), {PAXOS_MSG_PROPOSE_REJECTED}, false, false},
		{"propose of a later round", [](Node &) {}, propose(P, N, 4, "v"), {}, false, true},
		{"duplicate accepted propose", [&](Node &nd) { nd.deliver(P, propose(P, N, 1, "v")); },
		 propose(P, N, 1, "v"), {PAXOS_MSG_PROPOSE_ACCEPTED}, false, false},
		{"new propose", [](Node &) {}, propose(P, N, 1, ""), {PAXOS_MSG_PROPOSE_ACCEPTED}, true,
		 false},
	};
	in_loop([&](ruk_process *p) {
		for (const Row &row : rows) {
			SCOPED_TRACE(row.name);
			Node nd(p, nullptr, true);
			row.setup(nd);
			nd.drain();
			nd.take(P);
			size_t recs = nd.records().size();
			nd.deliver(P, row.msg);
			nd.drain();
			std::vector<u32> got;
			for (const auto &m : nd.take(P))
				got.push_back(type_of(m));
			EXPECT_EQ(got, row.answers);
			EXPECT_EQ(nd.records().size() > recs, row.record);
			EXPECT_EQ(nd.lrn().catchup_target != 0, row.catchup);
		}
	});
}

TEST(Acceptor, RecordsAndAnswersByteForByte)
{
	in_loop([](ruk_process *p) {
		Node nd(p, nullptr, true);
		const std::string v(300, 'q');
		nd.deliver(P, prepare(P, 0x10002, 1));
		// Nothing leaves before the promise record is durable.
		EXPECT_TRUE(nd.take(P).empty());
		nd.drain();
		auto a = nd.take(P);
		ASSERT_EQ(a.size(), 1u);
		EXPECT_EQ(a[0].size(), (size_t)PAXOS_MSG_PROMISED_FIXED);
		EXPECT_EQ(field64(a[0], PAXOS_MSG_OFF_ACC_I), 0u);
		nd.deliver(P, propose(P, 0x10002, 1, v));
		EXPECT_TRUE(nd.take(P).empty());
		nd.complete(1); // the write, not yet the sync
		EXPECT_TRUE(nd.take(P).empty());
		nd.drain();
		a = nd.take(P);
		ASSERT_EQ(a.size(), 1u);
		EXPECT_EQ(a[0], [] {
			std::string m(PAXOS_MSG_HDR_SIZE, '\0');
			msg_propose_accepted(m.data(), 1, 0x10002, 1);
			return m;
		}());
		// A later prepare sees the accepted value in its promise.
		nd.deliver(P, prepare(P, 0x20002, 1));
		nd.drain();
		a = nd.take(P);
		ASSERT_EQ(a.size(), 1u);
		std::string want(PAXOS_MSG_PROMISED_FIXED, '\0');
		msg_prepare_promised(want.data(), 1, 0x20002, 1, 0x10002, 1, (u32)v.size());
		EXPECT_EQ(a[0], want + v);
		const std::vector<std::string> recs = {rec_promise(0x10002), rec_accept(0x10002, 1, v),
						       rec_promise(0x20002)};
		EXPECT_EQ(nd.records(), recs);
	});
}

TEST(Acceptor, SameBallotOtherValueStops)
{
	in_loop([](ruk_process *p) {
		EXPECT_STOPS({
			Node nd(p, nullptr, true);
			nd.deliver(P, propose(P, 0x10002, 1, "one"));
			nd.drain();
			nd.deliver(P, propose(P, 0x10002, 1, "two"));
		});
	});
}

TEST(Acceptor, AcceptCompletingAfterTheRoundMovedOn)
{
	in_loop([](ruk_process *p) {
		Node nd(p, nullptr, true);
		nd.deliver(P, propose(P, 0x10002, 1, "v"));
		// The round is decided (apply early) while the accept is written.
		nd.deliver(P, learn(P, 0x30002, 1, "w"));
		EXPECT_EQ(paxos_get_round(&nd.px), 2u);
		EXPECT_TRUE(nd.take(P).empty());
		nd.drain();
		auto a = nd.take(P);
		ASSERT_EQ(a.size(), 1u);
		EXPECT_EQ(answer(a[0]).type, (u32)PAXOS_MSG_PROPOSE_ACCEPTED);
		EXPECT_EQ(answer(a[0]).n, 0x10002u);
		EXPECT_EQ(answer(a[0]).i, 1u);
		EXPECT_EQ(nd.acc().state, ACCEPTOR_NONE);
		EXPECT_EQ(nd.acc().accepted_n, 0x10002u);
		EXPECT_EQ(nd.acc().accepted_round, 0u);
		// A proposal below that ballot is now rejected in round 2.
		nd.deliver(P, propose(P, 0x10001, 2, "z"));
		nd.drain();
		a = nd.take(P);
		ASSERT_EQ(a.size(), 1u);
		EXPECT_EQ(answer(a[0]).type, (u32)PAXOS_MSG_PROPOSE_REJECTED);
	});
}

TEST(Acceptor, QueueOfOne)
{
	in_loop([](ruk_process *p) {
		Node nd(p, nullptr, true);
		nd.deliver(P, prepare(P, 0x10002, 1)); // being written
		nd.deliver(P, prepare(P, 0x20002, 1)); // waits
		nd.deliver(P, prepare(P, 0x30002, 1)); // replaces it
		EXPECT_NE(nd.acc().queued, nullptr);
		EXPECT_EQ(nd.acc().queued->io_count, 1);
		nd.drain();
		std::vector<u64> ns;
		for (const auto &m : nd.take(P)) {
			EXPECT_EQ(type_of(m), (u32)PAXOS_MSG_PREPARE_PROMISED);
			ns.push_back(field64(m, PAXOS_MSG_OFF_N));
		}
		EXPECT_EQ(ns, (std::vector<u64>{0x10002, 0x30002}));
		EXPECT_EQ(nd.records(), (std::vector<std::string>{rec_promise(0x10002),
								  rec_promise(0x30002)}));
		EXPECT_EQ(nd.acc().queued, nullptr);
		EXPECT_EQ(nd.acc().msg, nullptr);
	});
}

TEST(Acceptor, NothingBeforeTheNodeIdAndClusterId)
{
	in_loop([](ruk_process *p) {
		for (u32 flag : {PAXOS_NODES_F_NODEID, PAXOS_NODES_F_CLUSTER_ID}) {
			Node nd(p, nullptr, true);
			nd.nodes.flags &= ~flag;
			nd.deliver(P, prepare(P, 0x10002, 1));
			nd.deliver(P, learn(P, 0x10002, 1, "v"));
			nd.drain();
			EXPECT_TRUE(nd.take(P).empty());
			EXPECT_EQ(paxos_get_round(&nd.px), 1u);
			EXPECT_TRUE(nd.records().empty());
			nd.nodes.flags |= flag;
		}
	});
}

TEST(Acceptor, SilentAboveTheJournalLimit)
{
	in_loop([](ruk_process *p) {
		Node nd(p, nullptr, true);
		const std::string mib(1 << 20, 'm');
		// Learn records ride the next commit: uncommitted, they pile up,
		// and past the limit further LEARNs are dropped too.
		for (u64 i = 1; i <= 40; i++)
			nd.deliver(P, learn(P, 0, i, mib));
		const u64 used = journal_get_mem_used(&nd.j);
		ASSERT_GT(used, PAXOS_JOURNAL_MEM_LIMIT);
		const u64 round = paxos_get_round(&nd.px);
		EXPECT_LT(round, 40u);
		nd.deliver(P, prepare(P, 0x10002, round));
		nd.deliver(P, propose(P, 0x10002, round, "v"));
		nd.deliver(P, learn(P, 0, round, "w"));
		EXPECT_EQ(paxos_get_round(&nd.px), round);
		EXPECT_EQ(journal_get_mem_used(&nd.j), used) << "a record was added";
		// (LEARNs of later rounds started a catch-up: its requests are
		// not answers.)
		auto answers = [&] {
			std::vector<u32> got;
			for (const auto &m : nd.take(P))
				if (type_of(m) != PAXOS_MSG_LEARN_NEEDED)
					got.push_back(type_of(m));
			return got;
		};
		EXPECT_TRUE(answers().empty());
		nd.drain();
		EXPECT_TRUE(answers().empty());
		// Once the records are durable, answers resume.
		nd.deliver(P, prepare(P, 0x10002, round));
		nd.drain();
		EXPECT_EQ(answers(), std::vector<u32>{PAXOS_MSG_PREPARE_PROMISED});
	});
}

} // namespace
