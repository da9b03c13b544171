/* The node set's link seam: how a Paxos node set reaches its connections.
 *
 * The node set never touches a socket or a neighbour itself. It calls one
 * table of link operations, and the link calls three entries back into the
 * set. The default table works over the set's embedded neighbour set; tests
 * install a simulated network instead (paxos_nodes_set_link_ops, before the
 * first node is added). Production code never replaces the table.
 *
 * What every table owes the node set:
 *   1. add() makes the node's connection and sets node->conn to a non-NULL
 *      handle on success; del() ends it, after which no entry below is called
 *      for that node.
 *   2. established() is true only between a link_up and the next link_down.
 *   3. send() takes the message and completes it exactly once (perhaps
 *      inside the call); the caller does not touch it afterwards.
 *   4. Every received message holds exactly its `size` bytes, is an output
 *      message of paxos_alloc_output_msg, and goes to paxos_nodes_link_rcv
 *      with the node of the connection it came on (NULL for a connection
 *      that belongs to no node), which then owns it; a non-zero result
 *      asks the link to break that connection.
 *   5. Everything runs on the loop of the set's process.
 */
#ifndef CONSENSUS_PAXOS_LINK_H
#define CONSENSUS_PAXOS_LINK_H

#include "ruk/msg.h"
#include "ruk/net.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

struct paxos_nodes;
struct paxos_node;

struct paxos_link_ops {
	/* Listen as node `id` at the address: 0 or a negative error. */
	int (*set_local)(struct paxos_nodes *nodes, u32 id, const ruk_netaddr *addr, u32 proto,
			 u32 server_version);
	/* Makes the node's connection (sets node->conn): 0 or a negative error. */
	int (*add)(struct paxos_nodes *nodes, struct paxos_node *node);
	/* Ends the node's connection; node->conn is NULL afterwards. */
	void (*del)(struct paxos_nodes *nodes, struct paxos_node *node);
	/* Non-zero while the connection carries messages. */
	int (*established)(const struct paxos_node *node);
	/* Bytes of output not yet sent. */
	u64 (*queued)(const struct paxos_node *node);
	/* Takes the message. */
	void (*send)(struct paxos_node *node, struct ruk_msg *m);
	/* Breaks the connection (a configured one comes back by itself). */
	void (*abort)(struct paxos_node *node);
	/* One log line on the connection's state. */
	void (*health_report)(struct paxos_node *node, const char *name, const char *text, u32 id);
};

/* The table over the embedded neighbour set. */
extern const struct paxos_link_ops paxos_neigh_link_ops;

/* Events from the link into the set. */
void paxos_nodes_link_up(struct paxos_node *node);
void paxos_nodes_link_down(struct paxos_node *node);
/* Takes the message. `node` NULL: it came on a connection of no node (an
 * orphan). 0, or -RUK_ERR_BADDATA when the link must break the connection
 * it came on (an orphan, an unclaimed type or an invalid message). */
int paxos_nodes_link_rcv(struct paxos_nodes *nodes, struct paxos_node *node, struct ruk_msg *m);

/* Test seam: replaces the link table; only before the first node is added
 * (a stop otherwise). `arg` is kept in nodes->link_arg. */
void paxos_nodes_set_link_ops(struct paxos_nodes *nodes, const struct paxos_link_ops *ops,
			      void *arg);

RUK_EXTERN_C_END

#endif
