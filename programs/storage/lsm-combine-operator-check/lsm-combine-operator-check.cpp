// Ten million 16-bit updates of a million keys through merge operations,
// checked against a reference array by a full scan and by exact lookups
// that fold every version of a key.
#include <cstring>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_test_frame.h"
#include "ruk/byteorder.h"
#include "ruk/co.h"

namespace {

constexpr u32 KEYS = 1000000;
constexpr u32 UPDATES = 10000000;
constexpr u32 LOOKUPS = 1000000;

constexpr lsm_options options = {
	.cache_bytes = 0,
	.lookup_read_ahead_bytes = 128 << 10,
	.arena_bytes = 256 << 10,
	.batch_bytes = 1 << 20,
	.merge_output_bytes = 1 << 20,
	.l0_trigger = 2,
	.l0_stall = 4,
	.level1_bytes = 1 << 20,
	.level_ratio = 2000, // a ratio of 2, x 1000
	.max_merges = 2,
	.levels_all_cached = 0,
	.levels_index_cached = 2,
	.bloom_bits = 8000, // 8 bits per key, x 1000
};

u32 max_val_sz_func(u64, u64) { return 2; }

// Plain sums; a sum of 0 removes the key.
int merge_func1(u64, u64, void *acc, int len, const void *older, u32 older_len)
{
	LSM_CHECK(len == 2);
	LSM_CHECK(older_len == 2);
	u16 sum = u16(ruk_load_le16(acc) + ruk_load_le16(older));
	ruk_store_le16(acc, sum);
	return sum == 0 ? -1 : 2;
}

// Bit 0 set: an absolute value (the value without bit 0); clear: a delta.
int merge_func2(u64, u64, void *acc, int len, const void *older, u32 older_len)
{
	LSM_CHECK(len == 0 || len == 2);
	LSM_CHECK(older_len == 0 || older_len == 2);
	if (len == 0)
		return 0;
	u16 a = ruk_load_le16(acc);
	if (a & 1)
		return 2;
	if (older_len == 0) {
		ruk_store_le16(acc, u16(a | 1));
		return 2;
	}
	u16 sum = u16(a + ruk_load_le16(older));
	ruk_store_le16(acc, sum);
	if (sum == 0)
		return -1;
	return sum == 1 ? 0 : 2;
}

struct check_state {
	lsm_db db;
	bool absolute;		// merge_func2 in use
	std::vector<s16> ref;
};

// The value of the iterator's key, folded from its newest version down.
s16 merge_levels(check_state &s, lsm_iter *it)
{
	u16 sum = 0;
	int rc = 1;
	while (rc == 1) {
		if (s.absolute) {
			if (it->item.len == 0)
				return s16(sum);
			u16 v = ruk_load_le16(it->item.val);
			if (v & 1)
				return s16(u16(sum + (v & ~1u)));
			sum = u16(sum + v);
		} else {
			LSM_CHECK(it->item.len == 2);
			sum = u16(sum + ruk_load_le16(it->item.val));
		}
		rc = lsm_iter_lookup_next_level(it);
	}
	LSM_CHECK(rc == 0);
	return s16(sum);
}

void check_sequential_lookup(check_state &s)
{
	lsm_iter it;
	lsm_iter_init(&it, &s.db);
	u64 next = 0;	// first reference key not yet passed
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, 0, ~0ull, ~0ull);
	while (rc == 1) {
		const lsm_key k = it.item.key;
		LSM_CHECK(k.hi == 0 && k.lo < KEYS);
		LSM_CHECK(k.lo >= next);
		for (; next < k.lo; next++)
			LSM_CHECK(s.ref[next] == 0);
		LSM_CHECK(merge_levels(s, &it) == s.ref[k.lo]);
		next = k.lo + 1;
		// Folding moved the iterator's levels: position again after the key.
		rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GT, k.lo, 0, ~0ull, ~0ull);
	}
	LSM_CHECK(rc == 0);
	for (; next < KEYS; next++)
		LSM_CHECK(s.ref[next] == 0);
	lsm_iter_fini(&it);
}

void check_random_lookup(check_state &s, ruk_rand_state *rs)
{
	lsm_iter it;
	lsm_iter_init(&it, &s.db);
	for (u32 i = 0; i < LOOKUPS; i++) {
		u64 k = ruk_rand_range(rs, 0, KEYS - 1);
		int rc = lsm_iter_lookup(&it, LSM_ITER_EXACT, k, 0, 0, 0);
		LSM_CHECK(rc >= 0);
		if (rc == 0)
			LSM_CHECK(s.ref[k] == 0);
		else
			LSM_CHECK(merge_levels(s, &it) == s.ref[k]);
	}
	lsm_iter_fini(&it);
}

} // namespace

void run_test(lsm_cache *cache)
{
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	check_state s;
	s.absolute = (ruk_random(&rs) & 1) == 0;
	s.ref.assign(KEYS, 0);
	const lsm_merge_ops ops = {max_val_sz_func, s.absolute ? merge_func2 : merge_func1};
	LSM_CHECK(lsm_db_init(&s.db, cache, &ops, &options) == 0);

	for (u32 i = 0; i < UPDATES; i++) {
		u64 k = ruk_rand_range(&rs, 0, KEYS - 1);
		u16 v = u16(ruk_rand_range(&rs, 1, ~0ull));
		lsm_item item{{k, 0}, &v, 2};
		if (s.absolute && (v & 1)) {
			s.ref[k] = s16(v & ~1u);
			if (v == 1)
				item.len = 0;
		} else {
			s.ref[k] = s16(u16(s.ref[k] + v));
		}
		LSM_CHECK(lsm_db_put_item(&s.db, &item) == 0);
	}
	check_sequential_lookup(s);
	check_random_lookup(s, &rs);
	LSM_CHECK(lsm_db_wait_merge(&s.db) == 0);
	lsm_db_dump_stats(2, &s.db);
	lsm_db_fini(&s.db);
}
