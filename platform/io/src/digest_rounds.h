// MD5 and SHA-256 compression functions written once for any word type.
//
// `Ops` supplies the word type V (u32 for the scalar path, a vector of lane
// words for the SIMD paths), its number of lanes, and its operations; `load`
// reads one word per lane from aligned memory. The steps are unrolled at
// compile time; the rotation of the working variables is done by indexing,
// so the compiler keeps them in registers.
//
// The round constants come in as a table with one copy per lane. The scalar
// path passes a constexpr table, which folds into immediates; the vector
// paths pass the tables defined in digest_lanes.cpp, which they add straight
// from memory (a vector constant the compiler can see is rebuilt from an
// immediate at every step instead).
//
// A file that compiles a vector path includes this header after its
// `#pragma GCC target`, so the instantiations for its Ops get that target,
// and the headers this one includes before it, so they do not.
// Each file's Ops type has internal linkage, so no instantiation is shared
// between files compiled for different targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "digest_int.h"

// The steps must be inlined into one function so the working variables
// live in registers.
#define RUK_DIGEST_INLINE inline __attribute__((always_inline))

namespace ruk::digest {

inline constexpr uint32_t md5_iv[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

inline constexpr uint32_t sha256_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
					  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// floor(|sin(i + 1)| * 2^32)
inline constexpr uint32_t md5_k[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

inline constexpr uint32_t sha256_k[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// A table of the 64 round constants k for `Lanes` lanes.
template <size_t Lanes>
constexpr lane_constants<Lanes> repeat_for_lanes(const uint32_t (&k)[64])
{
	lane_constants<Lanes> t{};
	for (size_t i = 0; i < 64; i++)
		for (size_t l = 0; l < Lanes; l++)
			t.k[i][l] = k[i];
	return t;
}

// Rotation amounts of the four MD5 rounds, and the message word of step i.
inline constexpr int md5_r[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr unsigned md5_word(unsigned i)
{
	switch (i / 16) {
	case 0:
		return i;
	case 1:
		return (5 * i + 1) % 16;
	case 2:
		return (3 * i + 5) % 16;
	default:
		return (7 * i) % 16;
	}
}

// Step I of MD5 on the working variables v (a, b, c, d rotate by one place
// per step) with the message words x.
template <class Ops, unsigned I, class V, class K>
RUK_DIGEST_INLINE void md5_step(V *v, const V *x, const K &k)
{
	constexpr unsigned a = (64 - I) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
	V f;
	if constexpr (I < 16)
		f = Ops::md5_f(v[b], v[c], v[d]);
	else if constexpr (I < 32)
		f = Ops::md5_g(v[b], v[c], v[d]);
	else if constexpr (I < 48)
		f = Ops::md5_h(v[b], v[c], v[d]);
	else
		f = Ops::md5_i(v[b], v[c], v[d]);
	// b, the newest word, and so f come last: one add between f and the rotate.
	V t = Ops::add(f, Ops::add(v[a], Ops::add(x[md5_word(I)], Ops::load(k.k[I]))));
	v[a] = Ops::add(v[b], Ops::template rotl<md5_r[I / 16][I % 4]>(t));
}

template <class Ops, class V, class K, size_t... I>
RUK_DIGEST_INLINE void md5_steps(V *v, const V *x, const K &k, std::index_sequence<I...>)
{
	(md5_step<Ops, I>(v, x, k), ...);
}

// One MD5 block: s (a, b, c, d) += the compression of the 16 words x, with
// the round constants k (md5_k for each lane).
template <class Ops, class V>
RUK_DIGEST_INLINE void md5_compress(V *s, const V *x, const lane_constants<Ops::lanes> &k)
{
	V v[4] = {s[0], s[1], s[2], s[3]};
	md5_steps<Ops>(v, x, k, std::make_index_sequence<64>{});
	for (int i = 0; i < 4; i++)
		s[i] = Ops::add(s[i], v[i]);
}

// Step I of SHA-256: the working variables a..h rotate by one place per
// step; w is the rolling window of the last 16 schedule words.
template <class Ops, unsigned I, class V, class K>
RUK_DIGEST_INLINE void sha256_step(V *v, V *w, const K &k)
{
	constexpr unsigned a = (64 - I) % 8, b = (a + 1) % 8, c = (a + 2) % 8, d = (a + 3) % 8;
	constexpr unsigned e = (a + 4) % 8, f = (a + 5) % 8, g = (a + 6) % 8, h = (a + 7) % 8;
	if constexpr (I >= 16) {
		const V w2 = w[(I - 2) % 16], w15 = w[(I - 15) % 16];
		const V s1 = Ops::xor3(Ops::template ror<17>(w2), Ops::template ror<19>(w2),
				       Ops::template shr<10>(w2));
		const V s0 = Ops::xor3(Ops::template ror<7>(w15), Ops::template ror<18>(w15),
				       Ops::template shr<3>(w15));
		w[I % 16] = Ops::add(Ops::add(w[I % 16], s0), Ops::add(w[(I - 7) % 16], s1));
	}
	const V big_s1 = Ops::xor3(Ops::template ror<6>(v[e]), Ops::template ror<11>(v[e]),
				   Ops::template ror<25>(v[e]));
	const V t1 = Ops::add(Ops::add(Ops::add(v[h], big_s1), Ops::ch(v[e], v[f], v[g])),
			      Ops::add(w[I % 16], Ops::load(k.k[I])));
	const V big_s0 = Ops::xor3(Ops::template ror<2>(v[a]), Ops::template ror<13>(v[a]),
				   Ops::template ror<22>(v[a]));
	const V t2 = Ops::add(big_s0, Ops::maj(v[a], v[b], v[c]));
	v[d] = Ops::add(v[d], t1);
	v[h] = Ops::add(t1, t2);
}

template <class Ops, class V, class K, size_t... I>
RUK_DIGEST_INLINE void sha256_steps(V *v, V *w, const K &k, std::index_sequence<I...>)
{
	(sha256_step<Ops, I>(v, w, k), ...);
}

// One SHA-256 block: s (a..h) += the compression of the 16 words w, which
// are overwritten by the message schedule; k holds sha256_k for each lane.
template <class Ops, class V>
RUK_DIGEST_INLINE void sha256_compress(V *s, V *w, const lane_constants<Ops::lanes> &k)
{
	V v[8];
	for (int i = 0; i < 8; i++)
		v[i] = s[i];
	sha256_steps<Ops>(v, w, k, std::make_index_sequence<64>{});
	for (int i = 0; i < 8; i++)
		s[i] = Ops::add(s[i], v[i]);
}

namespace {

// The scalar word type: one lane in a general-purpose register.
struct scalar_ops {
	using V = uint32_t;
	static constexpr size_t lanes = 1;
	static V load(const uint32_t *p) { return *p; }
	static V add(V a, V b) { return a + b; }
	template <int S>
	static V rotl(V x) { return (x << S) | (x >> (32 - S)); }
	template <int S>
	static V ror(V x) { return (x >> S) | (x << (32 - S)); }
	template <int S>
	static V shr(V x) { return x >> S; }
	static V xor3(V a, V b, V c) { return a ^ b ^ c; }
	static V md5_f(V b, V c, V d) { return d ^ (b & (c ^ d)); }
	static V md5_g(V b, V c, V d) { return (b & d) | (c & ~d); }
	static V md5_h(V b, V c, V d) { return b ^ (c ^ d); }
	static V md5_i(V b, V c, V d) { return c ^ (b | ~d); }
	static V ch(V e, V f, V g) { return g ^ (e & (f ^ g)); }
	static V maj(V a, V b, V c) { return (a & b) | (c & (a | b)); }
};

} // namespace

} // namespace ruk::digest
