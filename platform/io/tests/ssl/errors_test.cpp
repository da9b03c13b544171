// TLS socket results: transport failures keep their errno and TLS failures
// are -99999 with a text; deadlines and cancellation, with late data kept out
// of a timed-out read; a write interrupted inside OpenSSL fails its direction
// for good while reads go on; settings and their refusals; verification of
// the server by every client, pinned or not; and no leak over many
// connections.
#include <cstring>
#include <fcntl.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "ssl_int.h"
#include "ssl_testlib.h"

namespace {

using tlstest::background;
using tlstest::with_timeout;

// A TLS client over one end of a socket pair; the other end stays a plain
// socket file for the test to play the peer with.
struct raw_peer {
	ruk_co_file *tls = nullptr;
	ruk_co_file *peer = nullptr;
	raw_peer()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
			abort();
		tls = ruk_ssl_socket_from_fd(fds[0]);
		peer = ruk_co_file_alloc_socket(fds[1]);
		if (!tls || !peer || ruk_ssl_socket_co_connect(tls))
			abort();
	}
	void close()
	{
		ruk_co_file_close(tls);
		if (peer)
			ruk_co_file_close(peer);
	}
};

int refuse_hello(ruk_co_file *, void *)
{
	return 0;
}

TEST(TlsErrors, TransportFailuresKeepTheirErrnoAndTlsFailuresAreNamed)
{
	cotest::run_in_co([] {
		ruk_co_ctx_set_timeout(10000);
		{
			SCOPED_TRACE("a peer that closes with our hello unread resets the connection");
			raw_peer rp;
			background peer([&] {
				EXPECT_EQ(ruk_co_io_wait_cancelable(rp.peer, RUK_IO_READ, nullptr), 0);
				ruk_co_file_close(rp.peer);
				rp.peer = nullptr;
			});
			EXPECT_EQ(ruk_co_file_write_ex(rp.tls, "GET /", 5, 0), -ECONNRESET);
			peer.join();
			rp.close();
		}
		{
			SCOPED_TRACE("a peer that was shut down: the write fails, never with a count");
			raw_peer rp;
			ASSERT_EQ(ruk_co_file_shutdown(rp.peer, SHUT_RDWR), 0);
			EXPECT_EQ(ruk_co_file_write_ex(rp.tls, "GET /", 5, 0), -EPIPE);
			rp.close();
		}
		{
			SCOPED_TRACE("a refused hello fails both sides");
			tlstest::pair p = tlstest::make_pair(tlstest::SOCKETPAIR);
			ASSERT_EQ(ruk_ssl_socket_set_hello_cb(p.server, refuse_hello, nullptr), 0);
			s64 server_r = 0;
			char c;
			background srv([&] { server_r = ruk_co_file_read_ex(p.server, &c, 1, 0); });
			EXPECT_EQ(ruk_co_file_write_ex(p.client, "x", 1, 0), -99999);
			srv.join();
			EXPECT_EQ(server_r, -99999);
			EXPECT_STRNE(ruk_ssl_socket_last_write_err(p.client), "");
			EXPECT_STRNE(ruk_ssl_socket_last_read_err(p.server), "");
			p.close();
		}
		{
			SCOPED_TRACE("a cancelled read gives RUK_WAIT_CANCELLED and the next read goes on");
			tlstest::pair p = tlstest::connected_pair(tlstest::SOCKETPAIR);
			ruk_ctx *ctx = ruk_context_alloc_child();
			s64 r = 0;
			char buf[8] = {};
			background rd([&] { r = ruk_co_file_read_ex(p.client, buf, sizeof(buf), 0); }, ctx);
			ruk_co_schedule();
			ruk_context_cancel(ctx);
			rd.join();
			ruk_context_put(ctx);
			EXPECT_EQ(r, -ECANCELED);
			EXPECT_EQ(ruk_co_file_write_ex(p.server, "y", 1, 0), 1);
			EXPECT_EQ(ruk_co_file_read_ex(p.client, buf, sizeof(buf), 0), 1);
			EXPECT_EQ(buf[0], 'y');
			p.close();
		}
		{
			SCOPED_TRACE("a peer gone in mid-stream without close_notify");
			tlstest::pair p = tlstest::connected_pair(tlstest::SOCKETPAIR);
			char buf[8];
			EXPECT_EQ(ruk_co_file_write_ex(p.server, "abc", 3, 0), 3);
			EXPECT_EQ(ruk_co_file_read_ex(p.client, buf, 3, RUK_CO_IO_FULL), 3)
				<< "data before the end arrive";
			// Its transport goes down first, so nothing more leaves it.
			ASSERT_EQ(::shutdown(ruk_co_file_fd(p.server), SHUT_RDWR), 0);
			EXPECT_EQ(ruk_co_file_read_ex(p.client, buf, sizeof(buf), 0), -99999);
			EXPECT_NE(strstr(ruk_ssl_socket_last_read_err(p.client), "unexpected eof"), nullptr)
				<< ruk_ssl_socket_last_read_err(p.client);
			p.close();
		}
	});
}

class TlsLateData : public testing::TestWithParam<tlstest::transport> {};

// A read ended by its deadline leaves its buffer untouched; a record written
// after it arrives at the next read.
TEST_P(TlsLateData, TimedOutReadGetsNothingAndTheNextReadGetsTheRecord)
{
	tlstest::transport t = GetParam();
	cotest::run_in_co([t] {
		ruk_co_ctx_set_timeout(10000);
		tlstest::pair p = tlstest::connected_pair(t);
		std::vector<char> buf(4096, '\xaa');
		EXPECT_EQ(with_timeout(30, [&] { return ruk_co_file_read_ex(p.client, buf.data(), buf.size(), 0); }),
			  -ETIMEDOUT);
		EXPECT_EQ(ruk_co_file_write_ex(p.server, "late", 4, 0), 4);
		tlstest::sleep_ms(40);
		for (char c : buf)
			ASSERT_EQ(c, '\xaa') << "the timed-out read's buffer changed";
		char next[16] = {};
		EXPECT_EQ(ruk_co_file_read_ex(p.client, next, sizeof(next), 0), 4);
		EXPECT_STREQ(next, "late");
		p.close();
	});
}

INSTANTIATE_TEST_SUITE_P(, TlsLateData, testing::Values(tlstest::SOCKETPAIR, tlstest::UPIPE),
			 [](const auto &i) { return tlstest::transport_name(i.param); });

// Once OpenSSL took a write's bytes, only those bytes may complete its
// record: a write ended by its deadline fails the write direction for good,
// at once; reads go on. A write stopped before it reached OpenSSL fails only
// itself, and a handshake stopped by a deadline resumes.
TEST(TlsInterrupted, WriteEndedInsideOpenSslFailsLaterWritesReadsGoOn)
{
	cotest::run_in_co([] {
		ruk_co_ctx_set_timeout(10000);
		tlstest::pair p = tlstest::connected_pair(tlstest::SOCKETPAIR);
		std::vector<char> big(8 << 20, 'w');
		EXPECT_EQ(with_timeout(50, [&] { return ruk_co_file_write_ex(p.client, big.data(), big.size(), 0); }),
			  -ETIMEDOUT);
		EXPECT_EQ(ruk_co_file_write_ex(p.client, "x", 1, 0), -ETIMEDOUT);
		struct iovec iov = {big.data(), 10};
		EXPECT_EQ(ruk_co_file_writev(p.client, &iov, 1, 0), -ETIMEDOUT);
		EXPECT_EQ(ruk_co_file_shutdown(p.client, SHUT_WR), -ETIMEDOUT);
		EXPECT_EQ(ruk_co_file_write_ex(p.server, "pong", 4, 0), 4);
		char buf[8] = {};
		EXPECT_EQ(ruk_co_file_read_ex(p.client, buf, sizeof(buf), 0), 4);
		EXPECT_STREQ(buf, "pong");
		p.close();
	});
}

TEST(TlsInterrupted, WaitsForTheHandshakeFailOnlyThemselvesAndTheHandshakeResumes)
{
	cotest::run_in_co([] {
		ruk_co_ctx_set_timeout(10000);
		tlstest::pair p = tlstest::make_pair(tlstest::SOCKETPAIR);
		EXPECT_EQ(with_timeout(30, [&] { return ruk_ssl_socket_handshake(p.client); }), -ETIMEDOUT);
		int driver = 1;
		s64 waiter = 1;
		ruk_ctx *ctx = ruk_context_alloc_child();
		{
			background drive([&] { driver = ruk_ssl_socket_handshake(p.client); });
			background wait([&] { waiter = ruk_co_file_write_ex(p.client, "x", 1, 0); }, ctx);
			ruk_co_schedule();
			ruk_context_cancel(ctx);
			wait.join();
			EXPECT_EQ(waiter, -ECANCELED);
			char c = 0;
			background srv([&] { EXPECT_EQ(ruk_co_file_read_ex(p.server, &c, 1, 0), 1); });
			drive.join();
			EXPECT_EQ(driver, 0);
			EXPECT_EQ(ruk_co_file_write_ex(p.client, "z", 1, 0), 1);
			srv.join();
			EXPECT_EQ(c, 'z');
		}
		ruk_context_put(ctx);
		p.close();
	});
}

// Settings before the handshake; refusals leave what was set; other kinds of
// file are refused.
TEST(TlsSettings, RefusedSettingsLoseNothing)
{
	cotest::run_in_co([] {
		ruk_co_ctx_set_timeout(10000);
		ruk_co_file *u1, *u2;
		ASSERT_EQ(ruk_co_upipe_duplex(1024, &u1, &u2), 0);
		EXPECT_EQ(ruk_ssl_socket_set_ciphers(u1, "DEFAULT"), -RUK_ERR_INVAL) << "not a TLS socket";
		EXPECT_EQ(ruk_ssl_socket_co_connect(u1), -RUK_ERR_INVAL) << "not a TLS socket";
		EXPECT_STREQ(ruk_ssl_socket_get_cipher_name(u1), "(NONE)");
		EXPECT_STREQ(ruk_ssl_socket_last_read_err(u1), "");
		ruk_co_file_close(u1);
		ruk_co_file_close(u2);

		tlstest::pair p = tlstest::make_pair(tlstest::SOCKETPAIR);
		struct version_row {
			int min, max, expected;
		} versions[] = {{0x303, 0x303, 0},
				{0, 0, 0},
				{0x301, 0x304, 0},
				{0x300, 0, -RUK_ERR_INVAL},
				{0, 0x305, -RUK_ERR_INVAL},
				{0x304, 0x303, -RUK_ERR_INVAL}};
		for (const auto &v : versions)
			EXPECT_EQ(ruk_ssl_socket_set_proto_version(p.client, v.min, v.max), v.expected)
				<< std::hex << v.min << ".." << v.max;
		EXPECT_EQ(ruk_ssl_socket_set_server_name(p.client, ""), -RUK_ERR_INVAL);
		EXPECT_EQ(ruk_ssl_socket_set_server_name(p.client, nullptr), -RUK_ERR_INVAL);
		EXPECT_EQ(ruk_ssl_socket_trust_only(p.client, nullptr), -RUK_ERR_INVAL);
		EVP_PKEY *other = EVP_EC_gen("P-256");
		EXPECT_EQ(ruk_ssl_socket_set_cert(p.server, tlstest::cert(), other), -RUK_ERR_INVAL)
			<< "a key of another certificate";
		EXPECT_EQ(ruk_ssl_socket_set_cert(p.server, tlstest::cert(), nullptr), -RUK_ERR_INVAL);
		EVP_PKEY_free(other);
		p.close();

		// TLS 1.2 only, after a list OpenSSL refused: the list in force before
		// (the default, or the last one accepted) must still be there, or
		// nothing could be negotiated.
		auto shake = [](tlstest::pair &q) {
			int srv = 1;
			background s([&] { srv = ruk_ssl_socket_handshake(q.server); });
			EXPECT_EQ(ruk_ssl_socket_handshake(q.client), 0) << ruk_ssl_socket_last_write_err(q.client);
			s.join();
			EXPECT_EQ(srv, 0);
			EXPECT_STREQ(ruk_ssl_socket_get_cipher_version(q.client), "TLSv1.2");
		};
		p = tlstest::make_pair(tlstest::SOCKETPAIR);
		EXPECT_EQ(ruk_ssl_socket_set_proto_version(p.client, 0x303, 0x303), 0);
		EXPECT_EQ(ruk_ssl_socket_set_ciphers(p.client, "BLA-BLA-BLA"), -RUK_ERR_INVAL);
		shake(p);
		p.close();

		p = tlstest::make_pair(tlstest::SOCKETPAIR);
		EXPECT_EQ(ruk_ssl_socket_set_proto_version(p.client, 0x303, 0x303), 0);
		EXPECT_EQ(ruk_ssl_socket_set_ciphers(p.client, "BLA-BLA-BLA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"), 0);
		EXPECT_EQ(ruk_ssl_socket_set_ciphers(p.client, "BLA-BLA-BLA"), -RUK_ERR_INVAL);
		shake(p);
		EXPECT_STREQ(ruk_ssl_socket_get_cipher_name(p.client), "ECDHE-RSA-AES256-GCM-SHA384");
		EXPECT_EQ(ruk_ssl_socket_set_server_name(p.client, "localhost"), -RUK_ERR_INVAL) << "after the handshake";
		EXPECT_EQ(ruk_ssl_socket_set_no_verify(p.client), -RUK_ERR_INVAL) << "after the handshake";
		EXPECT_EQ(ruk_ssl_socket_trust_only(p.client, tlstest::cert()), -RUK_ERR_INVAL) << "after the handshake";
		p.close();
	});
}

TEST(TlsSettings, OnlyTwoWayStreamsCarryTls)
{
	cotest::run_in_co([] {
		ruk_co_file *rd, *wr;
		ASSERT_EQ(ruk_co_file_pipe(&rd, &wr), 0);
		EXPECT_EQ(ruk_ssl_socket(rd), nullptr) << "a kernel pipe end";
		ruk_co_file_close(rd);
		ruk_co_file_close(wr);
		ASSERT_EQ(ruk_co_upipe(1024, &rd, &wr), 0);
		EXPECT_EQ(ruk_ssl_socket(rd), nullptr) << "a one-way in-process pipe";
		EXPECT_EQ(ruk_ssl_socket(wr), nullptr) << "a one-way in-process pipe";
		ruk_co_file_close(rd);
		ruk_co_file_close(wr);
		tlstest::pair p = tlstest::make_pair(tlstest::UPIPE);
		EXPECT_EQ(ruk_ssl_socket(p.client), nullptr) << "a TLS socket";
		p.close();
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		EXPECT_EQ(ruk_ssl_socket_from_fd(fds[0]), nullptr);
		EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the descriptor was closed";
		close(fds[0]);
		close(fds[1]);
		int l = socket(AF_UNIX, SOCK_STREAM, 0);
		std::string path = "/tmp/ruk-tls-listen-" + std::to_string(getpid());
		sockaddr_un sun{};
		sun.sun_family = AF_UNIX;
		strcpy(sun.sun_path, path.c_str());
		ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
		ASSERT_EQ(listen(l, 1), 0);
		EXPECT_EQ(ruk_ssl_socket_from_fd(l), nullptr) << "a listener";
		EXPECT_NE(fcntl(l, F_GETFD), -1) << "the descriptor was closed";
		close(l);
		unlink(path.c_str());
	});
}

// ruk_create_cert(key, name) changed by edit(x) and signed by signer; NULL
// on failure.
template <class Edit>
X509 *edited_cert(EVP_PKEY *key, const char *name, EVP_PKEY *signer, Edit edit)
{
	X509 *x = ruk_create_cert(key, name);
	unsigned char *der = nullptr;
	int len = x && edit(x) && X509_sign(x, signer, EVP_sha256()) > 0 ? i2d_X509(x, &der) : 0;
	X509_free(x);
	// Parsed again: the edited object keeps digests of what it was before.
	const unsigned char *p = der;
	x = len > 0 ? d2i_X509(nullptr, &p, len) : nullptr;
	OPENSSL_free(der);
	return x;
}

// A certificate for `name` that expired a day ago.
X509 *expired_cert(EVP_PKEY *key, const char *name)
{
	return edited_cert(key, name, key, [](X509 *x) {
		return X509_gmtime_adj(X509_getm_notBefore(x), -30L * 24 * 3600) &&
		       X509_gmtime_adj(X509_getm_notAfter(x), -24L * 3600);
	});
}

// A self-signed CA certificate.
X509 *ca_cert(EVP_PKEY *key, const char *name)
{
	return edited_cert(key, name, key, [](X509 *x) {
		BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
		if (!bc)
			return false;
		bc->ca = 0xff; // ASN.1 TRUE
		bool ok = X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, X509V3_ADD_REPLACE) == 1;
		BASIC_CONSTRAINTS_free(bc);
		return ok;
	});
}

// A certificate for `name` that ca issued.
X509 *issued_cert(EVP_PKEY *key, const char *name, X509 *ca, EVP_PKEY *ca_key)
{
	return edited_cert(key, name, ca_key,
			   [ca](X509 *x) { return X509_set_issuer_name(x, X509_get_subject_name(ca)) == 1; });
}

// Handshakes through the client's first write, which gives result (0: the
// byte went out) with an error text that holds `text`; then closes the pair.
void expect_first_write(tlstest::pair &p, s64 result, const char *text)
{
	background srv([&] { ruk_ssl_socket_handshake(p.server); });
	EXPECT_EQ(ruk_co_file_write_ex(p.client, "x", 1, 0), result ? result : 1);
	EXPECT_NE(strstr(ruk_ssl_socket_last_write_err(p.client), text), nullptr)
		<< ruk_ssl_socket_last_write_err(p.client);
	srv.join();
	p.close();
}

// Every client verifies the server's chain, with or without a server name:
// the certificate the program trusts passes (its names are checked only
// against a name that was set); one nobody trusts, or an expired one, fails
// the handshake with the reason. Only an explicit opt-out takes any.
TEST(TlsVerify, ClientsCheckTheChainWithOrWithoutAName)
{
	EVP_PKEY *stranger_key = ruk_gen_rsa_pkey(2048);
	X509 *stranger = stranger_key ? ruk_create_cert(stranger_key, "stranger.test") : nullptr;
	EVP_PKEY *old_key = ruk_gen_rsa_pkey(2048);
	X509 *expired = old_key ? expired_cert(old_key, "expired.test") : nullptr;
	ASSERT_TRUE(stranger && expired);
	ASSERT_EQ(ruk_ssl_trust_cert(expired), 0) << "trusted, so that only its dates fail it";
	enum server_cert { TRUSTED, UNTRUSTED, EXPIRED };
	struct row {
		const char *what;
		server_cert server;
		const char *name; // the client's server name, or none
		bool no_verify;
		s64 result;
		const char *text; // in the client's error text
	} rows[] = {
		{"trusted, no name", TRUSTED, nullptr, false, 0, ""},
		{"trusted, its name", TRUSTED, "localhost", false, 0, ""},
		{"trusted, another name", TRUSTED, "wrong.test", false, -99999, "verify failed: hostname mismatch"},
		{"trusted, not its IP", TRUSTED, "127.0.0.1", false, -99999, "verify failed: IP address mismatch"},
		{"untrusted, no name", UNTRUSTED, nullptr, false, -99999, "verify failed: self-signed certificate"},
		{"untrusted, its name", UNTRUSTED, "stranger.test", false, -99999, "verify failed: self-signed certificate"},
		{"expired, no name", EXPIRED, nullptr, false, -99999, "verify failed: certificate has expired"},
		{"expired, its name", EXPIRED, "expired.test", false, -99999, "verify failed: certificate has expired"},
		{"untrusted, opted out", UNTRUSTED, nullptr, true, 0, ""},
		{"expired and another name, opted out", EXPIRED, "wrong.test", true, 0, ""},
	};
	cotest::run_in_co([&] {
		ruk_co_ctx_set_timeout(10000);
		for (const auto &row : rows) {
			SCOPED_TRACE(row.what);
			tlstest::pair p = tlstest::make_pair(tlstest::SOCKETPAIR);
			if (row.server != TRUSTED) {
				bool old = row.server == EXPIRED;
				ASSERT_EQ(ruk_ssl_socket_set_cert(p.server, old ? expired : stranger,
								  old ? old_key : stranger_key),
					  0);
			}
			if (row.name) {
				ASSERT_EQ(ruk_ssl_socket_set_server_name(p.client, row.name), 0);
			}
			if (row.no_verify) {
				ASSERT_EQ(ruk_ssl_socket_set_no_verify(p.client), 0);
			}
			expect_first_write(p, row.result, row.text);
		}
	});
	X509_free(stranger);
	X509_free(expired);
	EVP_PKEY_free(stranger_key);
	EVP_PKEY_free(old_key);
}

// A client pinned to one certificate trusts it alone: not a CA that the
// program trusts, nor a certificate it does; the pinned one passes whatever it
// names, a CA-issued one without its CA, but not once expired.
TEST(TlsVerify, PinnedClientTrustsItsCertificateAlone)
{
	EVP_PKEY *ca_key = ruk_gen_rsa_pkey(2048), *leaf_key = ruk_gen_rsa_pkey(2048);
	EVP_PKEY *pin_key = ruk_gen_rsa_pkey(2048), *old_key = ruk_gen_rsa_pkey(2048);
	ASSERT_TRUE(ca_key && leaf_key && pin_key && old_key);
	X509 *ca = ca_cert(ca_key, "Pin Test CA");
	X509 *leaf = ca ? issued_cert(leaf_key, "localhost", ca, ca_key) : nullptr;
	X509 *pin = ruk_create_cert(pin_key, "pinned.test");
	X509 *expired = expired_cert(old_key, "expired.test");
	ASSERT_TRUE(ca && leaf && pin && expired);
	ASSERT_EQ(ruk_ssl_trust_cert(ca), 0);
	struct row {
		const char *what;
		X509 *server;	// with its key; NULL: the pair's own certificate
		X509 *pinned;	// NULL: not pinned
		const char *name; // the client's server name, or none
		s64 result;
		const char *text; // in the client's error text
	} rows[] = {
		{"unpinned, the trusted CA's leaf", leaf, nullptr, "localhost", 0, ""},
		{"pinned, the trusted CA's leaf", leaf, pin, "localhost", -99999,
		 "verify failed: self-signed certificate in certificate chain"},
		{"pinned, a certificate the program trusts", nullptr, pin, nullptr, -99999,
		 "verify failed: self-signed certificate"},
		{"pinned, itself naming another host", pin, pin, nullptr, 0, ""},
		{"pinned to a CA-issued leaf, that leaf", leaf, leaf, nullptr, 0, ""},
		{"pinned, itself expired", expired, expired, nullptr, -99999, "verify failed: certificate has expired"},
	};
	auto key_of = [&](X509 *x) { return x == leaf ? leaf_key : x == pin ? pin_key : old_key; };
	cotest::run_in_co([&] {
		ruk_co_ctx_set_timeout(10000);
		for (const auto &row : rows) {
			SCOPED_TRACE(row.what);
			tlstest::pair p = tlstest::make_pair(tlstest::SOCKETPAIR);
			if (row.server) {
				ASSERT_EQ(ruk_ssl_socket_set_cert(p.server, row.server, key_of(row.server)), 0);
			}
			if (row.pinned) {
				ASSERT_EQ(ruk_ssl_socket_trust_only(p.client, row.pinned), 0);
			}
			if (row.name) {
				ASSERT_EQ(ruk_ssl_socket_set_server_name(p.client, row.name), 0);
			}
			expect_first_write(p, row.result, row.text);
		}
	});
	for (X509 *x : {ca, leaf, pin, expired})
		X509_free(x);
	for (EVP_PKEY *k : {ca_key, leaf_key, pin_key, old_key})
		EVP_PKEY_free(k);
}

// Many connections over socket pairs, each with a handshake, a byte each way
// and a close, under the allocator's debug mode: socket records and
// descriptors return to where they were.
TEST(TlsLeaks, ThousandConnectionsLeaveNoRecordOrDescriptor)
{
	ruk_malloc_debug_enable();
	cotest::run_in_co([] {
		ruk_co_ctx_set_timeout(120000);
		auto one = [] {
			tlstest::pair p = tlstest::connected_pair(tlstest::SOCKETPAIR);
			char c = 0;
			EXPECT_EQ(ruk_co_file_write_ex(p.client, "c", 1, 0), 1);
			EXPECT_EQ(ruk_co_file_read_ex(p.server, &c, 1, 0), 1);
			EXPECT_EQ(ruk_co_file_write_ex(p.server, "s", 1, 0), 1);
			EXPECT_EQ(ruk_co_file_read_ex(p.client, &c, 1, 0), 1);
			p.close();
		};
		one(); // the allocation site exists from here on
		const ruk_alloc_site *site = ruk_alloc_site_find(ruk::tls_sock_tag);
		ASSERT_NE(site, nullptr);
		s64 blocks = ruk_alloc_site_live_blocks(site), bytes = ruk_alloc_site_live_bytes(site);
		int fds = cotest::count_fds();
		for (int i = 0; i < 1000; i++)
			one();
		EXPECT_EQ(ruk_alloc_site_live_blocks(site), blocks);
		EXPECT_EQ(ruk_alloc_site_live_bytes(site), bytes);
		EXPECT_EQ(cotest::count_fds(), fds);
		EXPECT_GE(ruk_alloc_site_total_calls(site), 2001u);
	});
}

} // namespace
