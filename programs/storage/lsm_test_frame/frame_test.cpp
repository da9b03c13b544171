// The item generator: sequences, copies and resets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lsm_test_frame.h"

namespace {

using u128 = unsigned __int128;
u128 k128(const lsm_key &k) { return (u128(k.hi) << 64) | k.lo; }

TEST(LsmKvGenerator, Sequences)
{
	for (bool seq : {true, false}) {
		lsm_kv_generator g;
		lsm_kv_generator_init(&g, seq);
		u128 prev = 0;
		bool high_seen = false;
		for (int i = 0; i < 10000; i++) {
			const lsm_item *it = lsm_kv_generator_next(&g);
			ASSERT_GE(it->len, 1u);
			ASSERT_LE(it->len, 64u);
			ASSERT_EQ(it->val, static_cast<const void *>(g.buf));
			if (seq) {
				ASSERT_GT(k128(it->key), prev) << i;
			}
			high_seen |= it->key.hi != 0;
			prev = k128(it->key);
		}
		EXPECT_TRUE(high_seen);
	}
}

// A byte copy continues the same sequence; a reset copy replays the keys
// from 0 with the same gaps.
TEST(LsmKvGenerator, CopyAndReset)
{
	lsm_kv_generator a;
	lsm_kv_generator_init(&a, true);
	for (int i = 0; i < 5; i++)
		lsm_kv_generator_next(&a);
	lsm_kv_generator b, c;
	memcpy(&b, &a, sizeof a);
	memcpy(&c, &a, sizeof a);
	lsm_kv_generator_reset(&c);
	lsm_kv_generator_reset(&b);
	b.item.key = a.item.key;
	for (int i = 0; i < 1000; i++) {
		const lsm_item *x = lsm_kv_generator_next(&a);
		const lsm_item *y = lsm_kv_generator_next(&b);
		ASSERT_EQ(k128(x->key), k128(y->key));
		ASSERT_EQ(x->len, y->len);
		ASSERT_EQ(memcmp(x->val, y->val, x->len), 0);
		ASSERT_NE(x->val, y->val);
	}
	// Same state, reset to key 0: the same keys as a fresh replay.
	lsm_kv_generator d;
	memcpy(&d, &c, sizeof c);
	lsm_kv_generator_reset(&d);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(k128(lsm_kv_generator_next(&c)->key), k128(lsm_kv_generator_next(&d)->key));
}

} // namespace
