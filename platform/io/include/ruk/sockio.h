/* Framed-message sockets.
 *
 * A sockio carries whole messages (ruk/msg.h) over a connected stream socket.
 * The runtime never interprets a header: it reads in_hdr bytes and asks the
 * owner's get_msg for a message whose size and rx_off say how much follows;
 * the owner writes its own headers into the data it sends.
 *
 * Receive. Frames are delivered whole and in order through the message's
 * own `complete` callback (err 0, sock set); a delivered message belongs to
 * the owner. A NULL from get_msg refuses the frame and ends the connection
 * with -29. A frame that does not arrive whole is never delivered; its
 * message is released with ruk_free_msg.
 *
 * Send. ruk_sockio_send queues a message (FIFO) and the socket owns it from
 * then on: complete runs exactly once, never inside the call, with err 0
 * after its last byte has left or -4 when the socket ended first.
 *
 * End. closed(s, code) runs once: 0 after ruk_sock_abort or when the peer
 * closed at a frame boundary, -4 when it closed inside a frame, -10 on a
 * reset, -29 for a refused frame, else -ruk_errno_to_err(errno). After closed
 * no callback of the socket runs, and the record is freed once the outermost
 * callback on the stack has returned: the owner must not use the pointer
 * after its closed has run.
 *
 * Threads. A socket belongs to the loop of the thread that called
 * ruk_sockio_fdinit (loop 0 when that thread is no loop); every call comes
 * from that loop's thread and every callback runs there. A call from
 * elsewhere is a bug stop naming the call, except ruk_sock_abort once the
 * process has been waited for.
 */
#ifndef RUK_SOCKIO_H
#define RUK_SOCKIO_H

#include "msg.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
typedef struct ruk_sockio ruk_sockio;

/* The public head; private state follows. */
struct ruk_sockio {
	/* A received header (in_hdr bytes): the message to fill, or NULL to
	 * refuse the frame. */
	ruk_msg *(*get_msg)(ruk_sockio *s, const void *hdr);
	/* The end of the connection, with its code. */
	void (*closed)(ruk_sockio *s, int err);
	/* The output queue drained after a send had to wait; may be NULL. */
	void (*write_wakeup)(ruk_sockio *s);
	void *arg; /* the owner's word */
};

/* in_hdr is 1 to 256 bytes. Makes fd non-blocking and owns it from then on.
 * NULL on failure; the descriptor is then left to the caller. */
ruk_sockio *ruk_sockio_fdinit(struct ruk_process *p, int fd, u32 in_hdr, u32 out_hdr);
/* Registers on the loop and starts reading; messages sent before are queued.
 * -22 unless get_msg and closed are set. */
int ruk_sockio_start(ruk_sockio *s);
/* Queues m; a message shorter than out_hdr, or one whose I/O count was
 * started (send its clones), is a bug stop. Returns 0. */
int ruk_sockio_send(ruk_sockio *s, ruk_msg *m);
/* Queued bytes not yet written. */
u64 ruk_sockio_out_bytes(const ruk_sockio *s);
/* Idempotent and safe inside any callback of the socket: closes the
 * descriptor, completes the queued messages with -4, releases a partly
 * received message and calls closed(s, 0) inside the call. */
void ruk_sock_abort(ruk_sockio *s);
/* TCP_NODELAY and SO_PRIORITY 6; ignored on sockets that are not TCP. */
void ruk_sock_high_prio(ruk_sockio *s);
/* One level-2 log line: name, id and text, the peer, queued output, bytes in
 * and out, and for TCP the kernel's rtt, retransmits, unacked and cwnd. */
void ruk_sockio_health_report(ruk_sockio *s, const char *name, const char *text, u32 id);

RUK_EXTERN_C_END

#endif
