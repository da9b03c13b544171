// Hashed bitmap and its two-generation ageing form.
//
// A ruk_bhash is a tracked array of 2^order bytes, addressed as 2^(order+3)
// bits: bit i is bit i mod 32 of the host-order 32-bit word i / 32. Keys reach
// a bit through ruk_bhash_bit_idx, a lookup2 hash over 32-bit words ANDed with
// the mask, so distinct keys may share a bit (no deletion is exact).
//
// ruk_bhash_ageing keeps two maps of one order. Setting or clearing a bit
// changes both; a lookup reads only the first. A cleanup moves the second map
// into the first and empties the second, so a bit set once stays visible
// until the second cleanup after it, and setting it again between cleanups
// keeps it for another round.
//
// Preconditions are fatal stops: an order outside 2..29, fini of a map that
// holds no array. Not thread-safe; the caller serialises all calls on a map.
#pragma once

#include <ruk/types.h>

RUK_EXTERN_C_BEGIN

typedef struct ruk_bhash {
	u8 *bytes; /* 2^order bytes, 16-byte aligned */
	u32 mask;  /* 2^(order+3) - 1: the last bit index */
} ruk_bhash;

typedef struct ruk_bhash_ageing {
	ruk_bhash first, second;
} ruk_bhash_ageing;

/* Allocates 2^order zeroed bytes (order 2..29) and sets the mask. */
void ruk_bhash_init(ruk_bhash *map, u32 order);
/* Frees the array and clears the pointer. */
void ruk_bhash_fini(ruk_bhash *map);
/* Clears every bit. */
void ruk_bhash_reset(ruk_bhash *map);
/* lookup2 of `nwords` words of `key` with `seed`, ANDed with the mask. */
u32 ruk_bhash_bit_idx(const ruk_bhash *map, const u32 *key, u32 nwords, u32 seed);

static inline u32 *ruk_bhash_words(const ruk_bhash *map)
{
	return (u32 *)(void *)map->bytes;
}

static inline bool ruk_bhash_get_bit(const ruk_bhash *map, u32 bit)
{
	return (ruk_bhash_words(map)[bit >> 5] >> (bit & 31)) & 1;
}

static inline void ruk_bhash_set_bit(ruk_bhash *map, u32 bit)
{
	ruk_bhash_words(map)[bit >> 5] |= 1u << (bit & 31);
}

static inline void ruk_bhash_clr_bit(ruk_bhash *map, u32 bit)
{
	ruk_bhash_words(map)[bit >> 5] &= ~(1u << (bit & 31));
}

void ruk_bhash_ageing_init(ruk_bhash_ageing *map, u32 order);
void ruk_bhash_ageing_fini(ruk_bhash_ageing *map);
void ruk_bhash_ageing_reset(ruk_bhash_ageing *map);
/* first := second, second := 0, word by word. */
void ruk_bhash_ageing_cleanup(ruk_bhash_ageing *map);

static inline bool ruk_bhash_ageing_get_bit(const ruk_bhash_ageing *map, u32 bit)
{
	return ruk_bhash_get_bit(&map->first, bit);
}

static inline void ruk_bhash_ageing_set_bit(ruk_bhash_ageing *map, u32 bit)
{
	ruk_bhash_set_bit(&map->first, bit);
	ruk_bhash_set_bit(&map->second, bit);
}

static inline void ruk_bhash_ageing_clr_bit(ruk_bhash_ageing *map, u32 bit)
{
	ruk_bhash_clr_bit(&map->first, bit);
	ruk_bhash_clr_bit(&map->second, bit);
}

RUK_EXTERN_C_END
