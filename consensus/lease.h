/* Master lease: its messages.
 *
 * The lease messages share the first 32 bytes of the Paxos messages (RPC
 * header, sender, zero word; see paxos_msg.h) and carry the lease ballot n
 * at offset 32 (all but RELEASE). Sizes are fixed, except for the "at least"
 * types (PREPARE, PREP_PROMISED, PROPOSE, PROPOSE_ACCEPTED), which senders
 * may pad with zero bytes up to the padding size. lease_msg_validate keeps
 * the contract of paxos_msg_validate: it reads nothing beyond `size`.
 */
#ifndef CONSENSUS_LEASE_H
#define CONSENSUS_LEASE_H

#include "paxos_msg.h"

RUK_EXTERN_C_BEGIN

enum lease_msg_type {
	LEASE_MSG_PREPARE = 201,
	LEASE_MSG_PREP_REJECTED = 202,
	LEASE_MSG_PREP_PROMISED = 203,
	LEASE_MSG_PROPOSE = 210,
	LEASE_MSG_PROPOSE_ACCEPTED = 211,
	LEASE_MSG_PROPOSE_REJECTED = 212,
	LEASE_MSG_LEARN = 220,
	LEASE_MSG_RELEASE = 230,
};

enum lease_msg_off {
	LEASE_MSG_OFF_N = 32,
	LEASE_MSG_OFF_PAXOS_I = 40,	/* PREPARE: the sender's Paxos round */
	LEASE_MSG_OFF_PROMISED_N = 40,	/* PREP_REJECTED, PROPOSE_REJECTED */
	LEASE_MSG_OFF_CUR_I = 48,	/* PREP_REJECTED: the acceptor's Paxos round */
	LEASE_MSG_OFF_ACC_N = 40,	/* PREP_PROMISED; 0: none accepted */
	LEASE_MSG_OFF_ACC_OWNER = 48,	/* PREP_PROMISED, then u32 0 */
	LEASE_MSG_OFF_OWNER = 40,	/* PROPOSE, LEARN, then u32 0 */
};

/* The fixed sizes ("at least" for PREPARE, PREP_PROMISED, PROPOSE and
 * PROPOSE_ACCEPTED). */
enum lease_msg_size {
	LEASE_MSG_PREPARE_SIZE = 48,
	LEASE_MSG_PREP_REJECTED_SIZE = 56,
	LEASE_MSG_PREP_PROMISED_SIZE = 56,
	LEASE_MSG_PROPOSE_SIZE = 48,
	LEASE_MSG_PROPOSE_ACCEPTED_SIZE = 40,
	LEASE_MSG_PROPOSE_REJECTED_SIZE = 48,
	LEASE_MSG_LEARN_SIZE = 48,
	LEASE_MSG_RELEASE_SIZE = 32,
	LEASE_MSG_MAX_SIZE = 56,	/* room for the fixed part of any of them */
};

/* Builders: the fixed part with `sender` (the own node id) and zeros in the
 * zero fields; padding is the senders' business. */
void msg_lease_prepare(void *msg, u32 sender, u64 n, u64 paxos_i);
void msg_lease_prepare_rejected(void *msg, u32 sender, u64 n, u64 promised_n, u64 cur_i);
/* acc_n 0: nothing accepted. */
void msg_lease_prepare_promised(void *msg, u32 sender, u64 n, u64 acc_n, u32 acc_owner);
void msg_lease_propose(void *msg, u32 sender, u64 n, u32 owner);
void msg_lease_propose_rejected(void *msg, u32 sender, u64 n, u64 promised_n);
void msg_lease_propose_accepted(void *msg, u32 sender, u64 n);
void msg_lease_learn(void *msg, u32 sender, u64 n, u32 owner);
void msg_lease_release(void *msg, u32 sender);

/* 0 for a lease message of an allowed size; -RUK_ERR_BADDATA otherwise. */
int lease_msg_validate(const void *data);
/* One line for a validated message, bounded like paxos_msg_print. */
int lease_msg_print(const void *data, char *buf, u32 size);

RUK_EXTERN_C_END

#endif
