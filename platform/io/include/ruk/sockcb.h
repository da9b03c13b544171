/* Callback listeners and connectors.
 *
 * A listener accepts connections on its loop and hands each descriptor to a
 * callback; a connector dials one connection and reports it to its `done`
 * callback. Both run their callbacks on the loop of the thread that started
 * them (loop 0 when that thread is no loop of the process), and their calls
 * follow the thread rules of ruk/ioconn.h: ruk_socklisten_unregister and
 * ruk_sockconnect_abort also work from any thread once the process has been
 * waited for.
 */
#ifndef RUK_SOCKCB_H
#define RUK_SOCKCB_H

#include <sys/socket.h>

#include "net.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
typedef struct ruk_socklisten ruk_socklisten;

/* The accepted descriptor belongs to the callback: close-on-exec and in
 * blocking mode, as accept gives it (ruk_sockio_fdinit makes it
 * non-blocking). peer is NULL when it is not known. */
typedef void (*ruk_socklisten_cb)(ruk_socklisten *l, int fd, const struct sockaddr *peer,
				  socklen_t peer_len);

/* The public head; private state follows. */
struct ruk_socklisten {
	void *arg; /* the owner's word */
};

/* Flags of ruk_socklisten_start. */
#define RUK_SOCKLISTEN_NODELAY 0x1u /* accepted TCP sockets get TCP_NODELAY */

/* The record only; NULL for a bad address or when memory runs out. */
ruk_socklisten *ruk_socklisten_alloc(const ruk_netaddr *a);
ruk_socklisten *ruk_socklisten_alloc_sa(const struct sockaddr *sa, socklen_t len,
					ruk_socklisten_cb accepted);
/* Socket, SO_REUSEADDR (not for UNIX paths), bind and listen with SOMAXCONN,
 * from any thread, so a caller off the loop learns the result; start then
 * registers the open socket. 0 or a negative errno; -22 when already open. */
int ruk_socklisten_open(ruk_socklisten *l);
/* The listening descriptor, -1 before it is open. */
int ruk_socklisten_fd(const ruk_socklisten *l);
/* Opens the socket unless ruk_socklisten_open did, then registers. A non-NULL
 * cb replaces the one given at alloc; no callback at all, or an unknown flag,
 * gives -22. 0 or a negative errno. */
int ruk_socklisten_start(struct ruk_process *p, ruk_socklisten *l, u32 flags,
			 ruk_socklisten_cb cb);
/* Closes the listening socket; the record goes once the running callback has
 * returned. Safe inside the listener's own callback; also frees (and closes)
 * a listener that was never started. */
void ruk_socklisten_unregister(ruk_socklisten *l);

/* The public head of a connect; private state follows. */
typedef struct ruk_sockconnect {
	ruk_netaddr bind_addr; /* type 0: no bind */
	void (*done)(struct ruk_sockconnect *h);
	void *arg; /* the owner's words */
	s64 data;
	int fd;	 /* the connecting socket; the connected descriptor on success */
	int err; /* 0, or a positive errno */
} ruk_sockconnect;

/* The record and a non-blocking socket for the address; NULL on failure. */
ruk_sockconnect *ruk_sockconnect_init(struct ruk_process *p, const ruk_netaddr *a);
ruk_sockconnect *ruk_sockconnect_init_sa(struct ruk_process *p, const struct sockaddr *sa,
					 socklen_t len);
/* Binds to bind_addr when set, then connects. 0, or a negative errno when
 * nothing was started (done is then never called). After 0, done runs exactly
 * once on the loop, never inside this call. On success err is 0 and fd is the
 * connected (non-blocking) descriptor, which from then on belongs to the
 * callback; on failure err is the positive errno, the socket is closed and fd
 * is -1. The record is freed when done returns. */
int ruk_sockconnect_start(ruk_sockconnect *h);
/* Stops watching the connect; accepted inside done. */
void ruk_sockconnect_unregister(ruk_sockconnect *h);
/* Closes the socket and calls done with err before it returns; the handle is
 * gone afterwards and no later callback comes. A handle that was never
 * started is freed without a callback. */
void ruk_sockconnect_abort(ruk_sockconnect *h, int err);

/* The positive errno of the calling thread's last failed socket call. */
int ruk_sock_errno(void);

RUK_EXTERN_C_END

#endif
