// Shared helpers of the file-store tests: seeds that print and replay.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "ruk/random.h"

namespace fstest {

// The seed from FS_TEST_SEED when set, else `dflt`; printed either way.
inline u64 test_seed(u64 dflt)
{
	const char *env = getenv("FS_TEST_SEED");
	u64 s = env ? strtoull(env, nullptr, 0) : dflt;
	printf("seed %llu (replay with FS_TEST_SEED=%llu)\n", (unsigned long long)s, (unsigned long long)s);
	return s;
}

// The operation count from FS_TEST_OPS when set, else `dflt`.
inline u32 env_ops(u32 dflt)
{
	const char *env = getenv("FS_TEST_OPS");
	return env ? u32(strtoul(env, nullptr, 0)) : dflt;
}

inline u64 rnd(ruk_rand_state *rs, u64 n) { return ruk_random(rs) % n; }

} // namespace fstest
