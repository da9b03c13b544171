// Master lease: init and teardown, the owner's calls, the receive path, the
// padded senders, the acceptor and the learner.
#include <cstdlib>

#include "lease_int.h"
#include "paxos_int.h"
#include "ruk/clock.h"
#include "ruk/log.h"

using namespace lease_detail;

namespace lease_detail {

const u8 *msg_bytes(ruk_msg *m)
{
	return paxos_detail::msg_bytes(m);
}

} // namespace lease_detail

namespace {

// Zeros that padded messages carry after their fixed part.
const u8 padding_zeros[LEASE_PADDING_MAX] = {};

// The owner whose messages the acceptor answers while a lease is known
// (or overridden); 0 when none is known and everybody is answered.
u32 answered_owner(const lease *l)
{
	if (l->override)
		return own_id(l);
	return l->learner.learnt_n ? l->learner.owner : 0;
}

// ---- acceptor ----

void acceptor_boot_timeout(void *arg);

void acceptor_init(lease *l, lease_acceptor *a)
{
	*a = {};
	a->state = LEASE_ACCEPTOR_SILENT;
	init_timer(l->process, &a->boot_timer, acceptor_boot_timeout, l);
	mod_timer(&a->boot_timer, l->paxos->lease_timeout_ms);
}

void lease_acceptor_reset(lease_acceptor *a)
{
	a->state = LEASE_ACCEPTOR_READY;
	a->accepted_n = 0;
	a->accepted_owner = 0;
}

void acceptor_boot_timeout(void *arg)
{
	auto *l = static_cast<lease *>(arg);
	RUK_TRACE(8, "lease acceptor ready");
	lease_acceptor_reset(&l->acceptor);
}

// A restarted node answers nothing for one lease timeout, unless it is the
// only member.
bool acceptor_silent(const lease *l)
{
	return l->acceptor.state == LEASE_ACCEPTOR_SILENT && l->nodes->nr_nodes > 1;
}

// False when a known lease of another owner hides the sender.
bool acceptor_answers(const lease *l, u32 from)
{
	u32 owner = answered_owner(l);
	return !owner || owner == from;
}

void acceptor_rcv_prepare(lease *l, ruk_msg *m)
{
	lease_acceptor *a = &l->acceptor;
	const u8 *d = msg_bytes(m);
	u64 n = msg_get_u64(d, LEASE_MSG_OFF_N);
	u64 their_i = msg_get_u64(d, LEASE_MSG_OFF_PAXOS_I);
	u32 from = from_id(m);
	RUK_TRACE(8, "from #%u", from);
	if (!acceptor_answers(l, from) || acceptor_silent(l))
		return;
	u64 our_i = paxos_get_round(l->paxos);
	u8 reply[LEASE_MSG_MAX_SIZE];
	if (n <= a->promised_n || (!answered_owner(l) && their_i < our_i)) {
		msg_lease_prepare_rejected(reply, own_id(l), n, a->promised_n, our_i);
		paxos_nodes_reply(m, reply);
		return;
	}
	a->state = LEASE_ACCEPTOR_PROMISED;
	a->promised_n = n;
	msg_lease_prepare_promised(reply, own_id(l), n, a->accepted_n, a->accepted_owner);
	lease_reply_with_padding(l, m, reply);
}

// The known owner's renewal was accepted here: its LEARN may yet be lost
// (or its connection close) while the owner takes that LEARN and counts a
// new lease from it, so the lease runs here at least the lease timeout from
// now. Not on the owner itself: its own acceptance is no majority.
void extend_for_renewal(lease *l, u32 from)
{
	const lease_learner *ln = &l->learner;
	if (ln->learnt_n && from == ln->owner && ln->owner != own_id(l))
		mod_timer(&l->learner.lease_timer, l->paxos->lease_timeout_ms);
}

void acceptor_rcv_propose(lease *l, ruk_msg *m)
{
	lease_acceptor *a = &l->acceptor;
	const u8 *d = msg_bytes(m);
	u64 n = msg_get_u64(d, LEASE_MSG_OFF_N);
	u32 owner = msg_get_u32(d, LEASE_MSG_OFF_OWNER);
	u32 from = from_id(m);
	RUK_TRACE(8, "#%u from #%u", owner, from);
	if (!acceptor_answers(l, from) || acceptor_silent(l))
		return;
	u8 reply[LEASE_MSG_MAX_SIZE];
	if (n < a->promised_n || n < a->accepted_n) {
		msg_lease_propose_rejected(reply, own_id(l), n, a->promised_n);
		paxos_nodes_reply(m, reply);
		return;
	}
	a->state = LEASE_ACCEPTOR_ACCEPTED;
	a->accepted_n = n;
	a->accepted_owner = owner;
	extend_for_renewal(l, from);
	msg_lease_propose_accepted(reply, own_id(l), n);
	lease_reply_with_padding(l, m, reply);
}

// ---- learner ----

// The known lease ends now, as at its timeout.
void end_lease(lease *l)
{
	del_timer_sync(&l->learner.lease_timer);
	lease_learner_timeout(l);
}

void update_stats(lease *l)
{
	u64 t = get_abs_time_us() - l->proposer.start_us;
	lease_stats *s = &l->stats;
	s->avg = s->avg * 15 / 16 + 128 * t;
	if (t > s->max_us)
		s->max_us = t;
	if (t >= LEASE_LONG_ROUND_US) {
		RUK_TRACE(1, "rjournal: long lease round (%u msec)", (unsigned)(t / 1000));
		s->long_rounds++;
	}
}

// How long this node holds the lease that LEARN `n`, naming it, gives it:
// the lease timeout from the start of its own prepare of ballot n, since
// every acceptance in the majority it counted, and with it every fence the
// acceptors keep for it, came after that start. A LEARN of a round another
// node ran (it adopted this node from a promise) gives no such start: a
// lease held keeps its end (-1), else there is none (0). Elapsed time is
// rounded up: the owner may hold less, never more.
s64 own_lease_left_ms(const lease *l, u64 n)
{
	const lease_proposer *pr = &l->proposer;
	if (n != pr->n)
		return l->learner.owner == own_id(l) ? -1 : 0;
	const u64 elapsed_ms = (get_abs_time_us() - pr->start_us + 999) / 1000;
	const s64 left = (s64)l->paxos->lease_timeout_ms - (s64)elapsed_ms;
	return left > 0 ? left : 0;
}

void learner_rcv_learn(lease *l, ruk_msg *m)
{
	lease_learner *ln = &l->learner;
	const u8 *d = msg_bytes(m);
	u64 n = msg_get_u64(d, LEASE_MSG_OFF_N);
	u32 owner = msg_get_u32(d, LEASE_MSG_OFF_OWNER);
	if (n <= ln->learnt_n || !paxos_nodes_by_id(l->nodes, owner))
		return;
	u32 me = own_id(l), was = ln->owner;
	// A LEARN of its own that was on its way when it shut down.
	if (owner == me && l->proposer.state == LEASE_PROPOSER_DEACTIVATED)
		return;
	const s64 left = owner == me ? own_lease_left_ms(l, n) : l->paxos->lease_timeout_ms;
	if (left == 0) {
		// Named, but its lease has already ended here: as at a timeout,
		// and the proposer (started there) wins it in a round of its own.
		RUK_TRACE(7, "#%u: no time left of ballot %llu", owner, (unsigned long long)n);
		end_lease(l);
		return;
	}
	bool changes_us = (owner == me) != (was == me);
	RUK_TRACE(changes_us ? 7 : 8, "#%u", owner);
	ln->learnt_n = n;
	ln->owner = owner;
	ln->owner_gone = 0;
	if (left > 0)
		mod_timer(&ln->lease_timer, (u32)left);
	lease_acceptor_reset(&l->acceptor);
	if (owner != me) {
		proposer_stop(&l->proposer);
		if (was == me && !l->override && l->lost)
			l->lost(l->owner_data);
		return;
	}
	if (left < 0)
		return; // renewed by another's round: the same lease, no round of ours
	if (was != me && !l->override && l->acquired)
		l->acquired(l->owner_data);
	update_stats(l);
}

void learner_rcv_release(lease *l, ruk_msg *m)
{
	u32 from = from_id(m);
	RUK_TRACE(8, "from #%u", from);
	if (l->learner.learnt_n && from == l->learner.owner) {
		end_lease(l);
	}
}

// The node set's node-disconnected callback: once the owner's connection
// closes, the owner is no longer named, but the lease runs on until its
// timer, since the owner may not see the cut and keeps its own lease that
// long; then the callback the set had before.
void lease_node_disconnected(paxos_node *node)
{
	lease *l = lease_of(node);
	if (!l)
		return;
	lease_learner *ln = &l->learner;
	if (ln->learnt_n && node->id == ln->owner && node->id != own_id(l) && !ln->owner_gone) {
		RUK_TRACE(7, "owner #%u disconnected: its lease runs out here", node->id);
		ln->owner_gone = 1;
	}
	if (l->next_disconnected)
		l->next_disconnected(node);
}

} // namespace

namespace lease_detail {

void lease_learner_timeout(void *arg)
{
	auto *l = static_cast<lease *>(arg);
	lease_learner *ln = &l->learner;
	RUK_TRACE(7, "lease of #%u ended", ln->owner);
	bool was_owner = ln->owner && ln->owner == own_id(l);
	ln->learnt_n = 0;
	ln->owner = 0;
	ln->owner_gone = 0;
	lease_acceptor_reset(&l->acceptor);
	lease_proposer_start(&l->proposer);
	if (was_owner && !l->override && l->lost)
		l->lost(l->owner_data);
}

} // namespace lease_detail

// ---- calls ----

void lease_init(lease *l, ruk_process *process, paxos_nodes *nodes)
{
	RUK_ASSERT(nodes->paxos);
	l->process = process;
	l->nodes = nodes;
	l->paxos = nodes->paxos;
	l->stats = {};
	l->msg_ops = lease_msg_ops;
	paxos_nodes_msg_register(nodes, &l->msg_ops);
	acceptor_init(l, &l->acceptor);
	l->learner = {};
	init_timer(process, &l->learner.lease_timer, lease_learner_timeout, l);
	l->next_disconnected = nodes->node_disconnected;
	nodes->node_disconnected = lease_node_disconnected;
	l->padding = 0;
	l->padding_size = LEASE_PADDING_DEFAULT;
	proposer_init(l, &l->proposer);
	lease_proposer_start(&l->proposer);
}

void lease_fini(lease *l)
{
	proposer_stop_timers(&l->proposer);
	del_timer_sync(&l->acceptor.boot_timer);
	del_timer_sync(&l->learner.lease_timer);
	ruk_list_del(&l->msg_ops.link);
	if (l->nodes->node_disconnected == lease_node_disconnected)
		l->nodes->node_disconnected = l->next_disconnected;
}

u32 lease_owner_id(const lease *l)
{
	if (l->override)
		return own_id(l);
	return l->learner.owner_gone ? 0 : l->learner.owner;
}

int lease_is_acquired(const lease *l)
{
	return l->override || (l->learner.owner && !l->learner.owner_gone);
}

void lease_shutdown(lease *l)
{
	RUK_TRACE(7, "lease proposer deactivated");
	proposer_stop_timers(&l->proposer);
	l->proposer.state = LEASE_PROPOSER_DEACTIVATED;
	// The others end the lease as the RELEASE reaches them and may elect a
	// new owner at once: it must have ended here before the RELEASE leaves.
	if (l->learner.learnt_n && l->learner.owner == own_id(l)) {
		end_lease(l);
	}
	u8 msg[LEASE_MSG_RELEASE_SIZE];
	msg_lease_release(msg, own_id(l));
	const paxos_piece pieces[] = {{msg, sizeof(msg)}, {nullptr, 0}};
	paxos_nodes_sendall(l->nodes, pieces);
}

void lease_renew(lease *l)
{
	// A lease whose owner is gone is not named any more; it runs out.
	if (timer_pending(&l->learner.lease_timer) && !l->learner.owner_gone)
		end_lease(l);
}

// ---- messages ----

void lease_msg_rcv(paxos_node *node, ruk_msg *m)
{
	lease *l = lease_of(node);
	const u32 ready = PAXOS_NODES_F_NODEID | PAXOS_NODES_F_CLUSTER_ID;
	if (!l || (node->nodes->flags & ready) != ready)
		return;
	switch (msg_get_u32(msg_bytes(m), PAXOS_MSG_OFF_TYPE)) {
	case LEASE_MSG_PREPARE:
		acceptor_rcv_prepare(l, m);
		break;
	case LEASE_MSG_PROPOSE:
		acceptor_rcv_propose(l, m);
		break;
	case LEASE_MSG_PREP_REJECTED:
		proposer_rcv_prepare_rejected(&l->proposer, m);
		break;
	case LEASE_MSG_PREP_PROMISED:
		proposer_rcv_prepare_promised(&l->proposer, m);
		break;
	case LEASE_MSG_PROPOSE_ACCEPTED:
		proposer_rcv_propose_accepted(&l->proposer, m);
		break;
	case LEASE_MSG_PROPOSE_REJECTED:
		proposer_rcv_propose_rejected(&l->proposer, m);
		break;
	case LEASE_MSG_LEARN:
		learner_rcv_learn(l, m);
		break;
	case LEASE_MSG_RELEASE:
		learner_rcv_release(l, m);
		break;
	default:
		break;
	}
}

struct msg_ops lease_msg_ops = {
	.link = {},
	.first_type = 200,
	.last_type = 299,
	.rcv = lease_msg_rcv,
	.print = lease_msg_print,
	.validate = lease_msg_validate,
};

namespace {

// The pieces of `msg`: itself, and with padding on, zeros up to the padding
// size, which its size field then gives.
void padded_pieces(const lease *l, void *msg, paxos_piece pieces[3])
{
	u32 size = msg_get_u32(msg, PAXOS_MSG_OFF_SIZE);
	pieces[0] = {msg, size};
	pieces[1] = {nullptr, 0};
	if (!l->padding || size >= l->padding_size)
		return;
	RUK_ASSERT(l->padding_size <= LEASE_PADDING_MAX);
	msg_put_u32(msg, PAXOS_MSG_OFF_SIZE, l->padding_size);
	pieces[1] = {padding_zeros, l->padding_size - size};
	pieces[2] = {nullptr, 0};
}

} // namespace

void lease_broadcast_with_padding(lease *l, void *msg, int (*filter)(paxos_node *node, void *arg),
				  void *arg)
{
	paxos_piece pieces[3];
	padded_pieces(l, msg, pieces);
	paxos_nodes_sendsome(l->nodes, pieces, filter, arg);
}

void lease_reply_with_padding(lease *l, ruk_msg *rcvd, void *msg)
{
	paxos_piece pieces[3];
	padded_pieces(l, msg, pieces);
	paxos_nodes_reply_iov(rcvd, pieces);
}
