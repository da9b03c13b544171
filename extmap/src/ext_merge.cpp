// Extent merge iterator: fetching with the skip of hidden older extents,
// the choice and cut of each output, and the advance of both slots.
#include "ext_merge.h"

#include <string.h>

#include "extmap_check.h"
#include "ruk/mem.h"

#define MERGE_CHECK(cond) EXTMAP_CHECK("ext_merge", cond)

namespace {

extent_merge_iter *iter_of(ext_src_ops *src)
{
	return reinterpret_cast<extent_merge_iter *>(src);
}

// Room for one extent: 16 bytes and the xdata, at least 8 and rounded up to
// 8, so the first eight xdata bytes can always be traced.
size_t buf_size(u32 xdata_size)
{
	const size_t x = xdata_size < 8 ? 8 : xdata_size;
	return sizeof(ext_extent) + ((x + 7) & ~size_t(7));
}

s64 first_xdata_word(const ext_extent *e)
{
	s64 v;
	memcpy(&v, e->xdata, sizeof v);
	return v;
}

u64 slot_last(const ext_merge_slot *s)
{
	return ext_last(s->cur_offset, s->cur_length);
}

// The slot's source moves on; the slot must fetch before it is used again.
void advance(ext_merge_slot *s)
{
	s->need_get = 1;
	s->src->next(s->src);
	s->active = s->src->state != EXT_SRC_DONE;
}

// The slot's current extent is finite and lies wholly below its position.
bool passed(const ext_merge_slot *s)
{
	return s->cur_length && slot_last(s) < s->pos;
}

// Fetches slot i's current extent, skipping those that are already emitted
// or hidden. True when the slot is settled (it holds an extent or its
// source is exhausted); false when the source must wait.
bool extent_merge_iter_src_get(extent_merge_iter *it, int i, ruk_async *waiter)
{
	ext_merge_slot *s = &it->slot[i];
	for (;;) {
		const ext_extent *e = s->src->get(s->src, waiter);
		if (!e) {
			if (s->src->state != EXT_SRC_DONE)
				return false;
			s->active = 0;
			return true;
		}
		if (e->length && ext_extent_last(e) < s->pos) {
			if (ruk_log_enabled(8))
				ruk_trace(8, __func__, "#%d [%lld+%lld] skip", i, (long long)e->offset,
					  (long long)e->length);
			s->src->next(s->src);
			s->active = s->src->state != EXT_SRC_DONE;
			if (!s->active)
				return true;
			continue;
		}
		if (s->pos < e->offset)
			s->pos = e->offset;
		s->cur_offset = e->offset;
		s->cur_length = e->length;
		memcpy(s->buf, e, sizeof(ext_extent) + it->xdata_size);
		s->need_get = 0;
		if (ruk_log_enabled(8))
			ruk_trace(8, __func__, "#%d [%lld+%lld]%lld", i, (long long)e->offset, (long long)e->length,
				  (long long)first_xdata_word(s->buf));
		return true;
	}
}

// Chooses the slot whose output comes next and cuts it: a newer extent
// whole; an older one from its position up to its end or to the newer
// slot's position, whichever comes first.
const ext_extent *extent_merge_iter_prepare_output(extent_merge_iter *it)
{
	ext_merge_slot *a = &it->slot[EXT_MERGE_NEWER], *b = &it->slot[EXT_MERGE_OLDER];
	const bool from_a = !b->active || (a->active && b->pos >= a->pos);
	ext_merge_slot *s = from_a ? a : b;
	u64 length;
	if (from_a) {
		MERGE_CHECK(a->pos == a->cur_offset); // newer extents are never cut
		length = a->cur_length;
	} else if (b->cur_length) {
		MERGE_CHECK(slot_last(b) >= b->pos);
		length = a->active && slot_last(b) >= a->pos ? a->pos - b->pos
							      : ext_end(b->cur_offset, b->cur_length) - b->pos;
		MERGE_CHECK(length != 0);
	} else {
		// Open-ended: up to the newer slot's position, else open-ended.
		length = a->active ? a->pos - b->pos : 0;
		MERGE_CHECK(!a->active || length != 0);
	}
	s->buf->offset = s->pos;
	s->buf->length = length;
	it->last_slot = from_a ? EXT_MERGE_NEWER : EXT_MERGE_OLDER;
	if (ruk_log_enabled(8))
		ruk_trace(8, __func__, "#%d [%lld+%lld] -> [%lld+%lld]%lld", it->last_slot,
			  (long long)s->cur_offset, (long long)s->cur_length, (long long)s->buf->offset,
			  (long long)length, (long long)first_xdata_word(s->buf));
	return s->buf;
}

} // namespace

void extent_merge_iter_init(extent_merge_iter *it, ext_src_ops *newer, ext_src_ops *older, u32 xdata_size)
{
	static ruk_alloc_site site;
	memset(it, 0, sizeof *it);
	it->ops = {EXT_SRC_NEW, extent_merge_iter_start, extent_merge_iter_get, extent_merge_iter_next};
	const size_t one = buf_size(xdata_size);
	it->alloc = __ruk_zmalloc(&site, EXT_MERGE_BUF_TAG, 0, 2 * one);
	if (!it->alloc)
		ruk_err("allocation failed", "ext_merge", __LINE__, __func__);
	ext_src_ops *srcs[2] = {newer, older};
	for (int i = 0; i < 2; i++) {
		it->slot[i].src = srcs[i];
		it->slot[i].buf = reinterpret_cast<ext_extent *>(static_cast<u8 *>(it->alloc) + i * one);
		it->slot[i].need_get = 1;
	}
	it->last_slot = EXT_MERGE_NONE;
	it->xdata_size = xdata_size;
}

void extent_merge_iter_fini(extent_merge_iter *it)
{
	__ruk_free(it->alloc);
	memset(it, 0, sizeof *it);
}

int extent_merge_iter_start(ext_src_ops *src, ruk_async *waiter)
{
	extent_merge_iter *it = iter_of(src);
	MERGE_CHECK(src->state == EXT_SRC_NEW);
	for (ext_merge_slot &s : it->slot) {
		if (s.src->state == EXT_SRC_NEW) {
			// An input that must wait keeps its progress: the next call
			// goes straight on with the inputs not started yet.
			const int rc = s.src->start(s.src, waiter);
			if (rc)
				return rc;
			MERGE_CHECK(s.src->state != EXT_SRC_NEW);
		}
	}
	for (ext_merge_slot &s : it->slot)
		s.active = s.src->state != EXT_SRC_DONE;
	src->state = it->slot[0].active || it->slot[1].active ? EXT_SRC_POSITIONED : EXT_SRC_DONE;
	return 0;
}

const ext_extent *extent_merge_iter_get(ext_src_ops *src, ruk_async *waiter)
{
	extent_merge_iter *it = iter_of(src);
	MERGE_CHECK(src->state == EXT_SRC_POSITIONED);
	for (int i = 0; i < 2; i++)
		if (it->slot[i].active && it->slot[i].need_get && !extent_merge_iter_src_get(it, i, waiter))
			return nullptr;
	if (!it->slot[0].active && !it->slot[1].active) {
		src->state = EXT_SRC_DONE;
		return nullptr;
	}
	return extent_merge_iter_prepare_output(it);
}

void extent_merge_iter_next(ext_src_ops *src)
{
	extent_merge_iter *it = iter_of(src);
	MERGE_CHECK(it->last_slot == EXT_MERGE_NEWER || it->last_slot == EXT_MERGE_OLDER);
	MERGE_CHECK(src->state == EXT_SRC_POSITIONED);
	ext_merge_slot *s = &it->slot[it->last_slot], *t = &it->slot[1 - it->last_slot];
	const u64 out_length = s->buf->length;
	if (out_length == 0) {
		// An open-ended output covers everything that could follow.
		src->state = EXT_SRC_DONE;
		return;
	}
	s->pos += out_length;
	if (passed(s))
		advance(s);
	// The other slot's bytes below s's position are hidden by the newer
	// extent just emitted, or were emitted already.
	if (t->active && t->pos < s->pos) {
		t->pos = s->pos;
		if (!t->need_get && passed(t))
			advance(t);
	}
	if (!s->active && !t->active)
		src->state = EXT_SRC_DONE;
}
