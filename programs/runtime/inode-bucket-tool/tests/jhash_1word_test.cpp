// The bucket hash equals lookup3's hashword over a single word, written here
// as lookup3 states it (the general loop and its final mix), not as the tool
// inlines it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "jhash_1word.h"

namespace {

uint32_t rot(uint32_t x, int k)
{
	return (x << k) | (x >> (32 - k));
}

void mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
	a -= c; a ^= rot(c, 4);  c += b;
	b -= a; b ^= rot(a, 6);  a += c;
	c -= b; c ^= rot(b, 8);  b += a;
	a -= c; a ^= rot(c, 16); c += b;
	b -= a; b ^= rot(a, 19); a += c;
	c -= b; c ^= rot(b, 4);  b += a;
}

void final_mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
	c ^= b; c -= rot(b, 14);
	a ^= c; a -= rot(c, 11);
	b ^= a; b -= rot(a, 25);
	c ^= b; c -= rot(b, 16);
	a ^= c; a -= rot(c, 4);
	b ^= a; b -= rot(a, 14);
	c ^= b; c -= rot(b, 24);
}

uint32_t hashword(const uint32_t *k, size_t length, uint32_t initval)
{
	uint32_t a, b, c;
	a = b = c = 0xdeadbeef + (((uint32_t)length) << 2) + initval;
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3: c += k[2]; [[fallthrough]];
	case 2: b += k[1]; [[fallthrough]];
	case 1: a += k[0]; final_mix(a, b, c); [[fallthrough]];
	case 0: break;
	}
	return c;
}

TEST(InodeBucket, MatchesLookup3OverOneWord)
{
	struct Row {
		uint32_t inode, seed;
		int bucket; // -1: only compared with hashword
	} rows[] = {{1, 0, 11}, {12345, 77, 15}, {0xFFFFFFFF, 0xFFFFFFFF, -1}};
	for (const Row &r : rows) {
		SCOPED_TRACE(::testing::Message() << r.inode << " " << r.seed);
		EXPECT_EQ(jhash_1word(r.inode, r.seed), hashword(&r.inode, 1, r.seed));
		if (r.bucket >= 0) {
			EXPECT_EQ(jhash_1word(r.inode, r.seed) & 0xF, (uint32_t)r.bucket);
		}
	}
}

} // namespace
