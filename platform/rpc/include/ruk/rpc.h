/* RPC: engines, endpoints, framed requests and replies over TCP or
 * UNIX-domain sockets.
 *
 * Engine. One caller-owned engine per runtime process that does RPC. Its
 * loop is the loop thread that called ruk_rpc_engine_init, else loop 0; every
 * callback of its endpoints runs there. Programs write flags, node_id and
 * method after init; the library reads them at every handshake.
 *
 * Endpoint. ruk_rpc_create returns an endpoint holding the owner's
 * reference, which ruk_rpc_close drops. An endpoint dials one connection
 * (after ruk_rpc_set_address or ruk_rpc_set_local) and may listen too; a
 * listening endpoint serves many connections and a reply goes back on the
 * connection of its request.
 *
 * Wire. Every frame starts with the 24-byte little-endian rpc_msg_header
 * {length, type, 16-byte id}. Id bytes 8 to 15 hold the calling engine's
 * instance id, 16 to 19 its request sequence (from 1; 0 is skipped), 20 to 23
 * the status word: 0 in a request, RUK_RPC_STATUS_REPLY | code in a reply.
 * Types from RUK_RPC_TYPE_RESERVED up belong to the handshake.
 *
 * Handshake. A connection is usable once its handshake has succeeded: the
 * dialler sends HELLO, the listener answers ACCEPT or REFUSE; when either side
 * authenticates (ruk/auth.h) both prove the cluster secret in between. Both
 * sides refuse a peer whose node id differs from the one the endpoint names
 * (ruk_rpc_set_peer_id), or whose cluster id differs when both are set. With
 * an auth op the library calls it, and calls (dialling side) or received
 * requests (listening side) wait for ruk_rpc_enable; without one the
 * connection is enabled at once.
 *
 * Calls. ruk_rpc_call returns 0 when it accepts the call; the done callback
 * then runs exactly once on the engine's loop, never inside a library call of
 * the caller, with the peer's reply or a 24-byte copy of the request header
 * carrying the status (low 31 bits): 0, RUK_ERR_ACCESS (3) refused in the
 * handshake, RUK_ERR_CONNRESET (10) connection failed or lost,
 * RUK_ERR_CANCELLED (12) cancelled by reset or close, RUK_ERR_TIMEDOUT (13)
 * the call's own time-out, RUK_ERR_NOTSUP (38) the peer did not handle it,
 * or the code a server set. The done callbacks of one endpoint run in
 * completion order. A negative result (a negated runtime code, ruk/errors.h)
 * refuses the call and leaves the message with the caller.
 *
 * Failures on the dialling side complete every call of the connection, then
 * run eof(kind); the next call or ruk_rpc_connect dials again, no sooner than
 * the reconnect pause. A listening side frees a failed connection and logs it
 * at level 7; it has no eof. Both count the error kinds per engine.
 *
 * Threads. Endpoint calls may come from any thread: argument checks and
 * socket/bind/listen run in the caller, loop work goes to the engine's loop.
 * Once the engine's process has been waited for, ruk_rpc_close,
 * ruk_rpc_reset and ruk_rpc_engine_fini tear down on the calling thread:
 * descriptors close, pending messages are released through their
 * destructors, and no callback runs. Between ruk_process_terminate and the
 * return of ruk_process_wait, close endpoints only from the engine's loop.
 *
 * Messages. struct ruk_rpc_msg begins with the runtime's message record, so a
 * message can also go to a framed socket (ruk_sockio_send) or to a neighbour
 * broadcast. A message is released with ruk_free_msg on its record, which
 * runs its destructor. A message holds its endpoint alive: output messages
 * sent by call, respond or send take a reference, which their destructor
 * drops; received messages hold one until ruk_rpc_deaccount_msg.
 */
#ifndef RUK_RPC_H
#define RUK_RPC_H

#include "ruk/list.h"
#include "ruk/msg.h"
#include "ruk/net.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
struct ruk_rpc_ep;
struct ruk_rpc_msg;
struct ruk_rpc_engine_priv;

#define RUK_RPC_HDR_SIZE 24u
#define RUK_RPC_LOOKAHEAD 32u /* bytes handed to get_hdr: header, up to 8 body bytes */
#define RUK_RPC_STATUS_REPLY 0x80000000u
#define RUK_RPC_STATUS_CODE 0x7fffffffu
#define RUK_RPC_TYPE_RESERVED 0xFFFFFF00u /* and up: handshake frames */

/* Engine flags. */
#define RUK_RPC_ENGINE_NODE_ID 0x1u /* node_id is valid; without it the engine is anonymous */

/* Endpoint flags. AUTH_REQUIRED makes the handshake authenticate and fail
 * closed when no secret is loaded; other bits (0x40, say) are kept for the
 * owner and have no effect here. */
#define RUK_RPC_EP_AUTH_REQUIRED 0x800u

/* Error kinds, counted per engine, passed to eof and named by
 * ruk_rpc_err_name. */
enum ruk_rpc_err_kind {
	RUK_RPC_ERR_CONNECT_FAILED = 1,	  /* a dial failed before TCP was up */
	RUK_RPC_ERR_AUTH_REFUSED = 2,	  /* refused, a check failed, closed in the handshake */
	RUK_RPC_ERR_AUTH_TIMEOUT = 3,	  /* the handshake ran past its time-out */
	RUK_RPC_ERR_RESPONSE_TIMEOUT = 4, /* a written call reached its time-out */
	RUK_RPC_ERR_CONNECTION_LOST = 5,  /* an enabled connection ended */
	RUK_RPC_ERR_KINDS = 6,
};

typedef struct ruk_rpc_engine {
	u32 flags;	    /* RUK_RPC_ENGINE_NODE_ID */
	u64 node_id;
	const char *method; /* authentication method: NULL or "digest" */
	u32 msg_count;	    /* messages received: requests to input, replies to done */
	struct ruk_rpc_engine_priv *priv;
} ruk_rpc_engine;

/* Seven values; a slot that fails its check makes ruk_rpc_create refuse. */
typedef struct rpc_param {
	s32 hdr_size;		/* must be 24 */
	s32 max_msg;		/* largest frame, header included, both ways: 128 to 1 GiB */
	s32 connect_timeout_ms; /* TCP connect plus handshake, both sides: >= 1 */
	s32 reconnect_ms;	/* no dial sooner after a failed dial or a loss: >= 1 */
	s32 call_timeout_ms;	/* counted from ruk_rpc_call: >= 1 */
	s32 max_timeouts;	/* consecutive call time-outs that drop a connection: >= 1 */
	s32 reserved;		/* 0 */
} rpc_param;

typedef struct rpc_msg_header {
	u32 length; /* the whole frame */
	u32 type;
	u8 id[16];
} rpc_msg_header;

/* The operations of an endpoint; any may be NULL. */
typedef struct rpc_ops {
	/* A request: 0 consumed (answered or kept, and released by the
	 * callee), 2 not handled (the library answers 38 and releases it). */
	int (*input)(struct ruk_rpc_ep *ep, struct ruk_rpc_msg *req);
	/* A reply, just before its done callback; the result is ignored. */
	int (*hook_response)(struct ruk_rpc_ep *ep, struct ruk_rpc_msg *reply);
	/* The header and up to 8 body bytes of a frame, zero-padded (read the
	 * length from the header): a message to receive the frame into, whose
	 * expected_size is the frame length, with room for it, and whose
	 * completion is rpc_work_input; or NULL to let the library allocate. */
	struct ruk_rpc_msg *(*get_hdr)(struct ruk_rpc_ep *ep, const u8 hdr[RUK_RPC_LOOKAHEAD]);
	/* The dialled connection failed or ended: an error kind. */
	void (*eof)(struct ruk_rpc_ep *ep, int kind);
	/* A connection passed its handshake: the peer's node id, 0 for an
	 * anonymous peer. The connection waits for ruk_rpc_enable. */
	void (*auth)(struct ruk_rpc_ep *ep, int peer);
	/* Listening side, with the peer's HELLO. 0: the op has called
	 * ruk_rpc_alloc_auth_response(hello, 0) and ruk_rpc_complete_auth and
	 * released hello; 1: no response could be made (the library closes
	 * the connection); 3: refused. The library releases hello on 1 and 3.
	 * may_accept 0 is never overturned. */
	int (*authenticate)(struct ruk_rpc_msg *hello, struct ruk_rpc_ep *ep, u64 peer_node_id,
			    int may_accept);
	void *unused[4]; /* must be NULL */
} rpc_ops;

/* The public head of an endpoint; private state follows. */
typedef struct ruk_rpc_ep {
	u32 flags;	  /* RUK_RPC_EP_AUTH_REQUIRED; other bits are the owner's */
	s32 refs;	  /* atomic; ruk_rpc_get and ruk_rpc_put */
	uintptr_t user[4]; /* the owner's words */
} ruk_rpc_ep;

/* Private part of a message. */
struct ruk_rpc_msg_link {
	union {
		struct ruk_rpc_msg *hnext; /* outstanding call: the hash chain */
		struct ruk_rpc_msg *reply; /* completed call: its reply */
	};
	struct ruk_list_head dl; /* the deadline list, then the done queue */
	u64 deadline_us;
	void *conn; /* the connection of a received message or a response */
	u8 *data;   /* contiguous data of a message allocated here */
	u32 flags;
	u32 acct; /* bytes counted in the endpoint's held input */
};

struct ruk_rpc_msg {
	struct ruk_msg msg;	    /* the runtime record; data through msg.get_chunk */
	struct ruk_rpc_ep *ep;	    /* held while the library ties the message to it */
	u32 status;		    /* a reply's status word; a response's error code */
	void (*done)(struct ruk_rpc_msg *reply);
	u32 expected_size;	    /* get_hdr messages: the frame length */
	uintptr_t user[4];	    /* the owner's words, copied into the reply */
	struct ruk_rpc_msg_link priv;
} __attribute__((aligned(16))); /* the data after it stays 16-byte aligned */
typedef struct ruk_rpc_msg ruk_rpc_msg;

/* ------------------------------------------------------------------ engine */

/* flags 0. 0, -RUK_ERR_INVAL or -RUK_ERR_NOMEM. */
int ruk_rpc_engine_init(struct ruk_process *p, ruk_rpc_engine *e, int flags);
/* All zero means none. */
void ruk_rpc_set_cluster_id(ruk_rpc_engine *e, const u8 id[16]);
/* The name of this engine's secret; NULL (the default) means the name given
 * to ruk_auth_init. 0 or -RUK_ERR_NOMEM. */
int ruk_rpc_set_auth_name(ruk_rpc_engine *e, const char *name);
/* Closes the endpoints still open (a level-2 line each), releases the
 * metrics registration and frees. Endpoints still referenced by messages
 * stay valid until their last reference goes. */
void ruk_rpc_engine_fini(ruk_rpc_engine *e);
/* A fresh id: this engine's instance and the next sequence. Any thread. */
void ruk_rpc_get_new_xid(ruk_rpc_engine *e, u8 id[16]);
/* Names kinds 1 to 5; "unknown" for any other, never NULL. */
const char *ruk_rpc_err_name(int kind);

/* Counters of an engine, read with relaxed loads. */
struct ruk_rpc_engine_stats {
	u64 calls;	  /* calls accepted */
	u64 replies;	  /* replies from peers handed to done callbacks */
	u64 connections;  /* connections that passed their handshake */
	u64 late_replies; /* replies without an outstanding call, dropped */
	u64 errors[RUK_RPC_ERR_KINDS]; /* by kind; [0] unused */
};
/* The counters of a finished engine read as zero. A statistics registry
 * shows them through ruk/rpc_stats.h. */
void ruk_rpc_engine_get_stats(const ruk_rpc_engine *e, struct ruk_rpc_engine_stats *out);

/* ---------------------------------------------------------------- endpoints */

/* An endpoint with one reference; NULL for an invalid parameter block (a
 * level-0 line names the slot), a non-NULL unused slot, or no memory. The
 * table is kept by pointer. */
ruk_rpc_ep *ruk_rpc_create(ruk_rpc_engine *e, const rpc_param *param, const rpc_ops *ops);

/* Dialling side. Type 1 (TCP) or 4 (carried over TCP); type 0 clears. */
int ruk_rpc_set_address(ruk_rpc_ep *ep, const ruk_netaddr *a);
/* A UNIX-domain path of at most 107 bytes (-RUK_ERR_INVAL otherwise); it
 * takes precedence over the address. flags 0. */
int ruk_rpc_set_local(ruk_rpc_ep *ep, const char *path, int flags);
/* The peer's node id (0 names none); the mode is recorded. */
int ruk_rpc_set_peer_id(ruk_rpc_ep *ep, u64 id, int mode);
/* Starts a dial when the endpoint is idle and returns; a failure arrives
 * through eof. -RUK_ERR_STOPPING closed, -RUK_ERR_INVAL no address. */
int ruk_rpc_connect(ruk_rpc_ep *ep);

/* Listening side, with SO_REUSEADDR. -RUK_ERR_STOPPING closed,
 * -RUK_ERR_EXISTS already listening, or the socket's error. */
int ruk_rpc_listen_ext(ruk_rpc_ep *ep, const ruk_netaddr *a);
/* Replaces a socket file already at the path and refuses any other kind of
 * file (-RUK_ERR_EXISTS) without touching it; close unlinks the socket file
 * it made. -RUK_ERR_INVAL for a path over 107 bytes. */
int ruk_rpc_listen_local(ruk_rpc_ep *ep, const char *path);
/* The bound address (port 0 resolved); -RUK_ERR_NOTFOUND when not
 * listening on TCP. */
int ruk_rpc_listen_addr(ruk_rpc_ep *ep, ruk_netaddr *out);

/* flags 0. Inside the auth op: that connection; elsewhere: every
 * authenticated connection of the endpoint. */
int ruk_rpc_enable(ruk_rpc_ep *ep, int flags);
/* Drops the endpoint's connections and completes its pending calls with 12;
 * keeps the address and the listener. Safe inside the endpoint's callbacks.
 * The reason is ignored; the type matches the eof op. */
#ifdef __cplusplus
void ruk_rpc_reset(ruk_rpc_ep *ep, int reason = 0);
#else
void ruk_rpc_reset(ruk_rpc_ep *ep, int reason);
#endif
/* Reset, stop listening, and drop the owner's reference. Idempotent. */
void ruk_rpc_close(ruk_rpc_ep *ep);
/* Frees the endpoint; runs from the last ruk_rpc_put. A bug stop while
 * references remain. */
void ruk_rpc_destroy(ruk_rpc_ep *ep);
/* Bytes of received messages not yet deaccounted. */
u64 ruk_rpc_input_held(ruk_rpc_ep *ep);

static inline void ruk_rpc_get(ruk_rpc_ep *ep)
{
	__atomic_fetch_add(&ep->refs, 1, __ATOMIC_RELAXED);
}

void ruk_rpc_put_underflow(ruk_rpc_ep *ep);

static inline void ruk_rpc_put(ruk_rpc_ep *ep)
{
	s32 old = __atomic_fetch_sub(&ep->refs, 1, __ATOMIC_ACQ_REL);
	if (unlikely(old < 1))
		ruk_rpc_put_underflow(ep);
	if (old == 1)
		ruk_rpc_destroy(ep);
}

/* ----------------------------------------------------------------- messages */

/* Tracked messages whose data follows the record. w_hdr writes the header
 * {size, type, zero id} and zeroes the body; output and aligned messages
 * are not zeroed (align: a power of two up to 4096). NULL for a size below
 * 24 or no memory. */
ruk_rpc_msg *ruk_rpc_alloc_msg_w_hdr(u32 type, u32 size);
ruk_rpc_msg *ruk_rpc_alloc_output_msg(u32 size);
ruk_rpc_msg *ruk_rpc_alloc_aligned_msg(u32 size, u32 align);
/* The data of a message this library allocated (offset 0: the header). */
void *ruk_rpc_msg_data(ruk_rpc_msg *m);
/* Frees a message's memory without running its destructor; a custom
 * destructor calls it last. */
void ruk_mr_free(struct ruk_msg *m);
/* Takes a received message's bytes off its endpoint's held count and drops
 * its endpoint reference; idempotent. */
void ruk_rpc_deaccount_msg(struct ruk_msg *m);

/* Sends a request. 0: accepted (done runs later); -RUK_ERR_STOPPING closed
 * endpoint; -RUK_ERR_INVAL too large, reserved type, header length other
 * than the size, or no address; -RUK_ERR_EXISTS an id equal to one still
 * outstanding. An all-zero id is replaced by a fresh one. */
int ruk_rpc_call(ruk_rpc_ep *ep, ruk_rpc_msg *m);
/* Dispatches a received frame: a reply to its call, a request to input.
 * The completion of messages that get_hdr supplies. */
void rpc_work_input(struct ruk_msg *m);

/* A response to req: size >= 24, header {size, the request's type, its id
 * with the reply bit}, body zeroed; it remembers req's connection. */
ruk_rpc_msg *ruk_alloc_response(ruk_rpc_msg *req, u32 size);
/* The status code a response carries (0 by default). */
void ruk_rpc_msg_set_error(ruk_rpc_msg *resp, u32 code);
/* Sends resp as the reply to req, setting its length, id and reply bit
 * whatever its header holds; req stays with the caller and must not have been
 * deaccounted. A reply whose connection has gone is dropped quietly. 0, or
 * -RUK_ERR_INVAL (resp stays with the caller) for a size outside 24 to the
 * largest frame or a reserved type. */
int ruk_rpc_respond(ruk_rpc_msg *req, ruk_rpc_msg *resp);
/* The same, and releases req in every case. */
int ruk_rpc_send(ruk_rpc_msg *req, ruk_rpc_msg *resp);

/* For the authenticate op: the ACCEPT answering `hello`; flags 0. NULL when
 * memory runs out. */
ruk_rpc_msg *ruk_rpc_alloc_auth_response(ruk_rpc_msg *hello, int flags);
/* Hands the response to the library, which sends it once the op returns 0. */
int ruk_rpc_complete_auth(ruk_rpc_ep *ep, ruk_rpc_msg *response);

RUK_EXTERN_C_END

#endif
