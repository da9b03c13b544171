/* Small-input LZ4 block compressor. Output is byte-identical to the standard
 * LZ4 block compressor, and standard LZ4 blocks decompress. The standard
 * LZ4_* calls are part of this library's interface too. */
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

RUK_EXTERN_C_END

#endif
