/*
 * Checks the AES-GCM layer against OpenSSL with fixed known answers, random lengths and AAD
 * compared with a fresh one-shot EVP encryption, one key block prepared again with new keys, and
 * two threads switching keys. Suite bundles one key size's prepare, encrypt and decrypt entry
 * points with its EVP cipher name. run drives an entry point with a 16-byte tag, while reference
 * computes the expected ciphertext and tag without the layer's per-thread cache. Decryption must
 * return the plaintext and the same tag as encryption.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aes_gcm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads pairs of hex digits; an empty string gives no bytes and an odd trailing digit is dropped.
Bytes unhex(const std::string &s)
{
	Bytes b;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
	return b;
}

Bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
	Bytes b(n);
	for (auto &x : b)
		x = static_cast<uint8_t>(rng());
	return b;
}

struct Sealed {
	Bytes text; // ciphertext or plaintext
	Bytes tag;
};

// One key size of the layer under test, plus the one-shot EVP reference.
struct Suite {
	int bits;
	void (*pre)(const void *, gcm_key_data *);
	// Encryption and decryption share one signature, so run takes either.
	decltype(&aes_gcm_enc_128) enc, dec;
	const char *evp_name;

	Sealed run(decltype(&aes_gcm_enc_128) fn, const gcm_key_data &kd, const Bytes &in,
		   const Bytes &iv, const Bytes &aad, bool in_place) const
	{
		gcm_context_data ctx;
		// The output starts as a copy of the input, so an in-place call transforms r.text over
		// itself.
		Sealed r{in, Bytes(16)};
		// The entry points take a non-const IV pointer, so they get a copy.
		Bytes iv_copy = iv;
		// Empty AAD goes in as NULL, which the header allows when aad_len is 0.
		const uint8_t *aad_p = aad.empty() ? nullptr : aad.data();
		if (in_place)
			fn(&kd, &ctx, r.text.data(), r.text.data(), in.size(), iv_copy.data(), aad_p,
			   aad.size(), r.tag.data(), 16);
		else
			fn(&kd, &ctx, r.text.data(), in.data(), in.size(), iv_copy.data(), aad_p,
			   aad.size(), r.tag.data(), 16);
		return r;
	}

	// Fresh-context OpenSSL encryption, independent of the layer's cache.
	Sealed reference(const Bytes &key, const Bytes &pt, const Bytes &iv, const Bytes &aad) const
	{
		EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, evp_name, nullptr);
		EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
		// Room for the final call's output after the plaintext; resized below to what was written.
		Sealed r{Bytes(pt.size() + 16), Bytes(16)};
		int n = 0, fin = 0;
		EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data()), 1);
		if (!aad.empty()) {
			EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), aad.size()), 1);
		}
		EXPECT_EQ(EVP_EncryptUpdate(ctx, r.text.data(), &n, pt.data(), pt.size()), 1);
		EXPECT_EQ(EVP_EncryptFinal_ex(ctx, r.text.data() + n, &fin), 1);
		EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, r.tag.data()), 1);
		r.text.resize(n + fin);
		EVP_CIPHER_CTX_free(ctx);
		EVP_CIPHER_free(c);
		return r;
	}
};

const Suite suites[] = {
	{128, aes_gcm_pre_128, aes_gcm_enc_128, aes_gcm_dec_128, "AES-128-GCM"},
	{256, aes_gcm_pre_256, aes_gcm_enc_256, aes_gcm_dec_256, "AES-256-GCM"},
};

const Suite &suite(int bits)
{
	// Index 1 for 256 bits; any other value selects the 128-bit suite.
	return suites[bits == 256];
}

// Zero key, zero IV, no AAD: the standard GCM test cases 1, 2, 13 and 14.
TEST(AesGcm, KnownAnswers)
{
	struct Kat {
		int bits;
		size_t len;
		const char *ct, *tag;
	};
	const Kat kats[] = {
		{128, 0, "", "58e2fccefa7e3061367f1d57a4e7455a"},
		{128, 16, "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
		{256, 0, "", "530f8afbc74536b9a963b4f1c4cb738b"},
		{256, 16, "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
	};
	// One 32-byte zero key serves both sizes; the 128-bit prepare copies only its first 16 bytes.
	const Bytes zero_key(32), iv(12);
	for (const Kat &k : kats) {
		SCOPED_TRACE(std::to_string(k.bits) + " bits, " + std::to_string(k.len) + " bytes");
		const Suite &s = suite(k.bits);
		gcm_key_data kd;
		s.pre(zero_key.data(), &kd);
		Bytes pt(k.len);
		Sealed e = s.run(s.enc, kd, pt, iv, {}, false);
		EXPECT_EQ(e.text, unhex(k.ct));
		EXPECT_EQ(e.tag, unhex(k.tag));
		Sealed d = s.run(s.dec, kd, e.text, iv, {}, false);
		EXPECT_EQ(d.text, pt);
		// The tag from decryption, computed over the ciphertext, must equal the encryption tag.
		EXPECT_EQ(d.tag, e.tag);
	}
}

// Encryption matches OpenSSL; decryption returns the plaintext and the same
// tag as the encryption, also in place and across the scratch chunk size.
TEST(AesGcm, RoundTripAndDecryptTag)
{
	std::mt19937_64 rng(1109);
	// Lengths around the 16-byte block boundary and 4096/8192-byte sizes, plus ten random lengths
	// below 20000.
	std::vector<size_t> lens = {0, 1, 15, 16, 17, 32, 4096, 8192, 8193, 40000};
	for (int i = 0; i < 10; i++)
		lens.push_back(rng() % 20000);
	for (const Suite &s : suites) {
		for (size_t len : lens) {
			SCOPED_TRACE(std::to_string(s.bits) + " bits, " + std::to_string(len) + " bytes");
			Bytes key = random_bytes(rng, s.bits / 8), iv = random_bytes(rng, 12);
			// AAD is empty two times in three, otherwise 0 to 63 bytes.
			Bytes aad = random_bytes(rng, rng() % 3 ? 0 : rng() % 64);
			Bytes pt = random_bytes(rng, len);
			gcm_key_data kd;
			s.pre(key.data(), &kd);
			Sealed want = s.reference(key, pt, iv, aad);
			for (bool in_place : {false, true}) {
				Sealed e = s.run(s.enc, kd, pt, iv, aad, in_place);
				EXPECT_EQ(e.text, want.text);
				EXPECT_EQ(e.tag, want.tag);
				// Decrypts the reference ciphertext, so decryption is checked apart from the
				// layer's own encryption.
				Sealed d = s.run(s.dec, kd, want.text, iv, aad, in_place);
				EXPECT_EQ(d.text, pt);
				EXPECT_EQ(d.tag, want.tag);
			}
		}
	}
}

// A key block prepared again with another key must not hit the old cached key.
TEST(AesGcm, PreparingAgainReplacesKey)
{
	std::mt19937_64 rng(7);
	const Suite &s = suite(256);
	Bytes iv(12), pt = random_bytes(rng, 64);
	// One key block reused: each prepare gives it a fresh id, so the cached context must be keyed
	// again although the address never changes.
	gcm_key_data kd;
	for (int i = 0; i < 3; i++) {
		Bytes key = random_bytes(rng, 32);
		s.pre(key.data(), &kd);
		Sealed e = s.run(s.enc, kd, pt, iv, {}, false);
		Sealed want = s.reference(key, pt, iv, {});
		EXPECT_EQ(e.text, want.text);
		EXPECT_EQ(e.tag, want.tag);
	}
}

// Two threads alternate between two keys of each size; every result matches
// the one computed up front.
TEST(AesGcm, ThreadsAlternatingKeys)
{
	std::mt19937_64 rng(2);
	struct Job {
		const Suite *s;
		gcm_key_data kd;
		Bytes pt, iv;
		Sealed want;
	};
	std::vector<Job> jobs;
	for (const Suite &s : suites)
		for (int k = 0; k < 2; k++) {
			Bytes key = random_bytes(rng, s.bits / 8);
			// Each job holds its suite, prepared key, 4096-byte plaintext and IV, and a reference
			// result computed before the threads start.
			Job j{&s, {}, random_bytes(rng, 4096), random_bytes(rng, 12), {}};
			s.pre(key.data(), &j.kd);
			j.want = s.reference(key, j.pt, j.iv, {});
			jobs.push_back(std::move(j));
		}
	std::vector<int> bad(2);
	auto worker = [&](int t) {
		for (int i = 0; i < 400; i++) {
			// Jobs run in the order 128 key 0, 128 key 1, 256 key 0, 256 key 1, with thread 1 one
			// step ahead; each time a thread comes back to a key size it brings the other key, so
			// every call re-keys that size's cached state.
			const Job &j = jobs[(i + t) % jobs.size()];
			Sealed e = j.s->run(j.s->enc, j.kd, j.pt, j.iv, {}, false);
			// Decrypts in place over the fresh ciphertext.
			Sealed d = j.s->run(j.s->dec, j.kd, e.text, j.iv, {}, true);
			// Each thread counts into its own entry, so no two threads write the same int.
			bad[t] += e.text != j.want.text || e.tag != j.want.tag || d.text != j.pt ||
				  d.tag != j.want.tag;
		}
	};
	std::thread a(worker, 0), b(worker, 1);
	a.join();
	b.join();
	EXPECT_EQ(bad[0], 0);
	EXPECT_EQ(bad[1], 0);
}

} // namespace
