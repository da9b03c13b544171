// The master lease on the simulated network in virtual time: one owner is
// elected and renewed, restarted and hidden acceptors stay silent, a release
// or a renew ends the lease, an unrenewed lease ends the lease timeout after
// the owner's prepare and after the others' LEARN, an owner cut off in any
// way (also after a late majority) loses its lease before another node takes
// it, a LEARN of another node's round gives no lease of its own, only active
// members count, padding travels and validates, round statistics follow the
// model, and inactivity events reach the owner only under the lease rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "lease.h"
#include "paxos.h"
#include "ruk/clock.h"
#include "ruk/log.h"
#include "sim_net.h"
#include "trace_log.h"

namespace {

using simnet::addr_of;
using simnet::net;

constexpr u32 boot_ms = PAXOS_LEASE_TIMEOUT_MS;

u64 now_ms()
{
	return get_abs_time_ms();
}

struct member_cfg {
	u32 id;
	bool active = true;
};

// A lease message a node received: when, from which connection, what.
struct seen {
	u64 ms;
	u32 from;
	u32 type;
	u32 size;
	u32 owner; // LEARN
};

struct Node;
Node *node_of(paxos_nodes *n)
{
	return static_cast<Node *>(n->user);
}

// One node: pool, node set, Paxos instance (no journal: the lease keeps
// nothing) and its lease, with a spy in front of the lease's handlers.
struct Node {
	u32 id;
	snap_pool *pool = snap_pool_create();
	paxos_nodes nodes{};
	paxos px{};
	lease ls{};
	msg_ops spy{};
	std::vector<seen> got;
	std::vector<std::string> errors;
	int acquired = 0, lost = 0, downs = 0;
	std::vector<u64> acquired_ms, lost_ms; // when the callbacks came

	Node(ruk_process *p, net &sim, u32 own, const std::vector<member_cfg> &members,
	     const std::function<void(Node &)> &before_init = {})
	    : id(own)
	{
		paxos_nodes_init(&nodes, p, pool, this);
		sim.attach(&nodes, own);
		nodes.node_error = [](paxos_node *n, const char *text) {
			node_of(n->nodes)->errors.push_back(text);
		};
		nodes.node_disconnected = [](paxos_node *n) { node_of(n->nodes)->downs++; };
		for (const member_cfg &m : members) {
			ruk_netaddr a = addr_of(m.id);
			u32 flags = PAXOS_NODE_CONNECT | (m.active ? PAXOS_NODE_ACTIVE : 0);
			EXPECT_EQ(paxos_nodes_add(&nodes, m.id, &a, flags), 0);
		}
		paxos_nodes_set_nodeid(&nodes, own);
		const u8 cluster[16] = {4, 5};
		paxos_nodes_set_cluster_id(&nodes, cluster);
		ls.owner_data = this;
		ls.acquired = [](void *o) {
			static_cast<Node *>(o)->acquired++;
			static_cast<Node *>(o)->acquired_ms.push_back(now_ms());
		};
		ls.lost = [](void *o) {
			static_cast<Node *>(o)->lost++;
			static_cast<Node *>(o)->lost_ms.push_back(now_ms());
		};
		if (before_init)
			before_init(*this);
		paxos_init(&px, p, pool, &nodes, &ls);
		spy.first_type = 200;
		spy.last_type = 299;
		spy.rcv = [](paxos_node *n, ruk_msg *m) {
			u32 len = 0;
			auto *d = static_cast<const u8 *>(m->get_chunk(m, 0, &len));
			u32 type = msg_get_u32(d, PAXOS_MSG_OFF_TYPE);
			u32 owner = type == LEASE_MSG_LEARN ? msg_get_u32(d, LEASE_MSG_OFF_OWNER) : 0;
			node_of(n->nodes)->got.push_back({now_ms(), n->id, type, len, owner});
			lease_msg_rcv(n, m);
		};
		spy.print = lease_msg_print;
		spy.validate = lease_msg_validate;
		paxos_nodes_msg_register(&nodes, &spy);
	}
	~Node()
	{
		lease_fini(&ls);
		ruk_list_del(&spy.link);
		paxos_fini(&px);
		paxos_nodes_fini(&nodes);
		snap_pool_free(pool);
	}
	Node(const Node &) = delete;
	Node &operator=(const Node &) = delete;

	u32 owner() const { return lease_owner_id(&ls); }
	bool holds() const { return owner() == id; }
	// Received messages of a type, optionally from one node.
	std::vector<seen> of(u32 type, u32 from = 0) const
	{
		std::vector<seen> v;
		for (const seen &s : got)
			if (s.type == type && (!from || s.from == from))
				v.push_back(s);
		return v;
	}
};

// Nodes 1..count on one net, every node a member of every set.
struct Cluster {
	net sim;
	std::vector<std::unique_ptr<Node>> n;
	Cluster(ruk_process *p, u32 count, u64 seed = 45,
		const std::function<void(Node &)> &before_init = {})
	    : sim(p, seed)
	{
		std::vector<member_cfg> members;
		for (u32 id = 1; id <= count; id++)
			members.push_back({id});
		for (u32 id = 1; id <= count; id++)
			n.push_back(std::make_unique<Node>(p, sim, id, members, before_init));
	}
	~Cluster() { n.clear(); } // node sets before the network
	Node &operator[](u32 id) { return *n[id - 1]; }
	// The owner every live node reports, when they agree and it holds the
	// lease; else 0.
	u32 agreed_owner(u32 skip = 0)
	{
		u32 o = 0;
		for (auto &x : n) {
			if (x->id == skip)
				continue;
			if (!x->owner() || (o && x->owner() != o))
				return 0;
			o = x->owner();
		}
		return o && (*this)[o].holds() ? o : 0;
	}
	// A node other than `skip` that holds the lease (0: none).
	u32 holder(u32 skip)
	{
		for (auto &x : n)
			if (x->id != skip && x->holds())
				return x->id;
		return 0;
	}
};

// ---- a scripted peer: builds lease messages and reads what came ----

std::vector<u8> prepare_msg(u32 from, u64 n, u64 paxos_i = 1)
{
	std::vector<u8> b(LEASE_MSG_PREPARE_SIZE);
	msg_lease_prepare(b.data(), from, n, paxos_i);
	return b;
}

// Answers (202, 203, 211, 212) in the inbox of `id`, taken out.
std::vector<simnet::packet> take_answers(net &sim, u32 id)
{
	std::vector<simnet::packet> v;
	auto &in = sim.inbox(id);
	for (auto it = in.begin(); it != in.end();) {
		u32 t = it->type();
		if (t != LEASE_MSG_PREPARE && t != LEASE_MSG_PROPOSE && t < LEASE_MSG_LEARN) {
			v.push_back(*it);
			it = in.erase(it);
		} else {
			++it;
		}
	}
	return v;
}

// The newest message of `type` in the inbox of `id` (NULL: none).
const simnet::packet *newest(net &sim, u32 id, u32 type)
{
	auto &in = sim.inbox(id);
	for (auto it = in.rbegin(); it != in.rend(); ++it)
		if (it->type() == type)
			return &*it;
	return nullptr;
}

u64 n_of(const simnet::packet &pk)
{
	return msg_get_u64(pk.bytes.data(), LEASE_MSG_OFF_N);
}

// Scripted acceptor `me` answers every PREPARE and PROPOSE in its inbox with
// a promise or an acceptance (and forgets everything else).
void answer_all(net &sim, u32 me)
{
	auto &in = sim.inbox(me);
	while (!in.empty()) {
		simnet::packet pk = std::move(in.front());
		in.pop_front();
		u8 b[LEASE_MSG_MAX_SIZE];
		if (pk.type() == LEASE_MSG_PREPARE)
			msg_lease_prepare_promised(b, me, n_of(pk), 0, 0);
		else if (pk.type() == LEASE_MSG_PROPOSE)
			msg_lease_propose_accepted(b, me, n_of(pk));
		else
			continue;
		sim.send_msg(me, pk.from, b);
	}
}

// Links of `ms` each way, every one of them.
simnet::link_cfg fixed_links(u32 ms)
{
	simnet::link_cfg l;
	l.min_ms = ms;
	return l;
}

// From now on, what `id` sends to the other nodes is lost, and with
// `both` also what they send to it; the connections stay up.
void lose_messages(Cluster &c, u32 id, simnet::link_cfg links, bool both)
{
	links.loss = 1;
	for (auto &x : c.n) {
		if (x->id == id)
			continue;
		c.sim.set_link(id, x->id, links);
		if (both)
			c.sim.set_link(x->id, id, links);
	}
}

// How many LEARNs of `o` each node has received.
std::vector<size_t> learns_of(Cluster &c, u32 o)
{
	std::vector<size_t> v;
	for (auto &x : c.n)
		v.push_back(x->of(LEASE_MSG_LEARN, o).size());
	return v;
}

// Waits until every node has received a LEARN of `o` beyond `before`.
bool renewal_everywhere(Cluster &c, u32 o, const std::vector<size_t> &before)
{
	return net::wait_until(
		[&] {
			std::vector<size_t> now = learns_of(c, o);
			for (size_t i = 0; i < now.size(); i++)
				if (now[i] <= before[i])
					return false;
			return true;
		},
		5000);
}

// The log at trace level 4 in a file, for the duration of the object.
struct TraceLog : simnet::trace_log {
	TraceLog() : trace_log("lease_test", 4) {}
};

// ---- election and renewal ----

TEST(Lease, SingleNodeElectsItselfAtOnce)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 1);
		u64 t0 = now_ms();
		ASSERT_TRUE(net::wait_until([&] { return c[1].holds(); }, 1000));
		EXPECT_LE(now_ms() - t0, 10u) << "a lone node waits for nobody";
		EXPECT_EQ(c[1].acquired, 1);
		EXPECT_TRUE(lease_is_acquired(&c[1].ls));
	});
}

TEST(Lease, ThreeNodesOneOwnerRenewedEvery2s)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 3);
		// Every acceptor stays silent through its boot period.
		EXPECT_FALSE(net::wait_until([&] { return c.agreed_owner() != 0; }, boot_ms - 10));
		ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 10000));
		u32 o = c.agreed_owner();
		u64 since = now_ms();
		net::run_for(30000);
		EXPECT_EQ(c.agreed_owner(), o) << "the owner changed without a fault";
		int owners = 0;
		for (u32 id = 1; id <= 3; id++) {
			owners += c[id].acquired;
			EXPECT_EQ(c[id].lost, 0) << "node " << id << " lost a lease: it expired";
			EXPECT_EQ(c[id].acquired, id == o ? 1 : 0);
		}
		EXPECT_EQ(owners, 1);
		// At another node, the owner's LEARNs come every 2000 ms.
		u32 other = o % 3 + 1;
		std::vector<u64> at;
		for (const seen &s : c[other].of(LEASE_MSG_LEARN, o))
			if (s.ms >= since)
				at.push_back(s.ms);
		ASSERT_GE(at.size(), 14u);
		for (size_t i = 1; i < at.size(); i++)
			EXPECT_EQ(at[i] - at[i - 1], (u64)LEASE_PHASE_MS) << "LEARN " << i;
		// Nobody else prepares while the lease runs.
		for (u32 id = 1; id <= 3; id++)
			for (const seen &s : c[id].of(LEASE_MSG_PREPARE))
				EXPECT_TRUE(s.ms < since || s.from == o)
					<< "node " << s.from << " prepared under a lease";
	});
}

TEST(Lease, RestartedNodeAnswersNothingForOneLeaseTimeout)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 7);
		sim.add_endpoint(2);
		u64 t0 = now_ms();
		Node a(p, sim, 1, {{1}, {2}});
		u64 n = (u64(1) << 40) | 2;
		// Just before the end of the silence: no answer, not even a rejection.
		net::run_for(boot_ms - 50);
		sim.send_bytes(2, 1, prepare_msg(2, n));
		net::run_for(20);
		EXPECT_TRUE(take_answers(sim, 2).empty()) << "answered during the boot silence";
		EXPECT_LT(now_ms() - t0, (u64)boot_ms);
		net::run_for(60);
		sim.send_bytes(2, 1, prepare_msg(2, n + 65536));
		ASSERT_TRUE(net::wait_until([&] { return !sim.inbox(2).empty() &&
							  newest(sim, 2, LEASE_MSG_PREP_PROMISED); },
					    100));
		EXPECT_EQ(n_of(*newest(sim, 2, LEASE_MSG_PREP_PROMISED)), n + 65536);
	});
}

TEST(Lease, KnownOwnerHidesOthersAndUnknownOwnersAreIgnored)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 8);
		sim.add_endpoint(3);
		std::vector<member_cfg> m = {{1}, {2}, {3}};
		Node a(p, sim, 1, m), b(p, sim, 2, m);
		ASSERT_TRUE(net::wait_until(
			[&] { return a.owner() && a.owner() == b.owner(); }, 20000));
		u32 o = a.owner();
		// Scripted node 3 prepares and proposes with a ballot above every
		// other: no answer at all from either node.
		u64 n = (u64(1) << 40) | 3;
		for (u32 to : {1u, 2u}) {
			sim.send_bytes(3, to, prepare_msg(3, n));
			u8 b3[LEASE_MSG_MAX_SIZE];
			msg_lease_propose(b3, 3, n, 3);
			sim.send_msg(3, to, b3);
		}
		net::run_for(100);
		EXPECT_TRUE(take_answers(sim, 3).empty()) << "a hidden node got an answer";
		// A LEARN naming an unknown node id changes nothing.
		u8 learn[LEASE_MSG_MAX_SIZE];
		msg_lease_learn(learn, 3, n, 77);
		sim.send_msg(3, 1, learn);
		net::run_for(100);
		EXPECT_EQ(a.owner(), o);
		EXPECT_LT(a.ls.learner.learnt_n, n);
		// The same LEARN naming a member is taken.
		msg_lease_learn(learn, 3, n, 3);
		sim.send_msg(3, 1, learn);
		ASSERT_TRUE(net::wait_until([&] { return a.owner() == 3; }, 100));
		EXPECT_EQ(a.ls.learner.learnt_n, n);
	});
}

// ---- majorities: active members only, and members that leave ----

TEST(Lease, AnswersOfInactiveMembersDoNotMakeAMajority)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 9);
		for (u32 id = 2; id <= 5; id++)
			sim.add_endpoint(id);
		// 3 active (1, 2, 3), 2 inactive (4, 5): a majority is 2 of 1, 2, 3.
		Node a(p, sim, 1, {{1}, {2}, {3}, {4, false}, {5, false}});
		ASSERT_TRUE(net::wait_until(
			[&] {
				auto *pk = newest(sim, 4, LEASE_MSG_PREPARE);
				return pk && a.ls.acceptor.promised_n == n_of(*pk) &&
				       a.ls.proposer.accepted == 1;
			},
			20000));
		u64 n = n_of(*newest(sim, 4, LEASE_MSG_PREPARE));
		ASSERT_EQ(a.ls.proposer.accepted, 1); // its own promise
		// Own promise and node 4's would be 2 of 3.
		u8 pm[LEASE_MSG_MAX_SIZE];
		msg_lease_prepare_promised(pm, 4, n, 0, 0);
		sim.send_msg(4, 1, pm);
		net::run_for(5);
		EXPECT_EQ(a.ls.proposer.state, LEASE_PROPOSER_PREPARING)
			<< "an inactive promise completed a majority";
		EXPECT_EQ(a.ls.proposer.accepted, 1);
		// An inactive member's rejection is not counted either, but the
		// later Paxos round it reports starts a catch-up from it.
		u8 rj[LEASE_MSG_MAX_SIZE];
		msg_lease_prepare_rejected(rj, 5, n, n + 1, 5);
		sim.send_msg(5, 1, rj);
		net::run_for(5);
		EXPECT_EQ(a.ls.proposer.rejected, 0);
		EXPECT_EQ(a.px.learner.catchup_target, 5u);
		EXPECT_EQ(a.px.learner.catchup_source, 5u);
		EXPECT_EQ(newest(sim, 2, LEASE_MSG_PROPOSE), nullptr);
		u8 b[LEASE_MSG_MAX_SIZE];
		msg_lease_prepare_promised(b, 2, n, 0, 0);
		sim.send_msg(2, 1, b);
		ASSERT_TRUE(net::wait_until([&] { return newest(sim, 2, LEASE_MSG_PROPOSE); }, 5));
		EXPECT_EQ(n_of(*newest(sim, 2, LEASE_MSG_PROPOSE)), n);
	});
}

// Node 1 alone among scripted members 2..`count`, all active; returns the
// ballot of its first prepare after the boot silence, once its own promise
// is in.
u64 own_promise_in(net &sim, Node &a)
{
	u64 n = 0;
	EXPECT_TRUE(net::wait_until(
		[&] {
			auto *pk = newest(sim, 2, LEASE_MSG_PREPARE);
			n = pk ? n_of(*pk) : 0;
			return pk && a.ls.acceptor.promised_n == n && a.ls.proposer.accepted == 1;
		},
		20000));
	return n;
}

void answer(net &sim, u32 from, u64 n, bool yes)
{
	u8 b[LEASE_MSG_MAX_SIZE];
	if (yes)
		msg_lease_prepare_promised(b, from, n, 0, 0);
	else
		msg_lease_prepare_rejected(b, from, n, 0, 1);
	sim.send_msg(from, 1, b);
	net::run_for(1);
}

TEST(Lease, MemberDeletedMidBallotStillDecides)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 10);
		for (u32 id = 2; id <= 4; id++)
			sim.add_endpoint(id);
		// 4 active: own promise and node 2's make 2, not a majority.
		Node a(p, sim, 1, {{1}, {2}, {3}, {4}});
		u64 n = own_promise_in(sim, a);
		answer(sim, 2, n, true);
		ASSERT_EQ(a.ls.proposer.accepted, 2);
		ASSERT_EQ(a.ls.proposer.state, LEASE_PROPOSER_PREPARING);
		// Silent node 4 leaves: 3 active. With node 3's rejection every
		// active member has answered, and 2 of 3 promised: the ballot
		// goes on (counting the rejection alone would have stopped).
		paxos_nodes_del(&a.nodes, 4);
		answer(sim, 3, n, false);
		EXPECT_EQ(a.ls.proposer.state, LEASE_PROPOSER_PROPOSING);
		ASSERT_NE(newest(sim, 2, LEASE_MSG_PROPOSE), nullptr);
		EXPECT_EQ(n_of(*newest(sim, 2, LEASE_MSG_PROPOSE)), n);
		EXPECT_TRUE(net::wait_until(
			[&] {
				answer_all(sim, 2);
				return a.holds();
			},
			100));
	});
}

TEST(Lease, DeletedMembersPromiseNoLongerCounts)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 14);
		for (u32 id = 2; id <= 4; id++)
			sim.add_endpoint(id);
		Node a(p, sim, 1, {{1}, {2}, {3}, {4}});
		u64 n = own_promise_in(sim, a);
		answer(sim, 2, n, true);
		// Node 2 leaves after its promise: of 3 active members only node
		// 1 promised, and node 4's rejection leaves it at that.
		paxos_nodes_del(&a.nodes, 2);
		answer(sim, 4, n, false);
		EXPECT_EQ(a.ls.proposer.state, LEASE_PROPOSER_PREPARING)
			<< "a deleted member's promise completed a majority";
		EXPECT_EQ(a.ls.proposer.accepted, 1);
		answer(sim, 3, n, true);
		EXPECT_EQ(a.ls.proposer.state, LEASE_PROPOSER_PROPOSING);
		ASSERT_NE(newest(sim, 3, LEASE_MSG_PROPOSE), nullptr);
		EXPECT_EQ(n_of(*newest(sim, 3, LEASE_MSG_PROPOSE)), n);
	});
}

// ---- the end of a lease ----

TEST(Lease, ShutdownReleasesAndAnotherOwnerFollowsWithin1s)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 3);
		ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 20000));
		u32 o = c.agreed_owner();
		// The others may elect a new owner as soon as a RELEASE reaches
		// them: the lease has ended at the owner before the first leaves.
		int releases = 0;
		c.sim.on_send = [&](u32 from, u32, const std::vector<u8> &b) {
			if (from != o || msg_get_u32(b.data(), PAXOS_MSG_OFF_TYPE) != LEASE_MSG_RELEASE)
				return;
			if (!releases++) {
				EXPECT_FALSE(lease_is_acquired(&c[o].ls))
					<< "RELEASE left while the owner held its lease";
				EXPECT_EQ(c[o].lost, 1) << "RELEASE left before lost was called";
			}
		};
		lease_shutdown(&c[o].ls);
		c.sim.on_send = nullptr;
		EXPECT_EQ(releases, 3);
		u64 t = now_ms();
		EXPECT_EQ(c[o].ls.proposer.state, LEASE_PROPOSER_DEACTIVATED);
		EXPECT_FALSE(c[o].holds()) << "a shut owner still holds its lease";
		EXPECT_EQ(c[o].lost, 1);
		ASSERT_TRUE(net::wait_until(
			[&] {
				u32 x = c.agreed_owner();
				return x && x != o;
			},
			1000))
			<< "no new owner within 1 s";
		EXPECT_LE(now_ms() - t, 1000u);
		for (u32 id = 1; id <= 3; id++)
			EXPECT_EQ(c[id].of(LEASE_MSG_RELEASE, o).size(), 1u) << "node " << id;
		EXPECT_EQ(c[o].lost, 1);
		// The shut node never proposes again, also once leases expire.
		u32 o2 = c.agreed_owner();
		lease_shutdown(&c[o2].ls);
		u64 after = now_ms();
		net::run_for(30000);
		for (u32 id = 1; id <= 3; id++)
			for (const seen &s : c[id].got) {
				bool shut = s.from == o || s.from == o2;
				bool proposes = s.type == LEASE_MSG_PREPARE || s.type == LEASE_MSG_PROPOSE;
				EXPECT_FALSE(s.ms > after && shut && proposes)
					<< "shut node " << s.from << " proposed";
			}
		u32 last = 6 - o - o2;
		EXPECT_TRUE(c[last].holds()) << "the last node does not hold the lease";
	});
}

TEST(Lease, RenewEndsTheLeaseAtOnce)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 3);
		ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 20000));
		u32 o = c.agreed_owner();
		lease_renew(&c[o].ls);
		EXPECT_EQ(c[o].owner(), 0u);
		EXPECT_FALSE(lease_is_acquired(&c[o].ls));
		EXPECT_EQ(c[o].lost, 1);
		// A renew without a known lease does nothing.
		lease_renew(&c[o].ls);
		EXPECT_EQ(c[o].lost, 1);
		// The owner still holds its place at the others and renews itself.
		ASSERT_TRUE(net::wait_until([&] { return c[o].holds(); }, 3000));
		EXPECT_EQ(c[o].acquired, 2);
	});
}

TEST(Lease, ShutNodeTakesNoLearnOfItsOwn)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 3);
		c.sim.set_all(fixed_links(10));
		ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 20000));
		u32 o = c.agreed_owner();
		// A renewal's LEARN is on its way, also to the owner itself, when
		// it shuts down.
		const lease &l = c[o].ls;
		ASSERT_TRUE(net::wait_until(
			[&] {
				return l.proposer.state == LEASE_PROPOSER_DECIDED &&
				       l.learner.learnt_n < l.proposer.n;
			},
			5000));
		lease_shutdown(&c[o].ls);
		ASSERT_TRUE(net::wait_until([&] { return c.holder(o) != 0; }, 5000));
		EXPECT_FALSE(c[o].holds()) << "the shut node took its own LEARN";
		EXPECT_EQ(c[o].acquired, 1);
		EXPECT_EQ(c[o].lost, 1);
	});
}

TEST(Lease, ClosedOwnerLinkUnnamesTheOwnerAndReachesTheOwnerCallback)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 3);
		ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 20000));
		u32 o = c.agreed_owner();
		u32 other = o % 3 + 1;
		int downs = c[other].downs;
		c.sim.link_down(o, other);
		// The lease part ran at the event, then the owner's callback.
		EXPECT_EQ(c[other].owner(), 0u) << "a cut owner is still named";
		EXPECT_FALSE(lease_is_acquired(&c[other].ls));
		EXPECT_EQ(c[other].downs, downs + 1) << "the owner's callback was not called";
		EXPECT_TRUE(c[o].holds());
		// Nor does a renew end a lease whose owner is gone: it runs out.
		lease_renew(&c[other].ls);
		EXPECT_TRUE(timer_pending(&c[other].ls.learner.lease_timer));
	});
}

TEST(Lease, UnrenewedLeaseEndsTheLeaseTimeoutAfterItsPrepareOrLearn)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 3);
		simnet::link_cfg links;
		links.kind = simnet::latency::uniform;
		links.min_ms = 1;
		links.max_ms = 40;
		c.sim.set_all(links);
		// When each node first sent the PREPARE of each ballot.
		std::map<u64, u64> prepared;
		c.sim.on_send = [&](u32, u32, const std::vector<u8> &b) {
			if (msg_get_u32(b.data(), PAXOS_MSG_OFF_TYPE) == LEASE_MSG_PREPARE)
				prepared.emplace(msg_get_u64(b.data(), LEASE_MSG_OFF_N), now_ms());
		};
		ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 20000));
		const u32 o = c.agreed_owner();
		// Right after a renewal has reached every node, what the owner
		// sends is lost: nobody answers or hears its next renewals.
		ASSERT_TRUE(renewal_everywhere(c, o, learns_of(c, o)));
		lose_messages(c, o, links, false);
		std::vector<u64> last(4), end(4);
		for (u32 x = 1; x <= 3; x++)
			last[x] = c[x].of(LEASE_MSG_LEARN, o).back().ms;
		// The owner counts from the start of the prepare that won its lease.
		ASSERT_TRUE(prepared.count(c[o].ls.learner.learnt_n));
		last[o] = prepared[c[o].ls.learner.learnt_n];
		ASSERT_LT(last[o], c[o].of(LEASE_MSG_LEARN, o).back().ms);
		net::wait_until(
			[&] {
				for (u32 x = 1; x <= 3; x++)
					if (!end[x] && c[x].owner() != o)
						end[x] = now_ms();
				return end[1] && end[2] && end[3];
			},
			4 * boot_ms + 1000);
		const u64 timeout = PAXOS_LEASE_TIMEOUT_MS;
		ASSERT_EQ(c[o].lost_ms.size(), 1u) << "the owner's lease did not end";
		EXPECT_EQ(c[o].lost_ms[0] - last[o], timeout) << "the owner's lease";
		c.sim.on_send = nullptr;
		for (u32 x = 1; x <= 3; x++) {
			if (x == o)
				continue;
			SCOPED_TRACE(x);
			ASSERT_NE(end[x], 0u) << "the lease did not end";
			// Seen by looking every 1 ms.
			EXPECT_GE(end[x] - last[x], timeout);
			EXPECT_LE(end[x] - last[x], timeout + 1);
		}
	});
}

// The owner is cut off while the others hold its lease: however and
// whenever that happens, its lease ends (at its own timer) before any other
// node takes the lease. Links of 10 ms: a renewal's PROPOSE reaches the
// others at tp, their acceptances reach the owner at tp + 10 ms, its LEARN
// (also to itself) arrives at tp + 20 ms.
struct cut_row {
	const char *name;
	bool in_renewal;	// at tp + offset_ms of a renewal; else right after one
	u32 offset_ms;
	bool silent;		// every message to and from the owner is lost, the
				// connections stay up; else all its links go down
};

const cut_row cut_rows[] = {
	{"all links down after a renewal", false, 0, false},
	{"all links down while the LEARN of an accepted renewal travels", true, 12, false},
	{"messages lost both ways while the acceptances of a renewal travel", true, 5, true},
};

TEST(Lease, CutOwnerLosesItsLeaseBeforeAnotherTakesIt)
{
	for (const cut_row &row : cut_rows) {
		simnet::run_virtual([&](ruk_process *p) {
			SCOPED_TRACE(row.name);
			Cluster c(p, 3);
			const simnet::link_cfg links = fixed_links(10);
			c.sim.set_all(links);
			ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 20000));
			const u32 o = c.agreed_owner(), other = o % 3 + 1;
			ASSERT_TRUE(renewal_everywhere(c, o, learns_of(c, o)));
			if (row.in_renewal) {
				const size_t before = c[other].of(LEASE_MSG_PROPOSE, o).size();
				ASSERT_TRUE(net::wait_until(
					[&] { return c[other].of(LEASE_MSG_PROPOSE, o).size() > before; },
					3000));
				const u64 tp = c[other].of(LEASE_MSG_PROPOSE, o).back().ms;
				ASSERT_LT(now_ms(), tp + row.offset_ms);
				net::run_for((u32)(tp + row.offset_ms - now_ms()));
			}
			const u64 cut = now_ms();
			if (row.silent) {
				lose_messages(c, o, links, true);
			} else {
				c.sim.partition({o});
				for (auto &x : c.n) {
					if (x->id != o) {
						EXPECT_EQ(x->owner(), 0u) << "a cut owner is still named";
					}
				}
			}
			ASSERT_TRUE(net::wait_until([&] { return c.holder(o) != 0; }, 15000))
				<< "no other owner";
			ASSERT_EQ(c[o].lost_ms.size(), 1u) << "the cut owner still holds its lease";
			for (auto &x : c.n)
				for (u64 at : x->acquired_ms)
					EXPECT_FALSE(x->id != o && at >= cut && at <= c[o].lost_ms[0])
						<< "node " << x->id << " took the lease at +" << at - cut
						<< " ms, the cut owner " << o << " held it until +"
						<< c[o].lost_ms[0] - cut << " ms";
		});
	}
}

// A LEARN naming this node from a round another node ran (which adopted it
// from a promise) says nothing of when the acceptances it rests on came:
// without a lease it gives none, and a lease held keeps the end counted from
// this node's own prepare.
TEST(Lease, LearnOfAnotherNodesRoundGivesNoLeaseOfItsOwn)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 21);
		sim.add_endpoint(2);
		sim.add_endpoint(3);
		std::map<u64, u64> prepared; // ballot -> when node 1 first sent it
		sim.on_send = [&](u32, u32, const std::vector<u8> &b) {
			if (msg_get_u32(b.data(), PAXOS_MSG_OFF_TYPE) == LEASE_MSG_PREPARE)
				prepared.emplace(msg_get_u64(b.data(), LEASE_MSG_OFF_N), now_ms());
		};
		Node a(p, sim, 1, {{1}, {2}, {3}});
		net::run_for(10);
		u8 b[LEASE_MSG_MAX_SIZE];
		msg_lease_learn(b, 2, (1 << 16) | 2, 1);
		sim.send_msg(2, 1, b);
		ASSERT_TRUE(net::wait_until([&] { return a.of(LEASE_MSG_LEARN).size() == 1; }, 1000));
		EXPECT_EQ(a.acquired, 0) << "a lease from another node's round";
		EXPECT_EQ(a.owner(), 0u);
		// Its own round wins it.
		ASSERT_TRUE(net::wait_until(
			[&] {
				answer_all(sim, 2);
				answer_all(sim, 3);
				return a.holds();
			},
			10000));
		EXPECT_EQ(a.acquired, 1);
		const u64 own_n = a.ls.learner.learnt_n;
		ASSERT_TRUE(prepared.count(own_n));
		// Node 3's round names it again under a higher ballot.
		const u64 n3 = ((own_n + 65536) & ~u64(65535)) | 3;
		msg_lease_learn(b, 3, n3, 1);
		sim.send_msg(3, 1, b);
		ASSERT_TRUE(net::wait_until([&] { return a.ls.learner.learnt_n == n3; }, 1000));
		EXPECT_TRUE(a.holds());
		EXPECT_EQ(a.acquired, 1);
		// Unanswered from now on, its lease ends where its own prepare put it.
		ASSERT_TRUE(net::wait_until([&] { return a.lost == 1; }, 10000));
		EXPECT_EQ(a.lost_ms[0], prepared[own_n] + PAXOS_LEASE_TIMEOUT_MS);
		sim.on_send = nullptr;
	});
}

// A late majority: three of five nodes accept the owner's renewal early,
// but two of them never get their answers through, and the majority the
// owner counts is complete only when the slow answer of a fourth arrives.
// Cut off right after it takes its LEARN, the owner must lose its lease
// before the three early acceptors, whose fences count from their early
// acceptance, can elect one of themselves.
TEST(Lease, LateMajorityOwnerLosesItsLeaseBeforeTheEarlyAcceptorsElect)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 5);
		c.sim.set_all(fixed_links(1));
		ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 20000));
		const u32 o = c.agreed_owner();
		std::vector<u32> peers; // a, b, c, d
		for (u32 x = 1; x <= 5; x++)
			if (x != o)
				peers.push_back(x);
		const u32 a = peers[0], b = peers[1];
		simnet::link_cfg lost = fixed_links(1);
		lost.loss = 1;
		for (u32 x : peers)
			c.sim.set_link(o, x, fixed_links(x == b ? 50 : 5));
		c.sim.set_link(a, o, fixed_links(50));
		c.sim.set_link(b, o, fixed_links(50));
		c.sim.set_link(peers[2], o, lost);
		c.sim.set_link(peers[3], o, lost);
		// The next renewal under these links: cut the owner off as soon as
		// it has taken its own LEARN, while the LEARN to the others travels.
		const lease &l = c[o].ls;
		const u64 n0 = l.proposer.n;
		ASSERT_TRUE(net::wait_until([&] { return l.proposer.n > n0; }, 5000));
		ASSERT_TRUE(net::wait_until([&] { return l.learner.learnt_n == l.proposer.n; }, 5000));
		c.sim.partition({o});
		ASSERT_TRUE(net::wait_until([&] { return c.holder(o) != 0; }, 15000))
			<< "no other owner";
		ASSERT_EQ(c[o].lost_ms.size(), 1u) << "the cut owner still holds its lease";
		const u32 h = c.holder(o);
		ASSERT_FALSE(c[h].acquired_ms.empty());
		EXPECT_GT(c[h].acquired_ms.back(), c[o].lost_ms[0])
			<< "node " << h << " took the lease while the cut owner " << o << " held it";
	});
}

// ---- override, padding, statistics, events ----

TEST(Lease, OverrideMakesThisNodeOwnerWithoutCallbacks)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 1, 45, [](Node &x) { x.ls.override = 1; });
		EXPECT_TRUE(lease_is_acquired(&c[1].ls));
		EXPECT_EQ(lease_owner_id(&c[1].ls), 1u);
		ASSERT_TRUE(net::wait_until([&] { return c[1].ls.learner.owner == 1; }, 1000));
		net::run_for(10000);
		lease_renew(&c[1].ls);
		EXPECT_EQ(lease_owner_id(&c[1].ls), 1u);
		EXPECT_EQ(c[1].acquired, 0);
		EXPECT_EQ(c[1].lost, 0);
	});
}

TEST(Lease, PaddedMessagesTravelAndValidate)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 11);
		sim.add_endpoint(2);
		Node a(p, sim, 1, {{1}, {2}});
		a.ls.padding = 1; // the owner's switch, after init
		EXPECT_EQ(a.ls.padding_size, (u32)LEASE_PADDING_DEFAULT);
		ASSERT_TRUE(net::wait_until([&] { return newest(sim, 2, LEASE_MSG_PREPARE); }, 100));
		const simnet::packet *pk = newest(sim, 2, LEASE_MSG_PREPARE);
		EXPECT_EQ(pk->bytes.size(), (size_t)LEASE_PADDING_DEFAULT);
		EXPECT_EQ(lease_msg_validate(pk->bytes.data()), 0);
		// A cluster with padding on elects its owner through padded messages.
		sim.inbox(2).clear();
		ASSERT_TRUE(net::wait_until(
			[&] {
				answer_all(sim, 2);
				return a.holds();
			},
			20000));
		EXPECT_EQ(a.of(LEASE_MSG_PROPOSE_ACCEPTED, 1).back().size, (u32)LEASE_PADDING_DEFAULT);
		EXPECT_EQ(a.of(LEASE_MSG_LEARN, 1).back().size, (u32)LEASE_MSG_LEARN_SIZE);
	});
}

TEST(LeaseDeath, PaddingAboveTheLimitStops)
{
	EXPECT_DEATH(simnet::run_virtual([](ruk_process *p) {
			     net sim(p, 12);
			     Node a(p, sim, 1, {{1}});
			     a.ls.padding = 1;
			     a.ls.padding_size = LEASE_PADDING_MAX + 1;
			     net::run_for(100);
		     }),
		     "padding_size <= LEASE_PADDING_MAX");
}

TEST(Lease, LongRoundsAreTracedAndCounted)
{
	TraceLog log;
	simnet::run_virtual([&](ruk_process *p) {
		net sim(p, 13);
		sim.add_endpoint(2);
		simnet::link_cfg slow;
		slow.min_ms = 1250; // each answer of node 2 comes 1.25 s late
		sim.set_link(2, 1, slow);
		Node a(p, sim, 1, {{1}, {2}});
		ASSERT_TRUE(net::wait_until(
			[&] {
				answer_all(sim, 2);
				return a.holds();
			},
			30000));
		// Two answers late: 2.5 s from prepare to LEARN, every round.
		ASSERT_TRUE(net::wait_until(
			[&] {
				answer_all(sim, 2);
				return a.ls.stats.long_rounds == 3;
			},
			20000));
		u64 avg = 0;
		for (int i = 0; i < 3; i++)
			avg = avg * 15 / 16 + 128 * 2500000ull;
		EXPECT_EQ(a.ls.stats.avg, avg);
		EXPECT_EQ(a.ls.stats.max_us, 2500000u);
		// Counted from its prepare, each lease runs 2.5 s past its LEARN
		// and ends 2 s before the next one.
		ASSERT_EQ(a.acquired, 3);
		ASSERT_EQ(a.lost, 2);
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(a.lost_ms[i] - a.acquired_ms[i], 2500u);
			EXPECT_EQ(a.acquired_ms[i + 1] - a.lost_ms[i], 2000u);
		}
	});
	EXPECT_NE(log.text().find("rjournal: long lease round (2500 msec)"), std::string::npos);
}

TEST(Lease, InactivityEventsReachOnlyTheOwnerSide)
{
	simnet::run_virtual([](ruk_process *p) {
		Cluster c(p, 3);
		ASSERT_TRUE(net::wait_until([&] { return c.agreed_owner() != 0; }, 20000));
		u32 o = c.agreed_owner();
		u32 other = o % 3 + 1, third = 6 - o - other;
		for (u32 id : {o, other}) {
			SCOPED_TRACE(id);
			size_t before = c[id].errors.size();
			ASSERT_EQ(paxos_nodes_by_id(&c[id].nodes, third)->health, PAXOS_NODE_AVAILABLE);
			paxos_node_set_error(&c[id].nodes, third, PAXOS_EV_INACTIVE);
			EXPECT_EQ(paxos_nodes_by_id(&c[id].nodes, third)->health,
				  PAXOS_NODE_UNREACHABLE); // the event acted in both cases
			EXPECT_EQ(c[id].errors.size(), before + (id == o ? 1 : 0));
		}
		// Other kinds reach every owner.
		size_t before = c[other].errors.size();
		paxos_node_set_error_ext(&c[other].nodes, o, PAXOS_EV_LAGS, 5);
		EXPECT_EQ(c[other].errors.size(), before + 1);
	});
}

} // namespace
