// PEM loaders, and the generators of RSA keys and self-signed certificates.
//
// The loaders read the blocks themselves (PEM_read_bio: name, headers, DER)
// and decode each with its d2i_* call. OpenSSL's typed readers would skip
// blocks of other kinds and call the end clean, so a CRL text given to the
// certificate loader would load nothing instead of failing; and its key
// reader may prompt for a password.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>

#include "ruk/errors.h"
#include "ruk/pem.h"

namespace {

// Owns one OpenSSL object.
template <class T, void (*Free)(T *)>
struct ossl_free {
	void operator()(T *p) const { Free(p); }
};
template <class T, void (*Free)(T *)>
using ossl_ptr = std::unique_ptr<T, ossl_free<T, Free>>;

// One block of a PEM text.
struct pem_block {
	char *name = nullptr;
	char *header = nullptr;
	unsigned char *der = nullptr;
	long len = 0;

	pem_block() = default;
	pem_block(const pem_block &) = delete;
	pem_block &operator=(const pem_block &) = delete;
	~pem_block() { clear(); }
	void clear()
	{
		OPENSSL_free(name);
		OPENSSL_free(header);
		OPENSSL_free(der);
		name = header = nullptr;
		der = nullptr;
		len = 0;
	}
	bool is(const char *n) const { return !strcmp(name, n); }
	bool has_headers() const { return header && *header; }
};

enum class next_block { found, end, corrupt };

// Walks a text's blocks in order.
class pem_reader {
public:
	explicit pem_reader(const char *text) : bio_(BIO_new_mem_buf(text, -1)) {}
	bool ok() const { return bio_ != nullptr; }

	// The end is clean when OpenSSL finds no further start line and none
	// is left in the rest of the text (a damaged BEGIN line would hide it).
	next_block next(pem_block &b)
	{
		b.clear();
		char *rest = nullptr;
		long left = BIO_get_mem_data(bio_.get(), &rest);
		ERR_clear_error();
		if (PEM_read_bio(bio_.get(), &b.name, &b.header, &b.der, &b.len) == 1)
			return next_block::found;
		unsigned long e = ERR_peek_last_error();
		bool clean = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE &&
			     !(rest && memmem(rest, (size_t)left, "-----BEGIN", 10));
		ERR_clear_error();
		return clean ? next_block::end : next_block::corrupt;
	}

private:
	ossl_ptr<BIO, BIO_free_all> bio_;
};

bool blank(const char *s)
{
	for (; *s; s++)
		if (!isspace((unsigned char)*s))
			return false;
	return true;
}

// Decodes the DER of b with d2i, which must use all of it.
template <class T, void (*Free)(T *)>
T *decode_all(const pem_block &b, T *(*d2i)(T **, const unsigned char **, long))
{
	const unsigned char *p = b.der;
	T *o = d2i(nullptr, &p, b.len);
	if (o && p != b.der + b.len) {
		Free(o);
		o = nullptr;
	}
	ERR_clear_error();
	return o;
}

struct cert_kind {
	using obj = X509;
	using stack = STACK_OF(X509);
	static bool is(const pem_block &b) { return b.is(PEM_STRING_X509) || b.is(PEM_STRING_X509_OLD); }
	static obj *decode(const pem_block &b) { return decode_all<X509, X509_free>(b, d2i_X509); }
	static int push(stack *s, obj *o) { return sk_X509_push(s, o); }
	static obj *pop(stack *s) { return sk_X509_pop(s); }
	static void free(obj *o) { X509_free(o); }
};

struct crl_kind {
	using obj = X509_CRL;
	using stack = STACK_OF(X509_CRL);
	static bool is(const pem_block &b) { return b.is(PEM_STRING_X509_CRL); }
	static obj *decode(const pem_block &b)
	{
		return decode_all<X509_CRL, X509_CRL_free>(b, d2i_X509_CRL);
	}
	static int push(stack *s, obj *o) { return sk_X509_CRL_push(s, o); }
	static obj *pop(stack *s) { return sk_X509_CRL_pop(s); }
	static void free(obj *o) { X509_CRL_free(o); }
};

// Every block of the text, all of kind K; on failure the stack is as it was.
template <class K>
int load_bundle(const char *text, typename K::stack *out)
{
	if (!text || !out)
		return -RUK_ERR_INVAL;
	pem_reader rd(text);
	if (!rd.ok())
		return -RUK_ERR_NOMEM;
	pem_block b;
	int pushed = 0, err = 0;
	for (;;) {
		next_block n = rd.next(b);
		if (n == next_block::end)
			break;
		typename K::obj *o = nullptr;
		if (n == next_block::found && K::is(b) && !b.has_headers())
			o = K::decode(b);
		if (!o) {
			err = -RUK_ERR_BADDATA;
			break;
		}
		if (!K::push(out, o)) {
			K::free(o);
			err = -RUK_ERR_NOMEM;
			break;
		}
		pushed++;
	}
	if (!err && !pushed && !blank(text))
		err = -RUK_ERR_BADDATA;
	if (!err)
		return pushed;
	while (pushed--)
		K::free(K::pop(out));
	return err;
}

// The first block that `wanted` picks: 0 with the block in b, or -29.
template <class Wanted>
int find_first(const char *text, pem_block &b, Wanted wanted)
{
	pem_reader rd(text);
	if (!rd.ok())
		return -RUK_ERR_NOMEM;
	for (;;) {
		next_block n = rd.next(b);
		if (n != next_block::found)
			return -RUK_ERR_BADDATA;
		if (wanted(b))
			return 0;
	}
}

bool is_key_block(const pem_block &b)
{
	return b.is(PEM_STRING_PKCS8INF) || b.is(PEM_STRING_RSA) || b.is(PEM_STRING_ECPRIVATEKEY) ||
	       b.is(PEM_STRING_PKCS8);
}

PKCS8_PRIV_KEY_INFO *d2i_p8(PKCS8_PRIV_KEY_INFO **a, const unsigned char **p, long len)
{
	return d2i_PKCS8_PRIV_KEY_INFO(a, p, len);
}

// A private key block that is not encrypted.
EVP_PKEY *decode_key(const pem_block &b)
{
	if (b.is(PEM_STRING_PKCS8INF)) {
		ossl_ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
			decode_all<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>(b, d2i_p8));
		EVP_PKEY *k = p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr;
		ERR_clear_error();
		return k;
	}
	const unsigned char *p = b.der;
	EVP_PKEY *k = d2i_PrivateKey(b.is(PEM_STRING_RSA) ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p, b.len);
	if (k && p != b.der + b.len) {
		EVP_PKEY_free(k);
		k = nullptr;
	}
	ERR_clear_error();
	return k;
}

int read_file(const char *path, std::string &out)
{
	if (!path)
		return -RUK_ERR_INVAL;
	FILE *f = fopen(path, "rbe");
	if (!f)
		return -ruk_errno_to_err(errno);
	char buf[8192];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	int err = ferror(f) ? errno : 0;
	fclose(f);
	return err ? -ruk_errno_to_err(err) : 0;
}

// A text loader applied to a file's contents.
template <class Obj>
int from_file(const char *path, Obj **out, int (*from_text)(const char *, Obj **))
{
	std::string text;
	int e = read_file(path, text);
	if (!e)
		return from_text(text.c_str(), out);
	if (out)
		*out = nullptr;
	return e;
}

// 4 or 16 bytes of an IP literal into ip, else 0.
int ip_literal(const char *s, unsigned char *ip)
{
	if (inet_pton(AF_INET, s, ip) == 1)
		return 4;
	return inet_pton(AF_INET6, s, ip) == 1 ? 16 : 0;
}

bool add_subject_alt_name(X509 *x, const char *name)
{
	ossl_ptr<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
	ossl_ptr<GENERAL_NAME, GENERAL_NAME_free> gn(GENERAL_NAME_new());
	if (!names || !gn)
		return false;
	unsigned char ip[16];
	int iplen = ip_literal(name, ip);
	ASN1_STRING *value = iplen ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
	if (!value || !ASN1_STRING_set(value, iplen ? (const void *)ip : name, iplen ? iplen : -1)) {
		ASN1_STRING_free(value);
		return false;
	}
	GENERAL_NAME_set0_value(gn.get(), iplen ? GEN_IPADD : GEN_DNS, value);
	if (!sk_GENERAL_NAME_push(names.get(), gn.get()))
		return false;
	gn.release();
	return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool add_constraints_and_usage(X509 *x)
{
	ossl_ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
	ossl_ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(sk_ASN1_OBJECT_new_null());
	if (!bc || !eku)
		return false;
	bc->ca = 0;
	return X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
	       sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) &&
	       sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) &&
	       X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool set_random_serial(X509 *x)
{
	ossl_ptr<BIGNUM, BN_free> bn(BN_new());
	return bn && BN_rand(bn.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) &&
	       BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x));
}

bool set_names(X509 *x, const char *name)
{
	X509_NAME *n = X509_get_subject_name(x);
	return X509_NAME_add_entry_by_NID(n, NID_commonName, MBSTRING_UTF8,
					  reinterpret_cast<const unsigned char *>(name), -1, -1, 0) &&
	       X509_set_issuer_name(x, n);
}

} // namespace

extern "C" {

int ruk_certs_from_pem(const char *text, STACK_OF(X509) *out)
{
	return load_bundle<cert_kind>(text, out);
}

int ruk_crls_from_pem(const char *text, STACK_OF(X509_CRL) *out)
{
	return load_bundle<crl_kind>(text, out);
}

int ruk_cert_from_pem(const char *text, X509 **out)
{
	if (!text || !out)
		return -RUK_ERR_INVAL;
	*out = nullptr;
	pem_block b;
	if (int e = find_first(text, b, cert_kind::is))
		return e;
	*out = b.has_headers() ? nullptr : cert_kind::decode(b);
	return *out ? 0 : -RUK_ERR_BADDATA;
}

int ruk_pkey_from_pem(const char *text, EVP_PKEY **out)
{
	if (!text || !out)
		return -RUK_ERR_INVAL;
	*out = nullptr;
	pem_block b;
	if (int e = find_first(text, b, is_key_block))
		return e;
	// Proc-Type and DEK-Info headers mark an encrypted traditional key.
	if (b.is(PEM_STRING_PKCS8) || b.has_headers())
		return -RUK_ERR_NOTSUP;
	*out = decode_key(b);
	return *out ? 0 : -RUK_ERR_BADDATA;
}

int ruk_cert_from_pem_file(const char *path, X509 **out)
{
	return from_file(path, out, ruk_cert_from_pem);
}

int ruk_pkey_from_pem_file(const char *path, EVP_PKEY **out)
{
	return from_file(path, out, ruk_pkey_from_pem);
}

EVP_PKEY *ruk_gen_rsa_pkey(int bits)
{
	EVP_PKEY *k = bits > 0 ? EVP_RSA_gen((unsigned)bits) : nullptr;
	ERR_clear_error();
	return k;
}

X509 *ruk_create_cert(EVP_PKEY *key, const char *name)
{
	if (!key || !name || !*name)
		return nullptr;
	ossl_ptr<X509, X509_free> x(X509_new());
	bool ok = x && X509_set_version(x.get(), X509_VERSION_3) && set_random_serial(x.get()) &&
		  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) &&
		  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) &&
		  set_names(x.get(), name) && X509_set_pubkey(x.get(), key) &&
		  add_subject_alt_name(x.get(), name) && add_constraints_and_usage(x.get()) &&
		  X509_sign(x.get(), key, EVP_sha256()) > 0;
	ERR_clear_error();
	return ok ? x.release() : nullptr;
}

} // extern "C"
