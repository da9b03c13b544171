// compressibility-guess-bench: the runtime's LZ4 size estimate and
// compressibility check against real LZ4 compression, on five kinds of data
// at every power-of-two size from 16 bytes to 8 MiB, with the time each
// takes.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <ruk/clock.h>
#include <ruk/log.h>
#include <ruk/lz4t.h>
#include <ruk/random.h>

#include <ruk/args.h>

namespace {

constexpr size_t DATA_SIZE = 8 << 20;
constexpr double MIN_SAVING = 0.02;
constexpr int TIMED_RUNS = 10;

// Random bytes: size / 8 words, then the rest from one more word.
void gen_random(u8 *buf, size_t size)
{
	ruk_rand_state st;
	ruk_srandomdev(&st);
	const size_t words = size / 8;
	for (size_t i = 0; i < words; i++) {
		const u64 v = ruk_random(&st);
		memcpy(buf + i * 8, &v, 8);
	}
	if (size % 8) {
		const u64 v = ruk_random(&st);
		memcpy(buf + words * 8, &v, size % 8);
	}
}

void gen_zero(u8 *buf, size_t size) { memset(buf, 0, size); }
void gen_42(u8 *buf, size_t size) { memset(buf, 42, size); }

void gen_ramp(u8 *buf, size_t size)
{
	for (size_t i = 0; i < size; i++)
		buf[i] = u8(i);
}

void gen_mod6(u8 *buf, size_t size)
{
	ruk_rand_state st;
	ruk_srandomdev(&st);
	for (size_t i = 0; i < size; i++)
		buf[i] = u8(ruk_random(&st) % 6);
}

const struct sample {
	const char *name;
	void (*gen)(u8 *buf, size_t size);
} samples[] = {
	{"random", gen_random}, {"000000", gen_zero}, {"424242", gen_42},
	{"012345", gen_ramp},   {"324051", gen_mod6},
};

// Runs fn TIMED_RUNS times and prints its average time and rate over `size`
// bytes. A run too quick to measure counts as 1 us, so the rate stays finite.
template <class Fn>
void timed(const char *what, size_t size, Fn &&fn)
{
	const u64 t0 = get_abs_time_us();
	for (int i = 0; i < TIMED_RUNS; i++)
		fn();
	u64 us = get_abs_time_us() - t0;
	if (us == 0)
		us = 1;
	const double mb = double(size) * TIMED_RUNS / double(1 << 20);
	printf("\tavg %s time=%llu us (%f MB/s)\n", what, (unsigned long long)(us / TIMED_RUNS), mb / (double(us) / 1e6));
}

void measure(const sample &s, u8 *data, size_t size, char *out, int out_cap)
{
	const char *src = reinterpret_cast<const char *>(data);
	s.gen(data, size);
	const size_t estimate = lz4_compressed_size_estimate(data, size);
	const int real = LZ4_compress_default(src, out, int(size), out_cap);
	RUK_ASSERT(real != 0);
	const bool compressible = lz4_data_compressible(data, size, MIN_SAVING);
	printf("sample: %s, size: %zu, estimate=%zu, real size=%zu (err = %f), data is %s\n", s.name, size, estimate,
	       size_t(real), std::fabs(double(real) - double(estimate)) / double(real),
	       compressible ? "compressible" : "incomoressible");

	timed("compression", size, [&] { RUK_ASSERT(LZ4_compress_default(src, out, int(size), out_cap) != 0); });
	volatile size_t sink = 0;
	timed("estimate", size, [&] { sink = sink + lz4_compressed_size_estimate(data, size); });
	timed("check", size, [&] { sink = sink + lz4_data_compressible(data, size, MIN_SAVING); });
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	std::vector<u8> data(DATA_SIZE);
	const int out_cap = LZ4_compressBound(int(DATA_SIZE));
	std::vector<char> out(out_cap);
	for (const sample &s : samples)
		for (size_t size = 16; size <= DATA_SIZE; size *= 2)
			measure(s, data.data(), size, out.data(), out_cap);
	return 0;
}
