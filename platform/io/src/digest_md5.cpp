// Sequential MD5 and the scalar MD5 lane kernel, on one block function.
#include <algorithm>
#include <bit>
#include <cstring>

#include "digest_int.h"
#include "digest_rounds.h"
#include "ruk/digest.h"

static_assert(std::endian::native == std::endian::little, "MD5 words are read in native order");

namespace ruk::digest {

// Each block is copied into 16 words, so p needs no alignment, and compressed with a one-lane
// constant table; n of 0 leaves s unchanged.
void md5_blocks(u32 s[4], const u8 *p, size_t n)
{
	static constexpr lane_constants<1> k = repeat_for_lanes<1>(md5_k);
	for (; n; n--, p += block_size) {
		u32 x[16];
		memcpy(x, p, sizeof x);
		md5_compress<scalar_ops>(s, x, k);
	}
}

void md5_lanes_scalar(lane_state *st, const u8 *const *blocks, u32 busy, u64 nblocks)
{
	scalar_lanes<4>(st, blocks, busy, nblocks, md5_blocks);
}

} // namespace ruk::digest

using namespace ruk::digest;

void ruk_md5_init(ruk_md5_ctx *ctx)
{
	memcpy(ctx->state, md5_iv, sizeof ctx->state);
	ctx->length = 0;
}

void ruk_md5_update(ruk_md5_ctx *ctx, const void *data, size_t len)
{
	if (len == 0)
		return;
	const u8 *p = static_cast<const u8 *>(data);
	// used counts the bytes already buffered. With length 70 (used 6), adding 60 bytes takes 58 to
	// fill the buffer, compresses it, hashes no whole blocks, and buffers the last 2.
	size_t used = ctx->length % block_size;
	ctx->length += len;
	if (used) {
		const size_t take = std::min(block_size - used, len);
		memcpy(ctx->buffer + used, p, take);
		p += take;
		len -= take;
		if (used + take < block_size)
			return;
		md5_blocks(ctx->state, ctx->buffer, 1);
	}
	md5_blocks(ctx->state, p, len / block_size);
	p += len - len % block_size;
	if (len % block_size)
		memcpy(ctx->buffer, p, len % block_size);
}

void ruk_md5_final(ruk_md5_ctx *ctx, u8 digest[16])
{
	u8 tail[2 * block_size];
	// The buffer holds the length % 64 trailing bytes; afterwards the state is final, so the
	// context needs ruk_md5_init before reuse.
	const unsigned n = pad_tail(tail, ctx->buffer, ctx->length % block_size, ctx->length, false);
	md5_blocks(ctx->state, tail, n);
	memcpy(digest, ctx->state, 16);
}
