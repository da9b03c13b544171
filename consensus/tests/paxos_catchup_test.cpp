// Catch-up on the simulated network in virtual time: a node that fell behind
// fetches the rounds it missed in bounded batches from the node of the
// connection that showed it the later round, moves on when its source goes
// silent, asks the owner for a resync when nobody has the rounds, and stops
// when the owner holds the learner.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "journal.h"
#include "mem_file_mgr.h"
#include "paxos.h"
#include "paxos_cache.h"
#include "ruk/clock.h"
#include "ruk/log.h"
#include "node_teardown.h"
#include "sim_net.h"
#include "trace_log.h"

namespace {

using simnet::addr_of;
using simnet::net;

constexpr u32 A = 1, B = 2, C = 3, S = 9; // S: the scripted peer that feeds A
constexpr u64 N = 0x10009;

struct Full;
Full *full_of(void *owner)
{
	return static_cast<Full *>(owner);
}

// A node with its journal on an in-memory manager in loop mode. A spy
// handler in front of the instance's sees every LEARN and LEARN_NEEDED.
struct Full {
	ruk_process *p;
	snap_pool *pool = snap_pool_create();
	paxos_nodes nodes{};
	paxos px{};
	mem_file_mgr *mem;
	journal j{};
	msg_ops spy{};
	std::vector<std::pair<u32, std::string>> spied; // (node, bytes)
	std::vector<std::string> errors;
	std::vector<u32> resync;
	int resync_nocache = -1; // the learner's NOCACHE count at the first resync
	std::map<u64, std::string> applied;

	Full(ruk_process *proc, net &sim, u32 id, std::vector<u32> members) : p(proc)
	{
		mem = mem_file_mgr_create(MEM_FILE_LOOP, p);
		paxos_nodes_init(&nodes, p, pool, this);
		sim.attach(&nodes, id);
		nodes.node_error = [](paxos_node *n, const char *text) {
			full_of(n->nodes->user)->errors.push_back(text);
		};
		for (u32 m : members) {
			ruk_netaddr a = addr_of(m);
			EXPECT_EQ(paxos_nodes_add(&nodes, m, &a, PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE),
				  0);
		}
		paxos_nodes_set_nodeid(&nodes, id);
		const u8 cluster[16] = {4, 4};
		paxos_nodes_set_cluster_id(&nodes, cluster);
		px.owner = this;
		px.resync_needed = [](void *o, u32 id) {
			Full *f = full_of(o);
			if (f->resync.empty())
				f->resync_nocache = f->px.learner.catchup_nocache;
			f->resync.push_back(id);
		};
		paxos_init(&px, p, pool, &nodes, nullptr);
		spy.first_type = PAXOS_MSG_LEARN;
		spy.last_type = PAXOS_MSG_LEARN_NOCACHE;
		spy.rcv = [](paxos_node *n, ruk_msg *m) {
			u32 len = 0;
			auto *d = static_cast<const char *>(m->get_chunk(m, 0, &len));
			full_of(n->nodes->user)->spied.emplace_back(n->id, std::string(d, len));
			paxos_msg_rcv(n, m);
		};
		spy.print = paxos_msg_print;
		spy.validate = paxos_msg_validate;
		paxos_nodes_msg_register(&nodes, &spy);
		gio_file_mgr *g = mem_file_mgr_gio(mem);
		journal_init(&j, p);
		EXPECT_EQ(journal_create(g, "j0", nullptr, nullptr), 0);
		EXPECT_EQ(journal_open(&j, g, "j0", 0, 0, nullptr), 0);
		paxos_journal_set(&px, &j);
		EXPECT_EQ(paxos_journal_replay(&px,
					       [](void *o, u32 type, const void *d, u32 len) {
						       if (type != PAXOS_APPLY_VALUE)
							       return;
						       Full *f = full_of(o);
						       f->applied[paxos_get_round(&f->px)] =
							       std::string((const char *)d, len);
					       }),
			  0);
		journal_set_auto_commit(&j, 5);
	}
	~Full() { simnet::teardown_node(&j, &px, &nodes, pool, mem); }
	u64 round() { return paxos_get_round(&px); }
	learner &lrn() { return px.learner; }
	// Messages of `type` received from `from`.
	std::vector<std::string> got(u32 type, u32 from)
	{
		std::vector<std::string> v;
		for (auto &[n, b] : spied)
			if (n == from && msg_get_u32(b.data(), PAXOS_MSG_OFF_TYPE) == type)
				v.push_back(b);
		return v;
	}
};

std::string learn_hdr(u64 n, u64 i, u32 len)
{
	std::string h(PAXOS_MSG_VALUE_FIXED, '\0');
	msg_learn(h.data(), S, n, i, len);
	return h;
}

// S feeds `to` the LEARNs of rounds 1..vals.size().
void feed(net &sim, u32 to, const std::vector<std::string> &vals)
{
	for (size_t r = 0; r < vals.size(); r++) {
		std::string h = learn_hdr(N, r + 1, (u32)vals[r].size());
		const paxos_piece pieces[] = {{h.data(), (u32)h.size()},
					      {vals[r].data(), (u32)vals[r].size()},
					      {nullptr, 0}};
		sim.send(S, to, pieces);
	}
}

// `from` sends `to` the LEARN of round i through its own node set.
void learn_via(Full &from, u32 to, u64 i, const std::string &v)
{
	std::string h = learn_hdr(N, i, (u32)v.size());
	msg_put_u32(h.data(), PAXOS_MSG_OFF_SENDER, from.nodes.id);
	const paxos_piece pieces[] = {
		{h.data(), (u32)h.size()}, {v.data(), (u32)v.size()}, {nullptr, 0}};
	paxos_node_respond(paxos_nodes_by_id(&from.nodes, to), pieces);
}

struct World {
	net sim;
	std::unique_ptr<Full> a, b, c;
	World(ruk_process *p, u64 seed) : sim(p, seed)
	{
		sim.add_endpoint(S);
		a = std::make_unique<Full>(p, sim, A, std::vector<u32>{A, B, C, S});
		b = std::make_unique<Full>(p, sim, B, std::vector<u32>{A, B, C});
		c = std::make_unique<Full>(p, sim, C, std::vector<u32>{A, B, C, S});
		EXPECT_TRUE(net::wait_until(
			[&] { return sim.connected(S, A) && sim.connected(A, B) && sim.connected(B, C); },
			10000));
	}
	~World()
	{
		a.reset();
		b.reset();
		c.reset();
	}
	// A (and C when asked) learn the values.
	void decide(const std::vector<std::string> &vals, bool also_c)
	{
		feed(sim, A, vals);
		if (also_c)
			feed(sim, C, vals);
		EXPECT_TRUE(net::wait_until(
			[&] {
				return a->round() == vals.size() + 1 &&
				       (!also_c || c->round() == vals.size() + 1);
			},
			60000));
	}
};

// The log at trace level 5 in a file, for the duration of the object.
struct TraceLog : simnet::trace_log {
	TraceLog() : trace_log("paxos_catchup_test", 5) {}
};

std::vector<std::string> values(u32 count, const std::function<u32(u32)> &len_of)
{
	std::vector<std::string> v;
	for (u32 r = 1; r <= count; r++)
		v.push_back(std::string(len_of(r), (char)('a' + r % 26)));
	return v;
}

TEST(Catchup, BatchesFromTheNodeThatShowedTheRound)
{
	TraceLog log;
	simnet::run_virtual([&](ruk_process *p) {
		World w(p, 7);
		// Small values first (batches end at the count), then large ones
		// (batches end at the byte limit).
		auto vals = values(2001, [](u32 r) { return r <= 1400 ? 100 : 3000; });
		w.decide(vals, false);
		learn_via(*w.a, B, 2001, vals.back());
		ASSERT_TRUE(net::wait_until([&] { return w.b->round() == 2002; }, 120000));
		for (u64 r = 1; r <= 2001; r++)
			ASSERT_EQ(w.b->applied[r], vals[r - 1]) << "round " << r;
		auto batches = w.b->got(PAXOS_MSG_LEARN, A);
		ASSERT_EQ(batches.size(), w.a->got(PAXOS_MSG_LEARN_NEEDED, B).size() + 1)
			<< "one request per batch (and the LEARN that showed round 2001)";
		u32 sum = 0;
		bool count_limited = false, byte_limited = false;
		for (size_t k = 1; k < batches.size(); k++) {
			const std::string &m = batches[k];
			ASSERT_EQ(msg_get_u32(m.data(), PAXOS_MSG_OFF_BATCH), 1u);
			u32 vals_in = 0;
			u64 bytes = 0;
			for (u32 off = PAXOS_MSG_OFF_VALUE;;) {
				u32 l = msg_get_u32(m.data(), off);
				if (!l)
					break;
				vals_in++;
				bytes += 4 + l;
				off += 4 + l;
			}
			EXPECT_LE(vals_in, (u32)PAXOS_CATCHUP_BATCH_VALUES);
			EXPECT_LE(bytes, (u64)PAXOS_CATCHUP_BATCH_BYTES);
			count_limited |= vals_in == PAXOS_CATCHUP_BATCH_VALUES;
			byte_limited |= bytes + 4 + 3000 > PAXOS_CATCHUP_BATCH_BYTES;
			sum += vals_in;
		}
		EXPECT_EQ(sum, 2001u);
		EXPECT_TRUE(count_limited);
		EXPECT_TRUE(byte_limited);
		// A told its owner that B lags.
		bool lag = false;
		for (const auto &e : w.a->errors)
			lag |= e.find("MDS#2 (") == 0 && e.find(") lags behind for 2001 rounds") != e.npos;
		EXPECT_TRUE(lag);
		EXPECT_EQ(w.b->lrn().catchup_target, 0u);
	});
	std::string t = log.text();
	EXPECT_NE(t.find("catchup of 2000 rounds started"), t.npos);
	EXPECT_NE(t.find("catchup of 2000 rounds completed"), t.npos);
}

TEST(Catchup, PeerIsTheConnectionNotTheSenderField)
{
	simnet::run_virtual([](ruk_process *p) {
		World w(p, 8);
		w.decide(values(5, [](u32) { return 10; }), true);
		// A PREPARE of round 6 on A's link that names node 3 as sender.
		u8 h[PAXOS_MSG_HDR_SIZE];
		msg_prepare(h, C, 0x10003, 6);
		const paxos_piece pieces[] = {{h, sizeof(h)}, {nullptr, 0}};
		paxos_node_respond(paxos_nodes_by_id(&w.a->nodes, B), pieces);
		ASSERT_TRUE(net::wait_until([&] { return w.b->round() == 6; }, 60000));
		EXPECT_FALSE(w.a->got(PAXOS_MSG_LEARN_NEEDED, B).empty());
		EXPECT_TRUE(w.c->got(PAXOS_MSG_LEARN_NEEDED, B).empty());
	});
}

TEST(Catchup, EmptyValuesTravelAsPlainLearns)
{
	simnet::run_virtual([](ruk_process *p) {
		World w(p, 9);
		auto vals = values(9, [](u32 r) { return r >= 4 && r <= 6 ? 0 : 5; });
		w.decide(vals, false);
		learn_via(*w.a, B, 9, vals.back());
		ASSERT_TRUE(net::wait_until([&] { return w.b->round() == 10; }, 60000));
		for (u64 r = 1; r <= 9; r++)
			EXPECT_EQ(w.b->applied[r], vals[r - 1]) << "round " << r;
		// Batch 1..3, then rounds 4, 5 and 6 alone, then batch 7..9.
		auto got = w.b->got(PAXOS_MSG_LEARN, A);
		ASSERT_EQ(got.size(), 6u);
		const struct {
			u64 i;
			u32 batch;
			u32 values;
		} want[] = {{1, 1, 3}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 1, 3}};
		for (size_t k = 0; k < 5; k++) {
			const std::string &m = got[k + 1];
			SCOPED_TRACE(k);
			EXPECT_EQ(msg_get_u64(m.data(), PAXOS_MSG_OFF_I), want[k].i);
			EXPECT_EQ(msg_get_u32(m.data(), PAXOS_MSG_OFF_BATCH), want[k].batch);
			if (!want[k].batch) {
				EXPECT_EQ(msg_get_u32(m.data(), PAXOS_MSG_OFF_LEN), 0u);
			}
		}
	});
}

TEST(Catchup, SilentSourceIsReplacedAfterTheTimeout)
{
	simnet::run_virtual([](ruk_process *p) {
		World w(p, 10);
		auto vals = values(50, [](u32) { return 20; });
		w.decide(vals, true);
		simnet::link_cfg slow;
		slow.min_ms = 100;
		w.sim.set_link(B, A, slow);
		const u64 t0 = get_abs_time_ms();
		learn_via(*w.a, B, 50, vals.back());
		ASSERT_TRUE(net::wait_until([&] { return w.b->lrn().catchup_target != 0; }, 1000));
		w.sim.link_down(A, B); // the request in flight is lost
		ASSERT_TRUE(net::wait_until([&] { return w.b->round() == 51; }, 60000));
		EXPECT_GE(get_abs_time_ms() - t0, (u64)PAXOS_CATCHUP_TIMEOUT_MS);
		EXPECT_FALSE(w.b->got(PAXOS_MSG_LEARN, C).empty());
		EXPECT_EQ(w.b->applied[50], vals[49]);
	});
}

TEST(Catchup, ResyncWhenNobodyHasTheRounds)
{
	simnet::run_virtual([](ruk_process *p) {
		paxos_cache_set_default_override(256); // two entries
		World w(p, 11);
		paxos_cache_set_default_override(0);
		auto vals = values(20, [](u32) { return 100; });
		w.decide(vals, true);
		learn_via(*w.a, B, 20, vals.back());
		ASSERT_TRUE(net::wait_until([&] { return !w.b->resync.empty(); }, 120000));
		// Asked everyone twice round (the set has 3 nodes) before giving up.
		EXPECT_EQ(w.b->resync_nocache, 2 * w.b->nodes.nr_nodes);
		EXPECT_EQ(w.b->round(), 1u);
		EXPECT_FALSE(w.a->got(PAXOS_MSG_LEARN_NEEDED, B).empty());
		EXPECT_FALSE(w.c->got(PAXOS_MSG_LEARN_NEEDED, B).empty());
		// The servers marked B outdated.
		bool outdated = false;
		for (const auto &e : w.a->errors)
			outdated |= e.find("state is outdated and will do a full resync") != e.npos;
		EXPECT_TRUE(outdated);
	});
}

TEST(Catchup, HoldEndsIt)
{
	simnet::run_virtual([](ruk_process *p) {
		World w(p, 12);
		auto vals = values(30, [](u32) { return 20; });
		w.decide(vals, false);
		simnet::link_cfg slow;
		slow.min_ms = 1000;
		w.sim.set_link(A, B, slow);
		learn_via(*w.a, B, 30, vals.back());
		ASSERT_TRUE(net::wait_until([&] { return w.b->lrn().catchup_target != 0; }, 5000));
		w.b->lrn().hold = 1;
		ASSERT_TRUE(net::wait_until([&] { return w.b->lrn().catchup_target == 0; }, 30000));
		EXPECT_EQ(w.b->round(), 1u); // the batch that came was ignored
		EXPECT_EQ(w.b->lrn().catchup_source, 0u);
	});
}

} // namespace
