// Basics benchmark: the runtime's checksum, allocation and AES-GCM calls side
// by side with the raw library calls they stand on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <isa-l/crc.h>
#include <isa-l/crc64.h>
#include <openssl/evp.h>

#include "aes_gcm.h"
#include "ruk/crc.h"
#include "ruk/mem.h"
#include "ruk_bench.h"

namespace {

using ruk::bench::compare;
using ruk::bench::do_not_optimize;

// The generator is seeded with n, so a given length always yields the same bytes. Each byte is the
// low 8 bits of one 64-bit draw.
std::vector<u8> random_buffer(size_t n)
{
	std::mt19937_64 rng(n);
	std::vector<u8> b(n);
	for (auto &x : b)
		x = static_cast<u8>(rng());
	return b;
}

void bench_crc(const std::vector<u8> &buf)
{
	struct Size {
		const char *label;
		size_t len;
		std::uint64_t ops;
	};
	// The operation counts shrink as the length grows, to keep each side's work in the same range.
	// For example, 512 B x 50000 is about 25.6 MB, and 1 MiB x 50 is about 52 MB. The buffer
	// passed in must hold at least 1 MiB.
	const Size sizes[] = {{"512B", 512, 50000}, {"4KiB", 4096, 10000}, {"1MiB", 1 << 20, 50}};
	char name[96];
	for (const Size &s : sizes) {
		const u8 *p = buf.data();
		// crc32_iscsi takes a non-const pointer and an int length. The ~0 seed together with the
		// final ~ gives the inverted-in, inverted-out CRC-32C form.
		auto isal32 = [&] { return ~crc32_iscsi(const_cast<u8 *>(p), int(s.len), ~0u); };
		snprintf(name, sizeof name, "crc32 %s ruk vs isa-l", s.label);
		compare(name, s.ops, [&] { return ruk_crc32(p, s.len); }, isal32);

		// Clearing the global crc32_use_sse times ruk_crc32 on its non-SSE path against the same
		// baseline. Restoring the saved value afterwards keeps later calls on their original path.
		const int saved = crc32_use_sse;
		crc32_use_sse = 0;
		snprintf(name, sizeof name, "crc32 %s table vs isa-l", s.label);
		compare(name, s.ops, [&] { return ruk_crc32(p, s.len); }, isal32);
		crc32_use_sse = saved;
	}
	for (const Size &s : sizes) {
		// CRC-64 is measured only at 4 KiB and 1 MiB.
		if (s.len < 4096)
			continue;
		const u8 *p = buf.data();
		snprintf(name, sizeof name, "crc64 %s ruk vs isa-l", s.label);
		compare(name, s.ops, [&] { return ruk_crc64(0, p, s.len); },
			[&] { return ~crc64_jones_refl(~0ull, p, s.len); });
	}
}

// One operation is one allocate/free pair of the same size. do_not_optimize receives the pointer
// on both sides, so neither pair is treated differently.
void bench_malloc()
{
	const size_t sizes[] = {64, 4096};
	char name[96];
	for (size_t n : sizes) {
		snprintf(name, sizeof name, "malloc/free %zuB tracked vs glibc", n);
		compare(
			name, 100000,
			[n] {
				void *p = ruk_malloc(n);
				do_not_optimize(p);
				ruk_free(p);
			},
			[n] {
				void *p = malloc(n);
				do_not_optimize(p);
				free(p);
			});
	}
}

// Direct EVP AES-256-GCM encryption of one page on a context keyed once.
class EvpPage {
public:
	// Keying once here means encrypt() only has to set the IV. Any failed fetch, allocation or
	// init aborts.
	explicit EvpPage(const u8 *key)
	{
		cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
		ctx_ = EVP_CIPHER_CTX_new();
		if (!cipher_ || !ctx_ || !EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key, nullptr))
			abort();
	}
	~EvpPage()
	{
		EVP_CIPHER_CTX_free(ctx_);
		EVP_CIPHER_free(cipher_);
	}
	EvpPage(const EvpPage &) = delete;
	EvpPage &operator=(const EvpPage &) = delete;

	// Re-initialising with only the IV reuses the key set in the constructor. No AAD is passed.
	// For GCM, Final adds no bytes, and the 16-byte tag is read afterwards.
	void encrypt(u8 *out, const u8 *in, int len, const u8 *iv, u8 *tag)
	{
		int n;
		EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv);
		EVP_EncryptUpdate(ctx_, out, &n, in, len);
		EVP_EncryptFinal_ex(ctx_, out + n, &n);
		EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag);
	}

private:
	// Both pointers are owned and released in the destructor. Copying is deleted so they are never
	// freed twice.
	EVP_CIPHER *cipher_ = nullptr;
	EVP_CIPHER_CTX *ctx_ = nullptr;
};

// Encryption against raw EVP, and decryption with its tag against the same
// raw encryption (the floor a one-pass decryption can reach).
void bench_aes_gcm()
{
	struct Size {
		const char *label;
		int len;
		std::uint64_t ops;
	};
	const Size sizes[] = {{"4KiB", 4096, 2000}, {"64KiB", 65536, 200}};
	// in and out are sized for the largest case (64 KiB). The key comes from a different seed (32)
	// than the data.
	std::vector<u8> key = random_buffer(32), in = random_buffer(65536), out(65536);
	u8 iv[12] = {1, 2, 3}, tag[16];
	gcm_key_data kd;
	gcm_context_data gctx;
	// The key expansion happens once, outside the timed calls, just as EvpPage keys its context
	// once.
	aes_gcm_pre_256(key.data(), &kd);
	EvpPage evp(key.data());
	char name[96];
	for (const Size &s : sizes) {
		// Plain EVP encryption is the baseline for both the encryption and the decryption
		// comparisons.
		auto direct = [&] {
			evp.encrypt(out.data(), in.data(), s.len, iv, tag);
			do_not_optimize(tag);
		};
		snprintf(name, sizeof name, "aes-gcm-256 enc %s vs evp", s.label);
		compare(
			name, s.ops,
			[&] {
				aes_gcm_enc_256(&kd, &gctx, out.data(), in.data(), s.len, iv, nullptr, 0, tag, 16);
				do_not_optimize(tag);
			},
			direct);
		snprintf(name, sizeof name, "aes-gcm-256 dec+tag %s vs evp enc", s.label);
		compare(
			name, s.ops,
			[&] {
				// The decryption reads the random input as ciphertext and writes its computed tag
				// into tag. Nothing compares that tag.
				aes_gcm_dec_256(&kd, &gctx, out.data(), in.data(), s.len, iv, nullptr, 0, tag, 16);
				do_not_optimize(tag);
			},
			direct);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	// One 1 MiB buffer covers every CRC length.
	bench_crc(random_buffer(1 << 20));
	bench_malloc();
	bench_aes_gcm();
	return 0;
}
