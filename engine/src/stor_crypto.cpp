// Page checksums, page encryption and the key-check record.
//
// The routines keep no state of their own and allocate nothing per page: the
// AES-GCM layer keeps one cipher context per thread, the per-call GCM context
// data lives on the stack, and a batch of page heads takes one short-lived
// AES-ECB context. A context is read-only once keyed, so worker
// threads may share it.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ruk/crc.h>
#include <ruk/random.h>

#include "stor_int.h"

namespace {

constexpr u32 kek_random_bytes = 32;
constexpr u32 kek_prefix_offset = 32;
constexpr u32 keyless_key_bytes = 16;

using gcm_fn = decltype(&aes_gcm_enc_128);

// The page IV: le64(page) then 4 zero bytes.
struct page_iv {
	u8 bytes[12];

	explicit page_iv(u64 page)
	{
		// Kept by the on-disk format although a rewritten page reuses its nonce.
		ruk_store_le64(bytes, page);
		memset(bytes + 8, 0, 4);
	}
};

gcm_fn enc_fn(const crypto_ctx *ctx)
{
	return ctx->key_len == 16 ? aes_gcm_enc_128 : aes_gcm_enc_256;
}

gcm_fn dec_fn(const crypto_ctx *ctx)
{
	return ctx->key_len == 16 ? aes_gcm_dec_128 : aes_gcm_dec_256;
}

void seal(const crypto_ctx *ctx, u8 *out, const u8 *in, size_t len, u64 page, u8 *tag)
{
	gcm_context_data gctx;
	page_iv iv(page);
	enc_fn(ctx)(&ctx->key_data, &gctx, out, in, len, iv.bytes, nullptr, 0, tag, STOR_TAG_SIZE);
}

// Decrypts in place; the tag over the ciphertext goes to `tag` unless it is
// NULL (the layer then skips computing it).
void open(const crypto_ctx *ctx, u8 *buf, size_t len, u64 page, u8 *tag)
{
	gcm_context_data gctx;
	page_iv iv(page);
	dec_fn(ctx)(&ctx->key_data, &gctx, buf, buf, len, iv.bytes, nullptr, 0, tag,
		    tag ? STOR_TAG_SIZE : 0);
}

// Scratch key material that is wiped when it goes out of scope.
template <size_t N>
struct secret {
	alignas(16) u8 bytes[N];

	secret() = default;
	secret(const secret &) = delete;
	secret &operator=(const secret &) = delete;
	~secret() { OPENSSL_cleanse(bytes, N); }
};

struct derived {
	secret<32> key; // working key, as long as the user key
	secret<STOR_TAG_SIZE> tag;
};

// The working key and T: AES-256-GCM decryption of the user key, taken as
// ciphertext, under R with an all-zero IV.
void derive(const u8 *r, const void *user_key, u32 len, derived &out)
{
	struct wiped_key_data : gcm_key_data {
		~wiped_key_data() { OPENSSL_cleanse(static_cast<gcm_key_data *>(this), sizeof(gcm_key_data)); }
	} kd;
	gcm_context_data gctx;
	u8 iv[12] = {};
	aes_gcm_pre_256(r, &kd);
	aes_gcm_dec_256(&kd, &gctx, out.key.bytes, static_cast<const u8 *>(user_key), len, iv, nullptr,
			0, out.tag.bytes, STOR_TAG_SIZE);
}

bool user_key_len(u32 len)
{
	return len == 16 || len == 32;
}

} // namespace

bool crypto_ctx_init_kek(u8 record[36], const void *key, u32 len)
{
	if (len != 0 && !user_key_len(len))
		return false;
	secret<KEK_RECORD_SIZE> rec;
	memset(rec.bytes, 0, sizeof(rec.bytes));
	// Without random bytes there is no record: a predictable R or keyless
	// key would be worse than refusing.
	// Keyless: a 16-byte sealing key stored in the clear, by format.
	const u32 nrandom = len ? kek_random_bytes : keyless_key_bytes;
	if (ruk_get_urandom(rec.bytes, nrandom) != 0)
		return false;
	if (len) {
		derived d;
		derive(rec.bytes, key, len, d);
		memcpy(rec.bytes + kek_prefix_offset, d.tag.bytes, 4);
	}
	memcpy(record, rec.bytes, KEK_RECORD_SIZE);
	return true;
}

bool crypto_ctx_set_key(crypto_ctx *ctx, const u8 record[36], const void *key, u32 len)
{
	if (len == 0) {
		// Key in the clear by format: it only seals commit blocks, never user data.
		for (u32 i = keyless_key_bytes; i < KEK_RECORD_SIZE; i++)
			if (record[i])
				return false;
		aes_gcm_pre_128(record, &ctx->key_data);
		ctx->key_len = 16;
		return true;
	}
	if (!user_key_len(len))
		return false;
	derived d;
	derive(record, key, len, d);
	if (CRYPTO_memcmp(d.tag.bytes, record + kek_prefix_offset, 4) != 0)
		return false;
	if (len == 16)
		aes_gcm_pre_128(d.key.bytes, &ctx->key_data);
	else
		aes_gcm_pre_256(d.key.bytes, &ctx->key_data);
	ctx->key_len = len;
	return true;
}

void crypto_ctx_encrypt(crypto_ctx *ctx, u8 *dst, u8 *tags, int nvec, struct iovec *vec,
			u64 first_page)
{
	u8 scratch_tag[STOR_TAG_SIZE];
	u64 page = first_page;
	for (const iovec &v : stor::iovecs(nvec, vec)) {
		RUK_BUG_ON(!stor::page_multiple(v.iov_len));
		const auto *in = static_cast<const u8 *>(v.iov_base);
		for (size_t off = 0; off < v.iov_len; off += stor::page_size, page++) {
			u8 *tag = tags ? tags + (page - first_page) * STOR_TAG_SIZE : scratch_tag;
			seal(ctx, dst, in + off, stor::page_size, page, tag);
			dst += stor::page_size;
		}
	}
}

bool crypto_ctx_decrypt(crypto_ctx *ctx, int nvec, struct iovec *vec, const u32 *tag_prefixes,
			u64 first_page)
{
	u8 tag[STOR_TAG_SIZE];
	u8 *want_tag = tag_prefixes ? tag : nullptr;
	u64 page = first_page;
	for (const iovec &v : stor::iovecs(nvec, vec)) {
		RUK_BUG_ON(!stor::page_multiple(v.iov_len));
		auto *buf = static_cast<u8 *>(v.iov_base);
		for (size_t off = 0; off < v.iov_len; off += stor::page_size, page++) {
			open(ctx, buf + off, stor::page_size, page, want_tag);
			if (tag_prefixes && ruk_load_le32(tag) != tag_prefixes[page - first_page])
				return false;
		}
	}
	return true;
}

void crypto_ctx_encrypt_cb(crypto_ctx *ctx, u8 *page, u64 page_no)
{
	seal(ctx, page, page, STOR_CB_BODY_SIZE, page_no, page + STOR_CB_BODY_SIZE);
}

bool crypto_ctx_decrypt_cb(crypto_ctx *ctx, u8 *page, u64 page_no)
{
	u8 tag[STOR_TAG_SIZE];
	open(ctx, page, STOR_CB_BODY_SIZE, page_no, tag);
	return CRYPTO_memcmp(tag, page + STOR_CB_BODY_SIZE, STOR_TAG_SIZE) == 0;
}

// GCM encrypts block i of a page with AES(IV || be32(2 + i)); the keystream
// of a page's head is those counter blocks through AES-ECB, for a batch of
// pages in one cipher call.
void crypto_ctx_decrypt_heads(crypto_ctx *ctx, const u8 *pages, u32 n, u32 len, u64 first_page,
			      u8 *out)
{
	constexpr u32 max_blocks = 4, batch = 64, block = 16;
	RUK_BUG_ON(len == 0 || len > max_blocks * block);
	const u32 nb = (len + block - 1) / block;
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	RUK_BUG_ON(!c);
	const EVP_CIPHER *cipher = ctx->key_data.key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
	RUK_BUG_ON(EVP_EncryptInit_ex(c, cipher, nullptr, ctx->key_data.key, nullptr) != 1);
	EVP_CIPHER_CTX_set_padding(c, 0);
	alignas(16) u8 ctr[batch * max_blocks * block], ks[batch * max_blocks * block];
	for (u32 done = 0; done < n;) {
		const u32 m = std::min(batch, n - done);
		for (u32 i = 0; i < m; i++)
			for (u32 b = 0; b < nb; b++) {
				u8 *cb = ctr + (size_t(i) * nb + b) * block;
				ruk_store_le64(cb, first_page + done + i);
				const u32 be = htobe32(2 + b);
				memcpy(cb + 8, "\0\0\0\0", 4);
				memcpy(cb + 12, &be, 4);
			}
		int outl = 0;
		RUK_BUG_ON(EVP_EncryptUpdate(c, ks, &outl, ctr, int(m * nb * block)) != 1);
		for (u32 i = 0; i < m; i++) {
			const u8 *pg = pages + (size_t(done) + i) * stor::page_size;
			u8 *o = out + (size_t(done) + i) * len;
			for (u32 k = 0; k < len; k++)
				o[k] = pg[k] ^ ks[size_t(i) * nb * block + k];
		}
		done += m;
	}
	OPENSSL_cleanse(ks, sizeof(ks));
	EVP_CIPHER_CTX_free(c);
}

bool crypto_ctx_reencrypt(crypto_ctx *ctx, u8 *buf, u32 len, u8 *tags, const u32 *tag_prefixes,
			  u64 old_first_page, u64 new_first_page)
{
	RUK_BUG_ON(!stor::page_multiple(len));
	u8 tag[STOR_TAG_SIZE];
	const u32 pages = len >> stor::page_shift;
	for (u32 i = 0; i < pages; i++) {
		u8 *p = buf + (size_t(i) << stor::page_shift);
		open(ctx, p, stor::page_size, old_first_page + i, tag_prefixes ? tag : nullptr);
		if (tag_prefixes && ruk_load_le32(tag) != tag_prefixes[i])
			return false;
		seal(ctx, p, p, stor::page_size, new_first_page + i,
		     tags ? tags + size_t(i) * STOR_TAG_SIZE : tag);
	}
	return true;
}

void stor_calculate_crc32(int nvec, struct iovec *vec, u32 *out, u32 count)
{
	u32 done = 0;
	for (const iovec &v : stor::iovecs(nvec, vec)) {
		RUK_BUG_ON(!stor::page_multiple(v.iov_len));
		const auto *p = static_cast<const u8 *>(v.iov_base);
		for (size_t off = 0; off < v.iov_len; off += stor::page_size) {
			if (done == count)
				return;
			out[done++] = ruk_crc32(p + off, stor::page_size);
		}
	}
	RUK_BUG_ON(done < count);
}

int stor_validate_crc32(int nvec, struct iovec *vec, const u32 *expected)
{
	for (const iovec &v : stor::iovecs(nvec, vec)) {
		RUK_BUG_ON(!stor::page_multiple(v.iov_len));
		const auto *p = static_cast<const u8 *>(v.iov_base);
		for (size_t off = 0; off < v.iov_len; off += stor::page_size)
			if (ruk_crc32(p + off, stor::page_size) != *expected++)
				return -STOR_ERR_CHECKSUM;
	}
	return 0;
}
