/* Internals of the block cache that its tests observe. Not for other
 * callers. */
#ifndef EXTMAP_RUK_CACHE_INT_H
#define EXTMAP_RUK_CACHE_INT_H

#include "ruk/types.h"
#include "ruk_cache.h"

/* Entries of the prime table behind the hash and per-file table sizes:
 * entry k < 87 is the smallest prime not below floor(10^(1 + k / 10)),
 * entry 87 is 4294967291. */
#define RUK_CACHE_PRIMES 88

u32 ruk_cache_prime(u32 k);
/* The hash size (the first entry above `blocks`, else the last) and the
 * per-file table size (the entry 10 places earlier, or the first). */
void ruk_cache_table_sizes(u32 blocks, u32 *hash_size, u32 *file_table_size);

/* One buffer of the cache, as a test sees it. */
typedef struct ruk_cache_buff_info {
	u64 file_id;
	u64 offset;
	u32 size;
	u32 alloc_size;
	const void *data;
	bool reading;
	bool cold;
	u32 waiters;
} ruk_cache_buff_info;

/* Calls fn for every buffer of the tree, in (identity, offset) order. */
void ruk_cache_for_each_buff(const ruk_cache *cache, void (*fn)(void *arg, const ruk_cache_buff_info *info),
			     void *arg);

#endif
