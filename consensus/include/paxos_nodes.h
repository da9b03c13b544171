/* Paxos node set: the members of one Paxos cluster as one node sees them.
 *
 * Every member has an id (1..65535), an address and an active flag (active
 * members count toward majorities). The set reaches each member through a
 * link (paxos_link.h; by default the embedded neighbour set), validates what
 * arrives against the registered message handlers (msg_ops) and dispatches
 * it, sends for the proposer, acceptor, learner and lease, and tracks each
 * member's health:
 *   0 unreachable: no connection;
 *   1 reachable but not (yet) current;
 *   2 available.
 * Health events lower it (an event acts only when its level is below the
 * health); a connection or a valid message raises 0 to 2 (active) or 1, and
 * paxos_node_actual raises 1 to 2. The member list is a pooled object type
 * (-4) of the snapshot pool, so a snapshot restores it.
 *
 * Receive contract. A message reaches a handler's rcv only when a handler
 * claims its type, it came on a member's connection, and the handler's
 * validate accepted it; anything else breaks that connection. During rcv
 * the message's private data user[0] is the node it came from (the node of
 * the connection, never the sender field of the message), and the node
 * holds a reference. The message's I/O count is started around rcv; its end
 * drops the reference and frees the message, so a handler that keeps the
 * message schedules I/O on it (ruk_msg_io_sched) and ends it later.
 *
 * Send contract. Sends are skipped silently to a member without an
 * established connection or whose queued output exceeds its output limit.
 * Pieces are copied once into one message whose header (first piece) must
 * give the sum of the pieces as its size (a stop otherwise).
 *
 * Single thread: the set, its nodes and its callbacks belong to the loop of
 * its process.
 */
#ifndef CONSENSUS_PAXOS_NODES_H
#define CONSENSUS_PAXOS_NODES_H

#include "neigh.h"
#include "paxos_link.h"
#include "paxos_msg.h"
#include "ruk/job.h"
#include "ruk/list.h"
#include "ruk/net.h"
#include "ruk/rbtree.h"
#include "ruk/timer.h"
#include "ruk/types.h"
#include "snap.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
struct paxos;

enum paxos_nodes_flag {
	PAXOS_NODES_F_NODEID = 1,	/* own node id set */
	PAXOS_NODES_F_CLUSTER_ID = 2,	/* cluster id set */
	PAXOS_NODES_F_ACTIVE = 4,	/* the own node is active */
	PAXOS_NODES_F_OFFLINE = 8,	/* set before adding nodes: no connections */
};

/* Flags of paxos_nodes_add. */
enum paxos_node_add_flag {
	PAXOS_NODE_CONNECT = 1,
	PAXOS_NODE_ACTIVE = 2,
};

/* Flags of paxos_nodes_next. */
enum paxos_nodes_next_flag {
	PAXOS_NEXT_ESTABLISHED = 1,	/* skip nodes without an established connection */
	PAXOS_NEXT_NOT_SELF = 2,	/* skip the own node */
};

enum paxos_node_health {
	PAXOS_NODE_UNREACHABLE = 0,
	PAXOS_NODE_REACHABLE = 1,
	PAXOS_NODE_AVAILABLE = 2,
};

/* Health events; the level each sets is in the table of paxos_nodes.cpp. */
enum paxos_node_event {
	PAXOS_EV_NO_CONNECTION = 1,	/* level 0 */
	PAXOS_EV_INACTIVE = 2,		/* level 0; owner told only under the lease rule */
	PAXOS_EV_LAGS = 3,		/* level 1 */
	PAXOS_EV_NO_COMMITS_ROUNDS = 4,	/* level 1 */
	PAXOS_EV_NO_COMMITS_SECS = 5,	/* level 1 */
	PAXOS_EV_OUTDATED = 6,		/* level 1 */
};

/* Phase of the last answer a node gave the own proposer. */
enum paxos_node_phase {
	PAXOS_PHASE_NONE = 0,
	PAXOS_PHASE_PREPARE = 1,
	PAXOS_PHASE_PROPOSE = 2,
};

enum paxos_nodes_limits {
	PAXOS_NODE_OBJTYPE = -4,
	PAXOS_NODE_STATE_SIZE = 32,		/* {u32 id, u32 active, 24-byte address} */
	PAXOS_NODE_MAX_ID = 65535,
	PAXOS_NODE_OUTPUT_LIMIT = 16777216,	/* 16 MiB of queued output */
	PAXOS_NODE_TIMEOUT_MS = 120000,		/* disconnect and silence timers */
	PAXOS_NODE_LAG_ROUNDS = 1000,		/* event 4 beyond this */
	PAXOS_NODES_PROTO_VERSION = 1,
};

/* One piece of an outgoing message; a list ends with len 0. */
struct paxos_piece {
	const void *p;
	u32 len;
};

/* The Paxos instance's send counters, which the node set keeps. */
struct paxos_send_counters {
	u64 msgs;		/* every message sent (each clone counts) */
	u64 prepare;
	u64 propose;
	u64 propose_bytes;	/* the len field of each PROPOSE */
	u64 learn;
	u64 learn_bytes;	/* the len field of each LEARN */
};

typedef struct paxos_node {
	int refs;			/* 1 for the set, +1 per received message in use */
	struct ruk_list_head link;	/* in nodes->nodes, newest first */
	struct rb_node tree;		/* in nodes->tree, by id */
	struct snap_link snap;		/* pooled object of type -4 */
	struct neigh *neigh;		/* default link: the neighbour */
	void *conn;			/* the link's handle; NULL: no connection */
	struct paxos_nodes *nodes;
	u32 output_limit;		/* sends skipped above this many queued bytes */
	u32 id;
	ruk_netaddr addr;
	int active;
	/* Last (round, ballot, phase) of the own proposer this node answered,
	 * to drop duplicate answers; one ballot spans several rounds. */
	u64 answered_round;
	u64 answered_ballot;
	u32 answered_phase;		/* enum paxos_node_phase */
	int answered_yes;		/* that answer was a promise or an acceptance */
	u64 lease_answered_n;		/* last lease ballot answered in propose */
	u64 last_answer_ms;		/* time of its last accept or reject; 0: none */
	u64 reported_round;		/* round it reported in that answer */
	ruk_timer disconnect_timer;	/* event 1 */
	ruk_timer silence_timer;	/* event 2 */
	int health;			/* enum paxos_node_health */
	/* The lease proposer's answers (with lease_answered_n above): the last
	 * lease ballot answered in prepare, and whether each phase's answer was
	 * a yes. Majorities are recounted from the members as they stand. */
	u64 lease_prepared_n;
	u8 lease_prepare_yes;
	u8 lease_propose_yes;
} paxos_node;

typedef struct paxos_nodes {
	u32 id;				/* own node id; 0 until set */
	ruk_netaddr addr;		/* own listen address */
	u32 flags;			/* enum paxos_nodes_flag */
	u32 server_version;		/* set by the owner; sent in every hello */
	int nr_nodes;
	int nr_active;
	struct ruk_process *process;
	neigh_set ns;			/* owner pointer: this set */
	struct ruk_list_head nodes;	/* newest first */
	struct rb_root tree;		/* by id */
	struct ruk_list_head ops;	/* registered msg_ops, newest first */
	struct snap_pool *pool;
	struct snap_objtype type;	/* -4 */
	struct paxos *paxos;		/* set by paxos_init; counts the sends */
	void *user;			/* the owner's data */
	/* Owner callbacks, each optional. */
	void (*node_connected)(struct paxos_node *node);
	void (*orphan_connected)(struct neigh *n);
	void (*node_disconnected)(struct paxos_node *node);
	void (*node_error)(struct paxos_node *node, const char *text);
	ruk_job nodeid_job;		/* checks the own id is a member */
	u8 nodeid_pending;		/* that job is posted and has not run */
	u8 local_set;			/* the link listens as the own node */
	const struct paxos_link_ops *link_ops;
	void *link_arg;			/* the link table's word */
} paxos_nodes;

/* Zeroes the set, initialises the neighbour set with this set's callbacks
 * and registers the node object type (-4) in the pool. */
void paxos_nodes_init(paxos_nodes *nodes, struct ruk_process *p, struct snap_pool *pool,
		      void *user);
/* Deletes every node and unregisters the object type; the own-id check must
 * have run. With the default link the neighbours go with their last
 * references, so the set's memory stays until ns.nr_neighs is 0. */
void paxos_nodes_fini(paxos_nodes *nodes);

/* 0; -EINVAL for an id outside 1..65535; -EEXIST for an id or address (all
 * 24 bytes) already present; -ENOMEM, or the link's error, with the set
 * unchanged. Flags: enum paxos_node_add_flag. */
int paxos_nodes_add(paxos_nodes *nodes, u32 id, const ruk_netaddr *addr, u32 flags);
/* The id must exist (a stop otherwise). */
void paxos_nodes_del(paxos_nodes *nodes, u32 id);
paxos_node *paxos_nodes_by_id(paxos_nodes *nodes, u32 id);
/* One turn around the list from the node after `node` (the first node when
 * NULL), ending with `node` itself: the first that passes the flags (enum
 * paxos_nodes_next_flag), or NULL. The list must not be empty. */
paxos_node *paxos_nodes_next(paxos_nodes *nodes, paxos_node *node, u32 flags);
/* Once, non-zero, not in an offline set; a job then stops the program
 * unless a node of that id exists. */
void paxos_nodes_set_nodeid(paxos_nodes *nodes, u32 id);
/* 1 when the node exists and became active, else 0. */
int paxos_nodes_set_active(paxos_nodes *nodes, u32 id);
void paxos_node_set_active(paxos_node *node);
void paxos_nodes_set_cluster_id(paxos_nodes *nodes, const u8 id[16]);
void paxos_nodes_set_cluster_name(paxos_nodes *nodes, const char *name);
void paxos_nodes_set_auth_name(paxos_nodes *nodes, const char *name);
void paxos_nodes_msg_register(paxos_nodes *nodes, struct msg_ops *ops);

/* Sending; see the send contract above. */
void paxos_nodes_send(paxos_node *node, const void *hdr);
void paxos_node_respond(paxos_node *node, const struct paxos_piece *pieces);
/* To the node the received message `rcvd` came from. */
void paxos_nodes_reply(struct ruk_msg *rcvd, const void *hdr);
void paxos_nodes_reply_iov(struct ruk_msg *rcvd, const struct paxos_piece *pieces);
/* Builds once and sends a clone to every established node within its
 * output limit that `filter` (NULL: all) accepts. */
void paxos_nodes_sendsome(paxos_nodes *nodes, const struct paxos_piece *pieces,
			  int (*filter)(paxos_node *node, void *arg), void *arg);
void paxos_nodes_sendall(paxos_nodes *nodes, const struct paxos_piece *pieces);

/* The node a received message came from. */
static inline paxos_node *paxos_msg_node(struct ruk_msg *m)
{
	return (paxos_node *)m->user[0];
}

/* Health. Kinds 1..6 (enum paxos_node_event); others are stops. */
void paxos_node_set_error_ext(paxos_nodes *nodes, u32 id, int kind, u64 count);
void paxos_node_set_error(paxos_nodes *nodes, u32 id, int kind);
/* An active node of health 1 becomes available; rounds >= 0 also asks for a
 * report of its connection. */
void paxos_node_actual(paxos_node *node, s64 rounds);
void paxos_node_trace_health(paxos_nodes *nodes, u32 id);
/* Raises events 4 and 5 on available nodes; the owner calls it now and then. */
void paxos_nodes_check_events(paxos_nodes *nodes);
/* Every node's last answer becomes now and its reported round 0; then
 * paxos_node_actual(node, -1). */
void paxos_nodes_reset_events(paxos_nodes *nodes);

RUK_EXTERN_C_END

#endif
