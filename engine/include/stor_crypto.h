/* Page checksums and page encryption.
 *
 * Each 4096-byte page is sealed on its own with AES-GCM: IV = the u64 page
 * number little-endian followed by 4 zero bytes, no additional data, a
 * 16-byte tag. A tag prefix is the tag's first 4 bytes read as a
 * little-endian u32; it stands in for the page's checksum. Unencrypted pages
 * carry a CRC-32C instead.
 *
 * The key-check record (36 bytes, kept in the storage information) derives
 * the working key from the user's key and tells a wrong key from a right one:
 *   with a user key:   bytes 0..31 random R, bytes 32..35 the prefix of T;
 *   without a user key: bytes 0..15 random (the AES-128 working key), the
 *                       rest zero.
 * The working key and T are the plaintext and tag of an AES-256-GCM
 * decryption of the user key, as ciphertext, under R with an all-zero IV.
 *
 * Page lengths that are not whole pages are fatal stops.
 */
#ifndef STOR_CRYPTO_H
#define STOR_CRYPTO_H

#include <sys/uio.h>

#include <ruk/types.h>

#include "aes_gcm.h"

RUK_EXTERN_C_BEGIN

#define KEK_RECORD_SIZE 36
#define STOR_TAG_SIZE 16
/* Commit blocks: bytes 0..4079 sealed in place, the tag in 4080..4095. */
#define STOR_CB_BODY_SIZE 4080

/* Plain data, embedded by its owner and filled by crypto_ctx_set_key; then
 * read-only, so threads may share it. */
typedef struct crypto_ctx {
	u32 key_len; /* 16 selects AES-128, anything else AES-256 */
	struct gcm_key_data key_data;
} crypto_ctx;

/* len 16 or 32: a new record for that user key; len 0: a keyless record.
 * False for any other length or when no random bytes can be had; the record
 * is then left as it was. */
bool crypto_ctx_init_kek(u8 record[36], const void *key, u32 len);
/* Checks `key` against the record and, when it matches, keys `ctx` with the
 * working key. len 0 accepts only a keyless record. */
bool crypto_ctx_set_key(crypto_ctx *ctx, const u8 record[36], const void *key, u32 len);

/* Encrypts every page of the iovecs into consecutive pages of `dst` with IVs
 * first_page, first_page + 1, ...; the tags go to `tags` in page order (NULL
 * drops them). Empty iovecs are skipped. */
void crypto_ctx_encrypt(crypto_ctx *ctx, u8 *dst, u8 *tags, int nvec, struct iovec *vec,
			u64 first_page);
/* Decrypts every page in place. With tag prefixes given, false at the first
 * page whose tag prefix differs. */
bool crypto_ctx_decrypt(crypto_ctx *ctx, int nvec, struct iovec *vec, const u32 *tag_prefixes,
			u64 first_page);
/* Commit blocks: bytes 0..4079 in place, tag at 4080. */
void crypto_ctx_encrypt_cb(crypto_ctx *ctx, u8 *page, u64 page_no);
bool crypto_ctx_decrypt_cb(crypto_ctx *ctx, u8 *page, u64 page_no);
/* Decrypts only the first `len` bytes (1 to 64) of each of n consecutive
 * sealed pages into out[i * len ..], leaving the pages as they are: the bytes
 * a full decryption gives (the AES-GCM keystream from counter 2 on), without
 * a pass over whole pages. Tags are not checked. */
void crypto_ctx_decrypt_heads(crypto_ctx *ctx, const u8 *pages, u32 n, u32 len, u64 first_page,
			      u8 *out);
/* Moves encrypted pages from old_first_page to new_first_page in place,
 * checking the old tag prefixes when given; new tags go to `tags` (NULL drops
 * them). False at the first mismatch. */
bool crypto_ctx_reencrypt(crypto_ctx *ctx, u8 *buf, u32 len, u8 *tags, const u32 *tag_prefixes,
			  u64 old_first_page, u64 new_first_page);

/* CRC-32C of each page of the iovecs into out[0..count); stops when `out` is
 * full; fewer pages than `count` is a fatal stop. */
void stor_calculate_crc32(int nvec, struct iovec *vec, u32 *out, u32 count);
/* 0, or -STOR_ERR_CHECKSUM at the first page whose CRC-32C differs from `expected`. */
int stor_validate_crc32(int nvec, struct iovec *vec, const u32 *expected);

RUK_EXTERN_C_END

#endif
