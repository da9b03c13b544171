/* Error space.
 *
 * Calls return 0 or a negative value. Two families share the negative range,
 * so a number alone does not say what failed: -12 is both -ENOMEM and
 * -RUK_ERR_CANCELLED, -13 both -EACCES and -RUK_ERR_TIMEDOUT. The values stay
 * as they are (callers, peers and stored files rely on them); which family a
 * call returns is fixed per call:
 *
 *  - Negative errno values, as Linux returns them (-24, -38, ...): the waits
 *    and try calls (ruk/co.h, co_sync.h, context.h; their results are named
 *    below), coroutine files and sockets (co_file.h, net.h but for its
 *    parsing and resolver), sync_io.h, filejob.h, dirent.h, random.h,
 *    secure.h, signal.h, sockcb.h, the log-file calls of log.h, and a TLS
 *    socket's transport failures (ssl.h).
 *
 *  - The runtime's own codes below, positive numbers that calls return
 *    negated (-RUK_ERR_NOSPACE is -5): parse.h, config_text.h, pem.h, ec.h,
 *    the completions of msg.h and sockio.h, net.h's address parsing and
 *    resolver, ssl.h's setters and -RUK_SSL_ERROR, rpc.h, auth.h, stats.h,
 *    and the storage components' own failures (the engine's stor_errors.h
 *    adds their codes from 500 up; a disk's negative errno passes through
 *    them unchanged). ruk_errno_to_err() converts a system errno into this
 *    space and ruk_strerror() names a code.
 *
 * Codes from 500 up belong to the storage components, except RUK_SSL_ERROR.
 */
#ifndef RUK_ERRORS_H
#define RUK_ERRORS_H

#include <errno.h>

#include "types.h"

RUK_EXTERN_C_BEGIN

/* Results of the waits and try calls, in the errno family. */
enum ruk_wait_result {
	RUK_WAIT_TIMEDOUT = -ETIMEDOUT,	 /* -110: the time-out or deadline passed */
	RUK_WAIT_CANCELLED = -ECANCELED, /* -125: the context was cancelled */
	RUK_WAIT_WOULDBLOCK = -EAGAIN,	 /* -11: busy, a try would have to wait */
};

enum ruk_err_code {
	RUK_ERR_ACCESS = 3,	/* access denied, wrong key */
	RUK_ERR_CLOSED = 4,	/* connection closed */
	RUK_ERR_NOSPACE = 5,	/* no space */
	RUK_ERR_IO = 6,		/* I/O error, short transfer, any other failure */
	RUK_ERR_NOTFOUND = 8,	/* not found */
	RUK_ERR_RETRY = 9,	/* retry */
	RUK_ERR_CONNRESET = 10, /* connection reset or refused */
	RUK_ERR_CANCELLED = 12, /* cancelled: a reset or close of its own endpoint */
	RUK_ERR_TIMEDOUT = 13,	/* timed out */
	RUK_ERR_STOPPING = 19,	/* stopping */
	RUK_ERR_LEASE = 20,	/* lease needed */
	RUK_ERR_BUSY = 22,	/* lock or mapping refused */
	RUK_ERR_NOTDIR = 24,	/* not a directory */
	RUK_ERR_ISDIR = 25,	/* is a directory */
	RUK_ERR_NOTEMPTY = 26,	/* not empty */
	RUK_ERR_BADDATA = 29,	/* invalid data */
	RUK_ERR_INVAL = 30,	/* invalid argument */
	RUK_ERR_MISMATCH = 32,	/* mismatch */
	RUK_ERR_NOMEM = 33,	/* out of memory or descriptors */
	RUK_ERR_ROFS = 36,	/* read-only */
	RUK_ERR_NOTSUP = 38,	/* not supported */
	RUK_ERR_EXISTS = 70,	/* exists */

	RUK_ERR_STORAGE_BASE = 500, /* 500 and up: storage components */

	RUK_SSL_ERROR = 99999, /* a TLS failure (ruk/ssl.h) */
};

/* Converts a positive errno (a negative one is taken as its absolute value)
 * into a runtime code; 0 stays 0, every errno not listed becomes RUK_ERR_IO. */
int ruk_errno_to_err(int err);

/* Text of a runtime code (positive or negated); never NULL. */
const char *ruk_strerror(int code);

RUK_EXTERN_C_END

#endif
