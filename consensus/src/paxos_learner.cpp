// Paxos learner: journals each decided value, applies it (at once, or when
// its record is durable), keeps it in the value cache and moves the instance
// to the next round; rebuilds the same at replay.
#include "paxos.h"

#include "paxos_cache.h"
#include "paxos_int.h"
#include "ruk/mem.h"

using namespace paxos_detail;

namespace {

learner *learner_of(snap_objtype *t)
{
	return static_cast<learner *>(t->owner);
}

void modified(learner *l)
{
	snap_pool_modify(&l->type, &l->snap);
}

// The cache must hold the same value for a round it holds.
void check_cached(learner *l, u64 round, u32 len, const void *value)
{
	if (paxos_cache_entry *e = paxos_cache_find(l->cache, round))
		RUK_ASSERT(same_value(e->value, e->len, value, len));
}

// Makes the cached copy of the round's value the learnt value.
void take_value(learner *l, u64 n, u64 round, u32 len, const void *value)
{
	paxos_cache_entry *e = paxos_cache_push(l->cache, round, len, value);
	if (!e)
		ruk_err("allocation failed", __FILE__, __LINE__, __func__);
	RUK_ASSERT(same_value(e->value, e->len, value, len));
	l->value = e->value;
	l->len = e->len;
	l->learnt_n = n;
	l->state = LEARNER_LEARNT;
}

void learnt_state_apply(learner *l, u64 n, u64 round, u32 len, const void *value)
{
	modified(l);
	take_value(l, n, round, len, value);
	paxos_next_round(l->paxos);
	if (l->catchup_target)
		learner_request_catchup(l);
}

void learnt_state_commited(journal *, void *arg, u32 kind, const void *rec, u32 size)
{
	auto *l = static_cast<learner *>(arg);
	if (kind)
		commit_failed("learnt value", kind);
	u64 round = rec_u64(rec, REC_OFF_LEARN_ROUND);
	const u8 *value = static_cast<const u8 *>(rec) + PAXOS_REC_LEARN_FIXED;
	if (round == l->round) {
		// Not applied early: the record is a full one and decides now.
		RUK_ASSERT(l->state == LEARNER_LEARNING);
		RUK_ASSERT(size >= PAXOS_REC_LEARN_FIXED);
		u32 len = rec_u32(rec, REC_OFF_LEARN_LEN);
		RUK_ASSERT(size == PAXOS_REC_LEARN_FIXED + len);
		learnt_state_apply(l, 0, round, len, value);
		return;
	}
	RUK_ASSERT(round < l->round);
	if (size == PAXOS_REC_LEARN_SHORT)
		return;
	check_cached(l, round, rec_u32(rec, REC_OFF_LEARN_LEN), value);
}

// The short record is enough when the local acceptor accepted this very
// value in this round under this ballot: replay takes it from the accept
// record, which precedes the learn record in the journal.
bool short_record(learner *l, u64 n, u64 round, u32 len, const void *value)
{
	const acceptor *a = &l->paxos->acceptor;
	return n && l->apply_early && acceptor_has_commited(a) && a->accepted_round == round &&
	       a->accepted_n == n && same_value(a->value, a->len, value, len);
}

void learnt_state_save(learner *l, u64 n, u64 round, u32 len, const void *value)
{
	if (round < l->round) {
		check_cached(l, round, len, value);
		return;
	}
	RUK_ASSERT(round == l->round);
	modified(l);
	l->state = LEARNER_LEARNING;
	u8 rec[PAXOS_REC_LEARN_FIXED];
	rec[0] = PAXOS_REC_LEARN;
	msg_put_u64(rec, REC_OFF_LEARN_ROUND, round);
	if (short_record(l, n, round, len, value)) {
		journal_add(l->paxos->journal, rec, PAXOS_REC_LEARN_SHORT, learnt_state_commited, l);
	} else {
		msg_put_u32(rec, REC_OFF_LEARN_LEN, len);
		const journal_iovec iov[] = {{rec, sizeof(rec)}, {value, len}};
		journal_addv(l->paxos->journal, iov, 2, learnt_state_commited, l);
	}
	if (l->apply_early)
		learnt_state_apply(l, n, round, len, value);
}

// Snapshot state: u64 learnt n, u64 current round.
int obj_size(snap_objtype *, snap_link *)
{
	return PAXOS_LEARNER_STATE_SIZE;
}

void obj_serialize(snap_objtype *t, snap_link *, snap_rec_hdr *rec)
{
	learner *l = learner_of(t);
	u8 *s = reinterpret_cast<u8 *>(rec + 1);
	msg_put_u64(s, 0, l->learnt_n);
	msg_put_u64(s, 8, l->round);
}

int obj_deserialize(snap_objtype *t, const snap_rec_hdr *rec, u32 size)
{
	learner *l = learner_of(t);
	RUK_ASSERT(size == PAXOS_LEARNER_STATE_SIZE);
	const u8 *s = reinterpret_cast<const u8 *>(rec + 1);
	modified(l);
	l->learnt_n = msg_get_u64(s, 0);
	l->round = msg_get_u64(s, 8);
	l->state = LEARNER_NONE;
	l->value = nullptr;
	l->len = 0;
	return 0;
}

} // namespace

void learner_init(paxos *p, learner *l)
{
	*l = {};
	l->round = 1;
	l->apply_early = 1;
	l->paxos = p;
	l->nodes = p->nodes;
	l->type.id = PAXOS_LEARNER_OBJTYPE;
	l->type.owner = l;
	l->type.size = obj_size;
	l->type.serialize = obj_serialize;
	l->type.deserialize = obj_deserialize;
	snap_pool_register_objtype(p->pool, &l->type);
	snap_pool_add(&l->type, &l->snap);
	l->cache = paxos_cache_alloc(p->pool, 0);
	if (!l->cache)
		ruk_err("allocation failed", __FILE__, __LINE__, __func__);
	catchup_init(l);
}

void learner_fini(learner *l)
{
	catchup_fini(l);
	paxos_cache_free(l->cache);
	l->cache = nullptr;
	l->value = nullptr;
	snap_pool_del(&l->type, &l->snap);
	snap_pool_unregister_objtype(&l->type);
}

void learner_rcv_learn(learner *l, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	u64 n = msg_get_u64(d, PAXOS_MSG_OFF_N), i = msg_get_u64(d, PAXOS_MSG_OFF_I);
	u32 len = msg_get_u32(d, PAXOS_MSG_OFF_LEN);
	const u8 *v = d + PAXOS_MSG_OFF_VALUE;
	RUK_TRACE(9, "%lld.%lld", (long long)i, (long long)n);
	if (i > l->round) {
		learner_catchup(l, paxos_msg_node(m)->id, i + 1);
		return;
	}
	if (journal_full(l->paxos) || l->hold)
		return;
	if (!msg_get_u32(d, PAXOS_MSG_OFF_BATCH)) {
		learnt_state_save(l, n, i, len, v);
		return;
	}
	// A validated batch: {u32 L > 0, L bytes}... then u32 0, exactly len
	// bytes. Without early apply a round is not current until its record
	// is durable; the rest of the batch then waits for the next request.
	for (u32 off = 0; l->round >= i; i++) {
		u32 vlen = msg_get_u32(v, off);
		if (!vlen)
			break;
		learnt_state_save(l, n, i, vlen, v + off + 4);
		off += 4 + vlen;
	}
}

void learner_next_round(learner *l)
{
	modified(l);
	l->round++;
	l->state = LEARNER_NONE;
	l->value = nullptr;
	l->len = 0;
}

int learner_replay_learn(learner *l, const void *rec, u32 size)
{
	RUK_ASSERT(size == PAXOS_REC_LEARN_SHORT || size >= PAXOS_REC_LEARN_FIXED);
	u64 round = rec_u64(rec, REC_OFF_LEARN_ROUND);
	const void *value = static_cast<const u8 *>(rec) + PAXOS_REC_LEARN_FIXED;
	u32 len = 0;
	if (size >= PAXOS_REC_LEARN_FIXED) {
		len = rec_u32(rec, REC_OFF_LEARN_LEN);
		RUK_ASSERT(size == PAXOS_REC_LEARN_FIXED + len);
	}
	if (round < l->round) {
		if (size >= PAXOS_REC_LEARN_FIXED)
			check_cached(l, round, len, value);
		return 0;
	}
	RUK_ASSERT(round == l->round);
	u64 n = 0;
	if (size == PAXOS_REC_LEARN_SHORT) {
		// The value is the one accepted in this round; a damaged journal
		// must not apply another round's value.
		const acceptor *a = &l->paxos->acceptor;
		RUK_ASSERT(a->accepted_round == round);
		value = a->value;
		len = a->len;
		n = a->accepted_n;
	}
	modified(l);
	take_value(l, n, round, len, value);
	return 1;
}
