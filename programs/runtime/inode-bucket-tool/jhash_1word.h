/* The one-word Jenkins hash that picks an inode's bucket: lookup3's final
 * mix over the three words, all starting from 0xDEADBEEF + 4 + seed, with the
 * first raised by the value. Needs only the C library. */
#ifndef INODE_BUCKET_JHASH_1WORD_H
#define INODE_BUCKET_JHASH_1WORD_H

#include <stdint.h>

static inline uint32_t jhash_rol32(uint32_t w, unsigned s)
{
	return (w << s) | (w >> (32 - s));
}

static inline uint32_t jhash_1word(uint32_t value, uint32_t seed)
{
	uint32_t a = 0xDEADBEEFu + (1u << 2) + seed, b = a, c = a;
	a += value;
	c ^= b; c -= jhash_rol32(b, 14);
	a ^= c; a -= jhash_rol32(c, 11);
	b ^= a; b -= jhash_rol32(a, 25);
	c ^= b; c -= jhash_rol32(b, 16);
	a ^= c; a -= jhash_rol32(c, 4);
	b ^= a; b -= jhash_rol32(a, 14);
	c ^= b; c -= jhash_rol32(b, 24);
	return c;
}

#endif
