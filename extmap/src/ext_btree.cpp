// Extent B-trees: block checks, resumable descents, the cheap forward
// re-find of a stale cursor, the in-block searches (bisection, interpolation
// and the u32 index), and the resumable bottom-up import.
#include "ext_btree.h"

#include <string.h>

#include "ext_btree_int.h"
#include "extmap_check.h"
#include "ruk/mem.h"

#define BT_CHECK(cond) EXTMAP_CHECK("ext_btree", cond)
// A check that stops in the name of `fn`, for code that serves several calls.
#define BT_CHECK_IN(fn, cond) \
	do { \
		if (unlikely(!(cond))) { \
			const ruk_bug_site bt_site_ = {"ext_btree", fn, __LINE__}; \
			ruk_bug_cond_at(&bt_site_, #cond); \
		} \
	} while (0)


namespace {

thread_local u32 t_search_probes;

// A search picks a record index of a block for the descent, or -1 for none.
using blk_search_fn = s32 (*)(ext_btree_blk *blk, const ext_range *r);

ext_btree_blk *level_blk(const ext_btree_level *lvl)
{
	return lvl->handle->blk;
}

// The level's block is still the one it read.
bool level_current(const ext_btree_level *lvl)
{
	return lvl->handle && lvl->handle->generation == lvl->generation;
}

bool waiter_idle(const ruk_async *waiter)
{
	return !waiter || waiter->state == RUK_ASYNC_IDLE;
}

u32 load_u32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, sizeof v);
	return v;
}

// Where the in-memory index lies: a u64 base, then one u32 end per record.
u8 *index_area(const ext_btree_blk *blk)
{
	return (u8 *)blk + blk->size;
}

// Search bounds over the records: a record's end, which for an open-ended
// record (length 0) is its offset.
struct record_bounds {
	const u8 *first; // record 0
	u32 stride;	 // record size

	explicit record_bounds(const ext_btree_blk *blk) : first(blk->records), stride(blk->rec_size) {}
	static u64 load(const u8 *rec)
	{
		const ext_extent *e = reinterpret_cast<const ext_extent *>(rec);
		return ext_end(e->offset, e->length);
	}
	u64 operator()(u32 i) const { return load(first + size_t(i) * stride); }
	bool interpolates(u32) const { return true; }
};

// Search bounds over the index: ends relative to the base, 0 for an
// open-ended record, which is never interpolated against.
struct index_bounds {
	const u8 *first; // end 0
	static constexpr u32 stride = 4;

	static u64 load(const u8 *end) { return load_u32(end); }
	u64 operator()(u32 i) const { return load(first + size_t(i) * stride); }
	bool interpolates(u32 hi) const { return (*this)(hi) != 0; }
};

// The interpolation probe between lo and hi for a key `num` bytes past
// bound(lo), the bounds being `den` apart.
u32 ad_hoc_probe(u32 lo, u32 hi, u64 num, u64 den)
{
	const float f = (float)num / (float)den;
	u32 step = (u32)((float)(hi - lo) * f);
	if (f < 0.5f)
		step++;
	return step < hi - lo ? lo + step : hi - 1;
}

// Bisection of lo..hi, with key >= bound(lo) and key < bound(hi), for the
// first bound above the key. The comparisons select, they do not branch,
// and only the probe's address depends on them.
template <class Bounds>
s32 bisect(const Bounds &bound, u32 lo, u32 hi, u64 key)
{
	u32 n = hi - lo, probes = 0;
	const u8 *p = bound.first + size_t(lo) * bound.stride;
	while (n > 1) {
		const u32 half = n / 2;
		const u8 *q = p + size_t(half) * bound.stride;
		const bool past = key >= Bounds::load(q);
		p = past ? q : p;
		lo = past ? lo + half : lo;
		n -= half;
		probes++;
	}
	t_search_probes = probes;
	return (s32)lo + 1;
}

// The same narrowing with interpolation probes. A block on which it needs
// too many probes, 2^(n - n/4) > 2 x count (never wrapped), loses the ad hoc
// flag for good. `fn` names the search for the stops and the trace.
template <class Bounds>
__attribute__((noinline)) s32 ad_hoc_search(ext_btree_blk *blk, const Bounds &bound, u32 lo, u32 hi, u64 key,
					      const char *fn)
{
	u32 probes = 0;
	while (hi - lo > 1) {
		u32 m;
		if (hi - lo > 2 && bound.interpolates(hi))
			m = ad_hoc_probe(lo, hi, key - bound(lo), bound(hi) - bound(lo));
		else
			m = lo + (hi - lo) / 2;
		BT_CHECK_IN(fn, lo < m && m < hi);
		probes++;
		if (key >= bound(m))
			lo = m;
		else
			hi = m;
	}
	t_search_probes = probes;
	const u32 e = probes - probes / 4;
	if (e >= 63 || (u64(1) << e) > 2 * u64(blk->count)) {
		blk->flags &= ~u32(EXT_BTREE_AD_HOC);
		if (ruk_log_enabled(7))
			ruk_trace(7, fn, "adsearch disabled");
	}
	return (s32)hi;
}

// The first record whose end lies after `key` (see record_bounds), the last
// one when it is open-ended and the key is beyond, or -1.
s32 ext_btree_blk_lookup_offset(ext_btree_blk *blk, u64 key)
{
	const record_bounds bound(blk);
	const u32 last = blk->count - 1;
	t_search_probes = 0;
	if (key < bound(0) || ext_btree_blk_extent(blk, 0)->length == 0)
		return 0;
	if (key >= bound(last))
		return ext_btree_blk_extent(blk, last)->length == 0 ? (s32)last : -1;
	if (blk->flags & EXT_BTREE_AD_HOC)
		return ad_hoc_search(blk, bound, 0, last, key, __func__);
	return bisect(bound, 0, last, key);
}

// The same over the u32 index.
s32 ext_btree_blk_lookup_offset_in_index(ext_btree_blk *blk, u64 key)
{
	const u8 *idx = index_area(blk);
	u64 base;
	memcpy(&base, idx, sizeof base);
	const index_bounds bound{idx + sizeof base};
	const u32 last = blk->count - 1;
	t_search_probes = 0;
	if (key < base)
		return 0;
	const u64 k = key - base;
	if (bound(0) == 0 || k < bound(0))
		return 0;
	if (bound(last) != 0 && k >= bound(last))
		return -1;
	if (blk->flags & EXT_BTREE_AD_HOC)
		return ad_hoc_search(blk, bound, 0, last, k, __func__);
	return bisect(bound, 0, last, k);
}

s32 ext_btree_lookup_first(ext_btree_blk *, const ext_range *)
{
	return 0;
}

s32 ext_btree_lookup_last(ext_btree_blk *blk, const ext_range *)
{
	return (s32)blk->count - 1;
}

// Reads level L's block through get_blk and checks its header before any
// record is touched: a block that passed its checksum may still come from a
// faulty writer or a damaged file.
int ext_btree_lookup_blk(ext_btree_cursor *cur, s32 L, ruk_async *waiter)
{
	BT_CHECK(L >= 0 && L < EXT_BTREE_CURSOR_LEVELS);
	ext_btree_level *lvl = &cur->levels[L];
	BT_CHECK(lvl->id != EXT_BTREE_NO_BLK);
	ext_btree *tree = cur->tree;
	ext_btree_handle *h = tree->cb->get_blk(tree, lvl->id, waiter);
	if (!h) {
		BT_CHECK(waiter && waiter->state != RUK_ASYNC_IDLE);
		return waiter->state;
	}
	const ext_btree_blk *b = h->blk;
	BT_CHECK(b != nullptr);
	BT_CHECK(b->size != 0);
	BT_CHECK(b->capacity != 0);
	BT_CHECK(b->rec_size == ext_btree_rec_size(b->flags & EXT_BTREE_LEAF, tree->xdata_size));
	BT_CHECK(b->magic == EXT_BTREE_MAGIC);
	BT_CHECK(b->version == EXT_BTREE_VERSION);
	BT_CHECK(b->id == lvl->id);
	BT_CHECK(b->count != 0);
	BT_CHECK(b->flags & EXT_BTREE_SEALED);
	BT_CHECK(b->count <= b->capacity);
	BT_CHECK(EXT_BTREE_HDR_SIZE + u64(b->capacity) * b->rec_size <= b->size);
	lvl->handle = h;
	lvl->count = b->count;
	lvl->generation = h->generation;
	return 0;
}

// Reads level L unless it still holds the block with its id.
int read_level(ext_btree_cursor *cur, s32 L, ruk_async *waiter)
{
	const ext_btree_level *lvl = &cur->levels[L];
	if (level_current(lvl) && level_blk(lvl)->id == lvl->id)
		return 0;
	return ext_btree_lookup_blk(cur, L, waiter);
}

// Descends from the levels already filled, asking `search` for a record of
// each block, down to a leaf record (state 1) or a block without an answer
// (state 2). A wait returns at once; the same call goes on from there.
int ext_btree_lookup(ext_btree_cursor *cur, blk_search_fn search, const ext_range *r, ruk_async *waiter)
{
	if (cur->tree->root == EXT_BTREE_NO_BLK) {
		cur->state = EXT_CURSOR_END;
		return 0;
	}
	if (cur->depth == 0)
		cur->levels[0].id = cur->tree->root;
	int rc = ext_btree_refresh(cur, waiter);
	if (rc)
		return rc;
	for (;;) {
		const s32 L = cur->depth;
		BT_CHECK(L < EXT_BTREE_CURSOR_LEVELS);
		rc = read_level(cur, L, waiter);
		if (rc)
			return rc;
		ext_btree_level *lvl = &cur->levels[L];
		ext_btree_blk *b = level_blk(lvl);
		const s32 i = search(b, r);
		if (i < 0) {
			cur->state = EXT_CURSOR_END;
			return 0;
		}
		BT_CHECK((u32)i < lvl->count);
		lvl->index = i;
		cur->depth = L + 1;
		const ext_extent *rec = ext_btree_blk_extent(b, (u32)i);
		lvl->offset = rec->offset;
		lvl->length = rec->length;
		if (b->flags & EXT_BTREE_LEAF) {
			cur->state = EXT_CURSOR_POSITIONED;
			return 0;
		}
		BT_CHECK(L + 1 < EXT_BTREE_CURSOR_LEVELS);
		cur->levels[L + 1].id = ext_btree_blk_int_rec(b, (u32)i)->child;
	}
}

// Re-finds a stale cursor for a range at or after its old position. From
// the deepest level up: a level whose current record reaches r keeps it; one
// whose resident block has a next record overlapping r steps onto it;
// otherwise the level is dropped. Returns true when a descent must finish
// the job (the cursor found nothing before, or levels were dropped).
bool ext_btree_update_stale(ext_btree_cursor *cur, const ext_range *r)
{
	const s32 D = cur->depth;
	while (cur->depth > 0) {
		const s32 L = cur->depth - 1;
		ext_btree_level *lvl = &cur->levels[L];
		if (ext_last(lvl->offset, lvl->length) >= r->offset) {
			// The first record of this level to reach r. One that starts
			// beyond r means no record here overlaps r: the descent searches
			// this block again and answers none.
			if (!ext_overlap(lvl->offset, lvl->length, r->offset, r->length))
				cur->depth--;
			break;
		}
		BT_CHECK(!ext_overlap(lvl->offset, lvl->length, r->offset, r->length));
		if (level_current(lvl) && (u32)lvl->index + 1 < lvl->count) {
			const ext_btree_blk *b = level_blk(lvl);
			const ext_extent *rec = ext_btree_blk_extent(b, (u32)lvl->index + 1);
			if (ext_overlap(rec->offset, rec->length, r->offset, r->length)) {
				lvl->index++;
				lvl->offset = rec->offset;
				lvl->length = rec->length;
				if (!(b->flags & EXT_BTREE_LEAF)) {
					BT_CHECK(L + 1 < EXT_BTREE_CURSOR_LEVELS);
					cur->levels[L + 1].id = ext_btree_blk_int_rec(b, (u32)lvl->index)->child;
				}
				break;
			}
		}
		cur->depth--;
	}
	return cur->state == EXT_CURSOR_END || cur->depth < D;
}

// A stale flag on an unpositioned cursor discards the descent that a wait
// or a failed read left half-way for an earlier range.
void drop_stale_descent(ext_btree_cursor *cur)
{
	if (cur->state == EXT_CURSOR_NEW && cur->stale) {
		cur->stale = 0;
		cur->depth = 0;
	}
}

int first_or_last(ext_btree_cursor *cur, blk_search_fn search, ruk_async *waiter)
{
	BT_CHECK(cur->state == EXT_CURSOR_NEW);
	BT_CHECK(waiter_idle(waiter));
	drop_stale_descent(cur);
	return ext_btree_lookup(cur, search, nullptr, waiter);
}

ext_btree_iter *iter_of(ext_src_ops *src)
{
	return reinterpret_cast<ext_btree_iter *>(src);
}

} // namespace

// The first record that reaches past r->offset, provided it overlaps r.
s32 ext_btree_lookup_range(ext_btree_blk *blk, const ext_range *r)
{
	const s32 i = blk->flags & EXT_BTREE_INDEX ? ext_btree_blk_lookup_offset_in_index(blk, r->offset)
						   : ext_btree_blk_lookup_offset(blk, r->offset);
	if (i < 0)
		return -1;
	const ext_extent *rec = ext_btree_blk_extent(blk, (u32)i);
	return ext_overlap(rec->offset, rec->length, r->offset, r->length) ? i : -1;
}

u32 ext_btree_search_probes(void)
{
	return t_search_probes;
}

void ext_btree_init(ext_btree *tree, u64 root, u32 xdata_size, const ext_btree_cb *cb)
{
	tree->root = root;
	tree->xdata_size = xdata_size;
	tree->cb = cb;
}

int ext_btree_refresh(ext_btree_cursor *cur, ruk_async *waiter)
{
	BT_CHECK(cur->depth >= 0 && cur->depth <= EXT_BTREE_CURSOR_LEVELS);
	for (s32 L = 0; L < cur->depth; L++) {
		ext_btree_level *lvl = &cur->levels[L];
		if (level_current(lvl)) {
			BT_CHECK(level_blk(lvl) && level_blk(lvl)->id == lvl->id);
			continue;
		}
		if (lvl->id == EXT_BTREE_NO_BLK) {
			// Left by next: the child of the parent's current record.
			BT_CHECK(L != 0);
			const ext_btree_level *up = &cur->levels[L - 1];
			BT_CHECK((u32)up->index < up->count);
			BT_CHECK(!(level_blk(up)->flags & EXT_BTREE_LEAF));
			lvl->id = ext_btree_blk_int_rec(level_blk(up), (u32)up->index)->child;
		}
		const int rc = ext_btree_lookup_blk(cur, L, waiter);
		if (rc)
			return rc;
	}
	return 0;
}

int ext_btree_first(ext_btree_cursor *cur, ruk_async *waiter)
{
	return first_or_last(cur, ext_btree_lookup_first, waiter);
}

int ext_btree_last(ext_btree_cursor *cur, ruk_async *waiter)
{
	return first_or_last(cur, ext_btree_lookup_last, waiter);
}

int ext_btree_find_range(ext_btree_cursor *cur, const ext_range *r, ruk_async *waiter)
{
	BT_CHECK(waiter_idle(waiter));
	if (cur->state == EXT_CURSOR_NEW) {
		drop_stale_descent(cur);
		return ext_btree_lookup(cur, ext_btree_lookup_range, r, waiter);
	}
	BT_CHECK(cur->stale);
	const bool descend = ext_btree_update_stale(cur, r);
	cur->stale = 0;
	if (descend) {
		cur->state = EXT_CURSOR_NEW;
		return ext_btree_lookup(cur, ext_btree_lookup_range, r, waiter);
	}
	return ext_btree_refresh(cur, waiter);
}

void ext_btree_next(ext_btree_cursor *cur)
{
	BT_CHECK(cur->state == EXT_CURSOR_POSITIONED);
	for (s32 L = cur->depth - 1; L >= 0; L--) {
		ext_btree_level *lvl = &cur->levels[L];
		const u32 next = (u32)lvl->index + 1;
		BT_CHECK(next <= lvl->count);
		if (next < lvl->count) {
			lvl->index = (s32)next;
			return;
		}
		// Exhausted: refresh takes the next child from the parent.
		lvl->index = 0;
		lvl->handle = nullptr;
		lvl->id = EXT_BTREE_NO_BLK;
	}
	cur->state = EXT_CURSOR_END;
}

namespace {

// The current record of the deepest level, its blocks made resident; NULL
// at the end or while a block must be re-read.
const u8 *current_record(ext_btree_cursor *cur, ruk_async *waiter, const ext_btree_blk **blk, const char *fn)
{
	BT_CHECK_IN(fn, waiter_idle(waiter));
	BT_CHECK_IN(fn, cur->state != EXT_CURSOR_NEW);
	BT_CHECK_IN(fn, !cur->stale);
	if (cur->state == EXT_CURSOR_END)
		return nullptr;
	BT_CHECK_IN(fn, cur->depth >= 1 && cur->depth <= EXT_BTREE_MAX_DEPTH);
	if (ext_btree_refresh(cur, waiter))
		return nullptr;
	const ext_btree_level *lvl = &cur->levels[cur->depth - 1];
	const ext_btree_blk *b = level_blk(lvl);
	BT_CHECK_IN(fn, (u32)lvl->index < lvl->count);
	*blk = b;
	return ext_btree_blk_rec(b, (u32)lvl->index);
}

} // namespace

const u8 *ext_btree_get_record(ext_btree_cursor *cur, ruk_async *waiter, const ext_btree_blk **blk)
{
	return current_record(cur, waiter, blk, "ext_btree_get");
}

ext_range ext_btree_cursor_bounds(const ext_btree_cursor *cur)
{
	BT_CHECK(cur->state == EXT_CURSOR_POSITIONED && !cur->stale);
	BT_CHECK(cur->depth >= 1 && cur->depth <= EXT_BTREE_MAX_DEPTH);
	const ext_btree_level *lvl = &cur->levels[cur->depth - 1];
	return {lvl->offset, lvl->length};
}

const ext_extent *ext_btree_get(ext_btree_cursor *cur, ruk_async *waiter)
{
	const ext_btree_blk *b;
	const u8 *rec = current_record(cur, waiter, &b, __func__);
	BT_CHECK(!rec || (b->flags & EXT_BTREE_LEAF));
	return reinterpret_cast<const ext_extent *>(rec);
}

ext_btree_blk *ext_btree_alloc_blk(ext_btree *tree, u32 is_leaf)
{
	ext_btree_blk *b = tree->cb->new_blk(tree, is_leaf);
	if (!b)
		ruk_err("allocation failed", "ext_btree", __LINE__, __func__);
	BT_CHECK(b->capacity != 0);
	BT_CHECK(b->rec_size == ext_btree_rec_size(is_leaf, tree->xdata_size));
	BT_CHECK(EXT_BTREE_HDR_SIZE + u64(b->capacity) * b->rec_size <= b->size);
	b->magic = EXT_BTREE_MAGIC;
	b->id = EXT_BTREE_NO_BLK;
	b->first_offset = 0;
	b->covered_length = 0;
	b->count = 0;
	b->version = EXT_BTREE_VERSION;
	b->flags = is_leaf ? u32(EXT_BTREE_LEAF) : 0;
	b->compressed_size = 0;
	b->checksum = 0;
	return b;
}

bool ext_btree_blk_can_mk_index(const ext_btree_blk *blk)
{
	if (blk->count < 4)
		return false;
	const ext_extent *first = ext_btree_blk_extent(blk, 0);
	const ext_extent *last = ext_btree_blk_extent(blk, blk->count - 1);
	return ext_end(last->offset, last->length) - first->offset <= 0xFFFFFFFFu;
}

int ext_btree_blk_mk_index(ext_btree_blk *blk)
{
	if (blk->count == 0)
		return 0;
	u8 *idx = index_area(blk);
	const u64 base = ext_btree_blk_extent(blk, 0)->offset;
	for (u32 i = 0; i < blk->count; i++) {
		const ext_extent *e = ext_btree_blk_extent(blk, i);
		const u64 end = e->length ? ext_end(e->offset, e->length) - base : 0;
		if (end > 0xFFFFFFFFu)
			return 0;
		const u32 v = (u32)end;
		memcpy(idx + sizeof base + 4 * (size_t)i, &v, sizeof v);
	}
	memcpy(idx, &base, sizeof base);
	blk->flags |= EXT_BTREE_INDEX;
	return 1;
}

int ext_btree_blk_enable_ad_hoc_search(ext_btree_blk *blk)
{
	if (blk->count < 3)
		return 0;
	blk->flags |= EXT_BTREE_AD_HOC;
	return 1;
}

void ext_btree_iter_init(ext_btree_iter *iter, ext_btree *tree)
{
	memset(iter, 0, sizeof *iter);
	iter->ops = {EXT_SRC_NEW, ext_btree_iter_start, ext_btree_iter_get, ext_btree_iter_next};
	iter->cursor.tree = tree;
}

int ext_btree_iter_start(ext_src_ops *src, ruk_async *waiter)
{
	ext_btree_cursor *cur = &iter_of(src)->cursor;
	BT_CHECK(src->state == EXT_SRC_NEW);
	BT_CHECK(cur->state == EXT_CURSOR_NEW);
	BT_CHECK(waiter_idle(waiter));
	const int rc = ext_btree_first(cur, waiter);
	if (rc)
		return rc;
	if (cur->state == EXT_CURSOR_POSITIONED)
		src->state = EXT_SRC_POSITIONED;
	else if (cur->state == EXT_CURSOR_END)
		src->state = EXT_SRC_DONE;
	else
		ruk_bug("ext_btree", __LINE__, __func__);
	return 0;
}

const ext_extent *ext_btree_iter_get(ext_src_ops *src, ruk_async *waiter)
{
	BT_CHECK(src->state == EXT_SRC_POSITIONED);
	BT_CHECK(waiter_idle(waiter));
	return ext_btree_get(&iter_of(src)->cursor, waiter);
}

void ext_btree_iter_next(ext_src_ops *src)
{
	ext_btree_cursor *cur = &iter_of(src)->cursor;
	BT_CHECK(src->state == EXT_SRC_POSITIONED);
	ext_btree_next(cur);
	if (cur->state == EXT_CURSOR_END)
		src->state = EXT_SRC_DONE;
}

// Bulk import.

namespace {

// The combine buffer of one import call: 16 + xdata bytes rounded up to 16,
// on the stack unless the xdata needs more. Nothing outlives the call, so
// an import may move between threads.
class combine_buf {
public:
	explicit combine_buf(u32 xdata_size)
	{
		const size_t n = (sizeof(ext_extent) + xdata_size + 15) & ~size_t(15);
		heap_ = n > sizeof stack_ ? static_cast<u8 *>(ruk_malloc_nofail(n)) : nullptr;
	}
	~combine_buf() { __ruk_free(heap_); }
	combine_buf(const combine_buf &) = delete;
	combine_buf &operator=(const combine_buf &) = delete;
	ext_extent *get() { return reinterpret_cast<ext_extent *>(heap_ ? heap_ : stack_); }

private:
	alignas(16) u8 stack_[256];
	u8 *heap_;
};

bool sealed(const ext_btree_blk *b)
{
	return b->flags & EXT_BTREE_SEALED;
}

// Makes room for one more leaf record. From the leaves up, a level whose
// open block was sealed gets a fresh block, and its parent one more record
// for it; past the top, a new root holds the old top and its new sibling.
void ext_btree_import_prepare(ext_btree_imp_cursor *imp)
{
	ext_btree *tree = imp->tree;
	ext_btree_int_rec replaced = {};
	for (s32 L = 0;; L++) {
		if (L == imp->levels) {
			BT_CHECK(imp->levels < EXT_BTREE_MAX_DEPTH);
			ext_btree_blk *root = ext_btree_alloc_blk(tree, 0);
			memcpy(ext_btree_blk_rec(root, 0), &replaced, sizeof replaced);
			imp->blk[L] = root;
			imp->used[L] = 2;
			imp->levels++;
			return;
		}
		ext_btree_blk *b = imp->blk[L];
		if (!sealed(b)) {
			BT_CHECK(imp->used[L] < b->capacity);
			imp->used[L]++;
			return;
		}
		replaced = {b->first_offset, b->covered_length, b->id};
		tree->cb->put_blk(tree, b);
		imp->blk[L] = ext_btree_alloc_blk(tree, L == 0);
		imp->used[L] = 1;
	}
}

// Appends one extent to the leaf level; true when the leaf is now full,
// which also asks for a save before anything else is imported.
bool import_extent(ext_btree_imp_cursor *imp, const ext_extent *e)
{
	if (imp->levels == 0) {
		imp->levels = 1;
		imp->blk[0] = ext_btree_alloc_blk(imp->tree, 1);
		imp->used[0] = 1;
	} else {
		ext_btree_import_prepare(imp);
	}
	ext_btree_blk *leaf = imp->blk[0];
	BT_CHECK(leaf->flags & EXT_BTREE_LEAF);
	BT_CHECK(imp->used[0] <= leaf->capacity);
	u8 *rec = ext_btree_blk_rec(leaf, imp->used[0] - 1);
	const size_t n = sizeof(ext_extent) + imp->tree->xdata_size;
	memcpy(rec, e, n);
	if (n < leaf->rec_size) // the record's padding is zero
		memset(rec + n, 0, leaf->rec_size - n);
	const bool full = imp->used[0] >= leaf->capacity;
	if (full)
		imp->save_needed = 1;
	return full;
}

// Seals and saves open blocks bottom-up: all of them with `force`, else
// only the full ones (a block that is not full has no full ancestor). A
// block sealed by an earlier pass is skipped, so a save that had to wait is
// never repeated. 0, or save_blk's result.
int import_save(ext_btree_imp_cursor *imp, bool force, ruk_async *waiter)
{
	ext_btree *tree = imp->tree;
	for (s32 L = 0; L < imp->levels; L++) {
		ext_btree_blk *b = imp->blk[L];
		BT_CHECK(b != nullptr);
		if (sealed(b)) {
			BT_CHECK(b->id != EXT_BTREE_NO_BLK);
			continue;
		}
		const u32 used = imp->used[L];
		if (L > 0) {
			BT_CHECK(used != 0);
			const ext_btree_blk *child = imp->blk[L - 1];
			if (sealed(child)) {
				const ext_btree_int_rec r = {child->first_offset, child->covered_length, child->id};
				memcpy(ext_btree_blk_rec(b, used - 1), &r, sizeof r);
			}
		}
		if (!force && used < b->capacity)
			return 0;
		BT_CHECK(used <= b->capacity);
		b->count = used;
		const ext_extent *first = ext_btree_blk_extent(b, 0);
		const ext_extent *last = ext_btree_blk_extent(b, used - 1);
		b->first_offset = first->offset;
		b->covered_length = last->length ? ext_end(last->offset, last->length) - first->offset : 0;
		b->flags |= EXT_BTREE_SEALED;
		const int rc = tree->cb->save_blk(tree, b, waiter);
		if (rc)
			return rc;
	}
	return 0;
}

enum import_step {
	IMPORT_RETURN, // return the result: a wait, a failure, or 0 without a waiter
	IMPORT_FINISH, // the source is exhausted
};

// Streams extents into the leaves until the source is exhausted or must
// wait; *rc is the result to return in the first case.
import_step import_extents(ext_btree_imp_cursor *imp, ext_extent *buf, ruk_async *waiter, int *rc)
{
	ext_btree *tree = imp->tree;
	ext_src_ops *src = imp->src;
	for (;;) {
		if (imp->save_needed) {
			*rc = import_save(imp, false, waiter);
			if (*rc)
				return IMPORT_RETURN;
			imp->save_needed = 0;
		}
		bool buf_full = false;
		for (;;) {
			const ext_extent *e = src->get(src, waiter);
			if (!e) {
				if (buf_full)
					import_extent(imp, buf);
				if (src->state == EXT_SRC_DONE)
					return IMPORT_FINISH;
				*rc = waiter ? waiter->state : 0;
				return IMPORT_RETURN;
			}
			bool full = false;
			int r = imp->filter ? imp->filter(tree, e) : 0;
			if (r < 0)
				imp->filter = nullptr;
			if (r <= 0) {
				r = imp->combine ? imp->combine(tree, e, buf, buf_full) : 0;
				if (r < 0)
					imp->combine = nullptr;
				if (r > 0) {
					buf_full = true;
				} else {
					if (buf_full) {
						buf_full = false;
						// The leaf filled: save, then fetch e again.
						if (import_extent(imp, buf))
							break;
					}
					full = import_extent(imp, e);
				}
			}
			src->next(src);
			if (src->state == EXT_SRC_DONE) {
				if (buf_full)
					import_extent(imp, buf);
				return IMPORT_FINISH;
			}
			if (full)
				break;
		}
	}
}

// The source is exhausted: save everything and publish the root.
int import_finish(ext_btree_imp_cursor *imp, ruk_async *waiter)
{
	BT_CHECK(imp->src->state == EXT_SRC_DONE);
	if (imp->levels == 0)
		return 0;
	const int rc = import_save(imp, true, waiter);
	if (rc)
		return rc;
	const ext_btree_blk *top = imp->blk[imp->levels - 1];
	BT_CHECK(top != nullptr && sealed(top));
	BT_CHECK(top->id != EXT_BTREE_NO_BLK);
	imp->tree->root = top->id;
	ext_btree_imp_cursor_fini(imp);
	return 0;
}

} // namespace

int ext_btree_import(ext_btree_imp_cursor *imp, ruk_async *waiter)
{
	ext_src_ops *src = imp->src;
	BT_CHECK(imp->tree->root == EXT_BTREE_NO_BLK);
	if (src->state == EXT_SRC_NEW) {
		const int rc = src->start(src, waiter);
		if (rc)
			return rc;
	}
	if (src->state != EXT_SRC_DONE) {
		combine_buf buf(imp->tree->xdata_size);
		int rc = 0;
		if (import_extents(imp, buf.get(), waiter, &rc) == IMPORT_RETURN)
			return rc;
	}
	return import_finish(imp, waiter);
}

void ext_btree_imp_cursor_fini(ext_btree_imp_cursor *imp)
{
	for (ext_btree_blk *&b : imp->blk) {
		if (b)
			imp->tree->cb->put_blk(imp->tree, b);
		b = nullptr;
	}
}
