// TLS throughput side by side, both ends on one core, one operation moving a
// 128 KiB buffer from client to server under TLS 1.3 with AES-128-GCM:
//  (a) OpenSSL alone: one thread drives both ends of a socket pair with
//      non-blocking SSL_write and SSL_read;
//  (b) ruk_ssl_socket over a socket pair: this coroutine writes, a reader
//      coroutine on the same loop reads;
//  (c) the same over a duplex in-process pipe.
// The lines compare (b) and (c) with (a), ours as A: a ratio above 1.25 (less
// than 80 % of OpenSSL's throughput) points at a copy, a lost read-ahead or a
// wait per record. MiB/s of each side follow, and the raw AES-128-GCM rate of
// one core, which TLS cannot beat.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "ruk/pem.h"
#include "ruk/ssl.h"
#include "ssl_int.h"

namespace {

constexpr size_t op_bytes = 128 << 10;
constexpr const char *suite = "TLS_AES_128_GCM_SHA256";

ruk_process proc;
EVP_PKEY *g_key;
X509 *g_cert;

double mib_per_s(double ns_per_op)
{
	return ns_per_op > 0 ? double(op_bytes) / (1 << 20) / (ns_per_op * 1e-9) : 0;
}

// ------------------------------------------------------- (a) OpenSSL alone

struct raw_pair {
	SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
	SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
	SSL *server = nullptr, *client = nullptr;
	int fds[2] = {-1, -1};

	raw_pair()
	{
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds))
			ruk_fatal("socketpair");
		for (SSL_CTX *c : {sctx, cctx}) {
			SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
			SSL_CTX_set_read_ahead(c, 1);
		}
		// The client verifies the server as ours do, against the one
		// certificate it trusts.
		SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
		if (SSL_CTX_use_cert_and_key(sctx, g_cert, g_key, nullptr, 1) != 1 ||
		    X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), g_cert) != 1 ||
		    SSL_CTX_set_ciphersuites(cctx, suite) != 1)
			ruk_fatal("raw TLS context");
		server = SSL_new(sctx);
		client = SSL_new(cctx);
		SSL_set_fd(server, fds[0]);
		SSL_set_fd(client, fds[1]);
		SSL_set_accept_state(server);
		SSL_set_connect_state(client);
		int s = 0, c = 0;
		for (int i = 0; i < 100 && (s != 1 || c != 1); i++) {
			if (c != 1)
				c = SSL_do_handshake(client);
			if (s != 1)
				s = SSL_do_handshake(server);
		}
		if (s != 1 || c != 1)
			ruk_fatal("raw TLS handshake");
	}
	~raw_pair()
	{
		SSL_free(server);
		SSL_free(client);
		SSL_CTX_free(sctx);
		SSL_CTX_free(cctx);
		close(fds[0]);
		close(fds[1]);
	}

	// Writes the buffer on the client while reading on the server, until
	// all of it has arrived.
	void move(const char *src, char *dst)
	{
		size_t sent = 0, got = 0;
		while (got < op_bytes) {
			size_t n;
			if (sent < op_bytes && SSL_write_ex(client, src + sent, op_bytes - sent, &n))
				sent += n;
			while (got < op_bytes && SSL_read_ex(server, dst, op_bytes, &n))
				got += n;
		}
	}
};

// ---------------------------------------------------- (b), (c) our sockets

// The reading end: counts what arrives and signals when the target is met.
struct sink {
	ruk_co_file *f;
	u64 received = 0, target = 0;
	ruk_co_event met = RUK_CO_EVENT_INIT;
	std::vector<char> buf = std::vector<char>(op_bytes);
};

void reader_co(void *a)
{
	auto *s = static_cast<sink *>(a);
	s64 n;
	while ((n = ruk_co_file_read_ex(s->f, s->buf.data(), s->buf.size(), 0)) > 0)
		if ((s->received += (u64)n) >= s->target)
			ruk_co_event_signal(&s->met);
	ruk_co_file_close(s->f);
	s->f = nullptr;
	ruk_co_event_signal(&s->met);
}

struct our_pair {
	ruk_co_file *client;
	sink rx;

	our_pair(ruk_co_file *server_end, ruk_co_file *client_end)
		: client(ruk_ssl_socket(client_end)), rx{ruk_ssl_socket(server_end)}
	{
		if (!client || !rx.f || ruk_ssl_socket_set_cert(rx.f, g_cert, g_key) ||
		    SSL_set_ciphersuites(ruk::tls_ssl(client), suite) != 1 || ruk_ssl_socket_co_accept(rx.f) ||
		    ruk_ssl_socket_co_connect(client))
			ruk_fatal("TLS socket set-up");
		ruk_co_create(nullptr, reader_co, &rx);
		if (ruk_ssl_socket_handshake(client))
			ruk_fatal("handshake: %s", ruk_ssl_socket_last_write_err(client));
		if (strcmp(ruk_ssl_socket_get_cipher_name(client), suite))
			ruk_fatal("negotiated %s", ruk_ssl_socket_get_cipher_name(client));
	}
	~our_pair()
	{
		ruk_co_file_close(client);
		while (rx.f)
			ruk_co_event_wait(&rx.met);
	}

	void move(const char *src)
	{
		rx.target += op_bytes;
		ruk_co_event_reset(&rx.met);
		if (ruk_co_file_write_ex(client, src, op_bytes, 0) != (s64)op_bytes)
			ruk_fatal("write: %s", ruk_ssl_socket_last_write_err(client));
		while (rx.received < rx.target && rx.f) {
			ruk_co_event_wait(&rx.met);
			ruk_co_event_reset(&rx.met);
		}
	}
};

our_pair *socketpair_pair()
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
		ruk_fatal("socketpair");
	return new our_pair(ruk_co_file_alloc_socket(fds[0]), ruk_co_file_alloc_socket(fds[1]));
}

our_pair *upipe_pair()
{
	ruk_co_file *a, *b;
	if (ruk_co_upipe_duplex(256 << 10, &a, &b))
		ruk_fatal("upipe");
	return new our_pair(a, b);
}

// --------------------------------------------------------- raw AES-GCM

void print_aes_gcm_rate(const char *buf)
{
	static const unsigned char key[16] = {1}, iv[12] = {2};
	std::vector<unsigned char> out(op_bytes + 16);
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	int rounds = ruk::bench::config().quick ? 200 : 4000, n;
	auto t0 = std::chrono::steady_clock::now();
	for (int i = 0; i < rounds; i++) {
		EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, iv);
		EVP_EncryptUpdate(c, out.data(), &n, reinterpret_cast<const unsigned char *>(buf), (int)op_bytes);
		EVP_EncryptFinal_ex(c, out.data() + n, &n);
	}
	double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
	EVP_CIPHER_CTX_free(c);
	printf("aes-128-gcm EVP encryption on one core: %.0f MiB/s\n", mib_per_s(ns / rounds));
}

void bench_body()
{
	if (ruk_ssl_init())
		ruk_fatal("ruk_ssl_init");
	g_key = ruk_gen_rsa_pkey(2048);
	g_cert = g_key ? ruk_create_cert(g_key, "localhost") : nullptr;
	// Our clients verify the server, which shows this certificate.
	if (!g_cert || ruk_ssl_trust_cert(g_cert))
		ruk_fatal("certificate");
	std::vector<char> src(op_bytes, 't'), dst(op_bytes);
	raw_pair raw;
	if (strcmp(SSL_get_cipher_name(raw.client), suite))
		ruk_fatal("raw pair negotiated %s", SSL_get_cipher_name(raw.client));
	struct {
		const char *name, *label;
		our_pair *(*make)();
	} sides[] = {
		{"tls 128 KiB over a socket pair: ruk_ssl_socket coroutines vs OpenSSL in one thread",
		 "socket pair", socketpair_pair},
		{"tls 128 KiB: ruk_ssl_socket over an in-process pipe vs OpenSSL over a socket pair",
		 "in-process pipe", upipe_pair},
	};
	for (const auto &s : sides) {
		our_pair *ours = s.make();
		auto r = ruk::bench::compare(s.name, 2000, [&] { ours->move(src.data()); },
					     [&] { raw.move(src.data(), dst.data()); });
		printf("%s: ours %.0f MiB/s, OpenSSL %.0f MiB/s\n", s.label, mib_per_s(r.a_ns), mib_per_s(r.b_ns));
		delete ours;
	}
	print_aes_gcm_rate(src.data());
	X509_free(g_cert);
	EVP_PKEY_free(g_key);
	ruk_ssl_fini();
}

} // namespace

int main(int argc, char **argv)
{
	return ruk::bench::main_in_coroutine(argc, argv, &proc, bench_body);
}
