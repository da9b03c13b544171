// PEM loading: the bundle table (with the caller's stack left as it was after
// every failure), single objects among other blocks, encrypted keys that must
// never prompt, files, and the key and certificate generators.
#include <fcntl.h>
#include <fstream>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ssl_testlib.h"

namespace {

// Reads a whole fixture from the RUK_PEM_FIXTURES directory into a string; a file that can't be
// opened gives an empty string, which the block-count assertions then catch.
std::string fixture(const char *name)
{
	std::ifstream f(std::string(RUK_PEM_FIXTURES) + "/" + name);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// The blocks of a PEM text, each with its end line.
std::vector<std::string> blocks(const std::string &text)
{
	std::vector<std::string> out;
	size_t at = 0, end;
	// Each block runs from the previous cut to the newline after its END line, so text between
	// blocks joins the front of the next block and text after the last END line is dropped.
	while ((end = text.find("-----END", at)) != std::string::npos) {
		end = text.find('\n', end) + 1;
		out.push_back(text.substr(at, end - at));
		at = end;
	}
	return out;
}

std::string first(const std::vector<std::string> &b, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += b[i];
	return s;
}

// A block cut off in the middle of its base64 body, without an end line.
std::string cut(const std::string &block)
{
	// Half the length of a fixture block lands inside its base64 body, so the result has a BEGIN
	// line and no END line.
	return block.substr(0, block.size() / 2);
}

// The DER of a one-block text.
std::vector<unsigned char> der_of(const std::string &block)
{
	BIO *in = BIO_new_mem_buf(block.data(), (int)block.size());
	char *name = nullptr, *header = nullptr;
	unsigned char *data = nullptr;
	long len = 0;
	// Only the first block is decoded; name, header and data are allocated by OpenSSL and freed
	// below with OPENSSL_free.
	EXPECT_EQ(PEM_read_bio(in, &name, &header, &data, &len), 1);
	std::vector<unsigned char> der(data, data + len);
	OPENSSL_free(name);
	OPENSSL_free(header);
	OPENSSL_free(data);
	BIO_free(in);
	return der;
}

// Wraps any DER under any block name and header lines, so the table can build blocks with trailing
// bytes, a Proc-Type header over plain DER, or an old block name.
std::string pem_of(const char *name, const char *header, const std::vector<unsigned char> &der)
{
	BIO *out = BIO_new(BIO_s_mem());
	EXPECT_GT(PEM_write_bio(out, name, header, der.data(), (long)der.size()), 0);
	char *p;
	long n = BIO_get_mem_data(out, &p);
	std::string s(p, (size_t)n);
	BIO_free(out);
	return s;
}

// The text that `write` puts into a memory BIO.
template <class Write>
std::string write_text(Write write)
{
	BIO *out = BIO_new(BIO_s_mem());
	EXPECT_GT(write(out), 0);
	char *p;
	long n = BIO_get_mem_data(out, &p);
	std::string s(p, (size_t)n);
	BIO_free(out);
	return s;
}

// One table row: text goes to the CRL loader when crl is set, else to the certificate loader, and
// expected is the loader's result, the count of objects on success.
struct bundle_row {
	const char *name;
	bool crl;
	std::string text;
	int expected;
};

// Runs a bundle loader on a stack that already holds one object of the
// caller's, through OpenSSL's untyped stack calls as the bundle check does.
// The result, with the number of objects a failed load left behind.
template <class Obj, class Stack>
int load_into(int (*loader)(const char *, Stack *), const std::string &text, Obj *(*make)(),
	      void (*free_obj)(Obj *), int *left_behind)
{
	// The stack starts with one object of the caller's, so pushed counts only what the loader
	// added; the loader must leave that first entry in place and, on failure, add nothing.
	OPENSSL_STACK *sk = OPENSSL_sk_new_null();
	Obj *mine = make();
	OPENSSL_sk_push(sk, mine);
	int r = loader(text.c_str(), reinterpret_cast<Stack *>(sk));
	int pushed = OPENSSL_sk_num(sk) - 1;
	EXPECT_EQ(OPENSSL_sk_value(sk, 0), mine) << "the caller's object was touched";
	OPENSSL_sk_pop_free(sk, reinterpret_cast<void (*)(void *)>(free_obj));
	*left_behind = r < 0 ? pushed : 0;
	if (r >= 0) {
		EXPECT_EQ(pushed, r) << "result and stack disagree";
	}
	return r;
}

int load(const bundle_row &row, int *left_behind)
{
	if (row.crl)
		return load_into(ruk_crls_from_pem, row.text, X509_CRL_new, X509_CRL_free, left_behind);
	return load_into(ruk_certs_from_pem, row.text, X509_new, X509_free, left_behind);
}

TEST(PemBundle, Table)
{
	auto certs = blocks(fixture("certs.pem"));
	auto crls = blocks(fixture("crls.pem"));
	ASSERT_EQ(certs.size(), 3u);
	ASSERT_EQ(crls.size(), 3u);
	// The first certificate's DER with two zero bytes appended: it still decodes as PEM, but the
	// certificate parser sees bytes after the DER structure, and the row using it expects -29.
	std::vector<unsigned char> der = der_of(certs[0]);
	der.push_back(0);
	der.push_back(0);
	// A header naming a cipher over a body that is plain DER; the certificate bundle loader is
	// expected to refuse it with -29 rather than try to decrypt.
	const char *encrypted = "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n";
	// Whitespace alone loads nothing and succeeds, while other text with no block fails; text
	// around blocks is skipped, so two certificates load; a block of the other kind after good
	// ones fails the whole load; "X509 CERTIFICATE" loads like "CERTIFICATE".
	const bundle_row rows[] = {
		{"Load 3 certs, expected success", false, first(certs, 3), 3},
		{"Load 2 certs, expected success", false, first(certs, 2), 2},
		{"Load 1 certs, expected success", false, first(certs, 1), 1},
		{"Load 0 certs, expected success", false, "", 0},
		{"Load broken cert, expected fail", false, cut(certs[0]), -29},
		{"Load invalid cert, expected fail", false, crls[0], -29},
		{"Load 3 crls, expected success", true, first(crls, 3), 3},
		{"Load 2 crls, expected success", true, first(crls, 2), 2},
		{"Load 1 crls, expected success", true, first(crls, 1), 1},
		{"Load 0 crls, expected success", true, "", 0},
		{"Load broken crl, expected fail", true, cut(crls[0]), -29},
		{"Load invalid crl, expected fail", true, certs[0], -29},
		{"two DER bytes appended inside the block", false, pem_of("CERTIFICATE", "", der), -29},
		{"a block with a Proc-Type header", false, pem_of("CERTIFICATE", encrypted, der_of(certs[0])), -29},
		{"whitespace only", false, " \n\t\r\n  ", 0},
		{"plain text without a block", false, "not a certificate\n", -29},
		{"good blocks, then a broken one", false, first(certs, 2) + cut(certs[2]), -29},
		{"good blocks, then one of another kind", true, first(crls, 2) + certs[0], -29},
		{"text around the blocks", false, "bundle:\n" + certs[0] + "--\n" + certs[1] + "end\n", 2},
		{"a damaged start line after a block", false, certs[0] + "-----BEGIN CERTIFICATE\nMIIB\n", -29},
		{"an old-style certificate name", false, pem_of("X509 CERTIFICATE", "", der_of(certs[1])), 1},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		int left_behind = 0;
		EXPECT_EQ(load(row, &left_behind), row.expected);
		EXPECT_EQ(left_behind, 0) << "a failed load left objects on the caller's stack";
	}
}

// Decision between the two loader styles: single-object loaders skip blocks
// of other kinds, bundle loaders refuse them.
TEST(PemSingle, KeyAndTwoCertificatesInOneText)
{
	auto certs = blocks(fixture("certs.pem"));
	// The key goes first in unencrypted PKCS#8 form, so the single-certificate loader has to step
	// over a key block to reach certs[1], and the key loader over two certificate blocks.
	std::string key_text = write_text([](BIO *b) {
		return PEM_write_bio_PrivateKey(b, tlstest::key(), nullptr, nullptr, 0, nullptr, nullptr);
	});
	std::string text = key_text + certs[1] + certs[2];

	X509 *x = nullptr;
	ASSERT_EQ(ruk_cert_from_pem(text.c_str(), &x), 0);
	X509 *want = nullptr;
	ASSERT_EQ(ruk_cert_from_pem(certs[1].c_str(), &want), 0);
	EXPECT_EQ(X509_cmp(x, want), 0) << "not the first certificate";
	EVP_PKEY *k = nullptr;
	ASSERT_EQ(ruk_pkey_from_pem(text.c_str(), &k), 0);
	EXPECT_EQ(EVP_PKEY_eq(k, tlstest::key()), 1);

	STACK_OF(X509) *sk = sk_X509_new_null();
	// The bundle loader meets the key block first and refuses the whole text, with nothing pushed.
	EXPECT_EQ(ruk_certs_from_pem(text.c_str(), sk), -29);
	EXPECT_EQ(sk_X509_num(sk), 0);
	sk_X509_free(sk);
	X509_free(x);
	X509_free(want);
	EVP_PKEY_free(k);
}

// Runs fn with standard input closed, as an unattended run has it: a loader
// that asked for a password would find nothing to read.
template <class Fn>
int with_stdin_closed(Fn fn)
{
	// Standard input becomes the read end of a pipe whose write end is closed, so a read of
	// descriptor 0 sees end of file at once; the saved copy restores it after fn.
	int saved = dup(0);
	int p[2];
	EXPECT_EQ(pipe(p), 0);
	close(p[1]);
	dup2(p[0], 0);
	close(p[0]);
	int r = fn();
	dup2(saved, 0);
	close(saved);
	return r;
}

TEST(PemSingle, KeyKindsEncryptedAndBroken)
{
	EVP_PKEY *rsa = tlstest::key();
	EVP_PKEY *ec = EVP_EC_gen("P-256");
	ASSERT_NE(ec, nullptr);
	const EVP_CIPHER *aes = EVP_aes_128_cbc();
	std::string pkcs8 = write_text([&](BIO *b) {
		return PEM_write_bio_PrivateKey(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
	});
	auto certs = blocks(fixture("certs.pem"));
	struct row {
		const char *name;
		std::string text;
		int expected;
		EVP_PKEY *key;
	} rows[] = {
		{"PKCS#8", pkcs8, 0, rsa},
		{"RSA PRIVATE KEY", write_text([&](BIO *b) {
			 return PEM_write_bio_PrivateKey_traditional(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
		 }), 0, rsa},
		{"EC PRIVATE KEY", write_text([&](BIO *b) {
			 return PEM_write_bio_PrivateKey_traditional(b, ec, nullptr, nullptr, 0, nullptr, nullptr);
		 }), 0, ec},
		{"ENCRYPTED PRIVATE KEY", write_text([&](BIO *b) {
			 // PKCS#8 encryption under AES-128-CBC with a passphrase; like the traditional
			 // Proc-Type form below, it must fail with -38 and no key while standard input is
			 // closed.
			 return PEM_write_bio_PKCS8PrivateKey(b, rsa, aes, "secret", 6, nullptr, nullptr);
		 }), -38, nullptr},
		{"traditional key with Proc-Type", write_text([&](BIO *b) {
			 return PEM_write_bio_PrivateKey_traditional(b, rsa, aes, (unsigned char *)"secret", 6,
								     nullptr, nullptr);
		 }), -38, nullptr},
		{"certificates only", first(certs, 2), -29, nullptr},
		{"a key cut in its body", cut(pkcs8), -29, nullptr},
		{"empty text", "", -29, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// A non-null sentinel, so the nullptr check below proves a failing loader cleared its
		// output.
		EVP_PKEY *k = reinterpret_cast<EVP_PKEY *>(1);
		EXPECT_EQ(with_stdin_closed([&] { return ruk_pkey_from_pem(r.text.c_str(), &k); }), r.expected);
		if (r.key)
			EXPECT_EQ(EVP_PKEY_eq(k, r.key), 1);
		else
			EXPECT_EQ(k, nullptr);
		EVP_PKEY_free(k);
	}
	EVP_PKEY_free(ec);

	// Certificates: a CRL before it is skipped; a CRL alone is not one.
	auto crls = blocks(fixture("crls.pem"));
	X509 *x = reinterpret_cast<X509 *>(1);
	EXPECT_EQ(ruk_cert_from_pem((crls[0] + certs[2]).c_str(), &x), 0);
	X509_free(x);
	EXPECT_EQ(ruk_cert_from_pem(crls[0].c_str(), &x), -29);
	EXPECT_EQ(x, nullptr);
	// A cut certificate is not skipped the way another kind is: the broken block fails the load
	// even with a good certificate after it.
	EXPECT_EQ(ruk_cert_from_pem((cut(certs[0]) + certs[1]).c_str(), &x), -29);
}

TEST(PemFile, MissingFileAndOneFileWithKeyAndCertificates)
{
	X509 *x = nullptr;
	EVP_PKEY *k = nullptr;
	EXPECT_EQ(ruk_cert_from_pem_file("/nonexistent/cert.pem", &x), -8);
	EXPECT_EQ(ruk_pkey_from_pem_file("/nonexistent/cert.pem", &k), -8);
	EXPECT_STREQ(ruk_strerror(-8), "not found");

	char path[] = "/tmp/ruk-pem-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	std::string text = write_text([](BIO *b) {
		return PEM_write_bio_PrivateKey(b, tlstest::key(), nullptr, nullptr, 0, nullptr, nullptr);
	});
	text += write_text([](BIO *b) { return PEM_write_bio_X509(b, tlstest::cert()); });
	text += blocks(fixture("certs.pem"))[0];
	ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
	close(fd);
	EXPECT_EQ(ruk_cert_from_pem_file(path, &x), 0);
	EXPECT_EQ(ruk_pkey_from_pem_file(path, &k), 0);
	EXPECT_EQ(X509_cmp(x, tlstest::cert()), 0);
	EXPECT_EQ(X509_check_private_key(x, k), 1);
	X509_free(x);
	EVP_PKEY_free(k);
	unlink(path);
}

// A generated certificate verifies as its own trust anchor for a TLS server
// of that name, matches its key, and carries what a peer checks.
TEST(CertGen, SelfSignedCertificateForNameAndAddress)
{
	EVP_PKEY *key = tlstest::key();
	struct row {
		const char *name;
		bool ip;
	} rows[] = {{"localhost", false}, {"127.0.0.1", true}, {"::1", true}};
	ASN1_INTEGER *prev_serial = nullptr;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		X509 *x = ruk_create_cert(key, r.name);
		ASSERT_NE(x, nullptr);
		EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
		EXPECT_EQ(X509_check_private_key(x, key), 1);
		if (r.ip)
			EXPECT_EQ(X509_check_ip_asc(x, r.name, 0), 1);
		else
			EXPECT_EQ(X509_check_host(x, r.name, 0, 0, nullptr), 1);
		EXPECT_EQ(X509_check_host(x, "other.test", 0, 0, nullptr), 0);
		EXPECT_EQ(X509_check_ca(x), 0) << "basicConstraints CA:FALSE";
		EXPECT_EQ(X509_get_extended_key_usage(x) & (XKU_SSL_SERVER | XKU_SSL_CLIENT),
			  XKU_SSL_SERVER | XKU_SSL_CLIENT);
		EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
		// notBefore must be earlier than now minus 3500 s and notAfter later than now plus 364
		// days: backdated by at least 3500 s and valid at least 364 days ahead.
		time_t now = time(nullptr), hour_ago = now - 3500, year = now + 364L * 86400;
		EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &hour_ago), 0);
		EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x), &year), 0);
		const ASN1_INTEGER *serial = X509_get0_serialNumber(x);
		if (prev_serial) {
			EXPECT_NE(ASN1_INTEGER_cmp(serial, prev_serial), 0) << "serials repeat";
		}
		ASN1_INTEGER_free(prev_serial);
		// The serial belongs to x, freed at the end of the iteration, so a copy is kept; each
		// serial is compared only with the previous row's.
		prev_serial = ASN1_INTEGER_dup(serial);

		X509_STORE *store = X509_STORE_new();
		// x is its own trust anchor; verification with the SSL server purpose passes only if its
		// self-signature checks and its extensions allow that purpose.
		X509_STORE_add_cert(store, x);
		X509_STORE_CTX *ctx = X509_STORE_CTX_new();
		X509_STORE_CTX_init(ctx, store, x, nullptr);
		X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
		EXPECT_EQ(X509_verify_cert(ctx), 1)
			<< X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
		X509_STORE_CTX_free(ctx);
		X509_STORE_free(store);
		X509_free(x);
	}
	ASN1_INTEGER_free(prev_serial);
	// An empty name, a null key and a zero key size each make the generators return nullptr.
	EXPECT_EQ(ruk_create_cert(key, ""), nullptr);
	EXPECT_EQ(ruk_create_cert(nullptr, "localhost"), nullptr);
	EXPECT_EQ(ruk_gen_rsa_pkey(0), nullptr);
}

} // namespace
