/* File-job pools and moving coroutines off the event loop.
 *
 * A pool is a set of worker threads with one FIFO queue, plus a private queue
 * per worker for hash migration. Workers run file jobs (blocking calls and
 * CPU work) and migrated coroutines. Every runtime process has a pool of its
 * own, made by ruk_process_start.
 *
 * A coroutine on a worker may make blocking system calls, do CPU work,
 * unlock, signal and wake; a wait there is a bug stop (waits happen back on
 * the loop).
 */
#ifndef RUK_FILEJOB_H
#define RUK_FILEJOB_H

#include "list.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
struct ruk_job;
typedef struct ruk_file_job_pool ruk_file_job_pool;

typedef struct ruk_file_job {
	void (*fn)(void *);
	void *arg;
	struct ruk_job *completion; /* woken after fn returned; may be NULL */
	u32 state;		    /* internal: idle, queued, running */
	struct ruk_list_head link;  /* internal: queue link */
} ruk_file_job;

/* The pool of a started process (NULL before ruk_process_start). */
ruk_file_job_pool *ruk_process_file_job_pool(struct ruk_process *p);
/* Grows or shrinks the pool while jobs run; a leaving thread finishes its
 * current job first. n 0 counts as 1. Returns 0 or a negative errno. */
int ruk_file_job_set_threads(ruk_file_job_pool *pool, u32 n);
u32 ruk_file_job_nr_threads(const ruk_file_job_pool *pool);

/* A private pool of one thread named `name` (truncated to 15 characters). */
int ruk_file_job_conn_start(struct ruk_process *p, const char *name, ruk_file_job_pool **out);
/* Runs the queued jobs, posts their completions, joins the threads and frees
 * the pool. */
void ruk_file_job_conn_stop(ruk_file_job_pool *pool);

/* Tracked memory; never NULL. */
ruk_file_job *ruk_file_job_alloc(void (*fn)(void *), void *arg);
void ruk_file_job_free(ruk_file_job *job);
/* For jobs embedded in another record. */
void ruk_file_job_init(ruk_file_job *job, void (*fn)(void *), void *arg);
/* Runs fn(arg) on a thread of `pool`, then wakes `completion` (a job the
 * submitter initialised on its own process, so it runs on its loop). Any
 * thread. The job must not be queued already. */
void ruk_file_job_submit(ruk_file_job_pool *pool, ruk_file_job *job, struct ruk_job *completion);

/* From a coroutine: runs fn on the process's pool and waits, cancelably, for
 * its result. Cancellation (RUK_WAIT_CANCELLED) or the deadline
 * (RUK_WAIT_TIMEDOUT) while the job is still queued unlinks it: it never
 * runs. A job that already runs is waited for and its result returned. */
int ruk_co_filejob_cancelable(int (*fn)(void *), void *arg);

/* The running coroutine continues on a worker thread of `pool` (NULL: the
 * process's pool), or back on its home loop. Migrating to a worker while on
 * one, or back while on the loop, does nothing (logged at level 7). */
void ruk_co_migrate_to_thread(ruk_file_job_pool *pool);
void ruk_co_migrate_from_thread(void);
/* The worker is hash modulo the thread count: the same hash gives the same
 * worker while the count is unchanged. */
void ruk_co_migrate_to_thread_hash(ruk_file_job_pool *pool, u32 hash);

RUK_EXTERN_C_END

#endif
