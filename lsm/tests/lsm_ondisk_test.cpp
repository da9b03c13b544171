// Page formats: builder round trips against a sorted model, the edge cases
// of the format, checksums, the bloom filter and stored-format anchors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lsm_ondisk.h"
#include "ruk/random.h"

using namespace lsm;

namespace {

// An item of the sorted reference list: a key and its value bytes.
struct model_item {
	lsm_key key;
	std::string val;
};

bool key_less(const lsm_key &a, const lsm_key &b) { return lsm_key_cmp(a, b) < 0; }

// One page builder over its own buffers.
struct builder {
	std::vector<u8> page;
	std::vector<u16> lens;
	page_builder b{};

	// A data page leaves its last 4 bytes out of the body. An index page leaves 8 and zeroes the 4
	// bytes at ps - 8.
	builder(u32 ps, bool index = false) : page(ps, 0xAB), lens(ps)
	{
		b.ps = ps;
		b.lens = lens.data();
		page_builder_start(&b, page.data(), ps - (index ? 8 : 4));
		if (index)
			ruk_store_le32(page.data() + ps - 8, 0);
	}
	// Returns false when the item no longer fits the page.
	bool add(const model_item &m)
	{
		lsm_item it{m.key, m.val.data(), u32(m.val.size())};
		return page_builder_append(&b, &it);
	}
	void finalize() { page_builder_finalize(&b); }
	const u8 *data() const { return page.data(); }
};

// Packs the items into as many data pages as needed; returns the pages and
// the index of each page's first item.
struct packed {
	std::vector<std::vector<u8>> pages;
	std::vector<size_t> first;
};

// When append refuses an item, the page is closed and that item opens the next page, so first[]
// records where each page begins.
packed pack(u32 ps, const std::vector<model_item> &items)
{
	packed out;
	size_t i = 0;
	while (i < items.size()) {
		builder b(ps);
		out.first.push_back(i);
		while (i < items.size() && b.add(items[i]))
			i++;
		// The builder's last key must be the last item it accepted.
		EXPECT_EQ(page_builder_get_last_key(&b.b).lo, items[i - 1].key.lo);
		b.finalize();
		out.pages.push_back(b.page);
	}
	return out;
}

lsm_key rand_key(ruk_rand_state *rs) { return {ruk_random(rs), ruk_random(rs)}; }

enum key_kind { CONSECUTIVE, SMALL_GAPS, WIDE_GAPS, RANDOM128 };

// RANDOM128 sorts and removes duplicates, so it may return fewer than n items. The other kinds
// step from a random 128-bit start by 1 + gap: gap 0 for CONSECUTIVE, 0..300 for SMALL_GAPS, and
// for WIDE_GAPS a random word shifted right by 0..63 bits, so deltas of every width occur.
std::vector<model_item> make_items(ruk_rand_state *rs, key_kind kind, u32 n, u32 max_len)
{
	std::vector<model_item> v;
	if (kind == RANDOM128) {
		std::vector<lsm_key> keys;
		for (u32 i = 0; i < n; i++)
			keys.push_back(rand_key(rs));
		std::sort(keys.begin(), keys.end(), key_less);
		keys.erase(std::unique(keys.begin(), keys.end(),
				       [](auto &a, auto &b) { return lsm_key_cmp(a, b) == 0; }),
			   keys.end());
		for (auto k : keys)
			v.push_back({k, {}});
	} else {
		u128 k = (u128(ruk_random(rs)) << 64) | ruk_random(rs);
		for (u32 i = 0; i < n; i++) {
			v.push_back({to_key(k), {}});
			u64 gap = kind == CONSECUTIVE ? 0 : kind == SMALL_GAPS ? ruk_rand_range(rs, 0, 300)
									    : ruk_random(rs) >> ruk_rand_range(rs, 0, 63);
			k += 1 + u128(gap);
		}
	}
	for (auto &m : v) {
		// Lengths run from 0 to max_len, filled with random bytes.
		u32 len = max_len ? u32(ruk_rand_range(rs, 0, max_len)) : 0;
		m.val.resize(len);
		for (auto &c : m.val)
			c = char(ruk_random(rs));
	}
	return v;
}

// Checks every item of every page, and searches against the model.
void check_pages(u32 ps, const std::vector<model_item> &items, const packed &pk, ruk_rand_state *rs)
{
	for (size_t pi = 0; pi < pk.pages.size(); pi++) {
		const u8 *p = pk.pages[pi].data();
		ASSERT_TRUE(page_crc_ok(p, ps));
		lsm_page_validate(p, ps);
		size_t first = pk.first[pi];
		size_t end = pi + 1 < pk.first.size() ? pk.first[pi + 1] : items.size();
		u32 n = page_count(p);
		ASSERT_EQ(n, end - first);
		// page_next_val gets the running end through vend and updates it, so it is called in item
		// order. It must return the same pointer and length as random-access lsm_page_get_val.
		u32 vend = ps - TRAILER;
		std::vector<lsm_key> keys;
		for (u32 i = 0; i < n; i++) {
			const model_item &m = items[first + i];
			lsm_key k = page_key(p, i);
			ASSERT_EQ(lsm_key_cmp(k, m.key), 0) << "page " << pi << " item " << i;
			keys.push_back(k);
			const void *v1, *v2;
			u32 l1 = lsm_page_get_val(p, ps, i, &v1);
			u32 l2 = page_next_val(p, ps, i, &vend, &v2);
			ASSERT_EQ(l1, m.val.size());
			ASSERT_EQ(l2, l1);
			ASSERT_EQ(v1, v2);
			if (l1) {
				ASSERT_EQ(memcmp(v1, m.val.data(), l1), 0);
			}
		}
		// Probes: every stored key, its neighbours and random keys.
		std::vector<lsm_key> probes;
		for (auto k : keys) {
			probes.push_back(k);
			// Probes one below and one above each stored key in 128-bit arithmetic, so near misses
			// on both sides are searched.
			probes.push_back(to_key(to_u128(k) - 1));
			probes.push_back(to_key(to_u128(k) + 1));
		}
		for (int i = 0; i < 20; i++)
			probes.push_back(rand_key(rs));
		for (auto q : probes) {
			// Searches are also checked over only the first half and the first item, against
			// std::lower_bound and std::upper_bound on the same prefix.
			for (u32 lim : {n, n / 2, 1u}) {
				u32 lb = u32(std::lower_bound(keys.begin(), keys.begin() + lim, q, key_less) -
					     keys.begin());
				u32 ub = u32(std::upper_bound(keys.begin(), keys.begin() + lim, q, key_less) -
					     keys.begin());
				ASSERT_EQ(page_lower_bound(p, lim, q), lb);
				ASSERT_EQ(page_upper_bound(p, lim, q), ub);
			}
			u32 lb_all = page_lower_bound(p, n, q);
			// Lookup modes 0 and 1 give the lower bound over all items, -1 and -2 the lower bound
			// over the first n - 1, and 2 the upper bound.
			EXPECT_EQ(page_lookup(p, 0, q), lb_all);
			EXPECT_EQ(page_lookup(p, 1, q), lb_all);
			EXPECT_EQ(page_lookup(p, -1, q), page_lower_bound(p, n - 1, q));
			EXPECT_EQ(page_lookup(p, -2, q), page_lower_bound(p, n - 1, q));
			EXPECT_EQ(page_lookup(p, 2, q), page_upper_bound(p, n, q));
		}
	}
}

TEST(LsmOndisk, BuilderRoundTrips)
{
	struct row {
		u32 ps;
		key_kind kind;
		u32 n;
		u32 max_len;
	} rows[] = {
		{4096, CONSECUTIVE, 3000, 0},	{4096, CONSECUTIVE, 3000, 40},
		{4096, SMALL_GAPS, 3000, 0},	{4096, SMALL_GAPS, 3000, 255},
		{4096, WIDE_GAPS, 2000, 64},	{4096, RANDOM128, 2000, 600},
		{4096, RANDOM128, 500, 4000},	{512, SMALL_GAPS, 800, 100},
		{64, RANDOM128, 100, 10},	{65536, WIDE_GAPS, 20000, 300},
	};
	ruk_rand_state rs;
	ruk_srandom(&rs, 11);
	for (const row &r : rows) {
		SCOPED_TRACE("ps " + std::to_string(r.ps) + " kind " + std::to_string(r.kind) +
			     " max_len " + std::to_string(r.max_len));
		// Values are capped at ps - 26, the largest that fits an empty page; for the 64-byte page
		// that is 38.
		auto items = make_items(&rs, r.kind, r.n, std::min(r.max_len, r.ps - 26));
		auto pk = pack(r.ps, items);
		check_pages(r.ps, items, pk, &rs);
	}
}

TEST(LsmOndisk, EdgeCases)
{
	const u32 ps = 4096;
	// Adding 16 or more to this lo wraps it and carries 1 into hi, so keys past the 16th have hi
	// 8.
	const lsm_key base{0xFFFFFFFFFFFFFFF0ull, 7}; // keys carry into the high word

	// 65,535 deletion markers of consecutive keys fill one page; the next is refused.
	{
		builder b(ps);
		// 65,535 is the largest count the 16-bit count field at HDR_COUNT holds.
		for (u32 i = 0; i < 65535; i++)
			ASSERT_TRUE(b.add({to_key(to_u128(base) + i), {}})) << i;
		EXPECT_FALSE(b.add({to_key(to_u128(base) + 65535), {}}));
		b.finalize();
		EXPECT_EQ(page_count(b.data()), 65535u);
		EXPECT_EQ(page_width(b.data()), 0u);
		EXPECT_EQ(page_mode(b.data()), 0u);
		lsm_page_validate(b.data(), ps);
		EXPECT_EQ(page_key(b.data(), 65534).lo, base.lo + 65534);
		// Item 65534 lies past the carry, so its hi is 7 + 1.
		EXPECT_EQ(page_key(b.data(), 65534).hi, 8u);
	}
	// Mode 0 -> 1 -> 2; the earlier lengths are kept.
	{
		std::vector<model_item> items;
		// The mode stays 0 while all lengths are 0 (items 0 and 1). It becomes 1 at the length 10
		// and stays there through 255 and 0 (items 2 to 4), then becomes 2 at 256. check_pages
		// then confirms the earlier lengths still read back.
		u32 lens[] = {0, 0, 10, 255, 0, 256, 3};
		for (u32 i = 0; i < RUK_ARRAY_SIZE(lens); i++)
			items.push_back({to_key(to_u128(base) + 5 * i), std::string(lens[i], char('a' + i))});
		builder b(ps);
		for (size_t i = 0; i < items.size(); i++) {
			ASSERT_TRUE(b.add(items[i]));
			u32 want = i < 2 ? 0 : i < 5 ? 1 : 2;
			EXPECT_EQ(page_mode(b.data()), want) << i;
		}
		b.finalize();
		packed pk{{b.page}, {0}};
		ruk_rand_state rs;
		ruk_srandom(&rs, 1);
		check_pages(ps, items, pk, &rs);
	}
	// A 9-byte delta widens every stored delta.
	{
		std::vector<model_item> items;
		for (u32 i = 0; i < 6; i++)
			items.push_back({to_key(to_u128(base) + 1000 * i), "v"});
		items.push_back({to_key(to_u128(base) + (u128(1) << 64) + 12345), "w"});
		builder b(ps);
		for (size_t i = 0; i < items.size(); i++) {
			ASSERT_TRUE(b.add(items[i]));
			EXPECT_EQ(page_width(b.data()), i == 0 ? 0u : i < 6 ? 2u : 9u);
		}
		b.finalize();
		packed pk{{b.page}, {0}};
		ruk_rand_state rs;
		ruk_srandom(&rs, 2);
		check_pages(ps, items, pk, &rs);
	}
	// Index page: mode -1 with every key smaller gives the last item.
	{
		builder b(ps, true);
		for (u32 i = 0; i < 10; i++)
			ASSERT_TRUE(b.add({to_key(to_u128(base) + 100 * i), {}}));
		b.finalize();
		lsm_key big = to_key(to_u128(base) + 100000);
		// A key above all ten: -1 and -2 search the first 9 items and give 9, the last item; mode
		// 1 searches all 10 and gives 10, one past the end.
		EXPECT_EQ(page_lookup(b.data(), -1, big), 9u);
		EXPECT_EQ(page_lookup(b.data(), -2, big), 9u);
		EXPECT_EQ(page_lookup(b.data(), 1, big), 10u);
		// Mode 2 is the upper bound, so base itself gives 1.
		EXPECT_EQ(page_lookup(b.data(), 2, base), 1u);
	}
	// A value of ps - 26 bytes fits an empty page, and nothing after it.
	{
		// 22 bytes precede the value and the 4-byte trailer follows it: 22 + (ps - 26) + 4 = ps.
		builder b(ps);
		std::string v(ps - 26, 'x');
		ASSERT_TRUE(b.add({base, v}));
		EXPECT_FALSE(b.add({to_key(to_u128(base) + 1), {}}));
		b.finalize();
		const void *val;
		EXPECT_EQ(lsm_page_get_val(b.data(), ps, 0, &val), ps - 26);
		EXPECT_EQ(val, b.data() + 22);
		EXPECT_TRUE(page_crc_ok(b.data(), ps));
	}
}

TEST(LsmOndiskDeathTest, OversizedItemAndBadPages)
{
	// Each death test re-runs the binary in threadsafe style, so the child starts clean.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const u32 ps = 4096;
	// One byte over the limit makes the builder abort instead of refusing the item.
	EXPECT_DEATH(
		{
			builder b(ps);
			b.add({{1, 0}, std::string(ps - 25, 'x')});
		},
		"");
	// A page that passes its checksum but breaks a rule stops the reader.
	builder b(ps);
	ASSERT_TRUE(b.add({{1, 0}, "abc"}));
	b.finalize();
	// Each row writes a count, width and mode that no builder produces, then reseals the page so
	// that only validation can catch it.
	struct fault {
		u32 count, width, mode;
	} faults[] = {{0, 0, 1}, {1, 17, 1}, {1, 0, 3}, {0xFFFF, 0, 1}, {300, 16, 1}};
	for (auto f : faults) {
		std::vector<u8> p = b.page;
		ruk_store_le16(p.data() + HDR_COUNT, u16(f.count));
		p[HDR_WIDTH] = u8(f.width);
		p[HDR_MODE] = u8(f.mode);
		page_seal(p.data(), ps);
		ASSERT_TRUE(page_crc_ok(p.data(), ps));
		EXPECT_DEATH(lsm_page_validate(p.data(), ps), "") << f.count << " " << f.width;
	}
	// Mode 1 lengths that sum beyond the page.
	builder many(ps);
	// Forty 90-byte values put the page in mode 1. Setting every length to 255 sums to 10,200,
	// beyond the 4096-byte page, so reading item 39 must abort.
	for (u32 i = 0; i < 40; i++)
		ASSERT_TRUE(many.add({{i, 0}, std::string(90, 'y')}));
	many.finalize();
	std::vector<u8> bad = many.page;
	u8 *tab = bad.data() + value_table(bad.data());
	for (u32 i = 0; i < 40; i++)
		tab[i] = 255;
	const void *v;
	EXPECT_DEATH(lsm_page_get_val(bad.data(), ps, 39, &v), "");
}

TEST(LsmOndisk, ChecksumCatchesEveryBitFlip)
{
	for (u32 ps : {64u, 4096u}) {
		builder b(ps);
		for (u32 i = 0; i < 3; i++)
			ASSERT_TRUE(b.add({{i * 7, 1}, "xy"}));
		b.finalize();
		ASSERT_EQ(ruk_crc32(b.data(), ps), 0xFFFFFFFFu);
		// Flips each bit of the page in turn, on a fresh copy each time, so a single-bit error
		// anywhere must fail the checksum.
		for (u32 bit = 0; bit < ps * 8; bit++) {
			std::vector<u8> p = b.page;
			p[bit / 8] ^= u8(1 << (bit % 8));
			ASSERT_FALSE(page_crc_ok(p.data(), ps)) << bit;
		}
	}
}

TEST(LsmBloom, ProbeTableAndSizing)
{
	struct {
		u64 m;
		u32 probes;
	} table[] = {{0, 1},	   {2080, 1},	  {2081, 2},	 {3580, 2},	{5100, 3},
		     {6640, 4},	   {8000, 5},	  {8300, 5},	 {10070, 6},	{11720, 7},
		     {14001, 8},   {16050, 9},	  {18300, 10},	 {22001, 11},	{25501, 12},
		     {25502, 11},  {28001, 13},	  {32256, 15},	 {50000, 23},	{50001, 24}};
	for (auto r : table)
		EXPECT_EQ(lsm_bloom_num_probes(r.m), r.probes) << r.m;

	struct {
		u64 n;
		u32 nd;
		u64 bits;
		u32 nb, probes;
	} sizes[] = {{1000, 2, 8000, 1, 15}, {100000, 400, 8000, 25, 5},
		     {1000, 1, 8000, 0, 0},  {1000, 5, 0, 0, 0}};
	for (auto s : sizes) {
		bloom_size bs = lsm_bloom_sizing(4096, s.bits, s.n, s.nd);
		EXPECT_EQ(bs.nb, s.nb) << s.n;
		EXPECT_EQ(bs.probes, s.probes) << s.n;
	}
}

TEST(LsmBloom, NoFalseNegativesAndFewFalsePositives)
{
	const u32 ps = 4096, n = 100000;
	ruk_rand_state rs;
	ruk_srandom(&rs, 8000);
	// 100,000 keys at 8000 bits each take 25 filter pages.
	bloom_size bs = lsm_bloom_sizing(ps, 8000, n, 2);
	ASSERT_EQ(bs.nb, 25u);
	std::vector<u8> filter(size_t(bs.nb) * ps, 0);
	std::vector<lsm_key> keys;
	for (u32 i = 0; i < n; i++)
		keys.push_back(rand_key(&rs));
	// The full hash picks the page and block offset; the block must end inside the page. The
	// hash's high 32 bits set the bits within the block.
	auto block = [&](lsm_key k) {
		bloom_pos pos = bloom_locate(lsm_key_hash(k), ps, bs.nb);
		EXPECT_LT(pos.offset, ps - BLOOM_BLOCK);
		return filter.data() + size_t(pos.page) * ps + pos.offset;
	};
	for (auto k : keys)
		lsm_bloom_add_hash(block(k), u32(lsm_key_hash(k) >> 32), bs.probes);
	for (auto k : keys)
		ASSERT_TRUE(lsm_bloom_lookup_hash(block(k), u32(lsm_key_hash(k) >> 32), bs.probes));
	u32 fp = 0;
	for (u32 i = 0; i < n; i++) {
		lsm_key k = rand_key(&rs);
		fp += lsm_bloom_lookup_hash(block(k), u32(lsm_key_hash(k) >> 32), bs.probes);
	}
	// Fewer than 5% of 100,000 random keys may read as present.
	EXPECT_LT(fp, n / 20);
	// With 0 probes every key may be present.
	EXPECT_TRUE(lsm_bloom_lookup_hash(filter.data(), 0, 0));
}

// Stored formats: a change here breaks pages already written.
TEST(LsmOndisk, FormatAnchors)
{
	struct {
		u64 lo, hi, hash;
	} hashes[] = {
		{0, 0, 0xbb852538b314a2a6ull},
		{1, 0, 0xfd6abd2ab0abb080ull},
		{0x0123456789abcdefull, 0xfedcba9876543210ull, 0xf0deb7f9506d8a07ull},
	};
	for (auto h : hashes)
		EXPECT_EQ(lsm_key_hash(h.lo, h.hi), h.hash) << std::hex << h.lo;

	const u32 ps = 4096;
	builder data(ps), index(ps, true);
	for (u32 i = 0; i < 12; i++) {
		// Gaps of i*i*37 grow with i, so delta widths vary across the page.
		lsm_key k{0x1000 + i * i * 37, 0x42};
		ASSERT_TRUE(data.add({k, std::string(i * 3, char('A' + i))}));
		ASSERT_TRUE(index.add({k, {}}));
	}
	// A 300-byte value takes the data page to mode 2, so all three value modes are pinned by the
	// trailer values below.
	ASSERT_TRUE(data.add({{0x5000, 0x42}, std::string(300, 'z')}));
	data.finalize();
	index.finalize();
	std::vector<u8> bloom(ps, 0);
	for (u32 i = 0; i < 12; i++) {
		u64 h = lsm_key_hash(0x1000 + i * i * 37, 0x42);
		bloom_pos pos = bloom_locate(h, ps, 1);
		lsm_bloom_add_hash(bloom.data() + pos.offset, u32(h >> 32), 7);
	}
	page_seal(bloom.data(), ps);
	EXPECT_EQ(ruk_load_le32(data.data() + ps - 4), 0x631c8024u);
	EXPECT_EQ(ruk_load_le32(index.data() + ps - 4), 0xd1b76bb2u);
	EXPECT_EQ(ruk_load_le32(bloom.data() + ps - 4), 0xd3e7aa72u);
}

} // namespace
