// kth-element-check: quickselect through index callbacks against qsort on
// 8192 random arrays of 1 to 8192 small values (so with many repeats). The
// element at k must match the sorted copy's and nothing before k may exceed
// it; the callbacks stop on equal indexes. Prints the seed and the number of
// callback calls. No runtime process; a failed check is a bug stop.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>
#include <vector>

#include <ruk/args.h>
#include <ruk/log.h>
#include <ruk/random.h>
#include <ruk/sort.h>

namespace {

constexpr int kRounds = 8192;
constexpr u64 kMask = 0x1fff;

struct counted_array {
	u64 *v;
	unsigned long compares, swaps;
};

int cmp_at(void *ctx, size_t i, size_t j)
{
	auto *a = static_cast<counted_array *>(ctx);
	RUK_CHECK(i != j);
	a->compares++;
	return a->v[i] < a->v[j] ? -1 : a->v[i] > a->v[j];
}

void swap_at(void *ctx, size_t i, size_t j)
{
	auto *a = static_cast<counted_array *>(ctx);
	RUK_CHECK(i != j);
	a->swaps++;
	std::swap(a->v[i], a->v[j]);
}

int cmp_u64(const void *a, const void *b)
{
	const u64 x = *static_cast<const u64 *>(a), y = *static_cast<const u64 *>(b);
	return x < y ? -1 : x > y;
}

u64 seed_from(int argc, char **argv)
{
	bool have_seed = false;
	u64 seed = 0;
	int c;
	opterr = 0; // the fatal stop says what is wrong
	while ((c = getopt(argc, argv, "s:")) != -1) {
		if (c != 's')
			ruk_fatal("unknown option");
		char why[128];
		if (!arg_number(optarg, &seed))
			ruk_fatal("%s", arg_refusal(why, sizeof why, "-s", optarg));
		have_seed = true;
	}
	if (optind < argc)
		ruk_fatal("junk in command line");
	if (!have_seed && ruk_get_urandom(&seed, sizeof seed) != 0)
		ruk_fatal("can't generate seed");
	return seed;
}

} // namespace

int main(int argc, char **argv)
{
	const u64 seed = seed_from(argc, argv);
	ruk_rand_state rs;
	ruk_srandom(&rs, seed);
	printf("using seed %llu\n", (unsigned long long)seed);
	std::vector<u64> picked, sorted;
	counted_array a{nullptr, 0, 0};
	for (int r = 0; r < kRounds; r++) {
		const size_t n = (ruk_random(&rs) & kMask) + 1;
		const size_t k = ruk_random(&rs) % n;
		picked.resize(n);
		for (u64 &x : picked)
			x = ruk_random(&rs) & kMask;
		sorted = picked;
		a.v = picked.data();
		quick_partition(&a, n, k, cmp_at, swap_at);
		qsort(sorted.data(), n, sizeof(u64), cmp_u64);
		RUK_CHECK(picked[k] == sorted[k]);
		for (size_t i = 0; i < k; i++)
			RUK_CHECK(picked[i] <= picked[k]);
	}
	printf("%lu compare, %lu swap operations\n", a.compares, a.swaps);
	return 0;
}
