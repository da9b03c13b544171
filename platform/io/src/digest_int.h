// Internals of the digests: lane kernels, scalar block functions, padding,
// and the path selector that tests and benchmarks use to force a path.
#pragma once

#include <bit>

#include "ruk/types.h"

// The highest path a lane call may use. A call takes the best kernel it has
// at or below this path that the processor runs, so forcing a path the
// processor lacks falls back safely.
enum ruk_digest_path : int {
	RUK_DIGEST_PATH_SCALAR = 0,
	RUK_DIGEST_PATH_AVX2 = 1,   // MD5 x 8
	RUK_DIGEST_PATH_AVX512 = 2, // MD5 x 16, SHA-256 x 16
};
// RUK_DIGEST_PATH_AVX512 (the best there is) unless a test changes it.
extern int ruk_digest_path;
// The processor runs the kernels of `path`.
bool ruk_digest_path_supported(int path);

namespace ruk::digest {

constexpr unsigned max_lanes = 16;
constexpr size_t block_size = 64;

// Working state of the lanes: word w of lane l, native byte order.
struct alignas(64) lane_state {
	u32 w[8][max_lanes];
};

// 64 round constants, each repeated for `Lanes` lanes.
template <size_t Lanes>
struct alignas(64) lane_constants {
	u32 k[64][Lanes];
};
extern const lane_constants<8> md5_k_x8;
extern const lane_constants<16> md5_k_x16;
extern const lane_constants<16> sha256_k_x16;

// Runs `nblocks` blocks for every lane: lane l reads them from
// blocks[l] + 64 * k, k = 0 .. nblocks - 1. Lanes outside `busy` hold
// results that are dropped; their pointers are valid for the same run, so
// vector kernels may hash them, while the scalar ones skip them.
using lane_kernel = void (*)(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks);

void md5_lanes_scalar(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks);
void sha256_lanes_scalar(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks);
void md5_x8_avx2(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks);
void md5_x16_avx512(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks);
void sha256_x16_avx512(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks);

// Scalar MD5 over n whole blocks.
void md5_blocks(u32 s[4], const u8 *p, size_t n);

// The scalar lane kernels: blocks(s, p, n) on the words of each busy lane.
template <unsigned Words, class Blocks>
void scalar_lanes(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks, Blocks run)
{
	for (; busy; busy &= busy - 1) {
		const unsigned l = std::countr_zero(busy);
		u32 s[Words];
		for (unsigned i = 0; i < Words; i++)
			s[i] = st->w[i][l];
		run(s, blocks[l], nblocks);
		for (unsigned i = 0; i < Words; i++)
			st->w[i][l] = s[i];
	}
}

// Writes the last `rest` (< 64) bytes of a message of `total` bytes and its
// padding into out; returns the number of blocks written (1 or 2). The bit
// length goes last, little-endian for MD5 and big-endian for SHA-256.
unsigned pad_tail(u8 out[2 * block_size], const u8 *rest, size_t rest_len, u64 total, bool big_endian);

} // namespace ruk::digest
