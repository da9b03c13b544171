// MD5 over 8 lanes with AVX2. Chosen at run time only when the processor
// has AVX2 (ruk_is_avx2_supported), so the whole file is compiled for it.
#include <cstddef>
#include <cstdint>
#include <utility>

#include <immintrin.h>

#include "digest_int.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "digest_rounds.h"

namespace ruk::digest {
namespace {

// Eight lanes of 32-bit words; AVX2 has no rotate, so rotates are shift and
// or. b is the newest input of each function: it enters last.
struct avx2_ops {
	using V = __m256i;
	static constexpr size_t lanes = 8;
	static V load(const uint32_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }
	static V add(V a, V b) { return _mm256_add_epi32(a, b); }
	template <int S>
	static V rotl(V x) { return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S)); }
	static V md5_f(V b, V c, V d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
	static V md5_g(V b, V c, V d) { return _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c)); }
	static V md5_h(V b, V c, V d) { return _mm256_xor_si256(b, _mm256_xor_si256(c, d)); }
	static V md5_i(V b, V c, V d)
	{
		const V not_d = _mm256_xor_si256(d, _mm256_set1_epi32(-1));
		return _mm256_xor_si256(c, _mm256_or_si256(b, not_d));
	}
};

// Transposes 8 rows of 8 words: on return r[j] holds word j of every row.
RUK_DIGEST_INLINE void transpose8(__m256i r[8])
{
	__m256i t[8], u[8];
	for (int i = 0; i < 4; i++) {
		t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
		t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
	}
	// u[4g + p], 128-bit half q: word 4q + p of rows 4g .. 4g + 3.
	for (int g = 0; g < 2; g++) {
		u[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
		u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
		u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
		u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
	}
	for (int p = 0; p < 4; p++) {
		r[p] = _mm256_permute2x128_si256(u[p], u[4 + p], 0x20);
		r[4 + p] = _mm256_permute2x128_si256(u[p], u[4 + p], 0x31);
	}
}

} // namespace

void md5_x8_avx2(lane_state *st, const u8 *const *blocks, u32, u64 nblocks)
{
	__m256i s[4];
	for (int i = 0; i < 4; i++)
		s[i] = _mm256_load_si256(reinterpret_cast<const __m256i *>(st->w[i]));
	for (u64 k = 0; k < nblocks; k++) {
		const size_t off = k * block_size;
		__m256i lo[8], hi[8], x[16];
		for (int l = 0; l < 8; l++) {
			lo[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blocks[l] + off));
			hi[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blocks[l] + off + 32));
		}
		transpose8(lo);
		transpose8(hi);
		for (int j = 0; j < 8; j++) {
			x[j] = lo[j];
			x[8 + j] = hi[j];
		}
		md5_compress<avx2_ops>(s, x, md5_k_x8);
	}
	for (int i = 0; i < 4; i++)
		_mm256_store_si256(reinterpret_cast<__m256i *>(st->w[i]), s[i]);
}

} // namespace ruk::digest

#pragma GCC pop_options
