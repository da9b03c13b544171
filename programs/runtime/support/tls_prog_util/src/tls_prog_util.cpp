// Pieces shared by the TLS test programs.
#include "tls_prog_util.h"

#include <string.h>

#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/ssl.h>

int tls_hello_cb(ruk_co_file *, void *)
{
	return 1;
}

void tls_log_io_error(const char *what, ruk_co_file *f, bool is_read, long long rc)
{
	// This rc carries no errno, so the text is the socket's last TLS error for the direction; any
	// other rc is taken as a negated errno.
	if (rc == -RUK_SSL_ERROR)
		ruk_log(0, "%s: %s", what, is_read ? ruk_ssl_socket_last_read_err(f) : ruk_ssl_socket_last_write_err(f));
	else
		ruk_log(0, "%s: %lld (%s)", what, rc, strerror(int(-rc)));
}
