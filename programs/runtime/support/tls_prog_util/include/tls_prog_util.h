/* Pieces shared by the TLS test programs. */
#ifndef TLS_PROG_UTIL_H
#define TLS_PROG_UTIL_H

#include <ruk/co_file.h>

/* The servers' client-hello callback: accepts every hello (returns 1). */
int tls_hello_cb(ruk_co_file *f, void *arg);

/* Logs "<what>: <reason>" at level 0 for a failed transfer of `f` that
 * returned rc: the direction's TLS error text for -99999 (is_read picks the
 * direction), else the errno's text. */
void tls_log_io_error(const char *what, ruk_co_file *f, bool is_read, long long rc);

#endif
