/* Random numbers: xoshiro256** with an explicit, copyable state. Copying a
 * state copies its sequence. */
#ifndef RUK_RANDOM_H
#define RUK_RANDOM_H

#include "types.h"

RUK_EXTERN_C_BEGIN

typedef struct ruk_rand_state {
	u64 s[4];
} ruk_rand_state;

/* Seeds from getrandom. */
void ruk_srandomdev(ruk_rand_state *st);
/* Deterministic seeding (splitmix64 expansion of `seed`). */
void ruk_srandom(ruk_rand_state *st, u64 seed);
/* 64 random bits. */
u64 ruk_random(ruk_rand_state *st);
/* Uniform in [lo, hi], both included; lo > hi is a bug stop. */
u64 ruk_rand_range(ruk_rand_state *st, u64 lo, u64 hi);
/* Fills `buf` from the kernel's generator; 0 or a negative errno. */
int ruk_get_urandom(void *buf, size_t len);

RUK_EXTERN_C_END

#endif
