/* AES-GCM with 128- and 256-bit keys, in the calling convention of the
 * accelerated crypto library the storage engine was written against; built
 * over OpenSSL (EVP AES-GCM to encrypt, its GCM128 calls over EVP AES-CTR to
 * decrypt in one pass).
 *
 * Decryption does not verify the tag: it returns the plaintext and the tag
 * computed over the ciphertext, and the caller compares tags itself. */
#ifndef RUK_AES_GCM_H
#define RUK_AES_GCM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gcm_key_data {
	uint8_t key[32];
	uint32_t key_len; /* 16 or 32 */
	uint32_t pad;
	uint64_t id; /* unique per aes_gcm_pre_* call */
} __attribute__((aligned(16)));

/* Per-operation state; these calls keep none and ignore it. */
struct gcm_context_data {
	uint8_t opaque[64];
} __attribute__((aligned(16)));

void aes_gcm_pre_128(const void *key, struct gcm_key_data *key_data);
void aes_gcm_pre_256(const void *key, struct gcm_key_data *key_data);

/* `iv` is 12 bytes. `aad` may be NULL when aad_len is 0. `out` may equal `in`. */
void aes_gcm_enc_128(const struct gcm_key_data *key_data, struct gcm_context_data *ctx,
		     uint8_t *out, const uint8_t *in, uint64_t len, uint8_t *iv,
		     const uint8_t *aad, uint64_t aad_len, uint8_t *tag, uint64_t tag_len);
void aes_gcm_enc_256(const struct gcm_key_data *key_data, struct gcm_context_data *ctx,
		     uint8_t *out, const uint8_t *in, uint64_t len, uint8_t *iv,
		     const uint8_t *aad, uint64_t aad_len, uint8_t *tag, uint64_t tag_len);
void aes_gcm_dec_128(const struct gcm_key_data *key_data, struct gcm_context_data *ctx,
		     uint8_t *out, const uint8_t *in, uint64_t len, uint8_t *iv,
		     const uint8_t *aad, uint64_t aad_len, uint8_t *tag, uint64_t tag_len);
void aes_gcm_dec_256(const struct gcm_key_data *key_data, struct gcm_context_data *ctx,
		     uint8_t *out, const uint8_t *in, uint64_t len, uint8_t *iv,
		     const uint8_t *aad, uint64_t aad_len, uint8_t *tag, uint64_t tag_len);

#ifdef __cplusplus
}
#endif

#endif
