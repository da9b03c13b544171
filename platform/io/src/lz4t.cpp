// LZ4 block calls of the runtime. They hand over to liblz4, so the output is
// byte-identical to the standard block compressor and either side reads the
// other's blocks.
//
// The size estimate compresses small inputs whole and larger ones by
// samples: four to eight 16 KiB windows spread evenly over the input (one
// per 256 KiB), their total scaled to the input's size. On data that LZ4
// skips through quickly, such as random bytes, a window costs more per byte
// than a whole compression, so a 1 MiB input gets only four. Compressing a window with a fresh state
// gives the same size every time, so the estimate is deterministic.
#include "ruk/lz4t.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "ruk/log.h"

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

namespace {

constexpr size_t whole_limit = 64 << 10; // inputs up to this size are compressed whole
constexpr size_t window_size = 16 << 10; // one sample of a larger input
constexpr size_t min_windows = 4;
constexpr size_t max_windows = 8;
constexpr size_t bytes_per_window = 256 << 10;

// The compressor state and room for the block of a whole_limit input. It is
// allocated on a thread's first estimate, so threads that never estimate
// pay nothing, and coroutine stacks stay small.
struct estimate_scratch {
	LZ4_stream_t state;
	char out[LZ4_COMPRESSBOUND(whole_limit)];
};

struct free_deleter {
	void operator()(void *p) const { free(p); }
};

estimate_scratch &scratch()
{
	thread_local std::unique_ptr<estimate_scratch, free_deleter> s;
	if (!s) {
		s.reset(static_cast<estimate_scratch *>(malloc(sizeof(estimate_scratch))));
		RUK_ASSERT(s);
	}
	return *s;
}

// Exact LZ4 block size of n <= whole_limit bytes at acceleration 1, as
// LZ4_compress_default makes it.
size_t block_size(estimate_scratch &s, const char *src, size_t n)
{
	const int got = LZ4_compress_fast_extState(&s.state, src, s.out, int(n), int(sizeof s.out), 1);
	RUK_ASSERT(got > 0);
	return size_t(got);
}

} // namespace

size_t lz4_compressed_size_estimate(const void *data, size_t size)
{
	if (size == 0)
		return 0;
	estimate_scratch &s = scratch();
	const char *p = static_cast<const char *>(data);
	if (size <= whole_limit)
		return block_size(s, p, size);
	// Windows at the start of each of `windows` equal strides; each stride
	// is at least a window long, so no window reaches past the end.
	const size_t windows = std::min(size / window_size,
					std::clamp(size / bytes_per_window, min_windows, max_windows));
	const size_t stride = size / windows;
	size_t total = 0;
	for (size_t i = 0; i < windows; i++)
		total += block_size(s, p + i * stride, window_size);
	const size_t sampled = windows * window_size;
	return size_t((static_cast<unsigned __int128>(total) * size + sampled - 1) / sampled);
}

bool lz4_data_compressible(const void *data, size_t size, double min_saving)
{
	if (size == 0)
		return false;
	return double(lz4_compressed_size_estimate(data, size)) <= (1.0 - min_saving) * double(size);
}
