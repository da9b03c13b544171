// The block tool's codecs: LZ4, the LZ4 estimate, zstd and zlib, each mapped
// onto one int result (block_codec.h).
#include "block_codec.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <ruk/lz4t.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// Lengths handed to the libraries as int; a longer source cannot be
// expressed, and a result never needs more room than INT_MAX.
constexpr size_t max_len = INT_MAX;

int zstd_result(size_t r)
{
	if (ZSTD_isError(r))
		return -int(ZSTD_getErrorCode(r));
	return int(r);
}

struct cctx_free {
	void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct dctx_free {
	void operator()(ZSTD_DCtx *c) const { ZSTD_freeDCtx(c); }
};

// One context per thread, made on first use and reused for every block, as
// ZSTD_compress and ZSTD_decompress would make one per call.
ZSTD_CCtx *zstd_cctx()
{
	thread_local std::unique_ptr<ZSTD_CCtx, cctx_free> c(ZSTD_createCCtx());
	return c.get();
}

ZSTD_DCtx *zstd_dctx()
{
	thread_local std::unique_ptr<ZSTD_DCtx, dctx_free> c(ZSTD_createDCtx());
	return c.get();
}

constexpr int zstd_level = 3;

int zstd_compress(const void *src, size_t n, void *dst, size_t cap)
{
	ZSTD_CCtx *c = zstd_cctx();
	if (!c)
		return -int(ZSTD_error_memory_allocation);
	return zstd_result(ZSTD_compressCCtx(c, dst, cap, src, n, zstd_level));
}

int zstd_decompress(const void *src, size_t n, void *dst, size_t cap)
{
	ZSTD_DCtx *c = zstd_dctx();
	if (!c)
		return -int(ZSTD_error_memory_allocation);
	return zstd_result(ZSTD_decompressDCtx(c, dst, cap, src, n));
}

// One deflate and one inflate stream per thread, reset for every block:
// compress() and uncompress() would set up (and for deflate, map and fault
// in) a fresh state of about 256 KiB per block. The output is the same.
struct zlib_streams {
	z_stream def{}, inf{};
	bool def_ok = false, inf_ok = false;
	~zlib_streams()
	{
		if (def_ok)
			deflateEnd(&def);
		if (inf_ok)
			inflateEnd(&inf);
	}
};

thread_local zlib_streams zlib;

int zlib_compress(const void *src, size_t n, void *dst, size_t cap)
{
	z_stream &zs = zlib.def;
	if (!zlib.def_ok) {
		const int st = deflateInit(&zs, Z_DEFAULT_COMPRESSION);
		if (st != Z_OK)
			return st;
		zlib.def_ok = true;
	} else if (const int st = deflateReset(&zs); st != Z_OK) {
		return st;
	}
	zs.next_in = static_cast<Bytef *>(const_cast<void *>(src));
	zs.avail_in = uInt(n);
	zs.next_out = static_cast<Bytef *>(dst);
	zs.avail_out = uInt(cap);
	const int st = deflate(&zs, Z_FINISH);
	if (st == Z_STREAM_END)
		return int(zs.total_out);
	return st == Z_OK ? Z_BUF_ERROR : st; // unfinished: no room left
}

// The whole block must be one stream: one that ends early, or is followed
// by stray bytes, means the block's length does not match its stream.
int zlib_decompress(const void *src, size_t n, void *dst, size_t cap)
{
	z_stream &zs = zlib.inf;
	if (!zlib.inf_ok) {
		const int st = inflateInit(&zs);
		if (st != Z_OK)
			return st;
		zlib.inf_ok = true;
	} else if (const int st = inflateReset(&zs); st != Z_OK) {
		return st;
	}
	zs.next_in = static_cast<Bytef *>(const_cast<void *>(src));
	zs.avail_in = uInt(n);
	zs.next_out = static_cast<Bytef *>(dst);
	zs.avail_out = uInt(cap);
	const int st = inflate(&zs, Z_FINISH);
	if (st == Z_STREAM_END)
		return zs.avail_in == 0 ? int(zs.total_out) : Z_DATA_ERROR;
	if (st == Z_NEED_DICT)
		return Z_DATA_ERROR;
	if (st == Z_OK || st == Z_BUF_ERROR) // unfinished: no room, or the stream is cut
		return zs.avail_out == 0 ? Z_BUF_ERROR : Z_DATA_ERROR;
	return st;
}

} // namespace

int block_compress(block_alg alg, const void *src, size_t src_len, void *dst, size_t dst_cap)
{
	if (src_len > max_len)
		return 0;
	dst_cap = std::min(dst_cap, max_len);
	switch (alg) {
	case BLOCK_ALG_LZ4:
		return LZ4_compress_default(static_cast<const char *>(src), static_cast<char *>(dst), int(src_len),
					    int(dst_cap));
	case BLOCK_ALG_ESTIMATE:
		return int(std::min(lz4_compressed_size_estimate(src, src_len), max_len));
	case BLOCK_ALG_ZSTD:
		return zstd_compress(src, src_len, dst, dst_cap);
	case BLOCK_ALG_ZLIB:
		return zlib_compress(src, src_len, dst, dst_cap);
	}
	return 0;
}

int block_decompress(block_alg alg, const void *src, size_t src_len, void *dst, size_t dst_cap)
{
	if (src_len > max_len)
		return 0;
	dst_cap = std::min(dst_cap, max_len);
	switch (alg) {
	case BLOCK_ALG_LZ4:
		return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), int(src_len),
					   int(dst_cap));
	case BLOCK_ALG_ESTIMATE:
		return 0;
	case BLOCK_ALG_ZSTD:
		return zstd_decompress(src, src_len, dst, dst_cap);
	case BLOCK_ALG_ZLIB:
		return zlib_decompress(src, src_len, dst, dst_cap);
	}
	return 0;
}
