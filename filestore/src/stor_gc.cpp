// Data collector of the file store. It keeps a table of partly used data
// zones scored by their free pages and picks zones from it by score and
// age. The collector owns the data-GC journal (0x500) and its zone callback.
// Its worker compacts the best zones and keeps cleaning active while space
// can still be freed, so that writers short of space wait instead of failing.
#include "stor_gc_int.h"

#include <vector>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "fs_alloc_tags.h"
#include "ruk/clock.h"
#include "ruk/co.h"
#include "ruk/log.h"

namespace {

// Trace names of the collector's steps. A helper that traces for its step
// uses the step's name, which readers of the log know, not its own.
constexpr char trace_free_cached_zone[] = "gc_free_cached_zone";
constexpr char trace_tx_query_extents[] = "gc_tx_query_extents";
constexpr char trace_tx_copy_data[] = "gc_tx_copy_data";
constexpr char trace_process_zone[] = "gc_process_zone";
constexpr char trace_process_zone_for_rewrite[] = "gc_process_zone_for_rewrite";

using co_lock = ruk::co_mutex_guard;

ruk_alloc_site site_entries, site_held;

// A GC-journal zone finished while a compaction copies.
struct held_zone {
	ruk_list_head link;
	stor_journal_zone zone;
};

// Free percent from which a row applies: minimum score, and the rescan's
// (maximum cached, score threshold) limits.
struct gc_level {
	u32 from;
	u32 min_score;
	u32 max_cached;
	u32 threshold_limit;
};
constexpr std::array<gc_level, 6> gc_levels{{
	{51, 750, 512, 750},
	{31, 500, 768, 500},
	{26, 500, 768, 500},
	{11, 250, 922, 250},
	{6, 100, 1024, 100},
	{0, 50, 1024, 50},
}};

const gc_level &level_of(u32 free_percent)
{
	for (const gc_level &l : gc_levels)
		if (free_percent >= l.from)
			return l;
	return gc_levels.back();
}

u64 sat_sub(u64 a, u64 b) { return a > b ? a - b : 0; }

stor_gc_cached_zone *by_zone_of(rb_node *n) { return rb_entry(n, stor_gc_cached_zone, zone_node); }
stor_gc_cached_zone *by_score_of(rb_node *n) { return rb_entry(n, stor_gc_cached_zone, score_node); }
stor_gc_cached_zone *by_link_of(ruk_list_head *n) { return ruk_container_of(n, stor_gc_cached_zone, link); }

void insert_by_zone(stor_gc *gc, stor_gc_cached_zone *e)
{
	rb_node **p = &gc->by_zone.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		p = e->zone < by_zone_of(parent)->zone ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&e->zone_node, parent, p);
	rb_insert_fixup(&gc->by_zone, &e->zone_node);
}

// Ordered by score, then zone, so that equal scores keep a stable order.
void insert_by_score(stor_gc *gc, stor_gc_cached_zone *e)
{
	rb_node **p = &gc->by_score.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		const stor_gc_cached_zone *o = by_score_of(parent);
		const bool left = e->score != o->score ? e->score < o->score : e->zone < o->zone;
		p = left ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&e->score_node, parent, p);
	rb_insert_fixup(&gc->by_score, &e->score_node);
}

// Unlinks a scored entry from the score tree and the age list.
void unscore(stor_gc *gc, stor_gc_cached_zone *e)
{
	rb_delete(&gc->by_score, &e->score_node);
	ruk_list_del(&e->link);
	gc->nr_scored--;
}

void release_entry(stor_gc *gc, stor_gc_cached_zone *e)
{
	e->state = GC_ENTRY_FREE;
	e->bitmap = nullptr;
	e->crc = nullptr;
	ruk_list_add(&e->link, &gc->free_list);
}

// Takes a scored entry out of the table and back onto the free list.
void free_scored(stor_gc *gc, stor_gc_cached_zone *e)
{
	unscore(gc, e);
	rb_delete(&gc->by_zone, &e->zone_node);
	release_entry(gc, e);
	ruk_trace(7, trace_free_cached_zone, "#%u, %u zones cached", e->zone, gc->nr_scored);
}

// A free entry, or the lowest-scored one evicted when it scores below
// `score` (the threshold then rises to its score); null when the table is
// full of entries at least as good, the threshold rising to `score`.
stor_gc_cached_zone *take_entry(stor_gc *gc, u32 score)
{
	if (!ruk_list_empty(&gc->free_list)) {
		stor_gc_cached_zone *e = by_link_of(ruk_list_first(&gc->free_list));
		ruk_list_del(&e->link);
		return e;
	}
	rb_node *low = rb_first(&gc->by_score);
	if (!low || by_score_of(low)->score >= score) {
		gc->score_threshold = std::max(gc->score_threshold, score);
		return nullptr;
	}
	stor_gc_cached_zone *e = by_score_of(low);
	gc->score_threshold = std::max(gc->score_threshold, e->score);
	free_scored(gc, e);
	ruk_list_del(&e->link);
	return e;
}

// Gives a rewrite entry's buffers and zone lock back.
void drop_rewrite(stor_gc *gc, stor_gc_cached_zone *e)
{
	ruk_list_del(&e->link);
	rb_delete(&gc->by_zone, &e->zone_node);
	gc->nr_rewrite--;
	ruk_free(e->bitmap);
	stor_page_free(e->crc);
	const u32 zone = e->zone;
	release_entry(gc, e);
	if (gc->fs) {
		stor_journal *dj = gc->fs->data_journal;
		kv_storage_unlock_zone(dj, u64(zone) * gc->fs->engine.info.zone_size);
	}
}

void set_cleaning(stor_gc *gc, u32 active)
{
	if (gc->cleaning_active == active)
		return;
	gc->cleaning_active = active;
	if (gc->fs)
		stor_space_cleaning_notify(&gc->fs->engine.zones, active);
}

// STOR_ZONE_OP_FINISHED forgets the zone's last sequence (the collector's records are
// committed with the data journal); every op then goes on to the data
// journal's slot callback, so these zones are committed and freed like
// data-journal zones. While a compaction copies, finished zones are held
// back until its relocations are written.
int gc_zone_cb(int op, u32 id, stor_journal_zone *zone, void *user)
{
	auto *gc = static_cast<stor_gc *>(user);
	stor_journal *dj = gc->fs->data_journal;
	if (op == STOR_ZONE_OP_FINISHED) {
		zone->last_seq = 0;
		if (gc->copying) {
			auto *h = static_cast<held_zone *>(__ruk_malloc(&site_held, "stor_gc:held", 1, sizeof(held_zone)));
			h->zone = *zone;
			ruk_list_add_tail(&h->link, &gc->held);
			return 0;
		}
	}
	return dj->zone_cb(op, id, zone, dj->zone_cb_user);
}

} // namespace

u32 stor_gc_score(u32 zone_pages, u32 used)
{
	const u32 usable = fs_zone_usable_pages(zone_pages);
	if (used > usable)
		ruk_fatal("stor_gc_score: %u used pages in a zone of %u usable pages", used, usable);
	return u32(u64(usable - used) * 1000 / usable);
}

u32 gc_min_score(u32 free_percent) { return level_of(free_percent).min_score; }

u32 gc_min_age(u32 free_percent)
{
	return free_percent > 30 ? ((free_percent * 8000 - 240000) / 2) / 35 : 0;
}

bool gc_need_rescan(const stor_gc *gc, u32 free_percent)
{
	const gc_level &l = level_of(free_percent);
	return gc->score_threshold >= l.threshold_limit && gc->nr_scored < l.max_cached;
}

void gc_table_init(stor_gc *gc)
{
	ruk_co_mutex_init(&gc->mutex);
	ruk_co_cond_init_mutex(&gc->cond, &gc->mutex);
	ruk_list_init(&gc->held);
	ruk_list_init(&gc->free_list);
	ruk_list_init(&gc->age_list);
	ruk_list_init(&gc->rewrite_list);
	gc->by_zone = rb_root{};
	gc->by_score = rb_root{};
	gc->entries = static_cast<stor_gc_cached_zone *>(__ruk_zmalloc(
		&site_entries, GC_TAG_CACHED_ZONES, 1, sizeof(stor_gc_cached_zone) * STOR_GC_CACHED_ZONES));
	for (u32 i = STOR_GC_CACHED_ZONES; i-- > 0;)
		ruk_list_add(&gc->entries[i].link, &gc->free_list);
	gc->nr_scored = gc->nr_rewrite = 0;
	gc->score_threshold = 0;
	gc->cleaning_active = 0;
	gc->activity = gc->idle_activity = 0;
	gc->idle_drove = 0;
	gc->compaction_zone = STOR_NO_ZONE;
}

void gc_table_fini(stor_gc *gc)
{
	if (!gc->entries)
		return;
	for (u32 i = 0; i < STOR_GC_CACHED_ZONES; i++) {
		stor_gc_cached_zone &e = gc->entries[i];
		if (e.state == GC_ENTRY_REWRITE) {
			ruk_free(e.bitmap);
			stor_page_free(e.crc);
		}
	}
	ruk_free(gc->entries);
	gc->entries = nullptr;
}

stor_gc_cached_zone *gc_find_zone(stor_gc *gc, u32 zone)
{
	rb_node *n = gc->by_zone.rb_node;
	while (n) {
		stor_gc_cached_zone *e = by_zone_of(n);
		if (zone == e->zone)
			return e;
		n = zone < e->zone ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

void gc_update_cached_zone_at(stor_gc *gc, u32 zone, u32 score, bool forced, u64 now)
{
	if (score <= gc->score_threshold)
		return;
	co_lock l(&gc->mutex);
	if (gc->stopping)
		return;
	stor_gc_cached_zone *e = gc_find_zone(gc, zone);
	if (e) {
		if (e->state == GC_ENTRY_REWRITE || (!forced && e->score >= score))
			return;
		unscore(gc, e);
	} else {
		e = take_entry(gc, score);
		if (!e)
			return;
		e->zone = zone;
		e->state = GC_ENTRY_SCORED;
		insert_by_zone(gc, e);
	}
	e->score = score;
	e->time = now;
	ruk_list_add_tail(&e->link, &gc->age_list);
	insert_by_score(gc, e);
	gc->nr_scored++;
}

void gc_update_cached_zone(stor_gc *gc, u32 zone, u32 score, bool forced)
{
	gc_update_cached_zone_at(gc, zone, score, forced, ruk_loop_time_ms());
}

void gc_unuse_cached_zone(stor_gc *gc, u32 zone)
{
	RUK_TRACE(7, "zone #%u is free", zone);
	co_lock l(&gc->mutex);
	if (gc->stopping)
		return;
	stor_gc_cached_zone *e = gc_find_zone(gc, zone);
	if (!e)
		return;
	if (e->state == GC_ENTRY_REWRITE)
		drop_rewrite(gc, e);
	else
		free_scored(gc, e);
}

void gc_drop_zone_locked(stor_gc *gc, u32 zone)
{
	stor_gc_cached_zone *e = gc_find_zone(gc, zone);
	if (e && e->state == GC_ENTRY_SCORED)
		free_scored(gc, e);
}

u32 gc_select_zone(stor_gc *gc, u32 free_percent, u64 now)
{
	rb_node *bn = rb_last(&gc->by_score);
	if (!bn) {
		RUK_TRACE(7, "no cached zones");
		return STOR_NO_ZONE;
	}
	const stor_gc_cached_zone *best = by_score_of(bn);
	const u32 min_score = gc_min_score(free_percent);
	const u32 min_age = gc_min_age(free_percent);
	const stor_gc_cached_zone *pick = nullptr;
	const char *how = "none";
	if (best->score >= min_score) {
		const u64 best_age = sat_sub(now, best->time);
		bool best_ok = false;
		u32 floor = min_score;
		u64 cutoff = 0;
		if (best_age < min_age) {
			cutoff = sat_sub(now, min_age);
		} else if (best_age > 4000 || ruk_list_empty(&gc->age_list)) {
			pick = best;
			how = "best";
		} else {
			best_ok = true;
			floor = std::max(min_score, 2 * best->score / 3);
			cutoff = sat_sub(now, std::max<u64>(4000, 2 * best_age));
		}
		if (!pick) {
			const stor_gc_cached_zone *kept = nullptr;
			u32 seen = 0;
			for (ruk_list_head *n = gc->age_list.next; n != &gc->age_list && seen < 64;
			     n = n->next, seen++) {
				const stor_gc_cached_zone *e = by_link_of(n);
				if (e->time > cutoff)
					break;
				if (e->score >= floor && (!kept || e->score > kept->score))
					kept = e;
			}
			if (kept) {
				pick = kept;
				how = "aged";
			} else if (best_ok) {
				pick = best;
				how = "best";
			}
		}
	}
	const stor_gc_cached_zone *shown = pick ? pick : best;
	RUK_TRACE(7, "#%u score=%u, age=%llu (min_score=%u, min_age=%u, threshold=%u, %u zones cached) %s",
		  shown->zone, shown->score, (unsigned long long)sat_sub(now, shown->time), min_score,
		  min_age, gc->score_threshold, gc->nr_scored, how);
	return pick ? pick->zone : STOR_NO_ZONE;
}

void gc_add_rewrite_zone(stor_gc *gc, u32 zone, u64 seq, u64 *bitmap, u32 *crc)
{
	co_lock l(&gc->mutex);
	stor_gc_cached_zone *e = gc_find_zone(gc, zone);
	RUK_BUG_ON(e && e->state == GC_ENTRY_REWRITE);
	if (e) {
		unscore(gc, e);
	} else {
		e = take_entry(gc, ~0u);
		RUK_BUG_ON(!e); // at most 8 rewrite entries in 1024
		e->zone = zone;
		insert_by_zone(gc, e);
	}
	e->state = GC_ENTRY_REWRITE;
	e->seq = seq;
	e->bitmap = bitmap;
	e->crc = crc;
	ruk_list_add_tail(&e->link, &gc->rewrite_list);
	gc->nr_rewrite++;
}

void gc_start_worker(stor_gc *gc);

void stor_gc_init(stor_gc *gc, fs_instance *fs)
{
	gc->fs = fs;
	gc->stopping = 0;
	gc->finished = 0;
	gc_table_init(gc);
	stor_journal_init(&gc->journal, FS_STREAM_DATA_GC_JOURNAL, fs->kv.key, fs->engine.disk,
			  &fs->kv.crypto, fs->data_journal->encrypted, true);
	stor_journal_set_zone_alloc_cb(&gc->journal, gc_zone_cb, gc);
}

void stor_gc_start(stor_gc *gc)
{
	GC_GUARD(gc->finished);
	RUK_TRACE(7, "stor_gc_start");
	fs_instance *fs = gc->fs;
	gc->low_space_limit = fs->append_only ? 0 : stor_space_amount(&fs->engine.zones, 0, 16);
	if (!gc->no_worker)
		gc_start_worker(gc);
}

void gc_stop(stor_gc *gc)
{
	co_lock l(&gc->mutex);
	gc->stopping = 1;
	ruk_co_cond_broadcast(&gc->cond);
	while (gc->worker_running || gc->compaction_zone != STOR_NO_ZONE)
		ruk_co_cond_wait(&gc->cond);
}

// A second fini returns at once.
void stor_gc_fini(stor_gc *gc)
{
	if (gc->finished)
		return;
	RUK_TRACE(7, "stor_gc_fini");
	gc_stop(gc);
	set_cleaning(gc, 0);
	gc_table_fini(gc);
	stor_journal_fini(&gc->journal);
	gc->finished = 1;
}

void stor_gc_zone_notify_usage(stor_gc *gc, u32 zone, u32 used)
{
	if (gc->stopping || fs_zone_type(gc->fs, zone) != FS_ZONE_DATA)
		return;
	if (used)
		gc_update_cached_zone(gc, zone, stor_gc_score(gc->fs->engine.info.zone_size, used), false);
	else
		gc_unuse_cached_zone(gc, zone);
	gc_cleaning_active(gc);
}

// Reads the zone's used pages and re-scores it forced, or drops it.
static int gc_query_zone_usage(stor_gc *gc, u32 zone)
{
	fs_instance *fs = gc->fs;
	u32 used = 0;
	int rc;
	{
		co_lock l(&fs->tx_mutex);
		rc = fs_db_get_zone_used_pages(&fs->rmap, &fs->kv.db, zone, &used);
	}
	if (rc) {
		RUK_TRACE(7, "failed to query zone #%u usage, error %d", zone, rc);
		return rc;
	}
	if (gc->stopping)
		return 0;
	if (used)
		gc_update_cached_zone(gc, zone, stor_gc_score(fs->engine.info.zone_size, used), true);
	else
		gc_unuse_cached_zone(gc, zone);
	return 0;
}

void stor_gc_zone_committed(stor_gc *gc, u32 zone)
{
	if (gc->stopping)
		return;
	RUK_TRACE(7, "#%u", zone);
	if (gc_query_zone_usage(gc, zone) == 0)
		gc_cleaning_active(gc);
}

// Only the oldest prepared zone is handed over, and only once the data
// journal is durable up to its preparation and no reader still pins an epoch
// from before it: until then a crash or a reader could still see the
// reverse map or the pages it had before the preparation.
u32 stor_gc_get_zone_for_rewrite(stor_gc *gc, u64 **bitmap, u32 **crc)
{
	if (!bitmap)
		ruk_fatal("stor_gc_get_zone_for_rewrite: no bitmap pointer");
	if (gc->stopping)
		return STOR_NO_ZONE;
	co_lock l(&gc->mutex);
	if (gc->stopping || ruk_list_empty(&gc->rewrite_list))
		return STOR_NO_ZONE;
	stor_gc_cached_zone *e = by_link_of(ruk_list_first(&gc->rewrite_list));
	stor_journal *dj = gc->fs->data_journal;
	if (__atomic_load_n(&dj->durable_seq, __ATOMIC_ACQUIRE) < e->seq || !stor_barrier_check(&dj->barrier, e->seq))
		return STOR_NO_ZONE;
	const u32 zone = e->zone;
	*bitmap = e->bitmap;
	if (crc)
		*crc = e->crc;
	else
		stor_page_free(e->crc);
	ruk_list_del(&e->link);
	rb_delete(&gc->by_zone, &e->zone_node);
	gc->nr_rewrite--;
	release_entry(gc, e);
	gc->rewrite_handed_over++;
	return zone;
}

// ---- compaction -------------------------------------------------------------

namespace {

constexpr u32 GC_WINDOW = 1024;	 // pages read and written per batch
constexpr u32 GC_MAX_IOV = 512;
constexpr u32 RANGE_SPAN = 256; // keys per range
constexpr u32 JOIN_GAP = 16;

ruk_alloc_site site_ranges, site_copy;

// A growable array in tracked memory: 512 entries at first, doubling.
template <class T>
struct gc_vec {
	T *p = nullptr;
	u32 n = 0, cap = 0;
	ruk_alloc_site *site;
	const char *tag0, *tag1;
	gc_vec(ruk_alloc_site *s, const char *t0, const char *t1) : site(s), tag0(t0), tag1(t1) {}
	~gc_vec() { ruk_free(p); }
	gc_vec(const gc_vec &) = delete;
	gc_vec &operator=(const gc_vec &) = delete;
	void push(const T &v)
	{
		if (n == cap) {
			cap = cap ? cap * 2 : 512;
			p = static_cast<T *>(__ruk_realloc(site, p ? tag1 : tag0, 1, p, sizeof(T) * cap));
		}
		p[n++] = v;
	}
	T *begin() { return p; }
	T *end() { return p + n; }
	T &operator[](u32 i) { return p[i]; }
	void swap(gc_vec &o)
	{
		std::swap(p, o.p);
		std::swap(n, o.n);
		std::swap(cap, o.cap);
	}
};

struct gc_extent {
	u32 index;  // in the zone
	u32 pages;
	u32 ref;    // range index * 256 + key offset
	u64 new_page;
};

struct scan_ctx {
	u32 zone;
	u32 pages;
	u64 first;
	gc_vec<fs_rmap_entry> ranges{&site_ranges, GC_TAG_RANGES, GC_TAG_RANGES_GROW};
	gc_vec<gc_extent> extents{&site_ranges, GC_TAG_COPY, GC_TAG_COPY};
	// The physical-segment keys themselves, collected when with_keys is set.
	bool with_keys = false;
	gc_vec<u64> keys{&site_ranges, GC_TAG_KEYS, GC_TAG_KEYS_GROW};

	scan_ctx(u32 z, u32 zone_pages, bool collect_keys = false)
		: zone(z), pages(zone_pages), first(u64(z) * zone_pages), with_keys(collect_keys)
	{
	}
};

bool key_less(const fs_rmap_entry &a, const fs_rmap_entry &b)
{
	return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}

// Sorts the ranges and joins those of one object part that lie within 16
// keys of each other while the span stays below 256 keys.
void gc_tx_sort_keys(scan_ctx &s, u32 nsegs)
{
	std::sort(s.ranges.begin(), s.ranges.end(), key_less);
	u32 out = 0;
	for (u32 i = 0; i < s.ranges.n; i++) {
		fs_rmap_entry e = s.ranges[i];
		if (out) {
			fs_rmap_entry &last = s.ranges[out - 1];
			const u64 last_end = last.lo + last.n;
			if (e.hi == last.hi && e.lo <= last_end + JOIN_GAP && e.lo >= last.lo) {
				const u64 end = std::max(last_end, e.lo + e.n);
				if (end - last.lo < RANGE_SPAN) {
					last.n = u8(end - last.lo);
					continue;
				}
			}
		}
		s.ranges[out++] = e;
	}
	s.ranges.n = out;
	RUK_TRACE(7, "#%u %u ranges in %u physical segments", s.zone, out, nsegs);
}

// The zone's reverse-map ranges from its physical-segment records.
int gc_tx_query_keys(fs_instance *fs, scan_ctx &s)
{
	lsm_iter it;
	lsm_iter_init(&it, &fs->kv.db);
	u32 nsegs = 0;
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, s.first, FS_KEY_PHYS_SEG,
				 s.first + s.pages - 1, FS_KEY_PHYS_SEG);
	for (; rc == 1; rc = lsm_iter_lookup_next(&it)) {
		const u32 len = it.item.len;
		if (len > FS_RMAP_VALUE_MAX_BYTES || len % sizeof(fs_rmap_entry))
			ruk_fatal("gc_tx_query_keys: physical segment of %u bytes in zone #%u", len, s.zone);
		for (u32 k = 0; k < len / sizeof(fs_rmap_entry); k++) {
			fs_rmap_entry e;
			memcpy(&e, static_cast<const u8 *>(it.item.val) + k * sizeof(e), sizeof(e));
			s.ranges.push(e);
		}
		if (s.with_keys)
			s.keys.push(it.item.key.lo);
		if (++nsegs % 64 == 0)
			ruk_co_schedule();
	}
	lsm_iter_fini(&it);
	if (rc < 0) {
		RUK_TRACE(7, "physical segment query failed with code %d", rc);
		return rc;
	}
	gc_tx_sort_keys(s, nsegs);
	return 0;
}

// Calls fn(range index, segment key, index in zone, pages) for every extent
// word of the ranges' segment keys that lies in the zone; an extent running
// past the zone end gives -STOR_ERR_FS_CORRUPT, and fn's non-zero result stops the walk.
template <class F>
int gc_walk_extents(fs_instance *fs, scan_ctx &s, F fn)
{
	for (u32 r = 0; r < s.ranges.n; r++) {
		const fs_rmap_entry &g = s.ranges[r];
		lsm_iter it;
		lsm_iter_init(&it, &fs->kv.db);
		u32 found = 0;
		int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, g.lo, g.hi, g.lo + g.n, g.hi);
		for (; rc == 1; rc = lsm_iter_lookup_next(&it)) {
			const u64 *w = static_cast<const u64 *>(it.item.val);
			found++;
			for (u32 k = 0; k < it.item.len / 8; k++) {
				u64 word;
				memcpy(&word, w + k, 8);
				const u64 p = fsdb::word_phys(word);
				if (p < s.first || p >= s.first + s.pages)
					continue;
				const u32 idx = u32(p - s.first), n = fsdb::word_pages(word);
				rc = idx + n > s.pages ? -STOR_ERR_FS_CORRUPT
						       : fn(r, it.item.key, idx, n);
				if (rc < 0)
					break;
			}
			if (rc < 0)
				break;
		}
		lsm_iter_fini(&it);
		if (rc < 0)
			return rc;
		if (!found)
			ruk_trace(7, trace_tx_query_extents, "logical segment already deleted");
		if ((r + 1) % 64 == 0)
			ruk_co_schedule();
	}
	return 0;
}

// Every extent word of the ranges' segment keys that lies in the zone.
int gc_tx_query_extents(fs_instance *fs, scan_ctx &s)
{
	u32 total = 0;
	const int rc = gc_walk_extents(fs, s, [&](u32 r, const lsm_key &key, u32 idx, u32 n) {
		s.extents.push({idx, n, r * RANGE_SPAN + u32(key.lo - s.ranges[r].lo), 0});
		total += n;
		return 0;
	});
	if (rc < 0)
		return rc;
	ruk_trace(7, trace_tx_query_extents, "#%u %u extents (%u pgs) found", s.zone, s.extents.n, total);
	return 0;
}

// One batch from extent `from`: reads its source range, writes it through
// the GC journal and gives its extents their new pages. Returns the first
// unplaced extent's index, or an error.
int gc_copy_batch(stor_gc *gc, scan_ctx &s, u32 from, u8 *window, const u32 *area, struct iovec *iov,
		  u64 *old, u32 *ck, u32 *pages_written)
{
	stor_disk *d = gc->fs->data_journal->disk;
	const u32 base = s.extents[from].index;
	u32 end = from, niov = 0, nck = 0;
	while (end < s.extents.n && s.extents[end].index + s.extents[end].pages <= base + GC_WINDOW) {
		const gc_extent &e = s.extents[end];
		u8 *src = window + u64(e.index - base) * 4096;
		if (niov && static_cast<u8 *>(iov[niov - 1].iov_base) + iov[niov - 1].iov_len == src) {
			iov[niov - 1].iov_len += u64(e.pages) * 4096;
		} else {
			if (niov == GC_MAX_IOV)
				break;
			iov[niov] = {src, u64(e.pages) * 4096};
			old[niov++] = s.first + e.index;
		}
		memcpy(ck + nck, area + e.index, e.pages * sizeof(u32));
		nck += e.pages;
		end++;
	}
	const gc_extent &last = s.extents[end - 1];
	struct iovec rd{window, u64(last.index + last.pages - base) * 4096};
	if (int rc = d->read(d, s.first + base, 1, &rd)) {
		ruk_trace(7, trace_tx_copy_data, "read failed with code %d", rc);
		return rc;
	}
	u64 np = 0;
	const int bytes = stor_journal_write_data_reencrypt(&gc->journal, int(niov), iov, old, ck, STOR_JW_PARTIAL, &np);
	if (bytes < 0) {
		ruk_trace(7, trace_tx_copy_data, "write failed with code %d", bytes);
		return bytes;
	}
	const u32 placed = u32(bytes) / 4096;
	*pages_written += placed;
	u32 off = 0, i = from;
	for (; i < end && off + s.extents[i].pages <= placed; i++) {
		s.extents[i].new_page = np + off;
		off += s.extents[i].pages;
	}
	return int(i);
}

int gc_tx_copy_data(stor_gc *gc, scan_ctx &s)
{
	const u32 c = stor_cksum_area_pages(s.pages);
	const size_t window_bytes = size_t(GC_WINDOW) * 4096, area_bytes = size_t(c) * 4096;
	const size_t bytes = window_bytes + area_bytes + GC_MAX_IOV * (sizeof(iovec) + 8) + GC_WINDOW * 4;
	u8 *buf = static_cast<u8 *>(__stor_page_alloc(&site_copy, GC_TAG_COPY, 1, bytes));
	u8 *window = buf;
	auto *area = reinterpret_cast<u32 *>(buf + window_bytes);
	auto *iov = reinterpret_cast<struct iovec *>(buf + window_bytes + area_bytes);
	auto *old = reinterpret_cast<u64 *>(iov + GC_MAX_IOV);
	auto *ck = reinterpret_cast<u32 *>(old + GC_MAX_IOV);
	std::sort(s.extents.begin(), s.extents.end(), [](const gc_extent &a, const gc_extent &b) { return a.index < b.index; });
	stor_disk *d = gc->fs->data_journal->disk;
	struct iovec av{area, area_bytes};
	int rc = d->read(d, s.first + s.pages - c, 1, &av);
	if (rc)
		ruk_trace(7, trace_tx_copy_data, "read failed with code %d", rc);
	u32 next = 0, read_pages = 0, written = 0, batches = 0, stalls = 0;
	while (rc == 0 && next < s.extents.n) {
		const int r = gc_copy_batch(gc, s, next, window, area, iov, old, ck, &written);
		if (r < 0) {
			rc = r;
			break;
		}
		batches++;
		stalls = u32(r) == next ? stalls + 1 : 0;
		if (stalls > 2) // the journal keeps placing too little to move on
			rc = -RUK_ERR_NOSPACE;
		for (u32 i = next; i < u32(r); i++)
			read_pages += s.extents[i].pages;
		next = u32(r);
	}
	if (rc == 0)
		rc = gc_commit_mark(&gc->journal);
	ruk_trace(7, trace_tx_copy_data, "#%u %u pgs read, %u written (%u buffers)", s.zone, read_pages, written,
		  batches);
	gc->pages_written += written;
	if (rc == 0)
		gc->pages_copied += read_pages;
	stor_page_free(buf);
	return rc;
}

int gc_fail_relocation; // tests: the error of the next segment's relocation

// Relocates one segment of the open object f: under the object's write lock
// on the segment's unit, points the segment key {lo, hi} at the copies that
// `table` lists and journals the change. Adds the metadata bytes updated to
// *bytes; 0 or a negative error.
int gc_relocate_segment(stor_gc *gc, u32 zone, fs_file *f, u64 lo, u64 hi,
			const fs_reloc_entry *table, u32 n, u32 *bytes)
{
	fs_instance *fs = gc->fs;
	const u32 unit = fsdb::key_segment({lo, hi});
	region_lock_req req{};
	req.start = unit;
	req.end = unit + 1;
	region_lock(fs_file_write_lock(f), &req);
	fs_db_transaction tx;
	fs_db_transaction_init(&tx, &fs->kv.db, &fs->engine.info);
	u64 words[FS_MAX_WORDS];
	int rc = gc_fail_relocation ? std::exchange(gc_fail_relocation, 0)
				    : fs_db_relocate_segment(lo, hi, zone, table, n, &tx, words);
	u64 seq = 0;
	bool done = false;
	if (rc > 0) {
		const u32 len = u32(rc);
		u8 rec[FS_REC_RELOCATE_MIN + FS_MAX_WORDS * 8];
		const u32 rlen = fs_encode_relocate(rec, lo, hi, words, len / 8);
		co_lock l(&fs->tx_mutex);
		rc = fs_db_add_segment_reverse_map(&fs->rmap, lo, hi, &tx);
		if (rc)
			lsm_db_set_error(&fs->kv.db, rc);
		else
			rc = kv_storage_write_transaction(fs->data_journal, rec, rlen, tx.items, tx.nitems, &seq);
		done = rc == 0;
		*bytes += len;
	}
	if (done) {
		fs_notify_tx_completed(fs, &tx, seq);
		gc->segments_relocated++;
	}
	fs_db_transaction_free(&tx);
	region_unlock(fs_file_write_lock(f), &req);
	return rc;
}

// Points every segment key at the copies, one segment at a time under the
// object's write lock on that segment's unit. Failures are traced and the
// next segment follows; the first one is returned.
int gc_tx_relocate_extents(stor_gc *gc, scan_ctx &s)
{
	fs_instance *fs = gc->fs;
	std::sort(s.extents.begin(), s.extents.end(), [](const gc_extent &a, const gc_extent &b) {
		return a.ref != b.ref ? a.ref < b.ref : a.index < b.index;
	});
	fs_file *f = nullptr;
	u64 open_id = 0;
	int first_err = 0;
	u32 bytes = 0, objects = 0;
	for (u32 i = 0; i < s.extents.n;) {
		const u32 ref = s.extents[i].ref;
		u32 j = i;
		fs_reloc_entry table[FS_MAX_WORDS];
		while (j < s.extents.n && s.extents[j].ref == ref && j - i < FS_MAX_WORDS) {
			table[j - i] = {s.extents[j].index, s.extents[j].pages, s.extents[j].new_page};
			j++;
		}
		const u32 n = j - i;
		i = j;
		const fs_rmap_entry &g = s.ranges[ref / RANGE_SPAN];
		const u64 lo = g.lo + ref % RANGE_SPAN, hi = g.hi;
		const u64 id = fsdb::key_object({lo, hi});
		if (!f || open_id != id) {
			fs_close(f);
			f = nullptr;
			if (int rc = fs_open(fs, id, &f)) {
				RUK_TRACE(7, "failed to open obj #%llu: error %d",
					  (unsigned long long)id, rc);
				first_err = first_err ? first_err : rc;
				continue;
			}
			open_id = id;
			objects++;
		}
		const int rc = gc_relocate_segment(gc, s.zone, f, lo, hi, table, n, &bytes);
		if (rc < 0) {
			RUK_TRACE(7, "failed to relocate obj #%llu: error %d",
				  (unsigned long long)id, rc);
			first_err = first_err ? first_err : rc;
		}
	}
	fs_close(f);
	RUK_TRACE(7, "#%u %u metadata bytes updated in %u objects", s.zone, bytes,
		  objects);
	return first_err;
}

// Locks the zone in the data journal's table. 0: not lockable (the journal
// still knows it, or it is no data zone any more), 1: locked.
int gc_lock_zone(fs_instance *fs, u32 zone)
{
	const u64 first = u64(zone) * fs->engine.info.zone_size;
	co_lock l(&fs->zone_mutex);
	if (!kv_storage_try_lock_zone(fs->data_journal, first, fs->engine.info.zone_size))
		return 0;
	if (fs_zone_type(fs, zone) != FS_ZONE_DATA) {
		kv_storage_abort_lock_zone(fs->data_journal, first);
		return 0;
	}
	return 1;
}

// Hands the GC-journal zones finished during the copy on to the data
// journal's callback.
void gc_release_held(stor_gc *gc)
{
	stor_journal *dj = gc->fs->data_journal;
	gc->copying = 0;
	while (!ruk_list_empty(&gc->held)) {
		auto *h = ruk_container_of(ruk_list_first(&gc->held), held_zone, link);
		ruk_list_del(&h->link);
		dj->zone_cb(STOR_ZONE_OP_FINISHED, FS_STREAM_DATA_GC_JOURNAL, &h->zone, dj->zone_cb_user);
		ruk_free(h);
	}
}

// The compaction of one locked zone: finds its live extents, copies them and
// points their objects at the copies.
int gc_compact_locked(stor_gc *gc, scan_ctx &s)
{
	fs_instance *fs = gc->fs;
	if (int rc = gc_tx_query_keys(fs, s))
		return rc;
	if (int rc = gc_tx_query_extents(fs, s))
		return rc;
	if (!s.extents.n) {
		ruk_trace(7, trace_process_zone, "nothing to do");
		return 0;
	}
	gc->copying = 1;
	int rc = gc_tx_copy_data(gc, s);
	if (rc == 0) {
		if (gc_test_between_copy_and_relocate)
			gc_test_between_copy_and_relocate(gc);
		rc = gc_tx_relocate_extents(gc, s);
	}
	gc_release_held(gc);
	if (rc == 0)
		gc->zones_compacted++;
	return rc;
}

} // namespace

void (*gc_test_between_copy_and_relocate)(stor_gc *gc);

void gc_test_fail_next_relocation(int err) { gc_fail_relocation = err; }

int gc_compact_zone(stor_gc *gc, u32 zone)
{
	fs_instance *fs = gc->fs;
	ruk_trace(7, trace_process_zone, "#%u", zone);
	int rc = 0;
	if (gc_lock_zone(fs, zone)) {
		scan_ctx s(zone, fs->engine.info.zone_size);
		rc = gc_compact_locked(gc, s);
		if (rc) {
			lsm_db_set_error(&fs->kv.db, rc);
			gc->stopping = 1;
		}
		kv_storage_unlock_zone(fs->data_journal, s.first);
	}
	co_lock l(&gc->mutex);
	gc->compaction_zone = STOR_NO_ZONE;
	ruk_co_cond_broadcast(&gc->cond);
	return rc;
}

// ---- rewrite zones --------------------------------------------------------------

namespace {

ruk_alloc_site site_bitmap, site_area, site_items;

// The first set bit at or after `from`, or `bits` when none is left.
u32 next_used(const u64 *bitmap, u32 bits, u32 from)
{
	for (u32 w = from / 64; w * 64 < bits; w++) {
		u64 v = bitmap[w];
		if (w == from / 64)
			v &= ~0ull << (from % 64);
		if (v) {
			const u32 b = w * 64 + u32(__builtin_ctzll(v));
			return b < bits ? b : bits;
		}
	}
	return bits;
}

// The zone's used pages, one bit each over its usable pages, and the exact
// segment keys that still have an extent in it; those keys replace the
// ranges, joined as the key query joins them.
int gc_tx_query_bitmap(fs_instance *fs, scan_ctx &s, u64 **bitmap_out)
{
	const u32 usable = fs_zone_usable_pages(s.pages);
	auto *bm = static_cast<u64 *>(__ruk_zmalloc(&site_bitmap, GC_TAG_REWRITE_BITMAP, 1, size_t(usable + 63) / 64 * 8));
	gc_vec<fs_rmap_entry> exact{&site_ranges, GC_TAG_EXACT, GC_TAG_EXACT_GROW};
	lsm_key last{~0ull, ~0ull};
	const int rc = gc_walk_extents(fs, s, [&](u32, const lsm_key &key, u32 idx, u32 n) {
		if (idx + n > usable)
			ruk_fatal("gc_tx_query_bitmap: extent %u+%u past the %u usable pages of zone #%u", idx, n,
				  usable, s.zone);
		for (u32 k = idx; k < idx + n; k++)
			bm[k / 64] |= 1ull << (k % 64);
		if (key.lo != last.lo || key.hi != last.hi)
			exact.push({key.lo, key.hi, 0});
		last = key;
		return 0;
	});
	if (rc < 0) {
		ruk_free(bm);
		return rc;
	}
	const u32 nkeys = exact.n;
	s.ranges.swap(exact);
	gc_tx_sort_keys(s, nkeys);
	*bitmap_out = bm;
	return 0;
}

// Keys and used pages of a zone for its rewrite: the ranges are exact
// afterwards, and none is left when no segment references the zone.
int gc_query_for_rewrite(fs_instance *fs, scan_ctx &s, u64 **bitmap)
{
	*bitmap = nullptr;
	if (int rc = gc_tx_query_keys(fs, s))
		return rc;
	return gc_tx_query_bitmap(fs, s, bitmap);
}

// The zone's new physical-segment records: the ranges in records of at most
// 32 entries, each keyed by the next used page, so that no free page of the
// zone carries a key its rewrite would overwrite. An old key equal to a new
// one is reused; the others are deleted. The items point into the ranges.
void gc_tx_prepare_reverse_map(scan_ctx &s, const u64 *bitmap, gc_vec<lsm_item> &items)
{
	const u32 usable = fs_zone_usable_pages(s.pages);
	u32 page = 0, old = 0;
	auto drop_below = [&](u64 key) {
		for (; old < s.keys.n && s.keys[old] < key; old++)
			items.push({{s.keys[old], FS_KEY_PHYS_SEG}, nullptr, 0});
	};
	for (u32 i = 0; i < s.ranges.n; i += FS_MAX_WORDS) {
		page = next_used(bitmap, usable, page);
		if (page == usable)
			ruk_fatal("gc_tx_prepare_reverse_map: %u ranges but too few used pages in zone #%u",
				  s.ranges.n, s.zone);
		const u64 key = s.first + page++;
		drop_below(key);
		if (old < s.keys.n && s.keys[old] == key)
			old++;
		const u32 n = std::min(FS_MAX_WORDS, s.ranges.n - i);
		items.push({{key, FS_KEY_PHYS_SEG}, &s.ranges[i], u32(n * sizeof(fs_rmap_entry))});
	}
	drop_below(~0ull);
}

// Applies the rebuilt records straight to the tree, with no record of their
// own: at `*seq` during replay (the REWRITE record's own sequence), else live
// at the data journal's last assigned sequence, taken under its write mutex
// so that no record before it still waits to put its items. The zone's
// reverse-map builders start afresh.
int gc_tx_fixup_reverse_map(fs_instance *fs, scan_ctx &s, const gc_vec<lsm_item> &items, const u64 *seq)
{
	co_lock l(&fs->tx_mutex);
	stor_journal *dj = fs->data_journal;
	const int rc = seq ? kv_storage_replay_transaction(dj, items.p, items.n, *seq)
			   : kv_storage_put_at_last_seq(dj, items.p, items.n, nullptr);
	fs_db_clear_phys_seg_cache(&fs->rmap, s.zone);
	return rc;
}

int gc_rebuild_reverse_map(fs_instance *fs, scan_ctx &s, const u64 *bitmap, const u64 *seq)
{
	gc_vec<lsm_item> items{&site_items, GC_TAG_ITEMS, GC_TAG_ITEMS};
	gc_tx_prepare_reverse_map(s, bitmap, items);
	return gc_tx_fixup_reverse_map(fs, s, items, seq);
}

// The zone's CRC area: its last ceil(Z/1024) pages.
int gc_read_crc_area(fs_instance *fs, const scan_ctx &s, u32 **out)
{
	const u32 c = stor_cksum_area_pages(s.pages);
	auto *area = static_cast<u32 *>(__stor_page_alloc(&site_area, GC_TAG_AREA, 1, size_t(c) * 4096));
	struct iovec v{area, size_t(c) * 4096};
	stor_disk *d = fs->data_journal->disk;
	if (int rc = d->read(d, s.first + s.pages - c, 1, &v)) {
		stor_page_free(area);
		return rc;
	}
	*out = area;
	return 0;
}

} // namespace

int gc_prepare_zone_for_rewrite(stor_gc *gc, u32 zone)
{
	fs_instance *fs = gc->fs;
	ruk_trace(7, trace_process_zone_for_rewrite, "#%u", zone);
	if (!gc_lock_zone(fs, zone))
		return 0;
	scan_ctx s(zone, fs->engine.info.zone_size, true);
	u64 *bitmap = nullptr;
	u32 *crc = nullptr;
	int rc = gc_query_for_rewrite(fs, s, &bitmap);
	if (rc == 0 && !s.ranges.n) {
		ruk_trace(7, trace_process_zone_for_rewrite, "nothing to do");
		ruk_free(bitmap);
		kv_storage_unlock_zone(fs->data_journal, s.first);
		return 0;
	}
	// A zone just committed out of a journal is a data zone in memory
	// only. Writers overwrite its free pages, commit blocks among them: the
	// saved zone table must list it as a data zone first, or a reopen after
	// a crash reads the overwritten pages as that journal's head zone.
	if (rc == 0)
		rc = stor_zone_wait_persistent(&fs->engine.zones, zone);
	const u64 seq = rc ? 0 : stor_journal_advance_epoch(fs->data_journal);
	if (rc == 0)
		rc = gc_rebuild_reverse_map(fs, s, bitmap, nullptr);
	if (rc == 0)
		rc = gc_read_crc_area(fs, s, &crc);
	if (rc) {
		ruk_free(bitmap);
		// The error first: unlocking a zone still in use is allowed only
		// once the store has its sticky error.
		lsm_db_set_error(&fs->kv.db, rc);
		kv_storage_unlock_zone(fs->data_journal, s.first);
		return rc;
	}
	gc_add_rewrite_zone(gc, zone, seq, bitmap, crc);
	gc->rewrite_prepared++;
	return 0;
}

int gc_commit_mark(stor_journal *j)
{
	const u8 mark = 0;
	u64 seq = 0;
	if (int rc = stor_journal_write_transaction(j, &mark, 1, 0, &seq))
		return rc;
	return stor_journal_commit(j, seq);
}

int gc_hand_over_left_zones(stor_journal *j)
{
	bool ready = false;
	if (!stor_journal_zones_behind(j, &ready) || !ready)
		return 0;
	if (int rc = gc_commit_mark(j))
		return rc;
	// A commit starts the zone manager only for a single zone behind.
	stor_journal_start_zone_manager(j);
	return 0;
}

int stor_gc_fixup_reverse_map(fs_instance *fs, u32 zone, u64 seq)
{
	GC_GUARD(fs->gc.finished);
	RUK_TRACE(7, "#%u", zone);
	scan_ctx s(zone, fs->engine.info.zone_size, true);
	u64 *bitmap = nullptr;
	int rc = gc_query_for_rewrite(fs, s, &bitmap);
	if (rc == 0 && s.ranges.n)
		rc = gc_rebuild_reverse_map(fs, s, bitmap, &seq);
	else if (rc == 0)
		RUK_TRACE(7, "nothing to do");
	ruk_free(bitmap);
	return rc;
}

// ---- the worker ---------------------------------------------------------------

namespace {

void gc_process_zone_co(void *arg)
{
	auto *gc = static_cast<stor_gc *>(arg);
	gc_compact_zone(gc, gc->compaction_zone);
}

// Rebuilds the table from every zone of the data stream.
void gc_rescan(stor_gc *gc)
{
	fs_instance *fs = gc->fs;
	RUK_TRACE(7, "%u zones cached", gc->nr_scored);
	std::vector<u32> zones;
	stor_zone_iter it;
	for (int rc = stor_zone_first(&fs->engine.zones, fs->streams[FS_STREAM_DATA >> 8], &it); rc == 0;
	     rc = stor_zone_next(&fs->engine.zones, &it))
		zones.push_back(it.zone);
	if (zones.empty())
		RUK_TRACE(7, "no zones committed");
	for (size_t i = 0; i < zones.size() && !gc->stopping; i++) {
		gc_query_zone_usage(gc, zones[i]);
		if ((i + 1) % 64 == 0)
			ruk_co_schedule();
	}
	RUK_TRACE(7, "done: %u zones found, %u zones cached, score_threshold=%u", u32(zones.size()),
		  gc->nr_scored, gc->score_threshold);
}

// Less than two zones of space left for writers.
bool short_of_space(const stor_gc *gc, u64 avail)
{
	return avail < 2 * u64(gc->fs->engine.info.zone_size);
}

// Waits on the condition (the mutex held) at most `ms`.
void gc_wait(stor_gc *gc, s32 ms) { ruk_co_cond_wait_timeout(&gc->cond, &ms); }

// Nothing to select. Cleaning stays active, so that writers short of space
// wait for the worker instead of failing, while space may still be freed:
// finished data-journal zones wait for maintenance to commit them (they then
// join the table), or zones were taken or committed since the last idle
// pass. Cleaning cannot simply be cleared whenever the worker idles: writers
// can fill the free space long before its next pass. When zones wait and
// nothing happened for a whole pass, or writers are nearly out of space, the
// worker commits them itself (journals durable, tree flushed, maintenance run
// to its end): a single finished zone never forces a commit. Zones still
// waiting after that, with no event for a whole pass, cannot be committed
// before more is written (their last records put nothing in the tree, as a
// write refused for space): they free nothing now, so, as when there is
// nothing to do, cleaning ends and writers that need space get -RUK_ERR_NOSPACE; the next
// event starts it again. A failed commit (a journal's sticky error) frees
// nothing ever again: the worker ends, which ends cleaning, so that writers
// waiting for space fail instead of waiting forever. False when the worker
// is to end.
bool gc_idle(stor_gc *gc, u64 avail)
{
	fs_instance *fs = gc->fs;
	const bool pending = kv_storage_pending_commits(fs->data_journal) != 0;
	const bool quiet = gc->activity == gc->idle_activity;
	gc->idle_activity = gc->activity;
	const bool stuck = pending && quiet && gc->idle_drove;
	if (!stuck)
		gc->idle_drove = 0;
	if (pending && !stuck && (quiet || short_of_space(gc, avail))) {
		RUK_TRACE(7, "committing finished zones");
		if (int rc = kv_storage_commit_finished(&fs->kv)) {
			lsm_db_set_error(&fs->kv.db, rc);
			return false;
		}
		gc->idle_drove = 1;
	}
	if (stuck)
		RUK_TRACE(7, "finished zones cannot be committed yet");
	if (int rc = gc_hand_over_left_zones(&gc->journal)) {
		lsm_db_set_error(&fs->kv.db, rc);
		return false;
	}
	set_cleaning(gc, (pending && !stuck) || !quiet);
	co_lock l(&gc->mutex);
	if (!gc->stopping)
		gc_wait(gc, 1000);
	return true;
}

// Space is short and zones wait for release, the sources of earlier
// compactions among them. Another compaction now would take zones from the
// store's reserve while those releases wait for the data journal to be
// durable past them and for every reader pinning an older epoch (a long
// read holds them for its whole length); repeated, the collector empties
// the reserve that the store's own final flush needs. So the worker makes
// the data journal durable and waits for the releases; cleaning stays
// active, as space is on its way. False when the worker is to end.
bool gc_await_frees(stor_gc *gc)
{
	fs_instance *fs = gc->fs;
	set_cleaning(gc, 1);
	if (int rc = fs_sync_all(fs)) {
		lsm_db_set_error(&fs->kv.db, rc);
		return false;
	}
	co_lock l(&gc->mutex);
	if (!gc->stopping && stor_journal_frees_pending(fs->data_journal))
		gc_wait(gc, 1000);
	return true;
}

// What a worker pass does once the mutex is released.
struct gc_plan {
	enum { stop, done, rewrite, await_frees, compact, rescan, idle } what;
	u32 zone = STOR_NO_ZONE; // the zone to rewrite
};

// Chooses the pass's work: rewrite preparation in low space, else
// compaction, else the rescan or the idle wait. Takes the chosen zone out of
// the table; the wait for a running compaction happens here.
gc_plan gc_plan_pass_locked(stor_gc *gc, u64 avail, u32 p, bool frees_pending)
{
	if (gc->stopping)
		return {gc_plan::stop};
	gc->free_percent = p;
	const u64 now = ruk_loop_time_ms();
	if (avail < gc->low_space_limit && gc->nr_rewrite < STOR_GC_MAX_REWRITE) {
		const u32 zone = gc_select_zone(gc, p, now);
		if (zone != STOR_NO_ZONE) {
			gc_drop_zone_locked(gc, zone);
			return {gc_plan::rewrite, zone};
		}
	} else {
		// A running compaction frees space by itself; wait for its end.
		if (gc->compaction_zone != STOR_NO_ZONE) {
			gc_wait(gc, 1000);
			return {gc_plan::done};
		}
		if (short_of_space(gc, avail) && frees_pending)
			return {gc_plan::await_frees};
		const u32 zone = gc_select_zone(gc, p, now);
		if (zone != STOR_NO_ZONE) {
			gc->compaction_zone = zone;
			gc_drop_zone_locked(gc, zone);
			return {gc_plan::compact};
		}
	}
	if (gc_need_rescan(gc, p)) {
		gc->score_threshold = 0;
		return {gc_plan::rescan};
	}
	return {gc_plan::idle};
}

// One pass: plans under the mutex, then does the work. False when the
// worker is to end.
bool gc_worker_pass(stor_gc *gc)
{
	ruk_co_schedule();
	u64 total = 0, avail = 0;
	stor_zones_get_avail_space(&gc->fs->engine.zones, &total, &avail);
	const bool frees_pending = stor_journal_frees_pending(gc->fs->data_journal);
	const u32 p = total ? u32(avail * 100 / total) : 0;
	RUK_TRACE(7, "%u%% free", p);
	const gc_plan plan = [&] {
		co_lock l(&gc->mutex);
		return gc_plan_pass_locked(gc, avail, p, frees_pending);
	}();
	switch (plan.what) {
	case gc_plan::stop:
		return false;
	case gc_plan::done:
		return true;
	case gc_plan::rewrite:
		set_cleaning(gc, 1);
		if (int rc = gc_prepare_zone_for_rewrite(gc, plan.zone)) {
			lsm_db_set_error(&gc->fs->kv.db, rc);
			return false;
		}
		return true;
	case gc_plan::await_frees:
		return gc_await_frees(gc);
	case gc_plan::compact:
		set_cleaning(gc, 1);
		ruk_co_create(nullptr, gc_process_zone_co, gc);
		return true;
	case gc_plan::rescan:
		gc_rescan(gc);
		return true;
	case gc_plan::idle:
		break;
	}
	return gc_idle(gc, avail);
}

void gc_worker(void *arg)
{
	auto *gc = static_cast<stor_gc *>(arg);
	RUK_TRACE(7, "gc_worker");
	while (gc_worker_pass(gc)) {
	}
	set_cleaning(gc, 0);
	co_lock l(&gc->mutex);
	gc->worker_running = 0;
	ruk_co_cond_broadcast(&gc->cond);
	RUK_TRACE(7, "done");
}

} // namespace

void gc_start_worker(stor_gc *gc)
{
	gc->worker_running = 1;
	set_cleaning(gc, 1);
	ruk_co_create(nullptr, gc_worker, gc);
}

void gc_cleaning_active(stor_gc *gc)
{
	if (!gc->worker_running || gc->stopping)
		return;
	gc->activity++;
	set_cleaning(gc, 1);
	co_lock l(&gc->mutex);
	ruk_co_cond_broadcast(&gc->cond);
}
