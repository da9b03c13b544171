// AES-GCM over OpenSSL EVP.
//
// Each thread keeps one initialised cipher context per key size and re-keys
// it only when a different key (by id) comes along. Callers run on coroutines
// that may move between threads, so every call looks its thread's cache up
// afresh and keeps nothing across calls.
//
// Decryption returns the plaintext and the tag over the ciphertext without
// checking it. OpenSSL does not report the tag of a decryption, so the tag is
// recomputed by encrypting the recovered plaintext (which yields the same
// ciphertext, hence the same tag) into a scratch buffer.
#include "aes_gcm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

namespace {

std::atomic<uint64_t> next_key_id{1};

enum KeySize { K128, K256, KEY_SIZES };

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "aes_gcm: %s failed\n", what);
	abort();
}

void check(int ok, const char *what)
{
	if (ok != 1)
		die(what);
}

// Fetched once per process; never freed (the process keeps using it).
EVP_CIPHER *cipher_for(KeySize ks)
{
	static EVP_CIPHER *const ciphers[KEY_SIZES] = {
		EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
		EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
	};
	if (!ciphers[ks])
		die("EVP_CIPHER_fetch");
	return ciphers[ks];
}

class ThreadCache {
public:
	static constexpr size_t scratch_size = 8192;

	ThreadCache() = default;
	ThreadCache(const ThreadCache &) = delete;
	ThreadCache &operator=(const ThreadCache &) = delete;
	~ThreadCache()
	{
		for (auto &s : slots_)
			EVP_CIPHER_CTX_free(s.ctx);
	}

	// The context for `ks`, keyed with `kd`.
	EVP_CIPHER_CTX *keyed(KeySize ks, const gcm_key_data *kd)
	{
		Slot &s = slots_[ks];
		if (s.ctx && s.key_id == kd->id)
			return s.ctx;
		// The cipher is given only once: giving it again resets the context.
		const EVP_CIPHER *cipher = nullptr;
		if (!s.ctx) {
			if (!(s.ctx = EVP_CIPHER_CTX_new()))
				die("EVP_CIPHER_CTX_new");
			cipher = cipher_for(ks);
		}
		check(EVP_EncryptInit_ex(s.ctx, cipher, nullptr, kd->key, nullptr),
		      "EVP_EncryptInit_ex");
		s.key_id = kd->id;
		return s.ctx;
	}

	uint8_t *scratch() { return scratch_; }

private:
	struct Slot {
		EVP_CIPHER_CTX *ctx = nullptr;
		uint64_t key_id = 0;
	};
	Slot slots_[KEY_SIZES];
	alignas(64) uint8_t scratch_[scratch_size];
};

thread_local ThreadCache cache;

// EVP takes int lengths; stream long buffers in block-aligned pieces.
constexpr uint64_t max_piece = uint64_t(1) << 30;

// Starts an operation in direction `enc` (1 encrypt, 0 decrypt) with the IV
// and AAD; the key stays as set.
void start(EVP_CIPHER_CTX *ctx, int enc, const uint8_t *iv, const uint8_t *aad, uint64_t aad_len)
{
	check(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc), "EVP_CipherInit_ex");
	for (uint64_t off = 0; off < aad_len;) {
		int n = static_cast<int>(std::min(aad_len - off, max_piece));
		int outl;
		check(EVP_CipherUpdate(ctx, nullptr, &outl, aad + off, n), "EVP_CipherUpdate(aad)");
		off += n;
	}
}

void stream(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, uint64_t len)
{
	for (uint64_t off = 0; off < len;) {
		int n = static_cast<int>(std::min(len - off, max_piece));
		int outl;
		check(EVP_CipherUpdate(ctx, out + off, &outl, in + off, n), "EVP_CipherUpdate");
		off += n;
	}
}

void finish_tag(EVP_CIPHER_CTX *ctx, uint8_t *tag, uint64_t tag_len)
{
	uint8_t rest[16];
	int outl;
	check(EVP_EncryptFinal_ex(ctx, rest, &outl), "EVP_EncryptFinal_ex");
	if (tag_len)
		check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len), tag),
		      "EVP_CTRL_AEAD_GET_TAG");
}

void prepare(const void *key, gcm_key_data *kd, uint32_t key_len)
{
	memset(kd, 0, sizeof(*kd));
	memcpy(kd->key, key, key_len);
	kd->key_len = key_len;
	kd->id = next_key_id.fetch_add(1, std::memory_order_relaxed);
}

void encrypt(KeySize ks, const gcm_key_data *kd, uint8_t *out, const uint8_t *in, uint64_t len,
	     const uint8_t *iv, const uint8_t *aad, uint64_t aad_len, uint8_t *tag, uint64_t tag_len)
{
	EVP_CIPHER_CTX *ctx = cache.keyed(ks, kd);
	start(ctx, 1, iv, aad, aad_len);
	stream(ctx, out, in, len);
	finish_tag(ctx, tag, tag_len);
}

void decrypt(KeySize ks, const gcm_key_data *kd, uint8_t *out, const uint8_t *in, uint64_t len,
	     const uint8_t *iv, const uint8_t *aad, uint64_t aad_len, uint8_t *tag, uint64_t tag_len)
{
	EVP_CIPHER_CTX *ctx = cache.keyed(ks, kd);
	// No Final: that would check a tag we do not have.
	start(ctx, 0, iv, aad, aad_len);
	stream(ctx, out, in, len);
	if (tag_len == 0)
		return;

	// Re-encrypt the plaintext in `out` chunk by chunk; only the tag is kept.
	start(ctx, 1, iv, aad, aad_len);
	uint8_t *scratch = cache.scratch();
	for (uint64_t off = 0; off < len;) {
		uint64_t n = std::min<uint64_t>(len - off, ThreadCache::scratch_size);
		stream(ctx, scratch, out + off, n);
		off += n;
	}
	finish_tag(ctx, tag, tag_len);
}

} // namespace

void aes_gcm_pre_128(const void *key, struct gcm_key_data *key_data)
{
	prepare(key, key_data, 16);
}

void aes_gcm_pre_256(const void *key, struct gcm_key_data *key_data)
{
	prepare(key, key_data, 32);
}

void aes_gcm_enc_128(const struct gcm_key_data *key_data, struct gcm_context_data *, uint8_t *out,
		     const uint8_t *in, uint64_t len, uint8_t *iv, const uint8_t *aad,
		     uint64_t aad_len, uint8_t *tag, uint64_t tag_len)
{
	encrypt(K128, key_data, out, in, len, iv, aad, aad_len, tag, tag_len);
}

void aes_gcm_enc_256(const struct gcm_key_data *key_data, struct gcm_context_data *, uint8_t *out,
		     const uint8_t *in, uint64_t len, uint8_t *iv, const uint8_t *aad,
		     uint64_t aad_len, uint8_t *tag, uint64_t tag_len)
{
	encrypt(K256, key_data, out, in, len, iv, aad, aad_len, tag, tag_len);
}

void aes_gcm_dec_128(const struct gcm_key_data *key_data, struct gcm_context_data *, uint8_t *out,
		     const uint8_t *in, uint64_t len, uint8_t *iv, const uint8_t *aad,
		     uint64_t aad_len, uint8_t *tag, uint64_t tag_len)
{
	decrypt(K128, key_data, out, in, len, iv, aad, aad_len, tag, tag_len);
}

void aes_gcm_dec_256(const struct gcm_key_data *key_data, struct gcm_context_data *, uint8_t *out,
		     const uint8_t *in, uint64_t len, uint8_t *iv, const uint8_t *aad,
		     uint64_t aad_len, uint8_t *tag, uint64_t tag_len)
{
	decrypt(K256, key_data, out, in, len, iv, aad, aad_len, tag, tag_len);
}
