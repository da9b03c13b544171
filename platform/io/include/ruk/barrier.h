/* Barriers.
 *
 * Operation barrier (ruk_barrier): operations take a reference when they
 * start and drop it when they end; ruk_barrier_wait() returns only after
 * every reference taken before it started has been dropped. References are
 * counted in two epochs: a wait flips the current epoch and waits for the old
 * one to drain, so operations that start meanwhile never hold it up. Waits
 * run one after the other. ref and unref may be called from any thread; the
 * wait is a coroutine wait.
 *
 * Thread barrier (ruk_thread_barrier): a reusable meeting point of `parties`
 * OS threads, on a mutex and a condition variable. It blocks the calling
 * thread, also a loop thread.
 */
#ifndef RUK_BARRIER_H
#define RUK_BARRIER_H

#include <pthread.h>

#include "co_sync.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

typedef struct ruk_barrier {
	/* bit 0: current epoch; bits 1..31: references of epoch 0; bits
	 * 32..62: references of epoch 1 */
	u64 state;
	struct ruk_co_waiter *drainer; /* the wait draining the old epoch */
	ruk_co_mutex flip;	       /* serialises the waits */
} ruk_barrier;

void ruk_barrier_init(ruk_barrier *b);
void ruk_barrier_fini(ruk_barrier *b);
/* Returns the token to give back to ruk_barrier_unref(). */
u32 ruk_barrier_ref(ruk_barrier *b);
void ruk_barrier_unref(ruk_barrier *b, u32 token);
void ruk_barrier_wait(ruk_barrier *b);

typedef struct ruk_thread_barrier {
	pthread_mutex_t mtx;
	pthread_cond_t cond;
	u32 parties;
	u32 arrived;
	u64 round;
} ruk_thread_barrier;

void ruk_thread_barrier_init(ruk_thread_barrier *b, u32 parties);
/* Returns when `parties` threads have called it in this round. */
void ruk_thread_barrier_wait(ruk_thread_barrier *b);
void ruk_thread_barrier_fini(ruk_thread_barrier *b);

RUK_EXTERN_C_END

#endif
