// The database: configuration, memory trees in arenas, the put path, the
// background flush into level-0 runs, run insertion and references, and
// statistics.
//
// Lock order. completion_mutex -> level_lock, and completion_mutex -> mt_lock:
// a flush or merge takes the completion mutex, then the level lock to change
// the levels, and a finished flush signals under mt_lock before the hook
// takes its record. mt_lock and level_lock are never held together (the put
// path drops mt_lock before it starts the scheduler under level_lock, and
// the flush takes mt_lock only after it released level_lock), and no code
// waits for the completion mutex while it holds another of the three, so
// the orders cannot meet in a cycle.
#include <algorithm>
#include <vector>

#include "lsm_db_int.h"
#include "ruk/co.h"
#include "ruk/errors.h"
#include "ruk/mem.h"

using namespace lsm;

const lsm_options lsm_default_options = {
	.cache_bytes = 64 << 20,
	.lookup_read_ahead_bytes = 128 << 10,
	.arena_bytes = 4 << 20,
	.batch_bytes = 4 << 20,
	.merge_output_bytes = 8 << 20,
	.l0_trigger = 4,
	.l0_stall = 8,
	.level1_bytes = 32 << 20,
	.level_ratio = 4000, // a ratio of 4, x 1000
	.max_merges = 8,
	.levels_all_cached = 0,
	.levels_index_cached = 2,
	.bloom_bits = 8000, // 8 bits per key, x 1000
};

namespace {

// Lookups read at most 63 pages beyond the requested one.
constexpr u32 MAX_LOOKUP_READ_AHEAD = 63;

inline u64 node_cost(u32 len) { return (u64(len) + 79) & ~u64(15); }

s32 sticky(const lsm_db *db) { return __atomic_load_n(&db->sticky_err, __ATOMIC_ACQUIRE); }

u64 run_pages(const lsm_run *r) { return r->ext ? r->ext->total : 0; }

void key_tree_insert(rb_root *root, lsm_run *run)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = lsm_key_cmp(run->min_key, tree_run(parent)->min_key) < 0 ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&run->link.tree, parent, link);
	rb_insert_fixup(root, &run->link.tree);
}

void idle_tree_insert(rb_root *root, lsm_run *run)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		const lsm_run *o = rb_entry(parent, lsm_run, idle_node);
		bool left = run->seq_min < o->seq_min || (run->seq_min == o->seq_min && run < o);
		link = left ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&run->idle_node, parent, link);
	rb_insert_fixup(root, &run->idle_node);
}

// ---- Memory tree in arenas ----------------------------------------------------

u8 *arena_alloc(u64 size) { return static_cast<u8 *>(ruk_malloc_nofail(size)); }

// The node with the item's key in the active tree, or NULL and the link
// where a new node goes (equal keys descend to the left).
lsm_memtree_node *mt_find(rb_root *tree, const lsm_item *it, rb_node ***link_out, rb_node **parent_out)
{
	rb_node **link = &tree->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		int c = lsm_memtree_item_cmp(it, parent);
		if (c == 0)
			return mt_node(parent);
		link = c < 0 ? &parent->rb_left : &parent->rb_right;
	}
	*link_out = link;
	*parent_out = parent;
	return nullptr;
}

lsm_memtree_node *arena_node(lsm_db *db)
{
	return reinterpret_cast<lsm_memtree_node *>(db->active_arena + db->active_used);
}

void fill_node(lsm_memtree_node *n, const lsm_item *it)
{
	n->key_lo = it->key.lo;
	n->key_hi = it->key.hi;
	n->len = it->len;
	if (it->len)
		memcpy(n->val, it->val, it->len);
}

// Inserts one item at the end of the used part of the active arena; under
// mt_lock.
void put_one_locked(lsm_db *db, const lsm_item *it)
{
	rb_node **link = nullptr, *parent = nullptr;
	lsm_memtree_node *old = mt_find(&db->active, it, &link, &parent);
	lsm_memtree_node *n = arena_node(db);
	if (!old) {
		fill_node(n, it);
		rb_link_node(&n->rb, parent, link);
		rb_insert_fixup(&db->active, &n->rb);
		db->active_used += node_cost(it->len);
		return;
	}
	// Only a key that is itself mergeable folds; others keep the newest.
	const bool fold = db->mops.merge && db->mops.max_val_sz(it->key.lo, it->key.hi) != 0;
	if (fold) {
		fill_node(n, it);
		int len = db->mops.merge(it->key.lo, it->key.hi, n->val, int(it->len), old->val, old->len);
		if (len < 0) {
			rb_delete(&db->active, &old->rb);
			if (rb_empty_root(&db->active))
				db->active_used = 0;
			return;
		}
		n->len = u32(len);
		lsm_rb_replace(&db->active, &old->rb, &n->rb);
		db->active_used += node_cost(n->len);
		return;
	}
	if (old->len >= it->len) {
		old->len = it->len;
		if (it->len)
			memcpy(old->val, it->val, it->len);
		return;
	}
	fill_node(n, it);
	lsm_rb_replace(&db->active, &old->rb, &n->rb);
	db->active_used += node_cost(it->len);
}

void memtree_flush_co(void *arg);

// Hands the active tree to the flush and takes the spare arena; under
// mt_lock.
void start_memtree_flush_locked(lsm_db *db, u64 cost)
{
	RUK_ASSERT(!rb_empty_root(&db->active));
	RUK_ASSERT(!db->flush_running);
	db->flushing = db->active;
	db->flush_arena = db->active_arena;
	db->flush_size = db->active_size;
	db->active = RB_ROOT_INIT;
	db->active_used = 0;
	if (db->spare_arena && db->spare_size >= cost) {
		db->active_arena = db->spare_arena;
		db->active_size = db->spare_size;
	} else {
		ruk_free(db->spare_arena);
		db->active_size = std::max(db->arena_bytes, cost);
		db->active_arena = arena_alloc(db->active_size);
	}
	db->spare_arena = nullptr;
	db->spare_size = 0;
	db->next_seq++;
	db->flush_running = true;
	ruk_co_create(nullptr, memtree_flush_co, db);
}

// Builds the level-0 run of the flushing tree; 0 or an error.
int write_flush_run(lsm_db *db, u64 v, lsm_run **out)
{
	ruk_file_job_pool *pool = db_cpu_pool();
	lsm_writer w;
	lsm_writer_init(&w, db->cache, 0, db->batch_pages, 0xFFFFFFFFu, pool);
	enter_worker(pool);
	int rc = 0;
	for (rb_node *n = rb_first(&db->flushing); n && rc == 0; n = rb_next(n)) {
		const lsm_memtree_node *m = mt_node(n);
		lsm_item it{mt_key(m), m->val, m->len};
		rc = lsm_writer_append(&w, &it);
		RUK_ASSERT(rc != 0);
		rc = rc < 0 ? rc : 0;
	}
	leave_worker();
	if (rc == 0) {
		int mode = db->levels_all_cached > 0 ? LSM_CACHE_PIN_ALL
			   : db->cached_levels > 0    ? LSM_CACHE_PIN_INDEX
						      : LSM_CACHE_EVICTABLE;
		rc = lsm_writer_finalize(&w, mode, db->bloom_bits, out);
	}
	lsm_writer_fini(&w);
	if (rc == 0)
		(*out)->seq_min = (*out)->seq_max = v + 1;
	return rc;
}

void flush_signal(lsm_db *db, bool done)
{
	ruk_co_rwlock_wrlock(&db->mt_lock);
	if (done) {
		db->flushing = RB_ROOT_INIT;
		if (db->flush_size != db->arena_bytes) {
			ruk_free(db->flush_arena);
		} else {
			db->spare_arena = db->flush_arena;
			db->spare_size = db->flush_size;
		}
		db->flush_arena = nullptr;
		db->flush_size = 0;
	}
	db->flush_running = false;
	ruk_co_cond_broadcast(&db->flush_done);
	ruk_co_rwlock_wrunlock(&db->mt_lock);
}

void memtree_flush_co(void *arg)
{
	auto *db = static_cast<lsm_db *>(arg);
	ruk_co_rwlock_rdlock(&db->level_lock);
	while (db->l0_count >= db->l0_stall && !sticky(db))
		ruk_co_cond_wait(&db->l0_shrank);
	const u64 v = db->seq;
	ruk_co_rwlock_rdunlock(&db->level_lock);
	if (sticky(db)) {
		flush_signal(db, false);
		return;
	}
	lsm_run *run = nullptr;
	int rc = write_flush_run(db, v, &run);
	if (rc) {
		lsm_db_set_error(db, rc);
		flush_signal(db, false);
		return;
	}
	bufqueue q;
	bufqueue_init(&q, 0);
	lsm_serialize_flush(&q, run);

	ruk_co_mutex_lock(&db->completion_mutex);
	ruk_co_rwlock_wrlock(&db->level_lock);
	db->seq++;
	lsm_db_insert_run_locked(db, run);
	if (db->l0_count >= db->l0_trigger) {
		lsm_run *oldest = ruk_list_entry(db->l0.prev, lsm_run, link.list);
		if (!oldest->busy)
			start_merge_locked(db);
	}
	ruk_co_rwlock_wrunlock(&db->level_lock);
	flush_signal(db, true);
	lsm_db_complete(db, &q);
}

// The generation whose level-0 run makes every item in the memory trees
// durable: the active tree's, else the flushing tree's, else none (0). A
// generation is durable once the run sequence reaches it; under mt_lock.
u64 flush_target_locked(const lsm_db *db)
{
	if (!rb_empty_root(&db->active))
		return db->next_seq;
	return db->flush_running ? db->next_seq - 1 : 0;
}

void sync_completion(lsm_db *db)
{
	ruk_co_mutex_lock(&db->completion_mutex);
	ruk_co_mutex_unlock(&db->completion_mutex);
}

void free_run_list(lsm_db *db, ruk_list_head *head)
{
	while (!ruk_list_empty(head)) {
		lsm_run *r = ruk_list_entry(head->next, lsm_run, link.list);
		ruk_list_del(&r->link.list);
		lsm_run_destroy(db, r);
	}
}

} // namespace

void lsm_run_destroy(lsm_db *db, lsm_run *run)
{
	RUK_ASSERT(!run->busy);
	lsm_run_free(db->cache, run);
}

int lsm_db_set_error(lsm_db *db, int err)
{
	s32 expected = 0;
	if (err)
		__atomic_compare_exchange_n(&db->sticky_err, &expected, err, false, __ATOMIC_ACQ_REL,
					    __ATOMIC_ACQUIRE);
	return sticky(db);
}

void lsm_db_complete(lsm_db *db, bufqueue *q)
{
	if (db->completion)
		if (int hr = db->completion(db, q))
			lsm_db_set_error(db, hr);
	bufqueue_clear(q);
	ruk_co_mutex_unlock(&db->completion_mutex);
}

int lsm_db_init(lsm_db *db, lsm_cache *cache, const lsm_merge_ops *mops, const lsm_options *opt)
{
	if (!opt)
		opt = &lsm_default_options;
	memset(db, 0, sizeof *db);
	const u32 ps = cache->ps;
	db->cache = cache;
	if (mops)
		db->mops = *mops;
	db->batch_pages = u32(std::max<u64>(opt->batch_bytes / ps, 1));
	u64 ra = opt->lookup_read_ahead_bytes / ps;
	db->read_ahead_pages = u32(std::min<u64>(ra ? ra - 1 : 0, MAX_LOOKUP_READ_AHEAD));
	db->merge_output_pages = u32(std::min<u64>(opt->merge_output_bytes / ps, 0xFFFFFFFFu));
	db->max_merges = opt->max_merges;
	db->levels_all_cached = opt->levels_all_cached;
	db->cached_levels = std::max(opt->levels_all_cached, opt->levels_index_cached);
	db->bloom_bits = opt->bloom_bits;
	db->arena_bytes = opt->arena_bytes;
	db->l0_trigger = std::max(opt->l0_trigger, 1u);
	RUK_ASSERT(opt->l0_stall <= 8);
	db->l0_stall = opt->l0_stall;
	db->level_budget[1] = opt->level1_bytes / ps;
	for (u32 k = 2; k < 8; k++)
		db->level_budget[k] = db->level_budget[k - 1] * opt->level_ratio / 1000;
	db->level_budget[8] = ~0ull;
	db->next_seq = 1;
	db->memtree_only = cache->ops.write == nullptr;
	ruk_list_init(&db->l0);
	ruk_list_init(&db->dropped);
	ruk_co_rwlock_init(&db->mt_lock);
	ruk_co_rwlock_init(&db->level_lock);
	ruk_co_mutex_init(&db->completion_mutex);
	ruk_co_cond_init_rwlock_wr(&db->flush_done, &db->mt_lock);
	ruk_co_cond_init_rwlock_wr(&db->merges_done, &db->level_lock);
	ruk_co_cond_init_rwlock_wr(&db->runs_punched, &db->level_lock);
	ruk_co_cond_init_rwlock_rd(&db->l0_shrank, &db->level_lock);
	return 0;
}

int lsm_db_put_items(lsm_db *db, const lsm_item *items, u32 count, u64 *sequence)
{
	if (db->memtree_only) {
		ruk_co_rwlock_wrlock(&db->mt_lock);
		for (u32 i = 0; i < count; i++)
			db->active_used += u64(lsm_memtree_put_item(&db->active, &items[i]));
		if (sequence)
			*sequence = db->next_seq;
		ruk_co_rwlock_wrunlock(&db->mt_lock);
		return 0;
	}
	u64 cost = 0;
	for (u32 i = 0; i < count; i++) {
		u32 len = items[i].len;
		if (db->mops.max_val_sz)
			len = std::max(len, db->mops.max_val_sz(items[i].key.lo, items[i].key.hi));
		cost += node_cost(len);
	}
	ruk_co_rwlock_wrlock(&db->mt_lock);
	if (!db->started) {
		// The scheduler runs under the level lock, never with this one held.
		db->started = true;
		ruk_co_rwlock_wrunlock(&db->mt_lock);
		ruk_co_rwlock_wrlock(&db->level_lock);
		start_merge_locked(db);
		ruk_co_rwlock_wrunlock(&db->level_lock);
		ruk_co_rwlock_wrlock(&db->mt_lock);
	}
	while (db->active_size < db->active_used + cost) {
		if (rb_empty_root(&db->active)) {
			ruk_free(db->active_arena);
			db->active_size = std::max(db->arena_bytes, cost);
			db->active_arena = arena_alloc(db->active_size);
			db->active_used = 0;
		} else if (db->flush_running) {
			ruk_co_cond_wait(&db->flush_done);
		} else if (int err = sticky(db)) {
			ruk_co_rwlock_wrunlock(&db->mt_lock);
			return err;
		} else {
			start_memtree_flush_locked(db, cost);
		}
	}
	for (u32 i = 0; i < count; i++)
		put_one_locked(db, &items[i]);
	if (sequence)
		*sequence = db->next_seq;
	ruk_co_rwlock_wrunlock(&db->mt_lock);
	return 0;
}

int lsm_db_put_item(lsm_db *db, const lsm_item *item) { return lsm_db_put_items(db, item, 1, nullptr); }

int lsm_db_flush(lsm_db *db)
{
	if (db->memtree_only)
		return -RUK_ERR_ROFS;
	ruk_co_rwlock_wrlock(&db->mt_lock);
	// Items put while this waits belong to later generations: writers that
	// keep putting cannot keep the flush going.
	const u64 target = flush_target_locked(db);
	while (db->seq < target) {
		if (db->flush_running)
			ruk_co_cond_wait(&db->flush_done);
		else if (!rb_empty_root(&db->active) && !sticky(db))
			start_memtree_flush_locked(db, 0);
		else
			break;
	}
	ruk_co_rwlock_wrunlock(&db->mt_lock);
	sync_completion(db);
	return sticky(db);
}

int lsm_db_wait_merge(lsm_db *db)
{
	ruk_co_rwlock_wrlock(&db->mt_lock);
	while (db->flush_running)
		ruk_co_cond_wait(&db->flush_done);
	ruk_co_rwlock_wrunlock(&db->mt_lock);
	ruk_co_rwlock_wrlock(&db->level_lock);
	for (;;) {
		if (db->merges_running)
			ruk_co_cond_wait(&db->merges_done);
		else if (!ruk_list_empty(&db->dropped))
			ruk_co_cond_wait(&db->runs_punched);
		else
			break;
	}
	ruk_co_rwlock_wrunlock(&db->level_lock);
	sync_completion(db);
	return sticky(db);
}

void lsm_db_reset(lsm_db *db)
{
	ruk_co_rwlock_wrlock(&db->level_lock);
	// A dropped run still waiting to be punched may hold a reference on a
	// run of the levels (its relocation copy): let punching finish first.
	while (!ruk_list_empty(&db->dropped))
		ruk_co_cond_wait(&db->runs_punched);
	free_run_list(db, &db->l0);
	db->l0_count = 0;
	for (u32 k = 1; k < LSM_LEVELS; k++) {
		lsm_level *lv = &db->levels[k];
		// Walking the tree steps through parents, so free after the walk.
		std::vector<lsm_run *> runs;
		for (rb_node *n = rb_first(&lv->keys); n; n = rb_next(n))
			runs.push_back(tree_run(n));
		for (lsm_run *r : runs)
			lsm_run_destroy(db, r);
		*lv = lsm_level{};
	}
	db->deepest = 0;
	db->seq = 0;
	db->next_seq = db->flush_running ? 2 : 1;
	ruk_co_rwlock_wrunlock(&db->level_lock);
}

void lsm_db_fini(lsm_db *db)
{
	lsm_db_set_error(db, RUK_WAIT_CANCELLED);
	// A flush waiting at the stall sees the error at once.
	ruk_co_rwlock_rdlock(&db->level_lock);
	ruk_co_cond_broadcast(&db->l0_shrank);
	ruk_co_rwlock_rdunlock(&db->level_lock);
	lsm_db_wait_merge(db);
	lsm_db_reset(db);
	free_run_list(db, &db->dropped);
	if (db->memtree_only)
		lsm_memtree_free(&db->active);
	ruk_free(db->active_arena);
	ruk_free(db->flush_arena);
	ruk_free(db->spare_arena);
	db->active = db->flushing = RB_ROOT_INIT;
	db->active_arena = db->flush_arena = db->spare_arena = nullptr;
}

void lsm_db_insert_run_locked(lsm_db *db, lsm_run *run)
{
	run->merge_gen = db->merge_gen;
	const u32 k = run->level;
	RUK_ASSERT(k < LSM_LEVELS);
	if (k == 0) {
		ruk_list_add(&run->link.list, &db->l0);
		db->l0_count++;
		return;
	}
	lsm_level *lv = &db->levels[k];
	key_tree_insert(&lv->keys, run);
	idle_tree_insert(&lv->idle, run);
	lv->nruns++;
	lv->idle_pages += run_pages(run);
	db->deepest = std::max(db->deepest, k);
}

void lsm_db_insert_run(lsm_db *db, lsm_run *run)
{
	ruk_co_rwlock_wrlock(&db->level_lock);
	lsm_db_insert_run_locked(db, run);
	ruk_co_rwlock_wrunlock(&db->level_lock);
}

namespace {

void punch_holes_co(void *arg);

// Appends a run whose last reference went to the dropped list; the list's
// first entry starts the punching coroutine, which keeps a run on the list
// until it is freed. Level write lock.
void queue_dropped_locked(lsm_db *db, lsm_run *run)
{
	const bool was_empty = ruk_list_empty(&db->dropped);
	ruk_list_add_tail(&run->link.list, &db->dropped);
	if (was_empty)
		ruk_co_create(nullptr, punch_holes_co, db);
}

// Punches every extent of the run, or only the stretches of a relocated run
// whose storage differs from its replacement's; 0 or the first error.
int punch_run(lsm_db *db, const lsm_run *r)
{
	const lsm_ops &ops = db->cache->ops;
	if (!ops.punch_hole)
		return 0;
	lsm_ext_cursor c{r->ext, 0, 0};
	if (!r->replacement) {
		u64 page;
		while (u32 n = lsm_ext_map_next(&c, ~0u, &page))
			if (int rc = ops.punch_hole(page, n, r->level, ops.user))
				return rc;
		return 0;
	}
	lsm_ext_cursor rc_{r->replacement->ext, 0, 0};
	u64 np;
	while (u32 n = lsm_ext_map_next(&rc_, ~0u, &np)) {
		u64 op;
		u32 m = lsm_ext_map_next(&c, n, &op);
		RUK_ASSERT(m == n);
		if (op != np)
			if (int rc = ops.punch_hole(op, n, r->level, ops.user))
				return rc;
	}
	u64 op;
	RUK_ASSERT(lsm_ext_map_next(&c, ~0u, &op) == 0);
	return 0;
}

void punch_holes_co(void *arg)
{
	auto *db = static_cast<lsm_db *>(arg);
	ruk_co_rwlock_wrlock(&db->level_lock);
	while (!ruk_list_empty(&db->dropped)) {
		lsm_run *r = ruk_list_entry(db->dropped.next, lsm_run, link.list);
		ruk_co_rwlock_wrunlock(&db->level_lock);
		if (!sticky(db))
			if (int rc = punch_run(db, r))
				lsm_db_set_error(db, rc);
		lsm_run *repl = r->replacement;
		ruk_co_rwlock_wrlock(&db->level_lock);
		ruk_list_del(&r->link.list);
		lsm_run_free(db->cache, r);
		if (repl)
			lsm_run_unref_locked(db, repl);
	}
	ruk_co_cond_broadcast(&db->runs_punched);
	ruk_co_rwlock_wrunlock(&db->level_lock);
}

} // namespace

void lsm_run_unref_locked(lsm_db *db, lsm_run *run)
{
	if (__atomic_sub_fetch(&run->extra_refs, 1, __ATOMIC_ACQ_REL) < 0)
		queue_dropped_locked(db, run);
}

void lsm_run_unref(lsm_db *db, lsm_run *run)
{
	if (__atomic_sub_fetch(&run->extra_refs, 1, __ATOMIC_ACQ_REL) >= 0)
		return;
	ruk_co_rwlock_wrlock(&db->level_lock);
	queue_dropped_locked(db, run);
	ruk_co_rwlock_wrunlock(&db->level_lock);
}

// ---- Merge scheduling ----------------------------------------------------------
// The _locked functions of the scheduler need the level write lock.

namespace {

struct merge_job {
	lsm_merge_desc d{};
	std::vector<lsm_run *> src;
	std::vector<lsm_run *> bot;
};

void merge_co(void *arg);

s32 score_of(u64 v, u64 div)
{
	return s32(std::min<u64>(v * 1024 / std::max<u64>(div, 1), 0x7FFFFFFF));
}

void idle_remove(lsm_level *lv, lsm_run *r) { rb_delete(&lv->idle, &r->idle_node); }

// Runs of the level overlapping [lo, hi] in key order; false when one is busy.
bool overlaps_locked(lsm_db *db, u32 level, lsm_key lo, lsm_key hi, std::vector<lsm_run *> *out)
{
	const lsm_level *lv = &db->levels[level];
	lsm_run *r = level_floor(lv, lo, false);
	if (!r || lsm_key_cmp(run_max_key(r), lo) < 0)
		r = r ? tree_run(rb_next(&r->link.tree)) : tree_run(rb_first(&lv->keys));
	for (; r && lsm_key_cmp(r->min_key, hi) <= 0; r = tree_run(rb_next(&r->link.tree))) {
		if (r->busy)
			return false;
		if (out)
			out->push_back(r);
	}
	return true;
}

// The overlapping runs of the level become a merge's bottom runs: busy and
// out of the idle tree, their pages still counted. -1 when one is busy.
int build_bottom_list_locked(lsm_db *db, u32 level, lsm_key lo, lsm_key hi, std::vector<lsm_run *> &out)
{
	if (!overlaps_locked(db, level, lo, hi, &out))
		return -1;
	for (lsm_run *r : out) {
		r->busy = 1;
		idle_remove(&db->levels[level], r);
	}
	return int(out.size());
}

void launch_locked(lsm_db *db, merge_job *j, u32 src_level)
{
	lsm_merge_desc &d = j->d;
	const u32 t = src_level + 1;
	d.db = db;
	d.cache = db->cache;
	d.ops = db->mops;
	d.sources = j->src.data();
	d.nsources = u32(j->src.size());
	d.bottom = j->bot.data();
	d.nbottom = u32(j->bot.size());
	d.src_level = src_level;
	d.batch_pages = db->batch_pages;
	d.max_pages = db->merge_output_pages;
	d.bloom_bits = db->bloom_bits;
	d.cache_mode = t < db->levels_all_cached ? LSM_CACHE_PIN_ALL
		       : t < db->cached_levels	 ? LSM_CACHE_PIN_INDEX
						 : LSM_CACHE_EVICTABLE;
	if (t >= db->deepest) {
		d.del_state = LSM_DEL_DROP;
	} else {
		d.del_state = LSM_DEL_UNKNOWN;
		d.del_marker_cb = lsm_db_del_marker_cb;
	}
	db->merges_running++;
	ruk_co_create(nullptr, merge_co, j);
}

bool start_level0_locked(lsm_db *db)
{
	lsm_key lo{~0ull, ~0ull}, hi{0, 0};
	ruk_list_head *p;
	ruk_list_for_each(p, &db->l0)
	{
		const lsm_run *r = ruk_list_entry(p, lsm_run, link.list);
		if (lsm_key_cmp(r->min_key, lo) < 0)
			lo = r->min_key;
		if (lsm_key_cmp(run_max_key(r), hi) > 0)
			hi = run_max_key(r);
	}
	auto *j = new merge_job;
	if (build_bottom_list_locked(db, 1, lo, hi, j->bot) < 0) {
		delete j;
		return false;
	}
	ruk_list_for_each(p, &db->l0)
	{
		lsm_run *r = ruk_list_entry(p, lsm_run, link.list);
		r->busy = 1;
		j->src.push_back(r);
	}
	launch_locked(db, j, 0);
	return true;
}

// The oldest idle run of level k whose overlaps below are all idle.
bool start_level_locked(lsm_db *db, u32 k)
{
	lsm_level *lv = &db->levels[k];
	for (rb_node *n = rb_first(&lv->idle); n; n = rb_next(n)) {
		lsm_run *r = rb_entry(n, lsm_run, idle_node);
		if (!overlaps_locked(db, k + 1, r->min_key, run_max_key(r), nullptr))
			continue;
		auto *j = new merge_job;
		build_bottom_list_locked(db, k + 1, r->min_key, run_max_key(r), j->bot);
		idle_remove(lv, r);
		lv->idle_pages -= run_pages(r);
		r->busy = 1;
		j->src.push_back(r);
		launch_locked(db, j, k);
		return true;
	}
	return false;
}

struct candidate {
	u32 level;
	s32 score;
	bool operator<(const candidate &o) const { return score < o.score; }
};

// Takes a run out of its level; the page count only for runs still counted.
void remove_from_level_locked(lsm_db *db, lsm_run *r, bool counted)
{
	if (r->level == 0) {
		ruk_list_del(&r->link.list);
		db->l0_count--;
		return;
	}
	lsm_level *lv = &db->levels[r->level];
	rb_delete(&lv->keys, &r->link.tree);
	lv->nruns--;
	if (counted)
		lv->idle_pages -= run_pages(r);
}

void put_back_idle_locked(lsm_db *db, lsm_run *r, bool add_pages)
{
	r->busy = 0;
	if (r->level == 0)
		return;
	lsm_level *lv = &db->levels[r->level];
	idle_tree_insert(&lv->idle, r);
	if (add_pages)
		lv->idle_pages += run_pages(r);
}

void merge_failed(lsm_db *db, merge_job *j, int rc)
{
	lsm_db_set_error(db, rc);
	ruk_co_rwlock_wrlock(&db->level_lock);
	for (lsm_run *r : j->src)
		put_back_idle_locked(db, r, true);
	for (lsm_run *r : j->bot)
		put_back_idle_locked(db, r, false);
	db->merges_running--;
	ruk_co_cond_broadcast(&db->l0_shrank);
	ruk_co_cond_broadcast(&db->merges_done);
	ruk_co_rwlock_wrunlock(&db->level_lock);
}

void merge_co(void *arg)
{
	auto *j = static_cast<merge_job *>(arg);
	lsm_merge_desc *d = &j->d;
	lsm_db *db = d->db;
	const u32 t = d->src_level + 1;
	const bool move = d->nsources == 1 && d->nbottom == 0;
	bufqueue q;
	bufqueue_init(&q, 0);
	if (move) {
		lsm_run *r = d->sources[0];
		const lsm_ops &ops = db->cache->ops;
		if (ops.move) {
			lsm_ext_cursor c{r->ext, 0, 0};
			u64 page;
			while (u32 n = lsm_ext_map_next(&c, ~0u, &page))
				ops.move(page, n, d->src_level, t, ops.user);
		}
		lsm_merge_desc m = *d;
		m.outputs = d->sources;
		m.noutputs = 1;
		lsm_serialize_merge(&q, &m);
		ruk_co_mutex_lock(&db->completion_mutex);
		ruk_co_rwlock_wrlock(&db->level_lock);
		db->merge_gen++;
		remove_from_level_locked(db, r, false);
		r->busy = 0;
		r->level = t;
		lsm_db_insert_run_locked(db, r);
	} else {
		int rc = lsm_merge(d);
		leave_worker(); // the completion runs on the loop
		if (rc) {
			merge_failed(db, j, rc);
			delete j;
			return;
		}
		lsm_serialize_merge(&q, d);
		ruk_co_mutex_lock(&db->completion_mutex);
		ruk_co_rwlock_wrlock(&db->level_lock);
		db->merge_gen++;
		for (lsm_run *r : j->src)
			remove_from_level_locked(db, r, false);
		for (lsm_run *r : j->bot)
			remove_from_level_locked(db, r, true);
		for (lsm_run *r : j->src)
			lsm_run_unref_locked(db, r);
		for (lsm_run *r : j->bot)
			lsm_run_unref_locked(db, r);
		for (u32 i = 0; i < d->noutputs; i++) {
			RUK_ASSERT(d->outputs[i]->level == t);
			lsm_db_insert_run_locked(db, d->outputs[i]);
		}
		ruk_free(d->outputs);
		d->outputs = nullptr;
	}
	db->merges_running--;
	start_merge_locked(db);
	if (d->src_level == 0)
		ruk_co_cond_broadcast(&db->l0_shrank);
	if (db->merges_running == 0)
		ruk_co_cond_broadcast(&db->merges_done);
	ruk_co_rwlock_wrunlock(&db->level_lock);
	lsm_db_complete(db, &q);
	delete j;
}

} // namespace

void lsm_db_remove_idle_run_locked(lsm_db *db, lsm_run *run)
{
	RUK_ASSERT(!run->busy);
	if (run->level)
		idle_remove(&db->levels[run->level], run);
	remove_from_level_locked(db, run, true);
}

void start_merge_locked(lsm_db *db)
{
	if (db->merges_running >= db->max_merges)
		return;
	if (sticky(db)) {
		ruk_co_cond_broadcast(&db->l0_shrank);
		return;
	}
	candidate heap[LSM_LEVELS];
	u32 n = 0;
	if (db->l0_count >= db->l0_trigger &&
	    !ruk_list_entry(db->l0.prev, lsm_run, link.list)->busy)
		heap[n++] = {0, score_of(db->l0_count, db->l0_trigger)};
	for (u32 k = 1; k <= std::min(db->deepest, 7u); k++)
		if (db->levels[k].idle_pages >= db->level_budget[k])
			heap[n++] = {k, score_of(db->levels[k].idle_pages, db->level_budget[k])};
	std::make_heap(heap, heap + n);
	while (n && db->merges_running < db->max_merges) {
		std::pop_heap(heap, heap + n);
		const candidate c = heap[--n];
		if (c.level == 0) {
			start_level0_locked(db);
			continue;
		}
		if (!start_level_locked(db, c.level))
			continue;
		const lsm_level &lv = db->levels[c.level];
		if (lv.idle_pages >= db->level_budget[c.level]) {
			heap[n++] = {c.level, score_of(lv.idle_pages, db->level_budget[c.level])};
			std::push_heap(heap, heap + n);
		}
	}
}

// A marker for K may go unless a level below the merge's target holds a run
// that covers K. The answer covers a stretch of keys so that the merge asks
// once per covering run or gap: keep up to a covering run's largest key, or
// drop below the nearest smallest key of a deeper run above K.
void lsm_db_del_marker_cb(lsm_merge_desc *d, u64 lo, u64 hi)
{
	lsm_db *db = d->db;
	const lsm_key k{lo, hi};
	bool gap = false;
	lsm_key bound{};
	ruk_co_rwlock_rdlock(&db->level_lock);
	for (u32 l = d->src_level + 2; l <= db->deepest && l < LSM_LEVELS; l++) {
		const lsm_level *lv = &db->levels[l];
		lsm_run *r = level_floor(lv, k, false);
		if (r && lsm_key_cmp(run_max_key(r), k) >= 0) {
			d->del_state = LSM_DEL_KEEP_UPTO;
			d->bound = run_max_key(r);
			ruk_co_rwlock_rdunlock(&db->level_lock);
			return;
		}
		// Runs of a level do not overlap: the next one starts above K.
		r = r ? tree_run(rb_next(&r->link.tree)) : tree_run(rb_first(&lv->keys));
		if (r && (!gap || lsm_key_cmp(r->min_key, bound) < 0)) {
			bound = r->min_key;
			gap = true;
		}
	}
	ruk_co_rwlock_rdunlock(&db->level_lock);
	d->del_state = gap ? LSM_DEL_DROP_BELOW : LSM_DEL_DROP;
	d->bound = bound;
}

void lsm_db_enum_extents(lsm_db *db, void (*cb)(u64, u32, lsm_run *, void *), void *user)
{
	auto each = [&](lsm_run *r) {
		lsm_ext_cursor c{r->ext, 0, 0};
		u64 page;
		while (u32 n = lsm_ext_map_next(&c, ~0u, &page))
			cb(page, n, r, user);
	};
	ruk_co_rwlock_rdlock(&db->level_lock);
	ruk_list_head *p;
	ruk_list_for_each(p, &db->l0) each(ruk_list_entry(p, lsm_run, link.list));
	for (u32 k = 1; k < LSM_LEVELS; k++)
		for (rb_node *n = rb_first(&db->levels[k].keys); n; n = rb_next(n))
			each(tree_run(n));
	ruk_co_rwlock_rdunlock(&db->level_lock);
}

void lsm_db_get_stats(lsm_db *db, lsm_db_stats stats[LSM_LEVELS])
{
	auto add = [](lsm_db_stats &s, const lsm_run *r) {
		s.runs++;
		s.extents += r->ext ? r->ext->n : 0;
		s.data += r->nd;
		s.index += r->ni;
		s.bloom += r->nb;
	};
	ruk_co_rwlock_rdlock(&db->level_lock);
	for (u32 k = 0; k < LSM_LEVELS; k++)
		stats[k] = {};
	ruk_list_head *p;
	ruk_list_for_each(p, &db->l0) add(stats[0], ruk_list_entry(p, lsm_run, link.list));
	RUK_ASSERT(stats[0].runs == db->l0_count);
	for (u32 k = 1; k < LSM_LEVELS; k++) {
		bool busy = false;
		for (rb_node *n = rb_first(&db->levels[k].keys); n; n = rb_next(n)) {
			add(stats[k], tree_run(n));
			busy |= tree_run(n)->busy != 0;
		}
		const lsm_db_stats &s = stats[k];
		RUK_ASSERT(s.runs == db->levels[k].nruns);
		RUK_ASSERT(busy || s.data + s.index + s.bloom == db->levels[k].idle_pages);
	}
	ruk_co_rwlock_rdunlock(&db->level_lock);
}

void lsm_db_dump_stats(int level, lsm_db *db)
{
	lsm_db_stats st[LSM_LEVELS], total{};
	lsm_db_get_stats(db, st);
	ruk_log(level, "----- LSM DATABASE STATISTICS -----");
	for (u32 k = 0; k < LSM_LEVELS; k++) {
		const lsm_db_stats &s = st[k];
		total.runs += s.runs;
		total.extents += s.extents;
		total.data += s.data;
		total.index += s.index;
		total.bloom += s.bloom;
		if (s.runs == 0)
			continue;
		ruk_log(level, "Level %u: %llu runs, %llu extents, %llu pages (%llu data, %llu index, %llu bloom)", k,
			(unsigned long long)s.runs, (unsigned long long)s.extents,
			(unsigned long long)(s.data + s.index + s.bloom), (unsigned long long)s.data,
			(unsigned long long)s.index, (unsigned long long)s.bloom);
	}
	ruk_log(level, "Total:   %llu runs, %llu extents, %llu pages (%llu data, %llu index, %llu bloom)",
		(unsigned long long)total.runs, (unsigned long long)total.extents,
		(unsigned long long)(total.data + total.index + total.bloom), (unsigned long long)total.data,
		(unsigned long long)total.index, (unsigned long long)total.bloom);
	ruk_log(level, "-----------------------------------");
}
