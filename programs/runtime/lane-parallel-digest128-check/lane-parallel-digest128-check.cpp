// lane-parallel-digest128-check: the 8- and 16-lane MD5 calls against the
// MD5 of every prefix of the 192-byte test buffer, as one-shot and as
// multi-part jobs, their speed, and the conversion of a computation between
// sequential MD5 and a lane job in both directions. A failed case prints
// ***FAIL*** and leaves the exit status at 0; without 8-lane MD5 the
// program says so and returns -1.
#include <cstdio>

#include <ruk/args.h>
#include "checksum_common.h"
#include "md5_prefixes.h"

using namespace checksum;

namespace {

int exit_status;

constexpr size_t md5_len = 16;

// 64 computations over the first 64 bytes, moved to the other form and
// finished there with i more bytes, i = 0 .. 63.
void test_context_conversion()
{
	u8 buf[DIGEST_BUF_SIZE];
	build_digest_buffer(buf);
	ruk_simd_hash_update_job jobs[64] = {};

	puts("\nCheck context conversion SEQ MD5 -> SIMD MD5:");
	for (int i = 0; i < 64; i++) {
		ruk_md5_ctx ctx;
		ruk_md5_init(&ctx);
		ruk_md5_update(&ctx, buf, 64);
		ruk_md5_ctx_to_job(&ctx, &jobs[i]);
		jobs[i].data = buf + 64;
		jobs[i].length = i;
		jobs[i].flags = RUK_SIMD_HASH_LAST;
	}
	ruk_simd_md5_update_8(jobs, 64);
	for (int i = 0; i < 64; i++)
		print_digest(reinterpret_cast<const u8 *>(jobs[i].state), TEST_EXPS[64 + i], md5_len, 64 + i);

	puts("\nCheck context conversion SIMD MD5 -> SEQ MD5:");
	for (int i = 0; i < 64; i++) {
		jobs[i].data = buf;
		jobs[i].length = 64;
		jobs[i].flags = RUK_SIMD_HASH_FIRST;
	}
	ruk_simd_md5_update_8(jobs, 64);
	for (int i = 0; i < 64; i++) {
		ruk_md5_ctx ctx;
		u8 digest[md5_len];
		ruk_md5_job_to_ctx(&jobs[i], &ctx);
		ruk_md5_update(&ctx, buf + 64, i);
		ruk_md5_final(&ctx, digest);
		print_digest(digest, TEST_EXPS[64 + i], md5_len, 64 + i);
	}
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	const u32 caps = ruk_simd_hash_get_capabilities();
	if (!(caps & RUK_SIMD_HASH_MD5_X8)) {
		puts("Unable to test MD5 with 8 lanes: avx2 is not supported");
		return -1;
	}
	const u8 *exps = TEST_EXPS[0];
	test_calc_hash("SIMD8 MD5", ruk_simd_md5_hash_8, exps, md5_len);
	test_calc_update("SIMD8 MD5", ruk_simd_md5_update_8, exps, md5_len);

	const bool avx512 = is_avx512_supported();
	if (avx512) {
		if (!(caps & RUK_SIMD_HASH_MD5_X16))
			puts("\nWARNING: avx512 is supported but there is no capability set");
		test_calc_hash("SIMD16 MD5", ruk_simd_md5_hash_16, exps, md5_len);
		test_calc_update("SIMD16 MD5", ruk_simd_md5_update_16, exps, md5_len);
	}

	u8 *lbuf = alloc_lbuf(lbuf_fill::zeros);
	lane_speed("SIMD8 MD5", ruk_simd_md5_hash_8, lbuf);
	if (avx512)
		lane_speed("SIMD16 MD5", ruk_simd_md5_hash_16, lbuf);
	else
		puts("\nUnable to test 16 lanes SIMD MD5 because avx512 is not supported by processor");
	ruk_free(lbuf);

	test_context_conversion();
	return exit_status;
}
