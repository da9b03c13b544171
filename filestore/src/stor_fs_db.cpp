// File-store key space: transactions over segment, physical-segment, zone
// usage and metadata keys, and their reads through the LSM iterator.
#include "stor_fs_db.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "ruk/log.h"
#include "ruk/mem.h"
#include "stor_eng.h"

using namespace fsdb;

namespace {

// ---- transaction storage -------------------------------------------------------

// Grows an inline array by doubling: the first move copies out of the inline
// storage, later ones reallocate.
template <typename T>
void grow(T *&arr, u32 &cap, T *inline_arr)
{
	// Doubles the capacity each time it is full, so the inline four items grow to 8, 16 and so on;
	// the caller checks fullness first.
	const u32 ncap = cap * 2;
	if (arr == inline_arr) {
		T *n = static_cast<T *>(ruk_malloc_nofail(sizeof(T) * ncap));
		// Only the `cap` filled elements are copied; the inline array stays in the transaction and
		// is never freed.
		memcpy(static_cast<void *>(n), arr, sizeof(T) * cap);
		arr = n;
	} else {
		arr = static_cast<T *>(ruk_realloc_nofail(arr, sizeof(T) * ncap));
	}
	cap = ncap;
}

// Copies a value into the transaction's buffer; its address there.
const void *tx_store(fs_db_transaction *tx, const void *val, u32 len)
{
	// A value that does not fit starts a new heap buffer of max(2 * cap, len) bytes: with the
	// 1024-byte inline buffer, a 100-byte value gives 2048 bytes, a 3000-byte value gives 3000.
	// Earlier buffers are kept because items already point into them.
	if (len > tx->buf_cap - tx->buf_used) {
		const u32 size = std::max(2 * tx->buf_cap, len);
		// Each heap buffer starts with one pointer to the buffer allocated before it; heap_bufs is
		// the head of that chain and fs_db_transaction_free walks it.
		void **hb = static_cast<void **>(ruk_malloc_nofail(sizeof(void *) + size));
		// The current heap buffer is always the head of the chain, so when none of its bytes are
		// used it can be unlinked and freed before the new one is linked.
		if (tx->buf != tx->buf_inline && tx->buf_used == 0) {
			// Nothing points into the current buffer: free it now.
			void **cur = reinterpret_cast<void **>(tx->buf) - 1;
			tx->heap_bufs = *cur;
			ruk_free(cur);
		}
		*hb = tx->heap_bufs;
		tx->heap_bufs = hb;
		tx->buf = reinterpret_cast<u8 *>(hb + 1);
		tx->buf_cap = size;
		tx->buf_used = 0;
	}
	u8 *p = tx->buf + tx->buf_used;
	memcpy(p, val, len);
	tx->buf_used += len;
	return p;
}

// Adds an item; length 0 deletes the key.
void tx_put(fs_db_transaction *tx, u64 lo, u64 hi, const void *val, u32 len)
{
	if (tx->nitems == tx->items_cap)
		grow(tx->items, tx->items_cap, tx->items_inline);
	lsm_item &it = tx->items[tx->nitems++];
	it.key = {lo, hi};
	// A deletion carries a null value and stores no bytes.
	it.val = len ? tx_store(tx, val, len) : nullptr;
	it.len = len;
}

u32 zone_of(const fs_db_transaction *tx, u64 phys) { return u32(phys / tx->info->zone_size); }
u32 index_in_zone(const fs_db_transaction *tx, u64 phys) { return u32(phys % tx->info->zone_size); }

constexpr u32 NO_AUX = 0xFFFFFFFFu;

// Adds a delta to the zone's entry; aux keeps the first positive delta's.
void tx_delta(fs_db_transaction *tx, u32 zone, s32 delta, u32 aux)
{
	// Linear search keeps one entry per zone, so every change to a zone within one transaction
	// sums into a single delta.
	for (u32 i = 0; i < tx->ndeltas; i++) {
		fs_zone_delta &d = tx->deltas[i];
		if (d.zone == zone) {
			d.delta += delta;
			// Example: -5 and then +3 with aux 10 leaves delta -2 with aux 10; aux stays NO_AUX
			// until a positive delta arrives, and later positive deltas do not replace it.
			if (d.aux == NO_AUX && delta > 0)
				d.aux = aux;
			return;
		}
	}
	if (tx->ndeltas == tx->deltas_cap)
		grow(tx->deltas, tx->deltas_cap, tx->deltas_inline);
	tx->deltas[tx->ndeltas++] = {zone, delta, delta > 0 ? aux : NO_AUX};
}

// ---- segment values --------------------------------------------------------------

// A decoded segment value.
struct seg_words {
	u64 w[FS_MAX_WORDS];
	u32 n = 0;
};

// Decodes a stored value: 1 to 32 words, sorted and not overlapping inside
// the segment; anything else is corrupt metadata.
int decode_words(const void *val, u32 len, seg_words &out)
{
	// A valid value holds 1 to 32 whole 8-byte words, so its length is 8 to 256 and a multiple of
	// 8.
	if (len == 0 || len > FS_MAX_WORDS * 8 || len % 8)
		return -STOR_ERR_FS_CORRUPT;
	out.n = len / 8;
	memcpy(out.w, val, len);
	u32 prev_end = 0;
	for (u32 i = 0; i < out.n; i++) {
		const u64 w = out.w[i];
		// prev_end starts at 0, and each word must begin at or after the previous word's end and
		// end within the 32-page segment.
		if (word_first(w) < prev_end || word_end(w) > FS_SEG_PAGES)
			return -STOR_ERR_FS_CORRUPT;
		prev_end = word_end(w);
	}
	return 0;
}

// 1 with the decoded value, 0 when absent, or an error.
int read_segment(lsm_iter *it, u64 lo, u64 hi, seg_words &out)
{
	// An exact lookup gives 1 when found, 0 when absent and a negative error, and those pass
	// straight to the caller.
	int rc = lsm_iter_lookup(it, LSM_ITER_EXACT, lo, hi, 0, 0);
	if (rc <= 0)
		return rc;
	rc = decode_words(it->item.val, it->item.len, out);
	return rc < 0 ? rc : 1;
}

// Cuts pages [a, a + c) out of the words and inserts `nw` there when
// `has_new` (a word may be 0: page 0, first page 0, one page).
// The negative deltas go to `drop` as (phys, pages) per overlapping word.
// -STOR_ERR_FS_CORRUPT when the result exceeds 32 words.
int copy_and_replace(const seg_words &old, u32 a, u32 c, bool has_new, u64 nw, seg_words &out,
		     u64 drop_phys[], u32 drop_pages[], u32 &ndrop)
{
	const u32 b = a + c;
	// Each old word can split into a head and a tail around the cut, and one new word is added, so
	// 2 * 32 + 1 slots always suffice before the 32-word limit is checked.
	u64 tmp[2 * FS_MAX_WORDS + 1];
	u32 n = 0;
	ndrop = 0;
	bool placed = !has_new;
	for (u32 i = 0; i < old.n; i++) {
		const u64 w = old.w[i];
		const u32 f = word_first(w), e = word_end(w);
		const u64 p = word_phys(w);
		// Words that end at or before the cut are copied unchanged, which keeps the output sorted
		// by first page.
		if (e <= a) {
			tmp[n++] = w;
			continue;
		}
		// The new word goes in front of the first old word that starts inside or after the cut.
		if (!placed && f >= a) {
			tmp[n++] = nw;
			placed = true;
		}
		if (f >= b) {
			if (!placed) {
				tmp[n++] = nw;
				placed = true;
			}
			tmp[n++] = w;
			continue;
		}
		// Example: one word covering pages 0..31 from phys P with a = 10, c = 4 gives a head of
		// pages 0..9 from P, then the new word, then a tail of pages 14..31 from P + 14, and a
		// drop of 4 pages charged to P.
		if (f < a)
			tmp[n++] = make_word(p, f, a - f);
		if (!placed) {
			tmp[n++] = nw;
			placed = true;
		}
		// The dropped pages are recorded against the word's starting physical page; callers use it
		// only to find the zone.
		drop_phys[ndrop] = p;
		drop_pages[ndrop++] = std::min(e, b) - std::max(f, a);
		if (e > b)
			tmp[n++] = make_word(p + (b - f), b, e - b);
	}
	if (!placed)
		tmp[n++] = nw;
	if (n > FS_MAX_WORDS)
		return -STOR_ERR_FS_CORRUPT;
	memcpy(out.w, tmp, n * 8);
	out.n = n;
	return 0;
}

int seg_add_extent(lsm_iter *it, u64 id, u32 seg, u64 word, fs_db_transaction *tx)
{
	const fs_db_key k = seg_key(id, seg);
	seg_words old, nv;
	int rc = read_segment(it, k.lo, k.hi, old);
	if (rc < 0)
		return rc;
	// An absent segment takes the word alone, and there are no old pages to subtract.
	if (rc == 0) {
		nv.w[0] = word;
		nv.n = 1;
	} else if (word_first(word) == 0 && word_pages(word) == FS_SEG_PAGES) {
		for (u32 i = 0; i < old.n; i++)
			tx_delta(tx, zone_of(tx, word_phys(old.w[i])), -s32(word_pages(old.w[i])), 0);
		nv.w[0] = word;
		nv.n = 1;
	} else {
		u64 dp[FS_MAX_WORDS];
		u32 dn[FS_MAX_WORDS], nd;
		rc = copy_and_replace(old, word_first(word), word_pages(word), true, word, nv, dp, dn, nd);
		if (rc < 0)
			return rc;
		for (u32 i = 0; i < nd; i++)
			tx_delta(tx, zone_of(tx, dp[i]), -s32(dn[i]), 0);
	}
	// Only negative deltas are added here; fs_db_add_extent adds the positive delta for the whole
	// extent once.
	tx_put(tx, k.lo, k.hi, nv.w, nv.n * 8);
	return 0;
}

// Zeroes pages [a, a + c) of one segment.
int seg_add_zero_extent(lsm_iter *it, u64 id, u32 seg, u32 a, u32 c, fs_db_transaction *tx)
{
	const fs_db_key k = seg_key(id, seg);
	seg_words old, nv;
	int rc = read_segment(it, k.lo, k.hi, old);
	// An absent segment has nothing to zero and returns 0.
	if (rc <= 0)
		return rc;
	u64 dp[FS_MAX_WORDS];
	u32 dn[FS_MAX_WORDS], nd;
	rc = copy_and_replace(old, a, c, false, 0, nv, dp, dn, nd);
	if (rc < 0)
		return rc;
	for (u32 i = 0; i < nd; i++)
		tx_delta(tx, zone_of(tx, dp[i]), -s32(dn[i]), 0);
	// When the cut removes every word, nv.n is 0 and the zero-length put deletes the segment key.
	tx_put(tx, k.lo, k.hi, nv.w, nv.n * 8);
	return 0;
}

// Removes the object's segments s0..s1 that exist.
int delete_segments(lsm_iter *it, u64 id, u32 s0, u32 s1, fs_db_transaction *tx)
{
	const fs_db_key a = seg_key(id, s0), b = seg_key(id, s1);
	// Walks every segment key from s0 to s1 inclusive; the loop ends with 0 when no more keys
	// exist or with an iterator error.
	int rc = lsm_iter_lookup(it, LSM_ITER_FIRST_GE, a.lo, a.hi, b.lo, b.hi);
	for (; rc == 1; rc = lsm_iter_lookup_next(it)) {
		seg_words old;
		const lsm_key k = it->item.key;
		// A malformed stored value stops the walk with -STOR_ERR_FS_CORRUPT; the changes already
		// added stay in the transaction.
		int vr = decode_words(it->item.val, it->item.len, old);
		if (vr < 0)
			return vr;
		for (u32 i = 0; i < old.n; i++)
			tx_delta(tx, zone_of(tx, word_phys(old.w[i])), -s32(word_pages(old.w[i])), 0);
		tx_put(tx, k.lo, k.hi, nullptr, 0);
	}
	return rc;
}

// ---- zone-usage cache ---------------------------------------------------------------

fs_usage_entry *cache_find(fs_db_reverse_mapping *c, u32 zone)
{
	// The tree holds only valid entries, ordered by zone number.
	rb_node *n = c->tree.rb_node;
	while (n) {
		fs_usage_entry *e = rb_entry(n, fs_usage_entry, rb);
		if (zone == e->zone)
			return e;
		n = zone < e->zone ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

void cache_insert(fs_db_reverse_mapping *c, fs_usage_entry *e)
{
	rb_node **link = &c->tree.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = e->zone < rb_entry(parent, fs_usage_entry, rb)->zone ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&e->rb, parent, link);
	rb_insert_fixup(&c->tree, &e->rb);
}

void cache_drop(fs_db_reverse_mapping *c, u32 zone)
{
	// A dropped entry is moved to the tail of the LRU list, so the next miss reuses it first.
	fs_usage_entry *e = cache_find(c, zone);
	if (!e)
		return;
	rb_delete(&c->tree, &e->rb);
	e->valid = false;
	ruk_list_del(&e->lru);
	ruk_list_add_tail(&e->lru, &c->lru);
}

// The cache entry of the zone, read from the tree on a miss.
int cache_get(fs_db_reverse_mapping *c, lsm_db *db, u32 zone, fs_usage_entry **out)
{
	fs_usage_entry *e = cache_find(c, zone);
	if (!e) {
		lsm_iter it;
		lsm_iter_init(&it, db);
		// An absent usage key means the zone has 0 used pages.
		int rc = lsm_iter_lookup(&it, LSM_ITER_EXACT, zone, FS_KEY_ZONE_USAGE, 0, 0);
		u32 used = 0;
		if (rc == 1) {
			RUK_BUG_ON(it.item.len != 4);
			memcpy(&used, it.item.val, 4);
		}
		lsm_iter_fini(&it);
		// On a lookup error the cache is left untouched.
		if (rc < 0)
			return rc;
		// A miss takes the least recently used entry from the tail and, when it still caches
		// another zone, first removes it from the tree.
		e = ruk_list_entry(c->lru.prev, fs_usage_entry, lru);
		if (e->valid)
			rb_delete(&c->tree, &e->rb);
		e->zone = zone;
		e->used = used;
		e->valid = true;
		cache_insert(c, e);
	}
	// Hits and misses both move the entry to the front, which keeps the list most recent first.
	ruk_list_del(&e->lru);
	ruk_list_add(&e->lru, &c->lru);
	*out = e;
	return 0;
}

// ---- reverse-map builders --------------------------------------------------------------

void builder_reset(fs_rmap_builder *b)
{
	b->zone = FS_NO_ZONE;
	b->count = 0;
}

void builder_put(fs_rmap_builder *b, fs_db_transaction *tx)
{
	tx_put(tx, b->rec_lo, FS_KEY_PHYS_SEG, b->e, b->count * u32(sizeof(fs_rmap_entry)));
}

// Folds the segment key into the builder's record for `zone`; a new record
// takes key lo k, and k moves on.
void builder_add(fs_rmap_builder *b, u32 zone, u64 &k, u64 lo, u64 hi, fs_db_transaction *tx)
{
	// A different zone starts a new record under key lo k and advances k; the previous record's
	// puts stay in the transaction.
	if (b->zone != zone) {
		b->zone = zone;
		b->rec_lo = k++;
		b->count = 1;
		b->e[0] = {lo, hi, 0};
		builder_put(b, tx);
		return;
	}
	// Searches from the newest entry back for one with the same hi that can cover lo.
	for (u32 i = b->count; i-- > 0;) {
		fs_rmap_entry &e = b->e[i];
		const u64 s = e.lo, n = e.n;
		if (e.hi != hi)
			continue;
		// A key already inside lo .. lo + n needs no change and no new put.
		if (lo >= s && lo <= s + n)
			return;
		// Extends an entry upward across a gap of at most 16 while the span stays under 256 so n
		// fits a u8: s = 100, n = 0, lo = 110 gives n = 10.
		if (lo > s && lo - s <= n + 16 && lo - s < 256) {
			e.n = u8(lo - s);
			builder_put(b, tx);
			return;
		}
		// Extends an entry downward by at most 16 keys, with the total span at most 255.
		if (lo < s && s - lo <= 16 && s + n - lo <= 255) {
			e.lo = lo;
			e.n = u8(s + n - lo);
			builder_put(b, tx);
			return;
		}
	}
	// When 32 entries are full, the record is left as it is and a new one starts under the next
	// key.
	if (b->count < 32) {
		b->e[b->count++] = {lo, hi, 0};
	} else {
		b->rec_lo = k++;
		b->count = 1;
		b->e[0] = {lo, hi, 0};
	}
	// Every change puts the builder's whole record value again.
	builder_put(b, tx);
}

// Deletes every physical-segment record of the zone and resets its builders.
int tx_drop_phy_segs(fs_db_reverse_mapping *c, u32 zone, fs_db_transaction *tx)
{
	RUK_TRACE(7, "#%u", zone);
	// Record keys have the physical page as their lo, so the zone's records are those with lo
	// between its first and last page.
	const u64 first = u64(zone) * tx->info->zone_size;
	const u64 last = first + tx->info->zone_size - 1;
	lsm_iter it;
	lsm_iter_init(&it, tx->db);
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, first, FS_KEY_PHYS_SEG, last,
				 FS_KEY_PHYS_SEG);
	for (; rc == 1; rc = lsm_iter_lookup_next(&it))
		tx_put(tx, it.item.key.lo, it.item.key.hi, nullptr, 0);
	lsm_iter_fini(&it);
	if (rc < 0) {
		RUK_TRACE(7, "physical segment query failed with code %d", rc);
		return rc;
	}
	// The builders that target the zone are reset, so the next addition starts a fresh record
	// instead of extending a deleted one.
	fs_db_clear_phys_seg_cache(c, zone);
	return 0;
}

// Committing a transaction: zone-usage keys for every delta, in order.
int apply_usage(fs_db_reverse_mapping *c, fs_db_transaction *tx)
{
	for (u32 i = 0; i < tx->ndeltas; i++) {
		fs_zone_delta &d = tx->deltas[i];
		// A zero net delta leaves both the usage key and the cache as they are.
		if (d.delta == 0)
			continue;
		fs_usage_entry *e;
		int rc = cache_get(c, tx->db, d.zone, &e);
		if (rc == 0) {
			const s64 now = s64(e->used) + d.delta;
			RUK_BUG_ON(now < 0);
			// From here on aux holds the usage before this transaction rather than the first new
			// page index.
			d.aux = e->used;
			e->used = u32(now);
			const u32 v = u32(now);
			// A usage of 0 deletes the usage key instead of storing a zero.
			tx_put(tx, d.zone, FS_KEY_ZONE_USAGE, &v, now ? 4 : 0);
			// Only a zone emptied by a negative delta loses its physical-segment records.
			if (d.delta < 0 && now == 0)
				rc = tx_drop_phy_segs(c, d.zone, tx);
		}
		// Entries 0..i were already changed in the cache; dropping them makes the next read reload
		// the committed value from the tree.
		if (rc < 0) {
			// The cached values of this transaction never reach the tree.
			for (u32 j = 0; j <= i; j++)
				cache_drop(c, tx->deltas[j].zone);
			return rc;
		}
	}
	return 0;
}

// Index of the table entry whose range starts at or below idx, or -1.
int reloc_find(std::span<const fs_reloc_entry> t, u32 idx)
{
	// upper_bound finds the first entry starting above idx, and the entry before it is the match:
	// starts 0, 10, 20 with idx 15 give index 1, and idx below the first start gives -1.
	auto it = std::upper_bound(t.begin(), t.end(), idx,
				   [](u32 v, const fs_reloc_entry &e) { return v < e.src_index; });
	return it == t.begin() ? -1 : int(it - t.begin() - 1);
}

// Swaps the given words for stored words of the same place, forwards.
int seg_replace_extents(seg_words &cur, const u64 *words, u32 n, fs_db_transaction *tx)
{
	u64 old_phys[FS_MAX_WORDS];
	u32 pos = 0;
	for (u32 i = 0; i < n; i++) {
		// The top 16 bits hold the first page and the length, so a replacement must cover exactly
		// the same pages as the stored word it swaps.
		const u64 tag = words[i] >> 48;
		// pos only moves forward, so the given words must follow the stored order; a tag that is
		// not found is treated as corrupt.
		while (pos < cur.n && cur.w[pos] >> 48 != tag)
			pos++;
		if (pos == cur.n) {
			RUK_TRACE(7, "some extents was not found");
			return -STOR_ERR_FS_CORRUPT;
		}
		old_phys[i] = word_phys(cur.w[pos]);
		cur.w[pos++] = words[i];
	}
	for (u32 i = 0; i < n; i++) {
		const u64 np = word_phys(words[i]);
		const s32 len = s32(word_pages(words[i]));
		// Each moved word adds its pages to the new zone, with its page index as aux, and
		// subtracts them from the old zone.
		tx_delta(tx, zone_of(tx, np), len, index_in_zone(tx, np));
		tx_delta(tx, zone_of(tx, old_phys[i]), -len, 0);
	}
	return 0;
}

} // namespace

// ---- public interface -------------------------------------------------------------------

void fs_db_transaction_init(fs_db_transaction *tx, lsm_db *db, const stor_info *info)
{
	tx->db = db;
	tx->info = info;
	tx->items = tx->items_inline;
	tx->nitems = 0;
	// The capacities match the inline arrays, and grow doubles them from there.
	tx->items_cap = 4;
	tx->deltas = tx->deltas_inline;
	tx->ndeltas = 0;
	tx->deltas_cap = 8;
	tx->buf = tx->buf_inline;
	tx->buf_used = 0;
	tx->buf_cap = sizeof tx->buf_inline;
	tx->heap_bufs = nullptr;
}

void fs_db_transaction_free(fs_db_transaction *tx)
{
	if (tx->items != tx->items_inline)
		ruk_free(tx->items);
	if (tx->deltas != tx->deltas_inline)
		ruk_free(tx->deltas);
	while (tx->heap_bufs) {
		void **hb = static_cast<void **>(tx->heap_bufs);
		tx->heap_bufs = *hb;
		ruk_free(hb);
	}
	// Re-initialising keeps the same database and geometry, so the transaction can be reused.
	fs_db_transaction_init(tx, tx->db, tx->info);
}

void fs_db_reverse_mapping_init(fs_db_reverse_mapping *c)
{
	c->tree = RB_ROOT_INIT;
	ruk_list_init(&c->lru);
	// Every entry starts invalid on the LRU list, so the first 64 misses fill them from the tail.
	for (fs_usage_entry &e : c->ent) {
		e.valid = false;
		e.zone = FS_NO_ZONE;
		e.used = 0;
		ruk_list_add_tail(&e.lru, &c->lru);
	}
	builder_reset(&c->write_b);
	builder_reset(&c->reloc_b);
}

int fs_db_add_extent(u64 id, const fs_extent *ext, fs_db_transaction *tx)
{
	RUK_BUG_ON(ext->phys >= FS_PHYS_LIMIT || ext->phys + ext->pages > FS_PHYS_LIMIT);
	RUK_ASSERT(ext->pages > 0);
	// The extent must lie in one zone, because a single positive delta is charged to the zone of
	// its first page.
	RUK_ASSERT(zone_of(tx, ext->phys) == zone_of(tx, ext->phys + ext->pages - 1));
	lsm_iter it;
	lsm_iter_init(&it, tx->db);
	u32 page = ext->logical, left = ext->pages;
	u64 phys = ext->phys;
	int rc = 0;
	// The loop stops at the first error; the changes already added stay in the transaction.
	while (left && rc == 0) {
		// Splits the extent at segment boundaries: logical 30 with 5 pages gives 2 pages at offset
		// 30 of segment 0, then 3 pages at offset 0 of segment 1.
		const u32 off = page % FS_SEG_PAGES;
		const u32 piece = std::min(left, FS_SEG_PAGES - off);
		rc = seg_add_extent(&it, id, page / FS_SEG_PAGES, make_word(phys, off, piece), tx);
		page += piece;
		phys += piece;
		left -= piece;
	}
	lsm_iter_fini(&it);
	if (rc < 0)
		return rc;
	tx_delta(tx, zone_of(tx, ext->phys), s32(ext->pages), index_in_zone(tx, ext->phys));
	return 0;
}

int fs_db_add_zero_extent(u64 id, u32 first, u32 pages, fs_db_transaction *tx)
{
	if (pages == 0)
		return 0;
	// end is computed in 64 bits so that first + pages cannot wrap around.
	const u64 end = u64(first) + pages;
	u32 s0 = first / FS_SEG_PAGES;
	u32 s1 = u32((end - 1) / FS_SEG_PAGES);
	lsm_iter it;
	lsm_iter_init(&it, tx->db);
	int rc = 0;
	if (s0 == s1) {
		rc = seg_add_zero_extent(&it, id, s0, first % FS_SEG_PAGES, pages, tx);
	} else {
		// Example: first 30 and 70 pages give end 100 and segments 0..3; pages 30..31 of segment 0
		// are zeroed, segments 1..2 are deleted, and pages 0..3 of segment 3 are zeroed.
		const u32 head = first % FS_SEG_PAGES, tail = u32(end % FS_SEG_PAGES);
		// When head is 0 the first segment is covered whole and falls into the deletion range.
		if (head) {
			rc = seg_add_zero_extent(&it, id, s0, head, FS_SEG_PAGES - head, tx);
			s0++;
		}
		if (tail)
			s1--;
		if (rc == 0 && s0 <= s1)
			rc = delete_segments(&it, id, s0, s1, tx);
		if (rc == 0 && tail)
			rc = seg_add_zero_extent(&it, id, s1 + 1, 0, tail, tx);
	}
	lsm_iter_fini(&it);
	return rc;
}

int fs_db_add_reverse_map(fs_db_reverse_mapping *c, const fs_extent *ext, fs_db_transaction *tx)
{
	if (ext) {
		const u32 zone = zone_of(tx, ext->phys);
		u64 k = ext->phys;
		// The count is taken first so the loop reads only the segment items that already exist,
		// not the records builder_add appends.
		const u32 n = tx->nitems;
		for (u32 i = 0; i < n; i++) {
			const lsm_key key = tx->items[i].key;
			if (is_seg_key(key.hi))
				builder_add(&c->write_b, zone, k, key.lo, key.hi, tx);
		}
	}
	return apply_usage(c, tx);
}

int fs_db_add_segment_reverse_map(fs_db_reverse_mapping *c, u64 lo, u64 hi, fs_db_transaction *tx)
{
	for (u32 i = 0; i < tx->ndeltas; i++) {
		const fs_zone_delta d = tx->deltas[i];
		if (d.delta <= 0)
			continue;
		// The record key is the zone's first page plus the first new page index kept in aux.
		u64 k = u64(d.zone) * tx->info->zone_size + d.aux;
		builder_add(&c->reloc_b, d.zone, k, lo, hi, tx);
	}
	return apply_usage(c, tx);
}

int fs_db_relocate_segment(u64 lo, u64 hi, u32 src_zone, const fs_reloc_entry *table, u32 entries,
			   fs_db_transaction *tx, u64 *words_out)
{
	RUK_BUG_ON(!is_seg_key(hi));
	lsm_iter it;
	lsm_iter_init(&it, tx->db);
	seg_words cur;
	int rc = read_segment(&it, lo, hi, cur);
	lsm_iter_fini(&it);
	// An absent segment returns 0, the same as a segment with nothing in the zone.
	if (rc <= 0)
		return rc;
	const std::span<const fs_reloc_entry> t(table, entries);
	u32 moved = 0, sum = 0;
	for (u32 i = 0; i < cur.n; i++) {
		const u64 w = cur.w[i];
		const u64 p = word_phys(w);
		if (zone_of(tx, p) != src_zone)
			continue;
		const u32 idx = index_in_zone(tx, p);
		const int j = reloc_find(t, idx);
		// Each word in the source zone must lie wholly inside one table entry.
		RUK_BUG_ON(j < 0 || idx >= t[j].src_index + t[j].pages);
		const fs_reloc_entry &e = t[j];
		RUK_BUG_ON(idx + word_pages(w) > e.src_index + e.pages);
		// The word keeps its offset within the entry: src_index 100 with new_phys N maps index 104
		// to N + 4.
		const u64 np = e.new_phys + (idx - e.src_index);
		const u64 nw = make_word(np, word_first(w), word_pages(w));
		cur.w[i] = nw;
		tx_delta(tx, zone_of(tx, np), s32(word_pages(w)), index_in_zone(tx, np));
		RUK_BUG_ON(moved >= FS_MAX_WORDS);
		words_out[moved++] = nw;
		sum += word_pages(w);
	}
	if (moved == 0)
		return 0;
	// One negative delta for all moved pages is charged to the source zone.
	tx_delta(tx, src_zone, -s32(sum), 0);
	tx_put(tx, lo, hi, cur.w, cur.n * 8);
	return int(moved * 8);
}

int fs_db_replace_segment_extents(u64 lo, u64 hi, const u64 *words, u32 len, fs_db_transaction *tx)
{
	// These come from a journal record: bad ones are corrupt metadata.
	if (len == 0 || len > FS_MAX_WORDS * 8 || len % 8 || !is_seg_key(hi))
		return -STOR_ERR_FS_CORRUPT;
	lsm_iter it;
	lsm_iter_init(&it, tx->db);
	seg_words cur;
	int rc = read_segment(&it, lo, hi, cur);
	lsm_iter_fini(&it);
	if (rc < 0)
		return rc;
	// A replacement needs a stored segment; an absent one gives -RUK_ERR_NOTFOUND.
	if (rc == 0)
		return -RUK_ERR_NOTFOUND;
	rc = seg_replace_extents(cur, words, len / 8, tx);
	if (rc < 0)
		return rc;
	tx_put(tx, lo, hi, cur.w, cur.n * 8);
	return 0;
}

int fs_db_get_extents(lsm_db *db, u64 id, u32 first, u32 pages, fs_extent *out, u32 max, bool merge, bool *more)
{
	*more = false;
	if (pages == 0)
		return 0;
	const u64 end = u64(first) + pages;
	const fs_db_key a = seg_key(id, first / FS_SEG_PAGES);
	const fs_db_key b = seg_key(id, u32((end - 1) / FS_SEG_PAGES));
	lsm_iter it;
	lsm_iter_init(&it, db);
	u32 cnt = 0;
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, a.lo, a.hi, b.lo, b.hi);
	for (; rc == 1; rc = lsm_iter_lookup_next(&it)) {
		seg_words sw;
		rc = decode_words(it.item.val, it.item.len, sw);
		if (rc < 0)
			break;
		// The segment number times 32 gives the logical page of the segment's page 0.
		const u64 base = u64(key_segment({it.item.key.lo, it.item.key.hi})) * FS_SEG_PAGES;
		for (u32 i = 0; i < sw.n; i++) {
			u64 u = base + word_first(sw.w[i]);
			u64 ue = u + word_pages(sw.w[i]);
			u64 p = word_phys(sw.w[i]);
			if (u >= end)
				break;
			if (ue <= first)
				continue;
			// A word that starts before the range is clipped: logical 60..70 from phys P with
			// first 64 becomes 64..70 from P + 4.
			if (u < first) {
				p += first - u;
				u = first;
			}
			ue = std::min(ue, end);
			const u32 n = u32(ue - u);
			if (cnt) {
				fs_extent &l = out[cnt - 1];
				// With merge set, logically adjacent extents join even when they are not
				// physically contiguous, and then only phys of the first piece is kept.
				if (l.logical + l.pages == u && (merge || l.phys + l.pages == p)) {
					l.pages += n;
					continue;
				}
			}
			// A full output sets *more and returns the count so far; a later call can continue
			// after it.
			if (cnt == max) {
				*more = true;
				lsm_iter_fini(&it);
				return int(cnt);
			}
			out[cnt++] = {u32(u), n, p};
		}
	}
	lsm_iter_fini(&it);
	// A decoding error ends the loop with rc negative and is returned instead of the count.
	return rc < 0 ? rc : int(cnt);
}

int fs_db_lookup_object(lsm_db *db, u64 *id, u64 max_id)
{
	// Searches from segment 0 of *id up to the last segment of max_id, so the first key found
	// belongs to the lowest object in that range.
	const fs_db_key a = seg_key(*id, 0), b = seg_key(max_id, FS_MAX_SEGMENT);
	lsm_iter it;
	lsm_iter_init(&it, db);
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, a.lo, a.hi, b.lo, b.hi);
	if (rc == 1)
		*id = key_object({it.item.key.lo, it.item.key.hi});
	lsm_iter_fini(&it);
	return rc;
}

int fs_db_write_meta(u32 key, const void *bytes, u32 len, fs_db_transaction *tx)
{
	if (len > FS_META_MAX)
		return -RUK_ERR_INVAL;
	// A length of 0 deletes the metadata key.
	tx_put(tx, key, FS_KEY_META, bytes, len);
	return 0;
}

int fs_db_read_meta(lsm_db *db, u32 key, void *buf, u32 len)
{
	lsm_iter it;
	lsm_iter_init(&it, db);
	int rc = lsm_iter_lookup(&it, LSM_ITER_EXACT, key, FS_KEY_META, 0, 0);
	if (rc == 1) {
		// A longer value is cut to len bytes, and the copied count is returned.
		rc = int(std::min(len, it.item.len));
		memcpy(buf, it.item.val, u32(rc));
	}
	lsm_iter_fini(&it);
	return rc;
}

int fs_db_get_zone_used_pages(fs_db_reverse_mapping *c, lsm_db *db, u32 zone, u32 *used)
{
	fs_usage_entry *e;
	int rc = cache_get(c, db, zone, &e);
	if (rc == 0)
		*used = e->used;
	return rc;
}

void fs_db_clear_phys_seg_cache(fs_db_reverse_mapping *c, u32 zone)
{
	// Only builders that target this zone are reset; the other builder's record continues.
	if (c->write_b.zone == zone)
		builder_reset(&c->write_b);
	if (c->reloc_b.zone == zone)
		builder_reset(&c->reloc_b);
}
