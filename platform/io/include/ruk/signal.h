/* Signals delivered to the event loop. */
#ifndef RUK_SIGNAL_H
#define RUK_SIGNAL_H

#include <signal.h>

#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;

/* Blocks the set in the calling thread; threads created later inherit it.
 * Programs call it before ruk_process_start. */
void ruk_signal_block(const sigset_t *set);
/* Runs fn(signo, arg) on loop 0, like a job, when a signal of the set
 * arrives. The loop threads block the set. 0 or a negative errno. */
int ruk_signal_add_handler(struct ruk_process *p, const sigset_t *set,
			   void (*fn)(int signo, void *arg), void *arg);

RUK_EXTERN_C_END

#endif
