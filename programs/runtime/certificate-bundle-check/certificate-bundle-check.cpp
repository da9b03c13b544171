// certificate-bundle-check: the bundle loaders of ruk/pem.h over a table of
// texts with known outcomes. Whole bundles load every block; an empty text
// loads nothing; a truncated block, or a block of the other kind, is refused
// with -RUK_ERR_BADDATA and leaves nothing on the stack to count.
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include <openssl/stack.h>
#include <openssl/x509.h>

#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/pem.h>

#include <ruk/args.h>
#include "pem_fixtures.h"

namespace {

// The text up to and including the end line of its n-th block (none for 0).
std::string leading_blocks(std::string_view text, int n)
{
	size_t at = 0;
	for (int i = 0; i < n; i++) {
		at = text.find("-----END ", at);
		RUK_CHECK(at != text.npos);
		at = text.find('\n', at);
		at = at == text.npos ? text.size() : at + 1;
	}
	return std::string(text.substr(0, at));
}

// The start line and the first half of the base64 body: the block is cut off
// in the middle of its body and has no end line.
std::string truncated(const std::string &block)
{
	std::vector<size_t> line_ends;
	for (size_t at = 0; (at = block.find('\n', at)) != block.npos; at++)
		line_ends.push_back(at);
	// Lines: start, body (size - 2 of them), end.
	RUK_CHECK(line_ends.size() >= 4);
	size_t body_lines = line_ends.size() - 2;
	return block.substr(0, line_ends[body_lines / 2] + 1);
}

// The loaders through OpenSSL's untyped stack, so that one row type serves
// both kinds.
int load_certs(const char *text, OPENSSL_STACK *sk)
{
	return ruk_certs_from_pem(text, reinterpret_cast<STACK_OF(X509) *>(sk));
}

int load_crls(const char *text, OPENSSL_STACK *sk)
{
	return ruk_crls_from_pem(text, reinterpret_cast<STACK_OF(X509_CRL) *>(sk));
}

void free_cert(void *x)
{
	X509_free(static_cast<X509 *>(x));
}

void free_crl(void *x)
{
	X509_CRL_free(static_cast<X509_CRL *>(x));
}

struct row {
	const char *description;
	int (*load)(const char *, OPENSSL_STACK *);
	void (*free_obj)(void *);
	std::string text;
	int expected;
};

void check(const row &r)
{
	OPENSSL_STACK *sk = OPENSSL_sk_new_null();
	if (!sk)
		RUK_BUG();
	int got = r.load(r.text.c_str(), sk);
	if (got == 0)
		got = OPENSSL_sk_num(sk);
	fprintf(stderr, "%s ... ", r.description);
	if (got == r.expected) {
		fprintf(stderr, "ok\n");
	} else {
		fprintf(stderr, "failed expected %d got %d\n", r.expected, got);
		ruk_bug(__FILE__, __LINE__, __func__);
	}
	OPENSSL_sk_pop_free(sk, r.free_obj);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	auto certs = [](int n) { return leading_blocks(pem_fixture_certs, n); };
	auto crls = [](int n) { return leading_blocks(pem_fixture_crls, n); };
	constexpr int bad = -RUK_ERR_BADDATA;
	const row rows[] = {
		{"Load 3 certs, expected success", load_certs, free_cert, certs(3), 3},
		{"Load 2 certs, expected success", load_certs, free_cert, certs(2), 2},
		{"Load 1 certs, expected success", load_certs, free_cert, certs(1), 1},
		{"Load 0 certs, expected success", load_certs, free_cert, "", 0},
		{"Load broken cert, expected fail", load_certs, free_cert, truncated(certs(1)), bad},
		{"Load invalid cert, expected fail", load_certs, free_cert, crls(1), bad},
		{"Load 3 crls, expected success", load_crls, free_crl, crls(3), 3},
		{"Load 2 crls, expected success", load_crls, free_crl, crls(2), 2},
		{"Load 1 crls, expected success", load_crls, free_crl, crls(1), 1},
		{"Load 0 crls, expected success", load_crls, free_crl, "", 0},
		{"Load broken crl, expected fail", load_crls, free_crl, truncated(crls(1)), bad},
		{"Load invalid crl, expected fail", load_crls, free_crl, certs(1), bad},
	};
	for (const row &r : rows)
		check(r);
	return 0;
}
