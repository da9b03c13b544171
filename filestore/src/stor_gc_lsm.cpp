// LSM collector of the file store: frees LSM data zones that hold few live
// run pages. A worker takes the best-scored zone from the key-value store,
// copies the run extents that zone still holds into its own journal (0x200),
// lets the tree switch each run to the copies, and unlocks the zone, which
// the store releases once the old pages are punched.
#include "stor_gc_int.h"
#include "stor_fs_cache_int.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "fs_alloc_tags.h"
#include "ruk/co.h"
#include "ruk/log.h"
#include "ruk/mem.h"

#include "stor_fs_cache_int.h"

namespace {

// Trace names of the collector's steps. A helper that traces for its step
// uses the step's name, which readers of the log know, not its own.
constexpr char trace_lsm_tx_copy_data[] = "gc_lsm_tx_copy_data";
constexpr char trace_lsm_tx_relocate_run[] = "gc_lsm_tx_relocate_run";
constexpr char trace_lsm_tx_query_extents[] = "gc_lsm_tx_query_extents";

ruk_alloc_site site_extents, site_grow, site_buf, site_split, site_reloc;

constexpr u32 never = KV_SCORE_NEVER + 1;
// Accept a shorter placement; no page check values on the plain journal.
constexpr u32 copy_flags = STOR_JW_PARTIAL | STOR_JW_NO_CKSUM;

stor_journal *lsm_journal(fs_instance *fs) { return &fs->kv.journals[0].j; }

// One run extent of the zone being collected. After enumeration the run
// pointer is only compared and handed to the tree's relocation, which
// matches it by pointer: the run may have been merged away and freed.
struct gc_lsm_extent {
	u64 first;
	u64 new_page;
	u32 pages;
	u16 level;
	lsm_key key;
	lsm_run *run;
};

struct extent_array {
	gc_lsm_extent *e = nullptr;
	u32 n = 0;
	u32 cap = 0;
	u32 max_pages = 0;

	extent_array(const extent_array &) = delete;
	extent_array &operator=(const extent_array &) = delete;
	extent_array() = default;
	~extent_array() { ruk_free(e); }

	void reserve_one(ruk_alloc_site *site, const char *tag)
	{
		if (n < cap)
			return;
		if (!e) {
			cap = 4;
			e = static_cast<gc_lsm_extent *>(
				__ruk_malloc(&site_extents, GC_LSM_TAG_EXTENTS, 1, cap * sizeof(gc_lsm_extent)));
			return;
		}
		cap *= 2;
		e = static_cast<gc_lsm_extent *>(__ruk_realloc(site, tag, 1, e, cap * sizeof(gc_lsm_extent)));
	}
	void push(const gc_lsm_extent &x)
	{
		reserve_one(&site_grow, GC_LSM_TAG_GROW);
		e[n++] = x;
		max_pages = std::max(max_pages, x.pages);
	}
	// Splits entry i after `pages`: the rest becomes a new entry behind it.
	void split(u32 i, u32 pages)
	{
		reserve_one(&site_split, GC_LSM_TAG_SPLIT);
		memmove(e + i + 2, e + i + 1, (n - i - 1) * sizeof(gc_lsm_extent));
		n++;
		e[i + 1] = e[i];
		e[i + 1].first += pages;
		e[i + 1].pages -= pages;
		e[i].pages = pages;
	}
	gc_lsm_extent *begin() { return e; }
	gc_lsm_extent *end() { return e + n; }
};

struct zone_ctx {
	stor_gc_lsm *gc;
	u32 zone;
	u64 first;
	u32 pages;
	extent_array ex;
};

// Keeps the run extents that overlap the zone, clipped to its start. Run
// pages never cross a zone: one that runs past the zone end is a fault.
void gc_lsm_enum_extents_cb(u64 first, u32 pages, lsm_run *run, void *user)
{
	auto *c = static_cast<zone_ctx *>(user);
	const u64 end = c->first + c->pages;
	if (first >= end || first + pages <= c->first)
		return;
	if (first < c->first) {
		pages -= u32(c->first - first);
		first = c->first;
	}
	if (first + pages > end)
		ruk_fatal("gc_lsm_enum_extents_cb: run extent %#llx/%#x crosses the end of zone #%u",
			  (unsigned long long)first, pages, c->zone);
	c->ex.push({first, 0, pages, u16(run->level), run->min_key, run});
}

// The cache copy of `page` when the mirror holds its zone, else -1.
s64 cache_page(fs_instance *fs, u64 page)
{
	return fs->cache_disk ? fs_cache_convert_offs(fs, page) : -1;
}

// Reads the extent's pages: from the cache disk when the zone is mirrored
// (`delta` is the offset difference of the cache copy), else from the disk.
int read_extent(fs_instance *fs, s64 delta, const gc_lsm_extent &e, u8 *buf)
{
	stor_disk *d = delta ? fs->cache_disk : fs->engine.disk;
	struct iovec v{buf, u64(e.pages) << STOR_PAGE_SHIFT};
	return d->read(d, u64(s64(e.first) + delta), 1, &v);
}

// Writes extent i's pages (read into buf) through the journal, with their
// mirror copy; where the journal placed fewer, the extent is split and i
// moves on to the rest.
int copy_extent(zone_ctx &c, u32 &i, u8 *buf)
{
	stor_gc_lsm *gc = c.gc;
	fs_instance *fs = gc->fs;
	u8 *p = buf;
	for (;;) {
		gc_lsm_extent &e = c.ex.e[i];
		struct iovec v{p, u64(e.pages) << STOR_PAGE_SHIFT};
		u64 np = 0;
		const int rc = stor_journal_write_data(&gc->journal, 1, &v, copy_flags, &np);
		if (rc <= 0) {
			ruk_trace(7, trace_lsm_tx_copy_data, "write failed with code %d", rc);
			return rc ? rc : -RUK_ERR_NOSPACE;
		}
		const u32 placed = u32(rc) >> STOR_PAGE_SHIFT;
		// The mirror copy counts as in flight, so its cache zone is not
		// committed before it lands.
		struct iovec m{p, u64(placed) << STOR_PAGE_SHIFT};
		if (int w = fs_cache_mirror_write(fs, np, 1, &m)) {
			ruk_trace(7, trace_lsm_tx_copy_data, "write failed with code %d", w);
			return w;
		}
		e.new_page = np;
		kv_storage_lsm_zone_usage_up(&fs->kv, np, e.level, s32(placed));
		gc->pages_copied += placed;
		if (placed == e.pages)
			return 0;
		c.ex.split(i, placed);
		p += u64(placed) << STOR_PAGE_SHIFT;
		i++;
	}
}

// Copies every extent and commits the copies.
int gc_lsm_tx_copy_data(zone_ctx &c)
{
	fs_instance *fs = c.gc->fs;
	s64 delta = 0;
	if (const s64 cp = cache_page(fs, c.first); cp >= 0)
		delta = cp - s64(c.first);
	u8 *buf = static_cast<u8 *>(
		__stor_page_alloc(&site_buf, GC_LSM_TAG_BUF, 1, size_t(c.ex.max_pages) << STOR_PAGE_SHIFT));
	std::sort(c.ex.begin(), c.ex.end(),
		  [](const gc_lsm_extent &a, const gc_lsm_extent &b) { return a.first < b.first; });
	int rc = 0;
	u32 copied = 0;
	for (u32 i = 0; i < c.ex.n && !rc; i++) {
		if ((rc = read_extent(fs, delta, c.ex.e[i], buf))) {
			ruk_trace(7, trace_lsm_tx_copy_data, "read failed with code %d", rc);
			break;
		}
		copied += c.ex.e[i].pages;
		rc = copy_extent(c, i, buf);
	}
	stor_page_free(buf);
	if (rc || (rc = gc_commit_mark(&c.gc->journal)))
		return rc;
	ruk_trace(7, trace_lsm_tx_copy_data, "#%u %u pgs copied", c.zone, copied);
	return 0;
}

// Adds `sign` x the pages of the extents' copies at `level`, one call per
// destination zone (copies are placed in page order, so a zone's entries
// are adjacent).
void gc_lsm_tx_usage_up(zone_ctx &c, const gc_lsm_extent *e, u32 n, u32 level, s32 sign)
{
	const u32 z = c.pages;
	for (u32 i = 0; i < n;) {
		const u64 zone = e[i].new_page / z;
		s64 pages = 0;
		u32 j = i;
		for (; j < n && e[j].new_page / z == zone; j++)
			pages += e[j].pages;
		kv_storage_lsm_zone_usage_up(&c.gc->fs->kv, e[i].new_page, level, s32(sign * pages));
		i = j;
	}
}

// Switches each run to its copies, or takes the copies' pages back
// when the run is gone.
void gc_lsm_tx_relocate_extents(zone_ctx &c)
{
	stor_gc_lsm *gc = c.gc;
	std::sort(c.ex.begin(), c.ex.end(), [](const gc_lsm_extent &a, const gc_lsm_extent &b) {
		return a.run != b.run ? std::less<lsm_run *>()(a.run, b.run) : a.first < b.first;
	});
	u32 runs = 0, relocated = 0;
	for (u32 i = 0; i < c.ex.n;) {
		u32 j = i;
		while (j < c.ex.n && c.ex.e[j].run == c.ex.e[i].run)
			j++;
		const gc_lsm_extent &r = c.ex.e[i];
		const u32 count = j - i;
		auto *rel = static_cast<lsm_ext_reloc *>(
			__ruk_malloc(&site_reloc, GC_LSM_TAG_RELOC, 1, count * sizeof(lsm_ext_reloc)));
		u32 pages = 0;
		for (u32 k = 0; k < count; k++) {
			rel[k] = {c.ex.e[i + k].first, c.ex.e[i + k].new_page, c.ex.e[i + k].pages};
			pages += c.ex.e[i + k].pages;
		}
		ruk_trace(7, trace_lsm_tx_relocate_run, "%u extents L%u {%016llx%016llx}", count, r.level,
			  (unsigned long long)r.key.hi, (unsigned long long)r.key.lo);
		// Relocation searches from level 1 down; a run the zone's choice
		// excluded (level 0) is simply not found.
		u32 level = std::max<u32>(r.level, 1);
		const int ok = lsm_db_relocate_extents(&gc->fs->kv.db, r.run, &level, r.key.lo, r.key.hi, rel, count);
		ruk_free(rel);
		if (ok) {
			relocated++;
			gc->runs_relocated++;
			if (level != r.level) {
				ruk_trace(7, trace_lsm_tx_relocate_run, "level changed %u -> %u", u32(r.level), level);
				gc_lsm_tx_usage_up(c, c.ex.e + i, count, level, 1);
				gc_lsm_tx_usage_up(c, c.ex.e + i, count, r.level, -1);
			}
		} else {
			gc->runs_refused++;
			gc->pages_given_back += pages;
			gc_lsm_tx_usage_up(c, c.ex.e + i, count, r.level, -1);
		}
		runs++;
		i = j;
	}
	RUK_TRACE(7, "#%u %u out of %u runs relocated", c.zone, relocated, runs);
}

// Empties a zone the store locked for the collector: finds the runs' extents
// in it, copies them and moves the runs over.
int gc_lsm_process_zone(stor_gc_lsm *gc, u64 first)
{
	fs_instance *fs = gc->fs;
	zone_ctx c;
	c.gc = gc;
	c.pages = fs->engine.info.zone_size;
	c.first = first;
	c.zone = u32(first / c.pages);
	lsm_db_enum_extents(&fs->kv.db, gc_lsm_enum_extents_cb, &c);
	if (!c.ex.n) {
		RUK_TRACE(7, "nothing to do");
		return 0;
	}
	ruk_trace(7, trace_lsm_tx_query_extents, "#%u %#llx %u extents found, %u pgs max", c.zone,
		  (unsigned long long)first, c.ex.n, c.ex.max_pages);
	if (int rc = gc_lsm_tx_copy_data(c))
		return rc;
	if (gc_lsm_test_between_copy_and_relocate)
		gc_lsm_test_between_copy_and_relocate(gc);
	gc_lsm_tx_relocate_extents(c);
	return 0;
}

// One pass: picks a zone by thresholds that follow the free space and empties
// it; `cleaning` (the worker's flag, null for a single pass) follows whether a
// zone was found.
int gc_lsm_pass(stor_gc_lsm *gc, bool *cleaning)
{
	fs_instance *fs = gc->fs;
	if (int err = __atomic_load_n(&fs->kv.db.sticky_err, __ATOMIC_ACQUIRE))
		return err;
	u64 total = 0, avail = 0;
	stor_zones_get_avail_space(&fs->engine.zones, &total, &avail);
	const u32 p = total ? u32(avail * 100 / total) : 0;
	const gc_lsm_thresholds t = gc_lsm_thresholds_for(p);
	u64 first = 0;
	if (!kv_storage_get_lsm_zone_for_gc(&fs->kv, t.a, t.b, &first)) {
		if (cleaning && *cleaning) {
			stor_space_cleaning_notify(&fs->engine.zones, false);
			*cleaning = false;
		}
		return gc_hand_over_left_zones(&gc->journal);
	}
	if (cleaning && !*cleaning) {
		stor_space_cleaning_notify(&fs->engine.zones, true);
		*cleaning = true;
	}
	const int rc = gc_lsm_process_zone(gc, first);
	kv_storage_unlock_zone(lsm_journal(fs), first);
	if (rc)
		return rc;
	gc->zones_collected++;
	return 1;
}

void gc_lsm_worker(void *arg)
{
	auto *gc = static_cast<stor_gc_lsm *>(arg);
	RUK_TRACE(7, "gc_lsm_worker");
	bool cleaning = true;
	int rc;
	for (;;) {
		if ((rc = gc_lsm_pass(gc, &cleaning)) < 0)
			break;
		s32 ms = 1000;
		if (ruk_co_event_wait_timeout(&gc->stop, &ms) == 0)
			break;
	}
	if (rc < 0)
		lsm_db_set_error(&gc->fs->kv.db, rc);
	if (cleaning)
		stor_space_cleaning_notify(&gc->fs->engine.zones, false);
	RUK_TRACE(7, "done");
	ruk_co_event_signal(&gc->done);
}

// STOR_ZONE_OP_FINISHED forgets the zone's last sequence; every op then goes to the LSM
// journal's slot callback, so these zones live in the LSM journal's
// known-zone table and commit at its next maintenance pass.
int gc_lsm_zone_cb(int op, u32 id, stor_journal_zone *zone, void *user)
{
	auto *gc = static_cast<stor_gc_lsm *>(user);
	stor_journal *lj = lsm_journal(gc->fs);
	if (op == STOR_ZONE_OP_FINISHED)
		zone->last_seq = 0;
	return lj->zone_cb(op, id, zone, lj->zone_cb_user);
}

} // namespace

bool gc_lsm_worker_enabled = true;
void (*gc_lsm_test_between_copy_and_relocate)(stor_gc_lsm *gc);

gc_lsm_thresholds gc_lsm_thresholds_for(u32 p)
{
	if (p > 50)
		return {750, never};
	if (p > 25)
		return {500, never};
	if (p > 10)
		return {250, never};
	if (p == 10)
		return {100, never};
	if (p > 5)
		return {100, 100};
	return {50, 50};
}

int gc_lsm_run_pass(stor_gc_lsm *gc)
{
	return gc_lsm_pass(gc, nullptr);
}

void gc_lsm_stop(stor_gc_lsm *gc)
{
	ruk_co_event_signal(&gc->stop);
	ruk_co_event_wait(&gc->done);
}

void stor_gc_lsm_init(stor_gc_lsm *gc, fs_instance *fs)
{
	gc->fs = fs;
	gc->finished = 0;
	ruk_co_event_init(&gc->stop);
	ruk_co_event_init(&gc->done);
	stor_journal_init(&gc->journal, FS_STREAM_LSM_GC_JOURNAL, fs->kv.key, &fs->engine.disk[0],
			  &fs->kv.crypto, false, false);
	stor_journal_set_zone_alloc_cb(&gc->journal, gc_lsm_zone_cb, gc);
	ruk_co_event_signal(&gc->done);
}

void stor_gc_lsm_start(stor_gc_lsm *gc)
{
	GC_GUARD(gc->finished);
	RUK_TRACE(7, "stor_gc_lsm_start");
	if (!gc_lsm_worker_enabled)
		return;
	ruk_co_event_reset(&gc->done);
	stor_space_cleaning_notify(&gc->fs->engine.zones, true);
	ruk_co_create(nullptr, gc_lsm_worker, gc);
}

void stor_gc_lsm_fini(stor_gc_lsm *gc)
{
	GC_GUARD(gc->finished);
	RUK_TRACE(7, "stor_gc_lsm_fini");
	gc_lsm_stop(gc);
	stor_journal_fini(&gc->journal);
	gc->finished = 1;
}
