// Helpers shared by the TLS and PEM tests.
#pragma once

#include <functional>
#include <string>

#include "ruk/pem.h"
#include "ruk/ruk_io.h"
#include "ruk/ssl.h"

namespace tlstest {

// A 2048-bit key and its self-signed certificate for "localhost", made once
// per process.
EVP_PKEY *key();
X509 *cert();

// The transports a TLS pair runs over.
enum transport { SOCKETPAIR, UPIPE, UPIPE_SMALL };
std::string transport_name(transport t);

// A connected pair: `server` (with the certificate and the server role) and
// `client` (client role), the certificate trusted (ruk_ssl_trust_cert). No
// I/O has happened yet.
struct pair {
	ruk_co_file *server = nullptr;
	ruk_co_file *client = nullptr;
	void close();
};
// Aborts the test program when the pair cannot be made.
pair make_pair(transport t);
// A pair whose handshake is done, from a coroutine.
pair connected_pair(transport t);

// Runs fn in a coroutine of the calling coroutine's loop (in a child of
// `parent` when given) and returns at once; done() is true once fn has
// returned. The destructor joins.
struct background {
	explicit background(std::function<void()> fn, ruk_ctx *parent = nullptr);
	~background() { join(); }
	background(const background &) = delete;
	background &operator=(const background &) = delete;
	bool done() const { return done_; }
	// Parks until fn has returned.
	void join();

private:
	std::function<void()> fn_;
	ruk_co_event ev_ = RUK_CO_EVENT_INIT;
	bool done_ = false;
};

// Runs fn with the calling coroutine in a fresh child context that ends after
// ms (0: never) and returns fn's result.
template <class Fn>
auto with_timeout(int ms, Fn fn)
{
	ruk_ctx *prev = ruk_co_get_ctx();
	ruk_ctx *c = ruk_context_alloc_child();
	if (ms)
		ruk_context_set_timeout(c, ms);
	ruk_co_set_ctx(c);
	auto r = fn();
	ruk_co_set_ctx(prev);
	ruk_context_put(c);
	return r;
}

// Sleeps ms in a coroutine.
void sleep_ms(int ms);

} // namespace tlstest
