// The BIO under a TLS socket's SSL object: one non-blocking call into the
// transport per OpenSSL read or write, straight into or out of OpenSSL's own
// buffer. It runs inside an SSL call, under the socket's SSL lock.
//
// -11 from the transport becomes a retry (the caller then waits for it), 0 the
// end of the stream; any other error is kept in the socket for the result.
#include <openssl/bio.h>

#include "ssl_int.h"

namespace ruk {

namespace {

tls_sock *sock_of(BIO *b)
{
	return static_cast<tls_sock *>(BIO_get_data(b));
}

int bio_read(BIO *b, char *buf, int len)
{
	tls_sock *t = sock_of(b);
	BIO_clear_retry_flags(b);
	s64 n = stream_read(t->inner, buf, (u64)len, RUK_CO_IO_NOWAIT);
	if (n > 0)
		return (int)n;
	if (n == 0) {
		t->bio_eof = true;
		return 0;
	}
	if (n == -EAGAIN)
		BIO_set_retry_read(b);
	else
		t->bio_err = (int)n;
	return -1;
}

int bio_write(BIO *b, const char *buf, int len)
{
	tls_sock *t = sock_of(b);
	BIO_clear_retry_flags(b);
	s64 n = stream_write(t->inner, buf, (u64)len, RUK_CO_IO_NOWAIT);
	if (n >= 0)
		return (int)n;
	if (n == -EAGAIN)
		BIO_set_retry_write(b);
	else
		t->bio_err = (int)n;
	return -1;
}

// OpenSSL asks BIO_eof after a read of 0 bytes: a yes makes an end without
// close_notify the TLS failure it reports by default.
long bio_ctrl(BIO *b, int cmd, long, void *)
{
	switch (cmd) {
	case BIO_CTRL_FLUSH:
		return 1;
	case BIO_CTRL_EOF:
		return sock_of(b)->bio_eof;
	default:
		return 0;
	}
}

} // namespace

BIO_METHOD *tls_bio_method_new()
{
	int type = BIO_get_new_index();
	BIO_METHOD *m = type < 0 ? nullptr : BIO_meth_new(type | BIO_TYPE_SOURCE_SINK, "ruk_co_file");
	if (m && BIO_meth_set_read(m, bio_read) && BIO_meth_set_write(m, bio_write) &&
	    BIO_meth_set_ctrl(m, bio_ctrl))
		return m;
	BIO_meth_free(m);
	return nullptr;
}

BIO *tls_bio_new(BIO_METHOD *m, tls_sock *t)
{
	BIO *b = BIO_new(m);
	if (b) {
		BIO_set_data(b, t);
		BIO_set_init(b, 1);
	}
	return b;
}

} // namespace ruk
