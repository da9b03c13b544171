/* PEM texts, certificates, CRLs and keys.
 *
 * The loaders walk a text block by block and decode each block's DER, which
 * must be used up exactly. Text around the blocks is ignored; a text that is
 * not blank but holds no block is invalid.
 *
 * Bundle loaders take every block and refuse any other kind: they push each
 * object onto `out` and return the number pushed (0 for an empty or blank
 * text). On failure they return -RUK_ERR_BADDATA and leave `out` as it was:
 * a block of another kind, a truncated or corrupt block, one with PEM
 * headers, or DER with bytes left over.
 *
 * Single-object loaders take the first block of their kind and skip blocks of
 * other kinds. None found, or a corrupt one, gives -RUK_ERR_BADDATA. An
 * encrypted key gives -RUK_ERR_NOTSUP; no call ever asks for a password.
 *
 * Results are released by the caller (X509_free, X509_CRL_free, EVP_PKEY_free,
 * OPENSSL_sk_pop_free). Every call works without a runtime process. Errors are
 * negative runtime codes (ruk/errors.h); bad arguments give -RUK_ERR_INVAL.
 */
#ifndef RUK_PEM_H
#define RUK_PEM_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "types.h"

RUK_EXTERN_C_BEGIN

/* "CERTIFICATE" (or "X509 CERTIFICATE") blocks. */
int ruk_certs_from_pem(const char *text, STACK_OF(X509) *out);
/* "X509 CRL" blocks. */
int ruk_crls_from_pem(const char *text, STACK_OF(X509_CRL) *out);

/* The first certificate. */
int ruk_cert_from_pem(const char *text, X509 **out);
/* The first private key: "PRIVATE KEY" (PKCS#8), "RSA PRIVATE KEY" or
 * "EC PRIVATE KEY". */
int ruk_pkey_from_pem(const char *text, EVP_PKEY **out);
/* The same from a file; open and read failures give their runtime code
 * (-RUK_ERR_NOTFOUND missing, -RUK_ERR_ACCESS access denied). */
int ruk_cert_from_pem_file(const char *path, X509 **out);
int ruk_pkey_from_pem_file(const char *path, EVP_PKEY **out);

/* An RSA key; NULL on failure. */
EVP_PKEY *ruk_gen_rsa_pkey(int bits);
/* A self-signed X.509 v3 certificate for `name`, signed with SHA-256: a
 * random 64-bit serial, CN and subjectAltName = name (DNS, or IP for an IP
 * literal), valid from an hour ago for 365 days, basicConstraints CA:FALSE,
 * extended key usage serverAuth and clientAuth. NULL on failure. */
X509 *ruk_create_cert(EVP_PKEY *key, const char *name);

RUK_EXTERN_C_END

#endif
