/* Coroutine contexts: values, deadlines and cancellation.
 *
 * A context is reference-counted and has a parent. A coroutine created with a
 * parent context gets its own child context of it. Value lookups walk the
 * chain while a set stays local; the effective deadline is the minimum along
 * the chain; cancelling a context reaches every descendant.
 *
 * Cancelable waits (the _cancelable calls and ruk_co_io_wait_cancelable)
 * end with RUK_WAIT_TIMEDOUT (ruk/errors.h) at min(explicit time-out,
 * effective deadline) and with RUK_WAIT_CANCELLED when their context is
 * cancelled. Other waits ignore contexts. Calls on streams and TLS sockets
 * made after the deadline give RUK_WAIT_TIMEDOUT without trying
 * (ruk/co_file.h).
 */
#ifndef RUK_CONTEXT_H
#define RUK_CONTEXT_H

#include "errors.h"
#include "mem.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

typedef struct ruk_ctx ruk_ctx;
typedef struct ruk_co_file ruk_co_file;

/* These act on the current coroutine's own context, made if it has none. */
void ruk_co_ctx_id(const char *id);
/* Replacing a key in the same context destroys the old value. */
void ruk_co_ctx_set_val(int key, void *val, void (*dtor)(void *));
void *ruk_co_ctx_get_val(int key);
/* The tag is logged when this deadline ends a wait. */
void ruk_co_ctx_set_timeout_(int ms, const char *site_tag);
#define ruk_co_ctx_set_timeout(ms) ruk_co_ctx_set_timeout_((ms), RUK_SITE_TAG)

/* Takes a reference on ctx and drops the old one; NULL clears. */
void ruk_co_set_ctx(ruk_ctx *ctx);
/* The current coroutine's context, without a reference (NULL outside). */
ruk_ctx *ruk_co_get_ctx(void);

/* A child of the current coroutine's context, with one reference. */
ruk_ctx *ruk_context_alloc_child(void);
void ruk_context_set_timeout(ruk_ctx *ctx, int ms);
void ruk_context_cancel(ruk_ctx *ctx);
/* Value destructors run once, when the last reference goes. */
void ruk_context_put(ruk_ctx *ctx);

/* Readiness bits of ruk_co_io_wait_cancelable and ruk_ioconn (ruk/ioconn.h):
 * the EPOLLIN and EPOLLOUT values. */
#define RUK_IO_READ 0x1u
#define RUK_IO_WRITE 0x4u

/* Waits for the events of f; with f NULL it waits for nothing and ends only
 * by *ms (NULL: none), the context deadline (RUK_WAIT_TIMEDOUT) or
 * cancellation (RUK_WAIT_CANCELLED). *ms is left with the time that
 * remained. */
int ruk_co_io_wait_cancelable(ruk_co_file *f, u32 events, int32_t *ms);

RUK_EXTERN_C_END

#endif
