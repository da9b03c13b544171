/* Paxos instance: proposer, acceptor and learner of one node, with their
 * journal records and replay.
 *
 * An instance decides a sequence of values, one per round (rounds count from
 * 1), among the active nodes of a node set. The acceptor makes every promise
 * and acceptance durable in the instance's journal before it answers; the
 * learner journals each decided value, applies it and moves the whole
 * instance to the next round. After a restart paxos_journal_replay rebuilds
 * that state from the same records.
 *
 * Journal records (first byte = type, little-endian, packed):
 *   0 promise  {u8 0, u64 promised n}                          9 bytes
 *   1 accept   {u8 1, u64 n, u64 round, u32 len, value}        21 + len
 *   2 learn    {u8 2, u64 round, u32 len, value}               13 + len
 *   2 learn    {u8 2, u64 round} (short): the value is the one
 *              accepted in that round under the same ballot     9 bytes
 *   32..63     the owner's own records, handed back to apply() at replay.
 *
 * Contracts for owners:
 * - Learn records are not committed by the learner: they ride the next
 *   commit. An owner sets journal_set_auto_commit on the journal.
 * - Owner records use types 32 to 63; any other first byte at replay is a
 *   stop.
 * - paxos_fini needs a journal with nothing in flight for the instance
 *   (journal_get_mem_used() == 0 after a commit has completed): a record
 *   callback into a freed acceptor would be a use after free.
 *
 * Single thread: everything runs on the event loop of the instance's
 * process, which is also the journal's loop.
 */
#ifndef CONSENSUS_PAXOS_H
#define CONSENSUS_PAXOS_H

#include "ruk/job.h"
#include "ruk/timer.h"
#include "ruk/types.h"
#include "paxos_nodes.h"
#include "snap.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
struct ruk_msg;
struct journal;
struct lease;
struct paxos;
struct paxos_cache;

enum paxos_rec_type {
	PAXOS_REC_PROMISE = 0,
	PAXOS_REC_ACCEPT = 1,
	PAXOS_REC_LEARN = 2,
	PAXOS_REC_OWNER_FIRST = 32,
	PAXOS_REC_OWNER_LAST = 63,
};

enum paxos_rec_size {
	PAXOS_REC_PROMISE_SIZE = 9,
	PAXOS_REC_ACCEPT_FIXED = 21,	/* + len */
	PAXOS_REC_LEARN_SHORT = 9,
	PAXOS_REC_LEARN_FIXED = 13,	/* + len */
};

enum {
	PAXOS_ACCEPTOR_OBJTYPE = -2,
	PAXOS_LEARNER_OBJTYPE = -3,
	PAXOS_ACCEPTOR_STATE_FIXED = 36, /* snapshot state: + len */
	PAXOS_LEARNER_STATE_SIZE = 16,
	PAXOS_LEASE_TIMEOUT_MS = 5000,
	PAXOS_CATCHUP_TIMEOUT_MS = 10000,
	PAXOS_CATCHUP_BATCH_BYTES = 262144,	/* values with their length prefixes */
	PAXOS_CATCHUP_BATCH_VALUES = 1309,
	PAXOS_LAG_EVENT_ROUNDS = 1000,
};

/* Records not yet durable above which new prepares, proposals and learns are
 * dropped without an answer. */
#define PAXOS_JOURNAL_MEM_LIMIT 33554432ull

enum proposer_state {
	PROPOSER_IDLE = 0,
	PROPOSER_PREPARING = 1,
	PROPOSER_PROPOSING = 2,
	PROPOSER_DECIDED = 3,	/* LEARN sent */
};

enum acceptor_state {
	ACCEPTOR_NONE = 0,
	ACCEPTOR_PROMISING = 1,	/* promise record being written */
	ACCEPTOR_PROMISED = 2,
	ACCEPTOR_ACCEPTING = 3,	/* accept record being written */
	ACCEPTOR_ACCEPTED = 4,
};

enum learner_state {
	LEARNER_NONE = 0,
	LEARNER_LEARNING = 1,	/* learn record being written */
	LEARNER_LEARNT = 2,
};

/* round-failed codes */
enum paxos_fail_code {
	PAXOS_FAIL_TIMEOUT = 1,		/* the own proposal timed out */
	PAXOS_FAIL_OTHER_VALUE = 2,	/* the round ended with another value */
};

/* The type apply() gets for a value decided by others. */
enum { PAXOS_APPLY_VALUE = 2 };

struct proposer {
	int state;			/* enum proposer_state */
	int fast;			/* the previous round was won with our value */
	u64 fast_start_ms;		/* start of the current fast streak */
	void *value;			/* owned copy */
	u32 len;
	int own_value;			/* 1: the owner's value; 0: adopted */
	u64 adopted_n;			/* ballot under which the adopted value was accepted */
	u64 n;				/* ballot */
	u64 i;				/* round, from 1 */
	u64 max_rejected_n;		/* highest ballot seen in rejections */
	int answers, accepted, rejected, resends;
	u64 start_ms;			/* start of the proposal */
	ruk_timer prepare_timer, propose_timer, consensus_timer;
};

struct acceptor {
	int state;			/* enum acceptor_state */
	int hold;			/* set by the owner: nothing new is written */
	u64 promised_n;
	u64 round;			/* current round, from 1 */
	u64 accepted_n;
	u64 accepted_round;		/* 0: nothing accepted in the current round */
	void *value;			/* accepted value, owned */
	u32 len;
	struct ruk_msg *msg;		/* whose record is being written (+1 I/O count) */
	struct ruk_msg *queued;		/* the queue of one (+1 I/O count) */
	struct paxos *paxos;
	struct paxos_nodes *nodes;
	struct snap_objtype type;	/* PAXOS_ACCEPTOR_OBJTYPE */
	struct snap_link snap;
};

struct learner {
	int state;			/* enum learner_state */
	int apply_early;		/* 1 at init: apply once the record is queued */
	int hold;			/* set by the owner: LEARNs ignored, catch-up ends */
	u64 learnt_n;			/* 0 when learnt through catch-up */
	u64 round;			/* current round, from 1 */
	const void *value;		/* learnt value: points into the cache */
	u32 len;
	struct paxos_cache *cache;
	/* catch-up */
	u64 catchup_target;		/* 0: no catch-up runs */
	u64 catchup_start;		/* round at which it started */
	int catchup_nocache;		/* LEARN_NOCACHE answers, for the learner's life */
	u32 catchup_source;		/* node id, 0: none */
	ruk_timer catchup_timer;	/* PAXOS_CATCHUP_TIMEOUT_MS: ask the next node */
	/* The request job, as a timer armed at 0 ms: it runs on the next loop
	 * pass like a job, and teardown can cancel it. */
	ruk_timer catchup_job;
	struct paxos *paxos;
	struct paxos_nodes *nodes;
	struct snap_objtype type;	/* PAXOS_LEARNER_OBJTYPE */
	struct snap_link snap;
};

struct paxos {
	struct ruk_process *process;
	struct journal *journal;
	struct snap_pool *pool;
	void *owner;			/* the owner's data, passed to the callbacks */
	struct paxos_nodes *nodes;
	struct lease *lease;		/* may be NULL */
	struct proposer proposer;
	struct acceptor acceptor;
	struct learner learner;
	/* This instance's copy of paxos_msg_ops: a handler record sits in the
	 * list of one node set, and a process may run several instances. */
	struct msg_ops msg_ops;
	u32 lease_timeout_ms;		/* PAXOS_LEASE_TIMEOUT_MS */
	u64 rounds_completed;
	struct paxos_send_counters sent;	/* kept by the node set */
	/* Owner callbacks (each may be NULL). */
	void (*own_commit)(void *owner, const void *value, u32 len);
	void (*round_failed)(void *owner, int code);	/* enum paxos_fail_code */
	/* type PAXOS_APPLY_VALUE for values decided by others; 32..63 for the
	 * owner's records at replay. */
	void (*apply)(void *owner, u32 type, const void *data, u32 len);
	void (*resync_needed)(void *owner, u32 node_id);
};

/* Links the parts (nodes->paxos = p), registers paxos_msg_ops on the node
 * set, zeroes the counters and initialises proposer (round 1), acceptor
 * and learner, then, when lease is not NULL, lease_init (lease.h): the
 * node set's callbacks must be set before. The owner fields are left as
 * they are. */
void paxos_init(struct paxos *p, struct ruk_process *process, struct snap_pool *pool,
		struct paxos_nodes *nodes, struct lease *lease);
/* Stops every timer and job, frees held values and messages, leaves the
 * pool and frees the cache. The journal must have nothing in flight for
 * the instance (see above). */
void paxos_fini(struct paxos *p);
void paxos_journal_set(struct paxos *p, struct journal *j);
/* Stores apply and replays the journal synchronously through
 * paxos_journal_replay_cb; returns journal_replay's result. */
int paxos_journal_replay(struct paxos *p,
			 void (*apply)(void *owner, u32 type, const void *data, u32 len));
void paxos_journal_replay_cb(struct journal *j, void *arg, const void *data, u32 len);
/* ---- proposals (the owner's side) ----
 * paxos_propose starts a proposal of a copy of `value` for the current
 * round; the proposer must be idle (a stop otherwise). It ends exactly
 * once:
 * - own-commit: this proposer got the value decided;
 * - round-failed(1): no decision within 30000 ms of paxos_propose. The
 *   value may still be decided: the round then ends as below;
 * - round-failed(2): the round ended otherwise, after apply(2) of the
 *   decided value (which can be the owner's own bytes, when another node's
 *   proposer carried them on);
 * - round-failed(code) through paxos_propose_abort.
 *
 * The contract for owners:
 * - Propose from a job or a timer, never from inside own-commit,
 *   round-failed or apply.
 * - Inside paxos_next_round the proposer is still in its old state while
 *   the callbacks run, and proposer_next_round resets it after them: a
 *   proposal made inside round-failed(2) would stop the program (not idle)
 *   or be silently dropped by that reset.
 * - round-failed(2) comes for every round that ends without the owner's
 *   value, also when no proposal was running; it ends any proposal that
 *   was running.
 * - paxos_propose_abort(code) on an idle proposer does nothing (no
 *   callback); otherwise it ends the proposal with round-failed(code). */
void paxos_propose(struct paxos *p, u32 len, const void *value);
void paxos_propose_abort(struct paxos *p, int code);

/* The learner's current round. */
u64 paxos_get_round(const struct paxos *p);
/* The learner applied the round's value: tell the owner, move every part to
 * the next round. */
void paxos_next_round(struct paxos *p);
void paxos_round_failed(struct paxos *p, int code);

/* Message handlers take the message only: the sending node is the node of
 * the connection it came on, its private data (m->user[0]), never the
 * sender field. */

/* ---- proposer ---- */
void proposer_init(struct paxos *p, struct proposer *pr);
void proposer_fini(struct proposer *pr);
void proposer_next_round(struct proposer *pr);
void proposer_propose(struct proposer *pr, u32 len, const void *value);
void proposer_abort(struct proposer *pr, int code);
/* Answers to the own PREPARE and PROPOSE; see paxos_proposer.cpp. */
void proposer_rcv_prepare_rejected(struct proposer *pr, struct ruk_msg *m);
void proposer_rcv_prepare_promised(struct proposer *pr, struct ruk_msg *m);
void proposer_rcv_propose_accepted(struct proposer *pr, struct ruk_msg *m);
void proposer_rcv_propose_rejected(struct proposer *pr, struct ruk_msg *m);

/* ---- acceptor ---- */
void acceptor_init(struct paxos *p, struct acceptor *a);
void acceptor_fini(struct acceptor *a);
void acceptor_rcv_prepare(struct acceptor *a, struct ruk_msg *m);
void acceptor_rcv_propose(struct acceptor *a, struct ruk_msg *m);
bool acceptor_has_commited(const struct acceptor *a);
void acceptor_next_round(struct acceptor *a);
void acceptor_replay_promise(struct acceptor *a, const void *rec, u32 len);
void acceptor_replay_accept(struct acceptor *a, const void *rec, u32 len);

/* ---- learner ---- */
void learner_init(struct paxos *p, struct learner *l);
void learner_fini(struct learner *l);
void learner_rcv_learn(struct learner *l, struct ruk_msg *m);
void learner_next_round(struct learner *l);
/* 1 when the record decided the current round. */
int learner_replay_learn(struct learner *l, const void *rec, u32 len);

/* ---- catch-up ---- */
void catchup_init(struct learner *l);
void catchup_fini(struct learner *l);
/* Starts or extends a catch-up up to (not including) `target`, asking
 * `node_id` first. */
void learner_catchup(struct learner *l, u32 node_id, u64 target);
void learner_request_catchup(struct learner *l);
void learner_rcv_learn_needed(struct learner *l, struct ruk_msg *m);
void learner_rcv_learn_nocache(struct learner *l, struct ruk_msg *m);

RUK_EXTERN_C_END

#endif
