// LZ4 block calls of the runtime. They hand over to liblz4, so the output is
// byte-identical to the standard block compressor and either side reads the
// other's blocks.
#include "ruk/lz4t.h"

int LZ4t_compress_default(const char *src, char *dst, int src_size, int dst_capacity)
{
	return LZ4_compress_default(src, dst, src_size, dst_capacity);
}

int LZ4t_compress_fast(const char *src, char *dst, int src_size, int dst_capacity,
		       int acceleration)
{
	return LZ4_compress_fast(src, dst, src_size, dst_capacity, acceleration);
}

int LZ4t_compressBound(int input_size)
{
	return LZ4_compressBound(input_size);
}

int LZ4t_decompress_safe(const char *src, char *dst, int compressed_size, int dst_capacity)
{
	return LZ4_decompress_safe(src, dst, compressed_size, dst_capacity);
}
