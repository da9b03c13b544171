/*
 * A single paxos instance over an in-memory journal and a captured link, driven by hand from
 * tests. Messages are raw byte strings built with the msg_* encoders; Node::deliver copies one
 * into a ruk_msg and passes it in as received from a peer. link_send copies every outgoing message
 * into out[peer id] and holds the ruk_msg in unsent until flush completes it, so take flushes and
 * then returns what one peer was sent. File operations are finished only by complete() or drain(),
 * which lets tests choose what reaches the journal file.
 */
#include "paxos_testlib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ruk/co.h"
#include "ruk/co_sync.h"
#include "ruk/job.h"
#include "test_process.h"
#include "ruk/log.h"
#include "ruk/process.h"

namespace pt {

void in_loop(const std::function<void(ruk_process *)> &fn)
{
	ruk_test::in_process(fn);
}

void off_co(ruk_process *p, const std::function<void()> &fn)
{
	ruk_test::off_co(p, fn);
}

// ---- messages ----

namespace {

std::string fixed(u32 size)
{
	return std::string(size, '\0');
}

void *wr(std::string &s)
{
	return s.data();
}

} // namespace

std::string prepare(u32 from, u64 n, u64 i)
{
	std::string m = fixed(PAXOS_MSG_HDR_SIZE);
	msg_prepare(wr(m), from, n, i);
	return m;
}

std::string propose(u32 from, u64 n, u64 i, const std::string &v)
{
	std::string m = fixed(PAXOS_MSG_VALUE_FIXED);
	msg_propose(wr(m), from, n, i, (u32)v.size());
	return m + v;
}

std::string learn(u32 from, u64 n, u64 i, const std::string &v)
{
	std::string m = fixed(PAXOS_MSG_VALUE_FIXED);
	msg_learn(wr(m), from, n, i, (u32)v.size());
	return m + v;
}

// Each value is prefixed by its 4-byte length and the body ends with a zero length; {"ab"} gives a
// body of 4 + 2 + 4 = 10 bytes.
std::string learn_batch(u32 from, u64 i, const std::vector<std::string> &vals)
{
	std::string body;
	for (const auto &v : vals) {
		u8 l[4];
		msg_put_u32(l, 0, (u32)v.size());
		body.append(reinterpret_cast<char *>(l), 4).append(v);
	}
	body.append(4, '\0');
	std::string m = fixed(PAXOS_MSG_VALUE_FIXED);
	msg_learn_batch(wr(m), from, i, (u32)body.size());
	return m + body;
}

std::string learn_needed(u32 from, u64 round)
{
	std::string m = fixed(PAXOS_MSG_LEARN_NEEDED_SIZE);
	msg_learn_needed(wr(m), from, round);
	return m;
}

std::string learn_nocache(u32 from, u64 asked, u64 cur)
{
	std::string m = fixed(PAXOS_MSG_HDR_SIZE);
	msg_learn_nocache(wr(m), from, asked, cur);
	return m;
}

u32 type_of(const std::string &m)
{
	return msg_get_u32(m.data(), PAXOS_MSG_OFF_TYPE);
}

u64 field64(const std::string &m, u32 off)
{
	return msg_get_u64(m.data(), off);
}

u32 field32(const std::string &m, u32 off)
{
	return msg_get_u32(m.data(), off);
}

std::vector<std::string> batch_values(const std::string &m)
{
	std::vector<std::string> vals;
	// Reads length-prefixed values until a zero length, the terminator learn_batch appends.
	for (u32 off = PAXOS_MSG_OFF_VALUE;;) {
		u32 l = msg_get_u32(m.data(), off);
		off += 4;
		if (!l)
			break;
		vals.push_back(m.substr(off, l));
		off += l;
	}
	return vals;
}

// ---- the captured link ----

namespace {

Node *node_of(paxos_nodes *nodes)
{
	return static_cast<Node *>(nodes->link_arg);
}

int link_set_local(paxos_nodes *, u32, const ruk_netaddr *, u32, u32)
{
	return 0;
}

int link_add(paxos_nodes *, paxos_node *node)
{
	// Setting conn to the node itself makes link_established report every added node as connected.
	node->conn = node;
	return 0;
}

void link_del(paxos_nodes *, paxos_node *node)
{
	node->conn = nullptr;
}

int link_established(const paxos_node *node)
{
	return node->conn != nullptr;
}

u64 link_queued(const paxos_node *)
{
	return 0;
}

void link_send(paxos_node *node, ruk_msg *m)
{
	Node *t = node_of(node->nodes);
	std::string bytes(m->size, '\0');
	// The message may be split into chunks, so it is copied chunk by chunk until size bytes are
	// in.
	for (u32 off = 0; off < m->size;) {
		u32 len = 0;
		void *p = m->get_chunk(m, off, &len);
		memcpy(&bytes[off], p, len);
		off += len;
	}
	t->out[node->id].push_back(std::move(bytes));
	// The message is not completed here; it stays in flight until flush.
	t->unsent.push_back(m);
}

void link_abort(paxos_node *node)
{
	node_of(node->nodes)->aborted.push_back(node->id);
}

void link_health(paxos_node *, const char *, const char *, u32) {}

const paxos_link_ops captured_link = {
	.set_local = link_set_local,
	.add = link_add,
	.del = link_del,
	.established = link_established,
	.queued = link_queued,
	.send = link_send,
	.abort = link_abort,
	.health_report = link_health,
};

void on_apply(void *o, u32 type, const void *data, u32 len)
{
	auto *n = static_cast<Node *>(o);
	// The round is read when the callback runs; in the replay tests a value learnt for round 1 is
	// recorded with round 1.
	n->owner.applied.push_back(
		{type, paxos_get_round(&n->px), std::string(static_cast<const char *>(data), len)});
}

void on_round_failed(void *o, int code)
{
	static_cast<Node *>(o)->owner.failed.push_back(code);
}

void on_resync(void *o, u32 id)
{
	static_cast<Node *>(o)->owner.resync.push_back(id);
}

void collect(journal *, void *arg, const void *data, u32 len)
{
	static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<const char *>(data),
								     len);
}

} // namespace

Node::Node(ruk_process *p, mem_file_mgr *m, bool create, int peers) : proc(p), mem(m)
{
	if (!mem) {
		mem = mem_file_mgr_create(MEM_FILE_MANUAL, p);
		mem_file_mgr_set_effect_at_release(mem, true);
	}
	g = mem_file_mgr_gio(mem);
	pool = snap_pool_create();
	paxos_nodes_init(&nodes, p, pool, this);
	paxos_nodes_set_link_ops(&nodes, &captured_link, this);
	ruk_netaddr addr{};
	for (u32 id = 1; id <= (u32)peers + 1; id++) {
		memset(&addr, 0, sizeof(addr));
		// The id's bytes at the start of an otherwise zeroed address keep each node's address
		// distinct.
		memcpy(&addr, &id, sizeof(id)); // distinct 24 address bytes
		EXPECT_EQ(paxos_nodes_add(&nodes, id, &addr, PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE), 0);
		paxos_nodes_link_up(paxos_nodes_by_id(&nodes, id));
	}
	// The node is id 1; the peers are 2 to peers + 1.
	paxos_nodes_set_nodeid(&nodes, 1);
	const u8 cluster[16] = {1, 2, 3};
	paxos_nodes_set_cluster_id(&nodes, cluster);
	// The owner callbacks are set before paxos_init.
	px.owner = this;
	px.round_failed = on_round_failed;
	px.resync_needed = on_resync;
	paxos_init(&px, p, pool, &nodes, nullptr);
	journal_init(&j, p);
	off_co(p, [&] {
		if (create) {
			EXPECT_EQ(journal_create(g, "j0", nullptr, nullptr), 0);
		}
		EXPECT_EQ(journal_open(&j, g, "j0", 0, 0, nullptr), 0);
		journal_disable_compression(&j);
		paxos_journal_set(&px, &j);
		// Replay runs as soon as the journal is open; its result is kept for tests rather than
		// checked here.
		replay_result = paxos_journal_replay(&px, on_apply);
	});
}

Node::~Node()
{
	// Pending writes and sent messages are completed before the journal closes; the second flush
	// completes whatever close and fini queued.
	drain();
	flush();
	off_co(proc, [&] { journal_close(&j, nullptr); });
	paxos_fini(&px);
	paxos_nodes_fini(&nodes);
	flush();
	journal_deinit(&j);
	snap_pool_free(pool);
	mem_file_mgr_destroy(mem);
}

void Node::deliver(u32 from, const std::string &bytes)
{
	ruk_msg *m = paxos_alloc_output_msg((u32)bytes.size());
	ASSERT_NE(m, nullptr);
	u32 len = 0;
	memcpy(m->get_chunk(m, 0, &len), bytes.data(), bytes.size());
	paxos_nodes_link_rcv(&nodes, paxos_nodes_by_id(&nodes, from), m);
}

std::vector<std::string> Node::take(u32 to)
{
	flush();
	std::vector<std::string> v;
	v.swap(out[to]);
	return v;
}

size_t Node::complete(size_t n)
{
	// n == 0 means no limit.
	return mem_file_mgr_complete(mem, n ? n : SIZE_MAX);
}

void Node::drain()
{
	journal_commit(&j);
	for (;;) {
		// Loops while completions happen; it stops once nothing is pending and the journal holds
		// no memory, otherwise it waits 1 ms and retries.
		if (complete())
			continue;
		if (!mem_file_mgr_pending(mem) && journal_get_mem_used(&j) == 0)
			return;
		// A large batch is checksummed off the loop first.
		int32_t ms = 1;
		ruk_co_wait_timeout(&ms);
	}
}

void Node::flush()
{
	std::vector<ruk_msg *> v;
	v.swap(unsent);
	for (ruk_msg *m : v) {
		// Every held message is completed as a success.
		m->err = 0;
		m->complete(m);
	}
}

std::vector<std::string> Node::records()
{
	mem_file_mgr *copy = mem_file_mgr_create(MEM_FILE_INLINE, nullptr);
	mem_file_mgr_put_file(copy, "j0", mem_file_mgr_volatile(mem, "j0"));
	journal r{};
	journal_init(&r, nullptr);
	std::vector<std::string> recs;
	off_co(proc, [&] {
		EXPECT_EQ(journal_open(&r, mem_file_mgr_gio(copy), "j0", 1, 0, nullptr), 0);
		EXPECT_EQ(journal_replay(&r, collect, &recs, nullptr), 0);
		journal_close(&r, nullptr);
	});
	journal_deinit(&r);
	mem_file_mgr_destroy(copy);
	return recs;
}

} // namespace pt
