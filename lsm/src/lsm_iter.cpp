// Lookups and iterators over the memory trees and every run: exact lookups
// (newest version, or all versions for folding) and scans in either
// direction. Cached pages are searched in place; a run whose pages are
// missing continues in its own coroutine, all of them under a wait group,
// except the first such run, which the calling coroutine reads itself.
#include <algorithm>

#include "lsm_db_int.h"
#include "ruk/co.h"
#include "ruk/mem.h"

using namespace lsm;

namespace {

constexpr int WOULD_BLOCK = 2;
constexpr u32 L0_SLOTS = 8;
constexpr u64 YIELD_STEPS = 10000;

lsm_db *db_of(const lsm_level_iter *li) { return li->owner->db; }
lsm_cache *cache_of(const lsm_level_iter *li) { return db_of(li)->cache; }

bool keys_equal(lsm_key a, lsm_key b) { return a.lo == b.lo && a.hi == b.hi; }

void count_step(lsm_iter *it)
{
	if (++it->steps % YIELD_STEPS == 0)
		ruk_co_schedule();
}

// ---- Pages of one run ----------------------------------------------------------

struct page_ref {
	lsm_page *pg = nullptr;
	bool pinned = false;
};

void put_page(lsm_cache *c, page_ref &r)
{
	if (!r.pinned)
		lsm_page_put(c, r.pg);
	r.pg = nullptr;
}

// Run page rp from the cache, or read with `ra` pages of read-ahead when
// blocking is allowed; WOULD_BLOCK when it is missing and it is not.
int get_page(lsm_level_iter *li, u32 rp, int ra, bool may_block, bool data, page_ref *out)
{
	lsm_run *run = li->run;
	lsm_cache *c = cache_of(li);
	bool pinned = false;
	lsm_page *pg = lsm_page_lookup(c, &run->pages, rp, &pinned);
	if (!pg) {
		if (!may_block) {
			li->read_page = rp;
			return WOULD_BLOCK;
		}
		u64 sp = lsm_ext_map_lookup(run->ext, rp, nullptr, nullptr);
		int rc = lsm_page_read(c, &run->pages, sp, rp, ra, &pg);
		if (rc)
			return rc;
		pinned = false;
	}
	if (data)
		lsm_page_validate(pg->buf, c->ps);
	*out = {pg, pinned};
	return 0;
}

// Read-ahead of data page d by mode, within its extent and the data pages.
int data_read_ahead(const lsm_level_iter *li, u32 d, int mode)
{
	if (mode == LSM_ITER_EXACT)
		return 0;
	const lsm_run *run = li->run;
	u32 before = 0, after = 0;
	lsm_ext_map_lookup(run->ext, d, &before, &after);
	const u32 ra = db_of(li)->read_ahead_pages;
	if (mode > 0)
		return int(std::min({ra, after, run->nd - 1 - d}));
	if (mode == LSM_ITER_LAST_LE || mode == LSM_ITER_LAST_LT)
		return -int(std::min(ra, before));
	RUK_ASSERT(!"run_data_page_lookup mode");
	__builtin_unreachable();
}

void li_clear(lsm_level_iter *li)
{
	if (li->page)
		lsm_page_put(cache_of(li), li->page);
	li->page = nullptr;
	li->state = 0;
}

// Positions the level iterator at item i of data page d held by r; the page
// it keeps carries a real reference even when pinned.
void li_set(lsm_level_iter *li, page_ref &r, u32 d, u32 i)
{
	lsm_cache *c = cache_of(li);
	if (li->page == r.pg) {
		put_page(c, r);
	} else {
		if (r.pinned)
			lsm_page_get(r.pg);
		if (li->page)
			lsm_page_put(c, li->page);
		li->page = r.pg;
		r.pg = nullptr;
	}
	const u8 *p = li->page->buf;
	li->page_no = d;
	li->item_no = i;
	li->item.key = page_key(p, i);
	li->item.len = lsm_page_get_val(p, c->ps, i, &li->item.val);
	li->state = 1;
}

// Index page of a run for the mode (see the scan rules).
u32 lookup_run_index(const lsm_run *run, int mode, lsm_key key)
{
	u32 n = mode < 0 ? run->ni - 1 : run->ni;
	u32 lo = 0, len = n;
	while (len > 0) {
		u32 half = len / 2, mid = lo + half;
		int c = lsm_key_cmp(run->index_keys[mid], key);
		if (c < 0 || (c == 0 && mode == LSM_ITER_FIRST_GT)) {
			lo = mid + 1;
			len -= half + 1;
		} else {
			len = half;
		}
	}
	if (mode < 0 && lo == n)
		lo = run->ni - 1;
	RUK_ASSERT(lo < run->ni);
	return lo;
}

// Data page of the key through index page i.
int find_data_page(lsm_level_iter *li, u32 i, int mode, lsm_key key, bool may_block, u32 *d)
{
	lsm_run *run = li->run;
	page_ref ix;
	int rc = get_page(li, run->nd + i, 0, may_block, true, &ix);
	if (rc)
		return rc;
	const u32 ps = cache_of(li)->ps;
	const u8 *p = ix.pg->buf;
	u32 j = page_lookup(p, mode, key);
	RUK_ASSERT(j < page_count(p));
	*d = index_first_data(p, ps) + j;
	put_page(cache_of(li), ix);
	RUK_ASSERT(*d < run->nd);
	return 0;
}

// Exact probe of one run: 1 found, 0 absent, WOULD_BLOCK, or an error.
int level_iter_lookup_eq(lsm_level_iter *li, lsm_key key, bool may_block)
{
	lsm_run *run = li->run;
	lsm_cache *c = cache_of(li);
	if (lsm_key_cmp(key, run->min_key) < 0 || lsm_key_cmp(key, run_max_key(run)) > 0)
		return 0;
	if (run->nb) {
		u64 h = lsm_key_hash(key);
		bloom_pos pos = bloom_locate(h, c->ps, run->nb);
		li->block = pos.offset / BLOOM_BLOCK;
		li->hash = u32(h >> 32);
		page_ref b;
		int rc = get_page(li, run->nd + run->ni + pos.page, 0, may_block, false, &b);
		if (rc)
			return rc;
		bool maybe = lsm_bloom_lookup_hash(b.pg->buf + pos.offset, li->hash, run->probes);
		put_page(c, b);
		if (!maybe)
			return 0;
	}
	u32 d;
	int rc = find_data_page(li, lookup_run_index(run, 0, key), 0, key, may_block, &d);
	if (rc)
		return rc;
	page_ref dp;
	rc = get_page(li, d, 0, may_block, true, &dp);
	if (rc)
		return rc;
	const u8 *p = dp.pg->buf;
	u32 n = page_count(p);
	u32 l = page_lower_bound(p, n, key);
	if (l < n && keys_equal(page_key(p, l), key)) {
		li_set(li, dp, d, l);
		return 1;
	}
	put_page(c, dp);
	return 0;
}

// Positions a level iterator in its run for a scan mode: 1 positioned, 0
// nothing in this run, WOULD_BLOCK, or an error.
int level_iter_lookup(lsm_level_iter *li, int mode, lsm_key key, bool may_block)
{
	RUK_ASSERT(mode != LSM_ITER_EXACT && mode >= LSM_ITER_LAST_LT && mode <= LSM_ITER_FIRST_GT);
	lsm_run *run = li->run;
	lsm_cache *c = cache_of(li);
	u32 d;
	int rc = find_data_page(li, lookup_run_index(run, mode, key), mode, key, may_block, &d);
	if (rc)
		return rc;
	page_ref dp;
	rc = get_page(li, d, data_read_ahead(li, d, mode), may_block, true, &dp);
	if (rc)
		return rc;
	const u8 *p = dp.pg->buf;
	const u32 n = page_count(p);
	const bool lower = mode == LSM_ITER_FIRST_GE || mode == LSM_ITER_LAST_LT;
	s64 idx = lower ? page_lower_bound(p, n, key) : page_upper_bound(p, n, key);
	if (mode < 0)
		idx--;
	if (idx < 0) {
		// Everything here lies above the key: the previous data page's last.
		put_page(c, dp);
		if (d == 0)
			return 0;
		d--;
		rc = get_page(li, d, data_read_ahead(li, d, mode), may_block, true, &dp);
		if (rc)
			return rc;
		idx = page_count(dp.pg->buf) - 1;
	}
	RUK_ASSERT(idx < s64(page_count(dp.pg->buf)));
	li_set(li, dp, d, u32(idx));
	return 1;
}

// Finishes a probe that needs pages read, holding a run reference; called
// without the level lock.
void finish_probe(lsm_level_iter *li)
{
	lsm_run *run = li->run;
	int rc = li->pend_mode == LSM_ITER_EXACT ? level_iter_lookup_eq(li, li->pend_key, true)
				     : level_iter_lookup(li, li->pend_mode, li->pend_key, true);
	li->state = rc;
	lsm_run_unref(li->owner->db, run);
}

void level_iter_lookup_co(void *arg)
{
	auto *li = static_cast<lsm_level_iter *>(arg);
	lsm_iter *it = li->owner;
	finish_probe(li);
	ruk_co_waitgroup_done(&it->wg);
}

// Runs that need pages read. The first is finished by the calling coroutine
// once it has released the level lock (finish_own), which saves a coroutine
// in the common case of one missing page; each further one starts its own
// coroutine at once, so that their reads proceed in parallel.
struct pending_probes {
	lsm_level_iter *own = nullptr;

	// Before waiting for the wait group.
	void finish_own()
	{
		if (own)
			finish_probe(own);
		own = nullptr;
	}
};

// Searches in place, or leaves the run to a later read; true when found from
// cached pages.
bool probe(lsm_level_iter *li, int mode, lsm_key key, pending_probes *pp)
{
	int rc = mode == LSM_ITER_EXACT ? level_iter_lookup_eq(li, key, false)
					: level_iter_lookup(li, mode, key, false);
	if (rc != WOULD_BLOCK) {
		li->state = rc;
		return rc == 1;
	}
	li->state = 0;
	li->pend_mode = mode;
	li->pend_key = key;
	__atomic_add_fetch(&li->run->extra_refs, 1, __ATOMIC_ACQ_REL);
	if (!pp->own) {
		pp->own = li;
		return false;
	}
	ruk_co_waitgroup_add(&li->owner->wg, 1);
	ruk_co_create(nullptr, level_iter_lookup_co, li);
	return false;
}

// ---- Memory trees ----------------------------------------------------------------

struct mem_answer {
	u32 n = 0;
	lsm_key key{};
	u32 len[2]{};
	u64 seq[2]{};
};

lsm_memtree_node *memtree_lookup_one(const rb_root *t, int mode, lsm_key key)
{
	rb_node *n = t->rb_node;
	lsm_memtree_node *best = nullptr;
	const lsm_item probe_item{key, nullptr, 0};
	while (n) {
		int c = lsm_memtree_item_cmp(&probe_item, n); // key vs node
		bool take;
		switch (mode) {
		case LSM_ITER_EXACT:
			if (c == 0)
				return mt_node(n);
			n = c < 0 ? n->rb_left : n->rb_right;
			continue;
		case LSM_ITER_FIRST_GE: take = c <= 0; break;
		case LSM_ITER_FIRST_GT: take = c < 0; break;
		case LSM_ITER_LAST_LE: take = c >= 0; break;
		case LSM_ITER_LAST_LT: take = c > 0; break;
		default: RUK_ASSERT(!"memtree_lookup mode"); __builtin_unreachable();
		}
		if (take)
			best = mt_node(n);
		n = (mode > 0) == take ? n->rb_left : n->rb_right;
	}
	return best;
}

void buf_reserve(lsm_iter *it, u32 need)
{
	if (it->cap >= need)
		return;
	it->cap = std::max(need, 2 * it->cap);
	it->buf = static_cast<u8 *>(ruk_realloc_nofail(it->buf, it->cap));
}

// Both memory trees by the mode; values copied into the iterator's buffer.
mem_answer memtree_lookup(lsm_iter *it, int mode, lsm_key key)
{
	lsm_db *db = it->db;
	mem_answer a;
	ruk_co_rwlock_rdlock(&db->mt_lock);
	lsm_memtree_node *v[2];
	u32 n = 0;
	lsm_memtree_node *act = memtree_lookup_one(&db->active, mode, key);
	lsm_memtree_node *fl = memtree_lookup_one(&db->flushing, mode, key);
	if (act && fl && (mode == LSM_ITER_EXACT || keys_equal(mt_key(act), mt_key(fl)))) {
		v[n] = act, a.seq[n++] = db->next_seq;
		v[n] = fl, a.seq[n++] = db->next_seq - 1;
	} else if (act && fl) {
		int c = lsm_key_cmp(mt_key(act), mt_key(fl));
		bool active_nearer = mode > 0 ? c < 0 : c > 0;
		v[n] = active_nearer ? act : fl;
		a.seq[n++] = active_nearer ? db->next_seq : db->next_seq - 1;
	} else if (act || fl) {
		v[n] = act ? act : fl;
		a.seq[n++] = act ? db->next_seq : db->next_seq - 1;
	}
	a.n = n;
	if (n) {
		a.key = mt_key(v[0]);
		u32 total = 0;
		for (u32 i = 0; i < n; i++)
			total += a.len[i] = v[i]->len;
		buf_reserve(it, total);
		for (u32 i = 0, off = 0; i < n; off += a.len[i], i++)
			if (a.len[i]) // markers carry no bytes and the buffer may be unset
				memcpy(it->buf + off, v[i]->val, a.len[i]);
	}
	ruk_co_rwlock_rdunlock(&db->mt_lock);
	return a;
}

// Drops each memory version whose own flush has completed (sequence <= S):
// those items are in a level-0 run now.
void mem_drop(lsm_iter *it, mem_answer &a, u64 S)
{
	u32 keep = 0;
	while (keep < a.n && a.seq[keep] > S)
		keep++;
	a.n = keep;
	(void)it;
}

void set_mem_item(lsm_iter *it, const mem_answer &a)
{
	it->item.key = a.key;
	it->item.val = it->buf;
	it->item.len = a.len[0];
	it->mem_versions = a.n;
	it->second_len = a.n > 1 ? a.len[1] : 0;
}

void set_level_item(lsm_iter *it, const lsm_level_iter *li)
{
	it->item = li->item;
	it->mem_versions = 0;
	it->second_len = 0;
}

void clear_levels(lsm_iter *it)
{
	for (auto &li : it->levels)
		li_clear(&li);
	it->nheap = 0;
}

bool snapshot_ok(const lsm_iter *it)
{
	return it->snap_seq == it->db->seq && it->snap_gen == it->db->merge_gen;
}

lsm_level_iter *top(lsm_iter *it) { return it->heap[0]; }

// Collects the level iterators after the wait; the first error in slot
// order, or 0 with every positioned iterator in the heap.
int collect(lsm_iter *it, int order)
{
	ruk_co_waitgroup_wait(&it->wg);
	it->nheap = 0;
	for (auto &li : it->levels) {
		if (li.state < 0)
			return li.state;
		if (li.state == 1)
			it->heap[it->nheap++] = &li;
	}
	lsm_bin_heap_init(reinterpret_cast<void **>(it->heap), it->nheap, order);
	return 0;
}

// ---- Exact lookup ------------------------------------------------------------------

int exact_lookup(lsm_iter *it, lsm_key key)
{
	lsm_db *db = it->db;
	count_step(it);
	const bool all = db->mops.max_val_sz && db->mops.max_val_sz(key.lo, key.hi) != 0;
	mem_answer a = memtree_lookup(it, 0, key);
	if (!all && a.n) {
		a.n = 1;
		set_mem_item(it, a);
		return it->item.len != 0;
	}
	clear_levels(it);
	ruk_co_rwlock_rdlock(&db->level_lock);
	if (all)
		mem_drop(it, a, db->seq);
	bool stop = false;
	pending_probes pp;
	u32 slot = L0_SLOTS - db->l0_count;
	ruk_list_head *p;
	ruk_list_for_each(p, &db->l0)
	{
		lsm_level_iter *li = &it->levels[slot++];
		if (stop)
			continue;
		li->run = ruk_list_entry(p, lsm_run, link.list);
		stop = probe(li, 0, key, &pp) && !all;
	}
	for (u32 k = 1; k <= db->deepest && !stop; k++) {
		lsm_level_iter *li = &it->levels[7 + k];
		li->run = level_floor(&db->levels[k], key, false);
		if (li->run)
			stop = probe(li, 0, key, &pp) && !all;
	}
	ruk_co_rwlock_rdunlock(&db->level_lock);
	pp.finish_own();
	if (!all) {
		// The first answer in slot order (newest first) decides.
		ruk_co_waitgroup_wait(&it->wg);
		for (auto &li : it->levels) {
			if (li.state < 0)
				return li.state;
			if (li.state == 1) {
				set_level_item(it, &li);
				return it->item.len != 0;
			}
		}
		return 0;
	}
	int rc = collect(it, 1);
	if (rc < 0)
		return rc;
	if (a.n) {
		set_mem_item(it, a);
		return 1;
	}
	if (it->nheap == 0)
		return 0;
	set_level_item(it, top(it));
	return 1;
}

// ---- Scans ---------------------------------------------------------------------

// Run of a level-k iterator for a scan, or NULL.
lsm_run *choose_level_run(const lsm_level *lv, int mode, lsm_key key)
{
	if (mode > 0) {
		lsm_run *r = level_floor(lv, key, false);
		int c = r ? lsm_key_cmp(run_max_key(r), key) : -1;
		if (!r || c < 0 || (c == 0 && mode == LSM_ITER_FIRST_GT))
			r = r ? tree_run(rb_next(&r->link.tree)) : tree_run(rb_first(&lv->keys));
		return r;
	}
	return level_floor(lv, key, mode == LSM_ITER_LAST_LT);
}

bool run_can_answer(const lsm_run *r, int mode, lsm_key key, lsm_key end)
{
	int cmax = lsm_key_cmp(run_max_key(r), key), cmin = lsm_key_cmp(r->min_key, key);
	switch (mode) {
	case LSM_ITER_FIRST_GE: if (cmax < 0) return false; break;
	case LSM_ITER_FIRST_GT: if (cmax <= 0) return false; break;
	case LSM_ITER_LAST_LE: if (cmin > 0) return false; break;
	case LSM_ITER_LAST_LT: if (cmin >= 0) return false; break;
	}
	if (mode > 0)
		return lsm_key_cmp(end, r->min_key) >= 0;
	return lsm_key_cmp(run_max_key(r), end) >= 0;
}

// Positions every level iterator from key; called with the level read lock.
// A run left to the caller is in *pp.
void position_all(lsm_iter *it, int mode, lsm_key key, pending_probes *pp)
{
	lsm_db *db = it->db;
	clear_levels(it);
	it->snap_seq = db->seq;
	it->snap_gen = db->merge_gen;
	u32 slot = L0_SLOTS - db->l0_count;
	ruk_list_head *p;
	ruk_list_for_each(p, &db->l0)
	{
		lsm_level_iter *li = &it->levels[slot++];
		lsm_run *r = ruk_list_entry(p, lsm_run, link.list);
		if (!run_can_answer(r, mode, key, it->end))
			continue;
		li->run = r;
		probe(li, mode, key, pp);
	}
	for (u32 k = 1; k <= db->deepest; k++) {
		lsm_run *r = choose_level_run(&db->levels[k], mode, key);
		if (!r || !run_can_answer(r, mode, key, it->end))
			continue;
		lsm_level_iter *li = &it->levels[7 + k];
		li->run = r;
		probe(li, mode, key, pp);
	}
}

// The level lock held for reading across level steps. A step that reads a
// page releases the lock on the way and says so in `released`; the guard then
// leaves it alone, and retake() takes it again.
struct level_read_lock {
	lsm_db *db;
	bool released = false;

	explicit level_read_lock(lsm_db *d) : db(d) { ruk_co_rwlock_rdlock(&db->level_lock); }
	~level_read_lock()
	{
		if (!released)
			ruk_co_rwlock_rdunlock(&db->level_lock);
	}
	level_read_lock(const level_read_lock &) = delete;
	level_read_lock &operator=(const level_read_lock &) = delete;

	void retake()
	{
		if (released)
			ruk_co_rwlock_rdlock(&db->level_lock);
		released = false;
	}
	void unlock()
	{
		ruk_co_rwlock_rdunlock(&db->level_lock);
		released = true;
	}
};

// Moves a level iterator one item on in the scan direction: 1, 0 at its
// end, or an error. A page read releases the level lock (*released).
int level_iter_lookup_next(lsm_level_iter *li, bool *released)
{
	RUK_ASSERT(li->state == 1);
	lsm_iter *it = li->owner;
	const int mode = it->mode > 0 ? LSM_ITER_FIRST_GT : LSM_ITER_LAST_LT;
	const bool fwd = mode > 0;
	const u8 *p = li->page->buf;
	if (fwd && li->item_no + 1 < page_count(p)) {
		page_ref same{li->page, false};
		lsm_page_get(li->page);
		li_set(li, same, li->page_no, li->item_no + 1);
		return 1;
	}
	if (!fwd && li->item_no > 0) {
		page_ref same{li->page, false};
		lsm_page_get(li->page);
		li_set(li, same, li->page_no, li->item_no - 1);
		return 1;
	}
	lsm_run *run = li->run;
	u32 d;
	const bool level_k = li - it->levels >= L0_SLOTS;
	if (fwd && li->page_no + 1 < run->nd) {
		d = li->page_no + 1;
	} else if (!fwd && li->page_no > 0) {
		d = li->page_no - 1;
	} else {
		lsm_run *next = nullptr;
		if (level_k) {
			next = tree_run(fwd ? rb_next(&run->link.tree) : rb_prev(&run->link.tree));
			if (next && (fwd ? lsm_key_cmp(next->min_key, it->end) > 0
					 : lsm_key_cmp(run_max_key(next), it->end) < 0))
				next = nullptr;
		}
		if (!next) {
			li_clear(li);
			return 0;
		}
		run = next;
		d = fwd ? 0 : run->nd - 1;
	}
	li->run = run;
	page_ref np;
	int rc = get_page(li, d, 0, false, true, &np);
	if (rc == WOULD_BLOCK) {
		lsm_db *db = it->db;
		__atomic_add_fetch(&run->extra_refs, 1, __ATOMIC_ACQ_REL);
		ruk_co_rwlock_rdunlock(&db->level_lock);
		*released = true;
		rc = get_page(li, d, data_read_ahead(li, d, mode), true, true, &np);
		lsm_run_unref(db, run);
	}
	if (rc < 0) {
		li_clear(li);
		li->state = rc;
		return rc;
	}
	li_set(li, np, d, fwd ? 0 : page_count(np.pg->buf) - 1);
	return 1;
}

// One scan step from the current key in the mode in force.
int iter_lookup(lsm_iter *it)
{
	lsm_db *db = it->db;
	count_step(it);
	const int mode = it->mode, order = mode > 0 ? 1 : -1;
	const lsm_key cur = it->item.key;
	mem_answer a = memtree_lookup(it, mode, cur);

	level_read_lock levels(db);
	while (it->positioned) {
		if (!snapshot_ok(it)) {
			it->positioned = false;
			break;
		}
		if (it->nheap == 0 || !keys_equal(top(it)->item.key, cur))
			break;
		int rc = level_iter_lookup_next(top(it), &levels.released);
		if (rc < 0) {
			it->positioned = false;
			return rc;
		}
		if (rc == 0)
			it->heap[0] = it->heap[--it->nheap];
		lsm_bin_heap_update(reinterpret_cast<void **>(it->heap), it->nheap, order);
		levels.retake();
	}
	if (!it->positioned) {
		pending_probes pp;
		position_all(it, mode, cur, &pp);
		mem_drop(it, a, it->snap_seq);
		levels.unlock();
		pp.finish_own();
		int rc = collect(it, order);
		if (rc < 0)
			return rc;
		it->positioned = true;
	} else {
		mem_drop(it, a, db->seq);
		levels.unlock();
	}

	bool use_mem;
	if (a.n && it->nheap) {
		int c = lsm_key_cmp(a.key, top(it)->item.key);
		use_mem = c == 0 || (mode > 0 ? c < 0 : c > 0);
	} else if (a.n || it->nheap) {
		use_mem = a.n != 0;
	} else {
		return 0;
	}
	lsm_key k = use_mem ? a.key : top(it)->item.key;
	int ce = lsm_key_cmp(k, it->end);
	if (mode > 0 ? ce > 0 : ce < 0)
		return 0;
	if (use_mem)
		set_mem_item(it, a);
	else
		set_level_item(it, top(it));
	return 1;
}

int scan(lsm_iter *it)
{
	int rc;
	do {
		rc = iter_lookup(it);
		if (it->mode == LSM_ITER_FIRST_GE || it->mode == LSM_ITER_LAST_LE)
			it->mode *= 2;
	} while (rc == 1 && it->item.len == 0);
	return rc;
}

} // namespace

void lsm_iter_init(lsm_iter *it, lsm_db *db)
{
	memset(it, 0, sizeof *it);
	it->db = db;
	ruk_co_waitgroup_init(&it->wg, 0);
	for (auto &li : it->levels)
		li.owner = it;
}

void lsm_iter_fini(lsm_iter *it)
{
	ruk_co_waitgroup_wait(&it->wg);
	clear_levels(it);
	ruk_free(it->buf);
	it->buf = nullptr;
	it->cap = 0;
}

int lsm_iter_lookup(lsm_iter *it, int mode, u64 lo, u64 hi, u64 end_lo, u64 end_hi)
{
	it->positioned = false;
	it->mode = mode;
	it->item = {{lo, hi}, nullptr, 0};
	it->end = {end_lo, end_hi};
	it->mem_versions = 0;
	if (mode == LSM_ITER_EXACT)
		return exact_lookup(it, {lo, hi});
	return scan(it);
}

int lsm_iter_lookup_next(lsm_iter *it)
{
	if (it->mode == LSM_ITER_EXACT)
		return 0;
	return scan(it);
}

int lsm_iter_lookup_next_level(lsm_iter *it)
{
	if (it->mem_versions == 2) {
		it->mem_versions = 1;
		it->item.val = it->buf + it->item.len;
		it->item.len = it->second_len;
		return 1;
	}
	const lsm_key key = it->item.key;
	const int order = it->mode >= 0 ? 1 : -1;
	if (it->mem_versions == 1) {
		it->mem_versions = 0;
	} else if (it->nheap) {
		lsm_db *db = it->db;
		bool advanced = false;
		if (it->mode != LSM_ITER_EXACT && it->positioned) {
			level_read_lock levels(db);
			if (snapshot_ok(it)) {
				int rc = level_iter_lookup_next(top(it), &levels.released);
				if (rc < 0) {
					it->positioned = false;
					return rc;
				}
				advanced = rc == 1;
			} else {
				it->positioned = false;
			}
		}
		if (!advanced)
			it->heap[0] = it->heap[--it->nheap];
		lsm_bin_heap_update(reinterpret_cast<void **>(it->heap), it->nheap, order);
	}
	if (it->nheap == 0 || !keys_equal(top(it)->item.key, key))
		return 0;
	set_level_item(it, top(it));
	return 1;
}
