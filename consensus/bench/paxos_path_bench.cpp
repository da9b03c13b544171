// Hot paths of the Paxos instance against their floor:
//  - serving a full catch-up batch (1309 values, 256 KiB) from the value
//    cache into a link that discards it, against memcpy of the same bytes;
//  - the acceptor answering a PROPOSE of a 4 KiB value (record, commit,
//    answer), against journal_add and journal_commit of the same record.
// One node on an in-memory journal manager in loop mode; the node set's link
// is a table that hands every sent message straight back.
#include <cstring>
#include <string>
#include <vector>

#include "journal.h"
#include "mem_file_mgr.h"
#include "paxos.h"
#include "paxos_cache.h"
#include "ruk/co_sync.h"
#include "ruk/log.h"
#include "ruk_bench.h"
#include "test_process.h"

namespace {

constexpr u32 SELF = 1, PEER = 2;

struct Bench {
	ruk_process *p;
	mem_file_mgr *mem;
	snap_pool *pool = snap_pool_create();
	paxos_nodes nodes{};
	paxos px{};
	journal j{};
	ruk_co_event answered = RUK_CO_EVENT_INIT;
	u64 sent_bytes = 0;

	explicit Bench(ruk_process *proc) : p(proc), mem(mem_file_mgr_create(MEM_FILE_LOOP, proc))
	{
		paxos_nodes_init(&nodes, p, pool, this);
		paxos_nodes_set_link_ops(&nodes, &link, this);
		for (u32 id : {SELF, PEER}) {
			ruk_netaddr a{};
			memcpy(&a, &id, sizeof(id));
			paxos_nodes_add(&nodes, id, &a, PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE);
			paxos_nodes_link_up(paxos_nodes_by_id(&nodes, id));
		}
		paxos_nodes_set_nodeid(&nodes, SELF);
		const u8 cluster[16] = {1};
		paxos_nodes_set_cluster_id(&nodes, cluster);
		paxos_init(&px, p, pool, &nodes, nullptr);
		gio_file_mgr *g = mem_file_mgr_gio(mem);
		journal_init(&j, p);
		if (journal_create(g, "j0", nullptr, nullptr) || journal_open(&j, g, "j0", 0, 0, nullptr))
			ruk_fatal("paxos_path_bench: can't open the journal");
		journal_disable_compression(&j);
		paxos_journal_set(&px, &j);
		paxos_journal_replay(&px, nullptr);
	}
	~Bench()
	{
		journal_commit(&j);
		while (journal_get_mem_used(&j)) {
			int32_t ms = 1;
			ruk_co_event_wait_timeout(&answered, &ms);
		}
		journal_close(&j, nullptr);
		paxos_fini(&px);
		paxos_nodes_fini(&nodes);
		journal_deinit(&j);
		snap_pool_free(pool);
		mem_file_mgr_destroy(mem);
	}

	void deliver(const void *bytes, u32 size)
	{
		ruk_msg *m = paxos_alloc_output_msg(size);
		u32 len = 0;
		memcpy(m->get_chunk(m, 0, &len), bytes, size);
		paxos_nodes_link_rcv(&nodes, paxos_nodes_by_id(&nodes, PEER), m);
	}

	// The link: counts what is sent and completes it.
	static Bench *of(const paxos_node *n) { return static_cast<Bench *>(n->nodes->link_arg); }
	static int set_local(paxos_nodes *, u32, const ruk_netaddr *, u32, u32) { return 0; }
	static int add(paxos_nodes *, paxos_node *n)
	{
		n->conn = n;
		return 0;
	}
	static void del(paxos_nodes *, paxos_node *n) { n->conn = nullptr; }
	static int established(const paxos_node *n) { return n->conn != nullptr; }
	static u64 queued(const paxos_node *) { return 0; }
	static void send(paxos_node *n, ruk_msg *m)
	{
		Bench *b = of(n);
		b->sent_bytes += m->size;
		ruk_co_event_signal(&b->answered);
		m->err = 0;
		m->complete(m);
	}
	static void abort(paxos_node *) {}
	static void health(paxos_node *, const char *, const char *, u32) {}
	static constexpr paxos_link_ops link = {set_local, add, del, established, queued, send, abort, health};
};

void serve_batch(Bench &b)
{
	// 1309 values whose length prefixes and bytes fill 256 KiB.
	const u32 count = PAXOS_CATCHUP_BATCH_VALUES;
	const u32 vlen = PAXOS_CATCHUP_BATCH_BYTES / count - 4;
	std::string v(vlen, 'v');
	for (u64 r = 1; r <= count; r++)
		paxos_cache_push(b.px.learner.cache, r, vlen, v.data());
	b.px.learner.round = count + 1; // the cache holds rounds 1..count
	u8 ask[PAXOS_MSG_LEARN_NEEDED_SIZE];
	msg_learn_needed(ask, PEER, 1);
	std::vector<u8> src(count * (vlen + 4)), dst(src.size());
	ruk::bench::compare(
		"catch-up batch of 1309 values, 256 KiB, served from the cache vs memcpy", 50,
		[&] {
			b.deliver(ask, sizeof(ask));
			return b.sent_bytes;
		},
		[&] {
			memcpy(dst.data(), src.data(), src.size());
			return dst[7];
		});
}

void propose_4k(Bench &b)
{
	const std::string v(4096, 'p');
	std::vector<u8> prop(PAXOS_MSG_VALUE_FIXED + v.size());
	std::vector<u8> rec(PAXOS_REC_ACCEPT_FIXED + v.size(), 1);
	u64 n = 0x10001;
	const u64 round = b.px.acceptor.round;
	ruk::bench::compare(
		"acceptor answering a 4 KiB PROPOSE vs journal_add and journal_commit of its record",
		200,
		[&] {
			msg_propose(prop.data(), PEER, n += 0x10000, round, (u32)v.size());
			memcpy(prop.data() + PAXOS_MSG_VALUE_FIXED, v.data(), v.size());
			ruk_co_event_reset(&b.answered);
			b.deliver(prop.data(), (u32)prop.size());
			ruk_co_event_wait(&b.answered);
		},
		[&] {
			ruk_co_event_reset(&b.answered);
			journal_add(
				&b.j, rec.data(), (int)rec.size(),
				[](journal *, void *arg, u32, const void *, u32) {
					ruk_co_event_signal(static_cast<ruk_co_event *>(arg));
				},
				&b.answered);
			journal_commit(&b.j);
			ruk_co_event_wait(&b.answered);
		});
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	ruk_test::in_process([](ruk_process *p) {
		{
			Bench b(p);
			serve_batch(b);
		}
		Bench b(p);
		propose_4k(b);
	});
	return 0;
}
