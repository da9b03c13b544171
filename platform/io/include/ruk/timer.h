/* Timers: caller-owned records of at most 64 bytes, armed in milliseconds.
 *
 * A timer belongs to the loop that armed it; arming from a thread that is not
 * a loop of the process puts it on loop 0. Re-arming a timer whose callback
 * is running on another loop leaves it on that loop, so the callbacks of one
 * timer never overlap.
 *
 * The callback runs on its loop like a job. Before calling it the loop takes
 * the timer out of its heap and clears its state; after the callback returns
 * the loop never touches the record again unless it was armed again, so a
 * callback may free the timer or make its memory inaccessible.
 *
 * del_timer_sync() cancels the timer and, if its callback is running on
 * another loop, waits until that callback has returned (a coroutine yields, a
 * thread sleeps). Called from the timer's own callback it cancels any re-arm
 * and returns at once. While it waits, a re-arm of the timer (by its callback
 * or anyone else) is cancelled too: its callback does not run again.
 * Rule: two callbacks must not cancel each other's timers with
 * del_timer_sync at the same time, as with any pair of locks taken in
 * opposite order.
 */
#ifndef RUK_TIMER_H
#define RUK_TIMER_H

#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;

typedef struct ruk_timer {
	void (*fn)(void *);
	void *arg;
	struct ruk_process *process;
	u64 deadline_us; /* monotonic clock */
	u32 state;	 /* lock and pending bits (atomic) */
	s32 loop;	 /* loop whose heap holds the timer */
	u32 heap_idx;
	u32 reserved;
	u64 seq; /* arming order: equal deadlines fire in it */
} ruk_timer;

/* Allowed before the loops start. */
void init_timer(struct ruk_process *p, ruk_timer *t, void (*fn)(void *), void *arg);
/* Arms or re-arms from any thread; 0 ms means the next loop pass. */
void mod_timer(ruk_timer *t, u32 ms);
void del_timer_sync(ruk_timer *t);
/* Armed and not yet fired. */
bool timer_pending(const ruk_timer *t);

RUK_EXTERN_C_END

#endif
