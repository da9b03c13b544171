// Random numbers: xoshiro256** seeded through splitmix64, with the state held
// by the caller so that copying it copies the sequence.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include "ruk/log.h"
#include "ruk/random.h"

namespace {

constexpr u64 rotl(u64 x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr u64 splitmix64(u64 &x)
{
	u64 z = (x += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

} // namespace

void ruk_srandom(ruk_rand_state *st, u64 seed)
{
	for (u64 &w : st->s)
		w = splitmix64(seed);
}

void ruk_srandomdev(ruk_rand_state *st)
{
	u64 seed;
	if (ruk_get_urandom(st->s, sizeof(st->s)) == 0 && (st->s[0] | st->s[1] | st->s[2] | st->s[3]))
		return;
	// No kernel generator (or an all-zero draw, which xoshiro cannot use):
	// fall back to the clock and the process id.
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	seed = ((u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec) ^ ((u64)getpid() << 32) ^
	       (u64)(uintptr_t)st;
	ruk_srandom(st, seed);
}

u64 ruk_random(ruk_rand_state *st)
{
	u64 *s = st->s;
	const u64 result = rotl(s[1] * 5, 7) * 9;
	const u64 t = s[1] << 17;
	s[2] ^= s[0];
	s[3] ^= s[1];
	s[1] ^= s[2];
	s[0] ^= s[3];
	s[2] ^= t;
	s[3] = rotl(s[3], 45);
	return result;
}

// Unbiased by rejection on the 128-bit product (multiply-shift): draws whose
// low half falls below 2^64 mod n are redrawn.
u64 ruk_rand_range(ruk_rand_state *st, u64 lo, u64 hi)
{
	RUK_BUG_ON(lo > hi);
	const u64 span = hi - lo;
	if (span == ~0ULL)
		return ruk_random(st);
	const u64 n = span + 1;
	unsigned __int128 m = (unsigned __int128)ruk_random(st) * n;
	if ((u64)m < n) {
		const u64 threshold = (0 - n) % n;
		while ((u64)m < threshold)
			m = (unsigned __int128)ruk_random(st) * n;
	}
	return lo + (u64)(m >> 64);
}

int ruk_get_urandom(void *buf, size_t len)
{
	auto *p = static_cast<unsigned char *>(buf);
	while (len) {
		const ssize_t n = getrandom(p, len, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		p += n;
		len -= (size_t)n;
	}
	return 0;
}
