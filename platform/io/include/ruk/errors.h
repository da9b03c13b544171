/* Error space.
 *
 * Calls return 0 or a negative value. Two spaces share the negative range:
 *
 *  - Negative errno values, returned by system-call-like calls and by waits:
 *    -110 (ETIMEDOUT) a wait timed out, -125 (ECANCELED) it was cancelled,
 *    -11 (EAGAIN) a try-lock found the lock busy; other -errno values as
 *    Linux returns them (-24, -38, ...).
 *
 *  - The runtime's own codes below, positive numbers that components return
 *    negated (-RUK_ERR_NOSPACE is -5). ruk_errno_to_err() converts a system
 *    errno into this space and ruk_strerror() names a code.
 *
 * Codes from 500 up belong to the storage components, except RUK_SSL_ERROR.
 */
#ifndef RUK_ERRORS_H
#define RUK_ERRORS_H

#include "types.h"

RUK_EXTERN_C_BEGIN

enum ruk_err_code {
	RUK_ERR_ACCESS = 3,	/* access denied, wrong key */
	RUK_ERR_CLOSED = 4,	/* connection closed */
	RUK_ERR_NOSPACE = 5,	/* no space */
	RUK_ERR_IO = 6,		/* I/O error, short transfer, any other failure */
	RUK_ERR_NOTFOUND = 8,	/* not found */
	RUK_ERR_RETRY = 9,	/* retry */
	RUK_ERR_CONNRESET = 10, /* connection reset or refused */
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
