/* Cluster authentication: per-peer contexts that prove, in both directions,
 * that the two sides hold the same cluster secret.
 *
 * Secrets. A key file holds lines "<name> <secret in hex>" (blank lines and
 * lines starting with '#' are skipped; a name is 1 to 255 printable bytes
 * without spaces, a secret 32 to 256 hex digits; a name may appear once). The
 * file is named by the argument of ruk_auth_init or else by the environment
 * variable RUK_AUTH_KEY_FILE; it must be a regular file that neither group
 * nor others may read or write. There is no built-in secret and no default
 * file. Secrets live only in memory that is cleared on release; no log line
 * or error text shows a secret or a token.
 *
 * Exchange. Tokens are RUK_AUTH_TOKEN_SIZE bytes: version 1, step, 32 bytes.
 * With K = HMAC-SHA256(secret, "ruk-auth-v1" || name):
 *   1. the dialler's first request carries no data; its reply T1 is a fresh
 *      nonce Nd;
 *   2. the acceptor given T1 replies T2, its own nonce Na;
 *   3. the dialler given T2 replies T3 = HMAC(K, "dialler" || Nd || Na);
 *   4. the acceptor checks T3: verified (result 3) with the reply
 *      T4 = HMAC(K, "acceptor" || Nd || Na), or failed (result 4), no reply;
 *   5. the dialler checks T4: verified (result 3) or failed (result 4).
 * The acceptor proves nothing before the dialler has, and the two proofs
 * carry different labels, so neither can be reflected back as the other.
 *
 * Submit completes inside the call: it fills the request's result fields and
 * calls `complete` before it returns; the completion owns the request and
 * frees it with ruk_free_auth_req. A wrong step, side or length, or any token
 * after the exchange has ended, completes with the error flag set.
 *
 * Threads: the key table is guarded by a lock, so every call may come from
 * any thread; one context is used by one thread at a time.
 */
#ifndef RUK_AUTH_H
#define RUK_AUTH_H

#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

#define RUK_AUTH_KEY_FILE_ENV "RUK_AUTH_KEY_FILE"
#define RUK_AUTH_TOKEN_SIZE 34
#define RUK_AUTH_REQ_MAX 64 /* largest request data */

/* Bits of a context's state word; its low byte is the step. */
#define RUK_AUTH_STATE_VERIFIED 0x10000u
#define RUK_AUTH_STATE_FAILED 0x20000u
#define RUK_AUTH_STATE_STEP 0xffu

/* Sides. */
#define RUK_AUTH_SIDE_ACCEPT 0
#define RUK_AUTH_SIDE_DIAL 1

/* Results of a finished exchange. */
#define RUK_AUTH_RESULT_VERIFIED 3
#define RUK_AUTH_RESULT_FAILED 4

struct ruk_auth_ctx_priv;
typedef struct ruk_auth_req ruk_auth_req;

typedef struct ruk_auth_ctx {
	u32 state; /* step in the low byte, VERIFIED or FAILED; a dialler starts at 1 */
	u32 side;  /* RUK_AUTH_SIDE_ACCEPT or RUK_AUTH_SIDE_DIAL */
	int (*submit)(struct ruk_auth_ctx *ctx, ruk_auth_req *req);
	struct ruk_auth_ctx_priv *priv;
} ruk_auth_ctx;

struct ruk_auth_req {
	void *owner;
	int done;      /* the exchange has ended: see result */
	int error;     /* the request was refused: wrong step, side or length */
	int result;    /* with done: RUK_AUTH_RESULT_VERIFIED or _FAILED */
	u8 *reply;     /* the token to send to the peer, NULL for none */
	u32 reply_len; /* 0 or RUK_AUTH_TOKEN_SIZE */
	void (*complete)(ruk_auth_req *req);
	/* Private. */
	u32 len;
	u8 data[RUK_AUTH_REQ_MAX];
	u8 reply_buf[RUK_AUTH_TOKEN_SIZE];
};

/* Loads the key file (NULL: the environment setting), checks that
 * cluster_name has a secret and makes it the program's default name; flags 0.
 * Each successful call replaces the key table (contexts already made keep
 * their keys). Negated runtime codes (ruk/errors.h): -RUK_ERR_NOTFOUND no
 * file set or no such name, -RUK_ERR_ACCESS not a regular file or open to
 * group or others, -RUK_ERR_BADDATA malformed (the log names the line),
 * -RUK_ERR_NOMEM out of memory, -RUK_ERR_INVAL bad arguments. After a
 * failure authentication stays requested but unavailable: every context
 * request fails. */
int ruk_auth_init(const char *cluster_name, const char *key_file, int flags);
/* Clears the key table and the default name: authentication is no longer
 * requested. */
void ruk_auth_fini(void);
/* ruk_auth_init has been called (successfully or not) since the last fini. */
bool ruk_auth_requested(void);

/* A context for the secret of `name` (looked up in the table, never used as a
 * path), or NULL with a level-2 line when the name has no secret, the file is
 * missing or invalid, or memory runs out. The table is loaded from the
 * environment setting at the first context when ruk_auth_init never ran. */
ruk_auth_ctx *ruk_alloc_auth_ctx_by_name(const char *name, int side);
/* The same for the name given to ruk_auth_init; NULL when there is none. */
ruk_auth_ctx *ruk_alloc_auth_ctx_default(int side);
/* Accepts NULL; clears the key. */
void ruk_free_auth_ctx(ruk_auth_ctx *ctx);

/* A request carrying a copy of `data`; NULL when len exceeds RUK_AUTH_REQ_MAX
 * or memory runs out. */
ruk_auth_req *ruk_alloc_auth_req(void *owner, const void *data, u32 len);
void ruk_free_auth_req(ruk_auth_req *req);
/* ctx->submit(ctx, req): 0 after the completion has run, -RUK_ERR_INVAL (no
 * completion) for a NULL argument. */
int ruk_auth_submit(ruk_auth_ctx *ctx, ruk_auth_req *req);

RUK_EXTERN_C_END

#endif
