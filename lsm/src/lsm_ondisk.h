// Stored formats of LSM pages: data, index and bloom pages, the page checks
// and the searches inside one page. Every field is little-endian.
//
// Data page (ps bytes):
//	0	u64	base key, low word (key of item 0)
//	8	u64	base key, high word
//	16	u16	item count, 1 .. 65535
//	18	u8	delta width W, 0 .. 16
//	19	u8	value mode: 0 none, 1 u8 lengths, 2 u16 start offsets
//	20	(count - 1) x W	key deltas of items 1 .. count - 1
//	then	value table: count bytes (mode 1), count u16 (mode 2)
//	...	zeros, then the values packed downward, item 0 ending at ps - 4
//	ps - 4	u32	NOT crc32c(bytes 0 .. ps - 5)
// key(i) = base + delta(i) + i (128-bit). An index page has the same layout,
// mode 0, and at ps - 8 the u32 ordinal of its first data page. A bloom page
// holds ps/64 - 1 filter blocks of 64 bytes, then a block with the trailer.
#pragma once

#include <array>
#include <cstring>

#include "lsm/lsm.h"
#include "lsm/lsm_bloom.h"
#include "ruk/byteorder.h"
#include "ruk/crc.h"
#include "ruk/log.h"

namespace lsm {

using u128 = unsigned __int128;

inline u128 to_u128(lsm_key k) { return (u128(k.hi) << 64) | k.lo; }
inline lsm_key to_key(u128 v) { return {u64(v), u64(v >> 64)}; }

// base + delta + i with carry.
inline lsm_key key_add(lsm_key base, u128 delta, u64 i) { return to_key(to_u128(base) + delta + i); }

constexpr u32 HDR_BASE_LO = 0, HDR_BASE_HI = 8, HDR_COUNT = 16, HDR_WIDTH = 18, HDR_MODE = 19;
constexpr u32 HDR_SIZE = 20;
constexpr u32 TRAILER = 4;
constexpr u32 MAX_ITEMS = 0xFFFF;
constexpr u32 BLOOM_BLOCK = 64;

inline lsm_key page_base(const u8 *p)
{
	return {ruk_load_le64(p + HDR_BASE_LO), ruk_load_le64(p + HDR_BASE_HI)};
}
inline u32 page_count(const u8 *p) { return ruk_load_le16(p + HDR_COUNT); }
inline u32 page_width(const u8 *p) { return p[HDR_WIDTH]; }
inline u32 page_mode(const u8 *p) { return p[HDR_MODE]; }
// Ordinal of the first data page that an index page describes.
inline u32 index_first_data(const u8 *p, u32 ps) { return ruk_load_le32(p + ps - 8); }

// Writes the trailer: NOT crc32c over everything before it.
inline void page_seal(u8 *p, u32 ps) { ruk_store_le32(p + ps - TRAILER, ~ruk_crc32(p, ps - TRAILER)); }
// A sealed page checks to all ones over its whole length.
inline bool page_crc_ok(const u8 *p, u32 ps) { return ruk_crc32(p, ps) == 0xFFFFFFFFu; }

// W-byte little-endian delta, zero-extended.
template <unsigned W>
inline u128 load_delta(const u8 *p)
{
	if constexpr (W == 0) {
		return 0;
	} else if constexpr (W <= 8) {
		u64 v = 0;
		memcpy(&v, p, W);
		return v;
	} else {
		u64 hi = 0;
		memcpy(&hi, p + 8, W - 8);
		return (u128(hi) << 64) | ruk_load_le64(p);
	}
}

inline u128 load_delta(const u8 *p, u32 w)
{
	u8 b[16] = {};
	memcpy(b, p, w);
	return (u128(ruk_load_le64(b + 8)) << 64) | ruk_load_le64(b);
}

inline void store_delta(u8 *p, u32 w, u128 v)
{
	u8 b[16];
	ruk_store_le64(b, u64(v));
	ruk_store_le64(b + 8, u64(v >> 64));
	memcpy(p, b, w);
}

// Smallest width in bytes that holds v.
inline u32 delta_width(u128 v)
{
	u32 w = 0;
	while (v) {
		w++;
		v >>= 8;
	}
	return w;
}

// Key of item i of a page, computed from its stored delta.
inline lsm_key page_key(const u8 *p, u32 i)
{
	lsm_key base = page_base(p);
	if (i == 0)
		return base;
	u32 w = page_width(p);
	return key_add(base, load_delta(p + HDR_SIZE + (i - 1) * w, w), i);
}

namespace detail {

// First index i < n with key(i) >= key (strict: > key). Item 0 compares
// through the base key; the others through base + delta + i. Each step
// prefetches the items both halves would probe next, so that a search of a
// page that is not in the CPU's caches waits for one line at a time less.
template <unsigned W, bool Strict>
u32 bound(const u8 *p, u32 n, u128 key)
{
	const u128 base = to_u128(page_base(p));
	const u8 *deltas = p + HDR_SIZE - W; // item i's delta at deltas + i * W
	u32 lo = 0, len = n;
	while (len > 0) {
		u32 half = len / 2, mid = lo + half;
		__builtin_prefetch(deltas + (lo + half / 2) * W);
		__builtin_prefetch(deltas + (mid + 1 + (len - half - 1) / 2) * W);
		u128 k = mid == 0 ? base : base + load_delta<W>(p + HDR_SIZE + (mid - 1) * W) + mid;
		bool before = Strict ? k <= key : k < key;
		if (before) {
			lo = mid + 1;
			len -= half + 1;
		} else {
			len = half;
		}
	}
	return lo;
}

template <bool Strict, unsigned... W>
constexpr auto bound_table(std::integer_sequence<unsigned, W...>)
{
	return std::array<u32 (*)(const u8 *, u32, u128), sizeof...(W)>{&bound<W, Strict>...};
}

inline constexpr auto lower_fns = bound_table<false>(std::make_integer_sequence<unsigned, 17>{});
inline constexpr auto upper_fns = bound_table<true>(std::make_integer_sequence<unsigned, 17>{});

} // namespace detail

// First index i < n whose key is >= key, or n. The page must be valid.
inline u32 page_lower_bound(const u8 *p, u32 n, lsm_key key)
{
	return detail::lower_fns[page_width(p)](p, n, to_u128(key));
}

// First index i < n whose key is > key, or n.
inline u32 page_upper_bound(const u8 *p, u32 n, lsm_key key)
{
	return detail::upper_fns[page_width(p)](p, n, to_u128(key));
}

// Search of an index page: modes 0 and 1 the lower bound over all items,
// -1 and -2 the lower bound over all but the last (always a valid item),
// 2 the upper bound over all.
inline u32 page_lookup(const u8 *p, int mode, lsm_key key)
{
	u32 n = page_count(p);
	switch (mode) {
	case 0:
	case 1:
		return page_lower_bound(p, n, key);
	case -1:
	case -2:
		return page_lower_bound(p, n - 1, key);
	case 2:
		return page_upper_bound(p, n, key);
	}
	RUK_ASSERT(!"page_lookup mode");
	__builtin_unreachable();
}

// Structural checks of a data or index page whose checksum passed; a
// violation is a corrupted structure and stops the program.
inline void lsm_page_validate(const u8 *p, u32 ps)
{
	u32 count = page_count(p), w = page_width(p), mode = page_mode(p);
	RUK_ASSERT(count != 0);
	RUK_ASSERT(w <= 16);
	RUK_ASSERT(mode <= 2);
	RUK_ASSERT(u64(ps) >= u64(mode) * count + 24 + u64(count - 1) * w);
}

// Offset of the value table of a valid page.
inline u32 value_table(const u8 *p) { return HDR_SIZE + (page_count(p) - 1) * page_width(p); }

// Sum of n bytes, eight at a time: pairs of bytes into 16-bit lanes (at
// most 510 each), then the four lanes by one multiplication.
inline u32 byte_sum(const u8 *t, u32 n)
{
	u32 s = 0, j = 0;
	for (; j + 8 <= n; j += 8) {
		u64 x = ruk_load_le64(t + j);
		x = (x & 0x00FF00FF00FF00FFull) + ((x >> 8) & 0x00FF00FF00FF00FFull);
		s += u32((x * 0x0001000100010001ull) >> 48);
	}
	for (; j < n; j++)
		s += t[j];
	return s;
}

// Value of item i: its length, *val pointing into the page. For mode 1 the
// start is the end of the value area minus the lengths of items 0 .. i.
inline u32 lsm_page_get_val(const u8 *p, u32 ps, u32 i, const void **val)
{
	const u8 *tab = p + value_table(p);
	switch (page_mode(p)) {
	case 0:
		*val = nullptr;
		return 0;
	case 1: {
		s64 start = s64(ps) - TRAILER - byte_sum(tab, i + 1);
		RUK_ASSERT(start >= 0);
		*val = p + start;
		return tab[i];
	}
	case 2: {
		u32 off = ruk_load_le16(tab + 2 * i);
		u32 end = i == 0 ? ps - TRAILER : ruk_load_le16(tab + 2 * (i - 1));
		RUK_ASSERT(off <= end && end <= ps);
		*val = p + off;
		return end - off;
	}
	}
	RUK_ASSERT(!"lsm_page_get_val mode");
	__builtin_unreachable();
}

// Sequential form for readers: `end` is where the previous item's value
// begins (ps - 4 before item 0); it moves down to this item's start.
inline u32 page_next_val(const u8 *p, u32 ps, u32 i, u32 *end, const void **val)
{
	const u8 *tab = p + value_table(p);
	switch (page_mode(p)) {
	case 0:
		*val = nullptr;
		return 0;
	case 1: {
		s64 start = s64(*end) - tab[i];
		RUK_ASSERT(start >= 0);
		*end = u32(start);
		*val = p + start;
		return tab[i];
	}
	case 2: {
		u32 off = ruk_load_le16(tab + 2 * i);
		RUK_ASSERT(off <= *end && *end <= ps);
		u32 len = *end - off;
		*end = off;
		*val = p + off;
		return len;
	}
	}
	RUK_ASSERT(!"page_next_val mode");
	__builtin_unreachable();
}

// ---- Bloom pages (the hash and the filter blocks: lsm/lsm_bloom.h) ----

// Filter blocks per bloom page.
inline u32 bloom_blocks_per_page(u32 ps) { return ps / BLOOM_BLOCK - 1; }

// Where a hash's block lies: bloom page index (from 0) and byte offset.
struct bloom_pos {
	u32 page;
	u32 offset;
};

inline bloom_pos bloom_locate(u64 hash, u32 ps, u32 nb)
{
	u32 per_page = bloom_blocks_per_page(ps);
	u32 blocks = per_page * nb; // 32-bit product, as stored filters expect
	u32 block = u32((u64(blocks) * u32(hash)) >> 32);
	return {block / per_page, (block % per_page) * BLOOM_BLOCK};
}

struct bloom_size {
	u32 nb;
	u32 probes;
};

// Bloom pages and probes for n items at `bits` = bits per key x 1000; no
// filter without bits or with a single data page.
inline bloom_size lsm_bloom_sizing(u32 ps, u64 bits, u64 n, u32 nd)
{
	if (bits == 0 || nd <= 1 || n == 0)
		return {0, 0};
	u64 per_page = u64(bloom_blocks_per_page(ps)) * 512000;
	u64 nb = (bits * n - 1) / per_page + 1;
	return {u32(nb), lsm_bloom_num_probes(nb * per_page / n)};
}

// ---- Page builder (lsm_writer) ----------------------------------------------

using page_builder = lsm_page_builder;

// Sets up a builder over `page` (which it does not own); free end ps - 4
// for a data page, ps - 8 for an index page.
void page_builder_start(page_builder *b, u8 *page, u32 free_end);
// True when the item went in; false when the page is full.
bool page_builder_append(page_builder *b, const lsm_item *it);
// Writes count, value table, zero gap and trailer.
void page_builder_finalize(page_builder *b);
lsm_key page_builder_get_last_key(const page_builder *b);

} // namespace lsm
