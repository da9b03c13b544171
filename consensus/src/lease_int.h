// Internal calls shared by the lease's source files.
#ifndef CONSENSUS_LEASE_INT_H
#define CONSENSUS_LEASE_INT_H

#include "lease.h"
#include "paxos.h"

namespace lease_detail {

inline u32 own_id(const lease *l)
{
	return l->nodes->id;
}

// The lease of the node set a node belongs to (NULL when none runs).
inline lease *lease_of(paxos_node *node)
{
	paxos *p = node->nodes->paxos;
	return p ? p->lease : nullptr;
}

// The node a received message came from.
inline u32 from_id(ruk_msg *m)
{
	return paxos_msg_node(m)->id;
}

const u8 *msg_bytes(ruk_msg *m);

// Proposer (lease_proposer.cpp).
void proposer_init(lease *l, lease_proposer *pr);
// Stops every timer and the start job.
void proposer_stop_timers(lease_proposer *pr);
// State 0 with every timer stopped, unless deactivated.
void proposer_stop(lease_proposer *pr);
void proposer_rcv_prepare_rejected(lease_proposer *pr, ruk_msg *m);
void proposer_rcv_prepare_promised(lease_proposer *pr, ruk_msg *m);
void proposer_rcv_propose_accepted(lease_proposer *pr, ruk_msg *m);
void proposer_rcv_propose_rejected(lease_proposer *pr, ruk_msg *m);

// Learner (lease.cpp).
void lease_learner_timeout(void *arg);

} // namespace lease_detail

#endif
