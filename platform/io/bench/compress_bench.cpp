// LZ4 size estimate against real compression on the same buffers, and the
// compressibility check against the estimate it is built on.
#include <string>
#include <vector>

#include "ruk/lz4t.h"
#include "ruk/random.h"
#include "ruk_bench.h"

namespace {

using ruk::bench::compare;

struct sample {
	const char *name;
	std::vector<char> data;
};

// Random bytes, and bytes that are each a random value mod 6.
std::vector<sample> samples(size_t size)
{
	ruk_rand_state st;
	ruk_srandom(&st, size);
	sample random{"random", std::vector<char>(size)}, mod6{"bytes mod 6", std::vector<char>(size)};
	for (size_t i = 0; i < size; i++) {
		random.data[i] = char(ruk_random(&st));
		mod6.data[i] = char(ruk_random(&st) % 6);
	}
	return {std::move(random), std::move(mod6)};
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	for (size_t size : {size_t(1) << 20, size_t(8) << 20}) {
		std::vector<char> out(LZ4_compressBound(int(size)));
		for (const sample &s : samples(size)) {
			const std::string label = std::string(s.name) + " " + std::to_string(size >> 20) + "MiB: ";
			const char *p = s.data.data();
			compare((label + "estimate vs LZ4_compress_default").c_str(), 2,
				[&] { return lz4_compressed_size_estimate(p, size); },
				[&] { return LZ4_compress_default(p, out.data(), int(size), int(out.size())); });
			compare((label + "compressible vs estimate").c_str(), 8,
				[&] { return lz4_data_compressible(p, size, 0.02); },
				[&] { return lz4_compressed_size_estimate(p, size); });
		}
	}
	return 0;
}
