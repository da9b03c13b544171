// TLS sockets: the shared context, the socket record, roles, settings,
// getters and close. The handshake and the transfers are in ssl_io.cpp.
#include <arpa/inet.h>
#include <mutex>
#include <new>
#include <openssl/err.h>
#include <string>

#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/net.h"
#include "ruk/ssl.h"
#include "ssl_int.h"

namespace ruk {

namespace {

// The shared context. g_mu guards the count and both objects; a socket holds
// its own reference on the context through its SSL object.
std::mutex g_mu;
int g_refs = 0;
SSL_CTX *g_ctx = nullptr;
BIO_METHOD *g_bio = nullptr;
std::atomic<long> g_live{0}; // sockets not yet freed
ruk_alloc_site g_sock_site;

void spin_lock_cb(void *l)
{
	static_cast<spinlock *>(l)->lock();
}

void spin_unlock_cb(void *l)
{
	static_cast<spinlock *>(l)->unlock();
}

bool two_way(const ruk_co_file *f)
{
	return f->kind == FK_SOCKET || (f->kind == FK_UPIPE && f->rx && f->tx);
}

bool is_ip_literal(const char *s)
{
	unsigned char a[sizeof(struct in6_addr)];
	return inet_pton(AF_INET, s, a) == 1 || inet_pton(AF_INET6, s, a) == 1;
}

SSL_CTX *make_ctx()
{
	SSL_CTX *ctx = SSL_CTX_new(TLS_method());
	if (!ctx)
		return nullptr;
	SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	// Without renegotiation a write never has to read once the handshake
	// is done, so the two directions never wait on each other.
	SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
	SSL_CTX_set_read_ahead(ctx, 1);
	SSL_CTX_set_client_hello_cb(ctx, tls_hello_trampoline, nullptr);
	SSL_CTX_set_default_verify_paths(ctx); // a missing store only fails verification
	return ctx;
}

// Runs fn(t) under the SSL lock while the handshake has not begun: 0 when it
// returns true, else -30.
template <class Fn>
int before_handshake(ruk_co_file *f, Fn fn)
{
	tls_sock *t = tls_of(f);
	if (!t)
		return -RUK_ERR_INVAL;
	spin_guard g(t->ssl_lock);
	if (t->started || t->ssl_closed)
		return -RUK_ERR_INVAL;
	ERR_clear_error();
	bool ok = fn(t);
	ERR_clear_error();
	return ok ? 0 : -RUK_ERR_INVAL;
}

// A cipher string naming the TLS 1.2 ciphers of sk in their order.
std::string cipher_string(STACK_OF(SSL_CIPHER) *sk)
{
	std::string s;
	for (int i = 0; i < sk_SSL_CIPHER_num(sk); i++) {
		const SSL_CIPHER *c = sk_SSL_CIPHER_value(sk, i);
		if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) // a TLS 1.3 suite
			continue;
		if (!s.empty())
			s += ':';
		s += SSL_CIPHER_get_name(c);
	}
	return s;
}

// A name of the session, fixed once the handshake is done (renegotiation is
// off): no lock needed. "(NONE)" before.
const char *session_name(ruk_co_file *f, const char *(*name)(const SSL *))
{
	tls_sock *t = tls_of(f);
	const char *n = t && t->hs.load(std::memory_order_acquire) == HS_DONE ? name(t->ssl) : nullptr;
	return n ? n : "(NONE)";
}

int set_role(ruk_co_file *f, tls_role role)
{
	tls_sock *t = tls_of(f);
	if (!t)
		return -RUK_ERR_INVAL;
	spin_guard g(t->ssl_lock);
	int none = ROLE_NONE;
	if (t->ssl_closed || !t->role.compare_exchange_strong(none, role))
		return -RUK_ERR_INVAL;
	if (role == ROLE_CLIENT)
		SSL_set_connect_state(t->ssl);
	else
		SSL_set_accept_state(t->ssl);
	return 0;
}

} // namespace

int tls_hello_trampoline(SSL *ssl, int *alert, void *)
{
	auto *t = static_cast<tls_sock *>(SSL_get_app_data(ssl));
	if (!t || !t->hello_cb || t->hello_cb(t, t->hello_arg) == 1)
		return SSL_CLIENT_HELLO_SUCCESS;
	*alert = SSL_AD_HANDSHAKE_FAILURE;
	return SSL_CLIENT_HELLO_ERROR;
}

void tls_free(tls_sock *t)
{
	SSL_free(t->ssl);
	stream_unpin(t->inner);
	t->~tls_sock();
	ruk_free(t);
	g_live.fetch_sub(1, std::memory_order_release);
}

// Order: no more calls into OpenSSL, then the transport's waiters go, then
// the socket is marked closing, so an operation that ends meanwhile cannot
// free it while this still uses it.
int tls_close(ruk_co_file *f)
{
	auto *t = static_cast<tls_sock *>(f);
	{
		spin_guard g(t->ssl_lock);
		t->ssl_closed = true;
		// One attempt at close_notify: the transport never waits here, and
		// with a record still half sent OpenSSL sends nothing.
		if (t->hs.load(std::memory_order_acquire) == HS_DONE) {
			ERR_clear_error();
			SSL_shutdown(t->ssl);
			ERR_clear_error();
		}
	}
	stream_abort(t->inner);
	bool idle;
	{
		spin_guard g(t->lock);
		t->closing = true;
		idle = t->inflight == 0;
		ruk_co_cond_broadcast(&t->hs_cond);
	}
	if (idle)
		tls_free(t);
	return 0;
}

SSL *tls_ssl(ruk_co_file *f)
{
	tls_sock *t = tls_of(f);
	return t ? t->ssl : nullptr;
}

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_ssl_init(void)
{
	std::lock_guard lk(g_mu);
	if (g_refs) {
		g_refs++;
		return 0;
	}
	g_ctx = make_ctx();
	g_bio = g_ctx ? tls_bio_method_new() : nullptr;
	ERR_clear_error();
	if (!g_bio) {
		SSL_CTX_free(g_ctx);
		g_ctx = nullptr;
		return -RUK_ERR_NOMEM;
	}
	g_refs = 1;
	return 0;
}

void ruk_ssl_fini(void)
{
	std::lock_guard lk(g_mu);
	RUK_ASSERT(g_refs > 0);
	if (--g_refs)
		return;
	long open_tls_sockets = g_live.load(std::memory_order_acquire);
	RUK_BUG_ON(open_tls_sockets != 0);
	SSL_CTX_free(g_ctx);
	BIO_meth_free(g_bio);
	g_ctx = nullptr;
	g_bio = nullptr;
}

int ruk_ssl_trust_cert(X509 *cert)
{
	if (!cert)
		return -RUK_ERR_INVAL;
	std::lock_guard lk(g_mu);
	if (!g_ctx)
		return -RUK_ERR_INVAL;
	// The store takes its own reference and ignores a certificate it holds.
	bool ok = X509_STORE_add_cert(SSL_CTX_get_cert_store(g_ctx), cert) == 1;
	ERR_clear_error();
	return ok ? 0 : -RUK_ERR_NOMEM;
}

ruk_co_file *ruk_ssl_socket(ruk_co_file *inner)
{
	if (!inner || !two_way(inner))
		return nullptr;
	SSL *ssl = nullptr;
	BIO *bio = nullptr;
	tls_sock *t = nullptr;
	{
		std::lock_guard lk(g_mu);
		if (!g_ctx)
			return nullptr;
		ssl = SSL_new(g_ctx);
		void *mem = ssl ? __ruk_zmalloc(&g_sock_site, tls_sock_tag, 0, sizeof(tls_sock)) : nullptr;
		t = mem ? new (mem) tls_sock : nullptr;
		bio = t ? tls_bio_new(g_bio, t) : nullptr;
	}
	if (!bio) {
		ERR_clear_error();
		SSL_free(ssl);
		if (t) {
			t->~tls_sock();
			ruk_free(t);
		}
		return nullptr;
	}
	t->kind = FK_TLS;
	t->fd = inner->fd; // for ruk_co_file_fd; the transport owns it
	ruk_list_init(&t->close_wait);
	ruk_list_init(&t->rd.waiters);
	ruk_list_init(&t->wr.waiters);
	t->inner = inner;
	t->ssl = ssl;
	SSL_set_bio(ssl, bio, bio);
	SSL_set_app_data(ssl, t);
	ruk_co_cond_init(&t->hs_cond, &t->lock, spin_lock_cb, spin_unlock_cb);
	stream_pin(inner);
	g_live.fetch_add(1, std::memory_order_relaxed);
	return t;
}

ruk_co_file *ruk_ssl_socket_from_fd(int fd)
{
	ruk_co_file *inner = ruk_co_file_alloc_socket(fd);
	if (!inner)
		return nullptr;
	ruk_co_file *f = ruk_ssl_socket(inner);
	if (!f)
		delete inner; // never registered: the record goes, the descriptor stays
	return f;
}

int ruk_ssl_socket_co_connect(ruk_co_file *f)
{
	return set_role(f, ROLE_CLIENT);
}

int ruk_ssl_socket_co_accept(ruk_co_file *f)
{
	return set_role(f, ROLE_SERVER);
}

// OpenSSL replaces the TLS 1.2 list before it finds it empty and refuses the
// string, which would leave the socket with TLS 1.3 alone: the list in force
// before the call is set back.
int ruk_ssl_socket_set_ciphers(ruk_co_file *f, const char *list)
{
	if (!list)
		return -RUK_ERR_INVAL;
	return before_handshake(f, [list](tls_sock *t) {
		STACK_OF(SSL_CIPHER) *before = sk_SSL_CIPHER_dup(SSL_get_ciphers(t->ssl));
		bool ok = before && SSL_set_cipher_list(t->ssl, list) == 1;
		if (!ok && before)
			SSL_set_cipher_list(t->ssl, cipher_string(before).c_str());
		sk_SSL_CIPHER_free(before);
		return ok;
	});
}

int ruk_ssl_socket_set_proto_version(ruk_co_file *f, int min, int max)
{
	auto valid = [](int v) { return v == 0 || (v >= TLS1_VERSION && v <= TLS1_3_VERSION); };
	if (!valid(min) || !valid(max) || (min && max && min > max))
		return -RUK_ERR_INVAL;
	return before_handshake(f, [=](tls_sock *t) {
		return SSL_set_min_proto_version(t->ssl, min) && SSL_set_max_proto_version(t->ssl, max);
	});
}

int ruk_ssl_socket_set_server_name(ruk_co_file *f, const char *host)
{
	if (!host || !*host)
		return -RUK_ERR_INVAL;
	bool ip = is_ip_literal(host);
	return before_handshake(f, [=](tls_sock *t) {
		X509_VERIFY_PARAM *param = SSL_get0_param(t->ssl);
		bool ok = ip ? SSL_set_tlsext_host_name(t->ssl, nullptr) && SSL_set1_host(t->ssl, nullptr) &&
				       X509_VERIFY_PARAM_set1_ip_asc(param, host)
			     : SSL_set_tlsext_host_name(t->ssl, host) &&
				       X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) &&
				       SSL_set1_host(t->ssl, host);
		return ok;
	});
}

int ruk_ssl_socket_set_no_verify(ruk_co_file *f)
{
	return before_handshake(f, [](tls_sock *t) {
		t->no_verify = true;
		return true;
	});
}

// A store of its own holding cert alone. Partial chains are allowed so that
// a certificate another CA issued anchors itself: the store has no issuer of
// it, and must not need one.
int ruk_ssl_socket_trust_only(ruk_co_file *f, X509 *cert)
{
	if (!cert)
		return -RUK_ERR_INVAL;
	X509_STORE *store = X509_STORE_new();
	bool ok = store && X509_STORE_add_cert(store, cert) == 1 &&
		  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) == 1;
	ERR_clear_error();
	int rc = -RUK_ERR_NOMEM;
	if (ok) // the socket takes its own reference on the store
		rc = before_handshake(f, [store](tls_sock *t) { return SSL_set1_verify_cert_store(t->ssl, store) == 1; });
	X509_STORE_free(store);
	return rc;
}

int ruk_ssl_socket_set_hello_cb(ruk_co_file *f, int (*cb)(ruk_co_file *, void *), void *arg)
{
	return before_handshake(f, [=](tls_sock *t) {
		t->hello_cb = cb;
		t->hello_arg = arg;
		return true;
	});
}

int ruk_ssl_socket_set_cert(ruk_co_file *f, X509 *cert, EVP_PKEY *key)
{
	if (!cert || !key)
		return -RUK_ERR_INVAL;
	// Checks that the key matches and takes references on both.
	return before_handshake(f, [=](tls_sock *t) {
		return SSL_use_cert_and_key(t->ssl, cert, key, nullptr, 1) == 1;
	});
}

const char *ruk_ssl_socket_get_cipher_name(ruk_co_file *f)
{
	return session_name(f, [](const SSL *s) { return SSL_get_cipher_name(s); });
}

const char *ruk_ssl_socket_get_cipher_version(ruk_co_file *f)
{
	return session_name(f, SSL_get_version);
}

const char *ruk_ssl_socket_last_read_err(ruk_co_file *f)
{
	tls_sock *t = tls_of(f);
	return t ? t->rd_text : "";
}

const char *ruk_ssl_socket_last_write_err(ruk_co_file *f)
{
	tls_sock *t = tls_of(f);
	return t ? t->wr_text : "";
}

} // extern "C"
