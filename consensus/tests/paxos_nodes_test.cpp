// The Paxos node set on the simulated network in virtual time: membership,
// the ring walk, health events and timers, the receive path and its refusals,
// the send paths with their limits and counters, and the snapshot restore.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paxos.h"
#include "paxos_nodes.h"
#include "ruk/clock.h"
#include "ruk/log.h"
#include "sim_net.h"

namespace {

using simnet::net;

constexpr u32 ping_type = 100; // the test protocol claims 100..110
constexpr u32 ping_size = 48; // at least
// The node silence limit; the inactivity and "didn't accept commits" texts checked below give it
// as 120 sec, and HealthEventsAndTimers waits up to this plus 1000 ms for the report.
constexpr u32 timeout_ms = PAXOS_NODE_TIMEOUT_MS;

// Node id k maps to 127.0.0.k port 2510, so equal ids give equal addresses, which the "same
// address" row of AddRefusesBadIdsAndDuplicates relies on; a parse failure counts as a test
// failure and the zeroed address is still returned.
ruk_netaddr addr_of(u32 id)
{
	char text[32];
	snprintf(text, sizeof(text), "127.0.0.%u:2510", id);
	ruk_netaddr a{};
	EXPECT_EQ(ruk_parse_netaddr(text, &a), 0);
	return a;
}

// A 48-byte test message: a header with type, size 48 and sender, then n at PAXOS_MSG_OFF_N and
// zero at PAXOS_MSG_OFF_I; the type can be overridden, as with 150 for the unclaimed-type row.
struct ping {
	u8 b[ping_size];
	explicit ping(u32 sender, u64 n = 0, u32 type = ping_type)
	{
		msg_put_hdr(b, type, ping_size, sender);
		msg_put_u64(b, PAXOS_MSG_OFF_N, n);
		msg_put_u64(b, PAXOS_MSG_OFF_I, 0);
	}
};

// A shorter len cuts the bytes without touching the size field, which is how the "size field lies"
// row sends 40 bytes under a header claiming 48.
std::vector<u8> bytes_of(const ping &m, u32 len = ping_size)
{
	return std::vector<u8>(m.b, m.b + len);
}

struct rcvd {
	u32 from;	// the node of the connection
	u64 n;
	// Taken while rcv runs, so ReceiveHoldsANodeReferenceUntilTheIoEnds can see the extra
	// reference held during delivery.
	int refs;	// the node's references inside rcv
};

struct member;
member *member_of(paxos_node *node);

// One node: its pool, node set, test protocol and what its callbacks saw.
struct member {
	snap_pool *pool;
	paxos_nodes nodes;
	msg_ops ops;
	std::vector<rcvd> got;
	std::vector<std::string> errors;
	int ups = 0, downs = 0;
	bool keep = false; // rcv keeps the message (one more I/O count)
	std::vector<ruk_msg *> kept;

	// Without a simulated network the node set is marked offline, so adding nodes makes no
	// connection; every callback finds this member again through the user pointer given to
	// paxos_nodes_init.
	member(ruk_process *p, net *sim, u32 id)
	{
		pool = snap_pool_create();
		paxos_nodes_init(&nodes, p, pool, this);
		if (sim)
			sim->attach(&nodes, id);
		else
			nodes.flags |= PAXOS_NODES_F_OFFLINE;
		nodes.node_connected = [](paxos_node *n) { member_of(n)->ups++; };
		nodes.node_disconnected = [](paxos_node *n) { member_of(n)->downs++; };
		nodes.node_error = [](paxos_node *n, const char *text) {
			member_of(n)->errors.push_back(text);
		};
		// Reset first so any callback not set below stays null.
		ops = msg_ops{};
		ops.first_type = ping_type;
		// Eleven types, 100 to 110, belong to this protocol; 150 falls outside and is refused as
		// unclaimed.
		ops.last_type = ping_type + 10;
		ops.rcv = [](paxos_node *n, ruk_msg *m) {
			member *me = member_of(n);
			me->got.push_back({n->id, msg_get_u64(ruk_msg_data(m), PAXOS_MSG_OFF_N), n->refs});
			EXPECT_EQ(paxos_msg_node(m), n);
			// ruk_msg_io_sched adds an I/O count, so the message, and with it the node reference,
			// outlives the return from rcv until the test calls ruk_msg_io_end.
			if (me->keep) {
				ruk_msg_io_sched(m);
				me->kept.push_back(m);
			}
		};
		ops.print = [](const void *d, char *buf, u32 size) {
			return msg_snprintf(buf, size, "PING %llu",
					    (unsigned long long)msg_get_u64(d, PAXOS_MSG_OFF_N));
		};
		// Any size of at least 48 passes; the "invalid" row sets the size field to 40 and is
		// refused here.
		ops.validate = [](const void *d) {
			return msg_get_u32(d, PAXOS_MSG_OFF_SIZE) >= ping_size ? 0 : -1;
		};
		paxos_nodes_msg_register(&nodes, &ops);
	}
	// The node set goes before the pool it was created with.
	~member()
	{
		paxos_nodes_fini(&nodes);
		snap_pool_free(pool);
	}
	member(const member &) = delete;
	member &operator=(const member &) = delete;

	// By default a node is both dialled and counted active.
	int add(u32 id, u32 flags = PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE)
	{
		ruk_netaddr a = addr_of(id);
		return paxos_nodes_add(&nodes, id, &a, flags);
	}
	paxos_node *node(u32 id) { return paxos_nodes_by_id(&nodes, id); }
};

member *member_of(paxos_node *n)
{
	return static_cast<member *>(n->nodes->user);
}

// Nodes 1..count, each knowing all; node sets are endpoints 1..count.
struct cluster {
	net sim;
	std::vector<std::unique_ptr<member>> m;
	// The seed drives the simulated network, so the same seed replays the same run; each member
	// adds every peer first and only then learns its own id.
	cluster(ruk_process *p, u32 count, u64 seed = 44) : sim(p, seed)
	{
		for (u32 id = 1; id <= count; id++) {
			m.push_back(std::make_unique<member>(p, &sim, id));
			for (u32 peer = 1; peer <= count; peer++)
				EXPECT_EQ(m.back()->add(peer), 0);
			paxos_nodes_set_nodeid(&m.back()->nodes, id);
		}
	}
	~cluster()
	{
		m.clear(); // node sets before the network
	}
	member &operator[](u32 id) { return *m[id - 1]; }
	// Checks count times count entries: every member must see every node, itself included, as
	// AVAILABLE.
	bool all_up()
	{
		for (auto &me : m)
			for (u32 id = 1; id <= m.size(); id++)
				if (me->node(id)->health != PAXOS_NODE_AVAILABLE)
					return false;
		return true;
	}
};

TEST(NodeSet, AddRefusesBadIdsAndDuplicates)
{
	simnet::run_virtual([](ruk_process *p) {
		member me(p, nullptr, 1);
		struct row {
			const char *name;
			u32 id;
			u32 addr_id;
			int want;
		} rows[] = {
			{"first", 1, 1, 0},
			{"id 0", 0, 9, -EINVAL},
			{"id 65536", 65536, 9, -EINVAL},
			{"same id", 1, 2, -EEXIST},
			{"same address", 2, 1, -EEXIST},
			{"highest id", 65535, 3, 0},
		};
		for (const row &r : rows) {
			SCOPED_TRACE(r.name);
			ruk_netaddr a = addr_of(r.addr_id);
			EXPECT_EQ(paxos_nodes_add(&me.nodes, r.id, &a, PAXOS_NODE_CONNECT), r.want);
		}
		EXPECT_EQ(me.nodes.nr_nodes, 2);
		EXPECT_EQ(me.nodes.nr_active, 0);
		EXPECT_EQ(me.node(1)->conn, nullptr); // offline: no connection
		paxos_nodes_del(&me.nodes, 1);
		EXPECT_EQ(me.node(1), nullptr);
		// The default flags are used here, so node 1 comes back connecting and active.
		EXPECT_EQ(me.add(1), 0); // the id is free again
	});
}

TEST(NodeSet, NextWalksTheRingOnce)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 1);
		auto me = std::make_unique<member>(p, &sim, 1);
		for (u32 id = 1; id <= 3; id++)
			ASSERT_EQ(me->add(id), 0);
		paxos_nodes_set_nodeid(&me->nodes, 1);
		// Only endpoint 1 exists: the own node's connection alone comes up.
		ASSERT_TRUE(net::wait_until([&] { return me->ups == 1; }, 1000));
		paxos_node *n1 = me->node(1), *n2 = me->node(2), *n3 = me->node(3);
		// The list is newest first: 3, 2, 1.
		EXPECT_EQ(paxos_nodes_next(&me->nodes, nullptr, 0), n3);
		EXPECT_EQ(paxos_nodes_next(&me->nodes, n3, 0), n2);
		// Past the oldest node the walk wraps to the newest.
		EXPECT_EQ(paxos_nodes_next(&me->nodes, n1, 0), n3);
		// With PAXOS_NEXT_NOT_SELF the own node 1 is skipped: from n3 the next is n2, and from n2
		// the walk passes n1 and wraps back to n3.
		EXPECT_EQ(paxos_nodes_next(&me->nodes, n3, PAXOS_NEXT_NOT_SELF), n2);
		EXPECT_EQ(paxos_nodes_next(&me->nodes, n2, PAXOS_NEXT_NOT_SELF), n3);
		// A single candidate comes back, the given node included.
		EXPECT_EQ(paxos_nodes_next(&me->nodes, n2, PAXOS_NEXT_ESTABLISHED), n1);
		EXPECT_EQ(paxos_nodes_next(&me->nodes, n1, PAXOS_NEXT_ESTABLISHED), n1);
		u32 both = PAXOS_NEXT_ESTABLISHED | PAXOS_NEXT_NOT_SELF;
		// No node is both established and not the own one, so nothing comes back.
		EXPECT_EQ(paxos_nodes_next(&me->nodes, nullptr, both), nullptr);
		sim.add_endpoint(3); // node 3 comes up
		ASSERT_TRUE(net::wait_until([&] { return me->ups == 2; }, 1000));
		// Now n3 is the one established peer, so the walk returns it from n1 and also from n3
		// itself.
		EXPECT_EQ(paxos_nodes_next(&me->nodes, n1, both), n3);
		EXPECT_EQ(paxos_nodes_next(&me->nodes, n3, both), n3);
		me.reset();
	});
}

TEST(NodeSet, SetActive)
{
	simnet::run_virtual([](ruk_process *p) {
		member me(p, nullptr, 1);
		ASSERT_EQ(me.add(1, 0), 0);
		ASSERT_EQ(me.add(2, 0), 0);
		// Returns 1 when the node becomes active and 0 when it already was or when no node has the
		// id.
		EXPECT_EQ(paxos_nodes_set_active(&me.nodes, 2), 1);
		EXPECT_EQ(paxos_nodes_set_active(&me.nodes, 2), 0);
		EXPECT_EQ(paxos_nodes_set_active(&me.nodes, 7), 0);
		EXPECT_EQ(me.nodes.nr_active, 1);
		EXPECT_FALSE(me.nodes.flags & PAXOS_NODES_F_ACTIVE);
		// The flag on the node set follows only the own node's activation, so the id is set
		// directly before node 1 is activated.
		me.nodes.id = 1; // the own node sets flag 4
		EXPECT_EQ(paxos_nodes_set_active(&me.nodes, 1), 1);
		EXPECT_TRUE(me.nodes.flags & PAXOS_NODES_F_ACTIVE);
		// Node 2 and node 1 were both active, so deleting node 2 lowers the count from 2 to 1.
		paxos_nodes_del(&me.nodes, 2);
		EXPECT_EQ(me.nodes.nr_active, 1);
	});
}

TEST(NodeSetDeath, ActiveCountPastNodeCountStops)
{
	EXPECT_DEATH(simnet::run_virtual([](ruk_process *p) {
			     member me(p, nullptr, 1);
			     me.add(1, 0);
			     // One node is already counted active, so activating it once more would push the
			     // count past the node count, and the process dies naming nr_active.
			     me.nodes.nr_active = me.nodes.nr_nodes; // a count gone wrong
			     paxos_node_set_active(me.node(1));
		     }),
		     "nr_active");
}

TEST(NodeSetDeath, UnknownOwnIdStops)
{
	EXPECT_DEATH(simnet::run_virtual([](ruk_process *p) {
			     net sim(p, 1);
			     member me(p, &sim, 1);
			     me.add(1);
			     paxos_nodes_set_nodeid(&me.nodes, 7);
			     // The own id is checked only once the loop runs, hence the short run after
			     // setting it.
			     net::run_for(10);
		     }),
		     "this nodeid=7 is not registered/known");
}

TEST(NodeSetDeath, EventKindsOutsideTheTableStop)
{
	// Both out-of-table kinds must stop the process with a message naming the kind.
	for (int kind : {0, 7}) {
		SCOPED_TRACE(kind);
		EXPECT_DEATH(simnet::run_virtual([kind](ruk_process *p) {
				     member me(p, nullptr, 1);
				     me.add(2);
				     paxos_node_set_error(&me.nodes, 2, kind);
			     }),
			     "kind");
	}
}

TEST(NodeSet, HealthEventsAndTimers)
{
	simnet::run_virtual([](ruk_process *p) {
		cluster c(p, 2);
		ASSERT_TRUE(net::wait_until([&] { return c.all_up(); }, 1000));
		member &a = c[1];
		paxos_node *n2 = a.node(2);

		// Kind 3 on health 2 lowers it to 1 and reaches the owner; again, it
		// is no longer below the health and does nothing.
		paxos_node_set_error_ext(&a.nodes, 2, PAXOS_EV_LAGS, 2000);
		EXPECT_EQ(n2->health, PAXOS_NODE_REACHABLE);
		ASSERT_EQ(a.errors.size(), 1u);
		EXPECT_EQ(a.errors[0], "MDS#2 (127.0.0.2:2510) lags behind for 2000 rounds");
		paxos_node_set_error_ext(&a.nodes, 2, PAXOS_EV_LAGS, 3000);
		EXPECT_EQ(a.errors.size(), 1u);
		// Clears the lag and restores health to AVAILABLE.
		paxos_node_actual(n2, -1);
		EXPECT_EQ(n2->health, PAXOS_NODE_AVAILABLE);

		// Silence: 120 virtual seconds without a message on a connected node
		// (the own node's connection is as silent).
		u64 t0 = get_abs_time_ms();
		const std::string inactive = "MDS#2 (127.0.0.2:2510) is inactive for 120 sec";
		auto seen = [&](const std::string &text) {
			return std::find(a.errors.begin(), a.errors.end(), text) != a.errors.end();
		};
		ASSERT_TRUE(net::wait_until([&] { return seen(inactive); }, timeout_ms + 1000, 100));
		// The report may come at most 100 ms before the limit; the slack covers the 100 ms polling
		// step.
		EXPECT_GE(get_abs_time_ms() - t0, timeout_ms - 100);
		EXPECT_TRUE(seen("MDS#1 (127.0.0.1:2510) is inactive for 120 sec"));
		EXPECT_EQ(n2->health, PAXOS_NODE_UNREACHABLE);

		// A message brings it back; a lost connection takes it down, and the
		// disconnect timer's kind 1 then finds health 0 and does nothing.
		ping msg(2, 5);
		paxos_nodes_send(c[2].node(1), msg.b);
		ASSERT_TRUE(net::wait_until([&] { return a.got.size() == 1; }, 1000));
		EXPECT_EQ(n2->health, PAXOS_NODE_AVAILABLE);
		size_t errors = a.errors.size();
		// The simulated link change acts at once: health and the disconnect count change without
		// running the loop.
		c.sim.link_down(1, 2);
		EXPECT_EQ(n2->health, PAXOS_NODE_UNREACHABLE);
		EXPECT_EQ(a.downs, 1);
		// Running past the limit adds no error and leaves no disconnect timer pending.
		net::run_for(timeout_ms + 1000);
		EXPECT_EQ(a.errors.size(), errors);
		EXPECT_FALSE(timer_pending(&n2->disconnect_timer));
		c.sim.link_up(1, 2);
		EXPECT_EQ(n2->health, PAXOS_NODE_AVAILABLE);
	});
}

TEST(NodeSet, CheckAndResetEvents)
{
	simnet::run_virtual([](ruk_process *p) {
		cluster c(p, 3);
		ASSERT_TRUE(net::wait_until([&] { return c.all_up(); }, 1000));
		member &a = c[1];
		paxos px{};
		// With the proposer at round 5000, node 3's reported 3000 is 2000 behind and is reported,
		// while node 1's 4500 is only 500 behind and is not; node 2 is 125 s silent, past the
		// limit.
		px.proposer.i = 5000;
		// The node set points at a local paxos, so the pointer is cleared at the end before px
		// goes away.
		a.nodes.paxos = &px;
		u64 now = get_abs_time_ms();
		a.node(2)->last_answer_ms = now - timeout_ms - 5000; // silent for 125 s
		a.node(3)->last_answer_ms = now;
		a.node(3)->reported_round = 3000;		       // 2000 behind
		a.node(1)->last_answer_ms = now;
		a.node(1)->reported_round = 4500;		       // within 1000
		paxos_nodes_check_events(&a.nodes);
		// Node 3 is reported before node 2, the newest-first order of the node walk.
		ASSERT_EQ(a.errors.size(), 2u);
		EXPECT_EQ(a.errors[0], "MDS#3 (127.0.0.3:2510) didn't accept commits for 2000 rounds");
		EXPECT_EQ(a.errors[1], "MDS#2 (127.0.0.2:2510) didn't accept commits for 125 sec");
		EXPECT_EQ(a.node(1)->health, PAXOS_NODE_AVAILABLE);
		EXPECT_EQ(a.node(2)->health, PAXOS_NODE_REACHABLE);
		paxos_nodes_reset_events(&a.nodes);
		for (u32 id = 1; id <= 3; id++) {
			EXPECT_EQ(a.node(id)->health, PAXOS_NODE_AVAILABLE);
			EXPECT_EQ(a.node(id)->reported_round, 0u);
			EXPECT_EQ(a.node(id)->last_answer_ms, get_abs_time_ms());
		}
		// Right after the reset a second check adds no error.
		paxos_nodes_check_events(&a.nodes);
		EXPECT_EQ(a.errors.size(), 2u);
		a.nodes.paxos = nullptr;
	});
}

TEST(NodeSet, ReceiveHoldsANodeReferenceUntilTheIoEnds)
{
	simnet::run_virtual([](ruk_process *p) {
		cluster c(p, 2);
		ASSERT_TRUE(net::wait_until([&] { return c.all_up(); }, 1000));
		member &a = c[1];
		a.keep = true;
		ping msg(2, 7);
		paxos_nodes_send(c[2].node(1), msg.b);
		ASSERT_TRUE(net::wait_until([&] { return a.got.size() == 1; }, 1000));
		EXPECT_EQ(a.got[0].from, 2u);
		EXPECT_EQ(a.got[0].n, 7u);
		// Inside rcv the node has one reference more than its base, and the kept message still
		// holds it after rcv returns.
		EXPECT_EQ(a.got[0].refs, 2);
		EXPECT_EQ(a.node(2)->refs, 2); // the kept message holds it
		// A kept message outlives the node's deletion.
		paxos_nodes_del(&a.nodes, 2);
		ruk_msg_io_end(a.kept[0]);
		a.kept.clear();
		// The own node's messages travel its own connection.
		a.keep = false;
		ping self(1, 8);
		paxos_nodes_send(a.node(1), self.b);
		ASSERT_TRUE(net::wait_until([&] { return a.got.size() == 2; }, 1000));
		EXPECT_EQ(a.got[1].from, 1u);
		// Without keep, the receive reference is gone once rcv returns, leaving only the base
		// reference.
		EXPECT_EQ(a.node(1)->refs, 1);
	});
}

TEST(NodeSet, RefusedMessagesAbortTheirConnection)
{
	simnet::run_virtual([](ruk_process *p) {
		net sim(p, 3);
		member a(p, &sim, 1);
		ASSERT_EQ(a.add(1), 0);
		ASSERT_EQ(a.add(2), 0);
		paxos_nodes_set_nodeid(&a.nodes, 1);
		sim.add_endpoint(2); // a member played by the test
		// Endpoint 9 is not in the node set: it can connect, but it sends as a stranger.
		sim.add_endpoint(9); // a stranger
		// Two connections come up: the self-connection and node 2.
		ASSERT_TRUE(net::wait_until([&] { return a.ups == 2 && sim.connected(1, 9); }, 1000));
		ping short_one(2, 1);
		msg_put_u32(short_one.b, PAXOS_MSG_OFF_SIZE, 40);
		struct row {
			const char *name;
			u32 from;
			std::vector<u8> bytes;
		} rows[] = {
			{"invalid", 2, bytes_of(short_one, 40)},
			{"unclaimed type", 2, bytes_of(ping(2, 1, 150))},
			{"size field lies", 2, bytes_of(ping(2), 40)},
			{"below a header", 2, std::vector<u8>(16, 0)},
			{"orphan", 9, bytes_of(ping(9))},
		};
		for (row &r : rows) {
			SCOPED_TRACE(r.name);
			u64 aborts = sim.aborts();
			sim.send_bytes(r.from, 1, r.bytes);
			ASSERT_TRUE(net::wait_until([&] { return sim.aborts() == aborts + 1; }, 1000));
			EXPECT_FALSE(sim.connected(1, r.from));
			// No refused message reaches rcv.
			EXPECT_TRUE(a.got.empty());
			// The connection comes back, as a neighbour redials.
			ASSERT_TRUE(net::wait_until([&] { return sim.connected(1, r.from); },
						    sim.reconnect_ms + 1000, 10));
		}
		// Only the four rows from node 2 fire the disconnect callback; the stranger has no node to
		// report.
		EXPECT_EQ(a.downs, 4);
		EXPECT_EQ(a.node(2)->health, PAXOS_NODE_AVAILABLE);
		// A good message still gets through.
		sim.send_msg(2, 1, ping(2, 3).b);
		ASSERT_TRUE(net::wait_until([&] { return a.got.size() == 1; }, 1000));
	});
}

TEST(NodeSet, SendsSkipNodesOverTheOutputLimit)
{
	simnet::run_virtual([](ruk_process *p) {
		cluster c(p, 2);
		ASSERT_TRUE(net::wait_until([&] { return c.all_up(); }, 1000));
		simnet::link_cfg slow;
		slow.min_ms = 1000;
		// A link of at least 1000 ms keeps everything sent queued while the limit is checked.
		c.sim.set_link(1, 2, slow);
		paxos_node *n2 = c[1].node(2);
		n2->output_limit = 1024;
		std::vector<u8> big(1024 - ping_size);
		ping hdr(1, 1);
		msg_put_u32(hdr.b, PAXOS_MSG_OFF_SIZE, 1024);
		const paxos_piece pieces[] = {{hdr.b, ping_size}, {big.data(), (u32)big.size()},
					      {nullptr, 0}};
		for (int k = 0; k < 4; k++)
			paxos_node_respond(n2, pieces);
		// The first two fit (1 KiB queued is within the limit), then 2 KiB
		// are queued and the rest is skipped.
		EXPECT_EQ(c.sim.queued(1, 2), 2048u);
		ASSERT_TRUE(net::wait_until([&] { return c[2].got.size() == 2; }, 2000));
		net::run_for(1000);
		// The skipped responses are dropped, not sent later: after a further second only two have
		// arrived and nothing is queued.
		EXPECT_EQ(c[2].got.size(), 2u);
		EXPECT_EQ(c.sim.queued(1, 2), 0u);
	});
}

TEST(NodeSet, SendsomeClonesToAcceptedNodesAndCounts)
{
	simnet::run_virtual([](ruk_process *p) {
		cluster c(p, 4);
		ASSERT_TRUE(net::wait_until([&] { return c.all_up(); }, 1000));
		member &a = c[1];
		paxos px{};
		a.nodes.paxos = &px;
		std::vector<u32> asked;
		struct farg {
			std::vector<u32> *asked;
		} fa{&asked};
		// Records each node it is asked about and accepts only even ids, so nodes 2 and 4 get the
		// message.
		auto filter = [](paxos_node *n, void *arg) {
			static_cast<farg *>(arg)->asked->push_back(n->id);
			return n->id % 2 == 0 ? 1 : 0;
		};
		ping msg(1, 42);
		const paxos_piece pieces[] = {{msg.b, ping_size}, {nullptr, 0}};
		paxos_nodes_sendsome(&a.nodes, pieces, filter, &fa);
		// The filter sees the nodes newest first: 4, 3, 2, 1.
		EXPECT_EQ(asked, (std::vector<u32>{4, 3, 2, 1}));
		ASSERT_TRUE(net::wait_until([&] { return c[2].got.size() + c[4].got.size() == 2; },
					    1000));
		net::run_for(10);
		EXPECT_TRUE(c[1].got.empty());
		EXPECT_TRUE(c[3].got.empty());
		EXPECT_EQ(c[4].got[0].n, 42u);
		EXPECT_EQ(px.sent.msgs, 2u);
		// One message is built and cloned for each accepted node.
		EXPECT_EQ(c.sim.clones(), 2u);	// one message built, a clone per node
		EXPECT_EQ(c.sim.clone_origins(), 1u);

		// The counters: PREPARE, PROPOSE and LEARN with their value bytes.
		px.sent = {};
		u8 prep[PAXOS_MSG_HDR_SIZE], prop[PAXOS_MSG_VALUE_FIXED], learn[PAXOS_MSG_VALUE_FIXED];
		u8 promised[PAXOS_MSG_PROMISED_FIXED];
		u8 value[300] = {};
		msg_prepare(prep, 1, 65537, 1);
		msg_propose(prop, 1, 65537, 1, 300);
		msg_learn(learn, 1, 65537, 1, 100);
		msg_prepare_promised(promised, 1, 65537, 1, 0, 0, 0);
		paxos_nodes_sendall(&a.nodes, std::vector<paxos_piece>{{prep, sizeof(prep)}, {}}.data());
		paxos_nodes_sendall(&a.nodes,
				    std::vector<paxos_piece>{{prop, sizeof(prop)}, {value, 300}, {}}.data());
		paxos_node_respond(a.node(2),
				   std::vector<paxos_piece>{{learn, sizeof(learn)}, {value, 100}, {}}.data());
		paxos_nodes_send(a.node(3), promised);
		// Two sendalls reach all four nodes (4 + 4), plus one respond and one send: 10; propose
		// bytes are 300 for each of four nodes, 1200, and learn bytes 100 for one node.
		EXPECT_EQ(px.sent.msgs, 4u + 4u + 1u + 1u);
		EXPECT_EQ(px.sent.prepare, 4u);
		EXPECT_EQ(px.sent.propose, 4u);
		EXPECT_EQ(px.sent.propose_bytes, 1200u);
		EXPECT_EQ(px.sent.learn, 1u);
		EXPECT_EQ(px.sent.learn_bytes, 100u);
		// Nothing is counted for a node that cannot be sent to.
		c.sim.link_down(1, 3);
		paxos_nodes_send(a.node(3), prep);
		EXPECT_EQ(px.sent.prepare, 4u);
		a.nodes.paxos = nullptr;
	});
}

TEST(NodeSetDeath, HeaderSizeMustMatchThePieces)
{
	EXPECT_DEATH(simnet::run_virtual([](ruk_process *p) {
			     cluster c(p, 1);
			     net::wait_until([&] { return c.all_up(); }, 1000);
			     ping msg(1);
			     u8 extra[8] = {};
			     // The header says 48 bytes but the pieces add up to 56, so the process stops with
			     // a message naming the total.
			     const paxos_piece pieces[] = {{msg.b, ping_size}, {extra, 8}, {nullptr, 0}};
			     paxos_node_respond(c[1].node(1), pieces);
		     }),
		     "total");
}

TEST(NodeSetDeath, RestoringAMemberTwiceStops)
{
	EXPECT_DEATH(simnet::run_virtual([](ruk_process *p) {
			     member a(p, nullptr, 1);
			     a.add(1);
			     snap_snapshot *s = snap_pool_snapshot_create(a.pool);
			     // The snapshot is read back into the pool it came from, where node 1 already
			     // exists, so the restore's add fails and the process stops.
			     snap_pool_snapshot_walk(s, [](const snap_rec_hdr *rec, u32 size, void *arg) {
				     snap_pool_deserialize_one(static_cast<snap_pool *>(arg), rec, size);
			     }, a.pool);
		     }),
		     "Can not add node id=1, err=-17");
}

TEST(NodeSet, SnapshotRestoresTheMembers)
{
	simnet::run_virtual([](ruk_process *p) {
		member a(p, nullptr, 1);
		ASSERT_EQ(a.add(1), 0);
		// Node 2 only connects and is inactive, unlike 1 and 200.
		ASSERT_EQ(a.add(2, PAXOS_NODE_CONNECT), 0);
		ASSERT_EQ(a.add(200), 0);
		snap_snapshot *s = snap_pool_snapshot_create(a.pool);
		ASSERT_NE(s, nullptr);
		// Changes after the snapshot are not in it.
		paxos_nodes_set_active(&a.nodes, 2);
		paxos_nodes_del(&a.nodes, 200);
		ASSERT_EQ(a.add(4), 0);

		// A second, offline member with the same own id receives the restore.
		member b(p, nullptr, 1);
		struct walk {
			member *b;
			int records;
		} w{&b, 0};
		snap_pool_snapshot_walk(s, [](const snap_rec_hdr *rec, u32 size, void *arg) {
			auto *w = static_cast<walk *>(arg);
			w->records++;
			EXPECT_EQ(snap_pool_deserialize_one(w->b->pool, rec, size), 0);
		}, &w);
		snap_pool_snapshot_release(s);
		// Three records, one per node at snapshot time; the later activation of node 2, deletion
		// of 200 and addition of 4 are absent, so two of three are active.
		EXPECT_EQ(w.records, 3);
		EXPECT_EQ(b.nodes.nr_nodes, 3);
		EXPECT_EQ(b.nodes.nr_active, 2);
		for (u32 id : {1u, 2u, 200u}) {
			SCOPED_TRACE(id);
			paxos_node *n = b.node(id);
			ASSERT_NE(n, nullptr);
			ruk_netaddr want = addr_of(id);
			EXPECT_EQ(memcmp(&n->addr, &want, sizeof(want)), 0);
			EXPECT_EQ(n->active, id != 2);
		}
	});
}

} // namespace

namespace {

// The simulated network itself: replay from a seed, ordering, loss,
// partitions and a crashed incarnation's replacement.

struct run_result {
	u64 hash;
	std::vector<std::vector<rcvd>> got;
	u64 delivered, dropped;
};

// Links with 1 to 50 ms latency, a 5 % chance of a 500 ms spike, 10 % loss and no ordering.
// Message k goes from node 1 + k % 3 to node 1 + (k * 7 / 3) % 3: k = 4 goes from 2 to 1, k = 5
// from 3 to itself.
run_result noisy_run(u64 seed)
{
	run_result r{};
	simnet::run_virtual([&](ruk_process *p) {
		cluster c(p, 3, seed);
		simnet::link_cfg cfg;
		cfg.kind = simnet::latency::spikes;
		cfg.min_ms = 1;
		cfg.max_ms = 50;
		cfg.spike_p = 0.05;
		cfg.spike_ms = 500;
		cfg.loss = 0.1;
		cfg.fifo = false;
		c.sim.set_all(cfg);
		ASSERT_TRUE(net::wait_until([&] { return c.all_up(); }, 1000));
		for (u64 k = 0; k < 300; k++) {
			u32 from = 1 + (u32)(k % 3), to = 1 + (u32)((k * 7 / 3) % 3);
			paxos_nodes_send(c[from].node(to), ping(from, k).b);
			// Every tenth send lets 7 ms pass, so sends interleave with deliveries.
			if (k % 10 == 0)
				net::run_for(7);
		}
		// Two seconds let spikes of 500 ms land before counting.
		net::run_for(2000);
		r.hash = c.sim.hash();
		r.delivered = c.sim.delivered();
		r.dropped = c.sim.dropped();
		for (u32 id = 1; id <= 3; id++)
			r.got.push_back(c[id].got);
	});
	return r;
}

// Compares sender and n in order but not the reference counts.
bool same(const std::vector<std::vector<rcvd>> &a, const std::vector<std::vector<rcvd>> &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++) {
		if (a[i].size() != b[i].size())
			return false;
		for (size_t k = 0; k < a[i].size(); k++)
			if (a[i][k].from != b[i][k].from || a[i][k].n != b[i][k].n)
				return false;
	}
	return true;
}

TEST(SimNet, SameSeedSameRun)
{
	run_result a = noisy_run(7), b = noisy_run(7), other = noisy_run(8);
	EXPECT_EQ(a.hash, b.hash);
	EXPECT_TRUE(same(a.got, b.got));
	// Every send is either delivered or dropped.
	EXPECT_EQ(a.delivered + a.dropped, 300u);
	EXPECT_GT(a.dropped, 10u);	// about 10 % of 300 lost
	EXPECT_LT(a.dropped, 60u);
	// A different seed must change the run.
	EXPECT_NE(a.hash, other.hash);
}

TEST(SimNet, FifoKeepsOrderFreeOrderingDoesNot)
{
	for (bool fifo : {true, false}) {
		SCOPED_TRACE(fifo ? "fifo" : "free");
		simnet::run_virtual([fifo](ruk_process *p) {
			net sim(p, 11);
			member a(p, &sim, 1);
			ASSERT_EQ(a.add(2), 0);
			sim.add_endpoint(2);
			simnet::link_cfg cfg;
			cfg.kind = simnet::latency::uniform;
			cfg.min_ms = 1;
			cfg.max_ms = 100;
			cfg.fifo = fifo;
			sim.set_link(2, 1, cfg);
			ASSERT_TRUE(net::wait_until([&] { return a.ups == 1; }, 1000));
			for (u64 k = 0; k < 100; k++)
				sim.send_msg(2, 1, ping(2, k).b);
			// Right after sending, with at least 1 ms of latency, some messages are still queued.
			EXPECT_GT(sim.queued(2, 1), 0u);
			ASSERT_TRUE(net::wait_until([&] { return a.got.size() == 100; }, 1000));
			// Counts neighbouring pairs whose n went down; uniform latency without FIFO is
			// expected to reorder some of the 100.
			int inversions = 0;
			for (size_t k = 1; k < a.got.size(); k++)
				inversions += a.got[k].n < a.got[k - 1].n;
			if (fifo)
				EXPECT_EQ(inversions, 0);
			else
				EXPECT_GT(inversions, 0);
			EXPECT_EQ(sim.queued(2, 1), 0u);
		});
	}
}

TEST(SimNet, PartitionDropsWhatIsInFlightAndHeals)
{
	simnet::run_virtual([](ruk_process *p) {
		cluster c(p, 3);
		simnet::link_cfg slow;
		slow.min_ms = 100;
		// 100 ms links keep the two pings in flight when the partition comes.
		c.sim.set_all(slow);
		ASSERT_TRUE(net::wait_until([&] { return c.all_up(); }, 1000));
		paxos_nodes_send(c[2].node(1), ping(2, 1).b);
		paxos_nodes_send(c[2].node(3), ping(2, 2).b);
		c.sim.partition({1});
		EXPECT_FALSE(c.sim.connected(1, 2));
		EXPECT_FALSE(c.sim.connected(1, 3));
		EXPECT_TRUE(c.sim.connected(2, 3));
		EXPECT_TRUE(c.sim.connected(1, 1));
		EXPECT_EQ(c[1].node(2)->health, PAXOS_NODE_UNREACHABLE);
		EXPECT_EQ(c[2].node(1)->health, PAXOS_NODE_UNREACHABLE);
		// Node 1 loses its links to 2 and 3; its self-connection stays.
		EXPECT_EQ(c[1].downs, 2);
		net::run_for(500);
		// The ping to node 1 was in flight when it was cut off, while node 3's side was
		// unaffected.
		EXPECT_TRUE(c[1].got.empty());	// lost in flight
		ASSERT_EQ(c[3].got.size(), 1u);
		EXPECT_EQ(paxos_nodes_next(&c[1].nodes, nullptr,
					   PAXOS_NEXT_ESTABLISHED | PAXOS_NEXT_NOT_SELF),
			  nullptr);
		c.sim.heal();
		// Healing brings every node back to AVAILABLE without running the loop.
		EXPECT_TRUE(c.all_up());
		paxos_nodes_send(c[2].node(1), ping(2, 3).b);
		ASSERT_TRUE(net::wait_until([&] { return c[1].got.size() == 1; }, 1000));
	});
}

TEST(SimNet, AnIsolatedIncarnationIsReplaced)
{
	simnet::run_virtual([](ruk_process *p) {
		cluster c(p, 2);
		ASSERT_TRUE(net::wait_until([&] { return c.all_up(); }, 1000));
		c.sim.isolate(2);
		EXPECT_EQ(c[1].node(2)->health, PAXOS_NODE_UNREACHABLE);
		member &old = c[2];
		paxos_nodes_send(old.node(1), ping(2, 1).b); // goes nowhere
		// A new member attaches as endpoint 2 while the isolated one still exists; node 1's view
		// of node 2 must become available through it.
		auto fresh = std::make_unique<member>(p, &c.sim, 2);
		ASSERT_EQ(fresh->add(1), 0);
		ASSERT_EQ(fresh->add(2), 0);
		paxos_nodes_set_nodeid(&fresh->nodes, 2);
		ASSERT_TRUE(net::wait_until([&] { return c[1].node(2)->health == PAXOS_NODE_AVAILABLE; },
					    1000));
		paxos_nodes_send(c[1].node(2), ping(1, 2).b);
		paxos_nodes_send(fresh->node(1), ping(2, 3).b);
		ASSERT_TRUE(net::wait_until([&] { return fresh->got.size() == 1 && c[1].got.size() == 1; },
					    1000));
		net::run_for(10);
		// Node 1 gets only the fresh incarnation's ping, never the one sent by the isolated
		// member.
		EXPECT_EQ(c[1].got[0].n, 3u);
		EXPECT_TRUE(old.got.empty());
		EXPECT_EQ(paxos_nodes_next(&old.nodes, nullptr, PAXOS_NEXT_ESTABLISHED), nullptr);
		// The fresh member goes before the cluster and the network it is attached to.
		fresh.reset();
	});
}

} // namespace
