// ageing-bitmap-check: checks the hashed ageing bitmap on the 2^18 keys
// 0..262143 of a map of the same order: set, find and clear each key, the
// two-cleanup lifetime, the pair form with two seeds, and the smallest group
// of keys 0..n whose pairs cover the pair of another key. No runtime process;
// a failure prints its line and ends with status 255.
#include <cstdio>

#include <ruk/args.h>
#include "hash_bitmap.h"

namespace {

constexpr u32 kOrder = 18;
constexpr u32 kKeys = 1u << kOrder;
constexpr u32 kSeed = 0x61C88646;
constexpr u32 kSeed2 = 0x9e3779b9;

u32 bit_of(const ruk_bhash_ageing *map, u32 key, u32 seed)
{
	return ruk_bhash_bit_idx(&map->first, &key, 1, seed);
}

bool get(const ruk_bhash_ageing *map, u32 key)
{
	return ruk_bhash_ageing_get_bit(map, bit_of(map, key, kSeed));
}

// The pair form: a key is present when the bits of both seeds are set.
void ruk_bhash_ageing2_set(ruk_bhash_ageing *map, u32 key)
{
	ruk_bhash_ageing_set_bit(map, bit_of(map, key, kSeed));
	ruk_bhash_ageing_set_bit(map, bit_of(map, key, kSeed2));
}

// The group scan calls this about 10^9 times: the second hash is computed
// only when the first bit is set.
bool ruk_bhash_ageing2_get(const ruk_bhash_ageing *map, u32 key)
{
	return ruk_bhash_ageing_get_bit(map, bit_of(map, key, kSeed)) &&
	       ruk_bhash_ageing_get_bit(map, bit_of(map, key, kSeed2));
}

void ruk_bhash_ageing2_clr(ruk_bhash_ageing *map, u32 key)
{
	ruk_bhash_ageing_clr_bit(map, bit_of(map, key, kSeed));
	ruk_bhash_ageing_clr_bit(map, bit_of(map, key, kSeed2));
}

using get_fn = bool (*)(const ruk_bhash_ageing *, u32);

// Every key must be present (want true) or absent; prints the first failure.
bool all_keys(const ruk_bhash_ageing *map, get_fn found, bool want, const char *fmt)
{
	for (u32 k = 0; k < kKeys; k++)
		if (found(map, k) != want) {
			printf(fmt, k);
			return false;
		}
	return true;
}

// Single keys: set, find, clear; then the lifetime across cleanups.
bool check_single(ruk_bhash_ageing *map, u32 *collisions)
{
	for (u32 k = 0; k < kKeys; k++) {
		const u32 bit = bit_of(map, k, kSeed);
		*collisions += ruk_bhash_ageing_get_bit(map, bit);
		ruk_bhash_ageing_set_bit(map, bit);
	}
	if (!all_keys(map, get, true, "[%d] not found\n"))
		return false;
	for (u32 k = 0; k < kKeys; k++)
		ruk_bhash_ageing_clr_bit(map, bit_of(map, k, kSeed));
	if (!all_keys(map, get, false, "[%d] not cleared\n"))
		return false;

	for (u32 k = 0; k < kKeys; k++)
		ruk_bhash_ageing_set_bit(map, bit_of(map, k, kSeed));
	ruk_bhash_ageing_cleanup(map);
	for (u32 k = 0; k < kKeys; k++) {
		if (!get(map, k)) {
			printf("[%d] not found after set/cleanup\n", k);
			return false;
		}
		ruk_bhash_ageing_set_bit(map, bit_of(map, k, kSeed));
	}
	ruk_bhash_ageing_cleanup(map);
	if (!all_keys(map, get, true, "[%d] not found after refresh/cleanup\n"))
		return false;
	ruk_bhash_ageing_cleanup(map);
	return all_keys(map, get, false, "[%d] not cleared upon cleanup\n");
}

// Pairs one at a time, counting keys k whose pair covers the pair of key
// 262143 - k.
bool check_pairs(ruk_bhash_ageing *map, u32 *collisions)
{
	for (u32 k = 0; k < kKeys; k++) {
		ruk_bhash_ageing2_set(map, k);
		if (!ruk_bhash_ageing2_get(map, k)) {
			printf("[%d] not set\n", k);
			return false;
		}
		*collisions += ruk_bhash_ageing2_get(map, kKeys - 1 - k);
		ruk_bhash_ageing2_clr(map, k);
		if (ruk_bhash_ageing2_get(map, k)) {
			printf("[%d] not cleared\n", k);
			return false;
		}
	}
	return true;
}

// The lifetime of all pairs, then of key 0's pair alone.
bool check_pair_ageing(ruk_bhash_ageing *map)
{
	for (u32 k = 0; k < kKeys; k++)
		ruk_bhash_ageing2_set(map, k);
	ruk_bhash_ageing_cleanup(map);
	if (!all_keys(map, ruk_bhash_ageing2_get, true, "[%d] not found after set/cleanup\n"))
		return false;
	ruk_bhash_ageing2_set(map, 0);
	ruk_bhash_ageing_cleanup(map);
	if (!ruk_bhash_ageing2_get(map, 0)) {
		printf("[%d] not found after refresh/cleanup\n", 0);
		return false;
	}
	for (u32 k = 1; k < kKeys; k++)
		if (ruk_bhash_ageing2_get(map, k)) {
			printf("[%d] not cleared upon cleanup\n", k);
			return false;
		}
	ruk_bhash_ageing_cleanup(map);
	return all_keys(map, ruk_bhash_ageing2_get, false, "[%d] not cleared upon cleanup\n");
}

// Grows the group 0..n until the pairs of the group cover the pair of some
// key above n, and reports that key.
bool check_group(ruk_bhash_ageing *map)
{
	for (u32 n = 0; n < kKeys; n++) {
		for (u32 k = 0; k <= n; k++)
			ruk_bhash_ageing2_set(map, k);
		for (u32 k = 0; k <= n; k++)
			if (!ruk_bhash_ageing2_get(map, k)) {
				printf("[%d] not set\n", k);
				return false;
			}
		for (u32 k = n + 1; k < kKeys; k++)
			if (ruk_bhash_ageing2_get(map, k)) {
				printf("group collision [0..%d] with [%d]\n", n, k);
				return true;
			}
		ruk_bhash_ageing_reset(map);
	}
	return true;
}

bool run(ruk_bhash_ageing *map)
{
	u32 collisions = 0;
	if (!check_single(map, &collisions))
		return false;
	printf("ruk_bhash_ageing ok, %u collisions (%u%%)\n", collisions, collisions * 100 / kKeys);

	collisions = 0;
	if (!check_pairs(map, &collisions))
		return false;
	printf("ruk_bhash_ageing2 ok, %u pair collisions (%u%%)\n", collisions,
	       collisions * 100 / kKeys);
	return check_pair_ageing(map) && check_group(map);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_bhash_ageing map;
	ruk_bhash_ageing_init(&map, kOrder);
	const bool ok = run(&map);
	ruk_bhash_ageing_fini(&map);
	return ok ? 0 : -1;
}
