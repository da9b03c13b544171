// The Paxos node set over real neighbour sets, in the test runner's network
// namespace: three nodes on 127.0.0.1 to .3 connect (each also to itself),
// exchange messages, drop a connection that carried an invalid message and
// redial it; and a node that cannot listen stops with the socket listing.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "neigh_testlib.h"
#include "paxos_nodes.h"

namespace {

using neightest::addr_of;
using neightest::loop_until;
using neightest::on_loop;

constexpr u32 ping_type = 100;
constexpr u32 ping_size = 48;
constexpr u64 bad_n = 0xbad; // the test protocol's validate refuses it
constexpr int nr_nodes = 3;

struct ping {
	u8 b[ping_size];
	ping(u32 sender, u64 n)
	{
		msg_put_hdr(b, ping_type, ping_size, sender);
		msg_put_u64(b, PAXOS_MSG_OFF_N, n);
		msg_put_u64(b, PAXOS_MSG_OFF_I, 0);
	}
};

struct member {
	snap_pool *pool = nullptr;
	paxos_nodes nodes{};
	msg_ops ops{};
	std::vector<std::pair<u32, u64>> got; // (node of the connection, n)
	int downs = 0;
};

member *member_of(paxos_node *n)
{
	return static_cast<member *>(n->nodes->user);
}

void make(ruk_process *p, member &m, u32 id)
{
	m.pool = snap_pool_create();
	paxos_nodes_init(&m.nodes, p, m.pool, &m);
	m.nodes.server_version = 20;
	m.nodes.node_disconnected = [](paxos_node *n) { member_of(n)->downs++; };
	m.ops.first_type = ping_type;
	m.ops.last_type = ping_type;
	m.ops.rcv = [](paxos_node *n, ruk_msg *msg) {
		member_of(n)->got.emplace_back(n->id, msg_get_u64(ruk_msg_data(msg), PAXOS_MSG_OFF_N));
	};
	m.ops.print = [](const void *, char *buf, u32 size) { return msg_snprintf(buf, size, "PING"); };
	m.ops.validate = [](const void *d) {
		return msg_get_u32(d, PAXOS_MSG_OFF_SIZE) == ping_size &&
				       msg_get_u64(d, PAXOS_MSG_OFF_N) != bad_n
			       ? 0
			       : -1;
	};
	paxos_nodes_msg_register(&m.nodes, &m.ops);
	paxos_nodes_set_cluster_id(&m.nodes, neightest::test_cluster);
	paxos_nodes_set_cluster_name(&m.nodes, neightest::test_cluster_name);
	for (u32 peer = 1; peer <= nr_nodes; peer++) {
		ruk_netaddr a = addr_of((int)peer);
		ASSERT_EQ(paxos_nodes_add(&m.nodes, peer, &a, PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE),
			  0);
	}
	paxos_nodes_set_nodeid(&m.nodes, id);
}

struct cluster {
	cotest::proc p;
	member m[nr_nodes];
	cluster()
	{
		on_loop(p.get(), [&] {
			for (u32 id = 1; id <= nr_nodes; id++)
				make(p.get(), m[id - 1], id);
		});
	}
	~cluster()
	{
		on_loop(p.get(), [&] {
			for (member &x : m)
				paxos_nodes_fini(&x.nodes);
		});
		// The neighbours go with their last references, on the loop.
		EXPECT_TRUE(loop_until(p.get(), [&] {
			for (member &x : m)
				if (x.nodes.ns.nr_neighs)
					return false;
			return true;
		}));
		on_loop(p.get(), [&] {
			for (member &x : m)
				snap_pool_free(x.pool);
		});
	}
	member &operator[](u32 id) { return m[id - 1]; }
	bool all_available()
	{
		for (member &x : m)
			for (u32 id = 1; id <= nr_nodes; id++)
				if (paxos_nodes_by_id(&x.nodes, id)->health != PAXOS_NODE_AVAILABLE)
					return false;
		return true;
	}
	bool got(u32 at, u32 from, u64 n)
	{
		for (auto &g : (*this)[at].got)
			if (g.first == from && g.second == n)
				return true;
		return false;
	}
};

TEST(NodesNet, ThreeNodesTalkAndRedialAfterAnInvalidMessage)
{
	neightest::log_start("nodes_net.log");
	cluster c;
	ruk_process *p = c.p.get();
	ASSERT_TRUE(loop_until(p, [&] { return c.all_available(); }));

	// Every node, the sender itself included, gets a sendall; the own
	// node's message comes back over the self-connection.
	on_loop(p, [&] {
		ping msg(1, 1);
		const paxos_piece pieces[] = {{msg.b, ping_size}, {nullptr, 0}};
		paxos_nodes_sendall(&c[1].nodes, pieces);
		paxos_nodes_send(paxos_nodes_by_id(&c[2].nodes, 3), ping(2, 2).b);
	});
	ASSERT_TRUE(loop_until(p, [&] {
		return c.got(1, 1, 1) && c.got(2, 1, 1) && c.got(3, 1, 1) && c.got(3, 2, 2);
	}));

	// Node 2 refuses an invalid message: the connection drops on both
	// sides, is dialled again, and carries messages once more. (Dials that
	// crossed at the start may still be settling, so downs alone prove
	// nothing: the refusal's own line does.)
	int downs1 = 0, downs2 = 0;
	on_loop(p, [&] {
		downs1 = c[1].downs;
		downs2 = c[2].downs;
		paxos_nodes_send(paxos_nodes_by_id(&c[1].nodes, 2), ping(1, bad_n).b);
	});
	ASSERT_TRUE(loop_until(p, [&] { return c[1].downs > downs1 && c[2].downs > downs2; }));
	EXPECT_EQ(neightest::log_count("drop invalid msg: type 100, len 48"), 1);
	on_loop(p, [&] { EXPECT_FALSE(c.got(2, 1, bad_n)); });
	ASSERT_TRUE(loop_until(p, [&] { return c.all_available(); }));
	on_loop(p, [&] { paxos_nodes_send(paxos_nodes_by_id(&c[1].nodes, 2), ping(1, 3).b); });
	ASSERT_TRUE(loop_until(p, [&] { return c.got(2, 1, 3); }));
}

TEST(NodesNetListen, ListenFailureListsSocketsAndStops)
{
	EXPECT_DEATH(
		{
			ruk_process p{};
			ruk_process_init(&p);
			snap_pool *pool = snap_pool_create();
			paxos_nodes nodes;
			paxos_nodes_init(&nodes, &p, pool, nullptr);
			ruk_netaddr a{};
			ruk_parse_netaddr("192.0.2.1:2510", &a); // not an address of this host
			paxos_nodes_add(&nodes, 1, &a, PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE);
			paxos_nodes_set_nodeid(&nodes, 1);
		},
		"Recv-Q.*can't set local address 192\\.0\\.2\\.1:2510, err 99 "
		"\\(Cannot assign requested address\\)");
}

} // namespace
