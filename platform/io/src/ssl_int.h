// The record of a TLS socket, shared by its sources (ssl.cpp: set-up,
// settings and close; ssl_io.cpp: handshake and transfers; ssl_bio.cpp: the
// transport under OpenSSL).
//
// Lock order: the file's `lock` before `ssl_lock`. Neither is held across a
// wait.
#pragma once

#include <atomic>
#include <cerrno>
#include <openssl/ssl.h>

#include "co_file_int.h"
#include "ruk/co_sync.h"

namespace ruk {

// Allocation tag of the socket record, for the tests' leak checks.
inline constexpr char tls_sock_tag[] = "ruk_ssl_socket";

enum tls_role : int { ROLE_NONE, ROLE_CLIENT, ROLE_SERVER };

// Handshake states. IDLE again after a wait of the driving call ended by the
// context: the next call resumes it.
enum hs_state : int { HS_IDLE, HS_RUNNING, HS_DONE, HS_FAILED };

inline constexpr size_t tls_text_len = 256;

struct tls_sock : ruk_co_file {
	ruk_co_file *inner = nullptr; // the transport, owned
	SSL *ssl = nullptr;

	// Guards every call into ssl, the fields below up to `texts`, and the
	// texts. Held only across one non-blocking OpenSSL call.
	spinlock ssl_lock;
	bool started = false;	 // the handshake has begun: settings are fixed
	bool ssl_closed = false; // close has begun: no more calls into ssl
	bool no_verify = false;	 // the owner opted out of verifying the server
	int bio_err = 0;	 // the transport's error in the current call (-errno)
	bool bio_eof = false;	 // the transport reached its end
	int (*hello_cb)(ruk_co_file *, void *) = nullptr;
	void *hello_arg = nullptr;
	char rd_text[tls_text_len] = {}; // the last -99999 of each direction
	char wr_text[tls_text_len] = {};
	char hs_text[tls_text_len] = {}; // the failed handshake's

	// Set once under ssl_lock, read anywhere.
	std::atomic<int> role{ROLE_NONE};
	// The write direction's final error (a record left half sent).
	std::atomic<int> wr_dead{0};

	// The file's `lock` guards inflight, closing and these; hs_cond waits
	// on it.
	std::atomic<int> hs{HS_IDLE}; // DONE and FAILED are final
	int hs_err = 0;
	ruk_co_cond hs_cond;
};

inline tls_sock *tls_of(ruk_co_file *f)
{
	return f && f->kind == FK_TLS ? static_cast<tls_sock *>(f) : nullptr;
}

// Frees the socket once it is closed and no operation is in flight (ssl.cpp).
void tls_free(tls_sock *t);

// An operation in flight: close frees the socket only after the last one.
struct tls_op {
	tls_sock *t;
	int err = 0; // -9: the socket is closing, nothing was counted

	explicit tls_op(tls_sock *s) : t(s)
	{
		spin_guard g(t->lock);
		if (t->closing)
			err = -EBADF;
		else
			t->inflight++;
	}
	~tls_op()
	{
		if (err)
			return;
		bool last;
		{
			spin_guard g(t->lock);
			last = --t->inflight == 0 && t->closing;
		}
		if (last)
			tls_free(t);
	}
	tls_op(const tls_op &) = delete;
	tls_op &operator=(const tls_op &) = delete;
};

// The transport's BIO (ssl_bio.cpp): read and write are the inner file's
// non-blocking forms.
BIO_METHOD *tls_bio_method_new();
BIO *tls_bio_new(BIO_METHOD *m, tls_sock *t);

// The shared context's client-hello callback calls the socket's own.
int tls_hello_trampoline(SSL *ssl, int *alert, void *arg);

// The SSL object of a TLS file, for the benchmark's cipher choice; NULL for
// other files.
SSL *tls_ssl(ruk_co_file *f);

} // namespace ruk
