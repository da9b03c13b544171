/* Small-input LZ4 block compressor. Output is byte-identical to the standard
 * LZ4 block compressor, and standard LZ4 blocks decompress. The standard
 * LZ4_* calls are part of this library's interface too.
 *
 * The estimators tell whether compressing is worth it, at a fraction of the
 * cost of compressing. They never wait and keep their scratch per thread, so
 * any thread or coroutine may call them. */
#ifndef RUK_LZ4T_H
#define RUK_LZ4T_H

#include <lz4.h>

#include "types.h"

RUK_EXTERN_C_BEGIN

int LZ4t_compress_default(const char *src, char *dst, int src_size, int dst_capacity);
int LZ4t_compress_fast(const char *src, char *dst, int src_size, int dst_capacity,
		       int acceleration);
int LZ4t_compressBound(int input_size);
int LZ4t_decompress_safe(const char *src, char *dst, int compressed_size, int dst_capacity);

/* Estimated size of the LZ4 block of `data`: 0 for size 0, at least 1 for
 * any other size. Exact up to 64 KiB; larger inputs are judged by evenly
 * spaced samples. The same input always gives the same estimate. */
size_t lz4_compressed_size_estimate(const void *data, size_t size);
/* True when the estimate is at most (1 - min_saving) * size; false for
 * size 0. */
bool lz4_data_compressible(const void *data, size_t size, double min_saving);

RUK_EXTERN_C_END

#endif
