/* Completion records for calls that must not block.
 *
 * The waiting party owns a ruk_async with its callback set and passes it to
 * a call that may have to wait. The callee then does one of three things:
 * - finishes at once: the record stays idle (state 0);
 * - queues the record on the object it waits for (ruk_async_enqueue, state 1)
 *   and later completes it (ruk_async_complete or ruk_async_wake_up), which
 *   sets state 0 or -1 with the error and calls the callback once;
 * - fails at once (ruk_async_fail_now): state -1 and the error, and no
 *   callback ever.
 * So after a call the caller waits for the callback only in state 1; in state
 * -1 the error is in the record and nothing will follow. A resumable call is
 * simply made again once the record is idle.
 *
 * A waiter list is a plain ruk_list_head owned by the object waited for.
 * Records are completed in the order they were queued. Everything here runs
 * on one thread (or one event loop); nothing locks.
 */
#ifndef EXTMAP_RUK_ASYNC_H
#define EXTMAP_RUK_ASYNC_H

#include <assert.h>
#include <stddef.h>

#include "ruk/list.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

enum ruk_async_state {
	RUK_ASYNC_IDLE = 0,    /* idle, or completed successfully */
	RUK_ASYNC_PENDING = 1, /* queued; the callback will be called */
	RUK_ASYNC_FAILED = -1, /* completed with the error in `error` */
};

typedef struct ruk_async ruk_async;
typedef void (*ruk_async_cb)(ruk_async *rec, u32 error);

struct ruk_async {
	s32 state;		    /* enum ruk_async_state */
	s32 error;		    /* the error kind when the state is -1 */
	ruk_async_cb callback;	    /* called at completion; set before queuing */
	u32 flags;		    /* request hints read by the callee */
	struct ruk_list_head link;  /* in the waiter list of the object waited for */
};

static_assert(offsetof(ruk_async, error) == 4, "error follows state");
static_assert(offsetof(ruk_async, callback) == 8, "callback is the third field");
static_assert(offsetof(ruk_async, flags) == 16, "flags follow the callback");
static_assert(offsetof(ruk_async, link) == 24, "link is last");
static_assert(sizeof(ruk_async) == 40, "five fields");

/* Queue `rec` at the tail of `list`: it must be idle with a callback set
 * (fatal stops); state 1. */
void ruk_async_enqueue(ruk_async *rec, struct ruk_list_head *list);

/* Complete a pending record (fatal stop otherwise): state -1 with `error`
 * when it is non-zero, else 0; then the callback with (rec, error). The
 * caller has already taken the record off its list. */
void ruk_async_complete(ruk_async *rec, u32 error);

/* Complete every record of `list` with `error`, in order. The list is moved
 * to a private head first, so a record queued again by a callback lands on
 * the emptied `list` and waits for the next wake-up. */
void ruk_async_wake_up(struct ruk_list_head *list, u32 error);

/* A callee that fails without queuing: state -1 and `error`, no callback. */
static inline void ruk_async_fail_now(ruk_async *rec, u32 error)
{
	rec->state = RUK_ASYNC_FAILED;
	rec->error = (s32)error;
}

RUK_EXTERN_C_END

#endif
