/*
 * Builds one RSA key and its self-signed "localhost" certificate on first use, shared through
 * key() and cert(), and makes TLS pairs over a socketpair or in-process duplex pipes. make_pair
 * trusts that certificate, gives it to the server and sets both roles with no I/O; connected_pair
 * then runs both handshakes at once, the server's in a background coroutine. Any failure aborts
 * the program.
 */
#include "ssl_testlib.h"

#include <cstdlib>
#include <sys/socket.h>

namespace tlstest {

namespace {

// Members initialise in declaration order, so cert is made only once key exists; a failure of
// either aborts.
struct identity {
	EVP_PKEY *key = ruk_gen_rsa_pkey(2048);
	X509 *cert = key ? ruk_create_cert(key, "localhost") : nullptr;
	identity()
	{
		if (!cert)
			abort();
	}
	~identity()
	{
		X509_free(cert);
		EVP_PKEY_free(key);
	}
};

identity &ident()
{
	static identity id;
	return id;
}

} // namespace

EVP_PKEY *key()
{
	return ident().key;
}

X509 *cert()
{
	return ident().cert;
}

std::string transport_name(transport t)
{
	return t == SOCKETPAIR ? "socketpair" : t == UPIPE ? "upipe" : "upipe1k";
}

void pair::close()
{
	if (server)
		ruk_co_file_close(server);
	if (client)
		ruk_co_file_close(client);
	server = client = nullptr;
}

pair make_pair(transport t)
{
	pair p;
	if (t == SOCKETPAIR) {
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
			abort();
		p.server = ruk_ssl_socket_from_fd(fds[0]);
		p.client = ruk_ssl_socket_from_fd(fds[1]);
	} else {
		ruk_co_file *a, *b;
		if (ruk_co_upipe_duplex(t == UPIPE ? 256 << 10 : 1024, &a, &b))
			abort();
		p.server = ruk_ssl_socket(a);
		p.client = ruk_ssl_socket(b);
	}
	// The client verifies the server: our own certificate is what it trusts.
	if (!p.server || !p.client || ruk_ssl_trust_cert(cert()) || ruk_ssl_socket_set_cert(p.server, cert(), key()) ||
	    ruk_ssl_socket_co_accept(p.server) || ruk_ssl_socket_co_connect(p.client))
		abort();
	return p;
}

pair connected_pair(transport t)
{
	pair p = make_pair(t);
	int server_r = -1;
	// The server's handshake runs in its own coroutine so both sides can progress; join comes
	// before server_r is read.
	background srv([&] { server_r = ruk_ssl_socket_handshake(p.server); });
	int client_r = ruk_ssl_socket_handshake(p.client);
	srv.join();
	if (server_r || client_r)
		abort();
	return p;
}

background::background(std::function<void()> fn, ruk_ctx *parent) : fn_(std::move(fn))
{
	ruk_co_create(parent, [](void *a) {
		auto *b = static_cast<background *>(a);
		b->fn_();
		b->done_ = true;
		ruk_co_event_signal(&b->ev_);
	}, this);
}

void background::join()
{
	ruk_co_event_wait(&ev_);
}

void sleep_ms(int ms)
{
	int32_t left = ms;
	ruk_co_wait_timeout(&left);
}

} // namespace tlstest
