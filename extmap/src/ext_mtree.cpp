// Lookups over a domain's memory trees and B-tree levels, newest first.
#include "ext_mtree.h"

#include <string.h>

#include "ext_btree_int.h"
#include "extmap_check.h"

#define MTREE_CHECK(cond) EXTMAP_CHECK("ext_mtree", cond)

namespace {

void reset_cursor(ext_btree_cursor *cur, ext_btree *tree)
{
	memset(cur, 0, sizeof *cur);
	cur->tree = tree;
}

bool unpositioned_or_stale(const ext_btree_cursor *cur)
{
	return cur->state == EXT_CURSOR_NEW || cur->stale;
}

// A new generation resets every cursor to its level; a stale flag marks the
// cursors stale so that they are re-found for the next range. A cursor that
// a wait left half-way down is marked too: its path belongs to the old range.
void ext_mtree_validate_ctx(ext_mtree *m, ext_mtree_ctx *ctx)
{
	MTREE_CHECK(m->generation != 0);
	if (ctx->generation != m->generation) {
		for (u32 i = 0; i < m->nlevels; i++)
			reset_cursor(&ctx->cursors[i], &m->levels[i]);
		ctx->generation = m->generation;
		ctx->stale = 0;
	} else if (ctx->stale) {
		for (u32 i = 0; i < m->nlevels; i++) {
			ext_btree_cursor *cur = &ctx->cursors[i];
			if (cur->state != EXT_CURSOR_NEW || cur->depth != 0)
				cur->stale = 1;
		}
		ctx->stale = 0;
	}
}

// The answer so far: where it came from (a memory tree's extent, or a
// level), the bounds of that extent, and the piece `out` of it that shows
// through the newer sources.
struct candidate {
	bool found = false;
	const ext_extent *ext = nullptr; // a memory tree's; NULL for a level
	s32 level = -1;
	ext_range bounds{};
	ext_range *out;
};

// Weighs an extent of an older source, by its bounds, against the candidate
// of the newer ones: it wins only where it starts earlier, up to where the
// candidate begins. Returns true when it won.
bool weigh(candidate &c, const ext_range &e)
{
	if (!c.found) {
		*c.out = e;
	} else if (e.offset < c.out->offset) {
		const u64 cut = c.out->offset;
		if (e.length && ext_last(e.offset, e.length) < cut)
			*c.out = e;
		else
			*c.out = {e.offset, cut - e.offset};
	} else {
		return false;
	}
	c.found = true;
	c.bounds = e;
	return true;
}

// Clips the answer to r; it must overlap r.
void ext_mtree_update_found_range(ext_range *out, const ext_range *r)
{
	MTREE_CHECK(ext_overlap(out->offset, out->length, r->offset, r->length));
	if (out->offset < r->offset) {
		if (out->length)
			out->length -= r->offset - out->offset;
		out->offset = r->offset;
	}
	if (r->length && ext_last(out->offset, out->length) > ext_range_last(r))
		out->length = ext_end(r->offset, r->length) - out->offset;
}

// Positions level i's cursor on its last extent and returns it; NULL when
// the level is empty or the waiter must be looked at.
const ext_extent *level_last(ext_mtree *m, ext_mtree_ctx *ctx, u32 i)
{
	ext_btree_cursor *cur = &ctx->cursors[i];
	if (unpositioned_or_stale(cur)) {
		if (cur->stale)
			reset_cursor(cur, &m->levels[i]);
		if (ext_btree_last(cur, &ctx->waiter))
			return nullptr;
	}
	return ext_btree_get(cur, &ctx->waiter);
}

} // namespace

bool ext_mtree_is_empty(const ext_mtree *m)
{
	for (u32 i = 0; i < m->ntrees; i++)
		if (ext_tree_get_first(&m->trees[i]))
			return false;
	for (u32 i = 0; i < m->nlevels; i++)
		if (m->levels[i].root != EXT_BTREE_NO_BLK)
			return false;
	return true;
}

// Levels are weighed by the bounds their cursors copied, without touching
// their blocks: a record pointer into a cached block stays valid only until
// the next block is read, and reading an older level may evict or reuse the
// block of a newer one. The answering level's record is fetched last, so the
// pointer returned is good until the caller reads again; a retry after a
// wait finds every level positioned and reads nothing but that record.
const ext_extent *ext_mtree_find_range(ext_mtree *m, ext_mtree_ctx *ctx, const ext_range *r,
				       ext_range *out)
{
	ext_mtree_validate_ctx(m, ctx);
	ctx->found_tree = -1;
	candidate c{.out = out};
	auto covered = [&c, r] { return c.found && c.out->offset <= r->offset; };
	for (u32 i = 0; i < m->ntrees && !covered(); i++) {
		const ext_node *n = ext_tree_find_range(&m->trees[i], r);
		if (n && weigh(c, {n->ext.offset, n->ext.length})) {
			c.ext = &n->ext;
			if (covered())
				ctx->found_tree = (s32)i;
		}
	}
	for (u32 i = 0; i < m->nlevels && !covered(); i++) {
		ext_btree_cursor *cur = &ctx->cursors[i];
		if (unpositioned_or_stale(cur) && ext_btree_find_range(cur, r, &ctx->waiter))
			return nullptr;
		if (cur->state == EXT_CURSOR_END)
			continue; // nothing in range
		if (weigh(c, ext_btree_cursor_bounds(cur))) {
			c.ext = nullptr;
			c.level = (s32)i;
		}
	}
	if (!c.found)
		return nullptr;
	if (!c.ext) {
		c.ext = ext_btree_get(&ctx->cursors[c.level], &ctx->waiter);
		if (!c.ext) {
			MTREE_CHECK(ctx->waiter.state != RUK_ASYNC_IDLE);
			return nullptr;
		}
		MTREE_CHECK(c.ext->offset == c.bounds.offset && c.ext->length == c.bounds.length);
	}
	ext_mtree_update_found_range(out, r);
	return c.ext;
}

const ext_extent *ext_mtree_find_terminator(ext_mtree *m, ext_mtree_ctx *ctx)
{
	ext_mtree_validate_ctx(m, ctx);
	ctx->found_tree = -1;
	for (u32 i = 0; i < m->ntrees; i++) {
		const ext_node *n = ext_tree_get_last(&m->trees[i]);
		if (n && n->ext.length == 0) {
			ctx->found_tree = (s32)i;
			return &n->ext;
		}
	}
	for (u32 i = 0; i < m->nlevels; i++) {
		const ext_extent *e = level_last(m, ctx, i);
		if (e && e->length == 0)
			return e;
		if (!e && ctx->waiter.state != RUK_ASYNC_IDLE)
			return nullptr;
	}
	return nullptr;
}

s64 ext_mtree_find_eoff(ext_mtree *m, ext_mtree_ctx *ctx)
{
	ext_mtree_validate_ctx(m, ctx);
	// The end of a last extent; -1 when it is open-ended or its end does
	// not fit the result (an end of 2^64 - 1, or one that wraps).
	u64 max = 0;
	auto raise = [&max](const ext_extent *e) {
		const u64 end = ext_end(e->offset, e->length);
		if (e->length == 0 || end < e->offset || end > u64(INT64_MAX))
			return false;
		if (end > max)
			max = end;
		return true;
	};
	for (u32 i = 0; i < m->ntrees; i++) {
		const ext_node *n = ext_tree_get_last(&m->trees[i]);
		if (n && !raise(&n->ext))
			return -1;
	}
	for (u32 i = 0; i < m->nlevels; i++) {
		const ext_extent *e = level_last(m, ctx, i);
		if (!e) {
			if (ctx->waiter.state != RUK_ASYNC_IDLE)
				return 0;
			continue;
		}
		if (!raise(e))
			return -1;
	}
	return (s64)max;
}
