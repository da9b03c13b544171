// Paxos instance: init and teardown, journal replay, and the end of a round,
// which tells the owner and moves proposer, acceptor and learner on.
#include "paxos.h"

#include "lease.h"
#include "paxos_cache.h"
#include "paxos_int.h"
#include "ruk/errors.h"
#include "ruk/mem.h"

using namespace paxos_detail;

namespace paxos_detail {

// Returns a heap copy of `len` bytes, or null when `len` is zero, so an empty value owns no
// memory; the nofail allocator means no null check is needed before the copy.
void *value_dup(const void *v, u32 len)
{
	if (!len)
		return nullptr;
	void *c = ruk_malloc_nofail(len);
	memcpy(c, v, len);
	return c;
}

void commit_failed(const char *what, u32 kind)
{
	ruk_fatal("Failed to commit %s (%d: %s)", what, (int)kind, ruk_strerror((int)kind));
}

} // namespace paxos_detail

// The lease is optional: a null `lease` skips `lease_init`; the message ops are copied into the
// instance before being registered with `nodes`.
void paxos_init(paxos *p, ruk_process *process, snap_pool *pool, paxos_nodes *nodes, lease *lease)
{
	p->process = process;
	p->pool = pool;
	p->nodes = nodes;
	p->lease = lease;
	p->lease_timeout_ms = PAXOS_LEASE_TIMEOUT_MS;
	p->rounds_completed = 0;
	p->sent = {};
	nodes->paxos = p;
	p->msg_ops = paxos_msg_ops;
	paxos_nodes_msg_register(nodes, &p->msg_ops);
	proposer_init(p, &p->proposer);
	acceptor_init(p, &p->acceptor);
	learner_init(p, &p->learner);
	if (lease)
		lease_init(lease, process, nodes);
}

void paxos_fini(paxos *p)
{
	// Teardown requires the journal, if any, to hold no memory, then finishes the roles in reverse
	// order of `paxos_init` and unlinks the message ops.
	RUK_ASSERT(!p->journal || journal_get_mem_used(p->journal) == 0);
	learner_fini(&p->learner);
	acceptor_fini(&p->acceptor);
	proposer_fini(&p->proposer);
	ruk_list_del(&p->msg_ops.link);
	p->nodes->paxos = nullptr;
}

void paxos_journal_set(paxos *p, journal *j)
{
	p->journal = j;
}

int paxos_journal_replay(paxos *p, void (*apply)(void *owner, u32 type, const void *data, u32 len))
{
	// The callback reads `p->apply`, so it is stored before replay starts; null makes replay only
	// rebuild role state.
	p->apply = apply;
	return journal_replay(p->journal, paxos_journal_replay_cb, p, nullptr);
}

void paxos_journal_replay_cb(journal *, void *arg, const void *data, u32 len)
{
	auto *p = static_cast<paxos *>(arg);
	RUK_ASSERT(len >= 1);
	// The first byte of each record is its type: promise and accept records rebuild the acceptor,
	// owner-range records go whole to `apply`.
	u8 type = *static_cast<const u8 *>(data);
	switch (type) {
	case PAXOS_REC_PROMISE:
		acceptor_replay_promise(&p->acceptor, data, len);
		return;
	case PAXOS_REC_ACCEPT:
		acceptor_replay_accept(&p->acceptor, data, len);
		return;
	case PAXOS_REC_LEARN:
		// A learn record that completes a round moves all three roles on, as `paxos_next_round`
		// does, but without `own_commit`, failure reports or `rounds_completed`.
		if (learner_replay_learn(&p->learner, data, len)) {
			if (p->apply)
				p->apply(p->owner, PAXOS_APPLY_VALUE, p->learner.value, p->learner.len);
			proposer_next_round(&p->proposer);
			acceptor_next_round(&p->acceptor);
			learner_next_round(&p->learner);
		}
		return;
	default:
		RUK_ASSERT(type >= PAXOS_REC_OWNER_FIRST && type <= PAXOS_REC_OWNER_LAST);
		if (p->apply)
			p->apply(p->owner, type, data, len);
	}
}

u64 paxos_get_round(const paxos *p)
{
	return p->learner.round;
}

void paxos_next_round(paxos *p)
{
	proposer *pr = &p->proposer;
	learner *l = &p->learner;
	// Only our own decided value goes to `own_commit`; any other learned value is applied and
	// reported as a round lost to another value.
	if (pr->state == PROPOSER_DECIDED && pr->own_value) {
		RUK_ASSERT(l->round == pr->i);
		RUK_ASSERT(same_value(l->value, l->len, pr->value, pr->len));
		if (p->own_commit)
			p->own_commit(p->owner, l->value, l->len);
	} else {
		if (p->apply)
			p->apply(p->owner, PAXOS_APPLY_VALUE, l->value, l->len);
		paxos_round_failed(p, PAXOS_FAIL_OTHER_VALUE);
	}
	proposer_next_round(pr);
	acceptor_next_round(&p->acceptor);
	learner_next_round(l);
	p->rounds_completed++;
}

void paxos_round_failed(paxos *p, int code)
{
	if (p->round_failed)
		p->round_failed(p->owner, code);
}

void paxos_propose(paxos *p, u32 len, const void *value)
{
	proposer_propose(&p->proposer, len, value);
}

void paxos_propose_abort(paxos *p, int code)
{
	proposer_abort(&p->proposer, code);
}
