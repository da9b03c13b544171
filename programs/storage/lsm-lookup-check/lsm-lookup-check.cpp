// A million random items, then every lookup mode and scans of random length
// compared with a reference tree of the same items; checked again once the
// memory tree is flushed, the merges have settled and a fresh tree has been
// loaded from a dump of the state.
#include <cstring>

#include "lsm/lsm_db.h"
#include "lsm_test_frame.h"
#include "ruk/co.h"
#include "ruk/mem.h"
#include "ruk/rbtree.h"

namespace {

constexpr u32 ITEMS = 1000000;
constexpr u32 ROUNDS = 100000;

constexpr lsm_options options = {
	.cache_bytes = 0,
	.lookup_read_ahead_bytes = 128 << 10,
	.arena_bytes = 256 << 10,
	.batch_bytes = 256 << 10,
	.merge_output_bytes = (1 << 20) + (8 << 10),
	.l0_trigger = 2,
	.l0_stall = 4,
	.level1_bytes = 1 << 20,
	.level_ratio = 2000, // a ratio of 2, x 1000
	.max_merges = 2,
	.levels_all_cached = 0,
	.levels_index_cached = 2,
	.bloom_bits = 8000, // 8 bits per key, x 1000
};

const lsm_memtree_node *node_of(const rb_node *n)
{
	return n ? rb_entry(n, lsm_memtree_node, rb) : nullptr;
}

lsm_key key_of(const lsm_memtree_node *n) { return {n->key_lo, n->key_hi}; }

// First reference node with key >= k (> k when strict).
const rb_node *ref_ceil(const rb_root *ref, lsm_key k, bool strict)
{
	lsm_item probe{k, nullptr, 0};
	const rb_node *n = ref->rb_node, *best = nullptr;
	while (n) {
		int c = lsm_memtree_item_cmp(&probe, n);
		if (c < 0 || (c == 0 && !strict)) {
			best = n;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	return best;
}

// Last reference node with key <= k (< k when strict).
const rb_node *ref_floor(const rb_root *ref, lsm_key k, bool strict)
{
	lsm_item probe{k, nullptr, 0};
	const rb_node *n = ref->rb_node, *best = nullptr;
	while (n) {
		int c = lsm_memtree_item_cmp(&probe, n);
		if (c > 0 || (c == 0 && !strict)) {
			best = n;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return best;
}

// The expected first node of a lookup, or NULL.
const rb_node *expect_first(const rb_root *ref, int mode, lsm_key k)
{
	switch (mode) {
	case -2: return ref_floor(ref, k, true);
	case -1: return ref_floor(ref, k, false);
	case 1: return ref_ceil(ref, k, false);
	case 2: return ref_ceil(ref, k, true);
	}
	const rb_node *n = ref_ceil(ref, k, false);
	return n && lsm_key_cmp(key_of(node_of(n)), k) == 0 ? n : nullptr;
}

// NULL for a node beyond the end key in the scan's direction.
const rb_node *within(const rb_node *n, int mode, lsm_key end)
{
	if (!n || mode == LSM_ITER_EXACT)
		return n;
	int c = lsm_key_cmp(key_of(node_of(n)), end);
	return (mode > 0 && c > 0) || (mode < 0 && c < 0) ? nullptr : n;
}

void check_iterator(lsm_db *db, const rb_root *ref, lsm_kv_generator *gen)
{
	lsm_iter it;
	lsm_iter_init(&it, db);
	for (u32 round = 0; round < ROUNDS; round++) {
		const lsm_key k1 = lsm_kv_generator_next(gen)->key;
		const lsm_key k2 = lsm_kv_generator_next(gen)->key;
		lsm_key start = k1;
		if (ruk_rand_range(&gen->rs, 0, 1)) {
			const rb_node *n = ref_ceil(ref, k1, false);
			if (!n)
				n = rb_first(ref);
			start = key_of(node_of(n));
		}
		const int mode = int(ruk_rand_range(&gen->rs, 0, 4)) - 2;
		int rc = lsm_iter_lookup(&it, mode, start.lo, start.hi, k2.lo, k2.hi);
		const rb_node *want = within(expect_first(ref, mode, start), mode, k2);
		const u64 steps = ruk_rand_range(&gen->rs, 1, 1000);
		for (u64 i = 0;; i++) {
			LSM_CHECK(rc >= 0);
			if (rc == 0) {
				LSM_CHECK(!want);
				break;
			}
			LSM_CHECK(want);
			const lsm_memtree_node *w = node_of(want);
			LSM_CHECK(lsm_key_cmp(it.item.key, key_of(w)) == 0);
			LSM_CHECK(it.item.len == w->len);
			LSM_CHECK(memcmp(it.item.val, w->val, w->len) == 0);
			if (i + 1 == steps)
				break;
			rc = lsm_iter_lookup_next(&it);
			if (mode == LSM_ITER_EXACT) {
				LSM_CHECK(rc == 0);
				break;
			}
			want = within(mode > 0 ? rb_next(want) : rb_prev(want), mode, k2);
		}
		ruk_co_schedule();
	}
	lsm_iter_fini(&it);
}

} // namespace

void run_test(lsm_cache *cache)
{
	lsm_db db;
	LSM_CHECK(lsm_db_init(&db, cache, nullptr, &options) == 0);
	lsm_kv_generator gen;
	lsm_kv_generator_init(&gen, false);
	rb_root ref = RB_ROOT_INIT;
	for (u32 i = 0; i < ITEMS; i++) {
		const lsm_item *it = lsm_kv_generator_next(&gen);
		LSM_CHECK(lsm_db_put_item(&db, it) == 0);
		lsm_memtree_put_item(&ref, it);
	}
	check_iterator(&db, &ref, &gen);

	LSM_CHECK(lsm_db_flush(&db) == 0);
	LSM_CHECK(lsm_db_wait_merge(&db) == 0);
	bufqueue q;
	bufqueue_init(&q, 0);
	lsm_serialize_db(&q, &db);
	lsm_db_dump_stats(2, &db);
	lsm_cache_dump_stats(2, cache);
	lsm_db_fini(&db);

	// A fresh tree loaded from the dump answers the same; the queue may hold
	// the record in several buffers.
	LSM_CHECK(lsm_db_init(&db, cache, nullptr, &options) == 0);
	const u32 size = u32(bufqueue_size(&q));
	auto *dump = static_cast<u8 *>(ruk_malloc_nofail(size));
	LSM_CHECK(bufqueue_get_copy(&q, dump, size) == size);
	LSM_CHECK(lsm_deserialize(&db, dump, size));
	ruk_free(dump);
	bufqueue_clear(&q);
	check_iterator(&db, &ref, &gen);
	lsm_cache_dump_stats(2, cache);
	lsm_db_fini(&db);
	lsm_memtree_free(&ref);
}
