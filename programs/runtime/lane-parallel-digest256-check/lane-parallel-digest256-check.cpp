// lane-parallel-digest256-check: the 16-lane SHA-256 calls against the
// SHA-256 of every prefix of the 192-byte test buffer, as one-shot and as
// multi-part jobs, and their speed beside OpenSSL's. A failed case prints
// ***FAIL*** and leaves the exit status at 0.
#include <cstdio>

#include <openssl/evp.h>
#include <ruk/log.h>

#include <ruk/args.h>
#include "checksum_common.h"
#include "sha256_prefixes.h"

using namespace checksum;

namespace {

constexpr size_t sha256_len = 32;

// 100 rounds of OpenSSL SHA-256 over the long buffer on one context.
void openssl_speed(const u8 *lbuf)
{
	constexpr int rounds = 100;
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	RUK_CHECK(ctx);
	u8 md[EVP_MAX_MD_SIZE];
	unsigned len;
	const u64 ms = time_ms([&] {
		for (int r = 0; r < rounds; r++) {
			RUK_CHECK(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1);
			RUK_CHECK(EVP_DigestUpdate(ctx, lbuf, LBUF_SIZE) == 1);
			RUK_CHECK(EVP_DigestFinal_ex(ctx, md, &len) == 1);
		}
	});
	EVP_MD_CTX_free(ctx);
	print_speed("SHA256 OPENSSL", u64(rounds) * LBUF_SIZE, ms);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	u8 *lbuf = alloc_lbuf(lbuf_fill::zeros);
	if (is_avx512_supported()) {
		if (!(ruk_simd_hash_get_capabilities() & RUK_SIMD_HASH_SHA256_X16))
			puts("\nWARNING: avx512 is supported but there is no capability set");
		const u8 *exps = TEST_EXPS[0];
		test_calc_hash("SIMD16 SHA256", ruk_simd_sha256_hash_16, exps, sha256_len);
		test_calc_update("SIMD16 SHA256", ruk_simd_sha256_update_16, exps, sha256_len);
		lane_speed("SIMD16 SHA256", ruk_simd_sha256_hash_16, lbuf);
	} else {
		puts("\nUnable to test 16 lanes SIMD SHA256 because avx512 is not supported by processor");
	}
	openssl_speed(lbuf);
	ruk_free(lbuf);
	return 0;
}
