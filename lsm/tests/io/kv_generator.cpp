// Random item generator of the LSM test programs.
#include "lsm_test_io.h"

void lsm_kv_generator_init(lsm_kv_generator *g, bool sequential)
{
	ruk_srandomdev(&g->rs);
	g->sequential = sequential;
	lsm_kv_generator_reset(g);
}

void lsm_kv_generator_reset(lsm_kv_generator *g)
{
	g->item.key = {0, 0};
	g->item.val = g->buf;
	g->item.len = 0;
}

const lsm_item *lsm_kv_generator_next(lsm_kv_generator *g)
{
	using u128 = unsigned __int128;
	lsm_item &it = g->item;
	// A sequential key is the previous key plus one plus a random 64-bit gap, so keys strictly
	// increase; a random key gets a random high word and a random low word.
	u128 key = g->sequential ? ((u128(it.key.hi) << 64) | it.key.lo) + 1
				 : u128(ruk_random(&g->rs)) << 64;
	key += ruk_random(&g->rs);
	it.key = {u64(key), u64(key >> 64)};
	it.len = u32(ruk_rand_range(&g->rs, 1, 64));
	// Fills whole 8-byte words covering len: for len 9 the loop writes words 0 and 1; for the
	// largest len of 64 it writes all 8 words of buf.
	for (u32 i = 0; i * 8 < it.len; i++)
		g->buf[i] = ruk_random(&g->rs);
	it.val = g->buf;
	return &it;
}
