// AES-GCM over OpenSSL EVP.
//
// Each thread keeps one initialised cipher context per key size and re-keys
// it only when a different key (by id) comes along. Callers run on coroutines
// that may move between threads, so every call looks its thread's cache up
// afresh and keeps nothing across calls.
//
// Decryption returns the plaintext and the tag over the ciphertext without
// checking it. OpenSSL's EVP does not report the tag of a decryption, so
// decryption runs in one pass on OpenSSL's GCM128 calls instead: they hash
// each ciphertext chunk and hand the chunk to a counter-mode callback, which
// here is an EVP AES-CTR context (AES-NI, pipelined); single blocks (the hash
// key, the tag mask and a partial last block) come from an EVP AES-ECB context.
#include "aes_gcm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/modes.h>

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

enum Mode { GCM, CTR, ECB, MODES };

// Fetched once per process; never freed (the process keeps using them).
EVP_CIPHER *cipher_for(KeySize ks, Mode m = GCM)
{
	static EVP_CIPHER *const ciphers[MODES][KEY_SIZES] = {
		{EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
		 EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)},
		{EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr),
		 EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)},
		{EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr),
		 EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)},
	};
	if (!ciphers[m][ks])
		die("EVP_CIPHER_fetch");
	return ciphers[m][ks];
}

EVP_CIPHER_CTX *new_ctx()
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	if (!ctx)
		die("EVP_CIPHER_CTX_new");
	return ctx;
}

// One-pass decryption state for one key: GCM128 keeps the hash key table and
// calls back into `ecb` for single blocks and into `ctr` for runs of blocks.
// GCM128 holds a pointer to it, so it never moves.
struct Decryptor {
	GCM128_CONTEXT *gcm = nullptr;
	EVP_CIPHER_CTX *ecb = nullptr;
	EVP_CIPHER_CTX *ctr = nullptr;
	uint64_t key_id = 0;

	~Decryptor()
	{
		CRYPTO_gcm128_release(gcm);
		EVP_CIPHER_CTX_free(ecb);
		EVP_CIPHER_CTX_free(ctr);
	}

	static void block(const unsigned char in[16], unsigned char out[16], const void *key)
	{
		auto *d = static_cast<const Decryptor *>(key);
		int outl;
		check(EVP_EncryptUpdate(d->ecb, out, &outl, in, 16), "EVP_EncryptUpdate(ecb)");
	}

	// GCM128 passes the counter block of the first block in `ivec`; the CTR
	// context was started at the first counter and has advanced by every
	// block handed to it since, so it is already there.
	static void blocks(const unsigned char *in, unsigned char *out, size_t n, const void *key,
			   const unsigned char *)
	{
		auto *d = static_cast<const Decryptor *>(key);
		int outl;
		check(EVP_EncryptUpdate(d->ctr, out, &outl, in, static_cast<int>(n * 16)),
		      "EVP_EncryptUpdate(ctr)");
	}

	void rekey(KeySize ks, const gcm_key_data *kd)
	{
		if (!ecb) {
			ecb = new_ctx();
			ctr = new_ctx();
			check(EVP_EncryptInit_ex(ecb, cipher_for(ks, ECB), nullptr, nullptr, nullptr),
			      "EVP_EncryptInit_ex(ecb)");
			check(EVP_CIPHER_CTX_set_padding(ecb, 0), "EVP_CIPHER_CTX_set_padding");
			check(EVP_EncryptInit_ex(ctr, cipher_for(ks, CTR), nullptr, nullptr, nullptr),
			      "EVP_EncryptInit_ex(ctr)");
		}
		check(EVP_EncryptInit_ex(ecb, nullptr, nullptr, kd->key, nullptr),
		      "EVP_EncryptInit_ex(ecb key)");
		check(EVP_EncryptInit_ex(ctr, nullptr, nullptr, kd->key, nullptr),
		      "EVP_EncryptInit_ex(ctr key)");
		if (!gcm) {
			if (!(gcm = CRYPTO_gcm128_new(this, block)))
				die("CRYPTO_gcm128_new");
		} else {
			CRYPTO_gcm128_init(gcm, this, block);
		}
		key_id = kd->id;
	}
};

class ThreadCache {
public:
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

	// The one-pass decryption state for `ks`, keyed with `kd`.
	Decryptor *decryptor(KeySize ks, const gcm_key_data *kd)
	{
		Decryptor &d = decryptors_[ks];
		if (d.key_id != kd->id)
			d.rekey(ks, kd);
		return &d;
	}

private:
	struct Slot {
		EVP_CIPHER_CTX *ctx = nullptr;
		uint64_t key_id = 0;
	};
	Slot slots_[KEY_SIZES];
	Decryptor decryptors_[KEY_SIZES];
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

// With a 96-bit IV the first counter block is IV || 1 (it masks the tag) and
// data starts at IV || 2. EVP's CTR carries into all 128 bits where GCM wraps
// the low 32; the two agree because GCM's length limit (below 2^32 - 2
// blocks) keeps the low word from wrapping.
void decrypt(KeySize ks, const gcm_key_data *kd, uint8_t *out, const uint8_t *in, uint64_t len,
	     const uint8_t *iv, const uint8_t *aad, uint64_t aad_len, uint8_t *tag, uint64_t tag_len)
{
	Decryptor *d = cache.decryptor(ks, kd);
	uint8_t first[16];
	memcpy(first, iv, 12);
	const uint8_t two[4] = {0, 0, 0, 2};
	memcpy(first + 12, two, 4);
	check(EVP_EncryptInit_ex(d->ctr, nullptr, nullptr, nullptr, first), "EVP_EncryptInit_ex(iv)");
	CRYPTO_gcm128_setiv(d->gcm, iv, 12);
	if (aad_len && CRYPTO_gcm128_aad(d->gcm, aad, aad_len) != 0)
		die("CRYPTO_gcm128_aad");
	if (CRYPTO_gcm128_decrypt_ctr32(d->gcm, in, out, len, Decryptor::blocks) != 0)
		die("CRYPTO_gcm128_decrypt_ctr32");
	if (tag_len)
		CRYPTO_gcm128_tag(d->gcm, tag, tag_len);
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
