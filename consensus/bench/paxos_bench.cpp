// What a decided round costs. Three nodes on the simulated network with zero
// latency, in virtual time, each with its journal on an in-memory manager in
// loop mode; node 1 proposes 1 KiB values one after another and waits for
// each own-commit. The lease is shut down on every node first, so only Paxos
// traffic is measured. Compared in one run:
//  (a) rounds on the fast path (within the 10 s streak: PROPOSE, LEARN)
//      against (b) rounds that each run a full prepare (proposals 10.1
//      virtual seconds apart, so the streak lapses);
//  (a) against (c) the journal work alone: per round an accept record added
//      and committed and a learn record added on each of the three journals.
// All work runs on the loop thread and virtual time skips the waits, so the
// time of a round is its CPU time. After the ratio lines come, per decided
// round of each kind, the loop thread's CPU time, the messages and the
// journal I/O.
#include <time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "journal.h"
#include "lease.h"
#include "mem_file_mgr.h"
#include "paxos.h"
#include "ruk/co.h"
#include "ruk/co_sync.h"
#include "ruk/log.h"
#include "ruk_bench.h"
#include "sim_net.h"

namespace {

using simnet::addr_of;
using simnet::net;

constexpr u32 NODES = 3;
constexpr u32 VALUE_LEN = 1024;
constexpr int32_t STREAK_LAPSE_MS = 10100;

struct Node {
	snap_pool *pool = snap_pool_create();
	paxos_nodes nodes{};
	paxos px{};
	lease ls{};
	mem_file_mgr *mem;
	journal j{};
	u64 commits = 0, failures = 0;
	ruk_co_event ended = RUK_CO_EVENT_INIT; // own-commit or round-failed

	Node(ruk_process *p, net &sim, u32 id) : mem(mem_file_mgr_create(MEM_FILE_LOOP, p))
	{
		paxos_nodes_init(&nodes, p, pool, this);
		sim.attach(&nodes, id);
		for (u32 m = 1; m <= NODES; m++) {
			ruk_netaddr a = addr_of(m);
			paxos_nodes_add(&nodes, m, &a, PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE);
		}
		paxos_nodes_set_nodeid(&nodes, id);
		const u8 cluster[16] = {4, 5};
		paxos_nodes_set_cluster_id(&nodes, cluster);
		px.owner = this;
		px.own_commit = [](void *o, const void *, u32) {
			Node *n = static_cast<Node *>(o);
			n->commits++;
			ruk_co_event_signal(&n->ended);
		};
		px.round_failed = [](void *o, int code) {
			Node *n = static_cast<Node *>(o);
			if (code != PAXOS_FAIL_OTHER_VALUE)
				n->failures++;
			ruk_co_event_signal(&n->ended);
		};
		paxos_init(&px, p, pool, &nodes, &ls);
		lease_shutdown(&ls);
		gio_file_mgr *g = mem_file_mgr_gio(mem);
		journal_init(&j, p);
		if (journal_create(g, "j0", nullptr, nullptr) || journal_open(&j, g, "j0", 0, 0, nullptr))
			ruk_fatal("paxos_bench: can't open the journal");
		journal_disable_compression(&j);
		paxos_journal_set(&px, &j);
		if (paxos_journal_replay(&px, nullptr))
			ruk_fatal("paxos_bench: replay failed");
		journal_set_auto_commit(&j, 5);
	}
	~Node()
	{
		journal_commit(&j);
		net::wait_until([&] { return journal_get_mem_used(&j) == 0; }, 60000);
		journal_close(&j, nullptr);
		lease_fini(&ls);
		paxos_fini(&px);
		paxos_nodes_fini(&nodes);
		journal_deinit(&j);
		snap_pool_free(pool);
		mem_file_mgr_destroy(mem);
	}
};

struct Cluster {
	net sim;
	std::vector<std::unique_ptr<Node>> n;
	std::string value = std::string(VALUE_LEN, 'v');
	u64 seq = 0;

	explicit Cluster(ruk_process *p) : sim(p, 1)
	{
		for (u32 id = 1; id <= NODES; id++)
			n.push_back(std::make_unique<Node>(p, sim, id));
		if (!net::wait_until([&] { return all_connected(); }, 60000))
			ruk_fatal("paxos_bench: the nodes did not connect");
	}
	~Cluster()
	{
		while (!n.empty())
			n.pop_back(); // before the net
	}
	bool all_connected()
	{
		for (u32 a = 1; a <= NODES; a++)
			for (u32 b = a; b <= NODES; b++)
				if (!sim.connected(a, b))
					return false;
		return true;
	}
	// Node 1 proposes a fresh value and waits for its own-commit.
	void decide()
	{
		Node &lead = *n[0];
		memcpy(value.data(), &++seq, sizeof(seq));
		ruk_co_event_reset(&lead.ended);
		const u64 before = lead.commits;
		paxos_propose(&lead.px, (u32)value.size(), value.data());
		while (lead.commits == before) {
			if (lead.failures)
				ruk_fatal("paxos_bench: a proposal failed");
			ruk_co_event_wait(&lead.ended);
		}
	}
	u64 prepares() const { return n[0]->px.sent.prepare; }
};

// The journal work of one round on every node's journal: the accept record
// made durable, then the learn record, which rides the next commit.
struct Floor {
	Cluster &c;
	std::vector<u8> accept_rec, learn_rec;
	int pending = 0;
	ruk_co_event done = RUK_CO_EVENT_INIT;

	explicit Floor(Cluster &cl)
	    : c(cl), accept_rec(PAXOS_REC_ACCEPT_FIXED + VALUE_LEN, 1),
	      learn_rec(PAXOS_REC_LEARN_FIXED + VALUE_LEN, 2)
	{
	}
	static void durable(journal *, void *arg, u32, const void *, u32)
	{
		Floor *f = static_cast<Floor *>(arg);
		if (--f->pending == 0)
			ruk_co_event_signal(&f->done);
	}
	void round()
	{
		ruk_co_event_reset(&done);
		pending = (int)c.n.size();
		for (auto &node : c.n) {
			journal_add(&node->j, accept_rec.data(), (int)accept_rec.size(), durable, this);
			journal_commit(&node->j);
		}
		while (pending)
			ruk_co_event_wait(&done);
		for (auto &node : c.n)
			journal_add(&node->j, learn_rec.data(), (int)learn_rec.size(), nullptr, nullptr);
	}
};

double cpu_s()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Journal I/O of the three managers, summed.
struct journal_io {
	u64 writes = 0, bytes = 0, syncs = 0;
	explicit journal_io(const Cluster &c)
	{
		for (auto &x : c.n) {
			mem_file_counters k = mem_file_mgr_counters(x->mem);
			writes += k.writes;
			bytes += k.bytes_written;
			syncs += k.fsyncs + k.fdatasyncs;
		}
	}
};

// CPU time, messages and journal I/O per round, over `rounds` rounds of fn.
template <class Fn>
void per_round(const char *what, Cluster &c, u64 rounds, Fn &&fn)
{
	const u64 msgs = c.sim.delivered() + c.sim.dropped();
	const u64 prepares = c.prepares();
	const journal_io io0(c);
	const double t0 = cpu_s();
	for (u64 i = 0; i < rounds; i++)
		fn();
	const double cpu = cpu_s() - t0;
	const journal_io io1(c);
	const double r = (double)rounds;
	printf("%s: per decided round %.1f us CPU, %.1f messages (%.1f PREPAREs), %.1f journal "
	       "writes of %.0f bytes, %.1f syncs\n",
	       what, cpu * 1e6 / r, (double)(c.sim.delivered() + c.sim.dropped() - msgs) / r,
	       (double)(c.prepares() - prepares) / r, (double)(io1.writes - io0.writes) / r,
	       (double)(io1.bytes - io0.bytes) / r, (double)(io1.syncs - io0.syncs) / r);
	fflush(stdout);
}

void run(ruk_process *p)
{
	Cluster c(p);
	Floor floor(c);
	auto fast = [&](u64 k) {
		for (u64 i = 0; i < k; i++)
			c.decide();
	};
	auto full = [&](u64 k) {
		for (u64 i = 0; i < k; i++) {
			int32_t ms = STREAK_LAPSE_MS;
			ruk_co_wait_timeout(&ms);
			c.decide();
		}
	};
	auto journal_only = [&](u64 k) {
		for (u64 i = 0; i < k; i++)
			floor.round();
	};
	const bool quick = ruk::bench::config().quick;
	const u64 rounds = quick ? 20 : 100;
	fast(1); // the first round prepares; the streak starts
	ruk::bench::compare_rounds("3 nodes, 1 KiB values: (a) fast-path round vs (b) round with a "
				   "full prepare",
				   rounds, fast, full);
	ruk::bench::compare_rounds("3 nodes, 1 KiB values: (a) fast-path round vs (c) its journal "
				   "work alone",
				   rounds, fast, journal_only);
	// Warm by now: the CPU time and messages of each kind of round.
	per_round("(a) fast path", c, rounds, [&] { fast(1); });
	per_round("(b) full prepare", c, rounds, [&] { full(1); });
	per_round("(c) journal work alone", c, rounds, [&] { journal_only(1); });
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	simnet::run_virtual(run);
	return 0;
}
