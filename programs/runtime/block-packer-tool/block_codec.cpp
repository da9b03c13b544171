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

// One context per thread, made on first use and reused for every block,
// where ZSTD_compress and ZSTD_decompress make one per call. The output is
// the same.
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

// Readies a thread's stream for one block, setting it up on first use and
// resetting it after: Z_OK or zlib's status.
template <class Init, class Reset>
int zlib_ready(z_stream &zs, bool &set_up, Init init, Reset reset, const void *src, size_t n, void *dst,
	       size_t cap)
{
	const int st = set_up ? reset(&zs) : init(&zs);
	if (st != Z_OK)
		return st;
	set_up = true;
	zs.next_in = static_cast<Bytef *>(const_cast<void *>(src));
	zs.avail_in = uInt(n);
	zs.next_out = static_cast<Bytef *>(dst);
	zs.avail_out = uInt(cap);
	return Z_OK;
}

int zlib_compress(const void *src, size_t n, void *dst, size_t cap)
{
	z_stream &zs = zlib.def;
	const auto init = [](z_stream *s) { return deflateInit(s, Z_DEFAULT_COMPRESSION); };
	if (const int st = zlib_ready(zs, zlib.def_ok, init, deflateReset, src, n, dst, cap); st != Z_OK)
		return st;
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
	const auto init = [](z_stream *s) { return inflateInit(s); };
	if (const int st = zlib_ready(zs, zlib.inf_ok, init, inflateReset, src, n, dst, cap); st != Z_OK)
		return st;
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
