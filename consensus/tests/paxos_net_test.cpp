// Paxos end to end over real sockets, in the test runner's network namespace:
// three nodes in one process on 127.0.0.1 to .3, journals in local files. The
// lease elects one owner, whose node decides values one after another; every
// node delivers the same value in every round. After the owner shuts its
// lease down another owner takes over within a second and goes on deciding.
// A node that is stopped and reopened replays its journal and catches up.
// The same run again with security authentication by a key file. And a node
// takes frames of every length and type from a configured peer without
// reading any past its end.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "journal.h"
#include "lease.h"
#include "neigh_testlib.h"
#include "paxos.h"
#include "paxos_msg.h"
#include "ruk/auth.h"
#include "ruk/clock.h"
#include "ruk/co.h"
#include "ruk/timer.h"
#include "ruk_local_io.h"

namespace {

using neightest::addr_of;

constexpr u32 NR_NODES = 3;
constexpr u32 FIRST_VALUES = 90, AFTER_HANDOVER = 10, WHILE_DOWN = 5, AFTER_RESTART = 5;
constexpr u64 HANDOVER_MS = 1000;
constexpr u32 TICK_MS = 20;
constexpr int WAIT_MS = 30000; // generous: a loaded machine
const char *const AUTH_NAME = "paxos-net";

struct Cluster;

// The owner of one node: its Paxos instance and lease, its journal, and the
// owner model. The node that holds the lease proposes the cluster's next value
// whenever its proposer is idle (from a timer, never inside a callback); it
// records every value it is told about, by round.
struct Node {
	Cluster &c;
	const u32 id;
	snap_pool *pool = nullptr;
	paxos_nodes nodes{};
	paxos px{};
	lease ls{};
	journal j{};
	ruk_timer tick{};
	bool running = false;		// a proposal of ours is running
	std::string proposal;
	std::map<u64, std::string> delivered; // round -> value, across incarnations
	u64 commits = 0, timeouts = 0, acquired_at_ms = 0;

	Node(Cluster &cl, u32 node_id) : c(cl), id(node_id) {}
	void start(bool fresh);
	void stop();
	bool holds_lease() { return lease_owner_id(&ls) == id; }
	u64 round() { return paxos_get_round(&px); }
	void deliver(const void *v, u32 len)
	{
		std::string s(static_cast<const char *>(v), len);
		auto [it, added] = delivered.emplace(round(), s);
		EXPECT_TRUE(added || it->second == s)
			<< "node " << id << " delivered two values in round " << round();
	}
	void propose_if_owner();
};

struct Cluster {
	ruk_process *p;
	ruk_local_file_mgr lm{};
	const char *auth_name;
	std::vector<std::unique_ptr<Node>> n;
	std::vector<std::string> queue; // values to decide, in order
	size_t next = 0;		// the first value not yet decided
	std::vector<std::string> decided; // in the order of the own-commits

	Cluster(ruk_process *proc, const char *auth) : p(proc), auth_name(auth)
	{
		EXPECT_EQ(ruk_local_file_mgr_init(&lm, p, 1), 0);
		for (u32 id = 1; id <= NR_NODES; id++)
			n.push_back(std::make_unique<Node>(*this, id));
	}
	~Cluster() { ruk_local_file_mgr_fini(&lm); }
	Node &operator[](u32 id) { return *n[id - 1]; }
	std::string journal_path(u32 id)
	{
		return neightest::scratch("node" + std::to_string(id) + ".journal");
	}
	// Values of 0 to 8 KiB, some of 64 KiB and one of 256 KiB, each naming
	// its place in the run.
	void add_values(u32 count)
	{
		for (u32 i = 0; i < count; i++) {
			const size_t k = queue.size();
			const size_t len = k == 45 ? 256 << 10 : k % 30 == 7 ? 64 << 10 : (k * 397) % 8192;
			std::string v = k % 17 == 5 ? "" : "value " + std::to_string(k) + " ";
			if (!v.empty())
				v.append(len, char('a' + k % 26));
			queue.push_back(v);
		}
	}
	// The owner of the lease as every running node sees it; 0 when they
	// disagree or none holds it.
	u32 agreed_owner(const std::vector<u32> &running)
	{
		u32 owner = lease_owner_id(&(*this)[running[0]].ls);
		for (u32 id : running)
			if (lease_owner_id(&(*this)[id].ls) != owner)
				return 0;
		return owner && (*this)[owner].holds_lease() ? owner : 0;
	}
};

void Node::propose_if_owner()
{
	if (running || !pool || !holds_lease() || c.next >= c.queue.size() ||
	    px.proposer.state != PROPOSER_IDLE)
		return;
	proposal = c.queue[c.next];
	running = true;
	paxos_propose(&px, (u32)proposal.size(), proposal.data());
}

Node *node_of(void *owner)
{
	return static_cast<Node *>(owner);
}

void Node::start(bool fresh)
{
	pool = snap_pool_create();
	paxos_nodes_init(&nodes, c.p, pool, this);
	nodes.server_version = 20;
	px.owner = this;
	px.own_commit = [](void *o, const void *v, u32 len) {
		Node *x = node_of(o);
		x->deliver(v, len);
		EXPECT_TRUE(x->running && std::string(static_cast<const char *>(v), len) == x->proposal)
			<< "own-commit without our value at node " << x->id;
		x->running = false;
		x->commits++;
		x->c.decided.push_back(x->proposal);
		x->c.next++;
		mod_timer(&x->tick, 0);
	};
	px.round_failed = [](void *o, int code) {
		Node *x = node_of(o);
		if (code == PAXOS_FAIL_TIMEOUT)
			x->timeouts++;
		x->running = false; // the value stays first in the queue
		mod_timer(&x->tick, 0);
	};
	px.apply = [](void *o, u32 type, const void *v, u32 len) {
		if (type == PAXOS_APPLY_VALUE)
			node_of(o)->deliver(v, len);
	};
	ls.owner_data = this;
	ls.acquired = [](void *o) {
		Node *x = node_of(o);
		x->acquired_at_ms = get_abs_time_ms();
		mod_timer(&x->tick, 0);
	};
	paxos_init(&px, c.p, pool, &nodes, &ls);
	init_timer(c.p, &tick, [](void *o) {
		Node *x = node_of(o);
		x->propose_if_owner();
		mod_timer(&x->tick, TICK_MS);
	}, this);

	// The journal is replayed before any connection can bring messages.
	const std::string path = c.journal_path(id);
	gio_file_mgr *g = &c.lm.gio;
	journal_init(&j, c.p);
	if (fresh) {
		ASSERT_EQ(journal_create(g, path.c_str(), nullptr, nullptr), 0);
	}
	ASSERT_EQ(journal_open(&j, g, path.c_str(), 0, 0, nullptr), 0);
	paxos_journal_set(&px, &j);
	ASSERT_EQ(paxos_journal_replay(&px, px.apply), 0);
	journal_set_auto_commit(&j, 50);

	paxos_nodes_set_cluster_id(&nodes, neightest::test_cluster);
	paxos_nodes_set_cluster_name(&nodes, neightest::test_cluster_name);
	if (c.auth_name)
		paxos_nodes_set_auth_name(&nodes, c.auth_name);
	// The own id first: the own node's active flag counts only when its id
	// is known as it is added, and the lease starts only on an active node.
	paxos_nodes_set_nodeid(&nodes, id);
	for (u32 peer = 1; peer <= NR_NODES; peer++) {
		ruk_netaddr a = addr_of((int)peer);
		ASSERT_EQ(paxos_nodes_add(&nodes, peer, &a, PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE), 0);
	}
	mod_timer(&tick, TICK_MS);
}

bool wait_for(const std::function<bool()> &cond, int ms = WAIT_MS)
{
	const u64 end = get_abs_time_ms() + (u64)ms;
	while (!cond()) {
		if (get_abs_time_ms() >= end)
			return cond();
		int32_t step = 5;
		ruk_co_wait_timeout(&step);
	}
	return true;
}

// A clean stop: nothing new is written, the journal drains and closes, then
// the instance and the node set go.
void Node::stop()
{
	del_timer_sync(&tick);
	px.acceptor.hold = 1;
	px.learner.hold = 1;
	lease_fini(&ls);
	journal_commit(&j);
	EXPECT_TRUE(wait_for([&] { return journal_get_mem_used(&j) == 0; }));
	EXPECT_EQ(journal_close(&j, nullptr), 0);
	paxos_fini(&px);
	paxos_nodes_fini(&nodes);
	EXPECT_TRUE(wait_for([&] { return nodes.ns.nr_neighs == 0; }))
		<< "neighbour objects left at node " << id;
	journal_deinit(&j);
	snap_pool_free(pool);
	pool = nullptr;
	px = {};
	ls = {};
	nodes = {};
	j = {};
	running = false;
}

// Every node of `ids` has decided rounds 1..rounds, and they agree with the
// values decided by the owners, in order.
void expect_agreement(Cluster &c, const std::vector<u32> &ids, u64 rounds)
{
	ASSERT_EQ(c.decided.size(), rounds);
	for (u64 r = 1; r <= rounds; r++)
		EXPECT_EQ(c.decided[r - 1], c.queue[r - 1]) << "round " << r << " decided out of order";
	for (u32 id : ids) {
		Node &x = c[id];
		for (u64 r = 1; r <= rounds; r++) {
			auto it = x.delivered.find(r);
			if (it == x.delivered.end()) {
				ADD_FAILURE() << "node " << id << " never delivered round " << r;
				return;
			}
			EXPECT_EQ(it->second, c.decided[r - 1]) << "node " << id << " round " << r;
		}
	}
}

bool all_at(Cluster &c, const std::vector<u32> &ids, u64 round)
{
	for (u32 id : ids)
		if (c[id].round() != round)
			return false;
	return true;
}

void run_phases(Cluster &c)
{
	std::vector<u32> all = {1, 2, 3};
	for (u32 id : all) {
		c[id].start(true);
		if (::testing::Test::HasFatalFailure())
			return;
	}

	// One owner; its node decides the first values one after another.
	c.add_values(FIRST_VALUES);
	u32 owner = 0;
	ASSERT_TRUE(wait_for([&] { return (owner = c.agreed_owner(all)) != 0; }))
		<< "no lease owner";
	ASSERT_TRUE(wait_for([&] { return all_at(c, all, FIRST_VALUES + 1); }))
		<< "decided " << c.decided.size() << " of " << FIRST_VALUES;
	expect_agreement(c, all, FIRST_VALUES);
	EXPECT_EQ(c[owner].commits, FIRST_VALUES);

	// The owner shuts its lease down: another takes over at once.
	const u64 shut_at = get_abs_time_ms();
	lease_shutdown(&c[owner].ls);
	u32 next_owner = 0;
	ASSERT_TRUE(wait_for([&] {
		next_owner = c.agreed_owner(all);
		return next_owner && next_owner != owner;
	})) << "no owner after lease_shutdown of node " << owner;
	const u64 handover_ms = c[next_owner].acquired_at_ms - shut_at;
	printf("lease handed over from node %u to node %u in %llu ms\n", owner, next_owner,
	       (unsigned long long)handover_ms);
	EXPECT_LE(handover_ms, HANDOVER_MS) << "node " << next_owner << " took over too late";
	u64 rounds = FIRST_VALUES + AFTER_HANDOVER;
	c.add_values(AFTER_HANDOVER);
	ASSERT_TRUE(wait_for([&] { return all_at(c, all, rounds + 1); }));
	expect_agreement(c, all, rounds);
	EXPECT_EQ(c[next_owner].commits, AFTER_HANDOVER);

	// The old owner stops; the others go on without it, and once
	// reopened it replays its journal and catches up.
	Node &stopped = c[owner];
	std::vector<u32> up;
	for (u32 id : all)
		if (id != owner)
			up.push_back(id);
	stopped.stop();
	const u64 before_stop = rounds;
	rounds += WHILE_DOWN;
	c.add_values(WHILE_DOWN);
	ASSERT_TRUE(wait_for([&] { return all_at(c, up, rounds + 1); }));
	stopped.delivered.clear(); // from here on: replay and catch-up only
	stopped.start(false);
	EXPECT_EQ(stopped.round(), before_stop + 1) << "replay lost decided rounds";
	rounds += AFTER_RESTART;
	c.add_values(AFTER_RESTART);
	ASSERT_TRUE(wait_for([&] { return all_at(c, all, rounds + 1); }))
		<< "node " << owner << " at round " << stopped.round() << " of " << rounds + 1;
	expect_agreement(c, all, rounds);
	for (u32 id : all)
		EXPECT_EQ(c[id].timeouts, 0u) << "node " << id;
}

void run_cluster(const char *auth_name)
{
	neightest::log_start("paxos_net.log");
	cotest::run_in_co([auth_name] {
		Cluster c(ruk_process_current(), auth_name);
		run_phases(c);
		for (auto &x : c.n)
			if (x->pool)
				x->stop();
	});
}

// The journals and the log stay for a failed test.
void clean_scratch()
{
	if (::testing::Test::HasFailure())
		return;
	const std::filesystem::path dir = std::filesystem::path(neightest::scratch("x")).parent_path();
	std::filesystem::remove_all(dir);
	std::error_code ec; // the process's directory goes with its last test
	std::filesystem::remove(dir.parent_path(), ec);
}

TEST(PaxosNet, ThreeNodesDecideHandOverAndCatchUp)
{
	run_cluster(nullptr);
	clean_scratch();
}

TEST(PaxosNetAuth, ThreeNodesDecideHandOverAndCatchUp)
{
	const std::string keys = neightest::write_key_file("keys", AUTH_NAME);
	setenv(RUK_AUTH_KEY_FILE_ENV, keys.c_str(), 1);
	run_cluster(AUTH_NAME);
	EXPECT_GE(neightest::log_count("] neigh #1 verified"), 2);
	unsetenv(RUK_AUTH_KEY_FILE_ENV);
	ruk_auth_fini();
	clean_scratch();
}

// ---------------------------------------------------------------- short frames

// A frame type and the longest frame of it that is sent: past its fixed part
// by the 8-byte value (PREPARE_PROMISED, PROPOSE, LEARN) or the 24-byte
// payload (hello, authentication).
struct frame_kind {
	u32 type;
	u32 longest;
	u32 len_off = 0; // the value length field, 0: none
	u32 fixed = 0;	 // the size without the value
};

constexpr u32 value_len = 8, payload_len = 24;

const frame_kind frame_kinds[] = {
	{NEIGH_MSG_KEEPALIVE, NEIGH_KEEPALIVE_SIZE},
	{NEIGH_MSG_HELLO, NEIGH_HELLO_FIXED + payload_len, 56, NEIGH_HELLO_FIXED},
	{NEIGH_MSG_SEC_AUTH, NEIGH_HELLO_FIXED + payload_len, 56, NEIGH_HELLO_FIXED},
	{PAXOS_MSG_PREPARE, PAXOS_MSG_HDR_SIZE},
	{PAXOS_MSG_PREPARE_REJECTED, PAXOS_MSG_REJECTED_SIZE},
	{PAXOS_MSG_PREPARE_PROMISED, PAXOS_MSG_PROMISED_FIXED + value_len, PAXOS_MSG_OFF_PROMISED_LEN,
	 PAXOS_MSG_PROMISED_FIXED},
	{5, PAXOS_MSG_HDR_SIZE}, // in the Paxos range, but no such message
	{PAXOS_MSG_PROPOSE, PAXOS_MSG_VALUE_FIXED + value_len, PAXOS_MSG_OFF_LEN, PAXOS_MSG_VALUE_FIXED},
	{PAXOS_MSG_PROPOSE_ACCEPTED, PAXOS_MSG_HDR_SIZE},
	{PAXOS_MSG_PROPOSE_REJECTED, PAXOS_MSG_REJECTED_SIZE},
	{PAXOS_MSG_LEARN, PAXOS_MSG_VALUE_FIXED + value_len, PAXOS_MSG_OFF_LEN, PAXOS_MSG_VALUE_FIXED},
	{PAXOS_MSG_LEARN_NEEDED, PAXOS_MSG_LEARN_NEEDED_SIZE},
	{PAXOS_MSG_LEARN_NOCACHE, PAXOS_MSG_HDR_SIZE},
	{LEASE_MSG_PREPARE, LEASE_MSG_PREPARE_SIZE},
	{LEASE_MSG_PREP_REJECTED, LEASE_MSG_PREP_REJECTED_SIZE},
	{LEASE_MSG_PREP_PROMISED, LEASE_MSG_PREP_PROMISED_SIZE},
	{205, LEASE_MSG_MAX_SIZE}, // in the lease range, but no such message
	{LEASE_MSG_PROPOSE, LEASE_MSG_PROPOSE_SIZE},
	{LEASE_MSG_PROPOSE_ACCEPTED, LEASE_MSG_PROPOSE_ACCEPTED_SIZE},
	{LEASE_MSG_PROPOSE_REJECTED, LEASE_MSG_PROPOSE_REJECTED_SIZE},
	{LEASE_MSG_LEARN, LEASE_MSG_LEARN_SIZE},
	{LEASE_MSG_RELEASE, LEASE_MSG_RELEASE_SIZE},
	{100, 32}, // no handler registered
};

// `size` bytes of kind k (at least a header's worth is sent: a size field
// below 24 is refused at the header): the sender 2 where it fits, the value
// length where the frame reaches it, zeros elsewhere.
std::vector<u8> short_frame(const frame_kind &k, u32 size)
{
	std::vector<u8> b(std::max<u32>(size, NEIGH_HDR_SIZE));
	msg_put_u32(b.data(), PAXOS_MSG_OFF_SIZE, size);
	msg_put_u32(b.data(), PAXOS_MSG_OFF_TYPE, k.type);
	if (b.size() >= PAXOS_MSG_OFF_SENDER + 4)
		msg_put_u32(b.data(), PAXOS_MSG_OFF_SENDER, 2);
	if (k.len_off && b.size() >= k.len_off + 4)
		msg_put_u32(b.data(), k.len_off, k.longest - k.fixed);
	return b;
}

// One connection of the raw peer, which plays configured node 2 from
// 127.0.0.2: it reads node 1's hello, sends its own (unless the frame is to
// stand in for it), the frame, and the end of its stream, then reads until
// node 1 closes: by then node 1 has handled the frame.
bool send_on_own_connection(const std::vector<u8> &frame, bool as_hello)
{
	neightest::raw_conn c = neightest::raw_dial(2, 1);
	std::vector<u8> f;
	if (!c.ok() || c.read_frame(f, 10000) != 1)
		return false;
	if (!as_hello) {
		neightest::hello_fields h = neightest::good_hello(2, 2);
		h.proto = PAXOS_NODES_PROTO_VERSION;
		if (!c.send(neightest::frame(h)))
			return false;
	}
	if (!c.send(frame))
		return false;
	shutdown(c.fd(), SHUT_WR);
	return c.wait_closed(20000);
}

// Every length from 0 to each kind's longest, first in place of the hello
// (neighbour kinds) and then on an established connection; false at the
// first frame that the node did not take and close after.
bool send_all_lengths(std::string *where)
{
	for (u32 size = 0; size < NEIGH_HDR_SIZE; size++) {
		*where = "header of size " + std::to_string(size);
		if (!send_on_own_connection(short_frame(frame_kinds[0], size), true))
			return false;
	}
	for (const frame_kind &k : frame_kinds) {
		for (bool as_hello : {true, false}) {
			if (as_hello && k.type != NEIGH_MSG_HELLO && k.type != NEIGH_MSG_SEC_AUTH)
				continue;
			for (u32 size = NEIGH_HDR_SIZE; size <= k.longest; size++) {
				*where = "type " + std::to_string(k.type) + ", size " + std::to_string(size) +
					 (as_hello ? " in place of the hello" : "");
				if (!send_on_own_connection(short_frame(k, size), as_hello))
					return false;
			}
		}
	}
	return true;
}

// Frames of every length, from less than a header to past each message's
// fixed part, of every neighbour, Paxos and lease type (and types nobody
// handles), come to a running node from a configured peer through the
// neighbour layer: each is refused or handled without a read past its end
// (AddressSanitizer stops the test on one), and the node still admits the
// peer afterwards.
TEST(PaxosNetShortFrames, EveryLengthOfEveryKind)
{
	neightest::log_start("paxos_net.log");
	cotest::run_in_co([] {
		Cluster c(ruk_process_current(), nullptr);
		c[1].start(true);
		if (::testing::Test::HasFatalFailure())
			return;
		std::atomic<bool> done{false};
		bool sent = false;
		std::string where;
		std::thread peer([&] {
			sent = send_all_lengths(&where);
			done = true;
		});
		EXPECT_TRUE(wait_for([&] { return done.load(); }, 600000)) << "the peer is stuck";
		peer.join();
		EXPECT_TRUE(sent) << "the node did not take and close after the frame of " << where;

		// Node 1 still admits node 2.
		neightest::raw_conn last = neightest::raw_dial(2, 1);
		std::vector<u8> f;
		neigh *n2 = neigh_set_find_by_id(&c[1].nodes.ns, 2);
		std::thread hello([&] {
			if (!last.ok() || last.read_frame(f, 10000) != 1)
				return;
			neightest::hello_fields h = neightest::good_hello(2, 2);
			h.proto = PAXOS_NODES_PROTO_VERSION;
			last.send(neightest::frame(h));
		});
		EXPECT_TRUE(wait_for([&] { return n2 && n2->state == NEIGH_ESTABLISHED; }));
		hello.join();
		last.close();
		c[1].stop();
	});
	clean_scratch();
}

} // namespace
