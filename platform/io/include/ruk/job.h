/* Jobs: caller-owned one-function work items run on an event loop.
 *
 * A job runs on the loop's own stack, not in a coroutine: it may create
 * coroutines, wake jobs, arm timers and terminate the process, but waiting
 * there is a bug stop.
 *
 * Wake-ups are never lost and merge while queued: every ruk_job_wakeup() is
 * followed by a run that starts after it; wake-ups that arrive while the job
 * is queued are served by that run; a wake-up during a run gives exactly one
 * more run. A job never runs on two loops at once.
 *
 * The home loop is the loop of the thread that called ruk_job_init(), or loop 0
 * when init ran on another thread. In a process of several loops, a job
 * initialised off the loops runs, when woken from a non-loop thread, on the
 * loops in turn (from a loop thread: on that loop).
 */
#ifndef RUK_JOB_H
#define RUK_JOB_H

#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;

/* Link of the loops' run queues and inboxes (internal). */
typedef struct ruk_runq_link {
	struct ruk_runq_link *next;
	u32 kind;
} ruk_runq_link;

typedef struct ruk_job {
	ruk_runq_link link;
	void (*fn)(void *);
	void *arg;
	struct ruk_process *process;
	s32 home;  /* loop index; -1: the loops in turn */
	u32 state; /* idle, queued, running, running-again (atomic) */
} ruk_job;

void ruk_job_init(struct ruk_process *p, ruk_job *job, void (*fn)(void *), void *arg);
/* Any thread. */
void ruk_job_wakeup(ruk_job *job);

RUK_EXTERN_C_END

#endif
