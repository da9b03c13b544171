/* TLS sockets.
 *
 * A TLS socket is a coroutine file (ruk/co_file.h) over a two-way stream: a
 * socket, a socketpair end or an end of a duplex in-process pipe. It owns that
 * transport. The ordinary calls work on it: ruk_co_file_read_ex, _write_ex,
 * _read, _write, _readv, _writev, _shutdown, _close and
 * ruk_co_io_wait_cancelable.
 *
 * Set-up. ruk_ssl_init() makes the one TLS context that every socket shares
 * (any TLS version OpenSSL's configuration allows, renegotiation off, the
 * default trust store, which honours SSL_CERT_FILE and SSL_CERT_DIR). Before
 * any I/O a socket gets its role (ruk_ssl_socket_co_connect or _co_accept,
 * which only record it) and its settings; the handshake runs at the first
 * read or write in either direction, and a setter called after that gives
 * -RUK_ERR_INVAL.
 *
 * Verification. Every client socket verifies the server's certificate chain
 * against the trust store (the default one above, plus the certificates the
 * program added with ruk_ssl_trust_cert; or, on a socket pinned with
 * ruk_ssl_socket_trust_only, its one certificate instead) and, when it was
 * given a server name, the certificate's names against that name. A chain
 * that does not verify (untrusted, expired, wrong name) fails the handshake
 * with -99999 and a text that names the reason. Talking to an unverified server takes an
 * explicit ruk_ssl_socket_set_no_verify on that socket. A server never asks
 * for a client certificate.
 *
 * Streams. A read returns at least 1 byte, or 0 once the peer sent
 * close_notify; a write moves the whole buffer or fails. Results:
 *   bytes       the transfer;
 *   0           end of stream (reads);
 *   -99999      (-RUK_SSL_ERROR) a TLS failure: handshake, alert, verification,
 *               a bad record, or an end without close_notify; the direction's
 *               ruk_ssl_socket_last_*_err() names it;
 *   -errno      the transport failed (-32, -104, ...), or -9 after close;
 *   RUK_WAIT_TIMEDOUT, RUK_WAIT_CANCELLED (ruk/errors.h)
 *               the coroutine context's deadline or cancellation.
 * A failed handshake fails both directions with the same result. A read or
 * handshake wait ended by RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED can be
 * resumed by the next call. A write that fails once OpenSSL has its bytes
 * (its wait ended by RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED, or the
 * transport failed) may leave an encrypted record half sent, so every later
 * write gives that same error; reads go on. A write stopped before, while it
 * waited for the handshake, fails only itself.
 *
 * Threading. The two directions run independently: a writer waiting for the
 * transport never delays a reader. The sockets may be shared by coroutines of
 * several loops; calls that wait are made from coroutines. The setters and
 * getters need no coroutine.
 *
 * Ending. ruk_co_file_shutdown(SHUT_WR or SHUT_RDWR) sends close_notify,
 * waiting for it under the context, then shuts the transport down (an
 * in-process pipe has no shutdown: the close_notify alone ends the peer's
 * reads). ruk_co_file_close makes one attempt at close_notify without waiting,
 * closes the transport, wakes the coroutines still waiting on the socket with
 * -9 and frees the socket once they have left.
 */
#ifndef RUK_SSL_H
#define RUK_SSL_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "co_file.h"
#include "errors.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

/* Counted: each call needs a ruk_ssl_fini. Needs no runtime process. 0 or a
 * negative runtime code. */
int ruk_ssl_init(void);
/* The last matching call releases the shared context; a TLS socket still open
 * then is a bug stop. */
void ruk_ssl_fini(void);

/* Adds cert to the trust store that every client socket verifies against:
 * a CA, or a server's own self-signed certificate. It stays until the last
 * ruk_ssl_fini; adding one twice is harmless. Any thread. 0, or
 * -RUK_ERR_INVAL for a NULL cert or before ruk_ssl_init, -RUK_ERR_NOMEM when
 * OpenSSL cannot take it. */
int ruk_ssl_trust_cert(X509 *cert);

/* A TLS socket over `inner`, which it owns from here on. NULL (inner stays the
 * caller's) before ruk_ssl_init or when inner is not a two-way stream: a
 * listener, an AIO or pooled file, a kernel pipe end, an end of a one-way
 * in-process pipe, or another TLS socket. */
ruk_co_file *ruk_ssl_socket(ruk_co_file *inner);
/* ruk_co_file_alloc_socket(fd), then ruk_ssl_socket. On failure NULL, and fd
 * stays open and the caller's. */
ruk_co_file *ruk_ssl_socket_from_fd(int fd);

/* Set the client or the server role and return 0; the handshake comes with
 * the first I/O. -RUK_ERR_INVAL for a second role or a file that is not a
 * TLS socket. */
int ruk_ssl_socket_co_connect(ruk_co_file *f);
int ruk_ssl_socket_co_accept(ruk_co_file *f);
/* Runs the handshake now, or waits for the one in progress: 0, or the error
 * the first I/O would give. From a coroutine. */
int ruk_ssl_socket_handshake(ruk_co_file *f);

/* The setters apply to the coming handshake. Each gives 0, or
 * -RUK_ERR_INVAL for a file that is not a TLS socket, bad arguments, or a
 * handshake already started. */
/* TLS 1.2 and below (the TLS 1.3 suites stay): 0 when at least one cipher of
 * the list applies; otherwise -RUK_ERR_INVAL and the previous list stays in
 * force. */
int ruk_ssl_socket_set_ciphers(ruk_co_file *f, const char *list);
/* Versions 0x301 (TLS 1.0) to 0x304 (TLS 1.3), 0 for no bound. */
int ruk_ssl_socket_set_proto_version(ruk_co_file *f, int min, int max);
/* Sends it as SNI (not an IP literal, which SNI cannot carry) and, on a
 * client, checks the peer's certificate against it: a name against its DNS
 * names, an IP literal against its IP addresses. */
int ruk_ssl_socket_set_server_name(ruk_co_file *f, const char *host);
/* Client side: the handshake takes whatever certificate the server shows,
 * checking neither its chain nor its names. Only for a peer whose identity
 * does not matter; the caller says why where it calls this. No effect on a
 * server. */
int ruk_ssl_socket_set_no_verify(ruk_co_file *f);
/* Client side: cert (referenced) is this socket's only trust anchor, in place
 * of the system store and ruk_ssl_trust_cert's; names are checked only against
 * a server name that was set. -RUK_ERR_NOMEM when OpenSSL cannot take it. */
int ruk_ssl_socket_trust_only(ruk_co_file *f, X509 *cert);
/* Server side: cb runs on the loop inside the handshake for each ClientHello
 * and must not wait or call into this socket. 1 accepts the hello; any other
 * value refuses it, and the handshake fails with -99999 on both sides. */
int ruk_ssl_socket_set_hello_cb(ruk_co_file *f, int (*cb)(ruk_co_file *f, void *arg), void *arg);
/* The certificate and its private key (the client certificate on a client).
 * The socket takes its own references. -RUK_ERR_INVAL when the key does not
 * match. */
int ruk_ssl_socket_set_cert(ruk_co_file *f, X509 *cert, EVP_PKEY *key);

/* OpenSSL's names ("ECDHE-RSA-AES256-GCM-SHA384", "TLSv1.2"); "(NONE)"
 * before the handshake has completed. Never NULL. */
const char *ruk_ssl_socket_get_cipher_name(ruk_co_file *f);
const char *ruk_ssl_socket_get_cipher_version(ruk_co_file *f);
/* The text of the last -99999 of that direction, "" when there was none;
 * never NULL. Valid until the next call in that direction, or close. */
const char *ruk_ssl_socket_last_read_err(ruk_co_file *f);
const char *ruk_ssl_socket_last_write_err(ruk_co_file *f);

RUK_EXTERN_C_END

#endif
