// Run extent maps: where the pages of a run lie on the caller's storage.
#include <algorithm>
#include <cstring>

#include "lsm_ondisk.h"
#include "ruk/mem.h"

namespace {

size_t map_bytes(u32 n) { return sizeof(lsm_ext_map) + size_t(n) * sizeof(lsm_extent); }

lsm_ext_map *map_alloc(u32 n)
{
	auto *m = static_cast<lsm_ext_map *>(ruk_malloc_nofail(map_bytes(n)));
	m->n = n;
	return m;
}

// Pages covered by extent i.
u32 ext_len(const lsm_ext_map *m, u32 i)
{
	u32 end = i + 1 < m->n ? m->ext[i + 1].first : m->total;
	return end - m->ext[i].first;
}

// Whether a placement at `page` continues the last extent of m.
bool continues(const lsm_ext_map *m, u64 page)
{
	const lsm_extent &last = m->ext[m->n - 1];
	return last.page + (m->total - last.first) == page;
}

// Opens a hole for one extent at index i.
void insert_at(lsm_ext_map *m, u32 i, lsm_extent e)
{
	memmove(&m->ext[i + 1], &m->ext[i], (m->n - i) * sizeof(lsm_extent));
	m->ext[i] = e;
	m->n++;
}

} // namespace

// Appends `pages` storage pages starting at `page` to the end of the run. A placement that
// continues the last extent only grows `total`; otherwise a new extent starts at run page `total`.
// Zero pages leave *map unchanged, even when it is NULL.
void lsm_ext_map_add(lsm_ext_map **map, u64 page, u32 pages)
{
	if (pages == 0)
		return;
	lsm_ext_map *m = *map;
	if (!m) {
		m = map_alloc(1);
		m->total = 0;
		m->ext[0] = {0, page};
	} else if (!continues(m, page)) {
		m = static_cast<lsm_ext_map *>(ruk_realloc_nofail(m, map_bytes(m->n + 1)));
		m->ext[m->n++] = {m->total, page};
	}
	m->total += pages;
	*map = m;
}

void lsm_ext_map_merge(lsm_ext_map **dst, lsm_ext_map *src)
{
	if (!src)
		return;
	RUK_ASSERT(src->n > 0 && src->total > 0);
	lsm_ext_map *d = *dst;
	if (!d) {
		*dst = src;
		return;
	}
	RUK_ASSERT(d->n > 0 && d->total > 0);
	// When src's first extent continues d's last on storage, it is folded in and not copied. Its
	// pages are still counted, because `total` is raised by all of src->total below.
	u32 skip = continues(d, src->ext[0].page) ? 1 : 0;
	d = static_cast<lsm_ext_map *>(ruk_realloc_nofail(d, map_bytes(d->n + src->n - skip)));
	for (u32 i = skip; i < src->n; i++)
		d->ext[d->n++] = {src->ext[i].first + d->total, src->ext[i].page};
	d->total += src->total;
	// src is consumed: it is freed here, or it becomes *dst when *dst was NULL.
	ruk_free(src);
	*dst = d;
}

u32 lsm_ext_map_next(lsm_ext_cursor *c, u32 max, u64 *page)
{
	const lsm_ext_map *m = c->map;
	if (!m || c->next >= m->total || max == 0)
		return 0;
	// The cursor only moves forward, so idx never needs to step back.
	while (c->idx + 1 < m->n && m->ext[c->idx + 1].first <= c->next)
		c->idx++;
	const lsm_extent &e = m->ext[c->idx];
	u32 end = c->idx + 1 < m->n ? m->ext[c->idx + 1].first : m->total;
	// The span is clipped at the extent's end so that it stays contiguous on storage. With extents
	// {0,100} and {3,200}, total 5, next 2 and max 4, this returns 1 page at storage page 102.
	u32 n = std::min(max, end - c->next);
	*page = e.page + (c->next - e.first);
	c->next += n;
	return n;
}

u64 lsm_ext_map_lookup(const lsm_ext_map *m, u32 run_page, u32 *before, u32 *after)
{
	RUK_ASSERT(run_page < m->total);
	// Last extent whose first page is <= run_page.
	u32 lo = 0, hi = m->n;
	// This keeps lo as the last extent whose first run page is <= run_page, relying on
	// ext[0].first being 0.
	while (hi - lo > 1) {
		u32 mid = (lo + hi) / 2;
		if (m->ext[mid].first <= run_page)
			lo = mid;
		else
			hi = mid;
	}
	const lsm_extent &e = m->ext[lo];
	u32 off = run_page - e.first;
	if (before)
		*before = off;
	if (after)
		*after = ext_len(m, lo) - off - 1;
	return e.page + off;
}

lsm_ext_map *lsm_ext_map_relocate(const lsm_ext_map *map, const lsm_ext_reloc *e, u32 count)
{
	// Each entry splits at most two extents.
	lsm_ext_map *m = map_alloc(map->n + 2 * count);
	m->total = map->total;
	m->n = map->n;
	memcpy(m->ext, map->ext, map->n * sizeof(lsm_extent));

	u32 start = 0;
	for (u32 j = 0; j < count; j++) {
		const u64 old = e[j].old_page, cnt = e[j].count;
		u32 found = m->n;
		for (u32 k = 0; k < m->n; k++) {
			u32 i = (start + k) % m->n;
			u64 p = m->ext[i].page;
			// The storage ranges overlap. The search starts just after the previous entry's split,
			// wrapping around the map.
			if (p < old + cnt && old < p + ext_len(m, i)) {
				found = i;
				break;
			}
		}
		if (found == m->n) {
			if (j == 0) {
				ruk_free(m);
				return nullptr;
			}
			RUK_ASSERT(!"relocation entry matches no extent");
		}
		u32 i = found;
		RUK_ASSERT(m->ext[i].page <= old);
		// This splits off the head of the extent, which stays on its old storage, so that the
		// moved part begins at `old`.
		if (m->ext[i].page < old) {
			u32 first = m->ext[i].first + u32(old - m->ext[i].page);
			insert_at(m, i + 1, {first, old});
			i++;
		}
		u32 len = ext_len(m, i);
		RUK_ASSERT(len >= cnt);
		// The tail beyond `cnt` pages keeps its old storage as its own extent.
		if (len > cnt)
			insert_at(m, i + 1, {m->ext[i].first + u32(cnt), old + cnt});
		m->ext[i].page = e[j].new_page;
		start = i + 1;
	}
	return m;
}

void lsm_ext_map_free(lsm_ext_map *map)
{
	ruk_free(map);
}
