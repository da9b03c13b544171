// Skip list of 128-byte items with 64-bit keys; equal keys are allowed.
//
// An item sits on levels 0..L, where L comes from the head's own generator
// (a 32-bit LCG), not from the keys: the depth after n inserts depends only on
// n. Level 0 links every item in key order, a new key going before the equal
// keys present. The depth is the number of levels in use (0 when empty) and
// never exceeds SL_LEVELS; after a removal no level at or above it holds an
// item. Removal finds the item itself among equal keys by address.
//
// The caller owns the items and the head; nothing is allocated here. Not
// thread-safe.
#pragma once

#include <ruk/types.h>

#define SL_LEVELS 15

struct sl_item {
	struct sl_item *next[SL_LEVELS];
	u64 key;
};
static_assert(sizeof(struct sl_item) == 128, "an item fills two cache lines");

struct sl_head {
	struct sl_item *next[SL_LEVELS];
	u32 depth; /* levels in use; 0 for an empty list */
	u32 lcg;   /* level generator state, 0 at start */
};

static inline void sl_init(struct sl_head *h)
{
	*h = {};
}

// Level of the next insert. One draw per insert. Level 0 unless the low two
// bits are both 0, then one more level for each further zero 2-bit group, up
// to the depth; reaching the depth caps the level at min(depth, 14), and a
// level equal to the depth raises the depth by one.
static inline u32 sl_random_level(struct sl_head *h)
{
	u32 r = h->lcg = h->lcg * 1103515245u + 12345u;
	if (h->depth == 0) {
		h->depth = 1;
		return 0;
	}
	u32 level = 0;
	if ((r & 3) == 0) {
		level = 1;
		for (r >>= 2; level < h->depth && (r & 3) == 0; r >>= 2)
			level++;
	}
	if (level >= h->depth) {
		level = h->depth < SL_LEVELS - 1 ? h->depth : SL_LEVELS - 1;
		if (level == h->depth)
			h->depth++;
	}
	return level;
}

// For each level in use, the forward-pointer array (of the head or an item)
// holding the last item whose key is smaller than `key`.
static inline void sl_find_preds(struct sl_head *h, u64 key, struct sl_item **preds[SL_LEVELS])
{
	struct sl_item **x = h->next;
	for (u32 l = h->depth; l-- > 0;) {
		while (x[l] && x[l]->key < key)
			x = x[l]->next;
		preds[l] = x;
	}
}

static inline void sl_insert(struct sl_head *h, struct sl_item *it)
{
	struct sl_item **preds[SL_LEVELS];
	sl_find_preds(h, it->key, preds);
	const u32 old_depth = h->depth;
	const u32 level = sl_random_level(h);
	for (u32 l = 0; l <= level; l++) {
		struct sl_item **prev = l < old_depth ? preds[l] : h->next;
		it->next[l] = prev[l];
		prev[l] = it;
	}
}

static inline void sl_remove(struct sl_head *h, struct sl_item *it)
{
	struct sl_item **preds[SL_LEVELS];
	sl_find_preds(h, it->key, preds);
	for (u32 l = 0; l < h->depth; l++) {
		struct sl_item **x = preds[l];
		while (x[l] && x[l] != it && x[l]->key == it->key)
			x = x[l]->next;
		if (x[l] == it)
			x[l] = it->next[l];
	}
	while (h->depth > 0 && !h->next[h->depth - 1])
		h->depth--;
}
