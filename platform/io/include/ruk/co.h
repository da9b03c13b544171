/* Coroutines on the event loops.
 *
 * A coroutine belongs to the loop that created it and runs on its stack of
 * 256 KiB until its function returns. Ready coroutines and jobs share one
 * FIFO run queue per loop: ruk_co_schedule() yields to the back of it.
 *
 * ruk_co_wakeup() reaches only a coroutine parked in ruk_co_wait() or
 * ruk_co_wait_timeout(); a wake-up of a coroutine that is not waiting has no
 * effect. Waking a coroutine of another loop posts it to that loop.
 *
 * Waits are allowed only in coroutines: a wait in a job, a timer callback, a
 * signal handler or on a thread that is not a loop is a bug stop naming the
 * call.
 *
 * Moving between threads: after ruk_co_migrate_* or ruk_move_* the code
 * continues on another OS thread, but the compiler may keep a thread-local
 * address computed before the call (errno is the common case: glibc declares
 * __errno_location const). Copy errno into a local before such a call, and
 * keep no pointer to a thread-local across it. Runtime calls return their
 * errors as values.
 */
#ifndef RUK_CO_H
#define RUK_CO_H

#include "errors.h"
#include "list.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
typedef struct ruk_co ruk_co;
typedef struct ruk_ctx ruk_ctx;

/* Queues a new coroutine at the tail of the current loop's run queue. Called
 * from a coroutine, job or timer callback. With a parent context the
 * coroutine gets its own child context of it; NULL means none. */
ruk_co *ruk_co_create(ruk_ctx *parent, void (*fn)(void *), void *arg);
/* Yields to the back of the run queue (no effect outside coroutines). */
void ruk_co_schedule(void);

/* Parks until woken; returns 0. */
int ruk_co_wait(void);
/* 0 when woken, with *ms set to the time left; RUK_WAIT_TIMEDOUT
 * (ruk/errors.h) at expiry, with *ms 0. NULL waits without limit. Also
 * serves as "sleep ms". */
int ruk_co_wait_timeout(int32_t *ms);
/* Any thread. */
void ruk_co_wakeup(ruk_co *co);

/* NULL outside coroutines. */
ruk_co *ruk_co_current(void);
/* 1 when called on a loop thread whose run queue holds nothing to run and
 * to which no other thread has posted anything: what the caller does next
 * delays nothing else that is ready. 0 elsewhere (also on worker threads). */
int ruk_co_loop_idle(void);
/* The running coroutine's wait link: put it on a wait queue before waiting,
 * take it off afterwards. */
struct ruk_list_head *ruk_co_wait_link(void);
/* Wakes every coroutine whose wait link is on q; the links stay. */
void ruk_co_waitqueue_wakeup_all(struct ruk_list_head *q);

void ruk_co_set_name_fixed(const char *static_name);
void ruk_co_set_name(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* NULL means the current coroutine. */
const char *ruk_co_name(const ruk_co *co);

/* Logs a line tagged with the current context's id. */
void ruk_co_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Logs, at level 0, every coroutine of the calling thread's process: name,
 * state, context id and frames. Called on a loop thread. */
void ruk_co_bt(void);

/* The calling thread continues as a coroutine of loop 0 of `p` (NULL: the
 * most recently started process) and returns to its own thread with
 * ruk_move_from_coroutine(). Called by a coroutine that runs on a worker
 * thread of a file-job pool, it takes that same coroutine to its home loop,
 * and ruk_move_from_coroutine() returns it to the same worker thread. */
void ruk_move_to_coroutine(struct ruk_process *p);
void ruk_move_from_coroutine(void);

RUK_EXTERN_C_END

#endif
