// Internal wait API of the coroutine core, for the synchronisation objects
// (mutex, rwlock, condition, event, wait group, semaphore, barriers) and for
// file and socket waits.
//
// Model. A coroutine belongs to one loop and is resumed only by that loop's
// scheduler, after it has switched away. A wake-up on the loop's own thread
// moves a waiting coroutine to ready and queues it, with plain stores; one
// from another thread sends the loop a request for that wait, which the loop
// applies as it drains its inbox if the wait is still going on. So a wake-up
// that arrives between "publish as waiting" and the actual switch is kept,
// and never runs the coroutine twice or on two stacks.
//
// A wait, as an object implements it:
//
//	lock(object spin lock);
//	if (fast path succeeds) { unlock; return 0; }
//	ruk_co *self = ruk_co_prepare_wait("ruk_co_mutex_lock");  // bug stop if
//	        // waiting is not allowed here; publishes self as waiting
//	node = { self, granted = false };  put node on the object's wait list;
//	unlock(object spin lock);
//	int r = ruk_co_wait_prepared(deadline_us, cancelable);
//	lock(object spin lock);
//	if (!node.granted) take node off the list;   // timed out / cancelled
//	unlock(object spin lock);
//	return node.granted ? 0 : r;
//
// and a wake-up:
//
//	lock(object spin lock);
//	node = first waiter; take it off the list; node->granted = true;
//	ruk_co_wakeup(node->co);       // while still holding the lock
//	unlock(object spin lock);
//
// Rules:
//  - Call ruk_co_wakeup() for a node while holding the lock that guards the
//    node: the waiter cannot leave its wait (and its stack node cannot
//    vanish) before it has taken that lock. ruk_co_wakeup() never sleeps; at
//    most it writes the target loop's eventfd.
//  - The return value of ruk_co_wait_prepared() says why the coroutine was
//    resumed. A time-out or cancellation may race with a grant, so the node's
//    state, read under the object's lock, is the truth: a granted node means
//    the wait succeeded whatever r says.
//  - A prepared coroutine must park (ruk_co_wait_prepared) or undo the
//    preparation (ruk_co_unprepare_wait) before it does anything else that
//    could switch.
//  - Non-cancelable waits ignore contexts; pass 0 for "no deadline".
#pragma once

#include "ruk/co.h"
#include "ruk/context.h"
#include "ruk/types.h"

// Bug stop naming `call` unless the caller is a coroutine running on its loop
// (not in a job, timer callback, signal handler, foreign thread or a
// coroutine migrated to a worker thread).
void ruk_co_assert_wait_allowed(const char *call);

// Checks (as above) and publishes the running coroutine as waiting on `what`
// (shown by ruk_co_bt; a static string, normally the call's name). From here
// on a ruk_co_wakeup() of it from any thread is kept. Returns the coroutine.
ruk_co *ruk_co_prepare_wait(const char *what);

// Parks the prepared coroutine.
//  deadline_us: absolute, on the monotonic clock of ruk_co_now_us(); 0: none.
//  cancelable:  the deadline becomes min(deadline_us, the effective deadline
//               of the coroutine's context chain), and ruk_context_cancel()
//               of that context or an ancestor ends the wait.
// Returns 0 (woken), RUK_WAIT_TIMEDOUT (deadline) or RUK_WAIT_CANCELLED
// (cancelled). One timer is armed and the coroutine is linked into its
// context only for the duration of the wait; both are undone before it
// returns. If the context is already cancelled it returns RUK_WAIT_CANCELLED
// without parking (unless a wake-up already came).
int ruk_co_wait_prepared(u64 deadline_us, bool cancelable);

// Undoes ruk_co_prepare_wait() without waiting. If a wake-up already arrived
// it is consumed (one from the coroutine's own loop has queued it, so it
// yields once) and the call returns true; false otherwise.
bool ruk_co_unprepare_wait(void);

// Wakes a waiting (or prepared) coroutine from any thread; returns false,
// with no effect, if it was not waiting or another wake-up of the same wait
// came first. From another thread, true means the request was sent: a
// deadline or cancellation on the loop may still end that wait first.
// ruk_co_wakeup() is the void form.
bool ruk_co_wake(ruk_co *co);

// Monotonic clock in microseconds.
u64 ruk_co_now_us(void);
// Absolute deadline for a time-out in ms by pointer (NULL: 0, none).
u64 ruk_co_deadline_ms(const int32_t *ms);
// Writes the time left until deadline_us into *ms (0 after
// RUK_WAIT_TIMEDOUT); ms may be NULL.
void ruk_co_ms_left(int32_t *ms, u64 deadline_us, int result);

// Test hooks.
void ruk_co_test_set_stack_budget(long guarded_stacks); // < 0: back to the machine's
long ruk_co_test_guarded_stacks(void);			   // guarded stacks mapped now
bool ruk_co_test_stack_guarded(const ruk_co *co);
char *ruk_co_test_stack_low(const ruk_co *co); // lowest usable byte
