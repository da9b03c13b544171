// The scalar SHA-256 lane kernel.
#include <cstring>

#include "digest_int.h"
#include "digest_rounds.h"

namespace ruk::digest {
namespace {

// Advances state s over n blocks starting at p; each block's first 64 bytes are byte-swapped into
// sixteen 32-bit words before compression, and n of 0 leaves s unchanged.
void sha256_blocks(u32 s[8], const u8 *p, size_t n)
{
	static constexpr lane_constants<1> k = repeat_for_lanes<1>(sha256_k);
	for (; n; n--, p += block_size) {
		u32 w[16];
		memcpy(w, p, sizeof w);
		for (u32 &x : w)
			x = __builtin_bswap32(x); // big-endian message words
		sha256_compress<scalar_ops>(s, w, k);
	}
}

} // namespace

void sha256_lanes_scalar(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks)
{
	scalar_lanes<8>(st, blocks, busy, nblocks, sha256_blocks);
}

} // namespace ruk::digest
