// Catch-up: a learner that fell behind asks one node after another for the
// rounds it misses; a node serves them from its value cache in batches.
#include "paxos.h"

#include <vector>

#include "paxos_cache.h"
#include "paxos_int.h"
#include "ruk/rbtree.h"

using namespace paxos_detail;

namespace {

paxos_nodes *nodes_of(learner *l)
{
	return l->paxos->nodes;
}

// The next established node after the source, other than ourselves; 0 when
// there is none.
u32 next_source(learner *l)
{
	paxos_nodes *nodes = nodes_of(l);
	if (!nodes->nr_nodes)
		return 0;
	paxos_node *from = l->catchup_source ? paxos_nodes_by_id(nodes, l->catchup_source) : nullptr;
	paxos_node *next = paxos_nodes_next(nodes, from, PAXOS_NEXT_ESTABLISHED | PAXOS_NEXT_NOT_SELF);
	return next ? next->id : 0;
}

void ask_now(learner *l)
{
	del_timer_sync(&l->catchup_timer);
	mod_timer(&l->catchup_job, 0);
}

void __learner_request_catchup(void *arg)
{
	auto *l = static_cast<learner *>(arg);
	if (l->round >= l->catchup_target || l->hold) {
		del_timer_sync(&l->catchup_timer);
		if (l->catchup_target) {
			RUK_TRACE(5, "catchup of %lld rounds completed",
				  (long long)(l->catchup_target - l->catchup_start - 1));
			l->catchup_target = l->catchup_start = 0;
			l->catchup_source = 0;
		}
		return;
	}
	if (paxos_node *node = paxos_nodes_by_id(nodes_of(l), l->catchup_source)) {
		u8 hdr[PAXOS_MSG_LEARN_NEEDED_SIZE];
		msg_learn_needed(hdr, own_id(l->paxos), l->round);
		paxos_nodes_send(node, hdr);
	}
	mod_timer(&l->catchup_timer, PAXOS_CATCHUP_TIMEOUT_MS);
}

void catchup_timeout(void *arg)
{
	auto *l = static_cast<learner *>(arg);
	l->catchup_source = next_source(l);
	mod_timer(&l->catchup_job, 0);
}

void reply_nocache(learner *l, ruk_msg *m, u64 asked)
{
	u8 hdr[PAXOS_MSG_HDR_SIZE];
	msg_learn_nocache(hdr, own_id(l->paxos), asked, l->round);
	paxos_nodes_reply(m, hdr);
}

// Pieces of one batch: header, {length, value} per round, the closing zero
// and the end mark.
struct batch_buf {
	std::vector<paxos_piece> pieces;
	std::vector<u32> lens; // little-endian length prefixes
	batch_buf() : pieces(2 * PAXOS_CATCHUP_BATCH_VALUES + 3), lens(PAXOS_CATCHUP_BATCH_VALUES) {}
};

paxos_cache_entry *next_entry(paxos_cache_entry *e)
{
	rb_node *n = rb_next(&e->node);
	return n ? rb_entry(n, paxos_cache_entry, node) : nullptr;
}

// Replies with the rounds from e->round on: consecutive cached rounds, at
// most PAXOS_CATCHUP_BATCH_VALUES of them and PAXOS_CATCHUP_BATCH_BYTES with
// their length prefixes (the first always). An empty value cannot travel in
// a batch, where a zero length ends it: the batch ends before one, and a
// batch that would start with one is a plain LEARN of that round instead.
void serve_batch(learner *l, ruk_msg *m, paxos_cache_entry *e)
{
	const u64 first = e->round;
	if (!e->len) {
		u8 hdr[PAXOS_MSG_VALUE_FIXED];
		msg_learn(hdr, own_id(l->paxos), 0, first, 0);
		paxos_nodes_reply(m, hdr);
		return;
	}
	static thread_local batch_buf buf;
	u8 hdr[PAXOS_MSG_VALUE_FIXED];
	static const u32 zero = 0;
	u32 count = 0, p = 1;
	u64 bytes = 0;
	for (; e && e->round == first + count && e->len && count < PAXOS_CATCHUP_BATCH_VALUES;
	     e = next_entry(e), count++) {
		if (count && bytes + 4 + e->len > PAXOS_CATCHUP_BATCH_BYTES)
			break;
		bytes += 4 + e->len;
		msg_put_u32(&buf.lens[count], 0, e->len);
		buf.pieces[p++] = {&buf.lens[count], 4};
		buf.pieces[p++] = {e->value, e->len};
	}
	buf.pieces[p++] = {&zero, 4};
	buf.pieces[p] = {nullptr, 0};
	msg_learn_batch(hdr, own_id(l->paxos), first, (u32)bytes + 4);
	buf.pieces[0] = {hdr, sizeof(hdr)};
	paxos_nodes_reply_iov(m, buf.pieces.data());
}

} // namespace

void catchup_init(learner *l)
{
	l->catchup_target = l->catchup_start = 0;
	l->catchup_nocache = 0;
	l->catchup_source = 0;
	init_timer(l->paxos->process, &l->catchup_timer, catchup_timeout, l);
	init_timer(l->paxos->process, &l->catchup_job, __learner_request_catchup, l);
}

void catchup_fini(learner *l)
{
	del_timer_sync(&l->catchup_timer);
	del_timer_sync(&l->catchup_job);
}

void learner_catchup(learner *l, u32 node_id, u64 target)
{
	paxos_nodes *nodes = nodes_of(l);
	RUK_ASSERT((nodes->flags & (PAXOS_NODES_F_NODEID | PAXOS_NODES_F_CLUSTER_ID)) ==
		   (PAXOS_NODES_F_NODEID | PAXOS_NODES_F_CLUSTER_ID));
	if (!l->catchup_target) {
		RUK_TRACE(5, "catchup of %lld rounds started", (long long)(target - l->round - 1));
		l->catchup_start = l->round;
	}
	if (target > l->catchup_target)
		l->catchup_target = target;
	if (!l->catchup_source)
		l->catchup_source = node_id;
	if (!timer_pending(&l->catchup_timer))
		mod_timer(&l->catchup_job, 0);
}

void learner_request_catchup(learner *l)
{
	mod_timer(&l->catchup_job, 0);
}

void learner_rcv_learn_needed(learner *l, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	paxos_node *node = paxos_msg_node(m);
	u64 a = msg_get_u64(d, PAXOS_MSG_OFF_N), c = l->round;
	if (a >= c) {
		RUK_TRACE(7, "MDS#%u i=%llu self i = %llu", node->id, (unsigned long long)a,
			  (unsigned long long)c);
		reply_nocache(l, m, a);
		return;
	}
	RUK_TRACE(7, "MDS#%u lags behind for %lu rounds", node->id, (unsigned long)(c - a));
	if (c - a > PAXOS_LAG_EVENT_ROUNDS) {
		paxos_node_set_error_ext(nodes_of(l), node->id, PAXOS_EV_LAGS, c - a);
		paxos_node_trace_health(nodes_of(l), node->id);
	}
	paxos_cache_entry *e = paxos_cache_find(l->cache, a);
	if (!e) {
		paxos_node_set_error(nodes_of(l), node->id, PAXOS_EV_OUTDATED);
		reply_nocache(l, m, a);
		return;
	}
	serve_batch(l, m, e);
}

void learner_rcv_learn_nocache(learner *l, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	u64 asked = msg_get_u64(d, PAXOS_MSG_OFF_N), their = msg_get_u64(d, PAXOS_MSG_OFF_I);
	// Only an answer to the request of a running catch-up counts.
	if (asked != l->round || !l->catchup_target)
		return;
	l->catchup_nocache++;
	if (l->catchup_nocache < 2 * nodes_of(l)->nr_nodes || their < l->catchup_target) {
		l->catchup_source = next_source(l);
		ask_now(l);
		return;
	}
	if (l->paxos->resync_needed)
		l->paxos->resync_needed(l->paxos->owner, paxos_msg_node(m)->id);
}
