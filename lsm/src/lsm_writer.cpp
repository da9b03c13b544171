// Run writer: page builders, batches written in the background, finalising
// a run with its index and bloom pages.
#include <algorithm>

#include "lsm_ondisk.h"

namespace lsm {

// ---- Page builder -----------------------------------------------------------

void page_builder_start(page_builder *b, u8 *page, u32 free_end)
{
	b->page = page;
	b->count = 0;
	b->free_end = free_end;
}

static u32 mode_for(u32 len) { return len == 0 ? 0 : len < 256 ? 1 : 2; }

static void put_value(page_builder *b, const lsm_item *it)
{
	b->free_end -= it->len;
	memcpy(b->page + b->free_end, it->val, it->len);
}

bool page_builder_append(page_builder *b, const lsm_item *it)
{
	u8 *p = b->page;
	const u32 len = it->len;
	if (b->count == 0) {
		// An item must fit an empty page: header, a 2-byte table entry, the trailer.
		LSM_ASSERT(len + 22 <= b->free_end);
		st64(p + HDR_BASE_LO, it->key.lo);
		st64(p + HDR_BASE_HI, it->key.hi);
		p[HDR_WIDTH] = 0;
		p[HDR_MODE] = u8(mode_for(len));
		if (len) {
			b->lens[0] = u16(len);
			put_value(b, it);
		}
		b->count = 1;
		return true;
	}

	const u32 c = b->count;
	if (c >= MAX_ITEMS)
		return false;
	const u128 delta = to_u128(it->key) - to_u128(page_base(p)) - c;
	const u32 w = page_width(p), m = page_mode(p);
	const u32 w2 = std::max(w, delta_width(delta));
	u32 m2 = m;
	if ((m == 0 && len > 0) || (m == 1 && len >= 256))
		m2 = mode_for(len);
	if (HDR_SIZE + u64(c) * w2 + u64(m2) * (c + 1) + len > b->free_end)
		return false;

	if (w2 > w) {
		// Widen the stored deltas in place, last first so none is overwritten.
		for (u32 j = c - 1; j >= 1; j--)
			store_delta(p + HDR_SIZE + (j - 1) * w2, w2,
				    load_delta(p + HDR_SIZE + (j - 1) * w, w));
		p[HDR_WIDTH] = u8(w2);
	}
	if (m == 0 && m2 != 0)
		memset(b->lens, 0, c * sizeof(u16));
	store_delta(p + HDR_SIZE + (c - 1) * w2, w2, delta);
	if (m2 != 0) {
		b->lens[c] = u16(len);
		put_value(b, it);
	}
	p[HDR_MODE] = u8(m2);
	b->count = c + 1;
	return true;
}

void page_builder_finalize(page_builder *b)
{
	LSM_ASSERT(b->count > 0);
	u8 *p = b->page;
	const u32 n = b->count, ps = b->ps;
	st16(p + HDR_COUNT, u16(n));
	const u32 tab = HDR_SIZE + (n - 1) * page_width(p);
	u32 tab_end = tab;
	switch (page_mode(p)) {
	case 0:
		break;
	case 1:
		for (u32 i = 0; i < n; i++)
			p[tab + i] = u8(b->lens[i]);
		tab_end = tab + n;
		break;
	case 2: {
		u32 off = ps - TRAILER;
		for (u32 i = 0; i < n; i++) {
			off -= b->lens[i];
			st16(p + tab + 2 * i, u16(off));
		}
		tab_end = tab + 2 * n;
		break;
	}
	default:
		LSM_ASSERT(!"page_builder_finalize mode");
	}
	memset(p + tab_end, 0, b->free_end - tab_end);
	page_seal(p, ps);
}

lsm_key page_builder_get_last_key(const page_builder *b)
{
	return page_key(b->page, b->count - 1);
}

} // namespace lsm
