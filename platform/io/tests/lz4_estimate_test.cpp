// LZ4 size estimate: close to the real block size, the same verdict as real
// compression on the samples it is made for, and well defined at the edges.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ruk/lz4t.h"
#include "ruk/random.h"

namespace {

using Bytes = std::vector<char>;

struct sample {
	const char *name;
	void (*fill)(Bytes &b);
};

void fill_random(Bytes &b)
{
	ruk_rand_state st;
	ruk_srandom(&st, 111);
	for (char &c : b)
		c = char(ruk_random(&st));
}
void fill_zero(Bytes &b) { std::fill(b.begin(), b.end(), 0); }
void fill_42(Bytes &b) { std::fill(b.begin(), b.end(), 42); }
void fill_ramp(Bytes &b)
{
	for (size_t i = 0; i < b.size(); i++)
		b[i] = char(i % 256);
}
void fill_mod6(Bytes &b)
{
	ruk_rand_state st;
	ruk_srandom(&st, 6);
	for (char &c : b)
		c = char(ruk_random(&st) % 6);
}

const sample samples[] = {
	{"random", fill_random}, {"000000", fill_zero}, {"424242", fill_42},
	{"012345", fill_ramp},   {"324051", fill_mod6},
};

size_t real_size(const Bytes &b)
{
	Bytes out(LZ4_compressBound(int(b.size())));
	const int n = LZ4_compress_default(b.data(), out.data(), int(b.size()), int(out.size()));
	EXPECT_GT(n, 0);
	return size_t(n);
}

TEST(Lz4Estimate, CloseToRealSizeWithTheSameVerdict)
{
	for (size_t size : {size_t(64) << 10, size_t(1) << 20, size_t(8) << 20}) {
		Bytes b(size);
		for (const sample &s : samples) {
			SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(size) + " bytes");
			s.fill(b);
			const size_t real = real_size(b);
			const size_t est = lz4_compressed_size_estimate(b.data(), size);
			EXPECT_LE(std::fabs(double(est) - double(real)), 0.15 * double(size))
				<< "estimate " << est << ", real " << real;
			EXPECT_EQ(lz4_data_compressible(b.data(), size, 0.02), double(real) <= 0.98 * double(size))
				<< "verdict differs from real compression: estimate " << est << ", real " << real;
			EXPECT_EQ(lz4_compressed_size_estimate(b.data(), size), est) << "not deterministic";
		}
	}
}

// Up to 64 KiB the estimate is the real size.
TEST(Lz4Estimate, ExactForSmallInputs)
{
	for (size_t size : {size_t(1), size_t(64), size_t(4096), size_t(64) << 10}) {
		Bytes b(size);
		for (const sample &s : samples) {
			SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(size) + " bytes");
			s.fill(b);
			EXPECT_EQ(lz4_compressed_size_estimate(b.data(), size), real_size(b));
		}
	}
}

TEST(Lz4Estimate, EdgeSizes)
{
	const char one = 'x';
	EXPECT_EQ(lz4_compressed_size_estimate(&one, 0), 0u);
	EXPECT_FALSE(lz4_data_compressible(&one, 0, 0.02)) << "empty input called compressible";
	Bytes zeros(64, 0);
	for (size_t n = 1; n <= 64; n++)
		EXPECT_GE(lz4_compressed_size_estimate(zeros.data(), n), 1u) << n << " bytes";
	// Just above the whole-input limit and at sizes that are no multiple of
	// a window, the samples stay inside the input.
	for (size_t size : {(size_t(64) << 10) + 1, (size_t(100) << 10) + 7, (size_t(3) << 20) - 1}) {
		Bytes b(size);
		fill_mod6(b);
		const size_t est = lz4_compressed_size_estimate(b.data(), size);
		EXPECT_LE(std::fabs(double(est) - double(real_size(b))), 0.15 * double(size)) << size << " bytes";
	}
}

} // namespace
