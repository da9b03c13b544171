/* Runtime process: event-loop threads, one-shot calls and life cycle.
 *
 * A ruk_process record is owned by the caller (static, local or from
 * ruk_process_alloc_). Several processes may live in one program. Life cycle:
 * init (no thread yet) -> start (loop threads) -> terminate (from anywhere,
 * idempotent) -> wait (joins the loops, returns exit_status) -> fini.
 *
 * Termination runs the termination jobs on loop 0 while the other loops still
 * run, so they may cancel timers with del_timer_sync; then every loop stops.
 * Pending timers never fire afterwards, queued jobs are dropped and parked
 * coroutines are abandoned, never resumed; fini frees their stacks.
 *
 * exit() may be called from any thread: a loop, a coroutine, a timer
 * callback, a completion, a file-job worker or a thread inside
 * ruk_move_to_coroutine. The program ends with exactly that status while the
 * other runtime threads keep running, because the runtime's global state
 * (registries, allocator bookkeeping, log sinks) is never destroyed and the
 * log is written unbuffered, so nothing is left to flush.
 *
 * RUK_NR_EVLOOPS, read by init: unset -> 1; N >= 1 -> N (at most 64);
 * 0 -> max(2, min(online CPUs, 8)); anything else -> 1 with a warning.
 */
#ifndef RUK_PROCESS_H
#define RUK_PROCESS_H

#include "mem.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_job;
struct ruk_process_priv;

typedef struct ruk_process {
	int exit_status; /* written by the program, returned by ruk_process_wait */
	struct ruk_process_priv *priv;
} ruk_process;

/* 0, or non-zero on failure. Creates no thread. */
int ruk_process_init_(ruk_process *p, const char *site_tag);
#define ruk_process_init(p) ruk_process_init_((p), RUK_SITE_TAG)

/* Heap form of init and fini; free also terminates and waits if needed. */
ruk_process *ruk_process_alloc_(const char *site_tag);
#define ruk_process_alloc() ruk_process_alloc_(RUK_SITE_TAG)
void ruk_process_free(ruk_process *p);

/* Starts the loop threads: loop 0 is named thread_name, loop i the name with
 * i appended. Callable from any thread. 0, or non-zero on failure. */
int ruk_process_start(ruk_process *p, const char *thread_name);
/* Safe from any thread, job, coroutine, timer callback or signal handler. */
void ruk_process_terminate(ruk_process *p);
/* Blocks until every loop thread has ended; returns p->exit_status. */
int ruk_process_wait(ruk_process *p);
/* Releases everything: no thread, descriptor or mapping is left behind. */
void ruk_process_fini(ruk_process *p);

/* Runs `job` on loop 0 when the process terminates, before the loops stop. */
void ruk_add_termination_job(ruk_process *p, struct ruk_job *job);

/* One-shot calls on a loop of `p` (the caller's loop when called on one,
 * else loop 0), from any thread; never run inside the caller. */
void ruk_call_in_job(ruk_process *p, void (*fn)(void *), void *arg);
void ruk_call_in_job2(ruk_process *p, void (*fn)(void *, void *), void *a, void *b);

u32 ruk_process_nr_evloops(const ruk_process *p);
/* Index of the running loop, -1 on any other thread. */
int ruk_evloop_index(void);
/* Process of the running loop thread or coroutine; NULL elsewhere. */
ruk_process *ruk_process_current(void);
bool ruk_in_coroutine(void);

/* Names the calling thread; truncated to the kernel's 15 characters. */
void ruk_thread_setname(const char *name);

RUK_EXTERN_C_END

#endif
