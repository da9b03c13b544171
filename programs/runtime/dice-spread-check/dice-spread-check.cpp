// dice-spread-check: the random generator's range edges (equal bounds, also
// at the largest 64-bit value) and a coin and a die that show every face.
// Each test seeds its own generator from the system. No runtime process; a
// failed check is a bug stop.
#include <stdio.h>

#include <ruk/log.h>
#include <ruk/random.h>

#include <ruk/args.h>

namespace {

constexpr int kDraws = 1024;

// A long run of raw draws, checked by nothing but its completion.
void test_draws()
{
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	u64 mix = 0;
	for (int i = 0; i < 65536; i++)
		mix ^= ruk_random(&rs);
	(void)mix;
}

void test_edges()
{
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	RUK_CHECK(ruk_rand_range(&rs, 0, 0) == 0);
	RUK_CHECK(ruk_rand_range(&rs, UINT64_MAX, UINT64_MAX) == UINT64_MAX);
}

void test_coin()
{
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	int sides[2] = {};
	for (int i = 0; i < kDraws; i++)
		sides[ruk_rand_range(&rs, 0, 1)]++;
	RUK_CHECK(sides[0] > 0 && sides[1] > 0);
	printf("test random: from %d coin tosses %d heads and %d tails\n", kDraws, sides[0], sides[1]);
}

void test_dice()
{
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	int faces[7] = {};
	for (int i = 0; i < kDraws; i++) {
		const u64 f = ruk_rand_range(&rs, 1, 6);
		RUK_CHECK(f >= 1 && f <= 6);
		faces[f]++;
	}
	printf("test random: from %d dice throws we have:\n", kDraws);
	for (int f = 1; f <= 6; f++) {
		RUK_CHECK(faces[f] > 0);
		printf("\t%d %d\n", faces[f], f);
	}
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	test_draws();
	test_edges();
	test_coin();
	test_dice();
	return 0;
}
