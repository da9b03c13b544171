// The hashed bitmap: lookup2 answers fixed by hand, the order bounds, and the
// ageing maps' lifetime of a bit across cleanups.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hash_bitmap.h"

namespace {

// Holds an ageing map for one scope: it is initialised on construction and freed on destruction.
struct Map {
	ruk_bhash_ageing m;
	explicit Map(u32 order) { ruk_bhash_ageing_init(&m, order); }
	~Map() { ruk_bhash_ageing_fini(&m); }
};

TEST(HashBitmap, KnownAnswers)
{
	struct Row {
		std::vector<u32> key;
		u32 seed, hash;
	};
	const Row rows[] = {
		{{0}, 0x61C88646, 0xc48131d4},
		{{1}, 0x61C88646, 0xc0432020},
		{{0}, 0x9e3779b9, 0x9792a3ad},
		{{262143}, 0x61C88646, 0x36ad7f28},
		{{1, 2}, 0, 0x6f9cb46a},
		{{1, 2, 3}, 0, 0x23a7138f},
		{{1, 2, 3, 4}, 0, 0x2522ab2a},
		{{0xdeadbeef, 1, 2, 3, 4}, 0x61C88646, 0x6227bef9},
	};
	ruk_bhash full = {nullptr, 0xffffffff}; // bit_idx reads only the mask
	for (const Row &r : rows) {
		SCOPED_TRACE("key of " + std::to_string(r.key.size()) + " words, seed " +
			     std::to_string(r.seed));
		EXPECT_EQ(ruk_bhash_bit_idx(&full, r.key.data(), r.key.size(), r.seed), r.hash);
	}

	Map map(18);
	const u32 zero = 0, one = 1;
	// Order 18 gives mask 2^21 - 1 = 0x1fffff. For example, 0xc48131d4 & 0x1fffff = 0x0131d4, the
	// full hash of the first row cut to the map.
	EXPECT_EQ(ruk_bhash_bit_idx(&map.m.first, &zero, 1, 0x61C88646), 0x0131d4u);
	EXPECT_EQ(ruk_bhash_bit_idx(&map.m.first, &one, 1, 0x61C88646), 0x032020u);
	// 0x9792a3ad keeps bit 20 set: 0x12a3ad.
	EXPECT_EQ(ruk_bhash_bit_idx(&map.m.first, &zero, 1, 0x9e3779b9), 0x12a3adu);
}

TEST(HashBitmap, InitOrders)
{
	for (u32 order : {1u, 30u}) {
		ruk_bhash m;
		// The message pattern matches the text of the failed RUK_BUG_ON condition.
		EXPECT_DEATH(ruk_bhash_init(&m, order), "order < 2 \\|\\| order > 29");
	}
	struct Row {
		u32 order, mask;
	};
	// Order 2 is 4 bytes, or 32 bits, so the mask is 0x1f. Order 20 gives 2^23 - 1 = 0x7fffff.
	for (const Row &r : {Row{2, 0x1f}, Row{20, 0x7fffff}}) {
		SCOPED_TRACE("order " + std::to_string(r.order));
		ruk_bhash m;
		ruk_bhash_init(&m, r.order);
		EXPECT_EQ(m.mask, r.mask);
		// Checks that the array is 16-byte aligned, as the header says.
		EXPECT_EQ(reinterpret_cast<uintptr_t>(m.bytes) % 16, 0u);
		for (u32 i = 0; i < (1u << r.order); i++)
			ASSERT_EQ(m.bytes[i], 0) << "byte " << i;
		// The last bit is the top bit of the last host-order word.
		ruk_bhash_set_bit(&m, m.mask);
		EXPECT_TRUE(ruk_bhash_get_bit(&m, m.mask));
		// Bit mask is bit 31 of word mask >> 5, so that word holds only 0x80000000.
		EXPECT_EQ(ruk_bhash_words(&m)[m.mask >> 5], 0x80000000u);
		ruk_bhash_fini(&m);
		EXPECT_EQ(m.bytes, nullptr);
	}
}

// A short history over bits 3, 40 and 77 (three words): 's' sets, 'x'
// clears, 'c' cleans up, 'r' resets; each step lists the bits visible after
// it.
TEST(HashBitmap, Ageing)
{
	struct Step {
		char op;
		u32 bit;
		std::vector<u32> visible;
	};
	struct Row {
		const char *name;
		std::vector<Step> steps;
	};
	const Row rows[] = {
		{"set once lives until the second cleanup",
		 {{'s', 40, {40}}, {'c', 0, {40}}, {'c', 0, {}}, {'c', 0, {}}}},
		{"set again between cleanups survives another round",
		 {{'s', 3, {3}}, {'c', 0, {3}}, {'s', 3, {3}}, {'c', 0, {3}}, {'c', 0, {}}}},
		{"set again before any cleanup changes nothing",
		 {{'s', 77, {77}}, {'s', 77, {77}}, {'c', 0, {77}}, {'c', 0, {}}}},
		{"clear removes from both maps",
		 {{'s', 3, {3}}, {'s', 77, {3, 77}}, {'x', 3, {77}}, {'c', 0, {77}}, {'c', 0, {}}}},
		{"clear after a cleanup",
		 {{'s', 40, {40}}, {'c', 0, {40}}, {'x', 40, {}}, {'s', 3, {3}}, {'c', 0, {3}}}},
		{"reset clears both maps",
		 {{'s', 3, {3}}, {'c', 0, {3}}, {'s', 40, {3, 40}}, {'r', 0, {}}, {'c', 0, {}}}},
	};
	const u32 bits[] = {3, 40, 77};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// Bits 3, 40 and 77 fall in words 0, 1 and 2.
		Map map(4); // 128 bits in four words
		for (size_t i = 0; i < row.steps.size(); i++) {
			const Step &s = row.steps[i];
			switch (s.op) {
			case 's': ruk_bhash_ageing_set_bit(&map.m, s.bit); break;
			case 'x': ruk_bhash_ageing_clr_bit(&map.m, s.bit); break;
			// A cleanup copies second into first and zeroes second, so a bit not set again since
			// the last cleanup disappears at the next one.
			case 'c': ruk_bhash_ageing_cleanup(&map.m); break;
			case 'r': ruk_bhash_ageing_reset(&map.m); break;
			}
			// Every step checks all three bits, so a bit that should be absent is caught as well.
			for (u32 b : bits) {
				bool want = false;
				for (u32 v : s.visible)
					want |= v == b;
				// Only the first map is read, which is what a lookup sees.
				EXPECT_EQ(ruk_bhash_ageing_get_bit(&map.m, b), want)
					<< "bit " << b << " after step " << i << " '" << s.op << "'";
			}
		}
	}
}

} // namespace
