// MD5 and SHA-256 over 16 lanes with AVX-512F: rotates are vprold/vprord
// and every three-input boolean function is one vpternlogd. Chosen at run
// time only when the processor has AVX-512 F and DQ, so the whole file is
// compiled for AVX-512F.
#include <cstddef>
#include <cstdint>
#include <utility>

// GCC 12 takes the undefined merge source that the AVX-512 intrinsics pass
// for unmasked operations for a use of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "digest_int.h"

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "digest_rounds.h"

namespace ruk::digest {
namespace {

// vpternlogd truth tables, indexed by (a << 2) | (b << 1) | c.
constexpr int tl_xor3 = 0x96;	// a ^ b ^ c
constexpr int tl_select = 0xca; // a ? b : c
constexpr int tl_md5_g = 0xe4;	// c ? a : b
constexpr int tl_md5_i = 0x39;	// b ^ (a | ~c)
constexpr int tl_maj = 0xe8;	// majority

struct avx512_ops {
	using V = __m512i;
	static constexpr size_t lanes = 16;
	static V load(const uint32_t *p) { return _mm512_load_si512(p); }
	static V add(V a, V b) { return _mm512_add_epi32(a, b); }
	template <int S>
	static V rotl(V x) { return _mm512_rol_epi32(x, S); }
	template <int S>
	static V ror(V x) { return _mm512_ror_epi32(x, S); }
	template <int S>
	static V shr(V x) { return _mm512_srli_epi32(x, S); }
	static V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, tl_xor3); }
	static V md5_f(V b, V c, V d) { return _mm512_ternarylogic_epi32(b, c, d, tl_select); }
	static V md5_g(V b, V c, V d) { return _mm512_ternarylogic_epi32(b, c, d, tl_md5_g); }
	static V md5_h(V b, V c, V d) { return _mm512_ternarylogic_epi32(b, c, d, tl_xor3); }
	static V md5_i(V b, V c, V d) { return _mm512_ternarylogic_epi32(b, c, d, tl_md5_i); }
	static V ch(V e, V f, V g) { return _mm512_ternarylogic_epi32(e, f, g, tl_select); }
	static V maj(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, tl_maj); }
};

// Transposes 16 rows of 16 words: on return r[j] holds word j of every row.
RUK_DIGEST_INLINE void transpose16(__m512i r[16])
{
	__m512i t[16], u[16];
	for (int i = 0; i < 8; i++) {
		t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
		t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
	}
	// u[4g + p], 128-bit chunk q: word 4q + p of rows 4g .. 4g + 3.
	for (int g = 0; g < 4; g++) {
		u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
		u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
		u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
		u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
	}
	// Word 4q + p gathers chunk q of u[p], u[4 + p], u[8 + p], u[12 + p].
	for (int p = 0; p < 4; p++) {
		const __m512i x0 = _mm512_shuffle_i32x4(u[p], u[4 + p], 0x44);
		const __m512i x1 = _mm512_shuffle_i32x4(u[p], u[4 + p], 0xee);
		const __m512i y0 = _mm512_shuffle_i32x4(u[8 + p], u[12 + p], 0x44);
		const __m512i y1 = _mm512_shuffle_i32x4(u[8 + p], u[12 + p], 0xee);
		r[p] = _mm512_shuffle_i32x4(x0, y0, 0x88);
		r[4 + p] = _mm512_shuffle_i32x4(x0, y0, 0xdd);
		r[8 + p] = _mm512_shuffle_i32x4(x1, y1, 0x88);
		r[12 + p] = _mm512_shuffle_i32x4(x1, y1, 0xdd);
	}
}

// Loads block k of all 16 lanes as 16 vectors of message words.
RUK_DIGEST_INLINE void load_words(__m512i x[16], const u8 *const *blocks, u64 k)
{
	const size_t off = k * block_size;
	for (int l = 0; l < 16; l++)
		x[l] = _mm512_loadu_si512(blocks[l] + off);
	transpose16(x);
}

// Byte swap of every word without AVX-512BW: the bytes in positions 0 and 2
// come from the word rotated left by 8, those in 1 and 3 from it rotated right.
inline __m512i bswap32(__m512i x)
{
	return _mm512_ternarylogic_epi32(_mm512_set1_epi32(0x00ff00ff), _mm512_rol_epi32(x, 8),
					 _mm512_ror_epi32(x, 8), tl_select);
}

template <int Words>
struct lane_words {
	__m512i s[Words];

	explicit lane_words(const lane_state *st)
	{
		for (int i = 0; i < Words; i++)
			s[i] = _mm512_load_si512(st->w[i]);
	}
	void store(lane_state *st) const
	{
		for (int i = 0; i < Words; i++)
			_mm512_store_si512(st->w[i], s[i]);
	}
};

} // namespace

void md5_x16_avx512(lane_state *st, const u8 *const *blocks, u32, u64 nblocks)
{
	lane_words<4> v(st);
	for (u64 k = 0; k < nblocks; k++) {
		__m512i x[16];
		load_words(x, blocks, k);
		md5_compress<avx512_ops>(v.s, x, md5_k_x16);
	}
	v.store(st);
}

void sha256_x16_avx512(lane_state *st, const u8 *const *blocks, u32, u64 nblocks)
{
	lane_words<8> v(st);
	for (u64 k = 0; k < nblocks; k++) {
		__m512i w[16];
		load_words(w, blocks, k);
		for (__m512i &x : w)
			x = bswap32(x);
		sha256_compress<avx512_ops>(v.s, w, sha256_k_x16);
	}
	v.store(st);
}

} // namespace ruk::digest

#pragma GCC pop_options
