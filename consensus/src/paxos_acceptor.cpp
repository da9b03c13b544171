// Paxos acceptor: answers PREPARE and PROPOSE only once the promise or the
// acceptance is durable in the journal, writes one record at a time and keeps
// at most one more message waiting, and rebuilds its state at replay.
#include "paxos.h"

#include "paxos_int.h"
#include "ruk/mem.h"

using namespace paxos_detail;

namespace {

acceptor *acceptor_of(snap_objtype *t)
{
	return static_cast<acceptor *>(t->owner);
}

void modified(acceptor *a)
{
	snap_pool_modify(&a->type, &a->snap);
}

void set_value(acceptor *a, const void *v, u32 len)
{
	ruk_free(a->value);
	a->value = value_dup(v, len);
	a->len = len;
}

void reply_rejected(acceptor *a, ruk_msg *m, u32 type, u64 n, u64 i)
{
	u8 hdr[PAXOS_MSG_REJECTED_SIZE];
	if (type == PAXOS_MSG_PREPARE_REJECTED)
		msg_prepare_rejected(hdr, own_id(a->paxos), n, i, a->promised_n, a->round);
	else
		msg_propose_rejected(hdr, own_id(a->paxos), n, i, a->promised_n, a->round);
	paxos_nodes_reply(m, hdr);
}

void reply_promised(acceptor *a, ruk_msg *m, u64 n)
{
	u8 hdr[PAXOS_MSG_PROMISED_FIXED];
	msg_prepare_promised(hdr, own_id(a->paxos), n, a->round, a->accepted_n, a->accepted_round,
			     a->len);
	const paxos_piece pieces[] = {{hdr, sizeof(hdr)}, {a->value, a->len}, {nullptr, 0}};
	// An empty value ends the list early, which is the same message.
	paxos_nodes_reply_iov(m, pieces);
}

void reply_accepted(acceptor *a, ruk_msg *m, u64 n, u64 i)
{
	u8 hdr[PAXOS_MSG_HDR_SIZE];
	msg_propose_accepted(hdr, own_id(a->paxos), n, i);
	paxos_nodes_reply(m, hdr);
}

// The queue of one: a later message replaces (and releases) the waiting one.
void enqueue(acceptor *a, ruk_msg *m)
{
	ruk_msg_io_sched(m);
	if (a->queued)
		ruk_msg_io_end(a->queued);
	a->queued = m;
}

bool writing(const acceptor *a)
{
	return a->state == ACCEPTOR_PROMISING || a->state == ACCEPTOR_ACCEPTING;
}

// A message that needs a record: it waits while another record is written,
// is dropped above the journal's limit or on hold, else it is kept (one I/O
// count) until its record is durable, which is added and committed here.
void write_record(acceptor *a, ruk_msg *m, int state, const journal_iovec *iov, int count,
		  journal_rec_fn done)
{
	if (writing(a)) {
		enqueue(a, m);
		return;
	}
	if (journal_full(a->paxos) || a->hold)
		return;
	RUK_ASSERT(a->state == ACCEPTOR_NONE || a->state == ACCEPTOR_PROMISED ||
		   a->state == ACCEPTOR_ACCEPTED);
	ruk_msg_io_sched(m);
	a->msg = m;
	a->state = state;
	journal_addv(a->paxos->journal, iov, count, done, a);
	journal_commit(a->paxos->journal);
}

// Releases the message whose record completed and handles the waiting one
// as if it had just arrived.
void release_and_next(acceptor *a)
{
	ruk_msg *m = a->msg;
	a->msg = nullptr;
	ruk_msg_io_end(m);
	ruk_msg *q = a->queued;
	if (!q)
		return;
	a->queued = nullptr;
	u32 type = msg_get_u32(msg_bytes(q), PAXOS_MSG_OFF_TYPE);
	if (type == PAXOS_MSG_PREPARE)
		acceptor_rcv_prepare(a, q);
	else if (type == PAXOS_MSG_PROPOSE)
		acceptor_rcv_propose(a, q);
	else
		RUK_BUG();
	ruk_msg_io_end(q);
}

void promised_state_commited(journal *, void *arg, u32 kind, const void *, u32)
{
	auto *a = static_cast<acceptor *>(arg);
	if (kind)
		commit_failed("promise", kind);
	RUK_ASSERT(a->state == ACCEPTOR_PROMISING);
	modified(a);
	u64 n = msg_get_u64(msg_bytes(a->msg), PAXOS_MSG_OFF_N);
	a->state = ACCEPTOR_PROMISED;
	a->promised_n = n;
	reply_promised(a, a->msg, n);
	release_and_next(a);
}

void accepted_state_commited(journal *, void *arg, u32 kind, const void *, u32)
{
	auto *a = static_cast<acceptor *>(arg);
	if (kind)
		commit_failed("accept", kind);
	const u8 *d = msg_bytes(a->msg);
	u64 n = msg_get_u64(d, PAXOS_MSG_OFF_N), i = msg_get_u64(d, PAXOS_MSG_OFF_I);
	RUK_TRACE(9, "%lld.%lld", (long long)i, (long long)n);
	RUK_ASSERT(a->state == ACCEPTOR_ACCEPTING);
	modified(a);
	if (i < a->round) {
		// The round was decided meanwhile: the acceptance stands, the
		// value is no longer needed.
		if (a->accepted_n < n)
			a->accepted_n = n;
		a->state = ACCEPTOR_NONE;
	} else {
		RUK_ASSERT(i == a->round && n >= a->accepted_n);
		a->state = ACCEPTOR_ACCEPTED;
		a->accepted_n = n;
		a->accepted_round = i;
		set_value(a, d + PAXOS_MSG_OFF_VALUE, msg_get_u32(d, PAXOS_MSG_OFF_LEN));
	}
	reply_accepted(a, a->msg, n, i);
	release_and_next(a);
}

// Snapshot state: u64 promised n, u64 round, u64 accepted n, u64 accepted
// round, u32 len, value.
int obj_size(snap_objtype *t, snap_link *)
{
	return PAXOS_ACCEPTOR_STATE_FIXED + (int)acceptor_of(t)->len;
}

void obj_serialize(snap_objtype *t, snap_link *, snap_rec_hdr *rec)
{
	acceptor *a = acceptor_of(t);
	u8 *s = reinterpret_cast<u8 *>(rec + 1);
	msg_put_u64(s, 0, a->promised_n);
	msg_put_u64(s, 8, a->round);
	msg_put_u64(s, 16, a->accepted_n);
	msg_put_u64(s, 24, a->accepted_round);
	msg_put_u32(s, 32, a->len);
	if (a->len)
		memcpy(s + PAXOS_ACCEPTOR_STATE_FIXED, a->value, a->len);
}

int obj_deserialize(snap_objtype *t, const snap_rec_hdr *rec, u32 size)
{
	acceptor *a = acceptor_of(t);
	const u8 *s = reinterpret_cast<const u8 *>(rec + 1);
	RUK_ASSERT(size >= PAXOS_ACCEPTOR_STATE_FIXED);
	u32 len = msg_get_u32(s, 32);
	RUK_ASSERT(size == PAXOS_ACCEPTOR_STATE_FIXED + len);
	RUK_ASSERT(!writing(a) && !a->msg && !a->queued);
	modified(a);
	a->promised_n = msg_get_u64(s, 0);
	a->round = msg_get_u64(s, 8);
	a->accepted_n = msg_get_u64(s, 16);
	a->accepted_round = msg_get_u64(s, 24);
	set_value(a, s + PAXOS_ACCEPTOR_STATE_FIXED, len);
	acceptor_settle_state(a);
	return 0;
}

} // namespace

void paxos_detail::acceptor_settle_state(acceptor *a)
{
	if (a->accepted_round && a->accepted_round == a->round)
		a->state = ACCEPTOR_ACCEPTED;
	else
		a->state = a->promised_n ? ACCEPTOR_PROMISED : ACCEPTOR_NONE;
}

void acceptor_init(paxos *p, acceptor *a)
{
	*a = {};
	a->round = 1;
	a->paxos = p;
	a->nodes = p->nodes;
	a->type.id = PAXOS_ACCEPTOR_OBJTYPE;
	a->type.owner = a;
	a->type.size = obj_size;
	a->type.serialize = obj_serialize;
	a->type.deserialize = obj_deserialize;
	snap_pool_register_objtype(p->pool, &a->type);
	snap_pool_add(&a->type, &a->snap);
}

void acceptor_fini(acceptor *a)
{
	RUK_ASSERT(!writing(a));
	if (a->queued)
		ruk_msg_io_end(a->queued);
	a->queued = nullptr;
	snap_pool_del(&a->type, &a->snap);
	snap_pool_unregister_objtype(&a->type);
	ruk_free(a->value);
	a->value = nullptr;
	a->len = 0;
}

void acceptor_rcv_prepare(acceptor *a, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	u64 n = msg_get_u64(d, PAXOS_MSG_OFF_N), i = msg_get_u64(d, PAXOS_MSG_OFF_I);
	RUK_TRACE(9, "%lld.%lld", (long long)i, (long long)n);
	if (n < a->promised_n || i < a->round) {
		reply_rejected(a, m, PAXOS_MSG_PREPARE_REJECTED, n, i);
		return;
	}
	if (i > a->round) {
		learner_catchup(&a->paxos->learner, paxos_msg_node(m)->id, i);
		return;
	}
	if (n == a->promised_n) {
		reply_promised(a, m, n);
		return;
	}
	u8 rec[PAXOS_REC_PROMISE_SIZE];
	rec[0] = PAXOS_REC_PROMISE;
	msg_put_u64(rec, REC_OFF_N, n);
	const journal_iovec iov[] = {{rec, sizeof(rec)}};
	write_record(a, m, ACCEPTOR_PROMISING, iov, 1, promised_state_commited);
}

void acceptor_rcv_propose(acceptor *a, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	u64 n = msg_get_u64(d, PAXOS_MSG_OFF_N), i = msg_get_u64(d, PAXOS_MSG_OFF_I);
	u32 len = msg_get_u32(d, PAXOS_MSG_OFF_LEN);
	const u8 *value = d + PAXOS_MSG_OFF_VALUE;
	RUK_TRACE(9, "%lld.%lld", (long long)i, (long long)n);
	if (n < a->promised_n || n < a->accepted_n || i < a->round) {
		reply_rejected(a, m, PAXOS_MSG_PROPOSE_REJECTED, n, i);
		return;
	}
	if (i > a->round) {
		learner_catchup(&a->paxos->learner, paxos_msg_node(m)->id, i);
		return;
	}
	if (n == a->accepted_n && i == a->accepted_round) {
		// One ballot proposes one value per round.
		RUK_ASSERT(same_value(value, len, a->value, a->len));
		reply_accepted(a, m, a->accepted_n, a->accepted_round);
		return;
	}
	u8 rec[PAXOS_REC_ACCEPT_FIXED];
	rec[0] = PAXOS_REC_ACCEPT;
	msg_put_u64(rec, REC_OFF_N, n);
	msg_put_u64(rec, REC_OFF_ACCEPT_ROUND, i);
	msg_put_u32(rec, REC_OFF_ACCEPT_LEN, len);
	const journal_iovec iov[] = {{rec, sizeof(rec)}, {value, len}};
	write_record(a, m, ACCEPTOR_ACCEPTING, iov, 2, accepted_state_commited);
}

bool acceptor_has_commited(const acceptor *a)
{
	return a->state == ACCEPTOR_ACCEPTED;
}

void acceptor_next_round(acceptor *a)
{
	modified(a);
	a->round++;
	a->accepted_round = 0;
	ruk_free(a->value);
	a->value = nullptr;
	a->len = 0;
	// The promise outlives the round; an acceptance does not.
	if (a->state == ACCEPTOR_ACCEPTED)
		acceptor_settle_state(a);
}

void acceptor_replay_promise(acceptor *a, const void *rec, u32 len)
{
	RUK_ASSERT(len == PAXOS_REC_PROMISE_SIZE);
	modified(a);
	u64 n = rec_u64(rec, REC_OFF_N);
	RUK_ASSERT(n >= a->promised_n);
	a->promised_n = n;
	acceptor_settle_state(a);
}

void acceptor_replay_accept(acceptor *a, const void *rec, u32 len)
{
	RUK_ASSERT(len >= PAXOS_REC_ACCEPT_FIXED);
	u32 vlen = rec_u32(rec, REC_OFF_ACCEPT_LEN);
	RUK_ASSERT((u64)vlen + PAXOS_REC_ACCEPT_FIXED == len);
	modified(a);
	u64 n = rec_u64(rec, REC_OFF_N), round = rec_u64(rec, REC_OFF_ACCEPT_ROUND);
	if (round < a->round) {
		if (a->accepted_n < n)
			a->accepted_n = n;
		return;
	}
	RUK_ASSERT(round == a->round);
	RUK_ASSERT(n >= a->promised_n);
	RUK_ASSERT(n >= a->accepted_n);
	a->accepted_n = n;
	a->accepted_round = round;
	set_value(a, static_cast<const u8 *>(rec) + PAXOS_REC_ACCEPT_FIXED, vlen);
	acceptor_settle_state(a);
}
