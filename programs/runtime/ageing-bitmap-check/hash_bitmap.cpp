// Hashed bitmap: allocation, lookup2 hashing and the ageing maps' bulk calls.
#include "hash_bitmap.h"

#include <cstring>

#include <ruk/log.h>
#include <ruk/mem.h>

namespace {

// The starting value of lookup2's a and b.
constexpr u32 kGoldenRatio = 0x9e3779b9;

// The 1996 three-word mix: every bit of a, b and c affects every bit of the
// result.
inline void mix(u32 &a, u32 &b, u32 &c)
{
	a -= b; a -= c; a ^= c >> 13;
	b -= c; b -= a; b ^= a << 8;
	c -= a; c -= b; c ^= b >> 13;
	a -= b; a -= c; a ^= c >> 12;
	b -= c; b -= a; b ^= a << 16;
	c -= a; c -= b; c ^= b >> 5;
	a -= b; a -= c; a ^= c >> 3;
	b -= c; b -= a; b ^= a << 10;
	c -= a; c -= b; c ^= b >> 15;
}

// Bits over 32. For example, order 4 gives mask 127 and (127 >> 5) + 1 = 4 words.
u32 word_count(const ruk_bhash *map)
{
	return (map->mask >> 5) + 1;
}

} // namespace

void ruk_bhash_init(ruk_bhash *map, u32 order)
{
	// A fatal stop. Order 29 is the largest whose last bit index, 2^32 - 1, still fits in a u32.
	RUK_BUG_ON(order < 2 || order > 29);
	map->bytes = static_cast<u8 *>(ruk_zmalloc_nofail(size_t(1) << order));
	// At order 29 the mask is 2^32 - 1: form it in 64 bits.
	map->mask = u32((u64(1) << (order + 3)) - 1);
}

void ruk_bhash_fini(ruk_bhash *map)
{
	RUK_BUG_ON(!map->bytes);
	ruk_free(map->bytes);
	map->bytes = nullptr;
}

void ruk_bhash_reset(ruk_bhash *map)
{
	// (mask >> 3) + 1 is the 2^order bytes allocated.
	memset(map->bytes, 0, (map->mask >> 3) + 1);
}

u32 ruk_bhash_bit_idx(const ruk_bhash *map, const u32 *key, u32 nwords, u32 seed)
{
	u32 a = kGoldenRatio, b = kGoldenRatio, c = seed;
	u32 left = nwords;
	for (; left >= 3; left -= 3, key += 3) {
		a += key[0];
		b += key[1];
		c += key[2];
		mix(a, b, c);
	}
	// The key's length in bytes goes into c after the whole triples. For example, nwords = 5 mixes
	// one triple, then leaves 2 words for the switch.
	c += nwords * 4;
	switch (left) {
	case 2:
		b += key[1];
		[[fallthrough]];
	case 1:
		a += key[0];
		break;
	}
	mix(a, b, c);
	// Only the low order + 3 bits are kept, so the result is always a bit inside the map.
	return c & map->mask;
}

void ruk_bhash_ageing_init(ruk_bhash_ageing *map, u32 order)
{
	ruk_bhash_init(&map->first, order);
	ruk_bhash_init(&map->second, order);
}

void ruk_bhash_ageing_fini(ruk_bhash_ageing *map)
{
	ruk_bhash_fini(&map->first);
	ruk_bhash_fini(&map->second);
}

void ruk_bhash_ageing_reset(ruk_bhash_ageing *map)
{
	ruk_bhash_reset(&map->first);
	ruk_bhash_reset(&map->second);
}

void ruk_bhash_ageing_cleanup(ruk_bhash_ageing *map)
{
	u32 *first = ruk_bhash_words(&map->first), *second = ruk_bhash_words(&map->second);
	// Uses first's word count; ageing_init gives both maps one order, so second has as many words.
	for (u32 i = 0, n = word_count(&map->first); i < n; i++) {
		first[i] = second[i];
		second[i] = 0;
	}
}
