// The block tool's codecs behind one contract, so that the tool judges every
// codec alike: a result of at least 1 is a length, anything else a failure.
//
// Each call is given the real capacity of its destination and writes
// nothing at or past dst + dst_cap. A block that does not fit is a failure,
// never a larger length. The calls may come from any thread; each thread
// keeps its own zstd contexts.
#pragma once

#include <cstddef>

enum block_alg {
	BLOCK_ALG_LZ4 = 0,      // one LZ4 block
	BLOCK_ALG_ESTIMATE = 1, // the LZ4 size estimate: a length, nothing written
	BLOCK_ALG_ZSTD = 2,     // one zstd frame, level 3
	BLOCK_ALG_ZLIB = 3,     // one zlib stream at the default level
};

// Compresses src[0 .. src_len) into dst. Returns the compressed length, at
// least 1, or a value <= 0: LZ4's 0, zstd's negated error code, zlib's
// status. The estimate returns its estimate and writes nothing.
int block_compress(block_alg alg, const void *src, size_t src_len, void *dst, size_t dst_cap);

// Decompresses one whole block into dst. Returns the decompressed length, at
// least 1, or a value <= 0 when the block is damaged, cut short, followed by
// stray bytes, larger than dst_cap once decompressed, or empty. The estimate
// has nothing to decompress and returns 0.
int block_decompress(block_alg alg, const void *src, size_t src_len, void *dst, size_t dst_cap);
