// Replay rebuilds what the node answered: after any crash, no promise or
// acceptance it gave and no round it reported durable is forgotten, and
// every value replayed for a round is the one learnt for it before.
//
// PAXOS_REPLAY_SCRIPTS sets the number of seeded scripts; PAXOS_REPLAY_SEED
// the first seed.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "paxos_cache.h"
#include "paxos_testlib.h"
#include "ruk/log.h"

#ifndef PAXOS_REPLAY_SCRIPTS
// Compile-time default for the number of crash scripts; a PAXOS_REPLAY_SCRIPTS environment
// variable, read in CrashModel, takes precedence over it.
#define PAXOS_REPLAY_SCRIPTS 500
#endif

using namespace pt;

namespace {

// The peer that every message is delivered from and whose answers are read; Node makes itself id
// 1, so 2 is always one of its peers.
constexpr u32 P = 2;

// Lays out a raw journal record: one type byte, each word as 8 bytes via msg_put_u64, then, with
// with_len, a 4-byte tail length, then the tail. accept(5, 1, "abc") is 1+8+8+4+3 = 24 bytes, so
// cutting it to 22 keeps a length of 3 with 1 byte behind it; learn_short(1) is 9 bytes.
std::string rec(u8 type, std::initializer_list<u64> words64, const std::string &tail = "",
		bool with_len = false)
{
	std::string r(1, (char)type);
	for (u64 w : words64) {
		char b[8];
		msg_put_u64(b, 0, w);
		r.append(b, 8);
	}
	if (with_len) {
		char b[4];
		msg_put_u32(b, 0, (u32)tail.size());
		r.append(b, 4);
	}
	return r + tail;
}

std::string promise(u64 n)
{
	return rec(PAXOS_REC_PROMISE, {n});
}
std::string accept(u64 n, u64 i, const std::string &v)
{
	return rec(PAXOS_REC_ACCEPT, {n, i}, v, true);
}
std::string learn_full(u64 i, const std::string &v)
{
	return rec(PAXOS_REC_LEARN, {i}, v, true);
}
std::string learn_short(u64 i)
{
	return rec(PAXOS_REC_LEARN, {i});
}

// A manager holding journal "j0" with the given records, durable.
mem_file_mgr *journal_of(ruk_process *p, const std::vector<std::string> &recs)
{
	mem_file_mgr *m = mem_file_mgr_create(MEM_FILE_MANUAL, p);
	mem_file_mgr_set_effect_at_release(m, true);
	gio_file_mgr *g = mem_file_mgr_gio(m);
	journal j{};
	journal_init(&j, p);
	off_co(p, [&] {
		EXPECT_EQ(journal_create(g, "j0", nullptr, nullptr), 0);
		EXPECT_EQ(journal_open(&j, g, "j0", 0, 0, nullptr), 0);
		EXPECT_EQ(journal_replay(
				  &j, [](journal *, void *, const void *, u32) {}, nullptr, nullptr),
			  0);
		journal_disable_compression(&j);
		for (const auto &r : recs)
			journal_add(&j, r.data(), (int)r.size(), nullptr, nullptr);
		journal_commit(&j);
		// Completes file operations until none is left, so the committed records are in the file
		// before it is closed and handed to a Node.
		while (mem_file_mgr_complete(m, SIZE_MAX))
			;
		journal_close(&j, nullptr);
	});
	journal_deinit(&j);
	return m;
}

TEST(Replay, HandMadeJournals)
{
	in_loop([](ruk_process *p) {
		{
			SCOPED_TRACE("promise, accept and a short learn");
			// The short learn of round 1 takes the value of the round 1 accept, so "val" is
			// applied and cached for round 1. The round then moves to 2, which leaves
			// accepted_round at 0 while accepted_n keeps the ballot.
			Node nd(p, journal_of(p, {promise(0x50002), accept(0x70002, 1, "val"),
						  learn_short(1), promise(0x80002)}),
				false);
			EXPECT_EQ(nd.replay_result, 0);
			EXPECT_EQ(nd.acc().promised_n, 0x80002u);
			EXPECT_EQ(nd.acc().accepted_n, 0x70002u);
			EXPECT_EQ(nd.acc().accepted_round, 0u);
			EXPECT_EQ(nd.acc().state, ACCEPTOR_PROMISED);
			EXPECT_EQ(paxos_get_round(&nd.px), 2u);
			EXPECT_EQ(nd.px.proposer.i, 2u);
			ASSERT_EQ(nd.owner.applied.size(), 1u);
			EXPECT_EQ(nd.owner.applied[0].data, "val");
			EXPECT_EQ(nd.owner.applied[0].round, 1u);
			paxos_cache_entry *e = paxos_cache_find(nd.lrn().cache, 1);
			ASSERT_NE(e, nullptr);
			EXPECT_EQ(std::string((const char *)e->value, e->len), "val");
		}
		{
			SCOPED_TRACE("an accept of the current round stays accepted");
			// The full learn of round 1 moves the node to round 2, so the round 2 accept that
			// follows is current and stays ACCEPTED with its value.
			Node nd(p, journal_of(p, {learn_full(1, ""), accept(0x10002, 2, "x")}), false);
			EXPECT_EQ(nd.acc().state, ACCEPTOR_ACCEPTED);
			EXPECT_EQ(nd.acc().accepted_round, 2u);
			EXPECT_EQ(std::string((const char *)nd.acc().value, nd.acc().len), "x");
		}
		{
			SCOPED_TRACE("owner records");
			// Type bytes 32 and 63 reach the owner with the whole record, type byte included,
			// whereas types 3 and 64 in DamagedJournalsStop halt replay.
			const std::string a = std::string(1, (char)32) + "abc",
					  b = std::string(1, (char)63);
			Node nd(p, journal_of(p, {a, b}), false);
			ASSERT_EQ(nd.owner.applied.size(), 2u);
			EXPECT_EQ(nd.owner.applied[0].type, 32u);
			EXPECT_EQ(nd.owner.applied[0].data, a);
			EXPECT_EQ(nd.owner.applied[1].type, 63u);
			EXPECT_EQ(nd.owner.applied[1].data, b);
		}
	});
}

TEST(Replay, DamagedJournalsStop)
{
	// Each row is a journal that replay must refuse. By rec's layout, a promise is 9 bytes (so 8
	// is short), learn_full(1, "abc") is 16 bytes (cut to 15), and learn_short(1) + "x" is 10
	// bytes, neither a short nor a full learn.
	const struct {
		const char *name;
		std::vector<std::string> recs;
	} rows[] = {
		{"record type 3", {std::string(1, (char)3)}},
		{"record type 64", {std::string(1, (char)64)}},
		{"short promise", {promise(5).substr(0, 8)}},
		{"promise going down", {promise(9), promise(5)}},
		{"accept length beyond the record", {accept(5, 1, "abc").substr(0, 22)}},
		{"accept of a later round", {accept(5, 2, "abc")}},
		{"accept below the promise", {promise(9), accept(5, 1, "abc")}},
		{"learn of 10 bytes", {learn_short(1) + "x"}},
		{"learn length beyond the record", {learn_full(1, "abc").substr(0, 15)}},
		{"learn of a later round", {learn_full(2, "abc")}},
		{"short learn of another round than accepted",
		 {accept(5, 1, "v"), learn_full(1, "v"), learn_short(2)}},
		{"short learn with nothing accepted", {learn_short(1)}},
	};
	in_loop([&](ruk_process *p) {
		for (const auto &row : rows) {
			SCOPED_TRACE(row.name);
			EXPECT_STOPS({ Node nd(p, journal_of(p, row.recs), false); });
		}
	});
}

// ---- the crash-replay model ----

std::string value_of(u64 n, u64 i)
{
	// The value depends only on (n, i), so any value a node accepted or replayed can be recomputed
	// from its ballot and round. When h % 7 is 0 it is empty; otherwise it is 1 to 61 copies of
	// one letter.
	u64 h = (n * 0x9E3779B97F4A7C15ull) ^ (i * 0xC2B2AE3D27D4EB4Full);
	h ^= h >> 29;
	if (h % 7 == 0)
		return "";
	return std::string(1 + h % 61, (char)('a' + h % 26));
}

// Collects what the live incarnations answered or made durable, which every later replay must
// still honour.
struct Model {
	u64 gen = 0;				// the live incarnation
	u64 max_promised = 0;			// highest n answered PREPARE_PROMISED
	std::vector<std::pair<u64, u64>> accepted; // (n, i) answered PROPOSE_ACCEPTED
	u64 durable_round = 0;			// every round up to it durably learnt
	std::map<u64, u64> decided_n;		// round -> ballot the script learns it with
	std::map<u64, std::string> values;	// round -> value applied
};

// Handed to a journal callback; gen ties it to the incarnation that added it, and round is the
// node's round right after the learn.
struct Marker {
	Model *m;
	u64 gen;
	u64 round;
};

// An owner record after a LEARN: once it is durable, so is every learn
// record before it.
void add_marker(Node &nd, Model &m)
{
	// Read after the learn has been delivered, so r - 1 is the highest round learnt so far; for
	// example, a learn of round 4 leaves r at 5, and once the marker is durable so is round 4.
	u64 r = paxos_get_round(&nd.px);
	std::string rec(1, (char)PAXOS_REC_OWNER_FIRST);
	journal_add(
		&nd.j, rec.data(), (int)rec.size(),
		[](journal *, void *arg, u32 kind, const void *, u32) {
			auto *mk = static_cast<Marker *>(arg);
			// Only a zero kind from the live incarnation counts; markers of a crashed node keep
			// the old gen and never move durable_round. The max keeps durable_round from going
			// back.
			if (!kind && mk->gen == mk->m->gen && mk->round - 1 > mk->m->durable_round)
				mk->m->durable_round = mk->round - 1;
			delete mk;
		},
		new Marker{&m, m.gen, r});
}

// Reads the live incarnation's answers and applies into the model.
void observe(Node &nd, Model &m, size_t &applied_seen)
{
	for (const auto &a : nd.take(P)) {
		u64 n = field64(a, PAXOS_MSG_OFF_N), i = field64(a, PAXOS_MSG_OFF_I);
		if (type_of(a) == PAXOS_MSG_PREPARE_PROMISED)
			m.max_promised = std::max(m.max_promised, n);
		else if (type_of(a) == PAXOS_MSG_PROPOSE_ACCEPTED)
			m.accepted.emplace_back(n, i);
	}
	// applied_seen carries over between calls, so each applied entry is checked once; after a
	// crash it restarts at 0 for the new node's list.
	for (; applied_seen < nd.owner.applied.size(); applied_seen++) {
		const auto &ap = nd.owner.applied[applied_seen];
		if (ap.type != PAXOS_APPLY_VALUE)
			continue;
		// The first value seen for a round stays in the model; a later apply of that round with
		// other data fails here, including one replayed after a crash.
		auto [it, fresh] = m.values.emplace(ap.round, ap.data);
		ASSERT_EQ(it->second, ap.data) << "round " << ap.round << " replayed another value";
	}
}

void check_after_replay(Node &nd, const Model &m)
{
	ASSERT_EQ(nd.replay_result, 0);
	const acceptor &a = nd.acc();
	ASSERT_GE(a.promised_n, m.max_promised) << "a promise was forgotten";
	const u64 round = paxos_get_round(&nd.px);
	for (auto [n, i] : m.accepted) {
		// Acceptances of earlier rounds are dropped once their round is learnt, so only those of
		// the current round have to survive.
		if (i != round)
			continue;
		ASSERT_EQ(a.accepted_round, i) << "an acceptance was forgotten";
		ASSERT_GE(a.accepted_n, n) << "an acceptance went back";
		// Proposals always carry value_of(n, i), so the kept value must be the one for the kept
		// ballot.
		ASSERT_EQ(std::string((const char *)a.value, a.len), value_of(a.accepted_n, i));
	}
	// Every round up to durable_round was learnt durably, so replay must end past it.
	ASSERT_GT(round, m.durable_round) << "a durable learn was lost";
}

void run_script(ruk_process *p, u64 seed)
{
	std::mt19937_64 rng(seed);
	Model m;
	// Crashed nodes stay alive until the script ends; their Markers still complete but carry an
	// old gen.
	std::vector<std::unique_ptr<Node>> dead;
	auto nd = std::make_unique<Node>(p, nullptr, true);
	size_t seen = 0;
	const u64 ballots[] = {0x10002, 0x20002, 0x20003, 0x30002, 0x40002};
	auto ballot = [&] { return ballots[rng() % 5]; };
	auto near_round = [&](u64 cur) {
		u64 r = rng() % 10;
		// One draw in ten moves to cur - 1 (only when cur > 1), one in ten to cur + 1, the rest
		// stay on cur.
		return r == 0 && cur > 1 ? cur - 1 : r == 1 ? cur + 1 : cur;
	};
	for (int step = 0; step < 150; step++) {
		const u64 cur = paxos_get_round(&nd->px);
		// Of twelve outcomes: 2 prepare, 3 propose, 2 learn, 1 commit, 3 complete, and the rest
		// crash one time in three.
		switch (rng() % 12) {
		case 0:
		case 1:
			nd->deliver(P, prepare(P, ballot(), near_round(cur)));
			break;
		case 2:
		case 3:
		case 4: {
			u64 n = ballot(), i = near_round(cur);
			nd->deliver(P, propose(P, n, i, value_of(n, i)));
			break;
		}
		case 5:
		case 6: {
			u64 i = near_round(cur);
			// One ballot per round, so every learn of a round carries the same value_of value.
			auto [it, fresh] = m.decided_n.emplace(i, ballot());
			// On the first learn of a round, half the time it reuses the ballot the node has
			// accepted for it, which the journal may record as a short learn.
			if (fresh && nd->acc().accepted_round == i && rng() % 2)
				it->second = nd->acc().accepted_n; // the short record
			nd->deliver(P, learn(P, it->second, i, value_of(it->second, i)));
			add_marker(*nd, m);
			break;
		}
		case 7:
			journal_commit(&nd->j);
			break;
		case 8:
		case 9:
		case 10:
			nd->complete(1 + rng() % 3);
			break;
		default: {
			if (rng() % 3)
				break;
			// The copy is cut at a random point; bumping gen first makes the old node's pending
			// Markers ignored.
			mem_file_mgr *copy = mem_file_mgr_crash_copy(nd->mem, rng());
			m.gen++;
			dead.push_back(std::move(nd));
			nd = std::make_unique<Node>(p, copy, false);
			seen = 0;
			// Observed before checking, so values the replay applied are compared to those applied
			// before the crash.
			observe(*nd, m, seen);
			check_after_replay(*nd, m);
			if (testing::Test::HasFatalFailure())
				return;
		}
		}
		observe(*nd, m, seen);
		if (testing::Test::HasFatalFailure())
			return;
	}
}

TEST(Replay, CrashModel)
{
	const char *env = getenv("PAXOS_REPLAY_SEED");
	// Without PAXOS_REPLAY_SEED the first seed is random; it is printed so a failing run can be
	// repeated, script s using first + s.
	const u64 first = env ? strtoull(env, nullptr, 0) : std::random_device{}();
	const u64 scripts = getenv("PAXOS_REPLAY_SCRIPTS")
				    ? strtoull(getenv("PAXOS_REPLAY_SCRIPTS"), nullptr, 0)
				    : PAXOS_REPLAY_SCRIPTS;
	printf("PAXOS_REPLAY_SEED=%llu\n", (unsigned long long)first);
	// Torn transactions are expected here: keep the journal's notes out.
	const int level = __ruk_log_level;
	// Every script runs with logging off; the old level is restored after the loop.
	__ruk_log_level = -1;
	in_loop([&](ruk_process *p) {
		for (u64 s = 0; s < scripts; s++) {
			SCOPED_TRACE("seed " + std::to_string(first + s));
			run_script(p, first + s);
			if (testing::Test::HasFatalFailure())
				return;
		}
	});
	__ruk_log_level = level;
}

} // namespace
