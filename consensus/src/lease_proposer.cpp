// Master lease: the proposer. It prepares a ballot among the active members,
// proposes an owner on a majority of promises, sends LEARN on a majority of
// acceptances and re-elects itself every LEASE_PHASE_MS while it holds the
// lease. Rejections make it wait 0..99 ms (random(), so that a seeded run
// repeats) and start over.
#include <algorithm>
#include <cstdlib>

#include "lease_int.h"
#include "ruk/clock.h"
#include "ruk/log.h"

using namespace lease_detail;

namespace {

lease *lease_of_pr(lease_proposer *pr)
{
	return pr->lease;
}

u32 restart_delay_ms()
{
	return (u32)(random() % LEASE_RESTART_MAX_MS);
}

void lease_prepare_request(lease_proposer *pr);

// Rejections: wait 0..99 ms in state 3, then the start job.
void delayed_restart(lease_proposer *pr)
{
	del_timer_sync(&pr->prepare_timer);
	del_timer_sync(&pr->propose_timer);
	pr->state = LEASE_PROPOSER_WAITING;
	mod_timer(&pr->restart_timer, restart_delay_ms());
}

void lease_proposer_start_job(void *arg)
{
	auto *pr = static_cast<lease_proposer *>(arg);
	lease *l = lease_of_pr(pr);
	RUK_TRACE(8, "state %d", pr->state);
	if (pr->state != LEASE_PROPOSER_IDLE)
		return;
	const u32 ready = PAXOS_NODES_F_NODEID | PAXOS_NODES_F_CLUSTER_ID | PAXOS_NODES_F_ACTIVE;
	if ((l->nodes->flags & ready) != ready) {
		pr->state = LEASE_PROPOSER_WAITING;
		mod_timer(&pr->restart_timer, restart_delay_ms());
		return;
	}
	pr->max_accepted_n = 0;
	pr->owner = own_id(l);
	lease_prepare_request(pr);
}

void lease_prepare_request(lease_proposer *pr)
{
	lease *l = lease_of_pr(pr);
	u32 me = own_id(l);
	RUK_ASSERT(me <= PAXOS_NODE_MAX_ID);
	del_timer_sync(&pr->propose_timer);
	pr->state = LEASE_PROPOSER_PREPARING;
	pr->start_us = get_abs_time_us();
	pr->n = std::max(pr->n, l->acceptor.promised_n);
	u64 base = std::max({pr->n, l->learner.learnt_n, pr->max_rejected_n});
	pr->n = ((base + 65536) & ~u64(65535)) | me;
	RUK_TRACE(8, "n %llu", (unsigned long long)pr->n);
	pr->answers = pr->accepted = pr->rejected = 0;
	mod_timer(&pr->prepare_timer, LEASE_PHASE_MS);
	u8 msg[LEASE_MSG_MAX_SIZE];
	msg_lease_prepare(msg, me, pr->n, paxos_get_round(l->paxos));
	lease_broadcast_with_padding(l, msg, nullptr, nullptr);
}

int not_answered(paxos_node *node, void *arg)
{
	return node->lease_answered_n != *static_cast<const u64 *>(arg);
}

void lease_propose_request(lease_proposer *pr)
{
	lease *l = lease_of_pr(pr);
	RUK_TRACE(8, "lease_propose_request");
	if (pr->state != LEASE_PROPOSER_PROPOSING)
		pr->answers = pr->accepted = pr->rejected = 0;
	pr->state = LEASE_PROPOSER_PROPOSING;
	del_timer_sync(&pr->prepare_timer);
	mod_timer(&pr->propose_timer, LEASE_PHASE_MS);
	u8 msg[LEASE_MSG_MAX_SIZE];
	msg_lease_propose(msg, own_id(l), pr->n, pr->owner);
	lease_broadcast_with_padding(l, msg, not_answered, &pr->n);
}

void lease_consensus(lease_proposer *pr)
{
	lease *l = lease_of_pr(pr);
	del_timer_sync(&pr->propose_timer);
	RUK_TRACE(8, "lease_consensus #%u", pr->owner);
	u8 msg[LEASE_MSG_MAX_SIZE];
	msg_lease_learn(msg, own_id(l), pr->n, pr->owner);
	const paxos_piece pieces[] = {{msg, LEASE_MSG_LEARN_SIZE}, {nullptr, 0}};
	paxos_nodes_sendall(l->nodes, pieces);
	mod_timer(&pr->consensus_timer, LEASE_PHASE_MS);
	pr->state = LEASE_PROPOSER_DECIDED;
}

// An answer to the current ballot in `state`.
bool current(const lease_proposer *pr, int state, ruk_msg *m)
{
	return pr->state == state && msg_get_u64(msg_bytes(m), LEASE_MSG_OFF_N) == pr->n;
}

int active_count(lease_proposer *pr)
{
	int active = lease_of_pr(pr)->nodes->nr_active;
	RUK_ASSERT(active > 0);
	return active;
}

// Notes the node's answer in the current phase; false for a second answer
// of the same node to the same ballot.
bool note_answer(lease_proposer *pr, ruk_msg *m, bool yes)
{
	paxos_node *node = paxos_msg_node(m);
	bool prepare = pr->state == LEASE_PROPOSER_PREPARING;
	u64 *answered = prepare ? &node->lease_prepared_n : &node->lease_answered_n;
	if (*answered == pr->n)
		return false;
	*answered = pr->n;
	(prepare ? node->lease_prepare_yes : node->lease_propose_yes) = yes;
	return true;
}

// Counts the current phase's answers among the members as they stand. Only
// active members count toward a majority: with answers of inactive members,
// two disjoint groups could each pass half of the active count; and a
// member deleted during the ballot no longer counts.
void recount(lease_proposer *pr)
{
	bool prepare = pr->state == LEASE_PROPOSER_PREPARING;
	pr->answers = pr->accepted = pr->rejected = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &lease_of_pr(pr)->nodes->nodes) {
		paxos_node *node = ruk_list_entry(pos, paxos_node, link);
		u64 answered = prepare ? node->lease_prepared_n : node->lease_answered_n;
		if (!node->active || answered != pr->n)
			continue;
		pr->answers++;
		if (prepare ? node->lease_prepare_yes : node->lease_propose_yes)
			pr->accepted++;
		else
			pr->rejected++;
	}
}

// After an answer: a majority of yes moves on to `next`, enough rejections
// restart after a pause. Counted among the members as they stand, answers
// from every active member always decide one way; should they not, the
// proposer restarts rather than wait or stop.
void tally(lease_proposer *pr, u32 from, bool yes, void (*next)(lease_proposer *pr))
{
	int active = active_count(pr);
	recount(pr);
	RUK_TRACE(yes ? 8 : 7, "node %d, acc(%d)+rej(%d) of %d", (int)from, pr->accepted, pr->rejected,
		  active);
	if (pr->accepted > active / 2) {
		next(pr);
	} else if (pr->rejected >= (active + 1) / 2) {
		delayed_restart(pr);
	} else if (pr->answers >= active) {
		RUK_TRACE(4, "all %d active nodes answered ballot %llu without a decision", active,
			  (unsigned long long)pr->n);
		delayed_restart(pr);
	}
}

void lease_prepare_timeout(void *arg)
{
	auto *pr = static_cast<lease_proposer *>(arg);
	RUK_TRACE(8, "lease_prepare_timeout");
	RUK_ASSERT(pr->state == LEASE_PROPOSER_PREPARING);
	lease_prepare_request(pr);
}

// Propose, consensus (the renewal) and restart timeouts: start over from
// the state the timer belongs to (-1: any).
void restart_after(void *arg, int want)
{
	auto *pr = static_cast<lease_proposer *>(arg);
	RUK_ASSERT(want < 0 || pr->state == want);
	proposer_stop(pr);
	lease_proposer_start_job(pr);
}

void lease_propose_timeout(void *arg)
{
	RUK_TRACE(8, "lease_propose_timeout");
	restart_after(arg, LEASE_PROPOSER_PROPOSING);
}

void lease_consensus_timeout(void *arg)
{
	RUK_TRACE(8, "lease_consensus_timeout");
	restart_after(arg, -1);
}

void lease_restart_timeout(void *arg)
{
	restart_after(arg, LEASE_PROPOSER_WAITING);
}

void stop_phase_timers(lease_proposer *pr)
{
	del_timer_sync(&pr->prepare_timer);
	del_timer_sync(&pr->propose_timer);
	del_timer_sync(&pr->consensus_timer);
	del_timer_sync(&pr->restart_timer);
}

} // namespace

namespace lease_detail {

void proposer_init(lease *l, lease_proposer *pr)
{
	*pr = {};
	pr->lease = l;
	pr->state = LEASE_PROPOSER_IDLE;
	init_timer(l->process, &pr->prepare_timer, lease_prepare_timeout, pr);
	init_timer(l->process, &pr->propose_timer, lease_propose_timeout, pr);
	init_timer(l->process, &pr->consensus_timer, lease_consensus_timeout, pr);
	init_timer(l->process, &pr->restart_timer, lease_restart_timeout, pr);
	init_timer(l->process, &pr->start_job, lease_proposer_start_job, pr);
}

void proposer_stop_timers(lease_proposer *pr)
{
	stop_phase_timers(pr);
	del_timer_sync(&pr->start_job);
}

void proposer_stop(lease_proposer *pr)
{
	if (pr->state == LEASE_PROPOSER_DEACTIVATED)
		return;
	stop_phase_timers(pr);
	pr->state = LEASE_PROPOSER_IDLE;
}

void proposer_rcv_prepare_rejected(lease_proposer *pr, ruk_msg *m)
{
	if (!current(pr, LEASE_PROPOSER_PREPARING, m) || !note_answer(pr, m, false))
		return;
	lease *l = lease_of_pr(pr);
	const u8 *d = msg_bytes(m);
	u64 cur_i = msg_get_u64(d, LEASE_MSG_OFF_CUR_I);
	if (cur_i > paxos_get_round(l->paxos))
		learner_catchup(&l->paxos->learner, from_id(m), cur_i);
	pr->max_rejected_n = std::max(pr->max_rejected_n, msg_get_u64(d, LEASE_MSG_OFF_PROMISED_N));
	tally(pr, from_id(m), false, lease_propose_request);
}

void proposer_rcv_prepare_promised(lease_proposer *pr, ruk_msg *m)
{
	if (!current(pr, LEASE_PROPOSER_PREPARING, m) || !note_answer(pr, m, true))
		return;
	const u8 *d = msg_bytes(m);
	u64 acc_n = msg_get_u64(d, LEASE_MSG_OFF_ACC_N);
	if (acc_n > pr->max_accepted_n) {
		pr->max_accepted_n = acc_n;
		pr->owner = msg_get_u32(d, LEASE_MSG_OFF_ACC_OWNER);
	}
	tally(pr, from_id(m), true, lease_propose_request);
}

void proposer_rcv_propose_rejected(lease_proposer *pr, ruk_msg *m)
{
	if (!current(pr, LEASE_PROPOSER_PROPOSING, m) || !note_answer(pr, m, false))
		return;
	u64 promised = msg_get_u64(msg_bytes(m), LEASE_MSG_OFF_PROMISED_N);
	pr->max_rejected_n = std::max(pr->max_rejected_n, promised);
	tally(pr, from_id(m), false, lease_consensus);
}

void proposer_rcv_propose_accepted(lease_proposer *pr, ruk_msg *m)
{
	if (!current(pr, LEASE_PROPOSER_PROPOSING, m) || !note_answer(pr, m, true))
		return;
	tally(pr, from_id(m), true, lease_consensus);
}

} // namespace lease_detail

void lease_proposer_start(lease_proposer *pr)
{
	if (pr->state != LEASE_PROPOSER_DEACTIVATED)
		mod_timer(&pr->start_job, 0);
}
