// The proposer: drives the owner's value through the prepare and propose
// phases with resends under a 30 s deadline, skips the prepare phase while it
// keeps winning, and broadcasts the decided value in a LEARN.
//
// Answers count only from active nodes (two groups that each hold more than
// half of the active count must overlap), and once per node: per ballot in
// the prepare phase, per (round, ballot) in the propose phase, through the
// node's answered_* fields. The counts are taken from the members as they
// stand, at each answer and at each resend, so a membership change is judged
// by the set it leaves: a deleted node's answer drops out, and the answers
// left may make a majority. A set in which every active node has answered
// without a decision prepares again with a new ballot rather than stopping.
//
// A ballot goes out in a PROPOSE only once the own acceptor has promised it
// (or a higher one), which it does durably. A proposer keeps its ballot in
// memory only and takes the next one above the replayed promise after a
// restart: without that wait, a life whose promise was lost in the crash
// could pick the ballot of its previous life again and propose another value
// under it in the same round, and two values under one ballot break the
// rule that acceptors and proposers rely on.
#include "paxos.h"

#include <algorithm>

#include "paxos_int.h"
#include "ruk/clock.h"
#include "ruk/log.h"
#include "ruk/mem.h"

using namespace paxos_detail;

namespace {

constexpr u64 DEADLINE_MS = 30000;	// a proposal's whole life
constexpr u64 RESEND_MS = 5000;		// between sends of one phase
constexpr u64 FAST_STREAK_MS = 10000;	// a full prepare at least this often
constexpr u64 BALLOT_STEP = 65536;	// the low 16 bits are the node id
constexpr u64 LAG_ACTUAL_ROUNDS = 1000;	// a node this far behind is not current

paxos *paxos_of(proposer *pr)
{
	return ruk_container_of(pr, paxos, proposer);
}

void stop_timers(proposer *pr)
{
	del_timer_sync(&pr->prepare_timer);
	del_timer_sync(&pr->propose_timer);
	del_timer_sync(&pr->consensus_timer);
}

void clear_value(proposer *pr)
{
	ruk_free(pr->value);
	pr->value = nullptr;
	pr->len = 0;
}

void clear_counts(proposer *pr)
{
	pr->answers = 0;
	pr->accepted = 0;
	pr->rejected = 0;
}

u64 elapsed_ms(const proposer *pr)
{
	return get_abs_time_ms() - pr->start_ms;
}

// What is left of the deadline, at most `cap`; 0 once it has passed.
u32 remaining_ms(const proposer *pr, u64 cap)
{
	u64 e = elapsed_ms(pr);
	return e >= DEADLINE_MS ? 0 : (u32)std::min(cap, DEADLINE_MS - e);
}

int nr_active(proposer *pr)
{
	int active = paxos_of(pr)->nodes->nr_active;
	RUK_ASSERT(active > 0);
	return active;
}

bool answered_prepare(const paxos_node *node, u64 n)
{
	return node->answered_phase == PAXOS_PHASE_PREPARE && node->answered_ballot == n;
}

bool answered_propose(const paxos_node *node, u64 n, u64 i)
{
	return node->answered_phase == PAXOS_PHASE_PROPOSE && node->answered_ballot == n &&
	       node->answered_round == i;
}

int filter_prepare(paxos_node *node, void *arg)
{
	return !answered_prepare(node, static_cast<proposer *>(arg)->n);
}

int filter_propose(paxos_node *node, void *arg)
{
	auto *pr = static_cast<proposer *>(arg);
	return !answered_propose(node, pr->n, pr->i);
}

// The node has answered the running phase: per ballot when preparing, per
// (round, ballot) when proposing.
bool has_answered(const proposer *pr, const paxos_node *node, u32 phase)
{
	return phase == PAXOS_PHASE_PREPARE ? answered_prepare(node, pr->n)
					    : answered_propose(node, pr->n, pr->i);
}

// A new answer of the node counts toward the phase: not yet counted, and
// from a node that counts toward majorities.
bool countable(const proposer *pr, const paxos_node *node, u32 phase)
{
	return node->active && !has_answered(pr, node, phase);
}

// Counts the answers to the running phase from the members as they stand:
// the answer of a node deleted since no longer counts, or a deleted acceptor
// could complete a majority of the smaller set that the others do not hold.
void recount(proposer *pr, u32 phase)
{
	pr->accepted = pr->rejected = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &paxos_of(pr)->nodes->nodes) {
		auto *n = ruk_container_of(pos, paxos_node, link);
		if (n->active && has_answered(pr, n, phase))
			(n->answered_yes ? pr->accepted : pr->rejected)++;
	}
	pr->answers = pr->accepted + pr->rejected;
}

void prepare_request(proposer *pr, bool new_ballot);
void propose_request(proposer *pr);
void decided(proposer *pr);

// Acts on the counts of the running phase: a majority of promises proposes,
// of acceptances decides; rejections from half of the active nodes prepare
// again, and so does a set in which every active node has answered without
// a decision (exact counts never give one; counts that a membership change
// left behind could). False when nothing is decided yet.
bool judge(proposer *pr, u32 phase, int active)
{
	if (pr->accepted > active / 2) {
		if (phase == PAXOS_PHASE_PROPOSE) {
			decided(pr);
		} else if (paxos_of(pr)->acceptor.promised_n < pr->n) {
			RUK_TRACE(9, "majority of promises: waiting for the own acceptor's");
			return false;
		} else {
			propose_request(pr);
		}
		return true;
	}
	if (pr->rejected >= (active + 1) / 2) {
		prepare_request(pr, true);
		return true;
	}
	if (pr->answers < active)
		return false;
	RUK_TRACE(4, "all %d active nodes answered without a decision (acc %d, rej %d): new ballot",
		  active, pr->accepted, pr->rejected);
	prepare_request(pr, true);
	return true;
}

// Counts the node's answer (yes: a promise or an acceptance) and acts on it.
void counted(proposer *pr, paxos_node *node, u32 phase, bool yes)
{
	node->answered_phase = phase;
	node->answered_ballot = pr->n;
	node->answered_round = pr->i;
	node->answered_yes = yes;
	recount(pr, phase);
	int active = nr_active(pr);
	RUK_TRACE(9, "node %d, acc(%d)+rej(%d) of %d", (int)node->id, pr->accepted, pr->rejected,
		  active);
	judge(pr, phase, active);
}

// An answer to the PROPOSE that is running now.
bool own_propose(const proposer *pr, const u8 *d)
{
	return pr->state == PROPOSER_PROPOSING && msg_get_u64(d, PAXOS_MSG_OFF_N) == pr->n &&
	       msg_get_u64(d, PAXOS_MSG_OFF_I) == pr->i;
}

// The node's round and time from an accept or reject answer; a node that is
// not far behind us is current.
void note_node_round(proposer *pr, paxos_node *node, u64 round)
{
	node->reported_round = round;
	node->last_answer_ms = get_abs_time_ms();
	s64 diff = (s64)pr->i - (s64)round;
	if (diff < (s64)LAG_ACTUAL_ROUNDS)
		paxos_node_actual(node, diff);
}

void send_prepare(proposer *pr)
{
	paxos *p = paxos_of(pr);
	u8 hdr[PAXOS_MSG_HDR_SIZE];
	msg_prepare(hdr, own_id(p), pr->n, pr->i);
	const paxos_piece pieces[] = {{hdr, sizeof(hdr)}, {nullptr, 0}};
	paxos_nodes_sendsome(p->nodes, pieces, filter_prepare, pr);
}

// Starts or repeats the prepare phase. A new ballot, above every ballot seen
// and ending in the own node id, is taken when the caller asks for one, when
// the current one was rejected, or when the proposer is not preparing yet
// (the round then catches up with the learner's); otherwise the same ballot
// is sent again. Then the prepare timer, and PREPARE to every established
// node that has not answered this ballot.
void prepare_request(proposer *pr, bool new_ballot)
{
	paxos *p = paxos_of(pr);
	RUK_TRACE(9, "round %llu, ballot %llu, state %d", (unsigned long long)pr->i,
		  (unsigned long long)pr->n, pr->state);
	if (new_ballot || pr->n < pr->max_rejected_n || pr->state != PROPOSER_PREPARING) {
		del_timer_sync(&pr->propose_timer);
		pr->state = PROPOSER_PREPARING;
		pr->fast = 0;
		pr->i = std::max(pr->i, p->learner.round);
		pr->n = std::max(pr->n, p->acceptor.promised_n);
		u32 id = own_id(p);
		RUK_ASSERT(id <= PAXOS_NODE_MAX_ID);
		u64 top = std::max({pr->n, p->learner.learnt_n, pr->max_rejected_n});
		pr->n = ((top + BALLOT_STEP) & ~(BALLOT_STEP - 1)) | id;
		clear_counts(pr);
	}
	mod_timer(&pr->prepare_timer, remaining_ms(pr, RESEND_MS));
	send_prepare(pr);
}

void send_propose(proposer *pr)
{
	paxos *p = paxos_of(pr);
	u8 hdr[PAXOS_MSG_VALUE_FIXED];
	msg_propose(hdr, own_id(p), pr->n, pr->i, pr->len);
	const paxos_piece pieces[] = {{hdr, sizeof(hdr)}, {pr->value, pr->len}, {nullptr, 0}};
	paxos_nodes_sendsome(p->nodes, pieces, filter_propose, pr);
}

void propose_request(proposer *pr)
{
	RUK_TRACE(9, "round %llu, ballot %llu, state %d", (unsigned long long)pr->i,
		  (unsigned long long)pr->n, pr->state);
	if (pr->state != PROPOSER_PROPOSING) {
		del_timer_sync(&pr->prepare_timer);
		pr->state = PROPOSER_PROPOSING;
		clear_counts(pr);
	}
	mod_timer(&pr->propose_timer, remaining_ms(pr, RESEND_MS));
	send_propose(pr);
}

void decided(proposer *pr)
{
	paxos *p = paxos_of(pr);
	del_timer_sync(&pr->propose_timer);
	RUK_TRACE(9, "consensus");
	u8 hdr[PAXOS_MSG_VALUE_FIXED];
	msg_learn(hdr, own_id(p), pr->n, pr->i, pr->len);
	const paxos_piece pieces[] = {{hdr, sizeof(hdr)}, {pr->value, pr->len}, {nullptr, 0}};
	mod_timer(&pr->consensus_timer, remaining_ms(pr, DEADLINE_MS));
	pr->state = PROPOSER_DECIDED;
	// A link that delivers at once lets the own learner apply the value
	// inside this send: state and timer are final before it.
	paxos_nodes_sendall(p->nodes, pieces);
}

// A resend timer fired: give up once the deadline has passed; else act on the
// counts as the membership now stands (a delete may have made a majority
// without a further answer), or resend. True when a resend is due.
bool resend_due(proposer *pr, u32 phase)
{
	pr->resends++;
	if (elapsed_ms(pr) >= DEADLINE_MS) {
		proposer_abort(pr, PAXOS_FAIL_TIMEOUT);
		return false;
	}
	recount(pr, phase);
	int active = paxos_of(pr)->nodes->nr_active;
	return active <= 0 || !judge(pr, phase, active);
}

void prepare_timeout(void *arg)
{
	auto *pr = static_cast<proposer *>(arg);
	RUK_TRACE(9, "prepare_timeout");
	RUK_ASSERT(pr->state == PROPOSER_PREPARING);
	if (resend_due(pr, PAXOS_PHASE_PREPARE))
		prepare_request(pr, false);
}

void propose_timeout(void *arg)
{
	auto *pr = static_cast<proposer *>(arg);
	RUK_TRACE(9, "propose_timeout");
	RUK_ASSERT(pr->state == PROPOSER_PROPOSING);
	if (resend_due(pr, PAXOS_PHASE_PROPOSE))
		propose_request(pr);
}

void consensus_timeout(void *arg)
{
	auto *pr = static_cast<proposer *>(arg);
	RUK_TRACE(9, "consensus_timeout");
	proposer_abort(pr, PAXOS_FAIL_TIMEOUT);
}

// The acceptor accepted a value in our round under a ballot above the one we
// carry: that value may have been chosen, so it is the one to propose. When
// it is the owner's own value (accepted under an earlier ballot of ours), the
// proposal stays the owner's: its success is an own-commit. False when the
// copy cannot be made: the answer is dropped.
bool adopt(proposer *pr, const u8 *d, u64 acc_n)
{
	u32 len = msg_get_u32(d, PAXOS_MSG_OFF_PROMISED_LEN);
	const u8 *v = d + PAXOS_MSG_OFF_PROMISED_VALUE;
	if (!(pr->own_value && same_value(v, len, pr->value, pr->len))) {
		void *copy = nullptr;
		if (len) {
			copy = ruk_malloc(len);
			if (!copy)
				return false;
			memcpy(copy, v, len);
		}
		ruk_free(pr->value);
		pr->value = copy;
		pr->len = len;
		pr->own_value = 0;
	}
	pr->adopted_n = acc_n;
	return true;
}

// The own acceptor answered the prepare, so its promise is durable now, but
// the answer does not count (an inactive own node, or a repeat): judge the
// counts again, as a majority of promises may have waited for it.
void own_answer_uncounted(proposer *pr, const paxos_node *node)
{
	if (node->id == own_id(paxos_of(pr))) {
		recount(pr, PAXOS_PHASE_PREPARE);
		judge(pr, PAXOS_PHASE_PREPARE, nr_active(pr));
	}
}

// The acceptor is in a later round: fetch the rounds we miss from it.
bool behind(proposer *pr, ruk_msg *m, u64 round)
{
	if (round <= pr->i)
		return false;
	learner_catchup(&paxos_of(pr)->learner, paxos_msg_node(m)->id, round);
	return true;
}

} // namespace

void proposer_init(paxos *p, proposer *pr)
{
	*pr = {};
	pr->i = 1;
	pr->state = PROPOSER_IDLE;
	init_timer(p->process, &pr->prepare_timer, prepare_timeout, pr);
	init_timer(p->process, &pr->propose_timer, propose_timeout, pr);
	init_timer(p->process, &pr->consensus_timer, consensus_timeout, pr);
}

void proposer_fini(proposer *pr)
{
	stop_timers(pr);
	clear_value(pr);
}

void proposer_next_round(proposer *pr)
{
	if (!pr->fast)
		pr->fast_start_ms = get_abs_time_ms();
	pr->fast = pr->state == PROPOSER_DECIDED;
	clear_value(pr);
	pr->state = PROPOSER_IDLE;
	stop_timers(pr);
	pr->i++;
}

void proposer_propose(proposer *pr, u32 len, const void *value)
{
	RUK_TRACE(9, "proposer_propose: round %llu, len %u", (unsigned long long)pr->i, len);
	RUK_ASSERT(pr->state == PROPOSER_IDLE);
	pr->value = value_dup(value, len);
	pr->len = len;
	pr->own_value = 1;
	pr->adopted_n = 0;
	pr->resends = 0;
	pr->start_ms = get_abs_time_ms();
	if (pr->fast && pr->start_ms - pr->fast_start_ms < FAST_STREAK_MS) {
		propose_request(pr);
		return;
	}
	pr->fast = 0;
	prepare_request(pr, false);
}

void proposer_abort(proposer *pr, int code)
{
	pr->fast = 0;
	if (pr->state == PROPOSER_IDLE)
		return;
	clear_value(pr);
	pr->state = PROPOSER_IDLE;
	stop_timers(pr);
	paxos_round_failed(paxos_of(pr), code);
}

void proposer_rcv_prepare_rejected(proposer *pr, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	if (pr->state != PROPOSER_PREPARING || msg_get_u64(d, PAXOS_MSG_OFF_N) != pr->n ||
	    msg_get_u64(d, PAXOS_MSG_OFF_I) != pr->i)
		return;
	if (behind(pr, m, msg_get_u64(d, PAXOS_MSG_OFF_CUR_I)))
		return;
	paxos_node *node = paxos_msg_node(m);
	if (!countable(pr, node, PAXOS_PHASE_PREPARE)) {
		own_answer_uncounted(pr, node);
		return;
	}
	pr->max_rejected_n = std::max(pr->max_rejected_n, msg_get_u64(d, PAXOS_MSG_OFF_PROMISED_N));
	counted(pr, node, PAXOS_PHASE_PREPARE, false);
}

void proposer_rcv_prepare_promised(proposer *pr, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	if (pr->state != PROPOSER_PREPARING || msg_get_u64(d, PAXOS_MSG_OFF_N) != pr->n)
		return;
	u64 acc_i = msg_get_u64(d, PAXOS_MSG_OFF_ACC_I);
	if (behind(pr, m, std::max(msg_get_u64(d, PAXOS_MSG_OFF_I), acc_i)))
		return;
	paxos_node *node = paxos_msg_node(m);
	if (!countable(pr, node, PAXOS_PHASE_PREPARE)) {
		own_answer_uncounted(pr, node);
		return;
	}
	u64 acc_n = msg_get_u64(d, PAXOS_MSG_OFF_ACC_N);
	if (acc_i == pr->i && acc_n > pr->adopted_n && !adopt(pr, d, acc_n))
		return;
	counted(pr, node, PAXOS_PHASE_PREPARE, true);
}

void proposer_rcv_propose_rejected(proposer *pr, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	paxos_node *node = paxos_msg_node(m);
	u64 cur_i = msg_get_u64(d, PAXOS_MSG_OFF_CUR_I);
	note_node_round(pr, node, cur_i);
	if (!own_propose(pr, d))
		return;
	if (behind(pr, m, cur_i))
		return;
	if (!countable(pr, node, PAXOS_PHASE_PROPOSE))
		return;
	pr->max_rejected_n = std::max(pr->max_rejected_n, msg_get_u64(d, PAXOS_MSG_OFF_PROMISED_N));
	counted(pr, node, PAXOS_PHASE_PROPOSE, false);
}

void proposer_rcv_propose_accepted(proposer *pr, ruk_msg *m)
{
	const u8 *d = msg_bytes(m);
	paxos_node *node = paxos_msg_node(m);
	note_node_round(pr, node, msg_get_u64(d, PAXOS_MSG_OFF_I));
	if (!own_propose(pr, d))
		return;
	if (!countable(pr, node, PAXOS_PHASE_PROPOSE))
		return;
	counted(pr, node, PAXOS_PHASE_PROPOSE, true);
}
