/* Neighbour set: one TCP connection to every configured peer node, with the
 * handshake that admits a peer into the consensus traffic.
 *
 * Contract. A connection carries the owner's messages only once it is
 * established (state 4). Before that, both sides exchange hellos (666) that
 * carry node id, server and protocol versions, listen address, cluster id and
 * the MD5 of the cluster name; when a security-authentication name is set,
 * 667 frames first run the authentication library's exchange for that name.
 * A connection is established only when:
 *   - the protocol versions are equal and non-zero;
 *   - the cluster-name digests are equal, and non-zero cluster ids are equal
 *     (checked by both the accepting and the dialling side; the accepting
 *     side also refuses when neither side has a cluster id);
 *   - the sender id is the one this side expects, at the configured address;
 *   - with a name set here, the peer named the same whole name and the
 *     exchange verified it; without one, a context the peer asked for must
 *     still be verified.
 * Every refusal closes the connection (a configured peer is redialled); no
 * frame a peer sends stops the node. Frames are bounded at the header: a size
 * below 24 or above NEIGH_MAX_FRAME is refused before anything is allocated,
 * and every received message holds exactly `size` bytes.
 *
 * References. A neighbour counts one reference for its current socket and
 * one for each frame being handled. When the count reaches 0, an incoming or
 * deleted object is freed; a configured one is reset to idle, its closed
 * callback runs and it redials after 4 to 5 s.
 *
 * Threads: everything runs on the event loop of the set's process; callbacks
 * come from it and no call blocks. The calls below are made on that loop,
 * except init, init_stats, local, add, cluster_id, cluster_name and auth
 * before the loop starts.
 */
#ifndef CONSENSUS_NEIGH_H
#define CONSENSUS_NEIGH_H

#include <stddef.h>

#include "ruk/list.h"
#include "ruk/msg.h"
#include "ruk/net.h"
#include "ruk/random.h"
#include "ruk/rpc.h" /* rpc_msg_header: every message starts with it */
#include "ruk/sockcb.h"
#include "ruk/sockio.h"
#include "ruk/timer.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
struct ruk_stats;
struct ruk_stats_counter;
struct ruk_auth_ctx;
struct neigh;

enum neigh_msg_type {
	NEIGH_MSG_KEEPALIVE = 660,
	NEIGH_MSG_HELLO = 666,
	NEIGH_MSG_SEC_AUTH = 667,
};

enum neigh_state {
	NEIGH_IDLE = 0,
	NEIGH_CONNECTING = 1,
	NEIGH_CONNECTED = 2,   /* TCP up, awaiting the peer's hello */
	NEIGH_ACCEPTED = 3,    /* incoming, awaiting the peer's first frame */
	NEIGH_ESTABLISHED = 4,
};

enum neigh_limits {
	NEIGH_HDR_SIZE = 24,
	NEIGH_HELLO_FIXED = 96,		/* 666 and 667 before the payload */
	NEIGH_KEEPALIVE_SIZE = 56,
	NEIGH_MAX_FRAME = 34603008,	/* 33 MiB */
	NEIGH_AUTH_TIMEOUT_MS = 3000,
	NEIGH_KEEPALIVE_MS = 15000,
	NEIGH_REDIAL_MS = 5000,		/* after a failed dial */
	NEIGH_RECONNECT_MIN_MS = 4000,	/* after a lost connection: 4000..5000 */
	NEIGH_RECONNECT_MAX_MS = 5000,
	NEIGH_KEEPALIVE_MIN_SRV = 20,	/* older peers get no keepalives */
};

/* Body of 666 and 667; the payload follows at offset 96. */
struct neigh_hello {
	struct rpc_msg_header hdr;
	u32 node_id;
	u32 srv_version;
	ruk_netaddr addr; /* the sender's listen address */
	u32 payload_len;
	u32 proto_version;
	u8 cluster_id[16];
	u8 cluster_digest[16];
};

typedef struct neigh_set {
	struct ruk_process *process;
	void *owner; /* the owner's word */
	ruk_netaddr listen_addr;
	u32 id; /* own node id, 0 until neigh_set_local */
	u8 cluster_id[16];     /* all zero: none yet */
	u8 cluster_digest[16]; /* MD5 of the cluster name; all zero: none */
	u32 proto_version;
	u32 srv_version;
	const void *payload; /* caller-owned, sent in every hello */
	u32 payload_len;
	ruk_socklisten *listener;
	/* Every message of an established connection; the callee owns it. */
	void (*get_msg)(struct neigh *n, ruk_msg *m);
	/* A configured peer's connection is established. */
	void (*connected)(struct neigh *n);
	/* An incoming connection from a peer that is not configured is
	 * established; without this callback it is closed. */
	void (*orphan_connected)(struct neigh *n);
	/* A configured peer's connection has gone. */
	void (*closed)(struct neigh *n);
	int nr_neighs;			 /* live neighbour objects */
	struct ruk_list_head neighs;	 /* configured, newest first */
	struct ruk_list_head incoming;	 /* incoming objects not adopted */
	const char *sec_auth_name;	 /* caller-owned; NULL: none */
	ruk_rand_state rand;
	struct ruk_stats_counter *conn_counter; /* NULL unless init_stats */
} neigh_set;

typedef struct neigh {
	int state; /* enum neigh_state */
	u8 incoming;
	u8 configured;
	neigh_set *set;
	struct ruk_list_head link; /* in neighs (configured) or incoming */
	void *user;		   /* the owner's per-peer object */
	ruk_netaddr addr;	   /* dialled, or the accepted peer's */
	u32 id;
	u32 proto_version; /* the peer's, from its hello */
	u32 srv_version;
	ruk_netaddr bind_addr; /* listen address, port 0 */
	void *payload;	       /* copy of the peer's hello payload */
	u32 payload_len;
	u8 cluster_id[16]; /* the peer's */
	int refs;
	ruk_sockio *sock;
	ruk_sockconnect *connect;
	ruk_timer reconnect_timer;
	ruk_timer auth_timer;
	ruk_timer keepalive_timer;
	struct ruk_auth_ctx *auth;
} neigh;

/* Zeroes the set, stores the process and seeds the random state. */
void neigh_set_init(neigh_set *ns, struct ruk_process *p);
/* Counts every completed dial in "rjournal_connections". 0, or -12 when the
 * counter cannot be made. */
int neigh_set_init_stats(neigh_set *ns, struct ruk_stats *stats);
/* Stores id, address and versions and listens: 0, -12 when the listener
 * cannot be allocated, or the listener's error. */
int neigh_set_local(neigh_set *ns, u32 id, const ruk_netaddr *addr, u32 proto_version,
		    u32 srv_version);
/* A configured peer, dialled from the next loop pass; NULL without memory. */
neigh *neigh_set_add(neigh_set *ns, u32 id, const ruk_netaddr *addr);
/* Closes and unconfigures the peer; the object goes with its last reference.
 * Nothing for an object that is not configured. */
void neigh_set_del(neigh_set *ns, neigh *n);
/* Sends one clone of m to every established configured peer; m completes
 * after the last clone has left (at once when nobody is established). */
void neigh_set_sendall(neigh_set *ns, ruk_msg *m);
/* The configured peer with that id, or NULL. */
neigh *neigh_set_find_by_id(neigh_set *ns, u32 id);
/* Each of these drops every connection in state 2 or above (incoming ones
 * included), which then redial. cluster_id does nothing when unchanged. */
void neigh_set_cluster_id(neigh_set *ns, const u8 id[16]);
void neigh_set_cluster_name(neigh_set *ns, const char *name);
void neigh_set_auth(neigh_set *ns, const char *name);
/* "ID@host[:port]", port 2510 by default. 0, or -1 with a level-0 line. */
int neigh_parse_addr(const char *text, u32 *id, ruk_netaddr *addr);
/* Configured peers, established ones, and the least and greatest server
 * version among the established. */
void neigh_set_info(neigh_set *ns, int *neighs, int *established, u32 *min_srv, u32 *max_srv);
/* Stops listening, deletes every configured peer and closes every incoming
 * connection; the objects go as their last references go. */
void neigh_set_fini(neigh_set *ns);

RUK_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(struct rpc_msg_header) == 24);
static_assert(offsetof(struct neigh_hello, node_id) == 24);
static_assert(offsetof(struct neigh_hello, srv_version) == 28);
static_assert(offsetof(struct neigh_hello, addr) == 32);
static_assert(offsetof(struct neigh_hello, payload_len) == 56);
static_assert(offsetof(struct neigh_hello, proto_version) == 60);
static_assert(offsetof(struct neigh_hello, cluster_id) == 64);
static_assert(offsetof(struct neigh_hello, cluster_digest) == 80);
static_assert(sizeof(struct neigh_hello) == NEIGH_HELLO_FIXED);
#endif

#endif
