/* Master lease: a second, in-memory Paxos that keeps one node elected as
 * owner (the master) of a Paxos instance's node set.
 *
 * Election. The lease proposer prepares a ballot ((k << 16) | own id) among
 * the active members, proposes an owner (itself, unless a promise reports a
 * higher accepted ballot with another owner) and, on a majority of
 * acceptances, sends LEASE LEARN to every established node. Each learner
 * then knows the owner for the lease timeout (5000 ms); the owner re-elects
 * itself every 2000 ms, which renews the lease everywhere. Answers count
 * once per member and phase, and only those of active members as they
 * stand: a member deleted during a ballot no longer counts. Enough
 * rejections make the proposer wait 0..99 ms and start again.
 *
 * Acceptor. Nothing is journalled. A node that starts answers nothing for
 * one lease timeout (unless the set has at most one node), so that it cannot
 * help elect a second owner while an old lease may still run elsewhere.
 * While a lease is known, only the owner's prepares and proposals get an
 * answer.
 *
 * Timing, not votes, keeps the owner unique: message delays must stay well
 * below the 2000 ms renewal and the 5000 ms expiry. Every node other than
 * the owner keeps the lease (its acceptor answers only the owner) for the
 * lease timeout after the later of the last LEARN it took and the last
 * renewal it accepted from the owner, so that a LEARN lost on its way cannot
 * end the lease there first. The owner counts its lease from the start of
 * its own prepare of the ballot that the LEARN carries: every acceptance in
 * the majority it counted came later, so every fence of that majority ends
 * after the owner's lease, however slow the answers were. A LEARN naming a
 * node from a round another node ran gives it no start to count from: a
 * lease it holds keeps its end, and without one it gets none (its proposer
 * then wins a round of its own). When the owner's connection closes, the
 * owner is no longer named (lease_owner_id reads 0, lease_is_acquired 0), but
 * the acceptor still answers only the owner until the lease timer runs out,
 * since a cut owner keeps its lease that long. LEASE RELEASE ends the lease
 * at once; the owner sends it after ending the lease at itself.
 *
 * Owners. lease_init runs at the end of paxos_init; the owner of the lease
 * sets its callbacks (acquired, lost) and the node set's node-disconnected
 * callback before paxos_init. lease_init keeps that callback and installs its
 * own handler, which runs the lease's part and then calls the kept one.
 * lease_fini comes before paxos_fini and paxos_nodes_fini. Every "from" is
 * the node of the connection a message came on, never its sender field.
 *
 * Single thread: everything runs on the loop of the instance's process.
 *
 * Messages.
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
#include "ruk/timer.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
struct paxos;
struct paxos_node;
struct paxos_nodes;
struct lease;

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

/* ---- the lease ---- */

enum lease_limits {
	LEASE_PADDING_DEFAULT = 10240,	/* padding size at init */
	LEASE_PADDING_MAX = 16384,	/* a larger padding size is a stop */
	LEASE_PHASE_MS = 2000,		/* prepare, propose and renewal timers */
	LEASE_RESTART_MAX_MS = 100,	/* delayed restart: random() % 100 ms */
	LEASE_LONG_ROUND_US = 2000000,	/* rounds this long are traced and counted */
};

enum lease_proposer_state {
	LEASE_PROPOSER_IDLE = 0,
	LEASE_PROPOSER_PREPARING = 1,
	LEASE_PROPOSER_PROPOSING = 2,
	LEASE_PROPOSER_WAITING = 3,	/* restart timer armed */
	LEASE_PROPOSER_DECIDED = 4,	/* LEARN sent; renewal timer armed */
	LEASE_PROPOSER_DEACTIVATED = 5,	/* lease_shutdown: for good */
};

enum lease_acceptor_state {
	LEASE_ACCEPTOR_SILENT = 0,	/* after start, until the boot timer */
	LEASE_ACCEPTOR_READY = 1,
	LEASE_ACCEPTOR_PROMISED = 2,
	LEASE_ACCEPTOR_ACCEPTED = 3,
};

struct lease_proposer {
	int state;			/* enum lease_proposer_state */
	u64 max_accepted_n;		/* highest accepted ballot seen in promises */
	u64 n;				/* ballot */
	u64 max_rejected_n;		/* highest ballot seen in rejections */
	u32 owner;			/* proposed owner id */
	int answers, accepted, rejected;	/* active members only */
	u64 start_us;			/* start of the current prepare */
	ruk_timer prepare_timer;	/* LEASE_PHASE_MS: prepare again */
	ruk_timer propose_timer;	/* LEASE_PHASE_MS: start over */
	ruk_timer consensus_timer;	/* LEASE_PHASE_MS: the renewal */
	ruk_timer restart_timer;	/* 0..99 ms */
	/* The start job, as a timer armed at 0 ms: it runs on the next loop
	 * pass like a job, and lease_fini can cancel it. */
	ruk_timer start_job;
	struct lease *lease;
};

struct lease_acceptor {
	int state;			/* enum lease_acceptor_state */
	u64 promised_n;
	u64 accepted_n;			/* 0: nothing accepted */
	u32 accepted_owner;
	ruk_timer boot_timer;		/* lease timeout after init */
};

struct lease_learner {
	u64 learnt_n;			/* 0: no lease known */
	u32 owner;			/* 0: none */
	/* 1 once the owner's connection has closed: the owner is no longer
	 * named, but the lease still fences the acceptor until the lease timer
	 * runs out (or a LEARN or RELEASE comes). */
	u32 owner_gone;
	/* The lease timeout after each LEARN, and after each renewal the
	 * acceptor accepts from the owner; on the owner, the lease timeout
	 * after the start of the prepare that won the LEARN. */
	ruk_timer lease_timer;
};

struct lease_stats {
	u64 avg;			/* round time in µs, scaled by 2048 */
	u64 long_rounds;		/* rounds of LEASE_LONG_ROUND_US or more */
	u64 max_us;			/* longest round */
};

struct lease {
	/* Set only by the owner of the object: while non-zero this node counts
	 * as the lease owner and no callback is made. */
	u32 override;
	struct ruk_process *process;
	struct paxos_nodes *nodes;
	struct paxos *paxos;
	struct lease_proposer proposer;
	struct lease_acceptor acceptor;
	struct lease_learner learner;
	struct lease_stats stats;	/* rounds that made this node owner */
	u32 padding;			/* 0 at init: messages go unpadded */
	u32 padding_size;		/* LEASE_PADDING_DEFAULT at init */
	/* The owner's data and callbacks (each may be NULL). */
	void *owner_data;
	void (*acquired)(void *owner_data);
	void (*lost)(void *owner_data);
	/* This instance's copy of lease_msg_ops (one list link per node set). */
	struct msg_ops msg_ops;
	/* The node set's node-disconnected callback found by lease_init. */
	void (*next_disconnected)(struct paxos_node *node);
};

/* The handler record of types 200..299; lease_init registers a copy. */
extern struct msg_ops lease_msg_ops;

/* Called by paxos_init (nodes->paxos is set): registers the handlers, arms
 * the acceptor's boot timer at the lease timeout, takes over the
 * node-disconnected callback, turns padding off with size 10240 and starts
 * the proposer. The owner fields are left as they are. */
void lease_init(struct lease *l, struct ruk_process *process, struct paxos_nodes *nodes);
/* Stops every timer and the start job, unregisters the handlers and gives
 * the node-disconnected callback back. Before paxos_fini. */
void lease_fini(struct lease *l);
/* Non-zero when the override flag is set or a lease owner is named (any
 * node: compare lease_owner_id with the own id to know whether it is this
 * one). */
int lease_is_acquired(const struct lease *l);
/* The own id under the override flag, else the named owner (0: none, also
 * once the owner's connection has closed). */
u32 lease_owner_id(const struct lease *l);
/* Stops every timer and deactivates the proposer for good; when this node
 * holds the lease, ends it here (lost is called); then sends LEASE RELEASE
 * to every established node. A deactivated node takes no LEARN naming
 * itself. */
void lease_shutdown(struct lease *l);
/* When an owner is named, ends its lease now: a new election starts. */
void lease_renew(struct lease *l);
/* Unless deactivated, wakes the start job. */
void lease_proposer_start(struct lease_proposer *pr);
/* The node set's receive entry for types 200..299. */
void lease_msg_rcv(struct paxos_node *node, struct ruk_msg *m);
/* Send `msg` (a fixed-size lease message) to the established nodes that
 * `filter` (NULL: all) accepts, or as a reply to `rcvd`; with padding on,
 * a shorter message goes as padding_size bytes, zeros after it. */
void lease_broadcast_with_padding(struct lease *l, void *msg,
				  int (*filter)(struct paxos_node *node, void *arg), void *arg);
void lease_reply_with_padding(struct lease *l, struct ruk_msg *rcvd, void *msg);

RUK_EXTERN_C_END

#endif
