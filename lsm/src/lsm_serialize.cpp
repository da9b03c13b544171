// State records: the packed little-endian run record, the dump, merge and
// flush records that the database hands to its completion hook, and their
// replay onto a database.
#include <memory>
#include <vector>

#include "lsm_db_int.h"

using namespace lsm;

namespace {

struct out {
	std::vector<u8> b;
	void u8_(u8 v) { b.push_back(v); }
	void u32_(u32 v)
	{
		u8 t[4];
		ruk_store_le32(t, v);
		b.insert(b.end(), t, t + 4);
	}
	void u64_(u64 v)
	{
		u8 t[8];
		ruk_store_le64(t, v);
		b.insert(b.end(), t, t + 8);
	}
	void key(lsm_key k)
	{
		u64_(k.lo);
		u64_(k.hi);
	}
};

// Run record: seq min, seq max, ni, nb, probes, smallest key, the index
// keys, the extent count and the extents {storage page, pages}.
void put_run(out &o, const lsm_run *r)
{
	o.u64_(r->seq_min);
	o.u64_(r->seq_max);
	o.u32_(r->ni);
	o.u32_(r->nb);
	o.u8_(r->probes);
	o.key(r->min_key);
	for (u32 i = 0; i < r->ni; i++)
		o.key(r->index_keys[i]);
	const lsm_ext_map *m = r->ext;
	o.u32_(m->n);
	for (u32 i = 0; i < m->n; i++) {
		u32 end = i + 1 < m->n ? m->ext[i + 1].first : m->total;
		o.u64_(m->ext[i].page);
		o.u32_(end - m->ext[i].first);
	}
}

// Dump: u8 LSM_RECORD_DUMP, S, L, then per level below L the run count and the runs
// (level 0 oldest first, deeper levels in key order).
void put_db(out &o, lsm_db *db)
{
	u32 L = db->l0_count ? 1 : 0;
	for (u32 k = 1; k < LSM_LEVELS; k++)
		if (db->levels[k].nruns)
			L = k + 1;
	o.u8_(LSM_RECORD_DUMP);
	o.u64_(db->seq);
	o.u8_(u8(L));
	if (L == 0)
		return;
	o.u32_(db->l0_count);
	u32 n = 0;
	for (ruk_list_head *p = db->l0.prev; p != &db->l0; p = p->prev, n++)
		put_run(o, ruk_list_entry(p, lsm_run, link.list));
	RUK_ASSERT(n == db->l0_count);
	for (u32 k = 1; k < L; k++) {
		const lsm_level *lv = &db->levels[k];
		o.u32_(u32(lv->nruns));
		n = 0;
		for (rb_node *r = rb_first(&lv->keys); r; r = rb_next(r), n++)
			put_run(o, tree_run(r));
		RUK_ASSERT(n == lv->nruns);
	}
}

void emit(bufqueue *q, const out &o)
{
	int rc = __ruk_site_call(__bufqueue_put_copy, 1, q, o.b.data(), u32(o.b.size()));
	RUK_ASSERT(rc == 0);
}

} // namespace

void lsm_serialize_db(bufqueue *q, lsm_db *db)
{
	out o;
	ruk_co_rwlock_rdlock(&db->level_lock);
	put_db(o, db);
	ruk_co_rwlock_rdunlock(&db->level_lock);
	emit(q, o);
}

void lsm_serialize_run(bufqueue *q, const lsm_run *run)
{
	out o;
	put_run(o, run);
	emit(q, o);
}

void lsm_serialize_flush(bufqueue *q, const lsm_run *run)
{
	out o;
	o.u8_(LSM_RECORD_FLUSH);
	put_run(o, run);
	emit(q, o);
}

void lsm_serialize_merge(bufqueue *q, const lsm_merge_desc *d)
{
	const u32 t = d->src_level + 1;
	out o;
	o.u8_(LSM_RECORD_MERGE);
	o.u8_(u8(t));
	o.u32_(d->nsources);
	o.u32_(d->nbottom);
	o.u32_(d->noutputs);
	if (t > 1 && d->nsources)
		o.key(d->sources[0]->min_key);
	if (d->nbottom)
		o.key(d->bottom[0]->min_key);
	for (u32 i = 0; i < d->noutputs; i++)
		put_run(o, d->outputs[i]);
	emit(q, o);
}

// ---- Replay ------------------------------------------------------------------

namespace {

// The iterator has eight slots for level-0 runs.
constexpr u32 MAX_L0_RUNS = 8;

// Reads a record front to back; a read past the end yields zeros and
// clears ok, so callers check ok once after a group of fields.
struct in {
	const u8 *p;
	const u8 *end;
	bool ok = true;

	bool has(u64 n)
	{
		if (u64(end - p) < n)
			ok = false;
		return ok;
	}
	u8 u8_()
	{
		if (!has(1))
			return 0;
		return *p++;
	}
	u32 u32_()
	{
		if (!has(4))
			return 0;
		u32 v = ruk_load_le32(p);
		p += 4;
		return v;
	}
	u64 u64_()
	{
		if (!has(8))
			return 0;
		u64 v = ruk_load_le64(p);
		p += 8;
		return v;
	}
	lsm_key key()
	{
		u64 lo = u64_();
		u64 hi = u64_();
		return {lo, hi};
	}
};

struct run_deleter {
	lsm_cache *c;
	void operator()(lsm_run *r) const { lsm_run_free(c, r); }
};
using run_ptr = std::unique_ptr<lsm_run, run_deleter>;

// Loads one run record at `level`; NULL when the record is truncated or
// describes a run the tree could not use: no index page, keys out of order,
// or an extent total that cannot hold the index and bloom pages and one data
// page.
lsm_run *deserialize_run(lsm_db *db, in &r, u32 level)
{
	const u64 seq_min = r.u64_(), seq_max = r.u64_();
	const u32 ni = r.u32_(), nb = r.u32_();
	const u8 probes = r.u8_();
	const lsm_key min_key = r.key();
	if (!r.ok || ni == 0 || !r.has(u64(ni) * 16))
		return nullptr;
	run_ptr run(static_cast<lsm_run *>(ruk_zmalloc_nofail(sizeof(lsm_run) + u64(ni) * sizeof(lsm_key))),
		    run_deleter{db->cache});
	run->level = level;
	run->seq_min = seq_min;
	run->seq_max = seq_max;
	run->ni = ni;
	run->nb = nb;
	run->probes = probes;
	run->min_key = min_key;
	lsm_key prev = min_key;
	for (u32 i = 0; i < ni; i++) {
		const lsm_key k = r.key();
		// The smallest key may be the first index key; the rest increase.
		if (lsm_key_cmp(k, prev) < (i == 0 ? 0 : 1))
			return nullptr;
		run->index_keys[i] = prev = k;
	}
	const u32 e = r.u32_();
	if (!r.ok || e == 0 || !r.has(u64(e) * 12))
		return nullptr;
	u64 total = 0;
	for (u32 i = 0; i < e; i++) {
		const u64 page = r.u64_();
		const u32 pages = r.u32_();
		total += pages;
		if (total > 0xFFFFFFFFu)
			return nullptr;
		lsm_ext_map_add(&run->ext, page, pages);
	}
	if (total < u64(ni) + nb + 1)
		return nullptr;
	run->nd = u32(total - ni - nb);
	const u32 pinned_from = level >= db->cached_levels ? u32(total) : level < db->levels_all_cached ? 0 : run->nd;
	lsm_cache_pin_index(&run->pages, u32(total), pinned_from);
	return run.release();
}

// The run of the level whose smallest key is `key`, or NULL.
lsm_run *run_with_min_key(lsm_db *db, u32 level, lsm_key key)
{
	lsm_run *r = level_floor(&db->levels[level], key, false);
	return r && lsm_key_cmp(r->min_key, key) == 0 ? r : nullptr;
}

// Loads a dump into a tree that has just been reset.
bool apply_dump(lsm_db *db, in &r)
{
	const u64 S = r.u64_();
	const u32 L = r.u8_();
	if (!r.ok || L > LSM_LEVELS)
		return false;
	db->seq = S;
	db->next_seq = S + 1;
	for (u32 k = 0; k < L; k++) {
		const u32 c = r.u32_();
		if (!r.ok || (k == 0 && c > MAX_L0_RUNS))
			return false;
		for (u32 j = 0; j < c; j++) {
			lsm_run *run = deserialize_run(db, r, k);
			if (!run)
				return false;
			const u64 want = S - c + 1 + j;
			if (k == 0 && (run->seq_min != want || run->seq_max != want)) {
				lsm_run_free(db->cache, run);
				return false;
			}
			lsm_db_insert_run_locked(db, run);
		}
	}
	return r.p == r.end;
}

// Applies a merge, move or relocation record. Everything is checked and the
// outputs are loaded before the state changes, so a refused record leaves
// the tree as it was.
bool apply_merge(lsm_db *db, in &r)
{
	const u32 t = r.u8_();
	const u32 ns = r.u32_(), nbot = r.u32_(), nout = r.u32_();
	if (!r.ok || t < 1 || t >= LSM_LEVELS)
		return false;
	std::vector<lsm_run *> gone;
	if (t == 1) {
		if (ns > db->l0_count)
			return false;
		ruk_list_head *p = db->l0.prev;
		for (u32 i = 0; i < ns; i++, p = p->prev)
			gone.push_back(ruk_list_entry(p, lsm_run, link.list));
	} else if (ns > 1) {
		return false;
	} else if (ns == 1) {
		lsm_run *src = run_with_min_key(db, t - 1, r.key());
		if (!r.ok || !src)
			return false;
		gone.push_back(src);
	}
	if (nbot) {
		lsm_run *b = run_with_min_key(db, t, r.key());
		for (u32 i = 0; i < nbot; i++, b = tree_run(rb_next(&b->link.tree))) {
			if (!r.ok || !b)
				return false;
			gone.push_back(b);
		}
	}
	std::vector<run_ptr> outs;
	for (u32 i = 0; i < nout; i++) {
		lsm_run *o = deserialize_run(db, r, t);
		if (!o)
			return false;
		outs.emplace_back(o, run_deleter{db->cache});
	}
	if (r.p != r.end)
		return false;
	db->merge_gen++;
	for (lsm_run *g : gone) {
		lsm_db_remove_idle_run_locked(db, g);
		lsm_run_free(db->cache, g);
	}
	for (run_ptr &o : outs)
		lsm_db_insert_run_locked(db, o.release());
	return true;
}

bool apply_flush(lsm_db *db, in &r)
{
	run_ptr run(deserialize_run(db, r, 0), run_deleter{db->cache});
	if (!run || r.p != r.end || db->l0_count >= MAX_L0_RUNS)
		return false;
	if (run->seq_min != db->seq + 1 || run->seq_max != db->seq + 1)
		return false;
	db->seq++;
	db->next_seq = db->seq + 1;
	lsm_db_insert_run_locked(db, run.release());
	return true;
}

} // namespace

bool lsm_deserialize(lsm_db *db, const void *record, u32 size)
{
	if (size == 0)
		return false;
	const u8 *b = static_cast<const u8 *>(record);
	in r{b + 1, b + size};
	const u8 type = b[0];
	if (type < LSM_RECORD_DUMP || type > LSM_RECORD_FLUSH)
		return false;
	if (type == LSM_RECORD_DUMP)
		lsm_db_reset(db); // takes the level lock itself
	ruk_co_rwlock_wrlock(&db->level_lock);
	const bool ok = type == LSM_RECORD_DUMP    ? apply_dump(db, r)
			: type == LSM_RECORD_MERGE ? apply_merge(db, r)
						   : apply_flush(db, r);
	ruk_co_rwlock_wrunlock(&db->level_lock);
	return ok;
}
