// ruk-bench-probe: keeps the benchmark header compiling and its output line
// in shape. Summing 1024 words against 256 words gives a ratio well above 1.
#include <cstdint>
#include <numeric>
#include <vector>

#include "ruk_bench.h"

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	std::vector<std::uint64_t> words(1024);
	std::iota(words.begin(), words.end(), 1);
	auto sum = [&](size_t n) {
		ruk::bench::do_not_optimize(words.data());
		return std::accumulate(words.begin(), words.begin() + long(n), std::uint64_t(0));
	};
	ruk::bench::compare("sum 1024 vs 256 words", 20000, [&] { return sum(1024); }, [&] { return sum(256); });
	return 0;
}
