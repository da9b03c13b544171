/* The LSM tree's key hash and bloom filter blocks, as its bloom pages store
 * them; the file store's checker builds filters of its own with them. C++.
 */
#pragma once

#include "lsm/lsm.h"

namespace lsm {

// 64-bit key hash: the low half chooses the bloom block, the high half
// drives the probes.
inline u64 lsm_key_hash(u64 lo, u64 hi)
{
	u64 a = lo ^ 0xade91ce2c9a022d5ull;
	u64 b = hi ^ 0x77d8efb9cd10b0f0ull;
	const unsigned __int128 prod = (unsigned __int128)a * b;
	a = a + b + (u64(prod >> 64) ^ u64(prod));
	a ^= a >> 37;
	a *= 0x165667b19e3779f9ull;
	return a ^ (a >> 32);
}

inline u64 lsm_key_hash(lsm_key k) { return lsm_key_hash(k.lo, k.hi); }

// Probe count for m = bits per key x 1000, tuned for 512-bit blocks. The
// table is not monotonic where the formula takes over (25,501 -> 12,
// 25,502 -> 11); stored filters depend on it, so it stays as it is.
constexpr u32 lsm_bloom_num_probes(u64 m)
{
	constexpr struct {
		u32 max_m, probes;
	} rows[] = {{2080, 1},	{3580, 2},   {5100, 3},	  {6640, 4},   {8300, 5},   {10070, 6},
		    {11720, 7}, {14001, 8}, {16050, 9}, {18300, 10}, {22001, 11}, {25501, 12}};
	for (auto r : rows)
		if (m <= r.max_m)
			return r.probes;
	if (m > 50000)
		return 24;
	return u32((m - 1) / 2000 - 1);
}

static_assert(lsm_bloom_num_probes(8000) == 5);
static_assert(lsm_bloom_num_probes(25501) == 12 && lsm_bloom_num_probes(25502) == 11);
static_assert(lsm_bloom_num_probes(28001) == 13 && lsm_bloom_num_probes(50001) == 24);

// Sets the probe bits of h (the hash's high half) in one 64-byte block.
inline void lsm_bloom_add_hash(u8 *block, u32 h, u32 probes)
{
	for (u32 i = 0; i < probes; i++) {
		block[h >> 26] |= u8(1u << ((h >> 23) & 7));
		h *= 0x9E3779B9u;
	}
}

// True (maybe present) when every probe bit is set.
inline bool lsm_bloom_lookup_hash(const u8 *block, u32 h, u32 probes)
{
	for (u32 i = 0; i < probes; i++) {
		if (!(block[h >> 26] & (1u << ((h >> 23) & 7))))
			return false;
		h *= 0x9E3779B9u;
	}
	return true;
}

} // namespace lsm
