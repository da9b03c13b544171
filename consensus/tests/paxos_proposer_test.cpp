// The proposer on the simulated network in virtual time. Node 1 proposes;
// the acceptors that count are scripted endpoints played by each scenario,
// so the scenario decides every answer and reads every message sent. Node 1
// itself is an inactive member: its own acceptor answers (through the
// self-link) never count, and its learner applies the decided values.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "journal.h"
#include "mem_file_mgr.h"
#include "paxos.h"
#include "ruk/clock.h"
#include "ruk/log.h"
#include "ruk/random.h"
#include "node_teardown.h"
#include "sim_net.h"

namespace {

using simnet::addr_of;
using simnet::net;

constexpr u32 ME = 1;

std::string fixed(u32 size)
{
	return std::string(size, '\0');
}

u64 f64(const std::string &m, u32 off)
{
	return msg_get_u64(m.data(), off);
}

std::string value_of(const std::string &m)
{
	return m.substr(PAXOS_MSG_OFF_VALUE, msg_get_u32(m.data(), PAXOS_MSG_OFF_LEN));
}

struct Member {
	u32 id;
	bool active;
};

using apply_fn = void (*)(void *owner, u32 type, const void *data, u32 len);

// A node on the simulated network (endpoint `me`) with a Paxos instance whose
// journal lives on an in-memory manager in loop mode.
struct Inst {
	ruk_process *p;
	snap_pool *pool = snap_pool_create();
	paxos_nodes nodes{};
	paxos px{};
	mem_file_mgr *mem;
	journal j{};

	Inst(ruk_process *proc, net &sim, u32 me, const std::vector<Member> &members, void *owner,
	     apply_fn apply)
		: p(proc)
	{
		mem = mem_file_mgr_create(MEM_FILE_LOOP, p);
		paxos_nodes_init(&nodes, p, pool, owner);
		sim.attach(&nodes, me);
		for (const Member &m : members) {
			ruk_netaddr a = addr_of(m.id);
			u32 flags = PAXOS_NODE_CONNECT | (m.active ? PAXOS_NODE_ACTIVE : 0);
			EXPECT_EQ(paxos_nodes_add(&nodes, m.id, &a, flags), 0);
		}
		paxos_nodes_set_nodeid(&nodes, me);
		const u8 cluster[16] = {4, 5};
		paxos_nodes_set_cluster_id(&nodes, cluster);
		px.owner = owner;
		paxos_init(&px, p, pool, &nodes, nullptr);
		gio_file_mgr *g = mem_file_mgr_gio(mem);
		journal_init(&j, p);
		EXPECT_EQ(journal_create(g, "j0", nullptr, nullptr), 0);
		EXPECT_EQ(journal_open(&j, g, "j0", 0, 0, nullptr), 0);
		paxos_journal_set(&px, &j);
		EXPECT_EQ(paxos_journal_replay(&px, apply), 0);
		journal_set_auto_commit(&j, 5);
	}
	~Inst() { simnet::teardown_node(&j, &px, &nodes, pool, mem); }
	Inst(const Inst &) = delete;
	Inst &operator=(const Inst &) = delete;
};

// Node 1 among `members`, the others scripted endpoints.
struct T {
	ruk_process *p;
	net sim;
	std::vector<std::string> log; // what the owner was told
	std::vector<u64> log_ms;      // when, from t0
	u64 t0 = 0;		      // start of the scenario (ms)
	Inst in;
	paxos_nodes &nodes = in.nodes;
	paxos &px = in.px;

	T(ruk_process *proc, const std::vector<Member> &members)
		: p(proc), sim(proc, 7), in(proc, sim, ME, members, this, apply)
	{
		for (const Member &m : members)
			if (m.id != ME)
				sim.add_endpoint(m.id);
		px.own_commit = [](void *o, const void *v, u32 len) {
			static_cast<T *>(o)->note("commit " + std::string((const char *)v, len));
		};
		px.round_failed = [](void *o, int code) {
			static_cast<T *>(o)->note("failed " + std::to_string(code));
		};
		EXPECT_TRUE(net::wait_until(
			[&] {
				for (const Member &m : members)
					if (!sim.connected(ME, m.id))
						return false;
				return true;
			},
			10000));
		t0 = now();
	}
	static void apply(void *o, u32 type, const void *v, u32 len)
	{
		static_cast<T *>(o)->note("apply " + std::to_string(type) + " " +
					  std::string((const char *)v, len));
	}

	static u64 now() { return get_abs_time_ms(); }
	void note(std::string s)
	{
		log.push_back(std::move(s));
		log_ms.push_back(now() - t0);
	}
	// When `ep` received messages of `type`, from t0 (the links have no delay).
	std::vector<u64> arrivals(u32 ep, u32 type)
	{
		std::vector<u64> at;
		for (const simnet::event &e : sim.events())
			if (e.kind == simnet::event_kind::deliver && e.to == ep && e.type == type)
				at.push_back(e.time_ms - t0);
		return at;
	}
	proposer &pr() { return px.proposer; }

	void propose(const std::string &v)
	{
		paxos_propose(&px, (u32)v.size(), v.data());
		net::run_for(1);
	}
	// The messages of `type` that endpoint `ep` received since the last take.
	std::vector<std::string> take(u32 ep, u32 type)
	{
		std::vector<std::string> got;
		auto &in = sim.inbox(ep);
		for (auto it = in.begin(); it != in.end();) {
			if (it->type() == type) {
				got.emplace_back(it->bytes.begin(), it->bytes.end());
				it = in.erase(it);
			} else {
				++it;
			}
		}
		return got;
	}
	// Which of the endpoints got a message of `type` since the last take.
	std::vector<u32> who_got(const std::vector<u32> &eps, u32 type)
	{
		std::vector<u32> v;
		for (u32 ep : eps)
			if (!take(ep, type).empty())
				v.push_back(ep);
		return v;
	}
	// Forgets what the endpoints received so far.
	void clear()
	{
		for (u32 id = 2; id <= 5; id++)
			if (sim.connected(ME, id))
				sim.inbox(id).clear();
	}
	void say(u32 from, const std::string &m)
	{
		sim.send_bytes(from, ME, std::vector<u8>(m.begin(), m.end()));
		net::run_for(1);
	}

	// Scripted answers to the proposal as it stands.
	void promise(u32 from, u64 acc_n = 0, u64 acc_i = 0, const std::string &v = "")
	{
		std::string m = fixed(PAXOS_MSG_PROMISED_FIXED);
		msg_prepare_promised(m.data(), from, pr().n, pr().i, acc_n, acc_i, (u32)v.size());
		say(from, m + v);
	}
	void reject_prepare(u32 from, u64 promised_n, u64 cur_i = 0)
	{
		std::string m = fixed(PAXOS_MSG_REJECTED_SIZE);
		msg_prepare_rejected(m.data(), from, pr().n, pr().i, promised_n,
				     cur_i ? cur_i : pr().i);
		say(from, m);
	}
	void accept(u32 from)
	{
		std::string m = fixed(PAXOS_MSG_HDR_SIZE);
		msg_propose_accepted(m.data(), from, pr().n, pr().i);
		say(from, m);
	}
	void reject_propose(u32 from, u64 promised_n, u64 cur_i = 0)
	{
		std::string m = fixed(PAXOS_MSG_REJECTED_SIZE);
		msg_propose_rejected(m.data(), from, pr().n, pr().i, promised_n,
				     cur_i ? cur_i : pr().i);
		say(from, m);
	}
	void learn(u32 from, u64 n, u64 i, const std::string &v)
	{
		std::string m = fixed(PAXOS_MSG_VALUE_FIXED);
		msg_learn(m.data(), from, n, i, (u32)v.size());
		say(from, m + v);
	}
	// Waits for the owner's log to reach `count` lines.
	bool told(size_t count, u32 max_ms = 1000)
	{
		return net::wait_until([&] { return log.size() >= count; }, max_ms);
	}
	// A full win of round i with v from peers a and b: PREPARE, PROPOSE, LEARN.
	void win_full(const std::string &v, u32 a, u32 b)
	{
		size_t before = log.size();
		propose(v);
		EXPECT_EQ(take(a, PAXOS_MSG_PREPARE).size(), 1u);
		promise(a);
		promise(b);
		EXPECT_EQ(take(a, PAXOS_MSG_PROPOSE).size(), 1u);
		accept(a);
		accept(b);
		ASSERT_TRUE(told(before + 1));
		EXPECT_EQ(log.back(), "commit " + v);
		clear();
	}
};

const std::vector<Member> three = {{1, false}, {2, true}, {3, true}, {4, true}};
const std::vector<u32> peers = {2, 3, 4};

struct Row {
	const char *name;
	std::vector<Member> members;
	std::function<void(T &)> script;
	const char *stop = nullptr; // the run must stop with this text
};

// Two promises report values accepted in this round under different
// ballots, the highest first or last: the proposer adopts the value of the
// highest, whatever the order.
Row adoption(const char *name, bool highest_first)
{
	return {name, three, [highest_first](T &t) {
			t.propose("v");
			const u32 high = highest_first ? 2 : 3, low = 5 - high;
			if (highest_first)
				t.promise(high, 0x20004, 1, "w2");
			t.promise(low, 0x10003, 1, "w1");
			if (!highest_first)
				t.promise(high, 0x20004, 1, "w2");
			auto prop = t.take(2, PAXOS_MSG_PROPOSE);
			ASSERT_EQ(prop.size(), 1u);
			EXPECT_EQ(value_of(prop[0]), "w2") << "adopted another value than the "
							      "highest ballot's";
			t.accept(2);
			t.accept(3);
			ASSERT_TRUE(t.told(2));
			EXPECT_EQ(t.log, (std::vector<std::string>{"apply 2 w2", "failed 2"}));
		}};
}

const Row rows[] = {
	{"two promises and two acceptances decide", three,
	 [](T &t) {
		 t.propose("v");
		 auto prep = t.take(2, PAXOS_MSG_PREPARE);
		 ASSERT_EQ(prep.size(), 1u);
		 EXPECT_EQ(f64(prep[0], PAXOS_MSG_OFF_N), 0x10001u);
		 EXPECT_EQ(f64(prep[0], PAXOS_MSG_OFF_I), 1u);
		 t.promise(2);
		 t.promise(2); // counted once
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PROPOSE).empty());
		 t.promise(3);
		 auto prop = t.take(4, PAXOS_MSG_PROPOSE);
		 ASSERT_EQ(prop.size(), 1u);
		 EXPECT_EQ(value_of(prop[0]), "v");
		 EXPECT_EQ(t.who_got({2, 3}, PAXOS_MSG_PROPOSE), (std::vector<u32>{2, 3}));
		 t.accept(2);
		 t.accept(2);
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_LEARN).empty());
		 t.accept(3);
		 auto learn = t.take(4, PAXOS_MSG_LEARN);
		 ASSERT_EQ(learn.size(), 1u);
		 EXPECT_EQ(value_of(learn[0]), "v");
		 ASSERT_TRUE(t.told(1));
		 EXPECT_EQ(t.log, (std::vector<std::string>{"commit v"}));
		 EXPECT_EQ(paxos_get_round(&t.px), 2u);
		 EXPECT_EQ(t.pr().state, PROPOSER_IDLE);
	 }},
	{"two rejections prepare again above the highest rejected ballot", three,
	 [](T &t) {
		 t.propose("v");
		 t.clear();
		 t.reject_prepare(2, 0x50007);
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PREPARE).empty());
		 t.reject_prepare(3, 0x30002);
		 // A new ballot goes to every node, also those that rejected.
		 auto prep = t.take(2, PAXOS_MSG_PREPARE);
		 ASSERT_EQ(prep.size(), 1u);
		 EXPECT_EQ(f64(prep[0], PAXOS_MSG_OFF_N), 0x60001u);
		 EXPECT_EQ(t.who_got({3, 4}, PAXOS_MSG_PREPARE), (std::vector<u32>{3, 4}));
		 // Rejections of a propose go back to the prepare phase likewise.
		 t.promise(2);
		 t.promise(4);
		 t.take(2, PAXOS_MSG_PROPOSE);
		 t.reject_propose(2, 0x90003);
		 t.reject_propose(4, 0x90003);
		 prep = t.take(3, PAXOS_MSG_PREPARE);
		 ASSERT_EQ(prep.size(), 1u);
		 EXPECT_EQ(f64(prep[0], PAXOS_MSG_OFF_N), 0xa0001u);
		 EXPECT_TRUE(t.log.empty());
	 }},
	{"silent acceptors: resends every 5 s, then round-failed(1) at 30 s", three,
	 [](T &t) {
		 t.propose("v");
		 ASSERT_TRUE(t.told(1, 40000));
		 EXPECT_EQ(t.arrivals(3, PAXOS_MSG_PREPARE),
			   (std::vector<u64>{0, 5000, 10000, 15000, 20000, 25000}));
		 EXPECT_EQ(t.log_ms[0], 30000u);
		 EXPECT_EQ(t.log, (std::vector<std::string>{"failed 1"}));
		 EXPECT_EQ(t.pr().state, PROPOSER_IDLE);
		 EXPECT_EQ(t.pr().resends, 6);
	 }},
	{"a propose is resent only to the nodes that have not answered it", three,
	 [](T &t) {
		 t.propose("v");
		 t.promise(2);
		 t.promise(3);
		 t.accept(2);
		 t.take(2, PAXOS_MSG_PROPOSE);
		 t.take(3, PAXOS_MSG_PROPOSE);
		 t.take(4, PAXOS_MSG_PROPOSE);
		 net::run_for(5000);
		 EXPECT_EQ(t.who_got(peers, PAXOS_MSG_PROPOSE), (std::vector<u32>{3, 4}));
		 t.accept(4);
		 ASSERT_TRUE(t.told(1));
		 EXPECT_EQ(t.log, (std::vector<std::string>{"commit v"}));
	 }},
	{"a round won by another node: apply(2), round-failed(2), with or without a proposal",
	 three,
	 [](T &t) {
		 t.learn(2, 0x10002, 1, "w");
		 ASSERT_TRUE(t.told(2));
		 t.propose("v");
		 t.promise(2);
		 t.learn(3, 0x20003, 2, "x");
		 ASSERT_TRUE(t.told(4));
		 EXPECT_EQ(t.log, (std::vector<std::string>{"apply 2 w", "failed 2", "apply 2 x",
							    "failed 2"}));
		 EXPECT_EQ(t.pr().state, PROPOSER_IDLE);
		 // The ended proposal sends nothing more and never times out.
		 t.who_got(peers, PAXOS_MSG_PREPARE);
		 net::run_for(31000);
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PREPARE).empty());
		 EXPECT_EQ(t.log.size(), 4u);
	 }},
	{"fast path within 10 s of the streak's start, a full prepare after", three,
	 [](T &t) {
		 t.win_full("a", 2, 3);
		 u64 n = t.pr().n;
		 net::run_for(4000);
		 t.propose("b");
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PREPARE).empty());
		 auto prop = t.take(2, PAXOS_MSG_PROPOSE);
		 ASSERT_EQ(prop.size(), 1u);
		 EXPECT_EQ(f64(prop[0], PAXOS_MSG_OFF_N), n);
		 EXPECT_EQ(f64(prop[0], PAXOS_MSG_OFF_I), 2u);
		 t.accept(3);
		 t.accept(4);
		 ASSERT_TRUE(t.told(2));
		 EXPECT_EQ(t.log.back(), "commit b");
		 net::run_for(6100); // 10 s after the streak started with round 1
		 t.propose("c");
		 auto prep = t.take(4, PAXOS_MSG_PREPARE);
		 ASSERT_EQ(prep.size(), 1u);
		 EXPECT_GT(f64(prep[0], PAXOS_MSG_OFF_N), n);
		 EXPECT_EQ(f64(prep[0], PAXOS_MSG_OFF_I), 3u);
	 }},
	{"a lost round ends the streak", three,
	 [](T &t) {
		 t.win_full("a", 2, 3);
		 t.learn(2, 0x20002, 2, "w");
		 ASSERT_TRUE(t.told(3));
		 t.propose("b");
		 EXPECT_EQ(t.who_got(peers, PAXOS_MSG_PREPARE), peers);
	 }},
	adoption("adoption: the value accepted under the highest ballot is proposed", true),
	adoption("adoption: promises of the lowest ballot first, the highest's value is proposed",
		 false),
	{"a value accepted in an earlier round is not adopted", three,
	 [](T &t) {
		 t.win_full("a", 2, 3);
		 net::run_for(10100); // past the streak: a full prepare
		 t.propose("b");
		 t.promise(2, 0x10001, 1, "a");
		 t.promise(3);
		 auto prop = t.take(2, PAXOS_MSG_PROPOSE);
		 ASSERT_EQ(prop.size(), 1u);
		 EXPECT_EQ(value_of(prop[0]), "b");
	 }},
	{"the own value found again after a new ballot stays the owner's", three,
	 [](T &t) {
		 t.propose("v");
		 u64 n1 = t.pr().n;
		 t.promise(2);
		 t.promise(3);
		 t.accept(2);
		 t.reject_propose(3, 0x30004);
		 t.reject_propose(4, 0x30004);
		 ASSERT_GT(t.pr().n, n1);
		 t.promise(2, n1, 1, "v");
		 t.promise(4);
		 t.accept(2);
		 t.accept(4);
		 ASSERT_TRUE(t.told(1));
		 EXPECT_EQ(t.log, (std::vector<std::string>{"commit v"}));
	 }},
	{"a rejection from a later round starts catch-up and is not counted", three,
	 [](T &t) {
		 t.propose("v");
		 t.reject_prepare(2, 0x50007, 5);
		 EXPECT_EQ(t.px.learner.catchup_target, 5u);
		 EXPECT_EQ(t.px.learner.catchup_source, 2u);
		 EXPECT_EQ(t.take(2, PAXOS_MSG_LEARN_NEEDED).size(), 1u);
		 t.clear();
		 t.reject_prepare(3, 0x50007);
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PREPARE).empty());
		 t.reject_prepare(4, 0x50007);
		 EXPECT_EQ(t.who_got(peers, PAXOS_MSG_PREPARE), peers);
		 // A promise from an acceptor in a later round extends it.
		 std::string m = fixed(PAXOS_MSG_PROMISED_FIXED);
		 msg_prepare_promised(m.data(), 4, t.pr().n, 6, 0, 0, 0);
		 t.say(4, m);
		 EXPECT_EQ(t.px.learner.catchup_target, 6u);
		 EXPECT_EQ(t.pr().accepted, 0);
	 }},
	{"promises of inactive members make no majority", // 5 nodes, 3 active
	 {{1, false}, {2, true}, {3, true}, {4, true}, {5, false}},
	 [](T &t) {
		 t.propose("v");
		 t.promise(5);
		 t.promise(2);
		 // The own promise (self-link) and 5's, with 2's: no majority.
		 EXPECT_TRUE(t.who_got({2, 3, 4, 5}, PAXOS_MSG_PROPOSE).empty());
		 EXPECT_EQ(t.pr().accepted, 1);
		 t.promise(3);
		 EXPECT_EQ(t.who_got({2, 3, 4, 5}, PAXOS_MSG_PROPOSE), (std::vector<u32>{2, 3, 4, 5}));
		 t.accept(5);
		 t.accept(2);
		 EXPECT_TRUE(t.who_got({2, 3, 4, 5}, PAXOS_MSG_LEARN).empty());
		 t.accept(4);
		 ASSERT_TRUE(t.told(1));
		 EXPECT_EQ(t.log, (std::vector<std::string>{"commit v"}));
	 }},
	{"an active node deleted mid-ballot: the promises left make the majority",
	 {{1, false}, {2, true}, {3, true}, {4, true}, {5, true}},
	 [](T &t) {
		 t.propose("v");
		 t.promise(2);
		 t.promise(3); // 2 of 4: no majority
		 EXPECT_TRUE(t.who_got({2, 3, 4, 5}, PAXOS_MSG_PROPOSE).empty());
		 paxos_nodes_del(&t.nodes, 5);
		 t.reject_prepare(4, 0x10002); // 2 promises of 3 active
		 EXPECT_EQ(t.who_got(peers, PAXOS_MSG_PROPOSE), peers);
		 t.accept(2);
		 t.accept(4);
		 ASSERT_TRUE(t.told(1));
		 EXPECT_EQ(t.log, (std::vector<std::string>{"commit v"}));
	 }},
	{"a delete that leaves a majority with no answer to come acts at the next resend",
	 {{1, false}, {2, true}, {3, true}, {4, true}, {5, true}},
	 [](T &t) {
		 t.propose("v");
		 t.promise(2);
		 t.promise(3);
		 t.reject_prepare(4, 0x10002);
		 paxos_nodes_del(&t.nodes, 5); // every member left has answered
		 t.clear();
		 ASSERT_TRUE(net::wait_until([&] { return !t.sim.inbox(2).empty(); }, 6000));
		 EXPECT_EQ(t.arrivals(2, PAXOS_MSG_PROPOSE), std::vector<u64>{5000});
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PREPARE).empty());
	 }},
	{"no PROPOSE before the own acceptor has promised the ballot", three,
	 [](T &t) {
		 // A restarted proposer takes its next ballot above the promise it
		 // replays: a ballot it proposed under must be in that promise.
		 simnet::link_cfg lossy;
		 lossy.loss = 1;
		 t.sim.set_link(ME, ME, lossy);
		 t.propose("v");
		 t.promise(2);
		 t.promise(3);
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PROPOSE).empty());
		 EXPECT_LT(t.px.acceptor.promised_n, t.pr().n);
		 t.sim.set_link(ME, ME, simnet::link_cfg{});
		 t.clear();
		 ASSERT_TRUE(net::wait_until([&] { return !t.sim.inbox(2).empty(); }, 6000));
		 // The resend brings the own acceptor's promise, which releases the
		 // PROPOSE; node 4, silent so far, gets the PREPARE again.
		 EXPECT_EQ(t.arrivals(2, PAXOS_MSG_PROPOSE), std::vector<u64>{5000});
		 EXPECT_EQ(t.px.acceptor.promised_n, t.pr().n);
		 EXPECT_EQ(t.who_got(peers, PAXOS_MSG_PREPARE), std::vector<u32>{4});
		 t.accept(2);
		 t.accept(3);
		 ASSERT_TRUE(t.told(1));
		 EXPECT_EQ(t.log, (std::vector<std::string>{"commit v"}));
	 }},
	{"the answer of a deleted node no longer counts",
	 {{1, false}, {2, true}, {3, true}, {4, true}, {5, true}},
	 [](T &t) {
		 t.propose("v");
		 t.promise(5);
		 paxos_nodes_del(&t.nodes, 5); // 3 active: 2 promises needed from 2, 3, 4
		 t.clear();
		 t.promise(2);
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PROPOSE).empty());
		 t.promise(3);
		 EXPECT_EQ(t.who_got(peers, PAXOS_MSG_PROPOSE), peers);
	 }},
	{"the own LEARN lost on the self-link: round-failed(1) at 30 s, apply when learned", three,
	 [](T &t) {
		 t.propose("v");
		 t.promise(2);
		 t.promise(3);
		 simnet::link_cfg lossy;
		 lossy.loss = 1;
		 t.sim.set_link(ME, ME, lossy);
		 t.accept(2);
		 t.accept(3);
		 EXPECT_EQ(t.pr().state, PROPOSER_DECIDED);
		 ASSERT_TRUE(t.told(1, 40000));
		 EXPECT_EQ(t.log_ms[0], 30000u);
		 EXPECT_EQ(t.log, (std::vector<std::string>{"failed 1"}));
		 t.learn(2, t.pr().n, 1, "v");
		 ASSERT_TRUE(t.told(3));
		 EXPECT_EQ(t.log, (std::vector<std::string>{"failed 1", "apply 2 v", "failed 2"}));
	 }},
	{"an abort ends the proposal once; on an idle proposer it does nothing", three,
	 [](T &t) {
		 paxos_propose_abort(&t.px, 7);
		 t.propose("v");
		 t.promise(2);
		 paxos_propose_abort(&t.px, 7);
		 paxos_propose_abort(&t.px, 8);
		 net::run_for(31000);
		 EXPECT_EQ(t.log, (std::vector<std::string>{"failed 7"}));
		 t.promise(3); // a late answer to the aborted ballot
		 EXPECT_TRUE(t.who_got(peers, PAXOS_MSG_PROPOSE).empty());
	 }},
	{"an own id above 65535 stops", three,
	 [](T &t) {
		 t.nodes.id = 65536;
		 t.propose("v");
	 },
	 "PAXOS_NODE_MAX_ID"},
	{"a proposal while one runs stops", three,
	 [](T &t) {
		 t.propose("v");
		 t.propose("w");
	 },
	 "PROPOSER_IDLE"},
};

TEST(Proposer, Scenarios)
{
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		auto run = [&] {
			simnet::run_virtual([&](ruk_process *p) {
				T t(p, row.members);
				row.script(t);
			});
		};
		if (row.stop)
			EXPECT_DEATH(run(), row.stop);
		else
			run();
	}
}


// Three full nodes propose against each other on a lossy, reordering network:
// every round decides one value at all nodes, and every proposal ends once.
struct Peer {
	u32 id;
	ruk_timer tick{};
	ruk_rand_state rnd{};
	bool on = true, running = false;
	u32 seq = 0, ended = 0, started = 0, commits = 0;
	std::map<u64, std::string> decided;
	std::string bad; // first broken rule
	Inst in;
	paxos &px = in.px;

	Peer(ruk_process *p, net &sim, u32 me, const std::vector<Member> &members, u64 seed)
		: id(me), in(p, sim, me, members, this, apply)
	{
		ruk_srandom(&rnd, seed * 31 + me);
		px.own_commit = [](void *o, const void *v, u32 len) {
			Peer *pe = static_cast<Peer *>(o);
			if (!pe->running)
				pe->fail("own-commit without a proposal");
			pe->running = false;
			pe->ended++;
			pe->commits++;
			pe->record(std::string((const char *)v, len));
		};
		px.round_failed = [](void *o, int code) {
			Peer *pe = static_cast<Peer *>(o);
			if (code != PAXOS_FAIL_OTHER_VALUE && !pe->running)
				pe->fail("round-failed(" + std::to_string(code) + ") without a proposal");
			if (pe->running)
				pe->ended++;
			pe->running = false;
		};
		init_timer(p, &tick, on_tick, this);
		mod_timer(&tick, 1);
	}
	~Peer() { del_timer_sync(&tick); }
	static void apply(void *o, u32 type, const void *v, u32 len)
	{
		if (type == PAXOS_APPLY_VALUE)
			static_cast<Peer *>(o)->record(std::string((const char *)v, len));
	}
	void fail(const std::string &what)
	{
		if (bad.empty())
			bad = "node " + std::to_string(id) + ": " + what;
	}
	void record(const std::string &v)
	{
		u64 r = paxos_get_round(&px);
		if (decided.count(r) && decided[r] != v)
			fail("round " + std::to_string(r) + " delivered twice, differently");
		decided[r] = v;
	}
	// The owner: proposes from a timer when idle, and now and then aborts.
	static void on_tick(void *arg)
	{
		Peer *pe = static_cast<Peer *>(arg);
		if (pe->on && pe->px.proposer.state == PROPOSER_IDLE) {
			std::string v = std::to_string(pe->id) + "." + std::to_string(++pe->seq);
			v.append(ruk_rand_range(&pe->rnd, 0, 300), 'x');
			pe->running = true;
			pe->started++;
			paxos_propose(&pe->px, (u32)v.size(), v.data());
		} else if (pe->running && ruk_rand_range(&pe->rnd, 0, 99) == 0) {
			paxos_propose_abort(&pe->px, 9);
		}
		mod_timer(&pe->tick, (u32)ruk_rand_range(&pe->rnd, 1, 40));
	}
};

#ifdef RUK_SANITIZED
const std::vector<u64> seeds = {1}; // several times slower there
#else
const std::vector<u64> seeds = {1, 2};
#endif

TEST(Proposer, CompetingProposersAgree)
{
	for (u64 seed : seeds) {
		SCOPED_TRACE(seed);
		simnet::run_virtual([&](ruk_process *p) {
			net sim(p, seed);
			simnet::link_cfg cfg;
			cfg.kind = simnet::latency::uniform;
			cfg.min_ms = 1;
			cfg.max_ms = 20;
			cfg.fifo = false;
			cfg.loss = 0.02;
			sim.set_all(cfg);
			const std::vector<Member> all = {{1, true}, {2, true}, {3, true}};
			std::vector<std::unique_ptr<Peer>> peers;
			for (u32 id = 1; id <= 3; id++)
				peers.push_back(std::make_unique<Peer>(p, sim, id, all, seed));
			auto rounds = [&] {
				u64 lo = ~0ull;
				for (auto &pe : peers)
					lo = std::min(lo, paxos_get_round(&pe->px));
				return lo;
			};
			EXPECT_TRUE(net::wait_until([&] { return rounds() > 150; }, 3600000, 10));
			// Quiet: node 1 alone proposes on a clean network until all meet.
			for (auto &pe : peers)
				pe->on = pe->id == 1;
			cfg.loss = 0;
			sim.set_all(cfg);
			EXPECT_TRUE(net::wait_until(
				[&] {
					u64 r = paxos_get_round(&peers[0]->px);
					for (auto &pe : peers)
						if (paxos_get_round(&pe->px) != r)
							return false;
					return rounds() > 160;
				},
				600000, 10));
			peers[0]->on = false;
			EXPECT_TRUE(net::wait_until(
				[&] {
					for (auto &pe : peers)
						if (pe->running)
							return false;
					return true;
				},
				60000, 10));
			u32 commits = 0;
			for (auto &pe : peers) {
				EXPECT_EQ(pe->bad, "");
				EXPECT_EQ(pe->started, pe->ended);
				commits += pe->commits;
				for (auto &[r, v] : pe->decided) {
					if (peers[0]->decided.count(r)) {
						EXPECT_EQ(v, peers[0]->decided[r]) << "round " << r;
					}
				}
			}
			EXPECT_GE(peers[0]->decided.size(), 160u); // rounds 1..160 at least
			// Rounds won through adoption carry another node's value.
			EXPECT_GT(commits, 80u);
			peers.clear();
		});
	}
}

} // namespace
