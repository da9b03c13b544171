/* A coroutine that waits on its own completion record.
 *
 * ruk_async_co pairs a ruk_async, whose callback async_co_wakeup signals the
 * coroutine event kept beside it, with a count of the work done since the
 * coroutine last waited or yielded. A coroutine passes &ctx.waiter to calls
 * that may have to wait and, when one leaves it pending, parks in
 * ruk_async_co_wait until the completion; long loops that never wait call
 * ruk_async_co_tick per item so the event loop is not held.
 *
 * The context belongs to one coroutine; the completion may come from any
 * thread (the event may be signalled from anywhere).
 */
#ifndef EXTMAP_RUK_ASYNC_CO_H
#define EXTMAP_RUK_ASYNC_CO_H

#include "ruk/co_sync.h"
#include "ruk/types.h"
#include "ruk_async.h"

RUK_EXTERN_C_BEGIN

/* Items handled without a wait before the coroutine yields once. */
#define RUK_ASYNC_CO_YIELD_EVERY 128

typedef struct ruk_async_co {
	ruk_async waiter;   /* callback async_co_wakeup */
	ruk_co_event event; /* signalled by the completion */
	u32 work;	    /* items since the last wait or yield */
} ruk_async_co;

/* An idle waiter with the callback set, the event clear, no work counted. */
void ruk_async_co_init(ruk_async_co *ctx);
/* The waiter's callback: signals the context's event. */
void async_co_wakeup(ruk_async *rec, u32 error);
/* Parks while the waiter is pending (from a coroutine), then clears the
 * event and the work count. Returns the waiter's state: 0, or -1 with the
 * error in the waiter. */
s32 ruk_async_co_wait(ruk_async_co *ctx);
/* Counts one item; every RUK_ASYNC_CO_YIELD_EVERY items without a wait the
 * coroutine yields once. */
void ruk_async_co_tick(ruk_async_co *ctx);

RUK_EXTERN_C_END

#endif
