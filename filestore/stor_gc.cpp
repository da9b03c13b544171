// Data collector of the file store. It keeps a table of partly used data
// zones scored by their free pages and picks zones from it by score and
// age. The collector owns the data-GC journal (0x500) and its zone callback.
// No worker runs in this form: cleaning stays inactive, no zone is compacted
// and no rewrite zone is handed out, so every write goes through the data
// journal.
#include "stor_gc_int.h"

#include <algorithm>
#include <array>

#include "ruk/clock.h"
#include "ruk/log.h"

namespace {

struct co_lock {
	ruk_co_mutex *m;
	explicit co_lock(ruk_co_mutex *mx) : m(mx) { ruk_co_mutex_lock(m); }
	~co_lock() { ruk_co_mutex_unlock(m); }
	co_lock(const co_lock &) = delete;
	co_lock &operator=(const co_lock &) = delete;
};

ruk_alloc_site site_entries;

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
	ruk_trace(7, "gc_free_cached_zone", "#%u, %u zones cached", e->zone, gc->nr_scored);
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

// Op 1 forgets the zone's last sequence (the collector's records are
// committed with the data journal); every op then goes on to the data
// journal's slot callback, so these zones are committed and freed like
// data-journal zones. No compaction copies here, so no zone is held back.
int gc_zone_cb(int op, u32 id, stor_journal_zone *zone, void *user)
{
	auto *gc = static_cast<stor_gc *>(user);
	stor_journal *dj = gc->fs->data_journal;
	if (op == 1)
		zone->last_seq = 0;
	return dj->zone_cb(op, id, zone, dj->zone_cb_user);
}

} // namespace

u32 stor_gc_score(u32 zone_pages, u32 used)
{
	const u32 usable = zone_pages - (zone_pages + 1023) / 1024;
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
	ruk_co_cond_init(
		&gc->cond, &gc->mutex, [](void *m) { ruk_co_mutex_lock(static_cast<ruk_co_mutex *>(m)); },
		[](void *m) { ruk_co_mutex_unlock(static_cast<ruk_co_mutex *>(m)); });
	ruk_list_init(&gc->held);
	ruk_list_init(&gc->free_list);
	ruk_list_init(&gc->age_list);
	ruk_list_init(&gc->rewrite_list);
	gc->by_zone = rb_root{};
	gc->by_score = rb_root{};
	gc->entries = static_cast<stor_gc_cached_zone *>(__ruk_zmalloc(
		&site_entries, "stor_gc:227", 1, sizeof(stor_gc_cached_zone) * STOR_GC_CACHED_ZONES));
	for (u32 i = STOR_GC_CACHED_ZONES; i-- > 0;)
		ruk_list_add(&gc->entries[i].link, &gc->free_list);
	gc->nr_scored = gc->nr_rewrite = 0;
	gc->score_threshold = 0;
	gc->cleaning_active = 0;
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
	gc_update_cached_zone_at(gc, zone, score, forced, get_abs_time_ms());
}

void gc_unuse_cached_zone(stor_gc *gc, u32 zone)
{
	ruk_trace(7, "gc_unuse_cached_zone", "zone #%u is free", zone);
	co_lock l(&gc->mutex);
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
		ruk_trace(7, "gc_select_zone", "no cached zones");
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
	ruk_trace(7, "gc_select_zone",
		  "#%u score=%u, age=%llu (min_score=%u, min_age=%u, threshold=%u, %u zones cached) %s",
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
}

void stor_gc_fini(stor_gc *gc)
{
	GC_GUARD(gc->finished);
	RUK_TRACE(7, "stor_gc_fini");
	{
		co_lock l(&gc->mutex);
		gc->stopping = 1;
		ruk_co_cond_broadcast(&gc->cond);
	}
	set_cleaning(gc, 0);
	gc_table_fini(gc);
	stor_journal_fini(&gc->journal);
	gc->finished = 1;
}

void stor_gc_zone_notify_usage(stor_gc *gc, u32 zone, u32 used)
{
	if (gc->stopping || fs_zone_type(gc->fs, zone) != FS_STREAM_DATA >> 8)
		return;
	if (used)
		gc_update_cached_zone(gc, zone, stor_gc_score(gc->fs->engine.info.zone_size, used), false);
	else
		gc_unuse_cached_zone(gc, zone);
}

void stor_gc_zone_committed(stor_gc *gc, u32 zone)
{
	if (gc->stopping)
		return;
	ruk_trace(7, "stor_gc_zone_committed", "#%u", zone);
	fs_instance *fs = gc->fs;
	u32 used = 0;
	int rc;
	{
		co_lock l(&fs->tx_mutex);
		rc = fs_db_get_zone_used_pages(&fs->rmap, &fs->kv.db, zone, &used);
	}
	if (rc) {
		ruk_trace(7, "gc_query_zone_usage", "failed to query zone #%u usage, error %d", zone, rc);
		return;
	}
	if (gc->stopping)
		return;
	if (used)
		gc_update_cached_zone(gc, zone, stor_gc_score(fs->engine.info.zone_size, used), true);
	else
		gc_unuse_cached_zone(gc, zone);
}

u32 stor_gc_get_zone_for_rewrite(stor_gc *gc, u64 **bitmap, u32 **)
{
	if (!bitmap)
		ruk_fatal("stor_gc_get_zone_for_rewrite: no bitmap pointer");
	if (gc->stopping)
		return STOR_NO_ZONE;
	return STOR_NO_ZONE;
}

int stor_gc_fixup_reverse_map(fs_instance *fs, u32)
{
	GC_GUARD(fs->gc.finished);
	return 0;
}
