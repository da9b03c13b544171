/* Descriptor registration on an event loop.
 *
 * A record watches one descriptor, level-triggered: a callback runs while its
 * condition holds and its interest is on, so a read callback that takes one
 * datagram is called again for the next. Interest bits are RUK_IO_READ and
 * RUK_IO_WRITE (ruk/context.h). The callbacks run on the loop that
 * registered: the calling loop thread if it belongs to the process, else
 * loop 0.
 *
 * Threads. Every call is made from a job, coroutine or callback on a loop of
 * the process; ruk_ioconn_set_events and ruk_ioconn_unregister on the
 * record's own loop. Anything else is a bug stop naming the call, with two
 * exceptions: ruk_ioconn_register also works between ruk_process_init and
 * ruk_process_start (the record goes on loop 0), and ruk_ioconn_unregister
 * works while no loop runs: before ruk_process_start from the thread that
 * owns the process, and from any thread once ruk_process_wait has returned
 * and before ruk_process_fini. It then removes the descriptor from the loop
 * and runs destroy inside the call.
 */
#ifndef RUK_IOCONN_H
#define RUK_IOCONN_H

#include "context.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
typedef struct ruk_ioconn ruk_ioconn;

/* Either callback may be NULL; destroy(arg), if given, runs once after
 * unregistering. NULL when the record cannot be made. */
ruk_ioconn *ruk_ioconn_register(struct ruk_process *p, int fd, u32 events,
				void (*on_read)(ruk_ioconn *c, void *arg),
				void (*on_write)(ruk_ioconn *c, void *arg), void (*destroy)(void *arg),
				void *arg);
/* The interest from now on, also for events the loop has already collected. */
void ruk_ioconn_set_events(ruk_ioconn *c, u32 events);
/* Safe inside the record's own callbacks: no callback runs after it returns,
 * and destroy(arg) runs once the running callback has returned. The
 * descriptor is not closed. */
void ruk_ioconn_unregister(ruk_ioconn *c);
int ruk_ioconn_fd(const ruk_ioconn *c);

RUK_EXTERN_C_END

#endif
